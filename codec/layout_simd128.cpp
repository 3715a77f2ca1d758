// The decoder's placement in WebAssembly's 128-bit vectors: a quad's 4 x 4
// piece is two vectors of two rows each, one lane shuffle apiece from its
// approximations and its twelve details.
#include "dsp.h"

#if defined(WV_HAVE_SIMD128_VARIANTS)
#include <wasm_simd128.h>

void place_quads_simd128(const int16_t *approx, int ordered, const int16_t *details, const uint32_t *cell,
                         const uint32_t *place, size_t quads, size_t gw, int16_t *out)
{
    const size_t pitch = 2 * gw;
    for (size_t q = 0; q < quads; q++) {
        // a: the four cells' approximations, top pair then bottom pair.
        v128_t a;
        if (ordered) {
            a = wasm_v128_load64_zero(approx + 4 * q);
        } else {
            const int16_t *top = approx + cell[4 * q];
            a = wasm_v128_load32_lane(top + gw, wasm_v128_load32_zero(top), 1);
        }
        // Details h v d of the four cells: d0 holds 0..7, d4 holds 4..11.
        const int16_t *d = details + 12 * q;
        const v128_t d0 = wasm_v128_load(d), d4 = wasm_v128_load(d + 4);
        // Rows 0 and 1: a0 h0 a1 h1 | v0 d0 v1 d1; rows 2 and 3: a2 h2 a3 h3 | v2 d2 v3 d3.
        const v128_t upper = wasm_i16x8_shuffle(a, d0, 0, 8, 1, 11, 9, 10, 12, 13);
        const v128_t lower = wasm_i16x8_shuffle(a, d4, 2, 10, 3, 13, 11, 12, 14, 15);
        int16_t *p = out + place[4 * q];
        wasm_v128_store64_lane(p, upper, 0);
        wasm_v128_store64_lane(p + pitch, upper, 1);
        wasm_v128_store64_lane(p + 2 * pitch, lower, 0);
        wasm_v128_store64_lane(p + 3 * pitch, lower, 1);
    }
}

#endif
