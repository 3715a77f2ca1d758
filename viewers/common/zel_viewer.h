// What the Qt plug-in and the gdk-pixbuf loader share: how a picture of any
// channel count is shown, the reduction for a wanted size, the size limit,
// and saving with the library's quality, a PSNR and a size cap.  Header only, on zel.h alone.
#ifndef ZEL_VIEWER_H
#define ZEL_VIEWER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zel.h"

namespace zelview {

// The most reduced decode that still covers the wanted size (halvings of the
// real size, floored as the decoder does), within the stream's levels.
inline int reduction_for(const zel_info &info, int want_w, int want_h)
{
    int r = 0;
    while (r + 1 <= info.levels - 1 && (info.width >> (r + 1)) >= want_w && (info.height >> (r + 1)) >= want_h &&
           (info.width >> (r + 1)) >= 1 && (info.height >> (r + 1)) >= 1)
        r++;
    return r;
}

// Samples of the decoded picture at a reduction (real size, halved and
// floored as the decoder does), as ZEL_DEFAULT_MAX_SAMPLES counts them.
inline int64_t picture_samples(const zel_info &info, int reduction)
{
    const int64_t w = info.width >> reduction, h = info.height >> reduction;
    return (w > 0 ? w : 1) * (h > 0 ? h : 1) * info.channels;
}

// Planes are the smallest powers of two that hold the picture: a header with
// larger ones (which cost up to thousands of times what the picture is
// worth) is refused as damaged.
inline bool planes_fit(const zel_info &info)
{
    auto fits = [](int real, int padded) { return padded >= real && (padded == 1 || padded / 2 < real); };
    return fits(info.width, info.padded_width) && fits(info.height, info.padded_height);
}

// The most bytes a stream of this header can need: 4 bytes a coded sample and
// room to spare.  A longer file is refused rather than held in memory.
inline int64_t stream_bound(const zel_info &info)
{
    return int64_t(info.padded_width) * info.padded_height * info.channels * 4 + (int64_t(1) << 20);
}

// How a stream's channels are shown: 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA;
// more are planes of unknown meaning, of which the first three are shown as RGB.
inline int shown_channels(int channels) { return channels >= 5 ? 3 : channels; }
inline bool has_alpha(int channels) { return channels == 2 || channels == 4; }

// One row of a decoded picture as RGB or RGBA (out_channels 3 or 4).
inline void row_to_rgb(const uint8_t *src, int width, int channels, uint8_t *dst, int out_channels)
{
    for (int x = 0; x < width; x++, src += channels, dst += out_channels) {
        uint8_t r, g, b, a = 255;
        switch (channels) {
        case 1: r = g = b = src[0]; break;
        case 2:
            r = g = b = src[0];
            a = src[1];
            break;
        case 4:
            r = src[0];
            g = src[1];
            b = src[2];
            a = src[3];
            break;
        default:
            r = src[0];
            g = src[1];
            b = src[2];
            break;
        }
        dst[0] = r;
        dst[1] = g;
        dst[2] = b;
        if (out_channels == 4)
            dst[3] = a;
    }
}

// What a writer was asked for.  Without anything: quality ZEL_DEFAULT_QUALITY.
struct SaveSettings {
    int quality = 0;        // 1..100; 0 = not given
    double psnr = -1;       // dB; 0 = lossless; below 0 = not given (wins over the quality)
    int64_t max_bytes = 0;  // a cap on the size, alone or with a quality or PSNR
};

inline void set_quality(zel_encode_options &opt, const SaveSettings &s)
{
    // A PSNR of 0 is lossless: the options' default.
    if (s.psnr > 0)
        opt.target_psnr = s.psnr;
    else if (s.psnr < 0 && s.quality > 0)
        opt.quality = s.quality;
    else if (s.psnr < 0 && s.max_bytes <= 0)
        opt.quality = ZEL_DEFAULT_QUALITY;
}

// Encodes for saving.  With a quality or PSNR and a size, the quality is
// coded first and the size is a cap: a stream above it is coded again to
// fit, so neither more bytes nor a better quality than asked come out.
inline zel_status encode_for_saving(const zel_image &pic, const SaveSettings &s, uint8_t **data, size_t *size)
{
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    opt.threads = pic.channels < 4 ? pic.channels : 4;
    set_quality(opt, s);
    const bool capped_only = s.psnr < 0 && s.quality <= 0 && s.max_bytes > 0;
    if (capped_only)
        opt.max_bytes = s.max_bytes;
    zel_status st = zel_encode(&pic, &opt, data, size);
    if (st == ZEL_OK && !capped_only && s.max_bytes > 0 && *size > static_cast<uint64_t>(s.max_bytes)) {
        zel_free(*data);
        zel_encode_options_init(&opt);
        opt.threads = pic.channels < 4 ? pic.channels : 4;
        opt.max_bytes = s.max_bytes;
        st = zel_encode(&pic, &opt, data, size);
    }
    return st;
}

}  // namespace zelview

#endif
