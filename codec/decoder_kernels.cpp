// The block decoder's hot loop.  A block is decoded into bitmaps first: one
// word per 64 samples for the samples not yet significant, one per plane for
// the magnitude bits and one for the signs, with sample i of a word at bit
// 63 - i (stream order runs from the top bit down).  Runs of zero flags are
// taken with one count of leading zeros, an event's sample is found by its
// rank among those not yet significant (one bit deposit, or counts of
// halves, quarters and a byte where the deposit is slow or missing), the
// refinement bits of a word are gathered as they come and spread over its
// significant samples once, and at the end vector code turns the bitmaps
// into samples.
#include <cstdlib>
#include <cstring>

#include "bitstream.h"
#include "decoder_kernels.h"
#include "internal.h"

// The instructions the deposit path is built for.
#define WV_DEPOSIT_TARGET WV_AVX2_TARGET

namespace {

// Position of the k-th set bit (from 0, lowest first) of each byte.
struct byte_select {
    uint8_t at[256][8];
    constexpr byte_select() : at()
    {
        for (int v = 0; v < 256; v++)
            for (int i = 0, k = 0; i < 8; i++)
                if (v >> i & 1)
                    at[v][k++] = static_cast<uint8_t>(i);
    }
};
constexpr byte_select select_table{};

// The bit deposit of one byte: for a mask byte m with c set bits, entry
// start[m] + v spreads the c low bits of v over m.  Only the values a mask
// can take are kept (3^8 entries in all).
struct byte_deposit {
    uint16_t start[256];
    uint8_t spread[6561];
    constexpr byte_deposit() : start(), spread()
    {
        int at = 0;
        for (int m = 0; m < 256; m++) {
            start[m] = static_cast<uint16_t>(at);
            int count = 0;
            for (int i = 0; i < 8; i++)
                count += m >> i & 1;
            for (int v = 0; v < 1 << count; v++) {
                int out = 0;
                for (int i = 0, b = 0; i < 8; i++)
                    if (m >> i & 1)
                        out |= (v >> b++ & 1) << i;
                spread[at++] = static_cast<uint8_t>(out);
            }
        }
    }
};
#if defined(__wasm__)
// Built when the module starts, not carried in its download; built small,
// as the loop runs once and its unrolled, vectorised form weighs 5 KB.
__attribute__((minsize, noinline)) byte_deposit build_deposit_table()
{
    byte_deposit table;
    return table;
}
const byte_deposit deposit_table = build_deposit_table();
#else
constexpr byte_deposit deposit_table{};
#endif

// The low bits of `bits` spread over the set bits of mask, lowest first; with
// Deposit the processor's instruction does it (only called where it exists),
// otherwise a byte at a time from the table.
template <bool Deposit> WV_INLINE uint64_t deposit(uint64_t bits, uint64_t mask)
{
#if defined(__x86_64__)
    if constexpr (Deposit) {
        uint64_t r;
        asm("pdepq %2, %1, %0" : "=r"(r) : "r"(bits), "rm"(mask));
        return r;
    }
#endif
    if (mask == ~0ULL)
        return bits;
    uint64_t r = 0;
    for (int shift = 0; shift < 64 && mask; shift += 8, mask >>= 8) {
        const unsigned m = static_cast<unsigned>(mask & 255);
        const unsigned v = static_cast<unsigned>(bits) & ((1u << __builtin_popcount(m)) - 1);
        r |= static_cast<uint64_t>(deposit_table.spread[deposit_table.start[m] + v]) << shift;
        bits >>= __builtin_popcount(m);
    }
    return r;
}

// Position of the r-th lowest set bit (from 0) of x, which has more than r.
template <bool Deposit> WV_INLINE int select_bit(uint64_t x, int r)
{
    if constexpr (Deposit)
        return __builtin_ctzll(deposit<true>(1ULL << r, x));
    // Halves, quarters and bytes by their counts, without branches.
    int at = 0;
    for (int width = 32; width >= 8; width /= 2) {
        const int low = __builtin_popcountll(x & ((1ULL << width) - 1));
        const bool up = r >= low;
        r -= up ? low : 0;
        at += up ? width : 0;
        x >>= up ? width : 0;
    }
    return at + select_table.at[x & 255][r];
}

// The bit of the sample an event names: the r-th lowest of u0's set bits,
// which are all below bit `at`, and the target-th of them from there down.
// Without the deposit the usual case, the very next one, is a count of
// leading zeros.
template <bool Deposit> WV_INLINE int event_bit(uint64_t u0, int at, int r, int target)
{
    if constexpr (!Deposit)
        if (target == 1)
            return 63 - __builtin_clzll(u0 & (~0ULL >> (64 - at)));
    return select_bit<Deposit>(u0, r);
}

// x << n for n of 0..64.
WV_INLINE uint64_t shift_in(uint64_t x, int n) { return n < 64 ? x << n : 0; }

// The paths taken once per word passed whole or per event read flag by flag:
// inlined where they must share the variant's instruction set; in
// WebAssembly calls, which keep the module small.
#if defined(__wasm__)
#define WV_WORD_PATH __attribute__((noinline))
#else
#define WV_WORD_PATH WV_INLINE
#endif

// One plane's pass over a block's bitmaps, a word (64 samples) at a time.
// In the word at hand (w) it keeps the samples not yet significant when the
// plane began (u0), those that became significant since, the signs, and the
// refinement bits read so far in stream order: every sample significant
// before the plane gets exactly one, so the word's bits are spread over its
// significant samples once, when the pass leaves the word.  `at` is the bit
// of the last event's sample (64 before the first) and `found` the samples
// below it not yet significant, which are u0's lowest `found` bits: the next
// event's sample is a rank among them, and the refinement bits before it are
// the positions passed less the samples skipped.
// Where a plane's pass keeps the last state between its events whose bits
// were all in the data, for a cut block to go on from (decode_progress).
struct plane_marks {
    wv_block_progress &p;
    const uint8_t *origin;  // where the reader's windows are counted from
    int64_t offset;         // the plane's bit at origin's first, negated
    bool samples;           // else the pass stops where the data ends
    bool stopped;

