// ZEL decoder: header, block decoding in stream order, placement through the
// index lists and the inverse transform.  Missing bits read as 0, so any
// prefix of a stream decodes.
#include <cstdlib>
#include <cstring>

#include "bitstream.h"
#include "internal.h"

namespace {

constexpr int zel_magic = 0x3D7A3D;
constexpr uint16_t sign_bit = 0x8000;

}  // namespace

// While a block is decoded each sample holds its magnitude in the low bits and
// its sign in a bit that every later plane shifts up, arriving at bit 15 after
// the last plane.  A bitmap of the significant samples lets a plane's pass
// step over runs of unsure samples a word at a time and refine the
// significant ones with bits taken in bulk.
namespace {

struct block_state {
    uint16_t *v;
    uint64_t *sig;  // bit j set once sample j is significant; set past n too,
                    // so that the positions past the block are never unsure
    int n;
};

WV_INLINE uint64_t word_range(const block_state &b, int w, int from)
{
    uint64_t range = ~0ULL << (from & 63);
    const int tail = b.n - w * 64;
    if (tail < 64)
        range &= (1ULL << tail) - 1;
    return range;
}

// Bit i of a byte, as one lane per bit, most significant bit first.
struct byte_lanes {
    uint16_t lane[256][8];
    constexpr byte_lanes() : lane()
    {
        for (int v = 0; v < 256; v++)
            for (int i = 0; i < 8; i++)
                lane[v][i] = static_cast<uint16_t>((v >> (7 - i)) & 1);
    }
};
constexpr byte_lanes spread{};

// Position of the k-th set bit (from 0) of each byte.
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

// Position of the k-th set bit (from 0) of x, which has more than k: a few
// bits are cleared one by one, further ones found a byte at a time.
WV_INLINE int select_bit(uint64_t x, int k)
{
    if (k < 4) {
        for (; k > 0; k--)
            x &= x - 1;
        return __builtin_ctzll(x);
    }
    for (int shift = 0;; shift += 8) {
        const unsigned byte = static_cast<unsigned>(x >> shift) & 255;
        const int here = __builtin_popcount(byte);
        if (k < here)
            return shift + select_table.at[byte][k];
        k -= here;
    }
}

// Appends one refinement bit to each significant sample of word w selected by
// mask; a word of 64 significant samples takes its bits a byte at a time.
WV_INLINE void refine(block_state &b, int w, uint64_t mask, wv_bit_reader &in)
{
    uint16_t *v = b.v + w * 64;
    if (mask == ~0ULL) {
        for (int half = 0; half < 2; half++) {
            const uint32_t bits = in.get(32);
            for (int byte = 0; byte < 4; byte++) {
                const uint16_t *l = spread.lane[(bits >> (24 - 8 * byte)) & 255];
                uint16_t *o = v + 32 * half + 8 * byte;
                for (int i = 0; i < 8; i++)
                    o[i] = static_cast<uint16_t>((o[i] << 1) | l[i]);
            }
        }
        return;
    }
    int count = __builtin_popcountll(mask);
    while (count > 0) {
        const int take = count < 32 ? count : 32;
        const uint32_t bits = in.get(take);
        for (int r = take - 1; r >= 0; r--) {
            const int i = __builtin_ctzll(mask);
            mask &= mask - 1;
            v[i] = static_cast<uint16_t>((v[i] << 1) | ((bits >> r) & 1));
        }
        count -= take;
    }
}

// Refines the significant samples from j on up to the skip-th unsure one
// (skip >= 1) and returns that one's index, or n.
WV_INLINE int walk_to_unsure(block_state &b, int j, int skip, wv_bit_reader &in)
{
    while (j < b.n) {
        const int w = j >> 6;
        const uint64_t range = ~0ULL << (j & 63);
        const uint64_t sig = b.sig[w] & range;
        const uint64_t unsure = ~b.sig[w] & range;
        const int found = __builtin_popcountll(unsure);
        if (skip > found) {
            refine(b, w, sig & word_range(b, w, j), in);
            skip -= found;
            j = (w + 1) * 64;
            continue;
        }
        const int t = select_bit(unsure, skip - 1);
        refine(b, w, sig & ((1ULL << t) - 1), in);
        return w * 64 + t;
    }
    return b.n;
}

WV_INLINE void refine_rest(block_state &b, int j, wv_bit_reader &in)
{
    for (int w = j >> 6; w * 64 < b.n; w++)
        refine(b, w, b.sig[w] & word_range(b, w, w == (j >> 6) ? j : 0), in);
}

WV_VECTOR_CLONES void decode_block(int16_t *c, int n, wv_bit_reader &in, uint64_t *sig)
{
    if (n <= 0)
        return;
    const int planes = static_cast<int>(in.get(4));
    if (planes == 0)
        return;
    const int quantiser = static_cast<int>(in.get(4));
    block_state b{reinterpret_cast<uint16_t *>(c), sig, n};
    std::memset(sig, 0, static_cast<size_t>((n + 63) / 64) * sizeof(uint64_t));
    if (n & 63)
        sig[n >> 6] = ~0ULL << (n & 63);
    int k = 0;
    int unsure = n;
    for (int p = 0; p < planes; p++) {
        const int sign_shift = 16 - planes + p;
        int j = 0;
        int left = unsure;  // unsure samples of this plane not yet accounted for
        int skip = 0;       // unsure samples passed by zero runs, not yet walked
        while (left > 0) {
            if (in.get1()) {
                const int code = static_cast<int>(in.get(k + 1));
                const int run = static_cast<int>(static_cast<unsigned>(code) >> 1);
                const int q = run + 1 < left ? run + 1 : left;
                left -= q;
                unsure--;
                skip += q;
                k = k > 0 ? k - 1 : 0;
                const int t = walk_to_unsure(b, j, skip, in);
                skip = 0;
                if (t < n) {
                    b.v[t] = static_cast<uint16_t>(1u | (static_cast<unsigned>(code & 1) << sign_shift));
                    sig[t >> 6] |= 1ULL << (t & 63);
                    j = t + 1;
                } else {
                    j = n;
                }
            } else {
                skip += 1 << k;
                left -= 1 << k;
                if (left < 0) {
                    k = k > 0 ? k - 1 : 0;
                    break;
                }
                k = k + 1 < 30 ? k + 1 : 30;
            }
        }
        refine_rest(b, j, in);
    }
    // Reconstruction: the magnitude, or the middle of the interval the
    // dropped planes leave open; samples never significant stay 0.
    const int32_t half = quantiser ? 1 << (quantiser - 1) : 0;
    for (int j = 0; j < n; j++) {
        const uint16_t m16 = b.v[j];
        const int32_t m = m16 & 0x7FFF;
        int32_t r = (m << quantiser) + (m ? half : 0);
        r = (m16 & sign_bit) ? -r : r;
        c[j] = wv_wrap16(r);
    }
}

uint64_t *new_bitmap(int n)
{
    return static_cast<uint64_t *>(std::malloc((static_cast<size_t>(n) + 63) / 64 * sizeof(uint64_t) + 8));
}

}  // namespace

