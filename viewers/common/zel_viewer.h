// What the Qt plug-in and the gdk-pixbuf loader share: how a picture of any
// channel count is shown, the reduction for a wanted size, and saving with a
// quality, a PSNR and a size cap.  Header only, on zel.h alone.
#ifndef ZEL_VIEWER_H
#define ZEL_VIEWER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zel.h"

namespace zelview {

// Quality 0..99 asks for 20 + 0.3 * quality dB PSNR of the picture as it is
// decoded, over all its channels (0 -> 20 dB, 50 -> 35 dB, 75 -> 42.5 dB,
// 99 -> 49.7 dB); 100 is lossless.
inline double quality_to_psnr(int quality)
{
    if (quality >= 100)
        return 0.0;
    if (quality < 0)
        quality = 0;
    return 20.0 + 0.3 * quality;
}

// The most reduced decode that still covers the wanted size (halvings of the
// real size, floored as the decoder does), within the stream's levels.
inline int reduction_for(const zel_info &info, int want_w, int want_h)
{
    int r = 0;
    while (r + 1 <= info.levels - 1 && (info.width >> (r + 1)) >= want_w &&
           (info.height >> (r + 1)) >= want_h && (info.width >> (r + 1)) >= 1 &&
           (info.height >> (r + 1)) >= 1)
        r++;
    return r;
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
        case 2: r = g = b = src[0]; a = src[1]; break;
        case 4: r = src[0]; g = src[1]; b = src[2]; a = src[3]; break;
        default: r = src[0]; g = src[1]; b = src[2]; break;
        }
        dst[0] = r;
        dst[1] = g;
        dst[2] = b;
        if (out_channels == 4)
            dst[3] = a;
    }
}

// Encodes for saving.  psnr <= 0 and max_bytes <= 0: lossless.  With both,
// the PSNR is tried first and the size is a cap: a stream above it is coded
// again to fit, so neither more bytes nor a better quality than asked come out.
inline zel_status encode_for_saving(const zel_picture &pic, double psnr, int64_t max_bytes,
                                    uint8_t **data, size_t *size)
{
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    opt.threads = pic.channels < 4 ? pic.channels : 4;
    if (psnr > 0)
        opt.target_psnr = psnr;
    else if (max_bytes > 0)
        opt.max_bytes = max_bytes;
    zel_status s = zel_encode(&pic, &opt, data, size);
    if (s == ZEL_OK && psnr > 0 && max_bytes > 0 && *size > static_cast<uint64_t>(max_bytes)) {
        zel_free(*data);
        zel_encode_options_init(&opt);
        opt.threads = pic.channels < 4 ? pic.channels : 4;
        opt.max_bytes = max_bytes;
        s = zel_encode(&pic, &opt, data, size);
    }
    return s;
}

}  // namespace zelview

#endif
