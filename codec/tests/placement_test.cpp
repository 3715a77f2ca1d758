// The decoder's placement without index lists, against the index lists the
// encoder builds, and whole decodes against a decoder made of the plain
// pieces: the plain block decoder, the lists' scatter and the inverse
// transform.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bitstream.h"
#include "decoder_kernels.h"
#include "internal.h"
#include "test_support.h"

namespace {

struct Size {
    int w, h;
};

// Odd sizes, single rows and columns, unequal sides, a padded photo size, and
// a square without padding (its finest level goes by bands of rows).
const Size kSizes[] = {{1, 1},    {1, 37},   {37, 1},    {3, 5},    {5, 3},    {8, 8},
                       {100, 30}, {33, 130}, {640, 480}, {256, 64}, {17, 300}, {128, 128}};

// The compact plane a level's walk is to give: cell j of the list at
// (x, y) gets the approximation at (2x, 2y) and its three details beside it.
std::vector<int16_t> placed_by_list(const wv_index_list *list, int W, int H, int n, int r,
                                    const std::vector<int16_t> &approx, const std::vector<int16_t> &details)
{
    const int gw = W >> (n + r), gh = H >> (n + r), pitch = W >> r, step = 1 << n;
    std::vector<int16_t> out(static_cast<size_t>(4) * gw * gh, -7777);
    for (int j = 0; j < gw * gh; j++) {
        const int off = list[j + 1];
        const int x = (off % pitch) / step, y = (off / pitch) / step;
        int16_t *p = &out[static_cast<size_t>(2 * y) * (2 * gw) + 2 * x];
        p[0] = approx[static_cast<size_t>(y) * gw + x];
        p[1] = details[3 * j];
        p[2 * gw] = details[3 * j + 1];
        p[2 * gw + 1] = details[3 * j + 2];
    }
    return out;
}

std::vector<int16_t> random_values(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-32768, 32767);
    std::vector<int16_t> v(n);
    for (auto &x : v)
        x = static_cast<int16_t>(d(rng));
    return v;
}

TEST(Placement, WalkPlacesEveryCellWhereTheListDoes)
{
    for (const Size &s : kSizes) {
        const int W = wv_padded_size(s.w), H = wv_padded_size(s.h), L = wv_levels(W, H);
        for (int r = 0; r < L; r++)
            for (int n = 1; n + r <= L; n++) {
                SCOPED_TRACE(std::to_string(s.w) + " x " + std::to_string(s.h) + " n " + std::to_string(n) + " r " +
                             std::to_string(r));
                wv_index_list *list = wv_build_index_list(W, s.w, H, s.h, n, r);
                ASSERT_NE(list, nullptr);
                const wv_level_grid g = wv_grid_of_level(W, s.w, H, s.h, n, r);
                ASSERT_EQ(g.cells(), static_cast<size_t>(W >> (n + r)) * (H >> (n + r)));
                EXPECT_EQ(g.inside(), static_cast<size_t>(list[0]));
                const auto approx = random_values(g.cells(), 11);
                const auto details = random_values(3 * g.cells(), 12);
                const auto expected = placed_by_list(list, W, H, n, r, approx, details);

                // In one piece, and in pieces of odd sizes that break the
                // groups of four the fast path takes.
                for (size_t piece : {g.cells(), size_t{1}, size_t{7}, size_t{1024}}) {
                    wv_level_walk walk(g);
                    std::vector<int16_t> out(expected.size(), -7777);
                    for (size_t at = 0; at < g.cells(); at += piece) {
                        const size_t count = piece < g.cells() - at ? piece : g.cells() - at;
                        walk.place(approx.data(), details.data() + 3 * at, count, out.data());
                    }
                    ASSERT_EQ(out, expected) << "pieces of " << piece;

                    // With the approximations gathered into storage order first.
                    std::vector<int16_t> ordered(g.cells(), -7777);
                    wv_level_walk gathering(g), ordered_walk(g);
                    for (size_t at = 0; at < g.cells(); at += piece) {
                        const size_t count = piece < g.cells() - at ? piece : g.cells() - at;
                        gathering.gather(approx.data(), count, ordered.data() + at);
                    }
                    std::vector<int16_t> again(expected.size(), -7777);
                    for (size_t at = 0; at < g.cells(); at += piece) {
                        const size_t count = piece < g.cells() - at ? piece : g.cells() - at;
                        ordered_walk.place_ordered(ordered.data() + at, details.data() + 3 * at, count, again.data());
                    }
                    ASSERT_EQ(again, expected) << "ordered, pieces of " << piece;
                }

                // Without details they are 0.
                wv_level_walk walk(g);
                std::vector<int16_t> out(expected.size(), -7777);
                walk.place(approx.data(), nullptr, g.cells(), out.data());
                const auto zeros = placed_by_list(list, W, H, n, r, approx, std::vector<int16_t>(3 * g.cells(), 0));
                EXPECT_EQ(out, zeros);

                // The lowest band: one value per cell, in the list's order.
                wv_level_walk top(g);
                std::vector<int16_t> band(g.cells(), -7777), want(g.cells());
                top.place_values(approx.data(), band.data());
                for (size_t j = 0; j < g.cells(); j++) {
                    const int off = list[j + 1], pitch = W >> r, step = 1 << n;
                    want[static_cast<size_t>((off / pitch) / step) * (W >> (n + r)) + (off % pitch) / step] = approx[j];
                }
                EXPECT_EQ(band, want);
                std::free(list);
            }
    }
}

