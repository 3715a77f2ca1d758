// ZEL encoder: the stream header and the bit-plane block code.
//
// Stream (after the caller's colour bit):
//   the header's fields (header_fields.h): magic | format | format | sized
//   [ w-1 h-1 ] | channels-1 | log2 W | log2 H | blocks-1 | bitlen(ll_count)
//   then block 0 of every channel, block 1 of every channel, ...
//
// Block code:  n = 0: nothing | B >> A = 0: 0:4 | P:4 A:4 plane P+A-1 .. plane A
// Plane: per coefficient, in order: significant before -> refinement bit
// (held back); still zero -> run G += 1; newly significant -> a 0 for each full
// run of 2^k (k += 1), then 1 G:k sign:1 (k -= 1), then the held bits.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bitstream.h"
#include "header_fields.h"
#include "internal.h"
#include "significance.h"

namespace {

// Refinement bits held back until the next significance code.
struct pending_bits {
    uint32_t *words;
    int full = 0;      // complete words
    uint32_t acc = 0;  // bits of the word being filled
    int used = 0;      // bits in acc

    void push(unsigned bit)
    {
        acc = (acc << 1) | bit;
        if (++used == 32) {
            words[full++] = acc;
            acc = 0;
            used = 0;
        }
    }
    int flush(wv_bit_writer &out)
    {
        for (int i = 0; i < full; i++)
            out.put(words[i], 32);
        if (used)
            out.put(acc, used);
        const int bits = full * 32 + used;
        full = used = 0;
        acc = 0;
        return bits;
    }
};

WV_INLINE int code_run(int &run, int &k, wv_bit_writer &out)
{
    const int flags = wv_run_flags(run, k);
    out.put(0, flags);
    return flags;
}

// The same flag by flag, for the reference below.
int code_run_plain(int &run, int &k, wv_bit_writer &out)
{
    const int flags = wv_run_flags_plain(run, k);
    for (int i = 0; i < flags; i++)
        out.put0();
    return flags;
}

// One plain pass over the block per plane: the reference, and the fast
// paths' fallback when memory is short.
int64_t encode_block_c(const int16_t *c, int n, int max_magnitude, int quantiser, uint32_t *refinement, bit_file *f)
{
    if (n == 0)
        return 0;
    const int planes = wv_log2i(max_magnitude >> quantiser);
    if (planes == 0)
        return bit_write(0, 4, f);
    int64_t bits = bit_write(static_cast<unsigned>(planes), 4, f);
    bits += bit_write(static_cast<unsigned>(quantiser), 4, f);

    pending_bits held{refinement};
    wv_bit_writer out(f);
    int k = 0;
    for (int e = wv_log2i(max_magnitude) - 1; e >= quantiser; e--) {
        const int32_t above = static_cast<int32_t>(2) << e;
        int run = 0;
        for (int i = 0; i < n; i++) {
            const int32_t m = c[i] < 0 ? -static_cast<int32_t>(c[i]) : c[i];
            if (m >= above) {
                held.push((m >> e) & 1);
            } else if (!((m >> e) & 1)) {
                run++;
            } else {
                bits += code_run_plain(run, k, out);
                const unsigned sign = c[i] < 0 ? 1u : 0u;
                const unsigned code = (2u << k) + 2u * static_cast<unsigned>(run) + sign;
                out.put(code, k + 2);
                bits += k + 2;
                k = k > 0 ? k - 1 : 0;
                run = 0;
                bits += held.flush(out);
            }
        }
        bits += code_run_plain(run, k, out);
        if (run > 0) {
            out.put0();
            bits++;
            k = k > 0 ? k - 1 : 0;
        }
        bits += held.flush(out);
    }
    out.finish();
    return bits;
}

// Bit e of the magnitudes of chunk w's coefficients (bit i: coefficient
// 64 w + i), magnitudes below 2^15.
WV_INLINE uint64_t magnitude_bits(const int16_t *c, int n, int w, int e)
{
    const int16_t *p = c + static_cast<size_t>(w) * 64;
    uint64_t bits = 0;
    if (n - w * 64 < 64) {
        for (int i = 0; i < n - w * 64; i++) {
            const int32_t m = p[i] < 0 ? -static_cast<int32_t>(p[i]) : p[i];
            bits |= static_cast<uint64_t>((m >> e) & 1) << i;
        }
        return bits;
    }
#if defined(__SSE2__)
    // Bit e moved to each 16-bit lane's sign, which signed packing keeps.
    const __m128i shift = _mm_cvtsi32_si128(15 - e);
    for (int k = 0; k < 4; k++) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k + 8));
        const __m128i sa = _mm_srai_epi16(a, 15), sb = _mm_srai_epi16(b, 15);
        a = _mm_sll_epi16(_mm_sub_epi16(_mm_xor_si128(a, sa), sa), shift);
        b = _mm_sll_epi16(_mm_sub_epi16(_mm_xor_si128(b, sb), sb), shift);
        bits |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)))) << (16 * k);
    }
