// ZEL decoder: header, block decoding in stream order, placement through the
// index lists and the inverse transform.  Missing bits read as 0, so any
// prefix of a stream decodes.
#include <cstdlib>
#include <cstring>

#include "bitstream.h"
#include "decoder_kernels.h"
#include "internal.h"

namespace {

constexpr int zel_magic = 0x3D7A3D;
constexpr uint16_t sign_bit = 0x8000;

}  // namespace

// The block code read literally, a coefficient at a time, with the state the
// format describes: each 16-bit sample holds its magnitude in the low bits and
// its sign in a bit that every later plane shifts up, arriving at bit 15 after
// the last plane; a sample is significant once it is not 0.  The reference of
// the decoder's fast path.
void wv_decode_block_plain(int16_t *c, int n, bit_file *f)
{
    if (n <= 0)
        return;
    uint16_t *v = reinterpret_cast<uint16_t *>(c);
    std::memset(v, 0, static_cast<size_t>(n) * sizeof(uint16_t));
    const int planes = bit_read(4, f);
    if (planes == 0)
        return;
    const int quantiser = bit_read(4, f);
    int k = 0;
    int unsure = n;
    for (int p = 0; p < planes; p++) {
        const int sign_shift = 16 - planes + p;
        int j = 0;
        int left = unsure;
        int skip = 0;
        while (left > 0) {
            if (bit_read1(f)) {
                const int code = bit_read(k + 1, f);
                const int run = static_cast<int>(static_cast<unsigned>(code) >> 1);
                const int q = run + 1 < left ? run + 1 : left;
                left -= q;
                unsure--;
                skip += q;
                k = k > 0 ? k - 1 : 0;
                int last = -1;
                for (; skip > 0 && j < n; j++) {
                    if (v[j])
                        v[j] = static_cast<uint16_t>((v[j] << 1) | bit_read1(f));
                    else if (--skip == 0)
                        last = j;
                }
                // Never past the block's end: skip + left never exceed the
                // unsure samples ahead.  Were it so, nothing would be marked.
                if (last >= 0)
                    v[last] = static_cast<uint16_t>(1u | (static_cast<unsigned>(code & 1) << sign_shift));
                skip = 0;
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
        for (; j < n; j++)
            if (v[j])
                v[j] = static_cast<uint16_t>((v[j] << 1) | bit_read1(f));
    }
    // The magnitude, or the middle of the interval the dropped planes leave
    // open; samples never significant stay 0.
    const int32_t half = quantiser ? 1 << (quantiser - 1) : 0;
    for (int j = 0; j < n; j++) {
        const int32_t m = v[j] & 0x7FFF;
        int32_t r = (m << quantiser) + (m ? half : 0);
        r = (v[j] & sign_bit) ? -r : r;
        c[j] = wv_wrap16(r);
    }
}

void wv_decode_block_path(int16_t *c, int n, bit_file *f, bool use_deposit)
{
    uint64_t *work = static_cast<uint64_t *>(std::malloc(wv_block_work_words(n) * sizeof(uint64_t) + 8));
    if (!work)
        return;
    wv_bit_reader in(f);
    wv_decode_block_words(c, n, in, work, use_deposit);
    in.finish();
    std::free(work);
}

void wv_decode_block(int16_t *c, int n, bit_file *f)
{
    wv_decode_block_path(c, n, f, wv_fast_deposit());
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
    int16_t *scratch = levels > 0 ? static_cast<int16_t *>(wv_alloc_large(samples * sizeof(int16_t))) : nullptr;
    const auto fail = [&]() -> wv_decoded_channels * {
        std::free(scratch);
        wv_free_index_lists(lists, levels);
        wv_done_decode_channels(d);
        return nullptr;
    };
    bool ok = d->channel_samples && (levels == 0 || scratch);
    for (int i = 0; ok && i < d->channels; i++) {
        d->channel_samples[i] = static_cast<int16_t *>(wv_alloc_large(samples * sizeof(int16_t)));
        ok = d->channel_samples[i] != nullptr;
    }
    if (!ok)
        return fail();

    int largest = 0;
    for (int b = 0; b < d->block_count; b++) {
        const int n = b == 0 ? d->ll_count : 3 * lists[b - 1][0];
        largest = n > largest ? n : largest;
    }
    // The blocks are decoded through bitmaps kept in the scratch plane, which
    // is idle until the inverse transform, when it is large enough.
    const size_t work_words = wv_block_work_words(largest);
    uint64_t *work = nullptr;
    if (levels > 0 && work_words * sizeof(uint64_t) <= samples * sizeof(int16_t))
        work = reinterpret_cast<uint64_t *>(scratch);
    uint64_t *own_work = nullptr;
    if (!work) {
        own_work = static_cast<uint64_t *>(wv_alloc_large(work_words * sizeof(uint64_t) + 8));
        work = own_work;
    }
    if (!work)
        return fail();
    // Every block is written whole; what lies between and after them is 0.
    const bool use_deposit = wv_fast_deposit();
    wv_bit_reader in(f);
    size_t done = 0;
    for (int b = 0; b < d->block_count; b++) {
        const size_t start = b == 0 ? 0 : static_cast<size_t>(d->ll_count) << (2 * (b - 1));
        const int n = b == 0 ? d->ll_count : 3 * lists[b - 1][0];
        for (int i = 0; i < d->channels; i++) {
            if (start > done)
                std::memset(d->channel_samples[i] + done, 0, (start - done) * sizeof(int16_t));
            wv_decode_block_words(d->channel_samples[i] + start, n, in, work, use_deposit);
        }
        done = start + static_cast<size_t>(n);
    }
    in.finish();
    std::free(own_work);
    for (int i = 0; i < d->channels && done < samples; i++)
        std::memset(d->channel_samples[i] + done, 0, (samples - done) * sizeof(int16_t));

    if (levels > 0) {
        // One transform scratch for all channels: first touches of memory
        // cost more than reusing it.
        int16_t *transform_work = static_cast<int16_t *>(
            wv_alloc_large(wv_transform_work_size(d->width, d->height, levels) * sizeof(int16_t)));
        if (!transform_work)
            return fail();
        for (int i = 0; i < d->channels; i++) {
            wv_scatter_coefficients(d->channel_samples[i], d->width, d->height, levels,
                                    d->ll_count, lists, scratch);
            wv_inverse_transform_with(scratch, d->width, d->height, levels, transform_work);
            int16_t *finished = scratch;
            scratch = d->channel_samples[i];
            d->channel_samples[i] = finished;
        }
        std::free(transform_work);
    }
    std::free(scratch);
    wv_free_index_lists(lists, levels);
    return d;
}

}  // extern "C"

