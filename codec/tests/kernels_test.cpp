// The fast kernels against their plain references, on random and odd-sized
// input: every code length, every bit and every estimate must be identical.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "internal.h"
#include "test_support.h"

namespace {

enum class Mix { sparse, dense, extreme };

std::vector<int16_t> random_block(int n, Mix mix, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<int16_t> c(static_cast<size_t>(n));
    for (auto &v : c) {
        switch (mix) {
        case Mix::sparse:
            v = static_cast<int16_t>(rng() % 16 == 0 ? static_cast<int>(rng() % 41) - 20 : 0);
            break;
        case Mix::dense:
            v = static_cast<int16_t>(static_cast<int>(rng() % 511) - 255);
            break;
        case Mix::extreme:
            v = static_cast<int16_t>(static_cast<int>(rng() % 65535) - 32767);
            break;
        }
    }
    if (mix == Mix::extreme && n > 2)
        c[static_cast<size_t>(n) / 2] = -32767;
    return c;
}

struct BlockCase {
    int n;
    Mix mix;
};

const BlockCase block_cases[] = {
    {1, Mix::dense},     {7, Mix::sparse},    {63, Mix::dense},     {64, Mix::sparse},
    {65, Mix::extreme},  {1000, Mix::sparse}, {1000, Mix::dense},   {4097, Mix::extreme},
    {12288, Mix::sparse}, {3, Mix::extreme},
};

// Writes one block with either encoder into memory; returns the bytes and bits.
std::vector<uint8_t> encode_with(bool fast, const std::vector<int16_t> &c, int q, int &bits)
{
    const int n = static_cast<int>(c.size());
    std::vector<uint32_t> scratch(static_cast<size_t>(n + 31) / 32 + 1);
    bit_file *f = bit_open(nullptr, "wm", 0);
    const int mm = wv_max_magnitude(c.data(), n);
    bits = fast ? wv_encode_block(c.data(), n, mm, q, scratch.data(), f)
                : wv_encode_block_plain(c.data(), n, mm, q, scratch.data(), f);
    uint8_t *buf = nullptr;
    const int total = bit_close(f, &buf);
    std::vector<uint8_t> out(buf, buf + (total + 7) / 8);
    std::free(buf);
    return out;
}

TEST(Kernels, PlaneCostsMatchThePlainPass)
{
    uint32_t seed = 1;
    for (const auto &bc : block_cases) {
        const auto c = random_block(bc.n, bc.mix, seed++);
        const int planes = wv_log2i(wv_max_magnitude(c.data(), bc.n));
        if (planes == 0)
            continue;
        std::vector<int> fast(static_cast<size_t>(planes)), plain(static_cast<size_t>(planes));
        wv_plane_costs(c.data(), bc.n, planes, fast.data());
        wv_plane_costs_plain(c.data(), bc.n, planes, plain.data());
        EXPECT_EQ(fast, plain) << "n=" << bc.n;
    }
}

TEST(Kernels, BlockCodeMatchesThePlainPassAtEveryQuantiser)
{
    uint32_t seed = 100;
    for (const auto &bc : block_cases) {
        const auto c = random_block(bc.n, bc.mix, seed++);
        const int planes = wv_log2i(wv_max_magnitude(c.data(), bc.n));
        for (int q = 0; q <= planes && q <= 15; q++) {
            int fast_bits = 0, plain_bits = 0;
            const auto fast = encode_with(true, c, q, fast_bits);
            const auto plain = encode_with(false, c, q, plain_bits);
            EXPECT_EQ(fast_bits, plain_bits) << "n=" << bc.n << " q=" << q;
            EXPECT_EQ(fast, plain) << "n=" << bc.n << " q=" << q;
        }
    }
}

// A transformed plane of random samples in lo..hi.
std::vector<int16_t> transformed(int W, int H, int lo, int hi, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<int16_t> p(static_cast<size_t>(W) * H);
    for (auto &v : p)
        v = static_cast<int16_t>(d(rng));
    wv_forward_transform(p.data(), W, H, wv_levels(W, H));
    return p;
}

TEST(Kernels, ExactErrorEqualsTheSumInDefiningOrder)
{
    struct Case {
        int w, h;  // real size
        int lo, hi;
    };
    const Case cases[] = {{4, 4, 0, 255}, {9, 4, 0, 255}, {300, 200, 0, 255}, {5, 70, 0, 255},
                          {64, 64, -2000, 2000}, {513, 17, 0, 255}};
    uint32_t seed = 7;
    for (const auto &k : cases) {
        const int W = wv_padded_size(k.w), H = wv_padded_size(k.h);
        const auto p = transformed(W, H, k.lo, k.hi, seed++);
        for (int n = 1; n <= wv_levels(W, H); n++)
            for (int q = 1; q <= 12; q++)
                EXPECT_EQ(wv_exact_error(p.data(), W, k.w, H, k.h, n, q),
                          wv_exact_error_in_order(p.data(), W, k.w, H, k.h, n, q))
                    << k.w << "x" << k.h << " n=" << n << " q=" << q;
    }
}

TEST(Kernels, ExactErrorFallsBackWhenTheSumIsTooLargeToBeExact)
{
    // Details of full 16-bit magnitude over a large grid push the integer
    // sum past 2^53; the result must still be the in-order double sum.
    const int W = 1024, H = 1024;
    std::mt19937 rng(3);
    std::vector<int16_t> p(static_cast<size_t>(W) * H);
    for (auto &v : p)
        v = static_cast<int16_t>(rng() & 1 ? 32767 : -32767);
    for (int q : {14, 15, 16})
        EXPECT_EQ(wv_exact_error(p.data(), W, W, H, H, 1, q),
                  wv_exact_error_in_order(p.data(), W, W, H, H, 1, q))
            << "q=" << q;
}

}  // namespace
