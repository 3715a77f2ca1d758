// Reversible integer 5/3 lifting, one-dimensional passes and the in-place
// multi-level transform of a padded plane.  Every result keeps its low 16 bits;
// divisions truncate toward zero.
#include <cstdlib>

#include "internal.h"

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

// Contiguous rows (the finest level, three quarters of the work) are lifted
// as separate even and odd halves, so that every loop runs over plain arrays.
WV_VECTOR_CLONES void forward_row(int16_t *x, int pairs, int16_t *even, int16_t *odd)
{
    const int p = pairs;
    for (int j = 0; j < p; j++) {
        even[j] = x[2 * j];
        odd[j] = x[2 * j + 1];
    }
    for (int j = 0; j + 1 < p; j++)
        odd[j] = wv_wrap16(odd[j] - (static_cast<int32_t>(even[j]) + even[j + 1]) / 2);
    odd[p - 1] = wv_wrap16(odd[p - 1] - even[p - 1]);
    even[0] = wv_wrap16(even[0] + (2 * static_cast<int32_t>(odd[0])) / 4);
    for (int j = 1; j < p; j++)
        even[j] = wv_wrap16(even[j] + (static_cast<int32_t>(odd[j - 1]) + odd[j]) / 4);
    for (int j = 0; j < p; j++) {
        x[2 * j] = even[j];
        x[2 * j + 1] = odd[j];
    }
}

WV_VECTOR_CLONES void inverse_row(int16_t *x, int pairs, int16_t *even, int16_t *odd)
{
    const int p = pairs;
    for (int j = 0; j < p; j++) {
        even[j] = x[2 * j];
        odd[j] = x[2 * j + 1];
    }
    even[0] = wv_wrap16(even[0] - (2 * static_cast<int32_t>(odd[0])) / 4);
    for (int j = 1; j < p; j++)
        even[j] = wv_wrap16(even[j] - (static_cast<int32_t>(odd[j - 1]) + odd[j]) / 4);
    for (int j = 0; j + 1 < p; j++)
        odd[j] = wv_wrap16(odd[j] + (static_cast<int32_t>(even[j]) + even[j + 1]) / 2);
    odd[p - 1] = wv_wrap16(odd[p - 1] + even[p - 1]);
    for (int j = 0; j < p; j++) {
        x[2 * j] = even[j];
        x[2 * j + 1] = odd[j];
    }
}

// The vertical passes of one level, swept row by row over all grid columns at
// once (rows of the grid start at plane + i * row_step, its columns are every
// t-th sample): the same values as a pass down each column, in one sweep that
// finishes each row as soon as its neighbours allow.  The unit-stride case
// has loops of its own so that they vectorise.
template <int unit>
WV_INLINE void predict(int16_t *odd, const int16_t *even, const int16_t *next, int width, int t, int sign)
{
    const int step = unit ? 1 : t;
    for (int c = 0; c < width; c += step)
        odd[c] = wv_wrap16(odd[c] + sign * ((static_cast<int32_t>(even[c]) + next[c]) / 2));
}

template <int unit>
WV_INLINE void update(int16_t *even, const int16_t *dl, const int16_t *d, int width, int t, int sign)
{
    const int step = unit ? 1 : t;
    for (int c = 0; c < width; c += step)
        even[c] = wv_wrap16(even[c] + sign * ((static_cast<int32_t>(dl[c]) + d[c]) / 4));
}

template <int unit>
WV_VECTOR_CLONES void forward_columns_at(int16_t *plane, ptrdiff_t row_step, int pairs, int width, int t)
{
    for (int j = 0; j < pairs; j++) {
        int16_t *even = plane + (2 * j) * row_step;
        int16_t *odd = even + row_step;
        const int16_t *next = j + 1 < pairs ? odd + row_step : even;
        predict<unit>(odd, even, next, width, t, -1);
        update<unit>(even, j > 0 ? even - row_step : odd, odd, width, t, 1);
    }
}

template <int unit>
WV_VECTOR_CLONES void inverse_columns_at(int16_t *plane, ptrdiff_t row_step, int pairs, int width, int t)
{
    for (int j = 0; j < pairs; j++) {
        int16_t *even = plane + (2 * j) * row_step;
        const int16_t *odd = even + row_step;
        update<unit>(even, j > 0 ? even - row_step : odd, odd, width, t, -1);
        if (j > 0)
            predict<unit>(even - row_step, even - 2 * row_step, even, width, t, 1);
    }
    int16_t *last = plane + (2 * pairs - 2) * row_step;
    predict<unit>(last + row_step, last, last, width, t, 1);
}

void forward_columns(int16_t *plane, ptrdiff_t row_step, int pairs, int width, int t)
{
    if (t == 1)
        forward_columns_at<1>(plane, row_step, pairs, width, t);
    else
        forward_columns_at<0>(plane, row_step, pairs, width, t);
}

void inverse_columns(int16_t *plane, ptrdiff_t row_step, int pairs, int width, int t)
{
    if (t == 1)
        inverse_columns_at<1>(plane, row_step, pairs, width, t);
    else
        inverse_columns_at<0>(plane, row_step, pairs, width, t);
}

}  // namespace

bool wv_forward_transform(int16_t *plane, int width, int height, int levels)
{
    int16_t *halves = static_cast<int16_t *>(std::malloc(static_cast<size_t>(width) * sizeof(int16_t) + 2));
    if (!halves)
        return false;
    for (int k = 0; k < levels; k++) {
        const int t = 1 << k;
        const ptrdiff_t row_step = static_cast<ptrdiff_t>(t) * width;
        for (int r = 0; r < height; r += t) {
            int16_t *row = plane + static_cast<ptrdiff_t>(r) * width;
            if (t == 1)
                forward_row(row, width >> 1, halves, halves + width / 2);
            else
                wv_forward_pass(row, t, width >> (k + 1));
        }
        forward_columns(plane, row_step, height >> (k + 1), width, t);
    }
    std::free(halves);
    return true;
}

bool wv_inverse_transform(int16_t *plane, int width, int height, int levels)
{
    int16_t *halves = static_cast<int16_t *>(std::malloc(static_cast<size_t>(width) * sizeof(int16_t) + 2));
    if (!halves)
        return false;
    for (int k = levels - 1; k >= 0; k--) {
        const int t = 1 << k;
        const ptrdiff_t row_step = static_cast<ptrdiff_t>(t) * width;
        inverse_columns(plane, row_step, height >> (k + 1), width, t);
        for (int r = 0; r < height; r += t) {
            int16_t *row = plane + static_cast<ptrdiff_t>(r) * width;
            if (t == 1)
                inverse_row(row, width >> 1, halves, halves + width / 2);
            else
                wv_inverse_pass(row, t, width >> (k + 1));
        }
    }
    std::free(halves);
    return true;
}
