// Bit length, padded sizes, quality measures and colour conversion.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

#include "test_support.h"

namespace {

TEST(Log2i, BitLengths)
{
    // The result is the number of bits needed to write n, not the rounded-down logarithm: 4 is
    // binary 100 and gives 3. Zero and negative values give 0, including INT_MIN, which cannot be
    // negated in an int.
    const struct {
        int n, bits;
    } cases[] = {{0, 0},   {-5, 0},  {INT_MIN, 0}, {1, 1},    {2, 2},      {3, 2},      {4, 3},
                 {255, 8}, {256, 9}, {511, 9},     {512, 10}, {32767, 15}, {32768, 16}, {INT_MAX, 31}};
    for (const auto &c : cases)
        EXPECT_EQ(wv_log2i(c.n), c.bits) << "n = " << c.n;
}

TEST(Geometry, PaddedSizeAndLevels)
{
    // Sizes go up to the next power of two, and a power of two stays as it is.
    EXPECT_EQ(wv_padded_size(1), 1);
    EXPECT_EQ(wv_padded_size(2), 2);
    EXPECT_EQ(wv_padded_size(3), 4);
    EXPECT_EQ(wv_padded_size(300), 512);
    EXPECT_EQ(wv_padded_size(512), 512);
    EXPECT_EQ(wv_padded_size(513), 1024);

    // In these cases the count is the base-2 logarithm of the shorter side less one, and not below
    // 0. 512 x 256 gives 8 - 1 = 7, which leaves 256 >> 7 = 2 coefficients on the shorter side.
    const struct {
        int W, H, L;
    } cases[] = {{512, 512, 8}, {512, 256, 7}, {4, 4, 1},      {2, 2, 0}, {1, 64, 0},
                 {2, 64, 0},    {64, 2, 0},    {1024, 512, 8}, {8, 4, 1}, {1, 1, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(wv_levels(c.W, c.H), c.L) << c.W << " x " << c.H;
}

TEST(Quality, MseAndPsnr)
{
    // No error would mean an infinite ratio; the function reports 0 instead, the same value as for
    // the largest 8-bit error, 255 * 255 = 65025. Callers cannot tell the two apart from the
    // result alone.
    EXPECT_EQ(wv_mse_to_psnr(0.0f), 0.0);
    EXPECT_EQ(wv_mse_to_psnr(-4.0f), 0.0);
    EXPECT_NEAR(wv_mse_to_psnr(65025.0f), 0.0, 1e-12);
    EXPECT_NEAR(wv_mse_to_psnr(1.0f), 48.1308, 1e-4);
    EXPECT_NEAR(wv_mse_to_psnr(10.0f), 20.0 * std::log10(255.0 / std::sqrt(10.0)), 1e-12);

    // Zero and negative ratios both map to 65025, so the error never exceeds that of full 8-bit
    // contrast in these cases.
    EXPECT_EQ(wv_psnr_to_mse(0.0f), 65025.0);
    EXPECT_EQ(wv_psnr_to_mse(-3.0f), 65025.0);
    EXPECT_NEAR(wv_psnr_to_mse(48.1308f), 1.0, 1e-4);
    const double p = 30.0;
    // At 30 dB this is 65025 / 1000 = 65.025.
    EXPECT_NEAR(wv_psnr_to_mse(30.0f), std::pow(255.0 / std::pow(10.0, p * 0.05), 2), 1e-9);
}

TEST(Quality, CalcPsnrUsesWidthNotPitch)
{
    // 2 x 2 samples in rows of 3; the third column differs wildly and must not count.
    const int16_t a[] = {10, 20, 1000, 30, 40, -1000};
    // The counted differences are 1, 2, 3 and 4, while the third column is off by 1007 in both
    // rows.
    const int16_t b[] = {11, 22, -7, 33, 44, 7};
    float mse = -1.0f;
    double psnr = wv_calc_psnr(a, b, 2, 2, 3, &mse);
    EXPECT_FLOAT_EQ(mse, 7.5f);  // (1 + 4 + 9 + 16) / 4
    EXPECT_NEAR(psnr, 20.0 * std::log10(255.0 / std::sqrt(7.5)), 1e-12);
    // A zero tolerance asks for exactly the same result when the caller does not want the error.
    EXPECT_NEAR(wv_calc_psnr(a, b, 2, 2, 3, nullptr), psnr, 0.0);
}

TEST(Quality, CalcPsnrOfEqualOrEmptyPlanes)
{
    const int16_t a[] = {1, 2, 3, 4};
    float mse = -1.0f;
    EXPECT_EQ(wv_calc_psnr(a, a, 2, 2, 2, &mse), 0.0);
    EXPECT_EQ(mse, 0.0f);
    // Reset before each call, so that the zero from the previous one cannot hide an output that
    // was not written.
    mse = -1.0f;
    EXPECT_EQ(wv_calc_psnr(a, a, 2, 0, 2, &mse), 0.0);
    EXPECT_EQ(mse, 0.0f);
    mse = -1.0f;
    // Different from a on purpose: with equal planes a zero error would not show that the empty
    // width was respected.
    const int16_t b[] = {9, 9, 9, 9};
    EXPECT_EQ(wv_calc_psnr(a, b, 0, 2, 2, &mse), 0.0);
    EXPECT_EQ(mse, 0.0f);
}

struct Triple {
    int a, b, c;
    bool operator==(const Triple &o) const { return a == o.a && b == o.b && c == o.c; }
};
// GoogleTest finds this by argument-dependent lookup and prints the three values instead of raw
// bytes when a comparison fails.
void PrintTo(const Triple &t, std::ostream *os) { *os << t.a << "," << t.b << "," << t.c; }

struct Conversion {
    Triple in, out;
};

// Each case converted on its own, in place.
void expect_conversions(int (*convert)(int, int16_t *, int16_t *, int16_t *), std::initializer_list<Conversion> cases)
{
    for (const Conversion &c : cases) {
        int16_t s0 = static_cast<int16_t>(c.in.a), s1 = static_cast<int16_t>(c.in.b), s2 = static_cast<int16_t>(c.in.c);
        EXPECT_EQ(convert(1, &s0, &s1, &s2), 1);
        // The parentheses around the braces keep the preprocessor from splitting the triple into
        // several macro arguments.
        EXPECT_EQ((Triple{s0, s1, s2}), c.out) << "from " << testing::PrintToString(c.in);
    }
}

TEST(Colour, RgbToYcbcrExamples)
{
    // Chroma is centred on 0, without an offset of 128, so greys give two zeros. Pure red has an
    // exact third value of 127.5, which comes out as 127.
    expect_conversions(wv_rgb_to_ycbcr, {
                                            {{255, 255, 255}, {255, 0, 0}},
                                            {{0, 0, 0}, {0, 0, 0}},
                                            {{128, 128, 128}, {128, 0, 0}},
                                            {{255, 0, 0}, {76, -43, 127}},
                                            {{0, 255, 0}, {150, -84, -107}},
                                            {{0, 0, 255}, {29, 127, -21}},
                                            // Chroma rounds with 32767, not 32768: these land exactly on the boundary.
                                            {{0, 0, 1}, {0, 0, 0}},
                                            {{1, 0, 0}, {0, 0, 0}},
                                        });
}

TEST(Colour, YcbcrToRgbExamples)
{
    // For {10, 0, -100} the red result is 10 - 140 = -130, clamped to 0. In the last case 32767 +
    // 280 = 33047 wraps to -32489 and becomes 0, while the other two stay positive and clamp to
    // 255.
    expect_conversions(wv_ycbcr_to_rgb, {
                                            {{255, 0, 0}, {255, 255, 255}},
                                            {{128, 0, 0}, {128, 128, 128}},
                                            {{76, -43, 127}, {254, 0, 0}},  // the pair of conversions is not lossless
                                            {{0, 0, 200}, {255, 0, 0}},     // 280 and -143 clamp
                                            {{10, 0, -100}, {0, 81, 10}},   // -130 clamps
                                            // Results wrap to 16 bits before clamping: 32767 + 280 reads as negative.
                                            {{32767, 0, 200}, {0, 255, 255}},
                                        });
}

TEST(Colour, RefusalsChangeNothing)
{
    // The first sample, 255, 0, 0, would change under either conversion, so a call that starts
    // writing before it has checked its arguments is noticed. The arrays are shared by both
    // functions and must keep these values throughout.
    int16_t r[2] = {255, 1}, g[2] = {0, 2}, b[2] = {0, 3};
    for (auto fn : {wv_rgb_to_ycbcr, wv_ycbcr_to_rgb}) {
        EXPECT_EQ(fn(0, r, g, b), 0);
        EXPECT_EQ(fn(-1, r, g, b), 0);
        EXPECT_EQ(fn(2, nullptr, g, b), 0);
        EXPECT_EQ(fn(2, r, nullptr, b), 0);
        EXPECT_EQ(fn(2, r, g, nullptr), 0);
        EXPECT_EQ(r[0], 255);
        EXPECT_EQ(r[1], 1);
        EXPECT_EQ(g[0], 0);
        EXPECT_EQ(g[1], 2);
        EXPECT_EQ(b[0], 0);
        EXPECT_EQ(b[1], 3);
    }
}

}  // namespace
