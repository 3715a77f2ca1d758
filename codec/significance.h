// Where in a block each coefficient becomes significant, for the bit-plane
// loops of the analysis and the encoder.  Instead of one branchy pass over
// every coefficient per plane, each plane is read 64 coefficients at a time as
// masks (which become significant in it, which were significant before) from
// a byte per coefficient; runs of unsure coefficients are popcounts.
#ifndef WAVELET_SIGNIFICANCE_H
#define WAVELET_SIGNIFICANCE_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "internal.h"
#include "level_scratch.h"

// The zero flags that code a run of not yet significant coefficients: each
// stands for a full run of 2^k and raises k, up to wv_max_run_exponent.  Returns how many, and
// leaves run and k after them; flag by flag (the plain references use it).
inline int wv_run_flags_plain(int &run, int &k)
{
    int flags = 0;
    while (run >= (1 << k)) {
        flags++;
        run -= 1 << k;
        k = k + 1 < wv_max_run_exponent ? k + 1 : wv_max_run_exponent;
    }
    return flags;
}

// The same below the ceiling in closed form, since the loop's exit is
// unpredictable: after z flags the run has lost 2^k (2^z - 1), and the loop
// stops at the first z with run + 2^k < 2^(k + z + 1).
WV_INLINE int wv_run_flags(int &run, int &k)
{
    const uint64_t total = static_cast<uint64_t>(run) + (uint64_t(1) << k);
    const int z = 63 - __builtin_clzll(total) - k;
    if (k + z > wv_max_run_exponent)
        return wv_run_flags_plain(run, k);
    run -= static_cast<int>(((int64_t(1) << z) - 1) << k);
    k += z;
    return z;
}

// level[i] = bit length of |c[i]|, read off the exponent of |c[i]| as a float
// (exact below 2^24), a form the compiler vectorises: inlined into each
// variant of its callers, for their instructions.
WV_INLINE void wv_bit_lengths(const int16_t *__restrict c, uint8_t *__restrict level, int n)
{
    for (int i = 0; i < n; i++) {
        const int32_t v = c[i];
        const float m = static_cast<float>(v < 0 ? -v : v);
        uint32_t bits;
        std::memcpy(&bits, &m, sizeof bits);
        const int32_t exponent = static_cast<int32_t>(bits >> 23) - 126;
        level[i] = static_cast<uint8_t>(exponent > 0 ? exponent : 0);
    }
}

struct wv_plane_levels {
    int n = 0;
    int chunks = 0;
    uint8_t *level = nullptr;          // bit length of |c|, then zeros up to a whole chunk
    wv_level_scratch *held = nullptr;  // the thread's buffer while in use, else level is our own

    wv_plane_levels() = default;
    wv_plane_levels(const wv_plane_levels &) = delete;
    wv_plane_levels &operator=(const wv_plane_levels &) = delete;

    // False on exhausted memory.
    WV_INLINE bool init(const int16_t *c, int count)
    {
        release();
        n = count;
        chunks = (n + 63) / 64;
        const size_t size = static_cast<size_t>(chunks) * 64 + 1;
        wv_level_scratch &s = wv_thread_level_scratch();
        if (!s.busy) {
            if (s.capacity < size) {
                // Grow to the next power of two, so that growing blocks do not
                // reallocate on each one.
                size_t cap = s.capacity ? s.capacity : 4096;
                while (cap < size)
                    cap *= 2;
                std::free(s.bytes);
                s.bytes = static_cast<uint8_t *>(std::malloc(cap));
                s.capacity = s.bytes ? cap : 0;
            }
            if (s.capacity >= size) {
                s.busy = true;
                held = &s;
                level = s.bytes;
            }
        }
        // Nested use on one thread (or a failed growth) takes memory of its own.
        if (!level)
            level = static_cast<uint8_t *>(std::malloc(size));
        if (!level)
            return false;
        wv_bit_lengths(c, level, n);
        std::memset(level + n, 0, static_cast<size_t>(chunks) * 64 - static_cast<size_t>(n));
        return true;
    }
    ~wv_plane_levels() { release(); }

    void release()
    {
        if (held)
            held->busy = false;
        else
            std::free(level);
        held = nullptr;
        level = nullptr;
    }

    uint64_t valid(int w) const
    {
        const int tail = n - w * 64;
        return tail >= 64 ? ~0ULL : (1ULL << tail) - 1;
    }

    // Chunk w at plane e: coefficients that become significant in it, and
    // those significant before it.
    WV_INLINE void masks(int w, int e, uint64_t &fresh, uint64_t &before) const
    {
        const uint8_t *p = level + static_cast<size_t>(w) * 64;
#if defined(__SSE2__)
        const __m128i at = _mm_set1_epi8(static_cast<char>(e + 1));
        uint64_t f = 0, b = 0;
        for (int k = 0; k < 4; k++) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
            f |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, at)))) << (16 * k);
            b |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(x, at)))) << (16 * k);
        }
        fresh = f;
        before = b;
#else
        uint64_t f = 0, b = 0;
        for (int i = 0; i < 64; i++) {
            f |= static_cast<uint64_t>(p[i] == e + 1) << i;
            b |= static_cast<uint64_t>(p[i] > e + 1) << i;
        }
        fresh = f;
        before = b;
#endif
    }
};

#if defined(WV_HAVE_AVX2_VARIANTS)
// masks() 32 levels to a compare, for the AVX2 variants' loops.
struct wv_level_masks_avx2 {
    WV_TARGET_AVX2 inline void operator()(const wv_plane_levels &lv, int w, int e, uint64_t &fresh,
                                          uint64_t &before) const
    {
        const uint8_t *p = lv.level + static_cast<size_t>(w) * 64;
        const __m256i at = _mm256_set1_epi8(static_cast<char>(e + 1));
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
        fresh = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, at))) |
                static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, at)))) << 32;
        before = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(lo, at))) |
                 static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(hi, at)))) << 32;
    }
};
#endif

// The portable masks, as the same kind of helper.
struct wv_level_masks {
    WV_INLINE void operator()(const wv_plane_levels &lv, int w, int e, uint64_t &fresh, uint64_t &before) const
    {
        lv.masks(w, e, fresh, before);
    }
};

// Bits of mask above position t.
WV_INLINE uint64_t wv_above(uint64_t mask, int t) { return mask & (~0ULL << t << 1); }
// Bits of mask below position t.
WV_INLINE uint64_t wv_below(uint64_t mask, int t) { return mask & ((1ULL << t) - 1); }

#endif