// A block decoded into bitmaps and turned into samples a few words at a time,
// on each path, reads as the plain decoder reads it, also when the stream
// ends inside the block.
TEST(Placement, BlocksReconstructInPiecesAsWhole)
{
    std::mt19937 rng(5);
    for (int n : {1, 3, 63, 64, 65, 200, 3 * 1024 + 5, 12288}) {
        std::vector<int16_t> c(static_cast<size_t>(n));
        std::uniform_int_distribution<int> big(-3000, 3000), small(-3, 3);
        for (int i = 0; i < n; i++)
            c[static_cast<size_t>(i)] = static_cast<int16_t>(i % 5 == 0 ? big(rng) : small(rng));
        for (int q : {0, 2}) {
            std::vector<uint32_t> scratch(static_cast<size_t>(n + 31) / 32 + 1);
            bit_file *w = bit_open(nullptr, "wm", 0);
            const int64_t bits = wv_encode_block(c.data(), n, wv_max_magnitude(c.data(), n), q, scratch.data(), w);
            uint8_t *buf = nullptr;
            const int total = bit_close(w, &buf);
            std::vector<uint8_t> bytes(buf, buf + (total + 7) / 8);
            std::free(buf);
            bytes.resize(bytes.size() + 16, 0);
            for (int budget : {static_cast<int>(bits), static_cast<int>(bits) / 3 + 1}) {
                std::vector<int16_t> want(static_cast<size_t>(n));
                bit_file *f = bit_open(bytes.data(), "rm", budget);
                wv_decode_block_c(want.data(), n, f);
                bit_close(f, nullptr);
                for (unsigned mask : {0u, unsigned(WV_DSP_FAST), unsigned(WV_DSP_ALL)}) {
                    const wv_dsp table = wv_dsp_select(mask);
                    std::vector<uint64_t> work(wv_block_work_words(n) + 1);
                    f = bit_open(bytes.data(), "rm", budget);
                    int quantiser = -1;
                    int planes = 0;
                    {
                        wv_bit_reader in(f);
                        planes = wv_decode_block_bitmaps(n, in, work.data(), &quantiser, table);
                        in.finish();
                    }
                    bit_close(f, nullptr);
                    const int words = (n + 63) / 64;
                    for (int piece : {1, 3, words}) {
                        std::vector<int16_t> got(static_cast<size_t>(n), 77);
                        for (int at = 0; at < words; at += piece)
                            wv_reconstruct_words(work.data(), n, planes, quantiser, at, at + piece,
                                                 got.data() + 64 * at, table);
                        ASSERT_EQ(got, want) << "n " << n << " q " << q << " budget " << budget << " table "
                                             << table.flags << " pieces of " << piece;
                    }
                }
            }
        }
    }
}

