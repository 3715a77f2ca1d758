// Reversible integer 5/3 lifting, one-dimensional passes and the in-place
// multi-level transform of a padded plane.  Every result keeps its low 16 bits;
// divisions truncate toward zero.
#include <cstdlib>

#include "internal.h"
#include "parallel.h"

void wv_forward_pass(int16_t *x, ptrdiff_t stride, int pairs)
{
    const int p = pairs;
    // Predict the odd samples from their (not yet updated) even neighbours;
    // past the end the neighbour is mirrored.
    for (int j = 0; j < p; j++) {
        int32_t left = x[(2 * j) * stride];
        int32_t right = j + 1 < p ? x[(2 * j + 2) * stride] : left;
        x[(2 * j + 1) * stride] = wv_wrap16(x[(2 * j + 1) * stride] - (left + right) / 2);
    }
    // Update the even samples from the finished details.
    for (int j = 0; j < p; j++) {
        int32_t d = x[(2 * j + 1) * stride];
        int32_t dl = j > 0 ? x[(2 * j - 1) * stride] : d;
        x[(2 * j) * stride] = wv_wrap16(x[(2 * j) * stride] + (dl + d) / 4);
    }
}

void wv_inverse_pass(int16_t *x, ptrdiff_t stride, int pairs)
{
    const int p = pairs;
    for (int j = 0; j < p; j++) {
        int32_t d = x[(2 * j + 1) * stride];
        int32_t dl = j > 0 ? x[(2 * j - 1) * stride] : d;
        x[(2 * j) * stride] = wv_wrap16(x[(2 * j) * stride] - (dl + d) / 4);
    }
    for (int j = 0; j < p; j++) {
        int32_t left = x[(2 * j) * stride];
        int32_t right = j + 1 < p ? x[(2 * j + 2) * stride] : left;
        x[(2 * j + 1) * stride] = wv_wrap16(x[(2 * j + 1) * stride] + (left + right) / 2);
    }
}