#else
    for (int i = 0; i < 64; i++) {
        const int32_t m = p[i] < 0 ? -static_cast<int32_t>(p[i]) : p[i];
        bits |= static_cast<uint64_t>((m >> e) & 1) << i;
    }
#endif
    return bits;
}

// Refinement bits held back until the next significance code, queued MSB
// first in the caller's scratch (a block holds at most one per coefficient).
struct held_bits {
    uint32_t *words;
    int full = 0;      // complete words
    uint64_t acc = 0;  // bits of the word being filled (below 32)
    int used = 0;

    WV_INLINE void put(uint64_t value, int count)  // count <= 32
    {
        acc = (acc << count) | value;
        used += count;
        if (used >= 32) {
            used -= 32;
            words[full++] = static_cast<uint32_t>(acc >> used);
            acc &= (uint64_t(1) << used) - 1;
        }
    }
    // The bits of plane that mask selects, lowest position first, one at a time.
    WV_INLINE void hold(uint64_t plane, uint64_t mask)
    {
        while (mask) {
            uint64_t v = 0;
            int count = 0;
            for (; mask && count < 32; count++) {
                v = (v << 1) | ((plane >> __builtin_ctzll(mask)) & 1);
                mask &= mask - 1;
            }
            put(v, count);
        }
    }
    // The same at once: packed by a bit extract (lowest position lowest),
    // then reversed so that the lowest position goes first.
    WV_INLINE void hold_packed(uint64_t packed, int count)
    {
        if (count == 0)
            return;
        uint64_t v = __builtin_bswap64(packed);
        v = ((v >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((v & 0x0F0F0F0F0F0F0F0FULL) << 4);
        v = ((v >> 2) & 0x3333333333333333ULL) | ((v & 0x3333333333333333ULL) << 2);
        v = ((v >> 1) & 0x5555555555555555ULL) | ((v & 0x5555555555555555ULL) << 1);
        v >>= 64 - count;
        if (count > 32) {
            put(v >> 32, count - 32);
            v &= 0xFFFFFFFFULL;
            count = 32;
        }
        put(v, count);
    }
    WV_INLINE int flush(wv_bit_writer &out)
    {
        for (int i = 0; i < full; i++)
            out.put(words[i], 32);
        if (used)
            out.put(static_cast<uint32_t>(acc), used);
        const int bits = full * 32 + used;
        full = used = 0;
        acc = 0;
        return bits;
    }
};

WV_INLINE void log_piece_event(wv_coded_plane &pl, int run, unsigned sign, int k, int64_t code_end, int64_t after)
{
    if (pl.events < wv_piece_log)
        pl.log[pl.events] = {run, static_cast<uint8_t>(sign), static_cast<uint8_t>(k), code_end, after};
    pl.events++;
}

// A piece coefficient by coefficient: the reference of the pieces.
void encode_piece_c(const int16_t *c, int n, int top, int quantiser, int run0, int k0, uint32_t *refinement,
                    bit_file *f, wv_coded_plane *planes)
{
    pending_bits held{refinement};
    wv_bit_writer out(f);
    for (int e = top; e >= quantiser; e--) {
        wv_coded_plane &pl = planes[top - e];
        pl.start = f->bit_count;
        pl.events = 0;
        const int32_t above = static_cast<int32_t>(2) << e;
        int run = run0, k = k0;
        for (int i = 0; i < n; i++) {
            const int32_t m = c[i] < 0 ? -static_cast<int32_t>(c[i]) : c[i];
            if (m >= above) {
                held.push((m >> e) & 1);
            } else if (!((m >> e) & 1)) {
                run++;
            } else {
                const int run_before = run;
                code_run_plain(run, k, out);
                const unsigned sign = c[i] < 0 ? 1u : 0u;
                out.put((2u << k) + 2u * static_cast<unsigned>(run) + sign, k + 2);
                k = k > 0 ? k - 1 : 0;
                run = 0;
                const int64_t code_end = f->bit_count;
                held.flush(out);
                log_piece_event(pl, run_before, sign, k, code_end, f->bit_count);
            }
        }
        pl.end = f->bit_count;
        held.flush(out);
        pl.tail_end = f->bit_count;
        pl.tail_run = run;
        pl.k = k;
    }
    out.finish();
}

// The fast path, compiled once for each variant's instructions.
#define WV_HOLD(held, plane, mask) held.hold(plane, mask)
#define WV_MASKS(lv, w, e, fresh, before) wv_level_masks()(lv, w, e, fresh, before)
#define WV_ENCODE_BLOCK_ATTR
#define WV_ENCODE_BLOCK encode_block_masks_portable
#define WV_ENCODE_PIECE encode_piece_portable
#include "encode_block_masks.inc"
#undef WV_ENCODE_PIECE
#undef WV_ENCODE_BLOCK
#undef WV_ENCODE_BLOCK_ATTR

int64_t encode_block_portable(const int16_t *c, int n, int max_magnitude, int quantiser, uint32_t *refinement,
                              bit_file *f)
{
    return encode_block_masks_portable(c, n, max_magnitude, quantiser, refinement, f);
}

#if defined(WV_HAVE_AVX2_VARIANTS)
#undef WV_MASKS
#define WV_MASKS(lv, w, e, fresh, before) wv_level_masks_avx2()(lv, w, e, fresh, before)
#define WV_ENCODE_BLOCK_ATTR WV_TARGET_AVX2
#define WV_ENCODE_BLOCK encode_block_masks_avx2
#define WV_ENCODE_PIECE encode_piece_avx2
#include "encode_block_masks.inc"
#undef WV_ENCODE_PIECE
#undef WV_ENCODE_BLOCK
#undef WV_ENCODE_BLOCK_ATTR

WV_TARGET_AVX2 int64_t encode_block_avx2(const int16_t *c, int n, int max_magnitude, int quantiser,
                                         uint32_t *refinement, bit_file *f)
{
    return encode_block_masks_avx2(c, n, max_magnitude, quantiser, refinement, f);
}
#undef WV_HOLD

// With a fast bit extract, a run of held bits at once.
#define WV_HOLD(held, plane, mask) held.hold_packed(_pext_u64(plane, mask), __builtin_popcountll(mask))
#define WV_ENCODE_BLOCK_ATTR WV_TARGET_AVX2
#define WV_ENCODE_BLOCK encode_block_masks_bmi2
#define WV_ENCODE_PIECE encode_piece_bmi2
#include "encode_block_masks.inc"
#undef WV_ENCODE_PIECE
#undef WV_ENCODE_BLOCK
#undef WV_ENCODE_BLOCK_ATTR

WV_TARGET_AVX2 int64_t encode_block_bmi2(const int16_t *c, int n, int max_magnitude, int quantiser,
                                         uint32_t *refinement, bit_file *f)
{
    return encode_block_masks_bmi2(c, n, max_magnitude, quantiser, refinement, f);
}
#endif
#undef WV_HOLD
#undef WV_MASKS

const wv_variant<wv_encode_block_fn> encode_block_list[] = {
    {"encode_block_c", 0, encode_block_c},
    {"encode_block_portable", WV_DSP_FAST, encode_block_portable},
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"encode_block_avx2", WV_DSP_FAST | WV_CPU_AVX2, encode_block_avx2},
    {"encode_block_bmi2", WV_DSP_FAST | WV_CPU_AVX2 | WV_CPU_FAST_PDEP, encode_block_bmi2},
#endif
};

const wv_variant<wv_encode_piece_fn> encode_piece_list[] = {
    {"encode_piece_c", 0, encode_piece_c},
    {"encode_piece_portable", WV_DSP_FAST, encode_piece_portable},
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"encode_piece_avx2", WV_DSP_FAST | WV_CPU_AVX2, encode_piece_avx2},
    {"encode_piece_bmi2", WV_DSP_FAST | WV_CPU_AVX2 | WV_CPU_FAST_PDEP, encode_piece_bmi2},
#endif
};

