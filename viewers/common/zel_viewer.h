// What the Qt plug-in and the gdk-pixbuf loader share: the decoding options,
// the reduction for a wanted size, the size limit, and saving with the
// library's quality, a PSNR and a size cap.  Header only, on zel.h alone; the
// pixels come in each toolkit's layout from the library.
#ifndef ZEL_VIEWER_H
#define ZEL_VIEWER_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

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

// The most bytes a stream of this header can need: 4 bytes a coded sample and
// room to spare.  A longer file is refused rather than held in memory.
inline int64_t stream_bound(const zel_info &info)
{
    return int64_t(info.padded_width) * info.padded_height * info.channels * 4 + (int64_t(1) << 20);
}

inline bool has_alpha(int channels) { return channels == 2 || channels == 4; }

// Threads for one decode: ZEL_VIEWER_THREADS when set (1..64), else the
// processor's, at most 8 (the host may decode several pictures at once, and
// one gains little beyond that).  The pixels are the same for any count.
inline int decode_threads()
{
    if (const char *e = std::getenv("ZEL_VIEWER_THREADS")) {
        char *end = nullptr;
        const long n = std::strtol(e, &end, 10);
        if (end != e && *end == 0 && n >= 1 && n <= 64)
            return static_cast<int>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n > 8 ? 8 : static_cast<int>(n);
}

// The options every viewer decodes with: the library's (planes no larger
// than the picture needs among them), its threads and format.
inline zel_decode_options decode_options(int format)
{
    zel_decode_options opt;
    zel_decode_options_init(&opt);
    opt.threads = decode_threads();
    opt.format = format;
    return opt;
}

// Why a header the library refuses by default is refused, as every front
// end words it.
inline std::string planes_reason(const zel_info &info)
{
    return "a damaged ZEL header (planes of " + std::to_string(info.padded_width) + " x " +
           std::to_string(info.padded_height) + " for a picture of " + std::to_string(info.width) + " x " +
           std::to_string(info.height) + ")";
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
