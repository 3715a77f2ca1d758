// YCbCr back to RGB in WebAssembly's 128-bit vectors: four samples a lane
// group in 32 bits, the products wrapping as util.cpp's do, each result's low
// 16 bits clamped to 0..255.
#include "dsp.h"

#if defined(WV_HAVE_SIMD128_VARIANTS)
#include <wasm_simd128.h>

namespace {

// Sums are formed in 64 bits and cut to 32 here, so 116130 * 20000 = 2322600000 becomes
// -1972367296, as in a vector lane, without signed overflow.
inline int32_t wrapped(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

inline int16_t clamp_low16(int32_t v)
{
    // The cut comes before the clamp: 40000 turns into -25536 and gives 0, not 255.
    const int16_t s = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v)));
    return s < 0 ? 0 : s > 255 ? 255 : s;
}

// y + ((k_cb * cb + k_cr * cr + 32768) >> 16) for four samples.
inline v128_t channel(v128_t y, v128_t cb, v128_t cr, int32_t k_cb, int32_t k_cr)
{
    // Half of 65536, so the shift rounds to nearest: cr = 50 with 91881 gives 4626818 >> 16 = 70.
    v128_t sum = wasm_i32x4_splat(32768);
    if (k_cb)
        sum = wasm_i32x4_add(sum, wasm_i32x4_mul(cb, wasm_i32x4_splat(k_cb)));
    if (k_cr)
        sum = wasm_i32x4_add(sum, wasm_i32x4_mul(cr, wasm_i32x4_splat(k_cr)));
    return wasm_i32x4_add(y, wasm_i32x4_shr(sum, 16));
}

// Eight samples' low 16 bits, clamped.
inline v128_t clamped(v128_t low, v128_t high)
{
    // Even lanes are the low halves of the 32-bit sums; a saturating narrow would end at 255 for
    // 40000.
    const v128_t v = wasm_i16x8_shuffle(low, high, 0, 2, 4, 6, 8, 10, 12, 14);
    return wasm_i16x8_min(wasm_i16x8_max(v, wasm_i16x8_splat(0)), wasm_i16x8_splat(255));
}

}  // namespace

void rgb_rows_simd128(int count, int16_t *c0, int16_t *c1, int16_t *c2)
{
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        // All three inputs are loaded before the first store, since the results overwrite them in
        // place.
        const v128_t y = wasm_v128_load(c0 + i), cb = wasm_v128_load(c1 + i), cr = wasm_v128_load(c2 + i);
        const v128_t yl = wasm_i32x4_extend_low_i16x8(y), yh = wasm_i32x4_extend_high_i16x8(y);
        const v128_t bl = wasm_i32x4_extend_low_i16x8(cb), bh = wasm_i32x4_extend_high_i16x8(cb);
        const v128_t rl = wasm_i32x4_extend_low_i16x8(cr), rh = wasm_i32x4_extend_high_i16x8(cr);
        wasm_v128_store(c0 + i, clamped(channel(yl, bl, rl, 0, 91881), channel(yh, bh, rh, 0, 91881)));
        wasm_v128_store(c1 + i, clamped(channel(yl, bl, rl, -22554, -46802), channel(yh, bh, rh, -22554, -46802)));
        wasm_v128_store(c2 + i, clamped(channel(yl, bl, rl, 116130, 0), channel(yh, bh, rh, 116130, 0)));
    }
    // The last count % 8 samples, e.g. 16..18 of 19, with the same results as a vector lane.
    for (; i < count; i++) {
        const int64_t y = c0[i], cb = c1[i], cr = c2[i];
        c0[i] = clamp_low16(wrapped(y + (wrapped(91881 * cr + 32768) >> 16)));
        // Wrapping once after both products equals the vector's wrap at each step, modulo 2^32.
        c1[i] = clamp_low16(wrapped(y + (wrapped(-46802 * cr - 22554 * cb + 32768) >> 16)));
        c2[i] = clamp_low16(wrapped(y + (wrapped(116130 * cb + 32768) >> 16)));
    }
}

#endif