void wv_decode_block(int16_t *c, int n, bit_file *f)
{
    uint64_t *sig = new_bitmap(n > 0 ? n : 0);
    if (!sig)
        return;
    wv_bit_reader in(f);
    decode_block(c, n, in, sig);
    in.finish();
    std::free(sig);
}

extern "C" {

wv_header *wv_read_header(wv_header *h, bit_file *f)
{
    if (!h || !f)
        return nullptr;
    if (bit_read(24, f) != zel_magic)
        return nullptr;
    h->format_a = bit_read(4, f);
    h->format_b = bit_read(4, f);
    if (h->format_a != 1 || h->format_b != 1)
        return nullptr;
    const bool sized = bit_read1(f) != 0;
    if (sized) {
        h->real_width = bit_read(16, f) + 1;
        h->real_height = bit_read(16, f) + 1;
    }
    h->channels = bit_read(4, f) + 1;
    h->width = 1 << bit_read(4, f);
    h->height = 1 << bit_read(4, f);
    if (!sized) {
        h->real_width = h->width;
        h->real_height = h->height;
    }
    h->block_count = bit_read(4, f) + 1;
    const int x = bit_read(5, f);
    h->ll_count = x == 0 ? 0 : 1 << (x - 1);
    if (h->width < 1 || h->height < 1 || h->ll_count < 1)
        return nullptr;
    return h;
}

void wv_done_decode_channels(wv_decoded_channels *d)
{
    if (!d)
        return;
    if (d->channel_samples) {
        for (int i = 0; i < d->channels; i++)
            std::free(d->channel_samples[i]);
        std::free(d->channel_samples);
    }
    std::free(d);
}

wv_decoded_channels *wv_init_decode_channels(int reduction, bit_file *f)
{
    wv_header h;
    if (!wv_read_header(&h, f))
        return nullptr;
    const int L = wv_levels(h.width, h.height);
    // Headers the encoder never writes are refused rather than half-read.
    if (h.block_count > L + 1 || h.ll_count != (h.width >> L) * (h.height >> L) ||
        h.real_width > h.width || h.real_height > h.height)
        return nullptr;

    const int most = (L - 1 < h.block_count - 1) ? L - 1 : h.block_count - 1;
    int a = 0;
    if (most >= 0)
        a = reduction < 0 ? 0 : (reduction > most ? most : reduction);
    const int levels = L - a;

    // A few header bits can announce 16 planes of 2^30 samples; under memory
    // overcommit those allocations succeed and decoding would then exhaust
    // the machine, so the decoder has a limit of its own.
    const uint64_t decoded = static_cast<uint64_t>(h.channels) * (static_cast<uint64_t>(h.width) >> a) *
                             (static_cast<uint64_t>(h.height) >> a);
    if (decoded > wv_max_decoded_samples)
        return nullptr;

    wv_index_list **lists = nullptr;
    if (h.width > 2 && h.height > 2) {
        lists = wv_build_index_lists(h.width, h.real_width, h.height, h.real_height, levels, a);
        if (!lists)
            return nullptr;
    }

    wv_decoded_channels *d = static_cast<wv_decoded_channels *>(std::calloc(1, sizeof(*d)));
    if (!d) {
        wv_free_index_lists(lists, levels);
        return nullptr;
    }
    d->channels = h.channels;
    d->width = h.width >> a;
    d->height = h.height >> a;
    d->real_width = h.real_width >> a;
    d->real_height = h.real_height >> a;
    d->block_count = h.block_count - a;
    d->ll_count = h.ll_count;
    d->format_a = h.format_a;
    d->format_b = h.format_b;

    const size_t samples = static_cast<size_t>(d->width) * static_cast<size_t>(d->height);
    d->channel_samples = static_cast<int16_t **>(std::calloc(static_cast<size_t>(d->channels), sizeof(int16_t *)));
    int16_t *scratch = levels > 0 ? static_cast<int16_t *>(std::malloc(samples * sizeof(int16_t))) : nullptr;
    bool ok = d->channel_samples && (levels == 0 || scratch);
    for (int i = 0; ok && i < d->channels; i++) {
        d->channel_samples[i] = static_cast<int16_t *>(std::calloc(samples, sizeof(int16_t)));
        ok = d->channel_samples[i] != nullptr;
    }
    if (!ok) {
        std::free(scratch);
        wv_free_index_lists(lists, levels);
        wv_done_decode_channels(d);
        return nullptr;
    }

    int largest = 0;
    for (int b = 0; b < d->block_count; b++) {
        const int n = b == 0 ? d->ll_count : 3 * lists[b - 1][0];
        largest = n > largest ? n : largest;
    }
    uint64_t *sig = new_bitmap(largest);
    if (!sig) {
        std::free(scratch);
        wv_free_index_lists(lists, levels);
        wv_done_decode_channels(d);
        return nullptr;
    }
    wv_bit_reader in(f);
    for (int b = 0; b < d->block_count; b++) {
        const int start = b == 0 ? 0 : d->ll_count << (2 * (b - 1));
        const int n = b == 0 ? d->ll_count : 3 * lists[b - 1][0];
        for (int i = 0; i < d->channels; i++)
            decode_block(d->channel_samples[i] + start, n, in, sig);
    }
    in.finish();
    std::free(sig);

    if (levels > 0) {
        for (int i = 0; i < d->channels; i++) {
            wv_scatter_coefficients(d->channel_samples[i], d->width, d->height, levels,
                                    d->ll_count, lists, scratch);
            if (!wv_inverse_transform(scratch, d->width, d->height, levels)) {
                std::free(scratch);
                wv_free_index_lists(lists, levels);
                wv_done_decode_channels(d);
                return nullptr;
            }
            int16_t *done = scratch;
            scratch = d->channel_samples[i];
            d->channel_samples[i] = done;
        }
    }
    std::free(scratch);
    wv_free_index_lists(lists, levels);
    return d;
}

}  // extern "C"

