// The encoder fed planes of arbitrary sizes and sample values: analysis of
// every channel, rate allocation to a budget or to error targets, encoding to
// memory, and decoding of the result, which must agree with what was encoded.
#include <cmath>

#include "fuzz_input.h"
#include "wavelet.h"

namespace {

// Taking the logarithm of n - 1 leaves a power of two as it is: 64 has to stay 64, while 65
// becomes 128. make_image relies on the result being at least n.
int padded(int n) { return 1 << wv_log2i(n - 1); }

// Each plane holds pw * ph samples row by row, so sample (x, y) sits at y * pw + x; width and
// height bound the part that is not padding.
struct image {
    int width = 0, height = 0, pw = 0, ph = 0;
    std::vector<std::vector<int16_t>> planes;
};

// Samples from the input, padded to powers of two by repeating the last
// column and row, as the programs do.
image make_image(fuzz_input &in, int channels, bool wide_values)
{
    image im;
    im.width = 1 + in.byte() % 96;
    im.height = 1 + in.byte() % 96;
    im.pw = padded(im.width);
    im.ph = padded(im.height);
    const uint8_t *src = in.rest();
    const size_t n = in.rest_size();
    // Runs on from one channel to the next, so a later plane continues through the input instead
    // of repeating the first; the modulo wraps round when the bytes run out.
    size_t k = 0;
    for (int c = 0; c < channels; c++) {
        std::vector<int16_t> p(static_cast<size_t>(im.pw) * im.ph);
        for (int y = 0; y < im.height; y++)
            for (int x = 0; x < im.width; x++) {
                int16_t v = 0;
                if (n) {
                    if (wide_values) {
                        // High byte first, over the full 16-bit range. Each index wraps by itself,
                        // so with n = 3 the pairs are bytes 0 1, 2 0 and 1 2.
                        v = static_cast<int16_t>(src[k % n] << 8 | src[(k + 1) % n]);
                        k += 2;
                    } else {
                        v = src[k++ % n];
                    }
                }
                p[static_cast<size_t>(y) * im.pw + x] = v;
            }
        for (int y = 0; y < im.height; y++)
            for (int x = im.width; x < im.pw; x++)
                p[static_cast<size_t>(y) * im.pw + x] = p[static_cast<size_t>(y) * im.pw + im.width - 1];
        // Has to follow the column pass: it copies whole rows of pw samples, so the bottom right
        // corner is filled from a last row that is already widened.
        for (int y = im.height; y < im.ph; y++)
            for (int x = 0; x < im.pw; x++)
                p[static_cast<size_t>(y) * im.pw + x] = p[static_cast<size_t>(im.height - 1) * im.pw + x];
        im.planes.push_back(std::move(p));
    }
    return im;
}

}  // namespace