namespace {

// (a + b) / 2 and (a + b) / 4 truncated toward zero, as the 32-bit sums give
// them, in 16-bit arithmetic, which vectorises twice as wide: h is the floor
// of (a + b) / 2 without overflow, and a negative sum that does not divide
// evenly moves up by one.  Equal for every pair of 16-bit values.
WV_INLINE int16_t half_sum(int16_t a, int16_t b)
{
    const int16_t h = static_cast<int16_t>((a >> 1) + (b >> 1) + (a & b & 1));
    return static_cast<int16_t>(h + ((h >> 15) & (a ^ b) & 1));
}

WV_INLINE int16_t quarter_sum(int16_t a, int16_t b)
{
    const int16_t h = static_cast<int16_t>((a >> 1) + (b >> 1) + (a & b & 1));
    const int16_t rest = static_cast<int16_t>((a + b) & 3);  // the sum's low bits
    return static_cast<int16_t>((h >> 1) + ((h >> 15) & ((rest + 3) >> 2)));
}

WV_INLINE int16_t add16(int16_t a, int16_t b)
{
    return static_cast<int16_t>(static_cast<uint16_t>(a) + static_cast<uint16_t>(b));
}
WV_INLINE int16_t sub16(int16_t a, int16_t b)
{
    return static_cast<int16_t>(static_cast<uint16_t>(a) - static_cast<uint16_t>(b));
}

// Contiguous rows (the finest level, three quarters of the work) are lifted
// as separate even and odd halves, so that every loop runs over plain arrays.
WV_INLINE void forward_row_halves(int16_t *x, int pairs, int16_t *even, int16_t *odd)
{
    const int p = pairs;
    for (int j = 0; j < p; j++) {
        even[j] = x[2 * j];
        odd[j] = x[2 * j + 1];
    }
    for (int j = 0; j + 1 < p; j++)
        odd[j] = sub16(odd[j], half_sum(even[j], even[j + 1]));
    odd[p - 1] = sub16(odd[p - 1], even[p - 1]);
    even[0] = add16(even[0], quarter_sum(odd[0], odd[0]));
    for (int j = 1; j < p; j++)
        even[j] = add16(even[j], quarter_sum(odd[j - 1], odd[j]));
    for (int j = 0; j < p; j++) {
        x[2 * j] = even[j];
        x[2 * j + 1] = odd[j];
    }
}

WV_INLINE void inverse_row_halves(int16_t *x, int pairs, int16_t *even, int16_t *odd)
{
    const int p = pairs;
    for (int j = 0; j < p; j++) {
        even[j] = x[2 * j];
        odd[j] = x[2 * j + 1];
    }
    even[0] = sub16(even[0], quarter_sum(odd[0], odd[0]));
    for (int j = 1; j < p; j++)
        even[j] = sub16(even[j], quarter_sum(odd[j - 1], odd[j]));
    for (int j = 0; j + 1 < p; j++)
        odd[j] = add16(odd[j], half_sum(even[j], even[j + 1]));
    odd[p - 1] = add16(odd[p - 1], even[p - 1]);
    for (int j = 0; j < p; j++) {
        x[2 * j] = even[j];
        x[2 * j + 1] = odd[j];
    }
}

// The vertical passes of one level, swept row by row over all columns at once
// (row i of the level starts at plane + i * pitch): the same values as a pass
// down each column, in one sweep that finishes each row as soon as its
// neighbours allow.
// sign is +1 or -1; a wrapped 16-bit product, as -(-32768) wraps to itself.
WV_INLINE void predict(int16_t *odd, const int16_t *even, const int16_t *next, int width, int sign)
{
    for (int c = 0; c < width; c++)
        odd[c] = add16(odd[c], static_cast<int16_t>(sign * half_sum(even[c], next[c])));
}

WV_INLINE void update(int16_t *even, const int16_t *dl, const int16_t *d, int width, int sign)
{
    for (int c = 0; c < width; c++)
        even[c] = add16(even[c], static_cast<int16_t>(sign * quarter_sum(dl[c], d[c])));
}

WV_INLINE void forward_columns_sweep(int16_t *plane, int width, int pairs, ptrdiff_t pitch)
{
    for (int j = 0; j < pairs; j++) {
        int16_t *even = plane + static_cast<ptrdiff_t>(2 * j) * pitch;
        int16_t *odd = even + pitch;
        const int16_t *next = j + 1 < pairs ? odd + pitch : even;
        predict(odd, even, next, width, -1);
        update(even, j > 0 ? even - pitch : odd, odd, width, 1);
    }
}

WV_INLINE void inverse_columns_sweep(int16_t *plane, int width, int pairs, ptrdiff_t pitch)
{
    for (int j = 0; j < pairs; j++) {
        int16_t *even = plane + static_cast<ptrdiff_t>(2 * j) * pitch;
        const int16_t *odd = even + pitch;
        update(even, j > 0 ? even - pitch : odd, odd, width, -1);
        if (j > 0)
            predict(even - pitch, even - 2 * pitch, even, width, 1);
    }
    int16_t *last = plane + static_cast<ptrdiff_t>(2 * pairs - 2) * pitch;
    predict(last + pitch, last, last, width, 1);
}

// The references: the one-dimensional passes, along each row and down each
// column.
void forward_row_c(int16_t *x, int pairs, int16_t *, int16_t *) { wv_forward_pass(x, 1, pairs); }
void inverse_row_c(int16_t *x, int pairs, int16_t *, int16_t *) { wv_inverse_pass(x, 1, pairs); }

void forward_columns_c(int16_t *plane, int width, int pairs, ptrdiff_t pitch)
{
    for (int c = 0; c < width; c++)
        wv_forward_pass(plane + c, pitch, pairs);
}

void inverse_columns_c(int16_t *plane, int width, int pairs, ptrdiff_t pitch)
{
    for (int c = 0; c < width; c++)
        wv_inverse_pass(plane + c, pitch, pairs);
}

void forward_row_portable(int16_t *x, int pairs, int16_t *even, int16_t *odd)
{
    forward_row_halves(x, pairs, even, odd);
}
void inverse_row_portable(int16_t *x, int pairs, int16_t *even, int16_t *odd)
{
    inverse_row_halves(x, pairs, even, odd);
}
void forward_columns_portable(int16_t *plane, int width, int pairs, ptrdiff_t pitch)
{
    forward_columns_sweep(plane, width, pairs, pitch);
}
void inverse_columns_portable(int16_t *plane, int width, int pairs, ptrdiff_t pitch)
{
    inverse_columns_sweep(plane, width, pairs, pitch);
}

#if defined(WV_HAVE_AVX2_VARIANTS)
WV_TARGET_AVX2 void forward_row_avx2(int16_t *x, int pairs, int16_t *even, int16_t *odd)
{
    forward_row_halves(x, pairs, even, odd);
}
WV_TARGET_AVX2 void inverse_row_avx2(int16_t *x, int pairs, int16_t *even, int16_t *odd)
{
    inverse_row_halves(x, pairs, even, odd);
}
WV_TARGET_AVX2 void forward_columns_avx2(int16_t *plane, int width, int pairs, ptrdiff_t pitch)
{
    forward_columns_sweep(plane, width, pairs, pitch);
}
WV_TARGET_AVX2 void inverse_columns_avx2(int16_t *plane, int width, int pairs, ptrdiff_t pitch)
{
    inverse_columns_sweep(plane, width, pairs, pitch);
}
#endif

const wv_variant<wv_row_lift_fn> forward_row_list[] = {
    {"forward_row_c", 0, forward_row_c},
    {"forward_row_portable", WV_DSP_FAST, forward_row_portable},
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"forward_row_avx2", WV_DSP_FAST | WV_CPU_AVX2, forward_row_avx2},
#endif
};
const wv_variant<wv_row_lift_fn> inverse_row_list[] = {
    {"inverse_row_c", 0, inverse_row_c},
#if !defined(WV_SIMD128_ONLY)
    {"inverse_row_portable", WV_DSP_FAST, inverse_row_portable},
#endif
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"inverse_row_avx2", WV_DSP_FAST | WV_CPU_AVX2, inverse_row_avx2},
#endif
#if defined(WV_HAVE_SIMD128_VARIANTS)
    {"inverse_row_simd128", WV_DSP_FAST | WV_CPU_SIMD128, inverse_row_simd128},
