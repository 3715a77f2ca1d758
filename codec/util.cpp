// Small exported utilities: bit length, PSNR/MSE conversions, colour conversion.
#include <cmath>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "internal.h"

// Memory, error-measure and colour helpers that keep no state of their own between calls. The
// colour entry points both go through convert_rows, which checks the arguments and then runs
// either the kernel chosen in wv_dsp_get() or the one-sample reference loop. The kernels defined
// here all inline the same per-sample function, ycbcr_of or rgb_of, so they differ in speed and
// not in values.
void *wv_alloc_large(size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t huge = size_t(2) << 20;
    if (bytes >= huge) {
        // Only the whole huge pages: a tail in one would cost up to 2 MiB.
        void *p = nullptr;
        if (posix_memalign(&p, huge, bytes) != 0)
            return nullptr;
        // A 5 MiB request is advised for its first 4 MiB; the last 1 MiB stays on ordinary pages.
        // Memory from either path is released with std::free.
        madvise(p, bytes / huge * huge, MADV_HUGEPAGE);  // advice only: failure changes nothing
        return p;
    }
#endif
    return std::malloc(bytes);
}

extern "C" {

// Counts shifts until n is 0, giving floor(log2 n) + 1: 1 gives 1, 8 gives 4, 255 gives 8. Zero
// and negative n give 0.
int wv_log2i(int n)
{
    int bits = 0;
    while (n > 0) {
        n >>= 1;
        bits++;
    }
    return bits;
}

// An error of 0, a negative one or NaN gives 0.0 rather than infinity, the same value as the worst
// 8-bit error, 65025.
double wv_mse_to_psnr(float mse)
{
    if (mse > 0.0f)
        return 20.0 * std::log10(255.0 / std::sqrt(static_cast<double>(mse)));
    return 0.0;
}

// Inverts the formula above: 20 dB gives 255 / 10 = 25.5, squared 650.25. Without a positive psnr
// the result is 255 squared, the error at 0 dB.
double wv_psnr_to_mse(float psnr)
{
    if (psnr > 0.0f) {
        double r = 255.0 / std::pow(10.0, static_cast<double>(psnr) * 0.05);
        return r * r;
    }
    return 65025.0;
}

// pitch counts samples, not bytes, and applies to both planes.
double wv_calc_psnr(const int16_t *a, const int16_t *b, int width, int height, int pitch, float *mse_out)
{
    if (height <= 0 || !a || !b) {
        if (mse_out)
            *mse_out = 0.0f;
        return 0.0;
    }
    double sum = 0.0;
    for (int y = 0; y < height; y++) {
        const int16_t *ra = a + static_cast<ptrdiff_t>(y) * pitch;
        const int16_t *rb = b + static_cast<ptrdiff_t>(y) * pitch;
        for (int x = 0; x < width; x++) {
            double d = static_cast<double>(ra[x]) - static_cast<double>(rb[x]);
            sum += d * d;
        }
    }
    // Reached by equal planes and by width <= 0, so the division below has a nonzero area. A
    // return of 0.0 here means no difference, not a bad match.
    if (!(sum > 0.0)) {
        if (mse_out)
            *mse_out = 0.0f;
        return 0.0;
    }
    double mse = sum / (static_cast<double>(width) * static_cast<double>(height));
    if (mse_out)
        *mse_out = static_cast<float>(mse);
    return 20.0 * std::log10(255.0 / std::sqrt(mse));
}

}  // extern "C"

