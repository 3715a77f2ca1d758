// zel_encode on random small pictures with every rate mode, effort, colour
// mode, stride and 1..16 channels.  Layout: width, height, channels, stride
// padding, mode, effort, colour, threads, a 16-bit rate value, then pixels
// (repeated when short).  Every stream must decode to the picture's size, fit
// its budget (and fill it with efforts 1..9 while lossless is larger), give
// the pixels back where lossless, keep a picture promise, and be the same
// for another thread count.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "wavelet.h"
#include "zel.h"

namespace {

struct encoded {
    zel_status status;
    std::vector<uint8_t> bytes;
};

encoded encode(const zel_image &pic, const zel_encode_options &o)
{
    uint8_t *data = nullptr;
    size_t size = 0;
    encoded e{zel_encode(&pic, &o, &data, &size), {}};
    if (e.status == ZEL_OK) {
        FUZZ_CHECK(data != nullptr && size > 0);
        e.bytes.assign(data, data + size);
    } else {
        FUZZ_CHECK(data == nullptr && size == 0);
    }
    zel_free(data);
    return e;
}

// Mean square error of channels [from, to) of the picture and its decode.
double mse(const zel_image &a, const zel_picture &b, int from, int to)
{
    double sum = 0;
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++)
            for (int k = from; k < to; k++) {
                const int d =
                    int(a.pixels[y * a.stride + x * a.channels + k]) - int(b.pixels[y * b.stride + x * b.channels + k]);
                sum += double(d * d);
            }
    return sum / (double(a.width) * a.height * (to - from));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    int w = 1 + in.byte() % 48, h = 1 + in.byte() % 48;
    const int c = 1 + in.byte() % 16;
    const int pad = in.byte() % 5;
    const int mode = in.byte() % 6;
    const int effort = in.byte() % 10;
    int colour = in.byte() % 3;
    const int threads = 1 + in.byte() % 3;
    const uint32_t value = in.u16();
    // The effort encoder's picture promises decode many candidates: smaller
    // pictures there keep each input within the fuzzer's time limit under
    // the sanitizers.
    while (effort > 0 && mode >= 3 && w * h * c > 2048)
        (w > h ? w : h) = ((w > h ? w : h) + 1) / 2;
    if (colour == ZEL_COLOUR_YCBCR && c < 3)
        colour = ZEL_COLOUR_AUTO;

    const ptrdiff_t stride = static_cast<ptrdiff_t>(w) * c + pad;
    std::vector<uint8_t> pixels(static_cast<size_t>(stride) * h, 0xa5);
    const uint8_t *src = in.rest();
    const size_t n = in.rest_size();
    for (int y = 0; y < h; y++)
        for (int i = 0; i < w * c; i++) {
            const size_t at = static_cast<size_t>(y) * w * c + i;
            // Short inputs repeat, shifted, so that they are not constant.
            pixels[y * stride + i] = n ? static_cast<uint8_t>(src[at % n] + at / n * 37) : static_cast<uint8_t>(at * 7);
        }
    const zel_image pic = {w, h, c, stride, pixels.data()};

    zel_encode_options o;
    zel_encode_options_init(&o);
    o.effort = effort;
    o.colour = static_cast<zel_colour>(colour);
    double goal = -1;
    switch (mode) {
    case 1: o.max_bytes = 20 + value % 6000; break;
    case 2: o.budget_bits = 1 + value * 3; break;
    case 3:
        o.target_psnr = 20 + value % 45;
        goal = wv_psnr_to_mse(static_cast<float>(o.target_psnr));
        break;
    case 4:
        o.target_mse = 0.05 + (value % 2000) / 20.0;
        goal = o.target_mse;
        break;
    case 5:
        o.quality = 1 + value % 100;
        // Quality 100 is lossless, where YCbCr's rounding is the caller's choice.
        goal = o.quality < 100              ? wv_psnr_to_mse(static_cast<float>(zel_quality_psnr(o.quality)))
               : colour == ZEL_COLOUR_YCBCR ? -1
                                            : 0;
        break;
    default: break;
    }
    const encoded e = encode(pic, o);
    FUZZ_CHECK(e.status == ZEL_OK || e.status == ZEL_CANNOT_MEET_TARGET);
    if (e.status != ZEL_OK)
        return 0;

    zel_picture back;
    FUZZ_CHECK(zel_decode(e.bytes.data(), e.bytes.size(), nullptr, &back) == ZEL_OK);
    FUZZ_CHECK(back.width == w && back.height == h && back.channels == c);
    const double all = mse(pic, back, 0, c);
    if (mode == 0) {
        FUZZ_CHECK(all == 0 || colour == ZEL_COLOUR_YCBCR);  // its rounding is the caller's choice
    } else if (mode == 1 || mode == 2) {
        const int64_t header = (w & (w - 1)) == 0 && (h & (h - 1)) == 0 ? 55 : 87;
        const int64_t limit = mode == 1 ? o.max_bytes * 8 : o.budget_bits + header;
        FUZZ_CHECK(static_cast<int64_t>(e.bytes.size()) * 8 <= (limit + 7) / 8 * 8);
        if (effort > 0 && colour != ZEL_COLOUR_YCBCR) {
            zel_encode_options whole;
            zel_encode_options_init(&whole);
            whole.effort = 0;
            whole.colour = ZEL_COLOUR_NONE;
            const encoded lossless = encode(pic, whole);
            FUZZ_CHECK(lossless.status == ZEL_OK);
            if (static_cast<int64_t>(lossless.bytes.size()) * 8 > limit)
                FUZZ_CHECK(double(e.bytes.size()) * 8 >= 0.985 * double(limit) - 8);
            else if (colour == ZEL_COLOUR_AUTO || c < 3)
                FUZZ_CHECK(all == 0);
        }
    } else if (goal >= 0) {
        const bool alpha = c == 2 || c == 4;
        FUZZ_CHECK(mse(pic, back, 0, alpha ? c - 1 : c) <= goal);
        if (alpha)
            FUZZ_CHECK(mse(pic, back, c - 1, c) <= goal);
    }
    zel_picture_free(&back);

    zel_encode_options other = o;
    other.threads = threads == 1 ? 3 : 1;
    const encoded again = encode(pic, other);
    FUZZ_CHECK(again.status == ZEL_OK && again.bytes == e.bytes);
    return 0;
}
