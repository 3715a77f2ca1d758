// The picture's last step, interleaving and clamping decoded planes, against
// its plain reference on every channel count and awkward sizes.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "internal.h"

TEST(Pixels, InterleaveEqualsTheReference)
{
    std::mt19937 rng(8);
    for (int n = 1; n <= 16; n++)
        for (const auto &[w, h] : {std::pair{1, 1}, {3, 5}, {17, 2}, {64, 3}, {301, 7}}) {
            const size_t pitch = static_cast<size_t>(w) + (n % 3) * 5;  // rows wider than the picture
            std::vector<std::vector<int16_t>> planes(n, std::vector<int16_t>(pitch * h));
            std::vector<const int16_t *> p;
            for (auto &plane : planes) {
                for (int16_t &v : plane)
                    v = static_cast<int16_t>(static_cast<int>(rng() % 700) - 200);  // beyond both ends
                plane[0] = -32768;
                plane[pitch * h - 1] = 32767;
                p.push_back(plane.data());
            }
            const size_t stride = static_cast<size_t>(w) * n + 3;
            std::vector<uint8_t> fast(stride * h, 0xAB), plain(stride * h, 0xAB);
            wv_interleave_clamped(p.data(), n, pitch, w, h, fast.data(), stride);
            wv_interleave_clamped_c(p.data(), n, pitch, w, h, plain.data(), stride);
            EXPECT_EQ(fast, plain) << n << " channels, " << w << " x " << h;
        }
}
