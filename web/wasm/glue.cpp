// The module's exports: zel.h's decoding side in shapes that JavaScript reads
// without 64-bit integers or structure layouts, plus the picture as RGBA with
// the viewer's channel-to-colour table.
#include <cstdlib>
#include <cstring>

#include "zel.h"

#ifdef __wasm_simd128__
#include <wasm_simd128.h>
#endif

namespace {

// A decode's outcome; JavaScript reads it through the zelw_result_* calls
// below, so its layout is free to change.
struct zelw_result {
    int32_t status;
    int32_t width, height, channels, ycbcr, levels;
    uint8_t *rgba;     // width x height x 4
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
}

// 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA, more: the first three as RGB.
void to_rgba(const zel_picture &p, uint8_t *rgba)
{
    const int n = p.channels;
    const int g = n >= 3 ? 1 : 0, b = n >= 3 ? 2 : 0;
    for (int y = 0; y < p.height; y++) {
        const uint8_t *src = p.pixels + y * p.stride;
        uint8_t *dst = rgba + static_cast<size_t>(y) * p.width * 4;
        if (n == 3) {
            int x = 0;
#ifdef __wasm_simd128__
            // Sixteen pixels at a time: 48 bytes of RGB spread into 64 of RGBA.
            const v128_t alpha = wasm_i32x4_splat(static_cast<int32_t>(0xFF000000u));
            for (; x + 16 <= p.width; x += 16) {
                const v128_t a = wasm_v128_load(src + 3 * x), b = wasm_v128_load(src + 3 * x + 16),
                             c = wasm_v128_load(src + 3 * x + 32);
                uint8_t *o = dst + 4 * x;
                wasm_v128_store(o, wasm_v128_or(alpha, wasm_i8x16_shuffle(a, a, 0, 1, 2, 0, 3, 4, 5, 0,
                                                    6, 7, 8, 0, 9, 10, 11, 0)));
                wasm_v128_store(o + 16, wasm_v128_or(alpha, wasm_i8x16_shuffle(a, b, 12, 13, 14, 0, 15, 16,
                                                    17, 0, 18, 19, 20, 0, 21, 22, 23, 0)));
                wasm_v128_store(o + 32, wasm_v128_or(alpha, wasm_i8x16_shuffle(b, c, 8, 9, 10, 0, 11, 12,
                                                    13, 0, 14, 15, 16, 0, 17, 18, 19, 0)));
                wasm_v128_store(o + 48, wasm_v128_or(alpha, wasm_i8x16_shuffle(c, c, 4, 5, 6, 0, 7, 8, 9,
                                                    0, 10, 11, 12, 0, 13, 14, 15, 0)));
            }
#endif
            for (; x < p.width; x++) {
                dst[4 * x] = src[3 * x];
                dst[4 * x + 1] = src[3 * x + 1];
                dst[4 * x + 2] = src[3 * x + 2];
                dst[4 * x + 3] = 255;
            }
        } else if (n == 4) {
            std::memcpy(dst, src, static_cast<size_t>(p.width) * 4);
        } else {
            for (int x = 0; x < p.width; x++) {
                const uint8_t *s = src + x * n;
                dst[4 * x] = s[0];
                dst[4 * x + 1] = s[g];
                dst[4 * x + 2] = s[b];
                dst[4 * x + 3] = n == 2 ? s[1] : 255;
            }
        }
    }
}

}  // namespace

extern "C" {

const char *zelw_version(void) { return zel_version(); }

const char *zelw_status_text(int status) { return zel_status_text(static_cast<zel_status>(status)); }

// Fills out[0..7] (width, height, channels, ycbcr, levels, padded width and
// height, header bits) and returns the status.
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
zelw_result *zelw_decode(const uint8_t *data, size_t size, double max_bits, int reduction,
                         double max_picture_samples, int want_samples)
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
    zel_picture pic;
    s = zel_decode(data, size, &opt, &pic);
    if (s == ZEL_OK) {
        r->rgba = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(pic.width) * pic.height * 4));
        if (!r->rgba) {
            s = ZEL_OUT_OF_MEMORY;
        } else {
            to_rgba(pic, r->rgba);
            r->width = pic.width;
            r->height = pic.height;
            r->channels = pic.channels;
            r->ycbcr = info.ycbcr;
            r->levels = info.levels;
            if (want_samples) {
                r->samples = pic.pixels;  // handed over; freed with the record
                pic.pixels = nullptr;
            }
        }
        zel_picture_free(&pic);
    }
    r->status = s;
    if (s != ZEL_OK) {
        std::free(r->rgba);
        r->rgba = nullptr;
    }
    return r;
}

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

void zelw_result_free(zelw_result *r)
{
    if (!r)
        return;
    std::free(r->rgba);
    std::free(r->samples);
    std::free(r);
}

}  // extern "C"