    template <typename D> WV_INLINE bool note(const D &d, int left, int skip, int k)
    {
        if (!(d.bits.pos < d.bits.end)) {
            stopped = !samples;
            return !stopped;
        }
        p.mark = {true, d.w, d.at, d.found, d.placed, left, skip, k, d.u0, d.fresh, d.sg, d.refinements, 0};
        p.mark.bits = offset + (d.bits.base - origin) * 8 + d.bits.pos;
        return true;
    }
};

// The loop over the usual events: one copy in WebAssembly, shared by the
// one-shot and the incremental decoder, where it would weigh twice in the
// download (as a call it costs nothing measurable).
#if defined(__wasm__)
#define WV_PLANE_LOOP __attribute__((noinline))
#else
#define WV_PLANE_LOOP WV_INLINE
#endif

template <bool Deposit> struct block_decoder {
    wv_bit_reader &reader;
    wv_bit_cursor bits;
    uint64_t *unsure;  // 1 for samples not yet significant (and for the padding)
    uint64_t *plane;   // this plane's magnitude bits
    uint64_t *sign;
    int words;

    int w;
    uint64_t u0, fresh, sg, refinements;
    int at, found;
    int placed;  // samples of the plane that became significant in the words left

    WV_INLINE void enter(int word)
    {
        w = word;
        u0 = unsure[w];
        fresh = 0;
        sg = sign[w];
        refinements = 0;
        at = 64;
        found = __builtin_popcountll(u0);
    }

    // The word's remaining refinement bits, then its three bitmaps.
    WV_INLINE void leave()
    {
        const int tail = at - found;
        refinements = shift_in(refinements, tail) | wv_read_upto64(bits, reader, tail);
        plane[w] = deposit<Deposit>(refinements, ~u0) | fresh;
        unsure[w] = u0 & ~fresh;
        sign[w] = sg;
        placed += __builtin_popcountll(fresh);
    }

    // A word passed whole changes only in its magnitude bits.
    WV_WORD_PATH void pass(int v)
    {
        const uint64_t significant = ~unsure[v];
        plane[v] = deposit<Deposit>(wv_read_upto64(bits, reader, __builtin_popcountll(significant)), significant);
    }

    // The sample `target` places on from the last event among those not yet
    // significant becomes significant, after the refinement bits of the
    // samples passed.  The target always exists: skip + left never exceeds
    // the samples ahead not yet significant (zero runs move counts from one
    // to the other, an event takes its sample out of both), whatever the bits.
    WV_INLINE void place(int target, int code)
    {
        if (target > found) {
            target -= found;
            leave();
            int v = w + 1;
            for (;; v++) {
                if (v == words) {  // never, by the count above; but never past the end
                    w = words;
                    found = at = 0;
                    return;
                }
                const int open = __builtin_popcountll(unsure[v]);
                if (target <= open)
                    break;
                pass(v);
                target -= open;
            }
            enter(v);
        }
        const int r = found - target;
        const int idx = event_bit<Deposit>(u0, at, r, target);
        const int count = at - idx - target;
        refinements = shift_in(refinements, count) | wv_read_upto64(bits, reader, count);
        const uint64_t bit = 1ULL << idx;
        fresh |= bit;
        sg |= bit & (0 - static_cast<uint64_t>(code & 1));
        found = r;
        at = idx;
    }

    // A significance event read flag by flag: its code, then its sample.
    WV_WORD_PATH void event(int &left, int skip, int &k)
    {
        const int code = static_cast<int>(wv_read(bits, reader, k + 1));
        const int run = static_cast<int>(static_cast<unsigned>(code) >> 1);
        const int q = run + 1 < left ? run + 1 : left;
        left -= q;
        k = k > 0 ? k - 1 : 0;
        if (w < words)
            place(skip + q, code);
    }

    // The usual events, each wholly inside the bits at hand: z zero flags
    // that neither end the plane nor take k past its ceiling, the 1, the code
    // and the refinement bits up to a sample in the word at hand.  The state
    // lives in locals (so in registers) and the next bits come from two
    // words in registers, the second loaded an event ahead; events that leave
    // the word go through place() and on.  Stops, before taking anything, at
    // the first event of another kind.
    WV_PLANE_LOOP void quick_events(int &left_now, int &k_now)
    {
        const uint8_t *base = bits.base;
        // Every event below takes at most 56 + 63 bits.
        int64_t last = bits.fast_end - 120;
        int64_t pos = bits.pos;
        if (pos > last || w >= words)
            return;
        int left = left_now, k = k_now;
        uint64_t u0_ = u0, fresh_ = fresh, sg_ = sg, refinements_ = refinements;
        int at_ = at, found_ = found;
        uint64_t win = wv_window_at(base, pos);
        // (with nothing left every target is too far: the test below ends the loop)
        for (;;) {
            const uint64_t ahead = wv_window_at(base, pos + 56);
            const int z = win ? __builtin_clzll(win) : 64;
            const int kz = k + z;
            if (kz > wv_max_run_exponent || k + 2 * z > 54)  // the code must end inside the 56 bits
                break;
            // The code after the 1: the run G in kz bits, then the sign.
            const int used = 2 * z + k + 2;
            const int run = static_cast<int>(((win << z) ^ (1ULL << 63)) >> (63 - kz));
            const uint64_t negative = (win << (used - 1)) >> 63;
            const int total = static_cast<int>(((int64_t(1) << z) - 1) << k);
            // Sums arranged so that only the last step waits for the run.
            const int target = (total + 1) + run;
            if (target > left)  // the zero run or the event ends the plane
                break;
            if (target > found_) {
                left -= target;
                k = kz > 0 ? kz - 1 : 0;
                u0 = u0_, fresh = fresh_, sg = sg_, refinements = refinements_, at = at_, found = found_;
                bits.pos = pos + used;
                place(target, static_cast<int>(negative));
                // (a read across windows moves the cursor to another base)
                base = bits.base;
                last = bits.fast_end - 120;
                if (w >= words || bits.pos > last) {
                    left_now = left;
                    k_now = k;
                    return;
                }
                pos = bits.pos;
                u0_ = u0, fresh_ = fresh, sg_ = sg, refinements_ = refinements, at_ = at, found_ = found;
                win = wv_window_at(base, pos);
                continue;
            }
            left -= target;
            k = kz > 0 ? kz - 1 : 0;
            const int r = (found_ - total - 1) - run;
            const int idx = event_bit<Deposit>(u0_, at_, r, target);
            const int count = ((at_ - total - 1) - run) - idx;
            const int taken = used + count;
            uint64_t refined;
            if (__builtin_expect(taken <= 56, 1)) {
                refined = ((win << used) >> 1) >> (63 - count);  // 0 for count 0
                win = (win << taken) | (ahead >> (56 - taken));
            } else {
                const int64_t from = pos + used;
                if (count <= 57) {
                    refined = (wv_window_at(base, from) >> 1) >> (63 - count);
                } else {
                    const uint64_t high = wv_window_at(base, from) >> 32;
                    refined = high << (count - 32) | wv_window_at(base, from + 32) >> (96 - count);
                }
                win = wv_window_at(base, pos + taken);
            }
            pos += taken;
            refinements_ = (refinements_ << count) | refined;
            fresh_ |= 1ULL << idx;
            sg_ |= negative << idx;
            found_ = r;
            at_ = idx;
            if (pos > last)
                break;
        }
        bits.pos = pos;
        left_now = left;
        k_now = k;
        u0 = u0_, fresh = fresh_, sg = sg_, refinements = refinements_, at = at_, found = found_;
    }

    // One plane; k and open_count carry over to the next.
    WV_INLINE void run_plane(int &k, int &open_count)
    {
        enter(0);
        placed = 0;
        go_on(k, open_count, open_count, 0, nullptr);
    }

    // The plane from a state between events: left, the samples of the plane
    // not yet significant nor accounted for, and skip, those passed by zero
    // runs not yet walked.  marks (if any) sees each such state, and stops
    // the plane there (its bitmaps unfinished) by returning false.
    WV_INLINE void go_on(int &k, int &open_count, int left, int skip, plane_marks *marks)
    {
        while (left > 0) {
            if (marks && !marks->note(*this, left, skip, k))
                return;
            if (skip == 0) {
                quick_events(left, k);
                if (left <= 0)
                    break;
            }
            // Common case: z zero flags that neither end the plane nor take k
            // past its ceiling, then a 1.
            int valid;
            const uint64_t next = wv_peek(bits, valid);
            const int z = next ? __builtin_clzll(next) : 64;
            if (z < valid && k + z <= wv_max_run_exponent) {
                const int64_t total = ((int64_t(1) << z) - 1) << k;
                if (total < left) {
                    bits.pos += z + 1;
                    left -= static_cast<int>(total);
                    k += z;
                    event(left, skip + static_cast<int>(total), k);
                    skip = 0;
                    continue;
                }
            }
            // Otherwise one flag at a time.
            if (wv_read1(bits, reader)) {
                event(left, skip, k);
                skip = 0;
            } else {
                skip += 1 << k;
                left -= 1 << k;
                if (left < 0) {
                    k = k > 0 ? k - 1 : 0;
                    break;
                }
                k = k + 1 < wv_max_run_exponent ? k + 1 : wv_max_run_exponent;
            }
        }
        // The rest of the block: every significant sample is refined.
        if (w < words)
            leave();
        for (int v = w + 1; v < words; v++)
            pass(v);
        open_count -= placed;
    }
};

typedef uint16_t u16x16 __attribute__((vector_size(32)));

// Samples 64 g .. 64 g + 63 from the bitmaps: magnitude, reconstruction and
// sign in 16-bit lanes (every step wraps as the 16-bit result does).
WV_INLINE void reconstruct_group(const uint64_t *planes, int words, int count, uint64_t sign_word, int g, int quantiser,
                                 int16_t *out)
{
    const u16x16 lane = {0x8000, 0x4000, 0x2000, 0x1000, 0x800, 0x400, 0x200, 0x100,
                         0x80,   0x40,   0x20,   0x10,   0x8,   0x4,   0x2,   0x1};
    const uint16_t half = static_cast<uint16_t>(quantiser ? 1u << (quantiser - 1) : 0u);
    for (int quarter = 0; quarter < 4; quarter++) {
        const int shift = 48 - 16 * quarter;
        // Highest plane first: m = 2 m + bit, the bit as 0 or -1.
        u16x16 m = {};
        for (int p = 0; p < count; p++) {
            const uint16_t chunk = static_cast<uint16_t>(planes[p * static_cast<ptrdiff_t>(words) + g] >> shift);
            const u16x16 set = (u16x16)((lane & chunk) == lane);
            m = (m + m) - set;
        }
        const uint16_t signs = static_cast<uint16_t>(sign_word >> shift);
        const u16x16 negative = (u16x16)((lane & signs) != 0);
        const u16x16 nonzero = (u16x16)(m != 0);
        u16x16 r = (m << quantiser) + (nonzero & half);
        r = (r ^ negative) - negative;
        std::memcpy(out + 16 * quarter, &r, sizeof r);
    }
}

// The reference: a sample at a time, its magnitude from the planes (the
// highest first), then the middle of its interval and its sign, in 16 bits.
// Samples 64 first .. 64 last - 1 (n at most) into c, which holds sample 64 first.
void reconstruct_c(const uint64_t *magnitudes, const uint64_t *sign, int words, int n, int planes, int quantiser,
                   int first, int last, int16_t *c)
{
    const int32_t half = quantiser ? 1 << (quantiser - 1) : 0;
    const int end = 64 * last < n ? 64 * last : n;
    for (int i = 64 * first; i < end; i++) {
        const int g = i / 64, bit = 63 - i % 64;
        int32_t m = 0;
        for (int p = 0; p < planes; p++)
            m = 2 * m + static_cast<int32_t>((magnitudes[p * static_cast<ptrdiff_t>(words) + g] >> bit) & 1);
        int32_t r = m ? (m << quantiser) + half : 0;
        if ((sign[g] >> bit) & 1)
            r = -r;
        c[i - 64 * first] = wv_wrap16(r);
    }
}

// Kept out of the decoding loops: its vector registers would cost them a
// frame register.
WV_INLINE void reconstruct_block(const uint64_t *magnitudes, const uint64_t *sign, int words, int n, int planes,
                                 int quantiser, int first, int last, int16_t *c)
{
    const int whole = n / 64 < last ? n / 64 : last;
    for (int g = first; g < whole; g++)
        reconstruct_group(magnitudes, words, planes, sign[g], g, quantiser, c + 64 * (g - first));
    if (whole < last) {
        int16_t tail[64];
        reconstruct_group(magnitudes, words, planes, sign[whole], whole, quantiser, tail);
        std::memcpy(c + 64 * (whole - first), tail, static_cast<size_t>(n - 64 * whole) * sizeof(int16_t));
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
typedef uint8_t u8x32 __attribute__((vector_size(32)));
typedef uint64_t u64x4 __attribute__((vector_size(32)));

// Sample i of a word is bit 63 - i: byte 7 - i / 8, bit 7 - i % 8.  The
// first vector takes samples 0..31, the second 32..63, each byte lane the
// byte of its sample; an index stays inside its 16-byte half, where the word
// sits twice.
#define WV_PICK_FIRST                                                                                                  \
    7, 7, 7, 7, 7, 7, 7, 7, 6, 6, 6, 6, 6, 6, 6, 6, 21, 21, 21, 21, 21, 21, 21, 21, 20, 20, 20, 20, 20, 20, 20, 20
#define WV_PICK_SECOND                                                                                                 \
    3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 17, 17, 17, 17, 17, 17, 17, 17, 16, 16, 16, 16, 16, 16, 16, 16
// Byte i of two vectors side by side, for bytes 0..15 and 16..31.
#define WV_LOW_PAIRS                                                                                                   \
    0, 32, 1, 33, 2, 34, 3, 35, 4, 36, 5, 37, 6, 38, 7, 39, 8, 40, 9, 41, 10, 42, 11, 43, 12, 44, 13, 45, 14, 46, 15, 47
#define WV_HIGH_PAIRS                                                                                                  \
    16, 48, 17, 49, 18, 50, 19, 51, 20, 52, 21, 53, 22, 54, 23, 55, 24, 56, 25, 57, 26, 58, 27, 59, 28, 60, 29, 61,    \
        30, 62, 31, 63

// The same with byte shuffles, for processors with AVX2: each byte lane takes
// its sample's byte of a plane word; the planes above the lowest eight and the
// lowest eight gather in two byte accumulators, joined into 16 bits at the end.
__attribute__((noinline, target(WV_DEPOSIT_TARGET))) void reconstruct_avx2(const uint64_t *magnitudes,
                                                                           const uint64_t *sign, int words, int n,
                                                                           int planes, int quantiser, int first,
                                                                           int last, int16_t *c)
{
    const u8x32 bit = {128, 64, 32, 16, 8, 4, 2, 1, 128, 64, 32, 16, 8, 4, 2, 1,
                       128, 64, 32, 16, 8, 4, 2, 1, 128, 64, 32, 16, 8, 4, 2, 1};
    const int high = planes > 8 ? planes - 8 : 0;  // planes in the upper accumulator
    const uint16_t half = static_cast<uint16_t>(quantiser ? 1u << (quantiser - 1) : 0u);
    for (int g = first; g < last; g++) {
        u8x32 upper[2] = {}, lower[2] = {};
        const auto add_plane = [&](u8x32 * acc, int p) __attribute__((always_inline))
        {
            const uint64_t word = magnitudes[p * static_cast<ptrdiff_t>(words) + g];
            const u8x32 all = (u8x32)(u64x4){word, word, word, word};
            const u8x32 low = (u8x32)((__builtin_shufflevector(all, all, WV_PICK_FIRST) & bit) == bit);
            const u8x32 high_half = (u8x32)((__builtin_shufflevector(all, all, WV_PICK_SECOND) & bit) == bit);
            acc[0] = (acc[0] + acc[0]) - low;
            acc[1] = (acc[1] + acc[1]) - high_half;
        };
        for (int p = 0; p < high; p++)
            add_plane(upper, p);
        for (int p = high; p < planes; p++)
            add_plane(lower, p);
        const uint64_t sw = sign[g];
        const u8x32 all_signs = (u8x32)(u64x4){sw, sw, sw, sw};
        const u8x32 negative[2] = {
            (u8x32)((__builtin_shufflevector(all_signs, all_signs, WV_PICK_FIRST) & bit) == bit),
            (u8x32)((__builtin_shufflevector(all_signs, all_signs, WV_PICK_SECOND) & bit) == bit)};
        int16_t out[64];
        for (int h = 0; h < 2; h++) {
            // Byte i of the lower and of the upper accumulator make sample
            // i's 16 bits; each sign byte is doubled likewise.
            const u8x32 lo_lo = __builtin_shufflevector(lower[h], upper[h], WV_LOW_PAIRS);
            const u8x32 hi_hi = __builtin_shufflevector(lower[h], upper[h], WV_HIGH_PAIRS);
            const u8x32 s_lo = __builtin_shufflevector(negative[h], negative[h], WV_LOW_PAIRS);
            const u8x32 s_hi = __builtin_shufflevector(negative[h], negative[h], WV_HIGH_PAIRS);
            const u16x16 m[2] = {(u16x16)lo_lo, (u16x16)hi_hi};
            const u16x16 neg[2] = {(u16x16)s_lo, (u16x16)s_hi};
            for (int part = 0; part < 2; part++) {
                const u16x16 nonzero = (u16x16)(m[part] != 0);
                u16x16 r = (m[part] << quantiser) + (nonzero & half);
                r = (r ^ neg[part]) - neg[part];
                std::memcpy(out + 32 * h + 16 * part, &r, sizeof r);
            }
        }
        const int count = n - 64 * g < 64 ? n - 64 * g : 64;
        std::memcpy(c + 64 * (g - first), out, static_cast<size_t>(count) * sizeof(int16_t));
    }
}
#endif

// The block's bitmaps into work; returns its planes (0: every sample is 0).
template <bool Deposit> WV_INLINE int decode_bitmaps(int n, wv_bit_reader &in, uint64_t *work, int *quantiser)
{
    if (n <= 0)
        return 0;
    wv_bit_cursor bits = in.cursor();
    const int planes = static_cast<int>(wv_read(bits, in, 4));
    if (planes == 0) {
        in.resume(bits);
        return 0;
    }
    *quantiser = static_cast<int>(wv_read(bits, in, 4));
    const int words = (n + 63) / 64;
    uint64_t *unsure = work;
    uint64_t *sign = work + words;
    uint64_t *magnitudes = work + 2 * static_cast<size_t>(words);
    std::memset(unsure, 0xFF, static_cast<size_t>(words) * sizeof(uint64_t));
    std::memset(sign, 0, static_cast<size_t>(words) * sizeof(uint64_t));

    block_decoder<Deposit> d{in, bits, unsure, magnitudes, sign, words, 0, 0, 0, 0, 0, 0, 0, 0};
    int k = 0;
    int open_count = n;
    for (int p = 0; p < planes; p++, d.plane += words)
        d.run_plane(k, open_count);
    in.resume(d.bits);
    return planes;
}

// Without the bit deposit: plain C++, the reference of the bitmaps.
int decode_bitmaps_c(int n, wv_bit_reader &in, uint64_t *work, int *quantiser)
{
    return decode_bitmaps<false>(n, in, work, quantiser);
}

void reconstruct_portable(const uint64_t *magnitudes, const uint64_t *sign, int words, int n, int planes, int quantiser,
                          int first, int last, int16_t *c)
{
    reconstruct_block(magnitudes, sign, words, n, planes, quantiser, first, last, c);
}

#if defined(WV_HAVE_AVX2_VARIANTS)
WV_TARGET_AVX2 int decode_bitmaps_avx2(int n, wv_bit_reader &in, uint64_t *work, int *quantiser)
{
    return decode_bitmaps<false>(n, in, work, quantiser);
}

__attribute__((target(WV_DEPOSIT_TARGET))) int decode_bitmaps_bmi2(int n, wv_bit_reader &in, uint64_t *work,
                                                                   int *quantiser)
{
    return decode_bitmaps<true>(n, in, work, quantiser);
}
#endif

// The bit deposit is in microcode on some processors, slower than doing
// without: the deposit path is chosen only where it is fast.
const wv_variant<wv_decode_bitmaps_fn> decode_bitmaps_list[] = {
    {"decode_bitmaps_c", 0, decode_bitmaps_c},
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"decode_bitmaps_avx2", WV_DSP_FAST | WV_CPU_AVX2, decode_bitmaps_avx2},
    {"decode_bitmaps_bmi2", WV_DSP_FAST | WV_CPU_AVX2 | WV_CPU_FAST_PDEP, decode_bitmaps_bmi2},
#endif
};

const wv_variant<wv_reconstruct_fn> reconstruct_list[] = {
    {"reconstruct_c", 0, reconstruct_c},
#if !defined(WV_SIMD128_ONLY)
    {"reconstruct_portable", WV_DSP_FAST, reconstruct_portable},
#endif
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"reconstruct_avx2", WV_DSP_FAST | WV_CPU_AVX2, reconstruct_avx2},
#endif
#if defined(WV_HAVE_SIMD128_VARIANTS)
    {"reconstruct_simd128", WV_DSP_FAST | WV_CPU_SIMD128, reconstruct_simd128},
#endif
};

}  // namespace

