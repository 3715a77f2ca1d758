// The inverse lifting in WebAssembly's 128-bit vectors: eight 16-bit lanes,
// the same truncating sums as transform.cpp's, bit for bit.
#include "dsp.h"

#if defined(WV_HAVE_SIMD128_VARIANTS)
#include <wasm_simd128.h>

#include "internal.h"

namespace {

// (a + b) / 2 and (a + b) / 4 truncated toward zero, as transform.cpp
// computes them without leaving 16 bits.
inline v128_t floor_half(v128_t a, v128_t b)
{
    const v128_t one = wasm_i16x8_splat(1);
    return wasm_i16x8_add(wasm_i16x8_add(wasm_i16x8_shr(a, 1), wasm_i16x8_shr(b, 1)),
                          wasm_v128_and(wasm_v128_and(a, b), one));
}

inline v128_t half_sum(v128_t a, v128_t b)
{
    const v128_t one = wasm_i16x8_splat(1);
    const v128_t h = floor_half(a, b);
    return wasm_i16x8_add(h, wasm_v128_and(wasm_i16x8_shr(h, 15), wasm_v128_and(wasm_v128_xor(a, b), one)));
}

inline v128_t quarter_sum(v128_t a, v128_t b)
{
    const v128_t one = wasm_i16x8_splat(1);
    const v128_t h = floor_half(a, b);
    const v128_t rest = wasm_v128_and(wasm_i16x8_add(a, b), wasm_i16x8_splat(3));
    return wasm_i16x8_add(wasm_i16x8_shr(h, 1), wasm_v128_and(wasm_i16x8_shr(h, 15), wasm_u16x8_min(rest, one)));
}

inline int16_t half_sum1(int16_t a, int16_t b)
{
    return static_cast<int16_t>(wasm_i16x8_extract_lane(half_sum(wasm_i16x8_splat(a), wasm_i16x8_splat(b)), 0));
}

inline int16_t quarter_sum1(int16_t a, int16_t b)
{
    return static_cast<int16_t>(wasm_i16x8_extract_lane(quarter_sum(wasm_i16x8_splat(a), wasm_i16x8_splat(b)), 0));
}

inline int16_t add16(int16_t a, int16_t b)
{
    return static_cast<int16_t>(static_cast<uint16_t>(a) + static_cast<uint16_t>(b));
}
inline int16_t sub16(int16_t a, int16_t b)
{
    return static_cast<int16_t>(static_cast<uint16_t>(a) - static_cast<uint16_t>(b));
}

inline v128_t load(const int16_t *p) { return wasm_v128_load(p); }
inline void store(int16_t *p, v128_t v) { wasm_v128_store(p, v); }

}  // namespace

// Two sweeps over the row, both in the cache: the first splits it into
// halves and updates the even ones, the second predicts the odd ones and
// interleaves them back.
void inverse_row_simd128(int16_t *x, int pairs, int16_t *even, int16_t *odd)
{
    const int p = pairs;
    int j = 0;
    // odd[j - 1] of lane 0; the first pair mirrors its own detail.
    v128_t previous = wasm_i16x8_splat(x[1]);
    for (; j + 8 <= p; j += 8) {
        const v128_t a = load(x + 2 * j), b = load(x + 2 * j + 8);
        const v128_t e = wasm_i16x8_shuffle(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
        const v128_t o = wasm_i16x8_shuffle(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
        const v128_t left = wasm_i16x8_shuffle(previous, o, 7, 8, 9, 10, 11, 12, 13, 14);
        store(odd + j, o);
        store(even + j, wasm_i16x8_sub(e, quarter_sum(left, o)));
        previous = o;
    }
    for (; j < p; j++) {
        odd[j] = x[2 * j + 1];
        even[j] = sub16(x[2 * j], quarter_sum1(j > 0 ? odd[j - 1] : odd[0], odd[j]));
    }
    j = 0;
    for (; j + 8 < p; j += 8) {
        const v128_t e = load(even + j), o = wasm_i16x8_add(load(odd + j), half_sum(e, load(even + j + 1)));
        store(x + 2 * j, wasm_i16x8_shuffle(e, o, 0, 8, 1, 9, 2, 10, 3, 11));
        store(x + 2 * j + 8, wasm_i16x8_shuffle(e, o, 4, 12, 5, 13, 6, 14, 7, 15));
    }
    for (; j < p; j++) {
        x[2 * j] = even[j];
        x[2 * j + 1] = add16(odd[j], j + 1 < p ? half_sum1(even[j], even[j + 1]) : even[j]);
    }
}

namespace {

// even -= (dl + d) / 4 and odd += (even + next) / 2 across a row of columns.
void update_row(int16_t *even, const int16_t *dl, const int16_t *d, int width)
{
    int c = 0;
    for (; c + 8 <= width; c += 8)
        store(even + c, wasm_i16x8_sub(load(even + c), quarter_sum(load(dl + c), load(d + c))));
    for (; c < width; c++)
        even[c] = sub16(even[c], quarter_sum1(dl[c], d[c]));
}

void predict_row(int16_t *odd, const int16_t *even, const int16_t *next, int width)
{
    int c = 0;
    for (; c + 8 <= width; c += 8)
        store(odd + c, wasm_i16x8_add(load(odd + c), half_sum(load(even + c), load(next + c))));
    for (; c < width; c++)
        odd[c] = add16(odd[c], half_sum1(even[c], next[c]));
}

}  // namespace

void inverse_columns_simd128(int16_t *plane, int width, int pairs, ptrdiff_t pitch)
{
    for (int j = 0; j < pairs; j++) {
        int16_t *even = plane + static_cast<ptrdiff_t>(2 * j) * pitch;
        const int16_t *odd = even + pitch;
        update_row(even, j > 0 ? even - pitch : odd, odd, width);
        if (j > 0)
            predict_row(even - pitch, even - 2 * pitch, even, width);
    }
    int16_t *last = plane + static_cast<ptrdiff_t>(2 * pairs - 2) * pitch;
    predict_row(last + pitch, last, last, width);
}

#endif
