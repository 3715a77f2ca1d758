// Rate and quality.  Every mode maps onto zel_encode_options: --size, --bpp
// and --bits onto budgets, the per-channel targets onto the coded channels'
// targets, and --psnr and --mse, promises about the picture the user gets
// back (RGB, all channels), onto the library's search for the smallest
// stream whose decoded picture keeps them.
#include "search.h"

#include <algorithm>
#include <cmath>

#include "zel.h"

namespace zel {

namespace {

struct Encoder {
    const Image &image;
    const std::string &name;
    zel_encode_options base;
    const std::function<void(double)> &progress;
    // on_progress maps the library's percent linearly into this range: with 0.5 and 1, a report of
    // 40 becomes 0.7. The defaults give one encode the whole bar.
    double from = 0, to = 1;  // this try's share of the progress
    int tries = 0;

    // Static because the library takes a plain function pointer; the object comes back through the
    // user pointer that encode sets. The callback is tested first, since calling an empty
    // std::function throws.
    static int on_progress(void *user, int percent)
    {
        Encoder *e = static_cast<Encoder *>(user);
        if (e->progress)
            e->progress(e->from + (e->to - e->from) * percent / 100.0);
        return 0;
    }

    // Returns false for a target the coder cannot meet; throws on other failures.
    bool encode(const zel_encode_options &opt, std::vector<uint8_t> &out)
    {
        const zel_image pic{image.width, image.height, image.channels,
                            static_cast<ptrdiff_t>(image.width) * image.channels, image.pixels.data()};
        zel_encode_options o = opt;
        o.progress = on_progress;
        o.progress_user = this;
        uint8_t *data = nullptr;
        size_t size = 0;
        tries++;
        const zel_status s = zel_encode(&pic, &o, &data, &size);
        if (s == ZEL_CANNOT_MEET_TARGET)
            return false;
        if (s != ZEL_OK)
            throw Error(name + ": cannot encode: " + zel_status_text(s));
        out.assign(data, data + size);
        zel_free(data);
        return true;
    }

    double measure(const std::vector<uint8_t> &stream)
    {
        zel_picture back;
        const zel_status s = zel_decode(stream.data(), stream.size(), nullptr, &back);
        if (s != ZEL_OK)
            throw Error(name + ": cannot decode its own stream: " + zel_status_text(s));
        const double m =
            mse_all(image.pixels.data(), back.pixels, static_cast<size_t>(image.width) * image.height * image.channels);
        zel_picture_free(&back);
        return m;
    }
};

}  // namespace

// Both buffers must hold count samples. The sum is an exact integer: a sample adds at most 255 *
// 255 = 65025, so 64 bits last for about 2.8e14 samples. For {10, 20} against {12, 17} it is 4 + 9
// = 13, giving 6.5.
double mse_all(const uint8_t *a, const uint8_t *b, size_t count)
{
    if (count == 0)
        return 0;
    uint64_t sum = 0;
    for (size_t i = 0; i < count; i++) {
        const int d = int(a[i]) - int(b[i]);
        sum += static_cast<uint64_t>(d * d);
    }
    return static_cast<double>(sum) / static_cast<double>(count);
}

EncodeResult encode_picture(const Image &image, const Options &opts, const std::string &name, int threads, bool measure,
                            const std::function<void(double)> &progress)
{
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    opt.approximate = opts.approx ? 1 : 0;
    opt.effort = opts.effort;
    opt.threads = std::clamp(threads, 1, 16);
    const int c = image.channels;
    const bool lossy = opts.rate != Rate::lossless && !(opts.rate == Rate::quality && opts.quality == 100);
    if (opts.ycbcr == 1 && c < 3)
        throw Error(name + ": --ycbcr needs at least 3 channels, the picture has " + std::to_string(c));
    const bool ycbcr = lossy && opts.ycbcr != 0 && c >= 3 && (opts.ycbcr == 1 || image.colour);
    opt.colour = ycbcr ? ZEL_COLOUR_YCBCR : ZEL_COLOUR_NONE;
    // Unless asked for, YCbCr is the library's choice, which drops it near
    // lossless where its rounding would cost more than it saves.
    if (ycbcr && opts.ycbcr == -1 && (c == 3 || c == 4))
        opt.colour = ZEL_COLOUR_AUTO;

    Encoder enc{image, name, opt, progress};
    EncodeResult result;
    auto fixed = [&](zel_encode_options o, const std::string &what) {
        if (!enc.encode(o, result.stream))
            throw Error(name + ": " + what);
    };

    switch (opts.rate) {
    case Rate::lossless: fixed(opt, "cannot encode"); break;
    case Rate::size:
        opt.max_bytes = opts.amount;
        fixed(opt, "no coding of the picture fits in " + std::to_string(opts.amount) + " bytes");
        break;
    case Rate::bpp: {
        opt.max_bytes = zel_bpp_bytes(opts.value, image.width, image.height);
        if (opt.max_bytes == 0)
            throw Error(name + ": --bpp " + std::to_string(opts.value) + " gives no usable size");
        fixed(opt, "no coding of the picture fits in " + std::to_string(opt.max_bytes) + " bytes (--bpp)");
        break;
    }
    case Rate::bits:
        opt.budget_bits = opts.amount;
        fixed(opt, "no coding of the picture fits in " + std::to_string(opts.amount) + " bits");
        break;
    case Rate::channel_psnr:
    case Rate::channel_mse: {
        const auto &v = opts.channel_values;
        if (v.size() != 1 && static_cast<int>(v.size()) != c)
            throw Error(name + ": " + std::to_string(v.size()) + " per-channel targets for " + std::to_string(c) +
                        " channels");
        for (int k = 0; k < c; k++) {
            const float x = static_cast<float>(v.size() == 1 ? v[0] : v[static_cast<size_t>(k)]);
            (opts.rate == Rate::channel_psnr ? opt.psnr : opt.mse)[k] = x;
        }
        fixed(opt, "cannot meet the per-channel targets");
        break;
    }
    case Rate::quality:
        // The library's one mapping of the knob, shared by every writer.
        opt.quality = opts.quality;
        if (ycbcr && opts.ycbcr != 1 && (c == 3 || c == 4))
            opt.colour = ZEL_COLOUR_AUTO;
        fixed(opt, "cannot meet the quality target");
        break;
    case Rate::psnr:
    case Rate::mse:
        // The library searches the smallest stream whose decoded picture
        // keeps the promise; where YCbCr's own rounding is above it, AUTO
        // lets it code the picture without loss instead.
        (opts.rate == Rate::mse ? opt.target_mse : opt.target_psnr) = opts.value;
        if (ycbcr && opts.ycbcr != 1 && (c == 3 || c == 4))
            opt.colour = ZEL_COLOUR_AUTO;
        fixed(opt, "cannot meet the quality target");
        break;
    }
    result.tries = enc.tries;
    if (measure && result.mse < 0)
        result.mse = enc.measure(result.stream);
    if (progress)
        progress(1.0);
    return result;
}

}  // namespace zel
