// Rate and quality.  --size, --bpp, --bits and the per-channel targets map
// straight onto zel_encode_options.  --psnr and --mse are promises about the
// picture the user gets back (RGB, all channels), which the coded per-channel
// targets only approach: after YCbCr the errors of Y, Cb and Cr reach R, G and
// B with different weights, and rounding and clamping add their share.  So a
// common target scale is searched: every try is a real encode, decode and
// measurement, and the smallest stream that keeps the promise is kept.
#include "search.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "zel.h"

namespace zel {

namespace {

struct Encoder {
    const Image &image;
    const std::string &name;
    zel_encode_options base;
    const std::function<void(double)> &progress;
    double from = 0, to = 1;  // this try's share of the progress
    int tries = 0;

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
        zel_picture pic{image.width, image.height, image.channels,
                        static_cast<ptrdiff_t>(image.width) * image.channels,
                        const_cast<uint8_t *>(image.pixels.data())};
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
        const double m = mse_all(image.pixels.data(), back.pixels,
                                 static_cast<size_t>(image.width) * image.height * image.channels);
        zel_picture_free(&back);
        return m;
    }
};

}  // namespace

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

EncodeResult encode_picture(const Image &image, const Options &opts, const std::string &name,
                            int threads, bool measure, const std::function<void(double)> &progress)
{
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    opt.approximate = opts.approx ? 1 : 0;
    opt.threads = std::clamp(threads, 1, 16);
    const int c = image.channels;
    const bool lossy = opts.rate != Rate::lossless;
    if (opts.ycbcr == 1 && c < 3)
        throw Error(name + ": --ycbcr needs at least 3 channels, the picture has " + std::to_string(c));
    const bool ycbcr = lossy && opts.ycbcr != 0 && c >= 3 && (opts.ycbcr == 1 || image.colour);
    opt.colour = ycbcr ? ZEL_COLOUR_YCBCR : ZEL_COLOUR_NONE;

    Encoder enc{image, name, opt, progress};
    EncodeResult result;
    const int64_t pixels = int64_t(image.width) * image.height;
    auto fixed = [&](zel_encode_options o, const std::string &what) {
        if (!enc.encode(o, result.stream))
            throw Error(name + ": " + what);
    };

    switch (opts.rate) {
    case Rate::lossless:
        fixed(opt, "cannot encode");
        break;
    case Rate::size:
        opt.max_bytes = opts.amount;
        fixed(opt, "no coding of the picture fits in " + std::to_string(opts.amount) + " bytes");
        break;
    case Rate::bpp: {
        const double bytes = std::floor(opts.value * static_cast<double>(pixels) / 8.0);
        if (bytes < 1 || bytes > 9e18)
            throw Error(name + ": --bpp " + std::to_string(opts.value) + " gives no usable size");
        opt.max_bytes = static_cast<int64_t>(bytes);
        fixed(opt, "no coding of the picture fits in " + std::to_string(opt.max_bytes) +
                       " bytes (--bpp)");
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
            throw Error(name + ": " + std::to_string(v.size()) + " per-channel targets for " +
                        std::to_string(c) + " channels");
        for (int k = 0; k < c; k++) {
            const float x = static_cast<float>(v.size() == 1 ? v[0] : v[static_cast<size_t>(k)]);
            (opts.rate == Rate::channel_psnr ? opt.psnr : opt.mse)[k] = x;
        }
        fixed(opt, "cannot meet the per-channel targets");
        break;
    }
    case Rate::psnr:
    case Rate::mse: {
        const double goal = opts.rate == Rate::mse ? opts.value
                                                   : 65025.0 / std::pow(10.0, opts.value / 10.0);
        // Each coded channel's share of the returned picture's error: the
        // squared weights of the inverse colour transform for Y, Cb and Cr.
        double weight[16];
        for (int k = 0; k < c; k++)
            weight[k] = 1.0;
        if (ycbcr) {
            weight[0] = 3.0;
            weight[1] = 0.34414 * 0.34414 + 1.772 * 1.772;
            weight[2] = 1.402 * 1.402 + 0.71414 * 0.71414;
        }
        // Close enough: within 0.1 dB above the promise.
        const double close = goal * std::pow(10.0, -0.01);
        const double aim = std::log(goal * std::pow(10.0, -0.005));  // inside the window
        int t = 0;
        auto share = [&](int) {
            enc.from = 1 - std::pow(0.8, t);
            enc.to = 1 - std::pow(0.8, t + 1);
        };
        bool have = false;
        size_t best_size = 0;
        auto consider = [&](std::vector<uint8_t> &stream, double m) {
            if (m <= goal) {
                if (!have || stream.size() < best_size) {
                    result.stream = std::move(stream);
                    result.mse = m;
                    best_size = result.stream.size();
                    have = true;
                }
                return true;
            }
            return false;
        };

        // Phase 1: one scale for every channel's coded target.  Near the top
        // whole bit-planes come and go together, so the error moves in steps;
        // a try that lands on the step of the last one widens the next stride.
        double lo = -INFINITY, hi = INFINITY;  // log scales: kept / too coarse
        double lo_y = 0, hi_y = 0;             // their log errors
        double x = std::log(goal), stride = 0.1;
        size_t last_size = 0;
        bool done = false;
        for (int p1 = 0; p1 < 6 && !done; p1++, t++) {
            share(6);
            zel_encode_options o = opt;
            for (int k = 0; k < c; k++)
                o.mse[k] = static_cast<float>(std::max(std::exp(x) / weight[k], 1e-4));
            std::vector<uint8_t> stream;
            if (!enc.encode(o, stream))
                throw Error(name + ": cannot meet the target");
            const double m = enc.measure(stream);
            const double y = m > 0 ? std::log(m) : -INFINITY;
            const bool same = stream.size() == last_size;
            last_size = stream.size();
            if (consider(stream, m)) {
                if (m >= close)
                    done = true;
                lo = x;
                lo_y = y;
            } else {
                hi = x;
                hi_y = y;
            }
            stream.clear();
            stride = same ? stride * 3 : 0.1;
            double next;
            if (lo > -INFINITY && hi < INFINITY) {
                if (hi - lo < 1e-3)
                    break;
                next = (!same && lo_y > -INFINITY && hi_y > lo_y)
                           ? lo + (aim - lo_y) * (hi - lo) / (hi_y - lo_y)
                           : (lo + hi) / 2;
                const double margin = (hi - lo) * 0.1;
                next = std::clamp(next, lo + margin, hi - margin);
            } else if (lo > -INFINITY) {
                next = lo_y > -INFINITY ? lo + std::max(aim - lo_y, stride) : lo + 2;
            } else {
                next = hi - std::max(hi_y - aim, stride);
            }
            x = next;
        }

        // Phase 2: between the steps, a byte budget fills the gap; the
        // smallest stream that keeps the promise wins, whichever way it was
        // made.  Sizes are guessed from about 6 dB per bit per sample.
        if (have && !done) {
            const double samples = static_cast<double>(pixels) * c;
            const double target_db = 10 * std::log10(65025.0 / goal) + 0.05;
            auto db = [](double m) { return m > 0 ? 10 * std::log10(65025.0 / m) : 99.0; };
            double big = static_cast<double>(best_size), big_db = db(result.mse);
            double small = 0, small_db = NAN;
            bool stuck = false;  // the last budget gave the stream before it again
            std::set<size_t> seen{best_size};
            int repeats = 0;
            for (int p2 = 0; p2 < 6; p2++, t++) {
                share(6);
                double guess;
                if (stuck)
                    guess = (small + big) / 2;
                else if (!std::isnan(small_db) && big_db > small_db)
                    guess = small + (target_db - small_db) * (big - small) / (big_db - small_db);
                else
                    guess = big - (big_db - target_db) / 6.02 * samples / 8;
                const double floor_size = small > 0 ? small : big * 0.3;
                const double margin = (big - floor_size) * 0.05;
                guess = std::clamp(guess, floor_size + margin, big - margin);
                if (big - floor_size < std::max(16.0, big * 0.002))
                    break;
                zel_encode_options o = opt;
                o.max_bytes = static_cast<int64_t>(guess);
                std::vector<uint8_t> stream;
                if (!enc.encode(o, stream)) {
                    small = guess;
                    continue;
                }
                const double m = enc.measure(stream);
                // Budgets that give streams already seen: the sizes between
                // are out of the coder's reach; the second time, stop.
                stuck = !seen.insert(stream.size()).second;
                if (stuck && ++repeats == 2)
                    break;
                if (consider(stream, m)) {
                    big = guess;
                    big_db = db(m);
                    if (m >= close)
                        break;
                } else {
                    small = guess;
                    small_db = db(m);
                }
            }
        }
        if (!have) {
            // Nothing coarse enough: without loss the promise is always kept.
            zel_encode_options o = opt;
            o.colour = ZEL_COLOUR_NONE;
            fixed(o, "cannot encode");
            result.mse = 0;
        }
        break;
    }
    }
    result.tries = enc.tries;
    if (measure && result.mse < 0)
        result.mse = enc.measure(result.stream);
    if (progress)
        progress(1.0);
    return result;
}

}  // namespace zel