// The decoder as it was built from its plain pieces: blocks decoded a
// sample at a time in storage order, placed through the index lists and
// transformed back in one piece.
std::vector<std::vector<int16_t>> plain_decode(const zt::Stream &s, int budget_bits, int reduction, int *width)
{
    std::vector<unsigned char> data(s.bytes);
    data.resize(data.size() + 8, 0);
    bit_file *f = bit_open(data.data(), "rm", budget_bits);
    bit_read1(f);
    wv_header h;
    if (!wv_read_header(&h, f)) {  // cut inside the header
        bit_close(f, nullptr);
        return {};
    }
    const int a = wv_decode_reduction(h, reduction);
    const int L = wv_levels(h.width, h.height), levels = L - a;
    const int W = h.width >> a, H = h.height >> a;
    *width = W;
    wv_index_list **lists = wv_build_index_lists(h.width, h.real_width, h.height, h.real_height, levels, a);
    std::vector<std::vector<int16_t>> planes(static_cast<size_t>(h.channels),
                                             std::vector<int16_t>(static_cast<size_t>(W) * H, 0));
    for (int b = 0; b < h.block_count - a; b++) {
        const size_t start = b == 0 ? 0 : static_cast<size_t>(h.ll_count) << (2 * (b - 1));
        const int n = b == 0 ? h.ll_count : 3 * lists[b - 1][0];
        for (auto &p : planes)
            wv_decode_block_c(p.data() + start, n, f);
    }
    bit_close(f, nullptr);
    if (levels > 0)
        for (auto &p : planes) {
            std::vector<int16_t> placed(p.size());
            wv_scatter_coefficients(p.data(), W, H, levels, h.ll_count, lists, placed.data());
            EXPECT_TRUE(wv_inverse_transform(placed.data(), W, H, levels));
            p = placed;
        }
    wv_free_index_lists(lists, levels);
    return planes;
}

TEST(Placement, DecodesAsThePlainPiecesDo)
{
    for (const Size &s : kSizes)
        for (int channels : {1, 3})
            for (int bits : {0, 1, 5}) {  // lossless, and bits per sample
                std::vector<zt::Plane> planes;
                for (int c = 0; c < channels; c++)
                    planes.push_back(zt::smooth_plane(s.w, s.h, static_cast<uint32_t>(7 * c + s.w)));
                const zt::Stream st =
                    zt::encode_planes(planes, bits ? 0 : 1, bits ? bits * s.w * s.h * channels + 200 : 0, 0.0f);
                if (bits && st.bits == 0 && s.w * s.h < 1024)
                    continue;  // below the least a tiny picture's blocks take
                ASSERT_GT(st.bits, 0) << s.w << " x " << s.h << " in " << channels << ", bits " << bits;
                const int L = wv_levels(planes[0].W, planes[0].H);
                // Whole, and cut inside the finest block and inside the coarse ones.
                for (int budget : {st.bits, st.bits * 3 / 4, st.bits / 5})
                    for (int r = 0; r <= L; r++) {
                        SCOPED_TRACE(std::to_string(s.w) + " x " + std::to_string(s.h) + " in " +
                                     std::to_string(channels) + ", bits " + std::to_string(bits) + ", budget " +
                                     std::to_string(budget) + ", reduction " + std::to_string(r));
                        int W = 0;
                        const auto want = plain_decode(st, budget, r, &W);
                        zt::DecodedPtr d = zt::decode_stream(st, budget, r);
                        if (want.empty()) {
                            EXPECT_EQ(d, nullptr);
                            continue;
                        }
                        ASSERT_NE(d, nullptr);
                        ASSERT_EQ(d->width, W);
                        for (int c = 0; c < channels; c++)
                            ASSERT_EQ(std::memcmp(d->channel_samples[c], want[c].data(), want[c].size() * 2), 0)
                                << "channel " << c;
                    }
            }
}

