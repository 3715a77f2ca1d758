/* support.cpp - encoding and reference decoding through the codec's API. */
#include "support.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "wavelet.h"

namespace zt {

// Builds test images, encodes them with the codec and works out the pixels a viewer should show
// for the result. An image goes from a generator or a PNG into encode, and the bytes from there
// into expected_picture, which decodes them with the same library and packs the planes into
// colours. The generators take a seed where they use random numbers, so a test can repeat its
// picture. The directory and file helpers stand apart from this path.
image constant_image(int width, int height, int channels, int16_t value)
{
    image img{width, height, {}};
    img.channels.assign(channels, std::vector<int16_t>(static_cast<size_t>(width) * height, value));
    return img;
}

image pattern_image(int width, int height, int channels, uint32_t seed)
{
    image img{width, height, {}};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-8, 8);
    for (int c = 0; c < channels; c++) {
        std::vector<int16_t> s(static_cast<size_t>(width) * height);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                // Over the width channel 0 climbs by nearly 150 and channel 2 by nearly 210, so
                // the planes differ. Checks of 5 by 3 samples add 0 or 25. The sum can pass 255,
                // hence the clamp.
                int v =
                    40 + (x * (150 + 30 * c)) / width + (y * 60) / height + ((x / 5 + y / 3 + c) % 2) * 25 + noise(rng);
                s[static_cast<size_t>(y) * width + x] = static_cast<int16_t>(std::clamp(v, 0, 255));
            }
        img.channels.push_back(std::move(s));
    }
    return img;
}

image noise_image(int width, int height, int channels, uint32_t seed)
{
    image img{width, height, {}};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(0, 255);
    for (int c = 0; c < channels; c++) {
        std::vector<int16_t> s(static_cast<size_t>(width) * height);
        for (auto &v : s)
            v = static_cast<int16_t>(d(rng));
        img.channels.push_back(std::move(s));
    }
    return img;
}

image read_png(const std::string &path)
{
    zel_test::picture pic;
    if (!zel_test::load_png(path, 3, pic))
        return image{};
    return zel_test::planes_of(pic);
}

std::vector<uint8_t> encode(const image &img, bool ycbcr_bit, int budget_bits)
{
    zel_test::encode_options o;
    o.budget_bits = budget_bits;
    o.colour_flag = ycbcr_bit ? 1 : 0;
    return zel_test::encode(img, o);
}

zelbrowser::pixels expected_picture(const std::vector<uint8_t> &data)
{
    zelbrowser::pixels p;
    zel_test::decoded d;
    if (!zel_test::decode(data, d))
        return p;
    const int n = static_cast<int>(d.channels.size());
    // The conversion overwrites the planes, so it must come before they are packed. Rows lie
    // d.width apart, which need not equal real_width.
    if (d.colour_flag && n >= 3)
        for (int y = 0; y < d.real_height; y++)
            wv_ycbcr_to_rgb(d.width, d.channels[0].data() + y * d.width, d.channels[1].data() + y * d.width,
                            d.channels[2].data() + y * d.width);
    // One channel serves as red, green and blue; with two, the second gives both green and blue;
    // beyond three, the rest are ignored.
    const int16_t *plane[3] = {d.channels[0].data(), d.channels[n >= 2 ? 1 : 0].data(),
                               d.channels[n >= 3   ? 2
                                          : n >= 2 ? 1
                                                   : 0]
                                   .data()};
    p.width = d.real_width;
    p.height = d.real_height;
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++) {
            uint32_t word = 0;
            // Clamping keeps a sample such as -3 or 260 out of the neighbouring bytes. Samples 1,
            // 2, 3 pack to 0x00010203.
            for (const int16_t *c : plane)
                word = word << 8 | static_cast<uint32_t>(std::clamp<int>(c[y * d.width + x], 0, 255));
            p.data.push_back(word);
        }
    return p;
}

std::string temp_dir(const std::string &name)
{
    auto dir = std::filesystem::temp_directory_path() / ("npzelview-test-" + std::to_string(getpid()) + "-" + name);
    // Asking twice for one name in the same process empties the first directory.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace zt
