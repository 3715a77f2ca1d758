// The incremental decoder: a stream appended as it arrives, and a picture of
// it at any time.  Every block that was whole in the data at some picture
// keeps its coefficients, so that the next picture decodes only the blocks
// that arrived since, then places and transforms all of them; its pixels are
// those of zel_decode of the same bytes.
#include <cstdlib>
#include <cstring>
#include <new>

#include "bitstream.h"
#include "decoder_kernels.h"
#include "internal.h"
#include "zel.h"

namespace {

// Memory that only grows (malloc's, for a small page module); what is added
// is zeroed on request.
template <typename T> struct growing {
    T *p = nullptr;
    size_t n = 0;  // elements
    growing() = default;
    growing(const growing &) = delete;
    growing &operator=(const growing &) = delete;
    ~growing() { std::free(p); }
    bool reserve(size_t want, bool zero)
    {
        if (want <= n)
            return true;
        T *q = static_cast<T *>(std::realloc(p, want * sizeof(T)));
        if (!q)
            return false;
        if (zero)
            std::memset(q + n, 0, (want - n) * sizeof(T));
        p = q;
        n = want;
        return true;
    }
};

// The decoder's buffers for one picture size, kept between pictures.
struct picture_scratch {
    growing<int16_t> plane, coarse1, coarse0, halves;
};

}  // namespace

struct zel_decoder {
    zel_decode_options options;
    growing<uint8_t> data;  // data.n is its room; size the bytes appended
    size_t size = 0;
    // Known once the header is in.
    bool have_header = false;
    wv_header h{};
    int64_t first_bit = 0;  // the first block's first bit
    // The coefficients of every channel in storage order, as many as a
    // picture at keep_reduction holds (any smaller picture uses a prefix).
    int keep_reduction = -1;
    growing<int16_t> storage[wv_max_channels];
    // Where the blocks kept end, in stream order: block b of channel c is
    // b * channels + c.
    int64_t kept_end[wv_max_blocks * wv_max_channels];
    size_t kept = 0;
    growing<uint64_t> work;  // a block's bitmaps
    // The first block not kept, as far as its planes were wholly in at its
    // last try, and its first two bitmaps after them.
    size_t progress_block = SIZE_MAX;
    int progress_n = 0;
    wv_block_progress progress;
    growing<uint64_t> saved;
    picture_scratch scratch;
    // The stream-order index and the data's bits when a block was last
    // tried and found cut (ahead of a picture).
    size_t tried_block = SIZE_MAX;
    int64_t tried_bits = 0;
};

namespace {

bool read_options(const zel_decode_options *caller, zel_decode_options &own)
{
    return wv_read_sized(caller, own, zel_decode_options_init_sized);
}

bool read_header(zel_decoder &d)
{
    if (d.have_header)
        return true;
    bit_file *f = wv_bits_open(d.data.p, "rm", static_cast<int64_t>(d.size) * 8);
    if (!f)
        return false;
    bit_read1(f);
    int bits = 0;
    const wv_header_status st = wv_take_header(f, &d.h, &bits);
    bit_close(f, nullptr);
    if (st != wv_header_status::ok)
        return false;
    d.have_header = true;
    d.first_bit = 1 + bits;
    return true;
}

// The geometry of a picture at reduction a.
struct geometry {
    int a, levels, W, H;
    int coded_blocks;  // blocks read at this reduction
    wv_level_grid grids[wv_max_side_log2 + 1];