#endif
};
const wv_variant<wv_column_lift_fn> forward_columns_list[] = {
    {"forward_columns_c", 0, forward_columns_c},
    {"forward_columns_portable", WV_DSP_FAST, forward_columns_portable},
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"forward_columns_avx2", WV_DSP_FAST | WV_CPU_AVX2, forward_columns_avx2},
#endif
};
const wv_variant<wv_column_lift_fn> inverse_columns_list[] = {
    {"inverse_columns_c", 0, inverse_columns_c},
#if !defined(WV_SIMD128_ONLY)
    {"inverse_columns_portable", WV_DSP_FAST, inverse_columns_portable},
#endif
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"inverse_columns_avx2", WV_DSP_FAST | WV_CPU_AVX2, inverse_columns_avx2},
#endif
#if defined(WV_HAVE_SIMD128_VARIANTS)
    {"inverse_columns_simd128", WV_DSP_FAST | WV_CPU_SIMD128, inverse_columns_simd128},
#endif
};

// The coarser levels work on every second row and column only; they run on a
// compact copy of that grid, so every pass of every level has unit stride.
// work holds one row's halves per thread, then the copies of all coarser grids.
size_t work_size(int width, int height, int levels, int threads)
{
    size_t n = static_cast<size_t>(width) * static_cast<size_t>(threads);
    for (int k = 1; k < levels; k++)
        n += (static_cast<size_t>(width) >> k) * (static_cast<size_t>(height) >> k);
    return n;
}

// Levels this small are not worth waking the workers for.
constexpr size_t parallel_samples = size_t(1) << 15;
// Pieces of a level: bands of rows of about this many samples.
constexpr size_t piece_samples = size_t(1) << 16;

struct level_job {
    const wv_dsp &dsp;
    wv_workers *workers;
    int16_t *halves;  // width samples per thread
    int width, height;
    bool parallel() const { return static_cast<size_t>(width) * static_cast<size_t>(height) >= parallel_samples; }
    wv_workers *pool() const { return parallel() ? workers : nullptr; }

    // fn(first, end) over bands of rows r of 0 .. rows - 1 of `length` samples each.
    template <typename Fn> void bands(int rows, int length, Fn fn) const
    {
        const int per = static_cast<int>(piece_samples / static_cast<size_t>(length > 0 ? length : 1));
        const int step = per < 1 ? 1 : per;
        const int count = (rows + step - 1) / step;
        wv_parallel(pool(), count, [&](int i, int t) {
            const int first = i * step, end = first + step < rows ? first + step : rows;
            fn(first, end, t);
        });
    }

    void rows(int16_t *plane, bool forward) const
    {
        const wv_row_lift_fn lift = forward ? dsp.forward_row : dsp.inverse_row;
        const int w = width;
        bands(height, width, [&](int first, int end, int t) {
            int16_t *h = halves + static_cast<ptrdiff_t>(t) * w;
            for (int r = first; r < end; r++)
                lift(plane + static_cast<ptrdiff_t>(r) * w, w >> 1, h, h + w / 2);
        });
    }

    void columns(int16_t *plane, bool forward) const
    {
        const wv_column_lift_fn lift = forward ? dsp.forward_columns : dsp.inverse_columns;
        const int pairs = height >> 1;
        // One strip per thread: narrow strips walk down the plane a few
        // cache lines per row, which the prefetcher follows badly.  Columns
        // lift alone, so the split changes no value.
        const int threads = wv_thread_count(pool());
        int strip = (width + threads - 1) / threads;
        strip = (strip + 63) / 64 * 64;
        const int count = (width + strip - 1) / strip;
        wv_parallel(pool(), count, [&](int i, int) {
            const int first = i * strip, end = first + strip < width ? first + strip : width;
            lift(plane + first, end - first, pairs, width);
        });
    }