// Bits [from, to) of a piece's code onto out: 32 at a time from eight
// bytes while they lie before the last bit's byte, then 24 at a time (within
// four bytes from any bit offset); no byte past the last bit is read.
void copy_bits(const uint8_t *src, int64_t from, int64_t to, wv_bit_writer &out)
{
    const int64_t last_byte = (to - 1) >> 3;
    while (to - from >= 32 && (from >> 3) + 7 <= last_byte) {
        uint64_t w;
        std::memcpy(&w, src + (from >> 3), sizeof w);
        w = __builtin_bswap64(w) << (from & 7);
        out.put(static_cast<uint32_t>(w >> 32), 32);
        from += 32;
    }
    while (from < to) {
        const int take = to - from < 24 ? static_cast<int>(to - from) : 24;
        const uint8_t *p = src + (from >> 3);
        const int bytes = (static_cast<int>(from & 7) + take + 7) / 8;
        uint32_t w = 0;
        for (int i = 0; i < 4; i++)
            w = (w << 8) | (i < bytes ? p[i] : 0u);
        out.put((w << (from & 7)) >> (32 - take), take);
        from += take;
    }
}

}  // namespace

const wv_variants<wv_encode_block_fn> wv_encode_block_variants = {
    encode_block_list, static_cast<int>(sizeof encode_block_list / sizeof encode_block_list[0])};