// Products of crafted (non-8-bit) samples can leave 32 bits; they wrap as
// two's complement instead of being undefined.
WV_INLINE int32_t mul(int32_t k, int32_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(k) * static_cast<uint32_t>(v));
}
WV_INLINE int32_t add(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The wrap comes before the clamp: 40000 becomes -25536 and ends as 0, not 255.
WV_INLINE int16_t clamp_byte(int32_t v)
{
    int16_t s = wv_wrap16(v);
    return s < 0 ? 0 : (s > 255 ? 255 : s);
}

// One sample of each conversion: all three read before any is written.
WV_INLINE void ycbcr_of(int16_t &c0, int16_t &c1, int16_t &c2)
{
    const int32_t r = c0, g = c1, b = c2;
    // The weights sum to 65536, so a grey r = g = b = v gives y = v; adding 32768 rounds to
    // nearest.
    const int32_t y = add(add(add(mul(19595, r), mul(38470, g)), mul(7471, b)), 32768) >> 16;
    // Chroma weights sum to 0, so grey gives 0, and no 128 offset is added. The bias of 32767
    // sends exact halves down: pure blue 255 is 127.5 and becomes 127, where 32768 would give 128.
    const int32_t cb = add(add(add(mul(-11059, r), mul(-21709, g)), mul(32768, b)), 32767) >> 16;
    const int32_t cr = add(add(add(mul(32768, r), mul(-27439, g)), mul(-5329, b)), 32767) >> 16;
    c0 = wv_wrap16(y);
    c1 = wv_wrap16(cb);
    c2 = wv_wrap16(cr);
}

WV_INLINE void rgb_of(int16_t &c0, int16_t &c1, int16_t &c2)
{
    const int32_t y = c0, cb = c1, cr = c2;
    // Rounding makes the round trip lossy: (255, 0, 0) becomes (76, -43, 127) and returns as (254,
    // 0, 0).
    const int32_t r = add(y, add(mul(91881, cr), 32768) >> 16);
    const int32_t g = add(y, add(add(mul(-46802, cr), mul(-22554, cb)), 32768) >> 16);
    const int32_t b = add(y, add(mul(116130, cb), 32768) >> 16);
    c0 = clamp_byte(r);
    c1 = clamp_byte(g);
    c2 = clamp_byte(b);
}

namespace {

// The references: a sample at a time.
void ycbcr_rows_c(int count, int16_t *c0, int16_t *c1, int16_t *c2)
{
    for (int i = 0; i < count; i++)
        ycbcr_of(c0[i], c1[i], c2[i]);
}

void rgb_rows_c(int count, int16_t *c0, int16_t *c1, int16_t *c2)
{
    for (int i = 0; i < count; i++)
        rgb_of(c0[i], c1[i], c2[i]);
}

// Rows that cannot overlap, which lets the compiler vectorise.
WV_INLINE void ycbcr_loop(int count, int16_t *__restrict c0, int16_t *__restrict c1, int16_t *__restrict c2)
{
    for (int i = 0; i < count; i++)
        ycbcr_of(c0[i], c1[i], c2[i]);
}

WV_INLINE void rgb_loop(int count, int16_t *__restrict c0, int16_t *__restrict c1, int16_t *__restrict c2)
{
    for (int i = 0; i < count; i++)
        rgb_of(c0[i], c1[i], c2[i]);
}

// Passing rows on as __restrict is valid only if they lie apart; convert_rows ensures that, and a
// direct caller must too.
void ycbcr_rows_portable(int count, int16_t *c0, int16_t *c1, int16_t *c2) { ycbcr_loop(count, c0, c1, c2); }
void rgb_rows_portable(int count, int16_t *c0, int16_t *c1, int16_t *c2) { rgb_loop(count, c0, c1, c2); }

#if defined(WV_HAVE_AVX2_VARIANTS)
WV_TARGET_AVX2 void ycbcr_rows_avx2(int count, int16_t *c0, int16_t *c1, int16_t *c2) { ycbcr_loop(count, c0, c1, c2); }

WV_TARGET_AVX2 void rgb_rows_avx2(int count, int16_t *c0, int16_t *c1, int16_t *c2) { rgb_loop(count, c0, c1, c2); }
#endif

const wv_variant<wv_colour_fn> ycbcr_rows_list[] = {
    {"ycbcr_rows_c", 0, ycbcr_rows_c},
    {"ycbcr_rows_portable", WV_DSP_FAST, ycbcr_rows_portable},
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"ycbcr_rows_avx2", WV_DSP_FAST | WV_CPU_AVX2, ycbcr_rows_avx2},
#endif
};

const wv_variant<wv_colour_fn> rgb_rows_list[] = {
    {"rgb_rows_c", 0, rgb_rows_c},
    {"rgb_rows_portable", WV_DSP_FAST, rgb_rows_portable},
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"rgb_rows_avx2", WV_DSP_FAST | WV_CPU_AVX2, rgb_rows_avx2},
#endif
#if defined(WV_HAVE_SIMD128_VARIANTS)
    {"rgb_rows_simd128", WV_DSP_FAST | WV_CPU_SIMD128, rgb_rows_simd128},
#endif
};

}  // namespace

// The count comes from the array itself, so entries under #if need no separate tally.
const wv_variants<wv_colour_fn> wv_ycbcr_rows_variants = {
    ycbcr_rows_list, static_cast<int>(sizeof ycbcr_rows_list / sizeof ycbcr_rows_list[0])};
const wv_variants<wv_colour_fn> wv_rgb_rows_variants = {
    rgb_rows_list, static_cast<int>(sizeof rgb_rows_list / sizeof rgb_rows_list[0])};

// Ranges are half-open: rows that merely touch, b == a + count, do not overlap, while equal
// pointers do.
static bool overlap(const int16_t *a, const int16_t *b, int count) { return a < b + count && b < a + count; }

static bool distinct_rows(int count, const int16_t *c0, const int16_t *c1, const int16_t *c2)
{
    return !overlap(c0, c1, count) && !overlap(c0, c2, count) && !overlap(c1, c2, count);
}

// The selected kernel where the rows lie apart.  Rows that overlap take the
// plain loop: one sample at a time, it gives the reference's results however
// the rows alias.
static int convert_rows(int count, int16_t *c0, int16_t *c1, int16_t *c2, wv_colour_fn wv_dsp::*kernel,
                        wv_colour_fn plain)
{
    // kernel is a member pointer, so the table is consulted at each call.
    if (count <= 0 || !c0 || !c1 || !c2)
        return 0;
    (distinct_rows(count, c0, c1, c2) ? wv_dsp_get().*kernel : plain)(count, c0, c1, c2);
    return count;
}

extern "C" {

int wv_rgb_to_ycbcr(int count, int16_t *c0, int16_t *c1, int16_t *c2)
{
    return convert_rows(count, c0, c1, c2, &wv_dsp::ycbcr_rows, ycbcr_rows_c);
}

// Works in place and clamps to 0..255. run_decode calls this from several workers on separate
// bands of rows, so it must stay free of shared scratch.
int wv_ycbcr_to_rgb(int count, int16_t *c0, int16_t *c1, int16_t *c2)
{
    return convert_rows(count, c0, c1, c2, &wv_dsp::rgb_rows, rgb_rows_c);
}

}  // extern "C"
