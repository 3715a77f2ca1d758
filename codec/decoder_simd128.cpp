// A block's samples from its bitmaps in WebAssembly's 128-bit vectors, as
// reconstruct_avx2 does it with byte shuffles: sixteen samples a vector, each
// byte lane the byte of its sample in a plane word.
#include "dsp.h"

#if defined(WV_HAVE_SIMD128_VARIANTS)
#include <wasm_simd128.h>

#include <cstring>

namespace {

// Sample i of a word is bit 63 - i: byte 7 - i / 8, bit 7 - i % 8.  Quarter
// q (samples 16 q .. 16 q + 15) takes bytes 7 - 2 q and 6 - 2 q.
inline v128_t quarter_bytes(v128_t word, int q)
{
    switch (q) {
    case 0: return wasm_i8x16_shuffle(word, word, 7, 7, 7, 7, 7, 7, 7, 7, 6, 6, 6, 6, 6, 6, 6, 6);
    case 1: return wasm_i8x16_shuffle(word, word, 5, 5, 5, 5, 5, 5, 5, 5, 4, 4, 4, 4, 4, 4, 4, 4);
    case 2: return wasm_i8x16_shuffle(word, word, 3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2);
    default: return wasm_i8x16_shuffle(word, word, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
    }
}

// -1 in the byte lanes whose sample's bit is set.
inline v128_t set_lanes(v128_t bytes)
{
    const v128_t bit = wasm_u8x16_make(128, 64, 32, 16, 8, 4, 2, 1, 128, 64, 32, 16, 8, 4, 2, 1);
    return wasm_i8x16_eq(wasm_v128_and(bytes, bit), bit);
}

// m = 2 m + bit for each sample's byte lane, the bit as 0 or -1.
inline void add_plane(v128_t *acc, uint64_t word)
{
    const v128_t all = wasm_i64x2_splat(static_cast<int64_t>(word));
    for (int q = 0; q < 4; q++)
        acc[q] = wasm_i8x16_sub(wasm_i8x16_add(acc[q], acc[q]), set_lanes(quarter_bytes(all, q)));
}

}  // namespace

void reconstruct_simd128(const uint64_t *magnitudes, const uint64_t *sign, int words, int n, int planes, int quantiser,
                         int first, int last, int16_t *c)
{
    // The planes above the lowest eight and the lowest eight gather in two
    // byte accumulators, joined into 16 bits at the end.
    const int high = planes > 8 ? planes - 8 : 0;
    const v128_t half = wasm_i16x8_splat(static_cast<int16_t>(quantiser ? 1 << (quantiser - 1) : 0));
    // A product in place of the shift by a count the compiler cannot see
    // is uniform, which it splits into lanes; both wrap alike in 16 bits.
    const v128_t scale = wasm_i16x8_splat(static_cast<int16_t>(1u << quantiser));
    const v128_t zero = wasm_i16x8_splat(0);
    for (int g = first; g < last; g++) {
        const int count = n - 64 * g < 64 ? n - 64 * g : 64;
        // Most groups of a finest block at low rates hold zeros only.
        uint64_t any = 0;
        for (int p = 0; p < planes; p++)
            any |= magnitudes[p * static_cast<ptrdiff_t>(words) + g];
        if (any == 0) {
            std::memset(c + 64 * (g - first), 0, static_cast<size_t>(count) * sizeof(int16_t));
            continue;
        }
        // Two loops rather than a pointer to either accumulator, which would
        // keep both in memory.
        v128_t upper[4], lower[4];
        for (int q = 0; q < 4; q++)
            upper[q] = lower[q] = wasm_i8x16_splat(0);
        for (int p = 0; p < high; p++)
            add_plane(upper, magnitudes[p * static_cast<ptrdiff_t>(words) + g]);
        for (int p = high; p < planes; p++)
            add_plane(lower, magnitudes[p * static_cast<ptrdiff_t>(words) + g]);
        const v128_t signs = wasm_i64x2_splat(static_cast<int64_t>(sign[g]));
        int16_t tail[64];
        int16_t *out = count == 64 ? c + 64 * (g - first) : tail;
        for (int q = 0; q < 4; q++) {
            const v128_t negative = set_lanes(quarter_bytes(signs, q));
            const v128_t m[2] = {
                wasm_i8x16_shuffle(lower[q], upper[q], 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23),
                wasm_i8x16_shuffle(lower[q], upper[q], 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31)};
            const v128_t neg[2] = {
                wasm_i8x16_shuffle(negative, negative, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7),
                wasm_i8x16_shuffle(negative, negative, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15)};
            for (int part = 0; part < 2; part++) {
                const v128_t nonzero = wasm_i16x8_ne(m[part], zero);
                v128_t r = wasm_i16x8_add(wasm_i16x8_mul(m[part], scale), wasm_v128_and(nonzero, half));
                r = wasm_i16x8_sub(wasm_v128_xor(r, neg[part]), neg[part]);
                wasm_v128_store(out + 16 * q + 8 * part, r);
            }
        }
        if (count < 64)
            std::memcpy(c + 64 * (g - first), tail, static_cast<size_t>(count) * sizeof(int16_t));
    }
}

#endif