const wv_variants<wv_encode_piece_fn> wv_encode_piece_variants = {
    encode_piece_list, static_cast<int>(sizeof encode_piece_list / sizeof encode_piece_list[0])};

void wv_encode_piece(const int16_t *c, int n, int top, int quantiser, uint32_t *refinement, bit_file *f,
                     wv_coded_plane *planes, const wv_dsp &dsp)
{
    dsp.encode_piece(c, n, top, quantiser, 0, 0, refinement, f, planes);
}

namespace {

// The join of a block's pieces: the true run state carried from piece to
// piece, and the held bits that wait for the next event.
struct piece_joiner {
    const int16_t *c;
    const int *starts;
    uint32_t *refinement;
    wv_bit_writer &out;
    struct range {
        const uint8_t *src;
        int64_t from, to;
    };
    range carry[wv_max_pieces];
    int carried = 0;
    int run = 0, k = 0;
    // Planes coded again from the truth where the guess never met it (rare).
    std::vector<std::unique_ptr<uint8_t, decltype(&std::free)>> again_bytes;
    wv_coded_plane again;

    void put_carry()
    {
        for (int r = 0; r < carried; r++)
            copy_bits(carry[r].src, carry[r].from, carry[r].to, out);
        carried = 0;
    }

    // After which logged event the true state meets the guessed one; -1 if
    // none does.
    int meeting(const wv_coded_plane &pl) const
    {
        int r = run, kk = k;
        const int logged = pl.events < wv_piece_log ? pl.events : wv_piece_log;
        for (int i = 0; i < logged; i++) {
            r = (i == 0 ? r : 0) + pl.log[i].run;
            wv_run_flags(r, kk);
            kk = kk > 0 ? kk - 1 : 0;
            if (kk == pl.log[i].k_after)
                return i;
        }
        return -1;
    }