    geometry(const wv_header &h, int reduction) : grids{}
    {
        a = wv_decode_reduction(h, reduction);
        levels = wv_levels(h.width, h.height) - a;
        W = h.width >> a;
        H = h.height >> a;
        coded_blocks = h.block_count - a;
        for (int n = 1; n <= levels; n++)
            grids[n] = wv_grid_of_level(h.width, h.real_width, h.height, h.real_height, n, a);
    }
    size_t samples() const { return static_cast<size_t>(W) * static_cast<size_t>(H); }
    // Block b's coefficients and where they start in storage order.
    size_t block_size(const wv_header &h, int b) const
    {
        return b == 0 ? static_cast<size_t>(h.ll_count) : 3 * grids[levels + 1 - b].inside();
    }
    size_t block_start(const wv_header &h, int b) const
    {
        return b == 0 ? 0 : static_cast<size_t>(h.ll_count) << (2 * (b - 1));
    }
};

// Whether the blocks are kept for pictures at g's size: the kept
// coefficients and the picture's planes take about twice what a one-shot
// decode does, which must stay within the decoder's budget (a picture near
// it is decoded whole each time instead).
bool keeps_blocks(const zel_decoder &d, const geometry &g)
{
    return 2 * wv_decode_memory(d.h, g.a) <= wv_max_decode_bytes;
}

// Storage for pictures down to reduction a: grows, keeping what is decoded
// (a larger picture's storage order starts with a smaller one's).
bool keep_for(zel_decoder &d, const geometry &g)
{
    if (d.keep_reduction >= 0 && d.keep_reduction <= g.a)
        return true;
    for (int c = 0; c < d.h.channels; c++)
        if (!d.storage[c].reserve(g.samples(), true))
            return false;
    size_t largest = 0;
    for (int b = 0; b < g.coded_blocks; b++)
        largest = g.block_size(d.h, b) > largest ? g.block_size(d.h, b) : largest;
    if (!d.work.reserve(wv_block_work_words(static_cast<int>(largest)) + 1, false) ||
        !d.saved.reserve(2 * ((largest + 63) / 64) + 1, false))
        return false;
    d.keep_reduction = g.a;
    d.progress_block = SIZE_MAX;
    return true;
}

// What reading a block found.
enum class block_read { whole, cut, failed };

// Decodes block index e (stream order, the first not kept) from its first
// bit on within a budget of `bits`: its bitmaps, going on from the planes an
// earlier try found wholly in, then (when it is whole, or always with
// samples_if_cut) its samples into storage.
block_read decode_block_at(zel_decoder &d, const geometry &g, size_t e, int64_t from, int64_t bits, bool samples_if_cut,
                           int64_t *end)
{
    const int channels = d.h.channels;
    const int b = static_cast<int>(e / static_cast<size_t>(channels)), c = static_cast<int>(e % channels);
    const int n = static_cast<int>(g.block_size(d.h, b));
    if (d.progress_block != e || d.progress_n != n) {
        d.progress_block = e;
        d.progress_n = n;
        d.progress = wv_block_progress{};
    }
    wv_block_progress &p = d.progress;
    // Opened at the byte to go on from, the bits before it in that byte
    // skipped; where the data ends there, a byte earlier (a stream holds a bit at least).
    const int64_t start = from + p.bits + (p.mark.set ? p.mark.bits : 0),
                  byte = (start >= bits ? start - 1 : start) >> 3;
    bit_file *f = wv_bits_open(d.data.p + byte, "rm", bits - byte * 8);
    if (!f)
        return block_read::failed;
    if (start > byte * 8)
        bit_read(static_cast<int>(start - byte * 8), f);
    int quantiser = 0;
    const int planes = wv_decode_block_progress(n, f, d.work.p, d.saved.p, p, &quantiser, samples_if_cut);
    bit_close(f, nullptr);
    const bool whole = p.planes >= 0 && p.whole == p.planes;
    *end = from + p.bits;
    // A cut block tried ahead of a picture costs its bitmaps only.
    if (whole || samples_if_cut)
        wv_reconstruct_words(d.work.p, n, planes, quantiser, 0, (n + 63) / 64, d.storage[c].p + g.block_start(d.h, b));
    return whole ? block_read::whole : block_read::cut;
}

// Level by level from the lowest band: each level's cells placed with their
// details into a compact plane and transformed back, the finest into plane.
void place_and_transform(const int16_t *storage, const geometry &g, picture_scratch &m, int16_t *plane,
                         const wv_dsp &dsp)
{
    if (g.levels == 0) {
        std::memcpy(plane, storage, g.samples() * sizeof(int16_t));
        return;
    }
    // Level n's approximation in coarse[n & 1] (level 1's is a quarter of the plane).
    int16_t *coarse[2] = {m.coarse0.p, m.coarse1.p};
    const size_t ll = g.grids[g.levels].cells();
    wv_level_walk(g.grids[g.levels]).place_values(storage, coarse[g.levels & 1]);
    for (int k = g.levels; k >= 1; k--) {
        const size_t start = ll << (2 * (g.levels - k));
        int16_t *out = k == 1 ? plane : coarse[(k - 1) & 1];
        wv_level_walk(g.grids[k]).place(coarse[k & 1], storage + start, g.grids[k].cells(), out);
        wv_inverse_transform_with(out, g.W >> (k - 1), g.H >> (k - 1), 1, m.halves.p, dsp);
    }
}

// The picture of the first `bits` bits at g's reduction into pixels, as
// zel_decode makes it.
zel_status make_picture(zel_decoder &d, const geometry &g, int64_t bits, int format, const zel_picture &shape,
                        uint8_t *pixels, size_t stride)
{
    const int channels = d.h.channels;
    const size_t blocks = static_cast<size_t>(g.coded_blocks) * static_cast<size_t>(channels);
    size_t e = 0;
    int64_t at = d.first_bit;
    // (Pictures read all the data, which only grows: every kept block is in.)
    while (e < d.kept && e < blocks)
        at = d.kept_end[e++];
    // Storage past the kept blocks is 0 but for the block after them, which
    // a cut try may have left behind: it is decoded again here first.  The
    // blocks after a cut one read nothing and are 0.
    for (; e < blocks && at < bits; e++) {
        int64_t end = 0;
        const block_read r = decode_block_at(d, g, e, at, bits, true, &end);
        if (r == block_read::failed)
            return ZEL_OUT_OF_MEMORY;
        if (r == block_read::cut)
            break;
        if (e == d.kept)
            d.kept_end[d.kept++] = end;
        at = end;
    }
    picture_scratch &m = d.scratch;
    if (!m.plane.reserve(static_cast<size_t>(channels) * g.samples(), false) ||
        !m.coarse1.reserve(g.samples() / 4 + 1, false) || !m.coarse0.reserve(g.samples() / 16 + 1, false) ||
        !m.halves.reserve(wv_transform_work_size(g.W, g.H, 1, 1) + 1, false))
        return ZEL_OUT_OF_MEMORY;
    const wv_dsp &dsp = wv_dsp_get();
    int16_t *planes[wv_max_channels];
    for (int c = 0; c < channels; c++) {
        planes[c] = m.plane.p + static_cast<size_t>(c) * g.samples();
        place_and_transform(d.storage[c].p, g, m, planes[c], dsp);
    }
    const int w = shape.width, hgt = shape.height;
    const size_t pitch = static_cast<size_t>(g.W);
    const int ycbcr = d.data.p[0] >> 7;
    // Colour and pixels in bands of rows, each while its rows are in the cache.
    constexpr int band = 16;
    for (int y0 = 0; y0 < hgt; y0 += band) {
        const int y1 = y0 + band < hgt ? y0 + band : hgt;
        if (ycbcr && channels >= 3)
            for (int y = y0; y < y1; y++)
                wv_ycbcr_to_rgb(w, planes[0] + y * pitch, planes[1] + y * pitch, planes[2] + y * pitch);
        wv_emit_rows(planes, channels, pitch, w, y0, y1, format, pixels, stride);
    }
    return ZEL_OK;
}

}  // namespace

