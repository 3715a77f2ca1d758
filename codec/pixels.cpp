// Decoded planes to the interleaved 8-bit pixels that leave the library:
// every sample clamped to 0..255.  The picture's last step, and on a fast
// decode a quarter of its time, so the common channel counts get loops of
// their own that the compiler can vectorise.
#include <cstring>

#include "dsp.h"
#include "internal.h"

namespace {

// The range is tested on the int, before the cast: the cast alone keeps the low 8 bits and would
// turn 300 into 44 instead of 255.
inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// N is a compile-time constant, so the loop over channels has a fixed length the compiler can
// unroll. pitch counts samples between plane rows, stride counts bytes between output rows. Each
// of the N planes must be present.
template <int N> void rows(const int16_t *const *planes, size_t pitch, int w, int h, uint8_t *out, size_t stride)
{
    for (int y = 0; y < h; y++) {
        const int16_t *src[N];
        for (int k = 0; k < N; k++)
            src[k] = planes[k] + static_cast<size_t>(y) * pitch;
        uint8_t *dst = out + static_cast<size_t>(y) * stride;
        for (int x = 0; x < w; x++)
            for (int k = 0; k < N; k++)
                dst[x * N + k] = clamp8(src[k][x]);
    }
}

// RGBA from four planes; Opaque: the alpha plane is null.
template <bool Opaque>
void rgba_rows(const int16_t *const *planes, size_t pitch, int w, int h, uint8_t *out, size_t stride)
{
    for (int y = 0; y < h; y++) {
        const size_t at = static_cast<size_t>(y) * pitch;
        const int16_t *r = planes[0] + at, *g = planes[1] + at, *b = planes[2] + at;
        // A null alpha plane is never offset or read: Opaque is known at compile time, so the
        // choice here and in the pixel loop costs nothing per pixel.
        const int16_t *a = Opaque ? nullptr : planes[3] + at;
        uint8_t *dst = out + static_cast<size_t>(y) * stride;
        for (int x = 0; x < w; x++) {
            dst[4 * x] = clamp8(r[x]);
            dst[4 * x + 1] = clamp8(g[x]);
            dst[4 * x + 2] = clamp8(b[x]);
            dst[4 * x + 3] = Opaque ? 255 : clamp8(a[x]);
        }
    }
}

// The plain form, which decides about alpha at each sample. The test of planes[3] comes before the
// read, so a null fourth plane gives 255.
void rgba_c(const int16_t *const *planes, size_t pitch, int w, int h, uint8_t *out, size_t stride)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int k = 0; k < 4; k++)
                out[y * stride + 4 * static_cast<size_t>(x) + k] =
                    k == 3 && !planes[3] ? 255 : clamp8(planes[k][y * pitch + static_cast<size_t>(x)]);
}

// Looks at the alpha plane once for the whole picture and picks the loop built for that case,
// which then has no such test inside.
void rgba_portable(const int16_t *const *planes, size_t pitch, int w, int h, uint8_t *out, size_t stride)
{
    if (planes[3])
        rgba_rows<false>(planes, pitch, w, h, out, stride);
    else
        rgba_rows<true>(planes, pitch, w, h, out, stride);
}

// Three channels 16 pixels at a time: each sample clamped in 16 bits, cut to
// a byte, and the three rows' bytes woven into 48 by byte shuffles.
typedef int16_t i16x16 __attribute__((vector_size(32)));
typedef uint8_t u8x16 __attribute__((vector_size(16)));
typedef uint8_t u8x32 __attribute__((vector_size(32)));

// Reads 16 samples from p whatever the row's width, so the caller must have that many left.
WV_INLINE u8x16 clamped_bytes(const int16_t *p)
{
    i16x16 v;
    // Copied rather than read through a vector pointer, because p may lie at any sample and the
    // vector type would demand 32-byte alignment.
    std::memcpy(&v, p, sizeof v);
    // Adding a scalar to a vector adds it to each lane, so top holds 255 sixteen times.
    const i16x16 zero = {}, top = zero + 255;
    v = v < zero ? zero : v;
    v = v > top ? top : v;
    // The conversion keeps only the low byte of each lane, so both limits must have been applied
    // before it.
    return __builtin_convertvector(v, u8x16);
}