    // Piece p's code of plane e; false on exhausted memory.
    bool plane(int p, int e, const wv_coded_plane *pl, const uint8_t *src)
    {
        if (pl->events == 0) {
            run += pl->tail_run;
        } else {
            const int logged = pl->events < wv_piece_log ? pl->events : wv_piece_log;
            const int met = meeting(*pl);
            if (met < 0 && logged < pl->events) {
                bit_file *g = wv_bits_open(nullptr, "wm", 64);
                if (!g)
                    return false;
                encode_piece_c(c + starts[p], starts[p + 1] - starts[p], e, e, run, k, refinement, g, &again);
                uint8_t *bytes = nullptr;
                wv_bits_close(g, &bytes);
                if (!bytes)
                    return false;
                again_bytes.emplace_back(bytes, &std::free);
                // Its first event's code, then what was held for it, then the rest.
                copy_bits(bytes, again.start, again.log[0].code_end, out);
                put_carry();
                copy_bits(bytes, again.log[0].code_end, again.end, out);
                pl = &again;
                src = bytes;
                k = again.k;
            } else {
                const int last = met < 0 ? logged - 1 : met;
                for (int i = 0; i <= last; i++) {
                    const wv_piece_event &ev = pl->log[i];
                    run = (i == 0 ? run : 0) + ev.run;
                    code_run(run, k, out);
                    out.put((2u << k) + 2u * static_cast<unsigned>(run) + ev.sign, k + 2);
                    k = k > 0 ? k - 1 : 0;
                    if (i == 0)
                        put_carry();
                    copy_bits(src, ev.code_end, ev.after, out);
                }
                // Past the meeting the guessed code is the true one.
                copy_bits(src, pl->log[last].after, pl->end, out);
                if (met >= 0)
                    k = pl->k;
            }
            run = pl->tail_run;
        }
        if (pl->tail_end > pl->end)
            carry[carried++] = {src, pl->end, pl->tail_end};
        return true;
    }

    // The end of a plane: the last run and the bits held for it.
    void finish_plane()
    {
        code_run(run, k, out);
        if (run > 0) {
            out.put0();
            k = k > 0 ? k - 1 : 0;
        }
        put_carry();
        run = 0;
    }
};

}  // namespace

int64_t wv_join_block_pieces(const int16_t *c, const int *starts, int count, int max_magnitude, int quantiser,
                             const wv_block_piece *pieces, uint32_t *refinement, bit_file *f)
{
    if (starts[count] == 0)
        return 0;
    const int planes = wv_log2i(max_magnitude >> quantiser);
    if (planes == 0)
        return bit_write(0, 4, f);
    const int64_t begin = f->bit_count;
    bit_write(static_cast<unsigned>(planes), 4, f);
    bit_write(static_cast<unsigned>(quantiser), 4, f);
    wv_bit_writer out(f);
    const int top = wv_log2i(max_magnitude) - 1;
    piece_joiner j{c, starts, refinement, out, {}, 0, 0, 0, {}, {}};
    bool ok = true;
    for (int e = top; ok && e >= quantiser; e--) {
        for (int p = 0; ok && p < count; p++)
            ok = j.plane(p, e, &pieces[p].planes[top - e], pieces[p].bytes);
        j.finish_plane();
    }
    out.finish();
    return ok ? f->bit_count - begin : -1;
}

int64_t wv_encode_block(const int16_t *c, int n, int max_magnitude, int quantiser, uint32_t *refinement, bit_file *f,
                        const wv_dsp &dsp)
{
    return dsp.encode_block(c, n, max_magnitude, quantiser, refinement, f);
}

namespace {

// Everything the stream format cannot express is refused before a bit is written.
bool encodable(int count, wv_channel_settings **settings)
{
    const wv_channel_settings *s0 = settings[0];
    if (!s0 || !s0->channel || !s0->blocks)
        return false;
    const wv_channel *c0 = s0->channel;
    if (c0->width < 1 || c0->width > wv_max_side || c0->height < 1 || c0->height > wv_max_side)
        return false;
    if (c0->real_width < 1 || c0->real_width > c0->width || c0->real_height < 1 || c0->real_height > c0->height)
        return false;
    if (s0->block_count < 1 || s0->block_count > wv_max_blocks || s0->ll_count < 1)
        return false;
    for (int i = 0; i < count; i++) {
        const wv_channel_settings *s = settings[i];
        if (!s || !s->channel || !s->blocks)
            return false;
        const wv_channel *c = s->channel;
        if (s->block_count != s0->block_count || c->width != c0->width || c->height != c0->height ||
            c->ll_count != c0->ll_count)
            return false;
        if (c->block_count != s->block_count || !c->blocks || !c->coefficients)
            return false;
        for (int b = 0; b < s->block_count; b++) {
            const int q = s->blocks[b].quantiser;
            if (q < 0 || q > wv_max_quantiser || c->blocks[b].max_magnitude >= wv_magnitude_limit)
                return false;
            const int64_t end = static_cast<int64_t>(c->blocks[b].start) + c->blocks[b].count;
            if (c->blocks[b].start < 0 || c->blocks[b].count < 0 || end > c->size)
                return false;
        }
    }
    return true;
}

// The length of the stream's header and blocks from the cost tables (the
// caller's count where a quantiser lies outside its table); -1 when a block's
// length is too large to be counted.
int64_t expected_bits(int count, wv_channel_settings **settings)
{
    int64_t total = 87;  // the longest header
    for (int i = 0; i < count; i++) {
        const wv_channel *c = settings[i]->channel;
        for (int b = 0; b < settings[i]->block_count; b++) {
            const int q = settings[i]->blocks[b].quantiser;
            const wv_block &blk = c->blocks[b];
            const int bits = blk.costs && q <= blk.max_quantiser ? blk.costs[q].bits : settings[i]->blocks[b].bits;
            if (bits == wv_uncounted_bits)
                return -1;
            total += bits < 0 ? 0 : bits;
        }
    }
    return total;
}

}  // namespace