extern "C" {

zel_decoder *zel_decoder_create(const zel_decode_options *options)
{
    zel_decoder *d = new (std::nothrow) zel_decoder;
    if (!d)
        return nullptr;
    if (!read_options(options, d->options)) {
        delete d;
        return nullptr;
    }
    d->options.info = nullptr;  // the caller's record may be gone by the next picture
    return d;
}

zel_status zel_decoder_set_options(zel_decoder *decoder, const zel_decode_options *options)
{
    zel_decode_options own;
    if (!decoder || !read_options(options, own))
        return ZEL_INVALID_ARGUMENT;
    own.info = nullptr;
    decoder->options = own;
    return ZEL_OK;
}

zel_status zel_decoder_append(zel_decoder *decoder, const uint8_t *data, size_t size)
{
    if (!decoder || (!data && size > 0))
        return ZEL_INVALID_ARGUMENT;
    zel_decoder &d = *decoder;
    if (size > d.data.n - d.size) {
        // Room grows by half at least: appending stays linear in the bytes.
        const size_t want = d.size + size, more = d.data.n / 2;
        if (want < d.size || !d.data.reserve(want - d.data.n < more ? d.data.n + more : want, false))
            return ZEL_OUT_OF_MEMORY;
    }
    if (size > 0)
        std::memcpy(d.data.p + d.size, data, size);
    d.size += size;
    zel_info info;
    const zel_status s = zel_read_info(decoder->data.p, decoder->size, &info);
    if (s == ZEL_OK && decoder->options.tight_planes && !zel_planes_tight(&info))
        return ZEL_INVALID_STREAM;
    return s == ZEL_INVALID_STREAM ? s : ZEL_OK;
}

zel_status zel_decoder_info(zel_decoder *decoder, zel_info *info)
{
    if (!decoder || !info)
        return ZEL_INVALID_ARGUMENT;
    return zel_read_info(decoder->data.p, decoder->size, info);
}

zel_status zel_decoder_advance(zel_decoder *decoder)
{
    if (!decoder)
        return ZEL_INVALID_ARGUMENT;
    zel_decoder &d = *decoder;
    zel_picture shape;
    zel_status s = zel_decoded_shape(d.data.p, d.size, &d.options, &shape);
    if (s != ZEL_OK)
        return s;
    if (d.options.max_bits > 0 || !read_header(d))
        return ZEL_OK;  // (a budget of the caller's: pictures decode it all)
    const geometry g(d.h, d.options.reduction);
    if (wv_decode_memory(d.h, g.a) > wv_max_decode_bytes)
        return ZEL_TOO_LARGE;
    if (!keeps_blocks(d, g))
        return ZEL_OK;
    if (!keep_for(d, g))
        return ZEL_OUT_OF_MEMORY;
    const int64_t bits = static_cast<int64_t>(d.size) * 8;
    const size_t blocks = static_cast<size_t>(g.coded_blocks) * static_cast<size_t>(d.h.channels);
    while (d.kept < blocks) {
        const size_t e = d.kept;
        const int64_t from = e == 0 ? d.first_bit : d.kept_end[e - 1];
        // A block found cut is tried again as data arrives: each try goes on
        // from where the last one found the data's end, and the picture at
        // the end of a download finds little of a long block left.
        if (e == d.tried_block && bits == d.tried_bits)
            break;
        if (from >= bits)
            break;
        int64_t end = 0;
        const block_read r = decode_block_at(d, g, e, from, bits, false, &end);
        if (r == block_read::failed)
            return ZEL_OUT_OF_MEMORY;
        if (r == block_read::cut) {
            d.tried_block = e;
            d.tried_bits = bits;
            break;
        }
        d.kept_end[d.kept++] = end;
    }
    return ZEL_OK;
}

zel_status zel_decoder_picture(zel_decoder *decoder, zel_picture *out)
{
    if (!decoder || !out)
        return ZEL_INVALID_ARGUMENT;
    std::memset(out, 0, sizeof *out);
    zel_decoder &d = *decoder;
    const zel_decode_options &opt = d.options;
    zel_picture shape;
    zel_status s = zel_decoded_shape(d.data.p, d.size, &opt, &shape);
    if (s != ZEL_OK)
        return s;
    // Threads and a caller's budget go the one-shot way: the same pixels.
    if (opt.threads > 1 || opt.max_bits > 0 || !read_header(d))
        return zel_decode(d.data.p, d.size, &opt, out);
    const geometry g(d.h, opt.reduction);
    if (wv_decode_memory(d.h, g.a) > wv_max_decode_bytes)
        return ZEL_TOO_LARGE;
    if (!keeps_blocks(d, g))
        return zel_decode(d.data.p, d.size, &opt, out);
    if (!keep_for(d, g))
        return ZEL_OUT_OF_MEMORY;
    const size_t stride = static_cast<size_t>(shape.stride);
    uint8_t *pixels = static_cast<uint8_t *>(wv_alloc_large(stride * static_cast<size_t>(shape.height)));
    if (!pixels)
        return ZEL_OUT_OF_MEMORY;
    s = make_picture(d, g, static_cast<int64_t>(d.size) * 8, opt.format, shape, pixels, stride);
    if (s != ZEL_OK) {
        std::free(pixels);
        return s;
    }
    *out = shape;
    out->pixels = pixels;
    return ZEL_OK;
}

size_t zel_decoder_size(const zel_decoder *decoder) { return decoder ? decoder->size : 0; }

void zel_decoder_destroy(zel_decoder *decoder) { delete decoder; }

}  // extern "C"