// A header announcing fewer blocks than levels: the missing details are 0.
TEST(Placement, MissingBlocksDecodeAsZeroDetails)
{
    const zt::Plane p = zt::smooth_plane(64, 32, 3);
    zt::Stream st = zt::encode_planes({p}, 1, 0, 0.0f);
    ASSERT_GT(st.bits, 0);
    // The block count (4 bits, stored less one) follows the flag, magic,
    // format, size flag (and the real sizes), channels and the two sides.
    const int sized = (st.bytes[33 / 8] >> (7 - 33 % 8)) & 1;
    const int at = 1 + 24 + 8 + 1 + (sized ? 32 : 0) + 4 + 4 + 4;
    for (int blocks = 1; blocks <= 3; blocks++) {
        zt::Stream cut = st;
        for (int i = 0; i < 4; i++) {
            const int bit = ((blocks - 1) >> (3 - i)) & 1, pos = at + i;
            cut.bytes[pos / 8] =
                static_cast<unsigned char>((cut.bytes[pos / 8] & ~(0x80 >> (pos % 8))) | (bit << (7 - pos % 8)));
        }
        int W = 0;
        const auto want = plain_decode(cut, cut.bits, 0, &W);
        zt::DecodedPtr d = zt::decode_stream(cut, 0);
        ASSERT_NE(d, nullptr) << blocks;
        EXPECT_EQ(std::memcmp(d->channel_samples[0], want[0].data(), want[0].size() * 2), 0) << blocks;
    }
}

TEST(DecodeMemory, CountsEverythingAndBoundsTheDecoder)
{
    wv_header h{};
    h.channels = 1;
    h.width = h.height = h.real_width = h.real_height = 8192;
    h.block_count = wv_levels(8192, 8192) + 1;
    h.ll_count = 16;
    const uint64_t planes = uint64_t(8192) * 8192 * 2;
    const uint64_t all = wv_decode_memory(h, 0);
    EXPECT_GT(all, planes + planes / 2);  // the bitmaps and the coarse planes come on top
    EXPECT_LT(all, 3 * planes);
    EXPECT_EQ(wv_decode_memory(1, 8192, 8192, 8192, 8192, h.block_count, 0), all);
    // A reduction shrinks everything by four per step.
    EXPECT_LT(wv_decode_memory(h, 1), all / 3);
    // Limited as the decoder limits it.
    EXPECT_EQ(wv_decode_memory(h, 99), wv_decode_memory(h, wv_levels(8192, 8192) - 1));
    // The largest picture a header describes fits the budget in one channel.
    h.width = h.height = h.real_width = h.real_height = 32768;
    h.block_count = wv_levels(32768, 32768) + 1;
    EXPECT_LE(wv_decode_memory(h, 0), wv_max_decode_bytes);
    h.channels = 2;
    EXPECT_GT(wv_decode_memory(h, 0), wv_max_decode_bytes);
}

}  // namespace

// A level of many bands goes in steps that give the scratch of the squares
// done back to the system; the band before each step is placed again from
// what is left, so a step that gave too much would read zeros there.
TEST(Placement, BandsGivingBackTheirScratchDecodeAsThePlainPiecesDo)
{
    const std::vector<zt::Plane> planes{zt::smooth_plane(1024, 1024, 5)};
    const zt::Stream st = zt::encode_planes(planes, 1, 0, 0.0f);  // lossless: the finest details are not 0
    ASSERT_GT(st.bits, 0);
    for (int budget : {st.bits, st.bits * 3 / 4}) {
        int W = 0;
        const auto want = plain_decode(st, budget, 0, &W);
        zt::DecodedPtr d = zt::decode_stream(st, budget, 0);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::memcmp(d->channel_samples[0], want[0].data(), want[0].size() * 2), 0) << "budget " << budget;
    }
}