// Input: the shape byte, two budget bytes if its top bit is set, four target bytes, two size
// bytes, then the samples.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    const uint8_t shape = in.byte();
    const int channels = 1 + shape % 4;
    // The flag bits above survive the shift and take part in the mode: 0x04 gives 1 % 3 - 1 = 0,
    // but 0x24 gives 9 % 3 - 1 = -1.
    const int mode = static_cast<int>((shape >> 2) % 3) - 1;  // -1, 0 or 1
    const bool wide_values = (shape & 0x20) != 0;
    const bool ycbcr = (shape & 0x40) != 0;
    // Budget in bits, or 0 for per-channel error targets.
    const int budget = (shape & 0x80) ? static_cast<int>(in.u16()) * 8 : 0;
    // All four are read whatever the channel count, so the layout of the input does not depend on
    // it. Quarter steps from 0 to 63.75.
    float targets[4];
    for (float &t : targets)
        t = static_cast<float>(in.byte()) / 4.0f;
    image im = make_image(in, channels, wide_values);

    // Converts in place, padding included, so the decoded planes are later compared with the
    // converted values.
    if (ycbcr && channels >= 3)
        for (int y = 0; y < im.ph; y++) {
            const size_t row = static_cast<size_t>(y) * im.pw;
            wv_rgb_to_ycbcr(im.pw, im.planes[0].data() + row, im.planes[1].data() + row, im.planes[2].data() + row);
        }

    wv_index_list **lists = nullptr;
    wv_channel *ch[4] = {};
    wv_channel_request req[4] = {};
    wv_channel_settings *set[4] = {};
    bool analysed = true;
    for (int c = 0; c < channels; c++) {
        // Channel 0 is analysed without lists and the later channels are given its own, so it has
        // to come first.
        ch[c] = wv_init_channel(im.width, im.height, im.planes[c].data(), mode, c ? &lists : nullptr, nullptr, nullptr);
        if (c == 0 && ch[0])
            lists = ch[0]->index_lists;
        if (!ch[c]) {
            analysed = false;
            break;
        }
        FUZZ_CHECK(ch[c]->width == im.pw && ch[c]->height == im.ph);
        req[c].channel = ch[c];
        req[c].target = targets[c];
    }
    FUZZ_CHECK(analysed);

    const int total = wv_init_multi_channels(budget, 0.0f, channels, req, set);
    if (total > 0) {
        bit_file *f = bit_open(nullptr, "wm", 0);
        FUZZ_CHECK(f != nullptr);
        bit_write(ycbcr ? 1 : 0, 1, f);
        const int bits = wv_encode_channels(channels, set, f);
        uint8_t *out = nullptr;
        const int written = bit_close(f, &out);
        FUZZ_CHECK(out != nullptr);
        if (bits > 0) {
            // The extra bit is the colour flag written above, which the encoder's count leaves
            // out.
            FUZZ_CHECK(written == bits + 1);
            // The cost tables count exactly the bits the encoder writes.
            const bool sized = im.width != im.pw || im.height != im.ph;
            int64_t blocks = 0;
            for (int c = 0; c < channels; c++)
                for (int b = 0; b < set[c]->block_count; b++)
                    blocks += set[c]->blocks[b].bits;
            // The header takes 54 bits, or 32 more when padding changed a size and the real width
            // and height are sent too.
            FUZZ_CHECK(bits == (sized ? 86 : 54) + blocks);

            bit_file *r = bit_open(out, "rm", written);
            FUZZ_CHECK(r != nullptr);
            FUZZ_CHECK(bit_read1(r) == (ycbcr ? 1 : 0));
            wv_decoded_channels *d = wv_init_decode_channels(0, r);
            bit_close(r, out);
            // The library has taken the buffer over, so clearing the pointer turns the free below
            // into a no-op; the branch without a read-back still needs that free.
            out = nullptr;
            FUZZ_CHECK(d != nullptr);
            FUZZ_CHECK(d->channels == channels && d->width == im.pw && d->height == im.ph);
            FUZZ_CHECK(d->real_width == im.width && d->real_height == im.height);
            // Without a target of any kind every block keeps all its planes,
            // and the image comes back exactly.
            bool lossless = true;
            for (int c = 0; c < channels; c++)
                for (int b = 0; b < set[c]->block_count; b++)
                    lossless = lossless && set[c]->blocks[b].quantiser == 0;
            if (lossless)
                for (int c = 0; c < channels; c++)
                    for (int y = 0; y < im.height; y++)
                        for (int x = 0; x < im.width; x++) {
                            const size_t i = static_cast<size_t>(y) * im.pw + x;
                            FUZZ_CHECK(d->channel_samples[c][i] == im.planes[c][i]);
                        }
            wv_done_decode_channels(d);
        } else {
            FUZZ_CHECK(written == 1);
        }
        std::free(out);
    }
    for (int c = 0; c < channels; c++)
        wv_done_channel_settings(set[c]);
    for (int c = 0; c < channels; c++)
        wv_done_channel(ch[c], c == 0);
    return 0;
}
