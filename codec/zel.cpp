// The image-level API: headers, decoding to interleaved 8-bit pictures
// (the incremental decoder is zel_progressive.cpp, encoding zel_encode.cpp).  Glue over the stages:
// the colour flag, YCbCr, clamping; the pixels are zeltool's.
#include "zel.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bitstream.h"
#include "header_fields.h"
#include "internal.h"
#include "parallel.h"
#include "zel_version.h"

namespace {

bool wv_read_options(const zel_decode_options *caller, zel_decode_options &own)
{
    return wv_read_sized(caller, own, zel_decode_options_init_sized);
}

struct parsed_header {
    zel_info info;
    wv_header h;
};

// The decoder's own header reader over the bytes there are.
zel_status parse_header(const uint8_t *data, size_t size, parsed_header *out)
{
    std::memset(out, 0, sizeof *out);
    if (!data && size > 0)
        return ZEL_INVALID_ARGUMENT;
    if (size == 0)
        return ZEL_NEED_MORE_DATA;
    bit_file *f = wv_bits_open(data, "rm", static_cast<int64_t>(size) * 8);
    if (!f)
        return ZEL_OUT_OF_MEMORY;
    zel_info &info = out->info;
    info.ycbcr = bit_read1(f);
    int bits = 0;
    const wv_header_status st = wv_take_header(f, &out->h, &bits);
    bit_close(f, nullptr);
    switch (st) {
    case wv_header_status::ok: break;
    case wv_header_status::need_more_data: return ZEL_NEED_MORE_DATA;
    case wv_header_status::invalid:
    case wv_header_status::inconsistent: return ZEL_INVALID_STREAM;
    }
    const wv_header &h = out->h;
    info.width = h.real_width;
    info.height = h.real_height;
    info.channels = h.channels;
    info.padded_width = h.width;
    info.padded_height = h.height;
    info.levels = h.block_count - 1;
    info.header_bits = 1 + bits;
    info.complete = -1;  // the header says nothing of the blocks
    return ZEL_OK;
}

zel_status status_of(wv_decode_status s)
{
    switch (s) {
    case wv_decode_status::ok: return ZEL_OK;
    case wv_decode_status::invalid_stream: return ZEL_INVALID_STREAM;
    case wv_decode_status::too_large: return ZEL_TOO_LARGE;
    case wv_decode_status::out_of_memory: return ZEL_OUT_OF_MEMORY;
    }
    return ZEL_OUT_OF_MEMORY;
}

// More threads than this do not pay for their start in one decode.
constexpr int max_decode_threads = 64;
// Pixels a thread is started for at least.
constexpr int64_t thread_samples = int64_t(1) << 17;

}  // namespace

extern "C" {

const char *zel_version(void) { return ZEL_VERSION_TEXT; }

const char *zel_status_text(zel_status status)
{
    switch (status) {
    case ZEL_OK: return "success";
    case ZEL_NEED_MORE_DATA: return "the data ends inside the ZEL header";
    case ZEL_INVALID_ARGUMENT: return "invalid argument";
    case ZEL_INVALID_STREAM: return "not a valid ZEL stream";
    case ZEL_TOO_LARGE: return "picture too large";
    case ZEL_OUT_OF_MEMORY: return "out of memory";
    case ZEL_CANNOT_MEET_TARGET: return "the size or quality target cannot be met";
    case ZEL_CANCELLED: return "cancelled";
    }
    // Reached by values outside the enum, which a C caller can pass.
    return "unknown status";
}

// Frees the pixels but not the structure, which stays the caller's. Clearing it means a second
// call only frees null.
void zel_picture_free(zel_picture *picture)
{
    if (!picture)
        return;
    std::free(picture->pixels);
    std::memset(picture, 0, sizeof *picture);
}

// Releases the stream buffers that zel_encode hands out.
void zel_free(void *data) { std::free(data); }

zel_status zel_select_kernels(zel_kernels kernels)
{
    unsigned mask;
    switch (kernels) {
    case ZEL_KERNELS_BEST: mask = WV_DSP_ALL; break;
    case ZEL_KERNELS_PORTABLE: mask = WV_DSP_FAST; break;
    case ZEL_KERNELS_PLAIN: mask = 0; break;
    default: return ZEL_INVALID_ARGUMENT;
    }
    return wv_dsp_choose(mask) ? ZEL_OK : ZEL_INVALID_ARGUMENT;
}

zel_status zel_read_info(const uint8_t *data, size_t size, zel_info *info)
{
    if (!info)
        return ZEL_INVALID_ARGUMENT;
    parsed_header h;
    // parse_header can return before it clears h, so h.info is copied only on success and the
    // caller otherwise gets zeros.
    const zel_status s = parse_header(data, size, &h);
    *info = s == ZEL_OK ? h.info : zel_info{};
    return s;
}

int zel_planes_tight(const zel_info *info)
{
    if (!info)
        return 0;
    auto fits = [](int real, int padded) { return padded >= real && (padded == 1 || padded / 2 < real); };
    return fits(info->width, info->padded_width) && fits(info->height, info->padded_height);
}

void zel_decode_options_init_sized(zel_decode_options *options, size_t size)
{
    zel_decode_options d;
    std::memset(&d, 0, sizeof d);
    d.max_picture_samples = ZEL_DEFAULT_MAX_SAMPLES;
    d.tight_planes = 1;
    wv_write_sized(options, size, d);
}

}  // extern "C"

