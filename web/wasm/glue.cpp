// The module's exports: zel.h's decoding side in shapes that JavaScript reads
// without 64-bit integers or structure layouts, plus the picture as RGBA with
// the viewer's channel-to-colour table.
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "zel.h"

namespace {

// A decode's outcome; JavaScript reads it through the zelw_result_* calls
// below, so its layout is free to change.
struct zelw_result {
    int32_t status;
    int32_t width, height, channels, ycbcr, levels;
    uint8_t *rgba;     // width x height x 4, the viewers' channel table
    uint8_t *samples;  // zel_decode's interleaved channels, when asked for
};

void fill_info(const zel_info &info, int32_t *out)
{
    out[0] = info.width;
    out[1] = info.height;
    out[2] = info.channels;
    out[3] = info.ycbcr;
    out[4] = info.levels;
    out[5] = info.padded_width;
    out[6] = info.padded_height;
    out[7] = info.header_bits;
    out[8] = zel_planes_tight(&info);
}

}  // namespace

extern "C" {

const char *zelw_version(void) { return zel_version(); }

const char *zelw_status_text(int status) { return zel_status_text(static_cast<zel_status>(status)); }

// Fills out[0..8] (width, height, channels, ycbcr, levels, padded width and
// height, header bits, planes tight) and returns the status.
int zelw_read_info(const uint8_t *data, size_t size, int32_t *out)
{
    zel_info info;
    const zel_status s = zel_read_info(data, size, &info);
    fill_info(info, out);
    return s;
}

// A new result record (NULL only when even that cannot be had); its status
// says whether the pictures are there.  max_bits and max_picture_samples are
// doubles so that callers need no 64-bit integers; 0 means no limit.
zelw_result *zelw_decode(const uint8_t *data, size_t size, double max_bits, int reduction, double max_picture_samples,
                         int want_samples)
{
    zelw_result *r = static_cast<zelw_result *>(std::calloc(1, sizeof(zelw_result)));
    if (!r)
        return nullptr;
    zel_info info;
    zel_status s = zel_read_info(data, size, &info);
    if (s != ZEL_OK) {
        r->status = s;
        return r;
    }
    const int levels = info.levels > 0 ? info.levels : 1;
    const int a = reduction < 0 ? 0 : reduction > levels - 1 ? levels - 1 : reduction;
    // The real picture after the reduction, checked before anything is allocated.
    const double samples = static_cast<double>(info.width >> a) * (info.height >> a) * info.channels;
    if (max_picture_samples > 0 && samples > max_picture_samples) {
        r->status = ZEL_TOO_LARGE;
        r->width = info.width >> a;
        r->height = info.height >> a;
        r->channels = info.channels;
        return r;
    }
    zel_decode_options opt;
    zel_decode_options_init(&opt);
    opt.max_bits = max_bits > 0 ? static_cast<int64_t>(max_bits) : 0;
    opt.reduction = a;
    opt.max_picture_samples = static_cast<int64_t>(max_picture_samples);
    // The decoder writes RGBA itself: the page's one copy is into its ImageData.
    zel_picture pic;
    s = wv_decode_rgba(data, size, &opt, &pic);
    if (s == ZEL_OK) {
        r->rgba = pic.pixels;  // handed over; freed with the record
        r->width = pic.width;
        r->height = pic.height;
        r->channels = info.channels;
        r->ycbcr = info.ycbcr;
        r->levels = info.levels;
        if (want_samples) {
            zel_picture channels;
            s = zel_decode(data, size, &opt, &channels);
            r->samples = channels.pixels;
        }
    }
    r->status = s;
    if (s != ZEL_OK) {
        std::free(r->rgba);
        r->rgba = nullptr;
    }
    return r;
}

// A stream decoded as it arrives (zel_decoder): the blocks of earlier
// pictures are kept, so the one at the end costs its last blocks, placement
// and the transform.  NULL without memory.
zel_decoder *zelw_decoder_create(void) { return zel_decoder_create(nullptr); }

int zelw_decoder_append(zel_decoder *d, const uint8_t *data, size_t size) { return zel_decoder_append(d, data, size); }

// The header of what was appended, as zelw_read_info gives it.
int zelw_decoder_read_info(zel_decoder *d, int32_t *out)
{
    zel_info info;
    const zel_status s = zel_decoder_info(d, &info);
    fill_info(info, out);
    return s;
}

// Decodes ahead the blocks that are whole, at that reduction.
int zelw_decoder_advance(zel_decoder *d, int reduction)
{
    zel_decode_options opt;
    zel_decode_options_init(&opt);
    opt.reduction = reduction;
    opt.format = ZEL_FORMAT_RGBA;
    zel_decoder_set_options(d, &opt);
    return zel_decoder_advance(d);
}

// The picture of what was appended, as zelw_decode gives it (RGBA only).
zelw_result *zelw_decoder_picture(zel_decoder *d, int reduction, double max_picture_samples)
{
    zelw_result *r = static_cast<zelw_result *>(std::calloc(1, sizeof(zelw_result)));
    if (!r)
        return nullptr;
    zel_info info;
    zel_decode_options opt;
    zel_decode_options_init(&opt);
    opt.reduction = reduction < 0 ? 0 : reduction;
    opt.max_picture_samples = static_cast<int64_t>(max_picture_samples);
    opt.format = ZEL_FORMAT_RGBA;
    zel_decoder_set_options(d, &opt);
    zel_picture pic;
    r->status = zel_decoder_picture(d, &pic);
    if (r->status == ZEL_OK && zel_decoder_info(d, &info) != ZEL_OK)
        r->status = ZEL_INVALID_STREAM;
    if (r->status == ZEL_OK) {
        r->rgba = pic.pixels;
        r->width = pic.width;
        r->height = pic.height;
        r->channels = info.channels;
        r->ycbcr = info.ycbcr;
        r->levels = info.levels;
    }
    return r;
}

void zelw_decoder_destroy(zel_decoder *d) { zel_decoder_destroy(d); }

int zelw_result_status(const zelw_result *r) { return r->status; }
int zelw_result_width(const zelw_result *r) { return r->width; }
int zelw_result_height(const zelw_result *r) { return r->height; }
int zelw_result_channels(const zelw_result *r) { return r->channels; }
int zelw_result_ycbcr(const zelw_result *r) { return r->ycbcr; }
uint8_t *zelw_result_rgba(const zelw_result *r) { return r->rgba; }
uint8_t *zelw_result_samples(const zelw_result *r) { return r->samples; }

// The blocks of a stream or prefix (NULL only without memory); read through
// the zelw_layout_* calls, entries by index in stream order.
struct zelw_layout {
    int32_t status;
    zel_layout layout;
};

zelw_layout *zelw_read_layout(const uint8_t *data, size_t size)
{
    zelw_layout *r = static_cast<zelw_layout *>(std::calloc(1, sizeof(zelw_layout)));
    if (r)
        r->status = zel_read_layout(data, size, &r->layout);
    return r;
}

int zelw_layout_status(const zelw_layout *r) { return r->status; }
int zelw_layout_complete(const zelw_layout *r) { return r->layout.info.complete; }
int zelw_layout_count(const zelw_layout *r) { return r->layout.count; }
int zelw_layout_block(const zelw_layout *r, int i) { return r->layout.blocks[i].block; }
int zelw_layout_channel(const zelw_layout *r, int i) { return r->layout.blocks[i].channel; }
int zelw_layout_level(const zelw_layout *r, int i) { return r->layout.blocks[i].level; }
int zelw_layout_quantiser(const zelw_layout *r, int i) { return r->layout.blocks[i].quantiser; }
double zelw_layout_bit_offset(const zelw_layout *r, int i)
{
    return static_cast<double>(r->layout.blocks[i].bit_offset);
}
double zelw_layout_bit_length(const zelw_layout *r, int i) { return static_cast<double>(r->layout.blocks[i].bits); }
int zelw_layout_whole(const zelw_layout *r, int i) { return r->layout.blocks[i].whole; }

void zelw_layout_free(zelw_layout *r)
{
    if (!r)
        return;
    zel_layout_free(&r->layout);
    std::free(r);
}

// zel_decode_wait with doubles for the counts (JavaScript has no 64-bit
// integers to pass).
double zelw_decode_wait(double bytes, double decoded_bits, double elapsed, double decode_seconds, int finished,
                        int header_bits, int levels_whole, int shown_levels_whole, int resized, double rest_seconds,
                        double next_decode_seconds)
{
    zel_schedule s;
    zel_schedule_init(&s);
    s.bytes = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
    s.decoded_bits = decoded_bits > 0 ? static_cast<uint64_t>(decoded_bits) : 0;
    s.elapsed = elapsed;
    s.decode_seconds = decode_seconds;
    s.finished = finished;
    s.header_bits = header_bits;
    s.levels_whole = levels_whole;
    s.shown_levels_whole = shown_levels_whole;
    s.resized = resized;
    s.rest_seconds = rest_seconds;
    s.next_decode_seconds = next_decode_seconds;
    return zel_decode_wait(&s);
}

void zelw_result_free(zelw_result *r)
{
    if (!r)
        return;
    std::free(r->rgba);
    std::free(r->samples);
    std::free(r);
}

}  // extern "C"
