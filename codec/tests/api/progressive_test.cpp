// The incremental decoder keeps the blocks it decoded: its pictures must
// still be zel_decode's of the same bytes at every prefix, whatever the
// reductions asked for in between and the blocks decoded ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "zel.h"

namespace {

// Builds a repeatable picture of ramp, checkerboard and a little noise, and returns its coded
// bytes. The generator restarts from 7 on each call, so equal arguments give equal input. A budget
// of 0 bits leaves the stream lossless.
std::vector<uint8_t> stream_of(int w, int h, int channels, long long bits, zel_colour colour)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * channels);
    unsigned r = 7;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < channels; c++) {
                // Unsigned arithmetic wraps modulo 2^32, which is what this generator needs. It
                // advances once per sample, so the loop order is part of the picture.
                r = r * 1103515245u + 12345u;
                // A sawtooth from 83 to 172, steeper for higher channels. With x = 10, y = 4, c =
                // 0 the sum is 50 and the value 128 + 50 - 45 = 133.
                const int smooth = 128 + ((x * (c + 3) + y * 5) % 90) - 45;
                // Squares of 8 x 8 pixels: x = 8, y = 0 gives 1 and so +30, while x = 8, y = 8
                // gives 2 and so -30.
                const int edge = ((x >> 3) + (y >> 3)) & 1 ? 30 : -30;
                // The noise is taken from the top four bits, 0 to 15 less 8, because the low bits
                // of such a generator repeat after short periods.
                pixels[(static_cast<size_t>(y) * w + x) * channels + c] =
                    static_cast<uint8_t>(std::max(0, std::min(255, smooth + edge + static_cast<int>(r >> 28) - 8)));
            }
    const zel_image in = {w, h, channels, static_cast<ptrdiff_t>(w) * channels, pixels.data()};
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    opt.budget_bits = bits;
    opt.colour = colour;
    uint8_t *data = nullptr;
    size_t size = 0;
    EXPECT_EQ(zel_encode(&in, &opt, &data, &size), ZEL_OK);
    std::vector<uint8_t> out(data, data + size);
    zel_free(data);
    return out;
}

// The decoder's picture against zel_decode's with the same options.
void expect_same(zel_decoder *dec, const std::vector<uint8_t> &s, size_t at, zel_decode_options opt, const char *what)
{
    zel_decoder_set_options(dec, &opt);
    zel_picture got, want;
    const zel_status a = zel_decoder_picture(dec, &got);
    const zel_status b = zel_decode(s.data(), at, &opt, &want);
    // An ASSERT leaves just this helper, not the test, which is why the caller's loop asks
    // HasFailure afterwards. Equal failures count as agreement: a prefix too short for one must be
    // too short for the other.
    ASSERT_EQ(a, b) << what << " at " << at << " bytes, reduction " << opt.reduction;
    if (a == ZEL_OK) {
        // Equal byte counts are required first, so that the memcmp below stays inside both
        // buffers.
        ASSERT_EQ(got.height * got.stride, want.height * want.stride) << what;
        EXPECT_EQ(std::memcmp(got.pixels, want.pixels, size_t(got.height * got.stride)), 0)
            << what << " at " << at << " bytes, reduction " << opt.reduction;
    }
    zel_picture_free(&got);
    zel_picture_free(&want);
}

}  // namespace

TEST(ZelDecoder, KeptBlocksGiveThePixelsOfEveryPrefix)
{
    struct Case {
        const char *what;
        int w, h, channels;
        long long bits;
        zel_colour colour;
        int format;
    } cases[] = {
        {"grey, square", 64, 64, 1, 12000, ZEL_COLOUR_AUTO, ZEL_FORMAT_AS_CODED},
        {"YCbCr, padded sides, RGBA out", 45, 70, 3, 30000, ZEL_COLOUR_YCBCR, ZEL_FORMAT_RGBA},
        {"grey and alpha, lossless", 33, 17, 2, 0, ZEL_COLOUR_AUTO, ZEL_FORMAT_AS_CODED},
        {"four channels, wide and flat", 130, 20, 4, 20000, ZEL_COLOUR_NONE, ZEL_FORMAT_BGRA},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> s = stream_of(c.w, c.h, c.channels, c.bits, c.colour);
        zel_decode_options opt;
        zel_decode_options_init(&opt);
        opt.format = c.format;
        zel_decoder *dec = zel_decoder_create(&opt);
        ASSERT_NE(dec, nullptr);
        // Reductions up and down between pictures, blocks decoded ahead at
        // some of them, and a picture at every prefix.
        const int step = s.size() > 3000 ? 7 : 1;
        // There is no step in the loop head: at moves on by n once the bytes are appended, so from
        // there on it is the length of the prefix.
        for (size_t at = 0; at < s.size();) {
            // Chunks vary with the position so that cuts fall at changing places: with step 7 the
            // prefixes are 7, 15, 22 and so on. The minimum clips the last chunk to the stream's
            // end.
            const size_t n = std::min<size_t>(s.size() - at, step + at % 3);
            ASSERT_EQ(zel_decoder_append(dec, s.data() + at, n), ZEL_OK);
            at += n;
            // The reduction changes every 97 bytes: 0 up to byte 96, 1 up to 193, 2 up to 290,
            // then 0 again, so kept blocks must serve finer pictures after coarser ones.
            opt.reduction = static_cast<int>((at / 97) % 3);
            // Decoding ahead happens at prefixes divisible by five. The options go in first, as
            // advance would otherwise work with the reduction of the previous picture.
            if (at % 5 == 0) {
                zel_decoder_set_options(dec, &opt);
                const zel_status st = zel_decoder_advance(dec);
                EXPECT_TRUE(st == ZEL_OK || st == ZEL_NEED_MORE_DATA) << c.what << " at " << at;
            }
            expect_same(dec, s, at, opt, c.what);
            // Stops at the first bad prefix, since the following ones would likely repeat the same
            // message many times.
            if (testing::Test::HasFailure())
                break;
        }
        // The whole stream once more at full size, after pictures at every size.
        opt.reduction = 0;
        expect_same(dec, s, s.size(), opt, c.what);
        zel_decoder_destroy(dec);
    }
}

TEST(ZelDecoder, AdvanceAndOptionsRefuseBadArguments)
{
    EXPECT_EQ(zel_decoder_advance(nullptr), ZEL_INVALID_ARGUMENT);
    zel_decoder *dec = zel_decoder_create(nullptr);
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(zel_decoder_advance(dec), ZEL_NEED_MORE_DATA) << "nothing appended";
    zel_decode_options big;
    // The size that init stored is raised past the record this library knows, which set_options
    // must refuse.
    zel_decode_options_init(&big);
    big.size = sizeof big + 8;
    EXPECT_EQ(zel_decoder_set_options(dec, &big), ZEL_INVALID_ARGUMENT);
    EXPECT_EQ(zel_decoder_set_options(nullptr, nullptr), ZEL_INVALID_ARGUMENT);
    const uint8_t junk[] = {'G', 'I', 'F', '8'};
    EXPECT_EQ(zel_decoder_append(dec, junk, sizeof junk), ZEL_INVALID_STREAM);
    // The verdict on the bytes stays with the decoder: advance reports the bad stream again
    // although append has already done so.
    EXPECT_EQ(zel_decoder_advance(dec), ZEL_INVALID_STREAM);
    zel_decoder_destroy(dec);
}