namespace {

// What a decode will give, from the header: the checks before any allocation.
struct decode_plan {
    parsed_header h;
    zel_decode_options own;  // the caller's options as this library's record
    const zel_decode_options *opt = &own;
    int reduction;
    zel_picture shape;  // pixels null
};

zel_status plan_decode(const uint8_t *data, size_t size, const zel_decode_options *options, decode_plan &p)
{
    if (!wv_read_options(options, p.own))
        return ZEL_INVALID_ARGUMENT;
    const zel_decode_options *opt = p.opt;
    if (opt->max_bits < 0 || opt->max_samples < 0 || opt->max_picture_samples < 0 || opt->threads < 0)
        return ZEL_INVALID_ARGUMENT;
    zel_status s = parse_header(data, size, &p.h);
    if (s != ZEL_OK)
        return s;
    const zel_info &info = p.h.info;
    if (opt->tight_planes && !zel_planes_tight(&info))
        return ZEL_INVALID_STREAM;
    const int bytes = wv_format_channels(opt->format, info.channels);
    if (bytes == 0)
        return ZEL_INVALID_ARGUMENT;
    if (opt->max_bits > 0 && opt->max_bits < info.header_bits)
        return ZEL_NEED_MORE_DATA;

    const int a = p.reduction = wv_decode_reduction(p.h.h, opt->reduction);
    const uint64_t samples = static_cast<uint64_t>(info.channels) * (static_cast<uint64_t>(info.padded_width) >> a) *
                             (static_cast<uint64_t>(info.padded_height) >> a);
    const uint64_t picture_samples = static_cast<uint64_t>(info.channels) * (static_cast<uint64_t>(info.width) >> a) *
                                     (static_cast<uint64_t>(info.height) >> a);
    if ((opt->max_samples > 0 && samples > static_cast<uint64_t>(opt->max_samples)) ||
        (opt->max_picture_samples > 0 && picture_samples > static_cast<uint64_t>(opt->max_picture_samples)))
        return ZEL_TOO_LARGE;
    // A side the encoder never makes (at most half its padded size) can
    // reduce to nothing; the picture keeps its first pixel.
    p.shape = zel_picture{};
    p.shape.width = info.width >> a > 0 ? info.width >> a : 1;
    p.shape.height = info.height >> a > 0 ? info.height >> a : 1;
    p.shape.channels = bytes;
    p.shape.stride = static_cast<ptrdiff_t>(p.shape.width) * bytes;
    return ZEL_OK;
}

// Decodes a planned picture into pixels (rows stride bytes apart), or into
// new memory when pixels is null (*allocated then holds it).
zel_status run_decode(const uint8_t *data, size_t size, const decode_plan &p, uint8_t *pixels, size_t stride,
                      uint8_t **allocated)
{
    const zel_decode_options *opt = p.opt;
    // The read budget is the data, or the caller's prefix of it.
    int64_t bits = static_cast<int64_t>(size) * 8;
    if (opt->max_bits > 0 && opt->max_bits < bits)
        bits = opt->max_bits;
    bit_file *f = wv_bits_open(data, "rm", bits);
    if (!f)
        return ZEL_OUT_OF_MEMORY;
    const int ycbcr = bit_read1(f);
    // Threads that cannot be started leave fewer workers, never a failure;
    // a small picture is not worth starting many.
    int threads = opt->threads < max_decode_threads ? opt->threads : max_decode_threads;
    const int64_t worth = 1 + static_cast<int64_t>(p.shape.width) * p.shape.height / thread_samples;
    threads = threads < worth ? threads : static_cast<int>(worth);
    std::unique_ptr<wv_workers> workers;
    if (threads > 1) {
        try {
            workers.reset(new wv_workers(threads));
        } catch (const std::bad_alloc &) {
        }
    }
    // Pixels of our own are had first, to hold the decoder's scratch too.
    const size_t bytes = stride * static_cast<size_t>(p.shape.height);
    std::unique_ptr<uint8_t, void (*)(void *)> own(pixels ? nullptr : static_cast<uint8_t *>(wv_alloc_large(bytes)),
                                                   std::free);
    if (!pixels && !own) {
        bit_close(f, nullptr);
        return ZEL_OUT_OF_MEMORY;
    }
    wv_decode_status why;
    wv_decoded_channels *d = wv_decode_channels(p.reduction, f, workers.get(), &why, own.get(), own ? bytes : 0);
    // Every bit asked for past the budget spends it below 0: some block read
    // was cut.  A reduction does not read the finest blocks, which may be.
    const int complete = f->bit_count < 0 ? 0 : p.reduction > 0 ? -1 : 1;
    bit_close(f, nullptr);
    if (!d)
        return status_of(why);

    const int w = p.shape.width, hgt = p.shape.height, n = d->channels;
    const size_t pitch = static_cast<size_t>(d->width);
    if (own) {
        // In huge pages where the system has them: the first touch of fresh
        // memory is a good part of a fast decode (std::free releases it).
        pixels = *allocated = own.release();
    }
    // Colour and pixels in bands of rows, each while its rows are in the cache.
    constexpr int band = 16;
    const int format = opt->format;
    wv_parallel(workers.get(), (hgt + band - 1) / band, [&](int i, int) {
        const int y0 = i * band, y1 = y0 + band < hgt ? y0 + band : hgt;
        if (ycbcr && n >= 3)
            for (int y = y0; y < y1; y++)
                wv_ycbcr_to_rgb(w, d->channel_samples[0] + y * pitch, d->channel_samples[1] + y * pitch,
                                d->channel_samples[2] + y * pitch);
        wv_emit_rows(d->channel_samples, n, pitch, w, y0, y1, format, pixels, stride);
    });
    wv_done_decode_channels(d);
    if (opt->info) {
        *opt->info = p.h.info;
        opt->info->complete = complete;
    }
    return ZEL_OK;
}

}  // namespace

