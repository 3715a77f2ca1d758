// The encoder's effort levels through zel.h: budgets filled and kept,
// lossless where it fits, picture promises met on the decoded picture (with
// alpha: the colour's, alpha at least as well), the same bytes for every
// thread count.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "zel.h"

namespace {

struct Pic {
    int width, height, channels;
    std::vector<uint8_t> pixels;
    zel_image view() { return {width, height, channels, width * channels, pixels.data()}; }
};

// Smooth parts, edges and noise, different per channel: codes neither
// trivially nor like noise.
Pic pattern(int w, int h, int c, unsigned seed)
{
    Pic p{w, h, c, std::vector<uint8_t>(static_cast<size_t>(w) * h * c)};
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 5);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int k = 0; k < c; k++) {
                double v = 128 + 90 * std::sin(x / (6.0 + 3 * k)) * std::cos(y / (9.0 + k)) +
                           ((x / 13 + y / 11) % 2) * 30 + noise(rng);
                p.pixels[(static_cast<size_t>(y) * w + x) * c + k] =
                    static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, v))));
            }
    return p;
}

std::vector<uint8_t> encode(Pic &p, const zel_encode_options &o, zel_status expect = ZEL_OK)
{
    uint8_t *data = nullptr;
    size_t size = 0;
    const zel_image in = p.view();
    EXPECT_EQ(zel_encode(&in, &o, &data, &size), expect);
    std::vector<uint8_t> out(data, data + size);
    zel_free(data);
    return out;
}

// Squared error per sample of channels [from, to).
double mse(const Pic &a, const std::vector<uint8_t> &stream, int from, int to)
{
    zel_picture back;
    EXPECT_EQ(zel_decode(stream.data(), stream.size(), nullptr, &back), ZEL_OK);
    if (!back.pixels)
        return 1e9;
    double sum = 0;
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++)
            for (int k = from; k < to; k++) {
                const double d = double(a.pixels[(static_cast<size_t>(y) * a.width + x) * a.channels + k]) -
                                 back.pixels[y * back.stride + x * a.channels + k];
                sum += d * d;
            }
    zel_picture_free(&back);
    return sum / (double(a.width) * a.height * (to - from));
}

zel_encode_options options(int effort)
{
    zel_encode_options o;
    zel_encode_options_init(&o);
    o.effort = effort;
    return o;
}

struct Shape {
    int w, h, c;
};
const Shape shapes[] = {{97, 61, 1}, {130, 83, 3}, {64, 50, 4}, {41, 37, 5}};

}  // namespace

TEST(Effort, DefaultIsDocumentedAndRangeChecked)
{
    zel_encode_options o;
    zel_encode_options_init(&o);
    EXPECT_EQ(o.effort, ZEL_DEFAULT_EFFORT);
    Pic p = pattern(16, 16, 1, 1);
    for (int bad : {-1, 10}) {
        zel_encode_options b = options(bad);
        b.max_bytes = 100;
        encode(p, b, ZEL_INVALID_ARGUMENT);
    }
}

// From a few dozen bytes to above lossless: never above the budget, at least
// 98.5 % of it while the lossless stream is larger, and lossless once it fits.
TEST(Effort, BudgetsAreFilledAndKept)
{
    for (const Shape &s : shapes) {
        Pic p = pattern(s.w, s.h, s.c, 7);
        zel_encode_options lossless = options(0);
        lossless.colour = ZEL_COLOUR_NONE;
        const size_t whole = encode(p, lossless).size();
        for (int effort : {1, ZEL_DEFAULT_EFFORT, 9})
            for (double share : {0.02, 0.1, 0.35, 0.7, 0.9, 0.99, 1.0, 1.3}) {
                zel_encode_options o = options(effort);
                o.max_bytes = std::max<int64_t>(40, static_cast<int64_t>(share * double(whole)));
                const std::vector<uint8_t> got = encode(p, o);
                SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << "x" << s.c << " effort " << effort << " budget "
                                                << o.max_bytes << " of " << whole);
                ASSERT_FALSE(got.empty());
                EXPECT_LE(static_cast<int64_t>(got.size()), o.max_bytes);
                if (static_cast<int64_t>(whole) > o.max_bytes)
                    EXPECT_GE(double(got.size()), 0.985 * double(o.max_bytes));
                else
                    EXPECT_EQ(mse(p, got, 0, s.c), 0.0) << "lossless fits";
            }
    }
}

