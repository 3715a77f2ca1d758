// Where in a block each coefficient becomes significant, for the bit-plane
// loops of the analysis and the encoder: instead of one pass over all
// coefficients per plane, the coefficients of each plane of significance in
// storage order, and bitmaps whose popcounts give the runs between them.
#ifndef WAVELET_SIGNIFICANCE_H
#define WAVELET_SIGNIFICANCE_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal.h"

struct wv_plane_order {
    int n = 0;
    int *order = nullptr;       // positions by plane of significance, ascending in each
    int start[17] = {};         // order[start[e] .. start[e + 1]) become significant at plane e
    uint64_t *unsure = nullptr; // bit i: coefficient i not significant at the current plane
    uint64_t *sig = nullptr;    // bit i: coefficient i significant before the current plane

    // False on exhausted memory; magnitudes must be below 2^16.
    bool init(const int16_t *c, int count)
    {
        n = count;
        const size_t words = (static_cast<size_t>(n) + 63) / 64;
        order = static_cast<int *>(std::malloc(static_cast<size_t>(n) * sizeof(int) + sizeof(int)));
        unsure = static_cast<uint64_t *>(std::malloc(2 * words * sizeof(uint64_t) + sizeof(uint64_t)));
        if (!order || !unsure)
            return false;
        sig = unsure + words;
        int counts[17] = {};
        for (int i = 0; i < n; i++)
            counts[plane_of(c[i]) + 1]++;
        int at = 0;
        int next[17];
        for (int e = 0; e < 16; e++) {
            start[e] = at;
            next[e] = at;
            at += counts[e + 1];
        }
        start[16] = at;
        for (int i = 0; i < n; i++) {
            const int e = plane_of(c[i]);
            if (e >= 0)
                order[next[e]++] = i;
        }
        for (size_t w = 0; w < words; w++) {
            unsure[w] = ~0ULL;
            sig[w] = 0;
        }
        if (n & 63)
            unsure[words - 1] = (1ULL << (n & 63)) - 1;
        return true;
    }
    ~wv_plane_order()
    {
        std::free(order);
        std::free(unsure);
    }

    static int plane_of(int16_t v)
    {
        const uint32_t m = static_cast<uint32_t>(v < 0 ? -static_cast<int32_t>(v) : v);
        return m ? 31 - __builtin_clz(m) : -1;
    }
};

// Set bits of a bitmap in positions [a, b).
WV_INLINE int wv_count_range(const uint64_t *bm, int a, int b)
{
    if (a >= b)
        return 0;
    const int wa = a >> 6, wb = (b - 1) >> 6;
    const uint64_t first = ~0ULL << (a & 63);
    const uint64_t last = ~0ULL >> (63 - ((b - 1) & 63));
    if (wa == wb)
        return __builtin_popcountll(bm[wa] & first & last);
    int count = __builtin_popcountll(bm[wa] & first);
    for (int w = wa + 1; w < wb; w++)
        count += __builtin_popcountll(bm[w]);
    return count + __builtin_popcountll(bm[wb] & last);
}

// Calls fn(i) for every set bit i in [a, b), ascending.
template <typename Fn>
WV_INLINE void wv_each_in_range(const uint64_t *bm, int a, int b, Fn fn)
{
    if (a >= b)
        return;
    const int wa = a >> 6, wb = (b - 1) >> 6;
    for (int w = wa; w <= wb; w++) {
        uint64_t word = bm[w];
        if (w == wa)
            word &= ~0ULL << (a & 63);
        if (w == wb)
            word &= ~0ULL >> (63 - ((b - 1) & 63));
        while (word) {
            fn(w * 64 + __builtin_ctzll(word));
            word &= word - 1;
        }
    }
}

#endif