const wv_variants<wv_decode_bitmaps_fn> wv_decode_bitmaps_variants = {
    decode_bitmaps_list, static_cast<int>(sizeof decode_bitmaps_list / sizeof decode_bitmaps_list[0])};
const wv_variants<wv_reconstruct_fn> wv_reconstruct_variants = {
    reconstruct_list, static_cast<int>(sizeof reconstruct_list / sizeof reconstruct_list[0])};

size_t wv_block_work_words(int n) { return (n > 0 ? (static_cast<size_t>(n) + 63) / 64 : 0) * wv_block_bitmaps; }

int wv_decode_block_bitmaps(int n, wv_bit_reader &in, uint64_t *work, int *quantiser, const wv_dsp &dsp)
{
    *quantiser = 0;
    return dsp.decode_bitmaps(n, in, work, quantiser);
}

void wv_reconstruct_words(const uint64_t *work, int n, int planes, int quantiser, int first, int last, int16_t *c,
                          const wv_dsp &dsp)
{
    const int words = (n + 63) / 64;
    last = last < words ? last : words;
    if (first >= last)
        return;
    if (planes == 0) {
        const int end = 64 * last < n ? 64 * last : n;
        std::memset(c, 0, static_cast<size_t>(end - 64 * first) * sizeof(int16_t));
        return;
    }
    dsp.reconstruct(work + 2 * static_cast<size_t>(words), work + words, words, n, planes, quantiser, first, last, c);
}