// Budgets in steps of 1 % give sizes that follow them: no plateau.
TEST(Effort, SizesFollowTheBudgetWithoutPlateaus)
{
    Pic p = pattern(120, 90, 3, 3);
    size_t last = 0;
    for (int step = 0; step < 40; step++) {
        zel_encode_options o = options(ZEL_DEFAULT_EFFORT);
        o.max_bytes = static_cast<int64_t>(2000 * std::pow(1.01, step));
        const size_t size = encode(p, o).size();
        EXPECT_GT(size, last) << "budget " << o.max_bytes;
        last = size;
    }
}

// A promise on the decoded picture is met by measurement and not overpaid;
// with alpha it is the colour's, and alpha is coded at least as well.
TEST(Effort, PicturePromisesAreMetOnTheDecodedPicture)
{
    for (const Shape &s : shapes)
        for (double psnr : {30.0, 40.0, 48.0}) {
            Pic p = pattern(s.w, s.h, s.c, 11);
            zel_encode_options o = options(ZEL_DEFAULT_EFFORT);
            o.target_psnr = psnr;
            const std::vector<uint8_t> got = encode(p, o);
            const double goal = 65025.0 / std::pow(10.0, psnr / 10);
            const bool alpha = s.c == 2 || s.c == 4;
            const double colour = mse(p, got, 0, alpha ? s.c - 1 : s.c);
            SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << "x" << s.c << " at " << psnr << " dB");
            EXPECT_LE(colour, goal);
            if (colour > 0) {
                EXPECT_LT(10 * std::log10(65025.0 / colour), psnr + 1.0) << "a smaller stream would do";
            }
            if (alpha) {
                EXPECT_LE(mse(p, got, s.c - 1, s.c), goal);
            }
        }
}

TEST(Effort, BytesDoNotDependOnThreads)
{
    Pic p = pattern(150, 100, 4, 5);
    for (int effort : {1, ZEL_DEFAULT_EFFORT, 9}) {
        zel_encode_options o = options(effort);
        o.max_bytes = 3000;
        const std::vector<uint8_t> one = encode(p, o);
        o.threads = 3;
        EXPECT_EQ(encode(p, o), one) << "effort " << effort;
        zel_encode_options q = options(effort);
        q.target_psnr = 38;
        const std::vector<uint8_t> alone = encode(p, q);
        q.threads = 4;
        EXPECT_EQ(encode(p, q), alone) << "effort " << effort;
    }
}

// Where the defined allocation gives the better stream, every effort returns
// it: at a budget a picture at least as good as effort 0's (where that fills
// the budget), for a promise a stream no larger.  The smooth, upscaled-looking picture is where the
// per-coefficient model alone lost.
TEST(Effort, NeverWorseThanTheDefinedEncoder)
{
    Pic smooth{96, 96, 3, std::vector<uint8_t>(96 * 96 * 3)};
    for (int y = 0; y < 96; y++)
        for (int x = 0; x < 96; x++)
            for (int k = 0; k < 3; k++)
                smooth.pixels[(static_cast<size_t>(y) * 96 + x) * 3 + k] = static_cast<uint8_t>(
                    std::lround(128 + 100 * std::sin((x + 7 * k) / 17.0) * std::cos((y - 5 * k) / 23.0)));
    Pic pictures[] = {smooth, pattern(130, 83, 3, 11), pattern(97, 61, 1, 4)};
    for (Pic &p : pictures) {
        const size_t samples = static_cast<size_t>(p.width) * p.height * p.channels;
        for (int effort : {1, ZEL_DEFAULT_EFFORT}) {
            for (double bpp : {0.3, 1.0, 2.5}) {
                zel_encode_options o = options(effort), d = options(0);
                o.max_bytes = d.max_bytes = static_cast<int64_t>(bpp * double(samples) / 8);
                SCOPED_TRACE(testing::Message() << p.width << "x" << p.height << "x" << p.channels << " effort "
                                                << effort << " budget " << o.max_bytes);
                const std::vector<uint8_t> defined = encode(p, d);
                // A defined stream short of the size promise is no answer.
                if (double(defined.size()) >= 0.985 * double(d.max_bytes)) {
                    EXPECT_LE(mse(p, encode(p, o), 0, p.channels), mse(p, defined, 0, p.channels));
                }
            }
            for (double psnr : {30.0, 40.0}) {
                zel_encode_options o = options(effort), d = options(0);
                o.target_psnr = d.target_psnr = psnr;
                SCOPED_TRACE(testing::Message() << p.width << "x" << p.height << "x" << p.channels << " effort "
                                                << effort << " at " << psnr << " dB");
                EXPECT_LE(encode(p, o).size(), encode(p, d).size());
            }
        }
    }
}