    void gather(const int16_t *plane, int16_t *grid) const
    {
        const int gw = width >> 1, w = width;
        bands(height >> 1, gw, [&](int first, int end, int) {
            for (int y = first; y < end; y++) {
                const int16_t *src = plane + static_cast<ptrdiff_t>(2 * y) * w;
                int16_t *dst = grid + static_cast<ptrdiff_t>(y) * gw;
                for (int x = 0; x < gw; x++)
                    dst[x] = src[2 * x];
            }
        });
    }

    void scatter(const int16_t *grid, int16_t *plane) const
    {
        const int gw = width >> 1, w = width;
        bands(height >> 1, gw, [&](int first, int end, int) {
            for (int y = first; y < end; y++) {
                int16_t *dst = plane + static_cast<ptrdiff_t>(2 * y) * w;
                const int16_t *src = grid + static_cast<ptrdiff_t>(y) * gw;
                for (int x = 0; x < gw; x++)
                    dst[2 * x] = src[x];
            }
        });
    }
};

void forward_levels(const wv_dsp &dsp, wv_workers *workers, int16_t *plane, int width, int height, int levels,
                    int16_t *work, int16_t *halves)
{
    if (levels == 0)
        return;
    const level_job job{dsp, workers, halves, width, height};
    job.rows(plane, true);
    job.columns(plane, true);
    if (levels > 1) {
        const int gw = width >> 1, gh = height >> 1;
        job.gather(plane, work);
        forward_levels(dsp, workers, work, gw, gh, levels - 1, work + static_cast<size_t>(gw) * gh, halves);
        job.scatter(work, plane);
    }
}

void inverse_levels(const wv_dsp &dsp, wv_workers *workers, int16_t *plane, int width, int height, int levels,
                    int16_t *work, int16_t *halves)
{
    if (levels == 0)
        return;
    const level_job job{dsp, workers, halves, width, height};
    if (levels > 1) {
        const int gw = width >> 1, gh = height >> 1;
        job.gather(plane, work);
        inverse_levels(dsp, workers, work, gw, gh, levels - 1, work + static_cast<size_t>(gw) * gh, halves);
        job.scatter(work, plane);
    }
    job.columns(plane, false);
    job.rows(plane, false);
}

// Runs one direction of the transform with its scratch: one row's halves
// per thread, then the grid copies.
template <typename Levels>
bool with_work(const wv_dsp &dsp, wv_workers *workers, int16_t *plane, int width, int height, int levels, Levels run)
{
    if (levels <= 0)
        return true;
    const int threads = wv_thread_count(workers);
    const size_t n = work_size(width, height, levels, threads);
    int16_t *work = static_cast<int16_t *>(wv_alloc_large(n * sizeof(int16_t) + 2));
    if (!work)
        return false;
    run(dsp, workers, plane, width, height, levels, work + static_cast<size_t>(width) * threads, work);
    std::free(work);
    return true;
}

}  // namespace

const wv_variants<wv_row_lift_fn> wv_forward_row_variants = {
    forward_row_list, static_cast<int>(sizeof forward_row_list / sizeof forward_row_list[0])};
const wv_variants<wv_row_lift_fn> wv_inverse_row_variants = {
    inverse_row_list, static_cast<int>(sizeof inverse_row_list / sizeof inverse_row_list[0])};
const wv_variants<wv_column_lift_fn> wv_forward_columns_variants = {
    forward_columns_list, static_cast<int>(sizeof forward_columns_list / sizeof forward_columns_list[0])};
const wv_variants<wv_column_lift_fn> wv_inverse_columns_variants = {
    inverse_columns_list, static_cast<int>(sizeof inverse_columns_list / sizeof inverse_columns_list[0])};

bool wv_forward_transform(int16_t *plane, int width, int height, int levels, const wv_dsp &dsp, wv_workers *workers)
{
    return with_work(dsp, workers, plane, width, height, levels, forward_levels);
}

bool wv_inverse_transform(int16_t *plane, int width, int height, int levels, const wv_dsp &dsp, wv_workers *workers)
{
    return with_work(dsp, workers, plane, width, height, levels, inverse_levels);
}

size_t wv_transform_work_size(int width, int height, int levels, int threads)
{
    return levels > 0 ? work_size(width, height, levels, threads) + 1 : 0;
}

void wv_inverse_transform_with(int16_t *plane, int width, int height, int levels, int16_t *work, const wv_dsp &dsp,
                               wv_workers *workers)
{
    if (levels > 0)
        inverse_levels(dsp, workers, plane, width, height, levels,
                       work + static_cast<size_t>(width) * wv_thread_count(workers), work);
}