// One body for the portable and the AVX2 entry, so that both give the same bytes and a change here
// reaches both.
WV_INLINE void rgb_pixel_rows(const int16_t *const *planes, size_t pitch, int w, int h, uint8_t *out, size_t stride)
{
    for (int y = 0; y < h; y++) {
        const size_t at = static_cast<size_t>(y) * pitch;
        const int16_t *r = planes[0] + at, *g = planes[1] + at, *b = planes[2] + at;
        uint8_t *dst = out + static_cast<size_t>(y) * stride;
        int x = 0;
        // Runs only while 16 whole pixels are left: a width of 35 takes blocks at 0 and 16 and
        // leaves 3 pixels to the scalar loop, so nothing past the row's end is read or written.
        for (; x + 16 <= w; x += 16) {
            const u8x16 rv = clamped_bytes(r + x), gv = clamped_bytes(g + x), bv = clamped_bytes(b + x);
            const u8x32 rg = __builtin_shufflevector(rv, gv, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
            // Blue is doubled only to make it as wide as rg, since the shuffles below take two
            // vectors of one type; the second copy is not picked.
            const u8x32 bb = __builtin_shufflevector(bv, bv, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1,
                                                     2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
            // Pixel i is rg[i], rg[16 + i] and bb[i], which the pair numbers from 32.
            const u8x16 o0 = __builtin_shufflevector(rg, bb, 0, 16, 32, 1, 17, 33, 2, 18, 34, 3, 19, 35, 4, 20, 36, 5);
            // The first vector ended on the red of pixel 5, so this one opens with its green (16 +
            // 5 = 21) and blue (32 + 5 = 37), and closes on red and green of pixel 10.
            const u8x16 o1 =
                __builtin_shufflevector(rg, bb, 21, 37, 6, 22, 38, 7, 23, 39, 8, 24, 40, 9, 25, 41, 10, 26);
            // Opens with the blue still owed to pixel 10 (32 + 10 = 42) and ends with pixel 15
            // whole: 15, 31, 47.
            const u8x16 o2 =
                __builtin_shufflevector(rg, bb, 42, 11, 27, 43, 12, 28, 44, 13, 29, 45, 14, 30, 46, 15, 31, 47);
            std::memcpy(dst + 3 * x, &o0, 16);
            std::memcpy(dst + 3 * x + 16, &o1, 16);
            std::memcpy(dst + 3 * x + 32, &o2, 16);
        }
        // The last w % 16 pixels, which is the whole row when w is below 16.
        for (; x < w; x++) {
            dst[3 * x] = clamp8(r[x]);
            dst[3 * x + 1] = clamp8(g[x]);
            dst[3 * x + 2] = clamp8(b[x]);
        }
    }
}

void rgb_pixels_c(const int16_t *const *planes, size_t pitch, int w, int h, uint8_t *out, size_t stride)
{
    wv_interleave_clamped_c(planes, 3, pitch, w, h, out, stride);
}

void rgb_pixels_portable(const int16_t *const *planes, size_t pitch, int w, int h, uint8_t *out, size_t stride)
{
    rgb_pixel_rows(planes, pitch, w, h, out, stride);
}

#if defined(WV_HAVE_AVX2_VARIANTS)
WV_TARGET_AVX2 void rgb_pixels_avx2(const int16_t *const *planes, size_t pitch, int w, int h, uint8_t *out,
                                    size_t stride)
{
    rgb_pixel_rows(planes, pitch, w, h, out, stride);
}
#endif

// The entries give equal bytes for equal planes and differ only in how they get there. The plain
// one stands outside the conditions, so the list is never empty.
const wv_variant<wv_rgba_fn> rgb_pixels_list[] = {
    {"rgb_pixels_c", 0, rgb_pixels_c},
#if !defined(WV_SIMD128_ONLY)
    {"rgb_pixels_portable", WV_DSP_FAST, rgb_pixels_portable},
#endif
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"rgb_pixels_avx2", WV_DSP_FAST | WV_CPU_AVX2, rgb_pixels_avx2},
#endif
#if defined(WV_HAVE_SIMD128_VARIANTS)
    {"rgb_pixels_simd128", WV_DSP_FAST | WV_CPU_SIMD128, rgb_pixels_simd128},
#endif
};

const wv_variant<wv_rgba_fn> rgba_list[] = {
    {"rgba_c", 0, rgba_c},
#if !defined(WV_SIMD128_ONLY)
    {"rgba_portable", WV_DSP_FAST, rgba_portable},
#endif
#if defined(WV_HAVE_SIMD128_VARIANTS)
    {"rgba_simd128", WV_DSP_FAST | WV_CPU_SIMD128, rgba_simd128},
#endif
};

}  // namespace

// The length is taken from the array because the build's conditions change how many entries it
// has.
const wv_variants<wv_rgba_fn> wv_rgba_variants = {rgba_list, static_cast<int>(sizeof rgba_list / sizeof rgba_list[0])};
const wv_variants<wv_rgba_fn> wv_rgb_pixels_variants = {
    rgb_pixels_list, static_cast<int>(sizeof rgb_pixels_list / sizeof rgb_pixels_list[0])};

// Takes any n, and writes nothing for n of 0. Unlike rgba_c it has no case for a null plane.
void wv_interleave_clamped_c(const int16_t *const *planes, int n, size_t pitch, int w, int h, uint8_t *out,
                             size_t stride)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int k = 0; k < n; k++)
                out[y * stride + static_cast<size_t>(x) * n + k] =
                    clamp8(planes[k][y * pitch + static_cast<size_t>(x)]);
}

void wv_interleave_clamped(const int16_t *const *planes, int n, size_t pitch, int w, int h, uint8_t *out, size_t stride)
{
    switch (n) {
    case 1: rows<1>(planes, pitch, w, h, out, stride); return;
    case 2: rows<2>(planes, pitch, w, h, out, stride); return;
    // Three channels go through the dispatch table, whose variants include vector code.
    case 3: wv_dsp_get().rgb_pixels(planes, pitch, w, h, out, stride); return;
    // Not the RGBA functions: here the fourth plane is an ordinary channel and must not be null.
    case 4: rows<4>(planes, pitch, w, h, out, stride); return;
    default: wv_interleave_clamped_c(planes, n, pitch, w, h, out, stride);
    }
}
