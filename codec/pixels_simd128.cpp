// RGB and RGBA pixels from decoded planes in WebAssembly's 128-bit vectors: the
// saturating narrowing clamps sixteen samples to 0..255 at once, and byte
// shuffles interleave them.
#include "dsp.h"

#if defined(WV_HAVE_SIMD128_VARIANTS)
#include <wasm_simd128.h>

namespace {

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Reads 16 samples from p, with no alignment needed; the first eight become the low bytes. The
// narrowing takes its input as signed, so -5 gives 0 and 300 gives 255.
inline v128_t bytes16(const int16_t *p) { return wasm_u8x16_narrow_i16x8(wasm_v128_load(p), wasm_v128_load(p + 8)); }

}  // namespace

// Sixteen pixels of three planes to 48 bytes of RGB.
void rgb_pixels_simd128(const int16_t *const *planes, size_t pitch, int w, int h, uint8_t *out, size_t stride)
{
    for (int y = 0; y < h; y++) {
        const size_t at = static_cast<size_t>(y) * pitch;
        const int16_t *r = planes[0] + at, *g = planes[1] + at, *b = planes[2] + at;
        uint8_t *dst = out + static_cast<size_t>(y) * stride;
        int x = 0;
        // Each round reads 16 samples per plane and writes 48 bytes, so it needs 16 whole pixels
        // left in the row.
        for (; x + 16 <= w; x += 16) {
            const v128_t rv = bytes16(r + x), gv = bytes16(g + x), bv = bytes16(b + x);
            // Red and green are paired first because a shuffle takes only two vectors: rg_lo holds
            // r0 g0 to r7 g7, rg_hi the pairs of pixels 8 to 15. Blue joins in a second shuffle.
            const v128_t rg_lo = wasm_i8x16_shuffle(rv, gv, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
            const v128_t rg_hi =
                wasm_i8x16_shuffle(rv, gv, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
            // Red and green of pixels 5 .. 10, which the middle vector takes.
            const v128_t middle =
                wasm_i8x16_shuffle(rg_lo, rg_hi, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 0, 0, 0, 0, 0);
            // middle begins at the green of pixel 5, as the first store ends on its red. Its 11
            // useful bytes run to the green of pixel 10; the zero indices after them are filler
            // that the second store does not pick.
            uint8_t *o = dst + 3 * x;
            wasm_v128_store(o, wasm_i8x16_shuffle(rg_lo, bv, 0, 1, 16, 2, 3, 17, 4, 5, 18, 6, 7, 19, 8, 9, 20, 10));
            wasm_v128_store(o + 16,
                            wasm_i8x16_shuffle(middle, bv, 0, 21, 1, 2, 22, 3, 4, 23, 5, 6, 24, 7, 8, 25, 9, 10));
            // Starts with the blue of pixel 10 (16 + 10 = 26), then takes pixels 11 to 15 whole.
            wasm_v128_store(o + 32,
                            wasm_i8x16_shuffle(rg_hi, bv, 26, 6, 7, 27, 8, 9, 28, 10, 11, 29, 12, 13, 30, 14, 15, 31));
        }
        for (; x < w; x++) {
            dst[3 * x] = clamp8(r[x]);
            dst[3 * x + 1] = clamp8(g[x]);
            dst[3 * x + 2] = clamp8(b[x]);
        }
    }
}

void rgba_simd128(const int16_t *const *planes, size_t pitch, int w, int h, uint8_t *out, size_t stride)
{
    const bool opaque = planes[3] == nullptr;
    for (int y = 0; y < h; y++) {
        const size_t at = static_cast<size_t>(y) * pitch;
        const int16_t *r = planes[0] + at, *g = planes[1] + at, *b = planes[2] + at;
        const int16_t *a = opaque ? nullptr : planes[3] + at;
        uint8_t *dst = out + static_cast<size_t>(y) * stride;
        int x = 0;
        for (; x + 16 <= w; x += 16) {
            const v128_t rv = bytes16(r + x), gv = bytes16(g + x), bv = bytes16(b + x);
            // A signed -1 in each byte is 255, full alpha; the null plane is not read.
            const v128_t av = opaque ? wasm_i8x16_splat(-1) : bytes16(a + x);
            const v128_t rg_lo = wasm_i8x16_shuffle(rv, gv, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
            const v128_t rg_hi =
                wasm_i8x16_shuffle(rv, gv, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
            const v128_t ba_lo = wasm_i8x16_shuffle(bv, av, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
            const v128_t ba_hi =
                wasm_i8x16_shuffle(bv, av, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
            uint8_t *o = dst + 4 * x;
            // Shuffled in 16-bit lanes, so each red-green and blue-alpha pair moves as one: lanes
            // 0 and 8 make pixel 0. Each of the four stores holds four pixels.
            wasm_v128_store(o, wasm_i16x8_shuffle(rg_lo, ba_lo, 0, 8, 1, 9, 2, 10, 3, 11));
            wasm_v128_store(o + 16, wasm_i16x8_shuffle(rg_lo, ba_lo, 4, 12, 5, 13, 6, 14, 7, 15));
            wasm_v128_store(o + 32, wasm_i16x8_shuffle(rg_hi, ba_hi, 0, 8, 1, 9, 2, 10, 3, 11));
            wasm_v128_store(o + 48, wasm_i16x8_shuffle(rg_hi, ba_hi, 4, 12, 5, 13, 6, 14, 7, 15));
        }
        // The pixels left after the blocks of 16, with the same clamping and the same 255 for a
        // missing alpha plane.
        for (; x < w; x++) {
            dst[4 * x] = clamp8(r[x]);
            dst[4 * x + 1] = clamp8(g[x]);
            dst[4 * x + 2] = clamp8(b[x]);
            dst[4 * x + 3] = opaque ? 255 : clamp8(a[x]);
        }
    }
}

#endif