bool wv_encodable(int count, wv_channel_settings **settings)
{
    return count >= 1 && count <= wv_max_channels && settings && encodable(count, settings);
}

int wv_write_header(int count, wv_channel_settings **settings, bit_file *f)
{
    const wv_channel_settings *s0 = settings[0];
    const wv_channel *c0 = s0->channel;
    const bool sized = c0->real_width != c0->width || c0->real_height != c0->height;
    int bits = 0;
    const auto put = [&](wv_header_field field, unsigned value) { bits += bit_write(value, wv_field_bits(field), f); };
    put(wv_field_magic, wv_zel_magic);
    put(wv_field_format_a, wv_zel_format);
    put(wv_field_format_b, wv_zel_format);
    put(wv_field_sized, sized ? 1 : 0);
    if (sized) {
        put(wv_field_real_width, static_cast<unsigned>(c0->real_width - 1));
        put(wv_field_real_height, static_cast<unsigned>(c0->real_height - 1));
    }
    put(wv_field_channels, static_cast<unsigned>(count - 1));
    put(wv_field_log2_width, static_cast<unsigned>(wv_log2i(c0->width) - 1));
    put(wv_field_log2_height, static_cast<unsigned>(wv_log2i(c0->height) - 1));
    put(wv_field_blocks, static_cast<unsigned>(s0->block_count - 1));
    put(wv_field_ll_bits, static_cast<unsigned>(wv_log2i(s0->ll_count)));
    return bits;
}

int64_t wv_encode_channels_wide(int count, wv_channel_settings **settings, bit_file *f)
{
    if (count < 1 || count > wv_max_channels || !settings || !f || f->mode != 'W')
        return 0;
    if (!encodable(count, settings))
        return 0;

    int largest = 0;
    for (int i = 0; i < count; i++)
        for (int b = 0; b < settings[i]->block_count; b++)
            if (settings[i]->channel->blocks[b].count > largest)
                largest = settings[i]->channel->blocks[b].count;
    uint32_t *refinement = static_cast<uint32_t *>(
        std::malloc((static_cast<size_t>(largest) + 31) / 32 * sizeof(uint32_t) + sizeof(uint32_t)));
    if (!refinement)
        return 0;

    const wv_channel_settings *s0 = settings[0];
    int64_t bits = wv_write_header(count, settings, f);
    for (int b = 0; b < s0->block_count; b++) {
        for (int i = 0; i < count; i++) {
            const wv_channel *c = settings[i]->channel;
            const wv_block &blk = c->blocks[b];
            bits += wv_encode_block(c->coefficients + blk.start, blk.count, blk.max_magnitude,
                                    settings[i]->blocks[b].quantiser, refinement, f);
        }
    }
    std::free(refinement);
    return bits;
}

extern "C" {

int wv_encode_channels(int count, wv_channel_settings **settings, bit_file *f)
{
    const wv_level_scratch_scope scratch;
    if (count < 1 || count > wv_max_channels || !settings || !f || f->mode != 'W')
        return 0;
    if (!encodable(count, settings))
        return 0;
    // The result is an int: a stream it could not count is refused before a
    // bit is written.
    const int64_t expected = expected_bits(count, settings);
    if (expected < 0 || expected > INT_MAX)
        return 0;
    const int64_t bits = wv_encode_channels_wide(count, settings, f);
    return bits > INT_MAX ? 0 : static_cast<int>(bits);
}

}  // extern "C"