void wv_decode_block_words(int16_t *c, int n, wv_bit_reader &in, uint64_t *work, const wv_dsp &dsp)
{
    int quantiser = 0;
    const int planes = wv_decode_block_bitmaps(n, in, work, &quantiser, dsp);
    wv_reconstruct_words(work, n, planes, quantiser, 0, (n + 63) / 64, c, dsp);
}

namespace {

// The planes of a block from p on, each in a reader of its own so that the
// stream tells after each whether it was wholly in the data; inside the
// first plane that is not, the last state between events whose bits were all
// in is kept too.
template <bool Deposit>
WV_INLINE int decode_progress(int n, bit_file *f, uint64_t *work, uint64_t *saved, wv_block_progress &p, int *quantiser,
                              bool samples)
{
    *quantiser = 0;
    if (n <= 0) {
        p.planes = 0;
        return 0;
    }
    const int words = (n + 63) / 64;
    const size_t two = 2 * static_cast<size_t>(words);
    uint64_t *unsure = work, *sign = work + words, *magnitudes = work + two;
    wv_bit_reader in(f);
    bool whole = true;  // every bit read so far was in the data
    int planes = p.planes, k = p.k, open = p.open;
    if (planes < 0) {
        wv_bit_cursor bits = in.cursor();
        planes = static_cast<int>(wv_read(bits, in, 4));
        int q = 0;
        if (planes > 0)
            q = static_cast<int>(wv_read(bits, in, 4));
        const int64_t left = f->bit_count;
        in.resume(bits);
        in.finish();
        *quantiser = q;
        if (planes == 0) {
            if (f->bit_count >= 0)
                p = {0, 0, 0, 0, 0, p.bits + (left - f->bit_count), {}};
            return 0;
        }
        std::memset(unsure, 0xFF, static_cast<size_t>(words) * sizeof(uint64_t));
        std::memset(sign, 0, static_cast<size_t>(words) * sizeof(uint64_t));
        k = 0;
        open = n;
        whole = f->bit_count >= 0;
        if (whole)
            p = {planes, q, 0, k, open, p.bits + (left - f->bit_count), {}};
    } else {
        *quantiser = p.quantiser;
        if (planes == 0 || p.whole == planes)
            return planes;
        // The last try's cut plane changed these from the mark's word on:
        // back to what the whole planes left.
        const size_t from = p.mark.set ? static_cast<size_t>(p.mark.w) : 0;
        for (size_t i = from; i < static_cast<size_t>(words); i++) {
            unsure[i] = saved[i];
            sign[i] = saved[words + i];
        }
    }
    // The bits read from the block's first, where the reader stands.
    const uint8_t *origin = f->buffer;
    const int64_t opened = p.bits + (p.mark.set ? p.mark.bits : 0);
    const wv_bit_cursor first = in.cursor();
    const int64_t first_at = (first.base - origin) * 8 + first.pos;
    for (int plane = whole ? p.whole : 0; plane < planes; plane++) {
        const bool resumed = whole && p.mark.set;
        const int64_t before = resumed ? p.mark.bits : 0;  // of the plane, before this try
        if (whole && !resumed)
            std::memcpy(saved, work, two * sizeof(uint64_t));
        const int64_t left = f->bit_count;
        block_decoder<Deposit> d{
            in, in.cursor(), unsure, magnitudes + static_cast<size_t>(plane) * words, sign, words, 0, 0, 0, 0, 0,
            0,  0,           0};
        int left_samples = open, skip = 0;
        if (resumed) {
            const wv_block_mark &m = p.mark;
            d.w = m.w;
            d.u0 = m.u0, d.fresh = m.fresh, d.sg = m.sg, d.refinements = m.refinements;
            d.at = m.at, d.found = m.found, d.placed = m.placed;
            left_samples = m.left, skip = m.skip, k = m.k;
        } else {
            d.enter(0);
            d.placed = 0;
        }
        plane_marks marks{p, origin, opened - p.bits - first_at, samples, false};
        d.go_on(k, open, left_samples, skip, whole ? &marks : nullptr);
        in.resume(d.bits);
        in.finish();
        if (marks.stopped)
            return planes;  // only the progress is wanted
        whole = whole && f->bit_count >= 0;
        if (whole) {
            p = {planes, p.quantiser, plane + 1, k, open, p.bits + before + (left - f->bit_count), {}};
        }
    }
    return planes;
}

int progress_c(int n, bit_file *f, uint64_t *work, uint64_t *saved, wv_block_progress &p, int *quantiser, bool samples)
{
    return decode_progress<false>(n, f, work, saved, p, quantiser, samples);
}

#if defined(WV_HAVE_AVX2_VARIANTS)
WV_TARGET_AVX2 int progress_avx2(int n, bit_file *f, uint64_t *work, uint64_t *saved, wv_block_progress &p,
                                 int *quantiser, bool samples)
{
    return decode_progress<false>(n, f, work, saved, p, quantiser, samples);
}

__attribute__((target(WV_DEPOSIT_TARGET))) int progress_bmi2(int n, bit_file *f, uint64_t *work, uint64_t *saved,
                                                             wv_block_progress &p, int *quantiser, bool samples)
{
    return decode_progress<true>(n, f, work, saved, p, quantiser, samples);
}
#endif

}  // namespace

