// Streams of every effort, block by block: the reference block decoder and
// every fast one this processor runs read the same coefficients, from the
// places the layout gives.  The effort encoder sends values the defined
// encoder never does (magnitudes lowered a plane, 1 for 0, blocks cut), so
// its streams take paths the defined ones do not.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"
#include "zel.h"

namespace {

std::vector<uint8_t> picture(int w, int h, int c)
{
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * c);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int k = 0; k < c; k++)
                p[(static_cast<size_t>(y) * w + x) * c + k] = static_cast<uint8_t>(
                    128 + 80 * std::sin(x / (5.0 + k)) * std::cos(y / 7.0) + ((x * 7 + y * 13 + k) % 23));
    return p;
}

// Block b of a stream decoded by the given reader into out.
template <typename Read>
void read_block(const std::vector<uint8_t> &s, const zel_block_layout &b, std::vector<int16_t> &out, Read read)
{
    bit_file *f = wv_bits_open(s.data(), "rm", static_cast<int64_t>(s.size()) * 8);
    ASSERT_NE(f, nullptr);
    for (int64_t skip = b.bit_offset; skip > 0; skip -= 32)
        bit_read(skip > 32 ? 32 : static_cast<int>(skip), f);
    out.assign(static_cast<size_t>(b.coefficients), 0);
    read(out.data(), b.coefficients, f);
    bit_close(f, nullptr);
}

}  // namespace

TEST(EffortStreams, EveryBlockDecoderReadsTheSameValues)
{
    struct Case {
        int w, h, c, effort;
        int64_t bytes;
    };
    const wv_dsp reference = wv_dsp_select(0);
    // Some of these end in a cut block (the decoders read zeros past the data).
    for (const Case &k :
         {Case{200, 150, 3, 5, 6000}, Case{97, 61, 1, 1, 900}, Case{64, 64, 4, 9, 2500}, Case{45, 33, 5, 7, 1500}}) {
        std::vector<uint8_t> px = picture(k.w, k.h, k.c);
        const zel_image pic = {k.w, k.h, k.c, k.w * k.c, px.data()};
        zel_encode_options o;
        zel_encode_options_init(&o);
        o.effort = k.effort;
        o.max_bytes = k.bytes;
        uint8_t *data = nullptr;
        size_t size = 0;
        ASSERT_EQ(zel_encode(&pic, &o, &data, &size), ZEL_OK);
        const std::vector<uint8_t> s(data, data + size);
        zel_free(data);
        zel_layout layout;
        ASSERT_EQ(zel_read_layout(s.data(), s.size(), &layout), ZEL_OK);
        for (int i = 0; i < layout.count; i++) {
            const zel_block_layout &b = layout.blocks[i];
            if (b.coefficients == 0)
                continue;
            std::vector<int16_t> want, got;
            read_block(s, b, want, [](int16_t *c, int n, bit_file *f) { wv_decode_block_c(c, n, f); });
            for (unsigned mask : {unsigned(WV_DSP_FAST), unsigned(WV_DSP_ALL)}) {
                const wv_dsp d = wv_dsp_select(mask & wv_dsp_get().flags);
                read_block(s, b, got,
                           [&](int16_t *c, int n, bit_file *f) { ASSERT_TRUE(wv_decode_block(c, n, f, d)); });
                EXPECT_EQ(got, want) << k.w << "x" << k.h << "x" << k.c << " block " << b.block << " channel "
                                     << b.channel << " tables " << mask;
            }
            read_block(s, b, got,
                       [&](int16_t *c, int n, bit_file *f) { ASSERT_TRUE(wv_decode_block(c, n, f, reference)); });
            EXPECT_EQ(got, want);
        }
        zel_layout_free(&layout);
    }
}
