/* support.cpp - encoding and reference decoding through the codec's API. */
#include "support.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "wavelet.h"

namespace zt {

namespace {

int padded(int n) {
    return 1 << wv_log2i(n - 1);
}

/* Real samples into a padded plane, repeating the last column and row. */
std::vector<int16_t> pad(const std::vector<int16_t> &real, int w, int h) {
    const int pw = padded(w), ph = padded(h);
    std::vector<int16_t> plane(static_cast<size_t>(pw) * ph);
    for (int y = 0; y < ph; y++)
        for (int x = 0; x < pw; x++)
            plane[static_cast<size_t>(y) * pw + x] =
                real[static_cast<size_t>(std::min(y, h - 1)) * w + std::min(x, w - 1)];
    return plane;
}

}  // namespace

image constant_image(int width, int height, int channels, int16_t value) {
    image img{width, height, {}};
    img.channels.assign(channels, std::vector<int16_t>(static_cast<size_t>(width) * height, value));
    return img;
}

image pattern_image(int width, int height, int channels, uint32_t seed) {
    image img{width, height, {}};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-8, 8);
    for (int c = 0; c < channels; c++) {
        std::vector<int16_t> s(static_cast<size_t>(width) * height);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                int v = 40 + (x * (150 + 30 * c)) / width + (y * 60) / height +
                        ((x / 5 + y / 3 + c) % 2) * 25 + noise(rng);
                s[static_cast<size_t>(y) * width + x] = static_cast<int16_t>(std::clamp(v, 0, 255));
            }
        img.channels.push_back(std::move(s));
    }
    return img;
}

image noise_image(int width, int height, int channels, uint32_t seed) {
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

image read_png(const std::string &path) {
    image img;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return img;
    png.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr)) {
        png_image_free(&png);
        return img;
    }
    img.width = static_cast<int>(png.width);
    img.height = static_cast<int>(png.height);
    img.channels.assign(3, std::vector<int16_t>(static_cast<size_t>(img.width) * img.height));
    for (size_t i = 0; i < img.channels[0].size(); i++)
        for (int c = 0; c < 3; c++)
            img.channels[c][i] = rgb[3 * i + c];
    return img;
}

std::vector<uint8_t> encode(const image &img, bool ycbcr_bit, int budget_bits) {
    const int n = static_cast<int>(img.channels.size());
    std::vector<std::vector<int16_t>> planes;
    for (const auto &c : img.channels)
        planes.push_back(pad(c, img.width, img.height));
    wv_index_list **lists = nullptr;
    std::vector<wv_channel *> channels(n);
    std::vector<wv_channel_request> requests(n);
    std::vector<wv_channel_settings *> settings(n, nullptr);
    const int mode = budget_bits > 0 ? 0 : 1;
    for (int i = 0; i < n; i++) {
        channels[i] = wv_init_channel(img.width, img.height, planes[i].data(), mode,
                                      i ? &lists : nullptr, nullptr, nullptr);
        if (i == 0 && channels[0])
            lists = channels[0]->index_lists;
        requests[i] = wv_channel_request{channels[i], 0.0f, 0, 0, 0};
    }
    std::vector<uint8_t> out;
    if (wv_init_multi_channels(budget_bits, 0.0f, n, requests.data(), settings.data()) > 0) {
        bit_file *f = bit_open(nullptr, "wm", 0);
        bit_write(ycbcr_bit ? 1 : 0, 1, f);
        wv_encode_channels(n, settings.data(), f);
        unsigned char *buffer = nullptr;
        int bits = bit_close(f, &buffer);
        out.assign(buffer, buffer + (bits + 7) / 8);
        free(buffer);
    }
    for (int i = 0; i < n; i++)
        wv_done_channel_settings(settings[i]);
    for (int i = n - 1; i >= 0; i--)
        wv_done_channel(channels[i], i == 0);
    return out;
}

zelbrowser::pixels expected_picture(const std::vector<uint8_t> &data) {
    zelbrowser::pixels p;
    bit_file *f = bit_open(data.data(), "rm", static_cast<int>(data.size() * 8));
    if (!f)
        return p;
    int colour = bit_read(1, f);
    wv_decoded_channels *d = wv_init_decode_channels(0, f);
    bit_close(f, nullptr);
    if (!d)
        return p;
    if (colour && d->channels >= 3)
        for (int y = 0; y < d->real_height; y++)
            wv_ycbcr_to_rgb(d->width, d->channel_samples[0] + y * d->width,
                            d->channel_samples[1] + y * d->width,
                            d->channel_samples[2] + y * d->width);
    const int n = d->channels;
    const int16_t *plane[3] = {d->channel_samples[0], d->channel_samples[n >= 2 ? 1 : 0],
                               d->channel_samples[n >= 3 ? 2 : n >= 2 ? 1 : 0]};
    p.width = d->real_width;
    p.height = d->real_height;
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++) {
            uint32_t word = 0;
            for (const int16_t *c : plane)
                word = word << 8 | static_cast<uint32_t>(std::clamp<int>(c[y * d->width + x], 0, 255));
            p.data.push_back(word);
        }
    wv_done_decode_channels(d);
    return p;
}

std::string temp_dir(const std::string &name) {
    auto dir = std::filesystem::temp_directory_path() /
               ("npzelview-test-" + std::to_string(getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

std::string shared_images() {
    std::string dir = std::string(ZEL_SOURCE_DIR) + "/../shared/images";
    return std::filesystem::is_directory(dir) ? dir : std::string();
}

}  // namespace zt