int wv_decode_block_progress(int n, bit_file *f, uint64_t *work, uint64_t *saved, wv_block_progress &p, int *quantiser,
                             bool samples, const wv_dsp &dsp)
{
    // The instructions of the bitmap kernel the table chose.
#if defined(WV_HAVE_AVX2_VARIANTS)
    if (dsp.decode_bitmaps == decode_bitmaps_bmi2)
        return progress_bmi2(n, f, work, saved, p, quantiser, samples);
    if (dsp.decode_bitmaps == decode_bitmaps_avx2)
        return progress_avx2(n, f, work, saved, p, quantiser, samples);
#else
    (void)dsp;
#endif
    return progress_c(n, f, work, saved, p, quantiser, samples);
}

namespace {

// Whole blocks by a pair of kernels, for the table's decode_block: the
// caller's scratch, and no table looked up per block.
void decode_block_with(int16_t *c, int n, bit_file *f, uint64_t *work, wv_decode_bitmaps_fn bitmaps,
                       wv_reconstruct_fn reconstruct)
{
    wv_dsp d{};
    d.decode_bitmaps = bitmaps;
    d.reconstruct = reconstruct;
    wv_bit_reader in(f);
    wv_decode_block_words(c, n, in, work, d);
    in.finish();
}

void decode_block_c(int16_t *c, int n, bit_file *f, uint64_t *) { wv_decode_block_c(c, n, f); }

void decode_block_portable(int16_t *c, int n, bit_file *f, uint64_t *work)
{
    decode_block_with(c, n, f, work, decode_bitmaps_c, reconstruct_portable);
}

#if defined(WV_HAVE_AVX2_VARIANTS)
void decode_block_avx2(int16_t *c, int n, bit_file *f, uint64_t *work)
{
    decode_block_with(c, n, f, work, decode_bitmaps_avx2, reconstruct_avx2);
}

void decode_block_bmi2(int16_t *c, int n, bit_file *f, uint64_t *work)
{
    decode_block_with(c, n, f, work, decode_bitmaps_bmi2, reconstruct_avx2);
}
#endif

const wv_variant<wv_decode_block_fn> decode_block_list[] = {
    {"decode_block_c", 0, decode_block_c},
    {"decode_block_portable", WV_DSP_FAST, decode_block_portable},
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"decode_block_avx2", WV_DSP_FAST | WV_CPU_AVX2, decode_block_avx2},
    {"decode_block_bmi2", WV_DSP_FAST | WV_CPU_AVX2 | WV_CPU_FAST_PDEP, decode_block_bmi2},
#endif
};

}  // namespace

const wv_variants<wv_decode_block_fn> wv_decode_block_variants = {
    decode_block_list, static_cast<int>(sizeof decode_block_list / sizeof decode_block_list[0])};