extern "C" {

zel_status zel_decoded_shape(const uint8_t *data, size_t size, const zel_decode_options *options, zel_picture *shape)
{
    if (!shape)
        return ZEL_INVALID_ARGUMENT;
    std::memset(shape, 0, sizeof *shape);
    decode_plan p;
    const zel_status s = plan_decode(data, size, options, p);
    if (s == ZEL_OK)
        *shape = p.shape;
    return s;
}

zel_status zel_decode(const uint8_t *data, size_t size, const zel_decode_options *options, zel_picture *out)
{
    if (!out)
        return ZEL_INVALID_ARGUMENT;
    std::memset(out, 0, sizeof *out);
    decode_plan p;
    zel_status s = plan_decode(data, size, options, p);
    if (s != ZEL_OK)
        return s;
    uint8_t *pixels = nullptr;
    s = run_decode(data, size, p, nullptr, static_cast<size_t>(p.shape.stride), &pixels);
    if (s != ZEL_OK)
        return s;
    *out = p.shape;
    out->pixels = pixels;
    return ZEL_OK;
}

zel_status zel_decode_into(const uint8_t *data, size_t size, const zel_decode_options *options, uint8_t *pixels,
                           ptrdiff_t stride, size_t buffer_size, zel_picture *shape)
{
    if (shape)
        std::memset(shape, 0, sizeof *shape);
    decode_plan p;
    zel_status s = plan_decode(data, size, options, p);
    if (s != ZEL_OK)
        return s;
    const uint64_t row = static_cast<uint64_t>(p.shape.stride);
    if (!pixels || stride < p.shape.stride ||
        static_cast<uint64_t>(stride) * static_cast<uint64_t>(p.shape.height - 1) + row > buffer_size)
        return ZEL_INVALID_ARGUMENT;
    s = run_decode(data, size, p, pixels, static_cast<size_t>(stride), nullptr);
    if (s == ZEL_OK && shape)
        *shape = p.shape;
    return s;
}

}  // extern "C"

zel_status wv_decode_rgba(const uint8_t *data, size_t size, const zel_decode_options *options, zel_picture *out)
{
    zel_decode_options rgba;
    if (!wv_read_options(options, rgba))
        return ZEL_INVALID_ARGUMENT;
    rgba.format = ZEL_FORMAT_RGBA;
    return zel_decode(data, size, &rgba, out);
}
