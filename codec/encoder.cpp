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

// Refinement bits (bit e of the magnitude) of the coefficients of chunk w
// selected by mask, in order, 32 at a time.
WV_INLINE int put_refinements(const int16_t *c, int w, uint64_t mask, int e, wv_bit_writer &out)
{
    const int16_t *base = c + static_cast<size_t>(w) * 64;
    int bits = 0;
    while (mask) {
        uint32_t acc = 0;
        int used = 0;
        while (mask && used < 32) {
            const int i = __builtin_ctzll(mask);
            mask &= mask - 1;
            const int32_t m = base[i] < 0 ? -static_cast<int32_t>(base[i]) : base[i];
            acc = (acc << 1) | static_cast<uint32_t>((m >> e) & 1);
            used++;
        }
        out.put(acc, used);
        bits += used;
    }
    return bits;
}

// The held-back refinement bits: those of the coefficients in [a, b) that
// were significant before plane e.
WV_INLINE int put_held(const wv_plane_levels &lv, const int16_t *c, int a, int b, int e, wv_bit_writer &out)
{
    int bits = 0;
    for (int w = a >> 6; a < b && w <= (b - 1) >> 6; w++) {
        uint64_t fresh, before;
        lv.masks(w, e, fresh, before);
        if (w == a >> 6)
            before &= ~0ULL << (a & 63);
        if (w == (b - 1) >> 6)
            before &= ~0ULL >> (63 - ((b - 1) & 63));
        bits += put_refinements(c, w, before, e, out);
    }
    return bits;
}

// The fast path, compiled once for each variant's instructions.
#define WV_ENCODE_BLOCK_ATTR
#define WV_ENCODE_BLOCK encode_block_masks_portable
#include "encode_block_masks.inc"
#undef WV_ENCODE_BLOCK
#undef WV_ENCODE_BLOCK_ATTR

int64_t encode_block_portable(const int16_t *c, int n, int max_magnitude, int quantiser, uint32_t *refinement,
                              bit_file *f)
{
    return encode_block_masks_portable(c, n, max_magnitude, quantiser, refinement, f);
}

#if defined(WV_HAVE_AVX2_VARIANTS)
#define WV_ENCODE_BLOCK_ATTR WV_TARGET_AVX2
#define WV_ENCODE_BLOCK encode_block_masks_avx2
#include "encode_block_masks.inc"
#undef WV_ENCODE_BLOCK
#undef WV_ENCODE_BLOCK_ATTR

WV_TARGET_AVX2 int64_t encode_block_avx2(const int16_t *c, int n, int max_magnitude, int quantiser,
                                         uint32_t *refinement, bit_file *f)
{
    return encode_block_masks_avx2(c, n, max_magnitude, quantiser, refinement, f);
}
#endif

const wv_variant<wv_encode_block_fn> encode_block_list[] = {
    {"encode_block_c", 0, encode_block_c},
    {"encode_block_portable", WV_DSP_FAST, encode_block_portable},
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"encode_block_avx2", WV_DSP_FAST | WV_CPU_AVX2, encode_block_avx2},
#endif
};

}  // namespace

const wv_variants<wv_encode_block_fn> wv_encode_block_variants = {
    encode_block_list, static_cast<int>(sizeof encode_block_list / sizeof encode_block_list[0])};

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
