/*
 * Builds the inputs of the tests and runs them through the codec. Headers are packed bit by bit
 * from a plain struct, so a test can put any value in any field, while pictures go from a PNG
 * through per-channel planes to an encoded stream and back to decoded planes. The codec works on
 * planes with power-of-two sides, so encoding first pads each channel by repeating its edges.
 * Failures come back as false or an empty vector.
 */
#include "zel_test_support.h"

#ifdef ZEL_HAVE_PNG
#include "zel_imageio/imageio.h"
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "wavelet.h"

namespace zel_test {

// Works from bit count - 1 down to 0, so higher bits of value are dropped. The bit position
// carries over between calls, letting fields straddle bytes: 5 in 3 bits, then 1 in 1 bit, gives
// 1011 0000.
void bit_writer::put(uint32_t value, int count)
{
    for (int i = count - 1; i >= 0; i--, bits++) {
        if (bits % 8 == 0)
            bytes.push_back(0);
        if ((value >> i) & 1)
            bytes.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
    }
}

void write_header(const header_fields &h, bit_writer &out)
{
    // One nonzero side is enough to set the size flag.
    const bool sized = h.real_width != 0 || h.real_height != 0;
    // The entries must stand in the order of wv_header_field, because the loop below turns the
    // index into the field.
    const uint32_t values[wv_field_count] = {
        h.magic,
        static_cast<uint32_t>(h.format_a),
        static_cast<uint32_t>(h.format_b),
        sized ? 1u : 0u,
        static_cast<uint32_t>(h.real_width - 1),
        static_cast<uint32_t>(h.real_height - 1),
        static_cast<uint32_t>(h.channels - 1),
        static_cast<uint32_t>(h.log2_width),
        static_cast<uint32_t>(h.log2_height),
        static_cast<uint32_t>(h.blocks - 1),
        static_cast<uint32_t>(h.ll_bits),
    };
    for (int i = 0; i < wv_field_count; i++) {
        const auto field = static_cast<wv_header_field>(i);
        if (wv_field_present(field, sized))
            out.put(values[i], wv_field_bits(field));
    }
}

std::vector<uint8_t> header_stream(const header_fields &h, int colour_flag, int zero_bits)
{
    bit_writer w;
    if (colour_flag >= 0)
        w.put(static_cast<uint32_t>(colour_flag), 1);
    write_header(h, w);
    // put takes at most 32 bits at a time, so 70 zero bits go out as 32, 32 and 6.
    for (int i = 0; i < zero_bits; i += 32)
        w.put(0, std::min(32, zero_bits - i));
    return w.bytes;
}

// Taking n - 1 leaves exact powers of two as they are: 512 stays 512, while 513 becomes 1024.
int padded_size(int n) { return n <= 1 ? 1 : 1 << wv_log2i(n - 1); }

std::string test_image(const std::string &name)
{
    const std::string shared = std::string(ZEL_SHARED_DIR) + "/images/" + name;
    // Opened only to learn whether the file can be read; the caller gets the path.
    if (std::FILE *f = std::fopen(shared.c_str(), "rb")) {
        std::fclose(f);
        return shared;
    }
    const bool grey = name.find("grey") != std::string::npos;
    return std::string(ZEL_DATA_DIR) + (grey ? "/camera_512x512.png" : "/scene_640x480.png");
}

bool load_png(const std::string &path, int channels, picture &out)
{
#ifdef ZEL_HAVE_PNG
    if (channels != 1 && channels != 3)
        return false;
    imageio::Image img;
    try {
        const std::vector<uint8_t> file = imageio::read_file(path);
        if (imageio::kind_of(file.data(), file.size()) != imageio::Kind::png)
            return false;
        img = imageio::read_image(file, path, int64_t(1) << 32, nullptr);
    } catch (const imageio::Error &) {
        return false;
    }
    // Grey is spread to RGB; colour is never guessed into grey, nor alpha
    // into a background.
    if (img.channels != 1 && img.channels != channels)
        return false;
    // out is first written here, after every check, so a failed load leaves it as it was.
    out.width = img.width;
    out.height = img.height;
    out.channels = channels;
    if (img.channels == channels) {
        out.pixels = std::move(img.pixels);
    } else {
        // Only a grey file wanted as RGB gets here, hence the fixed factor of 3.
        out.pixels.resize(img.pixels.size() * 3);
        for (size_t i = 0; i < img.pixels.size(); i++)
            out.pixels[3 * i] = out.pixels[3 * i + 1] = out.pixels[3 * i + 2] = img.pixels[i];
    }
    return true;
#else
    (void)path;
    (void)channels;
    (void)out;
    return false;
#endif
}

image planes_of(const picture &pic, int x0, int y0, int w, int h)
{
    image img;
    // A negative size means everything from the offset to the far edge. The crop is not clamped,
    // so the caller must keep it inside the picture.
    img.width = w < 0 ? pic.width - x0 : w;
    img.height = h < 0 ? pic.height - y0 : h;
    for (int c = 0; c < pic.channels; c++) {
        std::vector<int16_t> p(static_cast<size_t>(img.width) * static_cast<size_t>(img.height));
        for (int y = 0; y < img.height; y++)
            for (int x = 0; x < img.width; x++)
                p[static_cast<size_t>(y) * img.width + x] =
                    pic.pixels[(static_cast<size_t>(y0 + y) * pic.width + x0 + x) * pic.channels + c];
        img.channels.push_back(std::move(p));
    }
    return img;
}

void pad_in_place(int16_t *plane, int w, int h, size_t stride, int rows)
{
    // Columns come before rows: the row copies below take whole strides, so they carry the padded
    // columns along and fill the corner too. Both w and h must be at least 1, since the last real
    // sample is read.
    for (int y = 0; y < h; y++)
        std::fill(plane + y * stride + w, plane + (y + 1) * stride, plane[y * stride + w - 1]);
    for (int y = h; y < rows; y++)
        std::copy(plane + (h - 1) * stride, plane + h * stride, plane + y * stride);
}

std::vector<int16_t> padded_plane(const std::vector<int16_t> &real, int w, int h)
{
    const int W = padded_size(w), H = padded_size(h);
    std::vector<int16_t> plane(static_cast<size_t>(W) * H);
    for (int y = 0; y < h; y++)
        std::copy(real.begin() + static_cast<ptrdiff_t>(y) * w, real.begin() + static_cast<ptrdiff_t>(y + 1) * w,
                  plane.begin() + static_cast<ptrdiff_t>(y) * W);
    pad_in_place(plane.data(), w, h, static_cast<size_t>(W), H);
    return plane;
}

std::vector<uint8_t> encode(const image &img, const encode_options &options)
{
    const int n = static_cast<int>(img.channels.size());
    const int W = padded_size(img.width), H = padded_size(img.height);
    std::vector<std::vector<int16_t>> planes;
    for (const auto &c : img.channels)
        planes.push_back(padded_plane(c, img.width, img.height));
    // Runs on the padded planes, so the padding is converted along with the picture. Channels
    // after the third stay as they are.
    if (options.to_ycbcr && n >= 3)
        for (int y = 0; y < H; y++) {
            const size_t row = static_cast<size_t>(y) * W;
            wv_rgb_to_ycbcr(W, planes[0].data() + row, planes[1].data() + row, planes[2].data() + row);
        }
    // The channels share one set of index lists, owned by the first.
    wv_index_list **lists = nullptr;
    std::vector<wv_channel *> channels(n, nullptr);
    std::vector<wv_channel_request> requests(n);
    std::vector<wv_channel_settings *> settings(n, nullptr);
    // Mode 0 goes with a bit budget or an error target, mode 1 with neither, the lossless case.
    const int mode = options.budget_bits > 0 || options.mse > 0 ? 0 : 1;
    bool analysed = true;
    for (int i = 0; i < n && analysed; i++) {
        channels[i] =
            wv_init_channel(img.width, img.height, planes[i].data(), mode, i ? &lists : nullptr, nullptr, nullptr);
        // The first failure ends the loop and skips the encoding below, so the result stays empty.
        analysed = channels[i] != nullptr;
        if (i == 0 && analysed)
            lists = channels[0]->index_lists;
        requests[i] = wv_channel_request{};
        requests[i].channel = channels[i];
        requests[i].target = options.mse;
    }
    std::vector<uint8_t> out;
    if (analysed && wv_init_multi_channels(options.budget_bits, 0.0f, n, requests.data(), settings.data()) > 0) {
        bit_file *f = bit_open(nullptr, "wm", 0);
        if (options.colour_flag >= 0)
            bit_write(static_cast<unsigned>(options.colour_flag), 1, f);
        const int written = wv_encode_channels(n, settings.data(), f);
        unsigned char *buffer = nullptr;
        const int bits = bit_close(f, &buffer);
        // The length is in bits and is rounded up to bytes: 17 bits take 3.
        if (buffer && written > 0)
            out.assign(buffer, buffer + (bits + 7) / 8);
        std::free(buffer);
    }
    for (int i = 0; i < n; i++)
        wv_done_channel_settings(settings[i]);
    // Goes backwards so that the first channel, which owns the shared index lists, is released
    // last.
    for (int i = n - 1; i >= 0; i--)
        wv_done_channel(channels[i], i == 0);
    return out;
}

bool decode(const std::vector<uint8_t> &data, decoded &out, int reduction, int budget_bits)
{
    // Clears results of an earlier call, so a refused stream leaves no old planes behind.
    out = decoded{};
    if (data.empty())
        return false;
    const int64_t all = static_cast<int64_t>(data.size()) * 8;
    // "rm" reads the data in place and may fill it past the budget: a copy.
    std::vector<uint8_t> copy(data);
    // A budget beyond the data is cut to its length: 100 bits asked of 10 bytes become 80.
    bit_file *f =
        bit_open(copy.data(), "rm", static_cast<int>(budget_bits < 0 || budget_bits > all ? all : budget_bits));
    if (!f)
        return false;
    // The first bit is always taken as the colour flag, so the stream must have been written with
    // one.
    out.colour_flag = bit_read(1, f);
    wv_decoded_channels *d = wv_init_decode_channels(reduction, f);
    bit_close(f, nullptr);
    if (!d)
        return false;
    out.width = d->width;
    out.height = d->height;
    out.real_width = d->real_width;
    out.real_height = d->real_height;
    const size_t samples = static_cast<size_t>(d->width) * static_cast<size_t>(d->height);
    // The samples are copied out before the decoder's own planes are released.
    for (int i = 0; i < d->channels; i++)
        out.channels.emplace_back(d->channel_samples[i], d->channel_samples[i] + samples);
    wv_done_decode_channels(d);
    return true;
}

}  // namespace zel_test
