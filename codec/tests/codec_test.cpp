// The block code, the stream header, and whole streams: lossless and lossy round
// trips, prefixes, reductions and refusals.
#include <gtest/gtest.h>

#include <climits>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "test_support.h"

namespace {

// ---- block code ----

zt::Stream encode_block(const std::vector<int16_t> &c, int q, uint32_t marker = 0, int marker_bits = 0)
{
    // The block code is written alone, then marker_bits bits of marker directly after it, so a
    // decoder that stops one bit early or late reads a wrong marker. The coefficient count is not
    // in the code; decode_block must be given the same n.
    const int n = static_cast<int>(c.size());
    // One bit per coefficient, rounded up to whole 32-bit words: 32 coefficients get 1 word, 33
    // get 2. An empty block gets no words, and the encoder is then passed a null scratch pointer.
    std::vector<uint32_t> scratch((c.size() + 31) / 32);  // exactly what the encoder may use
    return zt::write_memory([&](bit_file *f) {
        const int bits = wv_encode_block(c.data(), n, wv_max_magnitude(c.data(), n), q,
                                         scratch.empty() ? nullptr : scratch.data(), f);
        EXPECT_GE(bits, 0);
        bit_write(marker, marker_bits, f);
    });
}

// Decodes n coefficients and checks that the marker follows the block code.
std::vector<int16_t> decode_block(const zt::Stream &s, int n, uint32_t marker = 0, int marker_bits = 0)
{
    std::vector<int16_t> c(n, 0);
    std::vector<unsigned char> data = s.bytes;
    // Eight zero bytes are added and the bit limit below grows by the same 64 bits. A decoder that
    // reads too far then still finds bits inside the buffer and is caught by the marker instead of
    // by the end of the data.
    data.resize(data.size() + 8, 0);
    bit_file *f = bit_open(data.data(), "rm", s.bits + 64);
    EXPECT_NE(f, nullptr);
    if (!f)
        return c;
    EXPECT_TRUE(wv_decode_block(c.data(), n, f));
    EXPECT_EQ(static_cast<uint32_t>(bit_read(marker_bits, f)), marker) << "block code length";
    bit_close(f, nullptr);
    return c;
}

// The value the decoder must return for v after its q lowest magnitude bits were dropped: the
// middle of the interval of magnitudes that share the kept bits, with the sign put back. For v =
// -13 and q = 2, m = 3 stands for 12 to 15, r = (7 << 2) >> 1 = 14, and the result is -14.
int16_t reconstruct(int16_t v, int q)
{
    if (q == 0)
        return v;
    const int m = (v < 0 ? -v : v) >> q;
    // A magnitude below 2^q keeps no bits. It must become 0 and not the middle of its interval,
    // because the formula below would give 2^(q-1) for it.
    if (m == 0)
        return 0;
    const int r = ((2 * m + 1) << q) >> 1;
    return static_cast<int16_t>(v < 0 ? -r : r);
}

TEST(BlockCode, WorkedExamples)
{
    // The magnitude 5 takes three planes, so the full code starts with 0011 and the quantiser
    // 0000. At q = 1 two planes remain, the quantiser field is 0001, and the closing group 0011,
    // the lowest plane, is gone.
    const std::vector<int16_t> block = {0, 5, 0, -3};
    const zt::Stream full = encode_block(block, 0);
    EXPECT_EQ(zt::bit_text(full), "0011"
                                  "0000"
                                  "010000"
                                  "01110"
                                  "0011");
    const zt::Stream coarse = encode_block(block, 1);
    EXPECT_EQ(zt::bit_text(coarse), "0010"
                                    "0001"
                                    "010000"
                                    "01110");
    EXPECT_EQ(decode_block(full, 4), block);
    // The coarse code happens to lose nothing here: at q = 1 the 5 becomes m = 2 and comes back as
    // (5 << 1) >> 1 = 5, and -3 becomes m = 1 and comes back as -3. That is why it is compared
    // with the block itself.
    EXPECT_EQ(decode_block(coarse, 4), block);
}

TEST(BlockCode, NothingToCode)
{
    EXPECT_EQ(encode_block({}, 0).bits, 0);
    // A block whose magnitudes all shift down to 0 is just a zero plane count of 4 bits, with no
    // quantiser after it. {1, 0, -1} at q = 1 and a block of zeros at q = 0 therefore give the
    // same code.
    EXPECT_EQ(zt::bit_text(encode_block({1, 0, -1}, 1)), "0000");
    EXPECT_EQ(zt::bit_text(encode_block({0, 0, 0, 0, 0}, 0)), "0000");
    EXPECT_EQ(decode_block(encode_block({0, 3, 0}, 2, 0x5A, 8), 3, 0x5A, 8), (std::vector<int16_t>{0, 0, 0}));
    // An empty block reads nothing.
    EXPECT_EQ(decode_block(encode_block({}, 0, 0xABC, 12), 0, 0xABC, 12), std::vector<int16_t>{});
}

TEST(BlockCode, RoundTripsAtEveryQuantiser)
{
    // The seed is fixed, so a failure reported with its n and q comes back on the next run. The
    // first 100 trials use 1 to 50 coefficients, the others up to 5000.
    std::mt19937 rng(71);
    for (int trial = 0; trial < 200; trial++) {
        const int n = 1 + static_cast<int>(rng() % (trial < 100 ? 50 : 5000));
        // Density is the percentage of coefficients that get a random value, which covers nearly
        // empty blocks as well as full ones. The range runs from 1 to 16390, so blocks with few
        // and with many planes both occur.
        const int density = 1 + static_cast<int>(rng() % 100);
        const int range = (1 << (rng() % 15)) + static_cast<int>(rng() % 7);
        std::vector<int16_t> c(n, 0);
        for (auto &v : c)
            if (static_cast<int>(rng() % 100) < density)
                v = static_cast<int16_t>(std::clamp(static_cast<int>(rng() % (2 * range + 1)) - range, -32767, 32767));
        const int planes = wv_log2i(wv_max_magnitude(c.data(), n));
        for (int q = 0; q <= std::min(planes, 15); q++) {
            SCOPED_TRACE("n " + std::to_string(n) + " q " + std::to_string(q));
            // A fresh 32-bit marker for each quantiser makes it very unlikely that a decoder
            // ending at the wrong bit still reads the expected value.
            const uint32_t marker = rng();
            const std::vector<int16_t> got = decode_block(encode_block(c, q, marker, 32), n, marker, 32);
            for (int i = 0; i < n; i++)
                ASSERT_EQ(got[i], reconstruct(c[i], q)) << "coefficient " << i << " of " << c[i];
        }
    }
}

// ---- stream header ----

// Reads the fields of a stream from bit `from`.
std::vector<unsigned> read_fields(const zt::Stream &s, int from, const std::vector<int> &widths)
{
    std::vector<unsigned char> data = s.bytes;
    bit_file *f = bit_open(data.data(), "rm", s.bits);
    EXPECT_NE(f, nullptr);
    // Skips the bits before the first field with a single read. The callers pass 1 to step over
    // the flag bit that comes before the header.
    bit_read(from, f);
    std::vector<unsigned> out;
    for (int w : widths)
        out.push_back(static_cast<unsigned>(bit_read(w, f)));
    bit_close(f, nullptr);
    return out;
}

struct Encoded {
    zt::Stream stream;
    int allocated = 0;  // allocation result
    int written = 0;    // encoder result
};

// Runs analysis, allocation and encoding as separate steps, so a test can compare their counts.
// The flag bit is written here and not by the encoder: `written` covers the header and the blocks,
// and the stream is one bit longer than that.
Encoded encode_with_counts(const std::vector<zt::Plane> &planes, int mode, int max_bits, float target)
{
    Encoded e;
    zt::Analysed ch(planes, mode);
    std::vector<wv_channel_request> req(planes.size());
    for (size_t i = 0; i < planes.size(); i++) {
        req[i] = wv_channel_request{};
        req[i].channel = ch[i];
        req[i].target = target;
    }
    zt::SettingsSet set(planes.size());
    e.allocated = wv_init_multi_channels(max_bits, 0.0f, static_cast<int>(planes.size()), req.data(), set.data());
    e.stream = zt::write_memory([&](bit_file *f) {
        bit_write(1, 1, f);
        e.written = wv_encode_channels(static_cast<int>(planes.size()), set.data(), f);
    });
    return e;
}

TEST(Header, Fields)
{
    // One 512 x 512 channel: no size flag, 54 bits.
    Encoded a = encode_with_counts({zt::random_plane(512, 512, 81)}, 1, 0, 1e9f);
    // Counts are stored less one: 0 means one channel, 8 means nine blocks. The sizes are the
    // exponents 9 and 9. The last field is the bit length of the lowest band's count: 512 halved 8
    // times leaves 2 x 2 = 4 coefficients, binary 100, so 3.
    EXPECT_EQ(read_fields(a.stream, 1, {24, 4, 4, 1, 4, 4, 4, 4, 5}),
              (std::vector<unsigned>{zel_test::magic, 1, 1, 0, 0, 9, 9, 8, 3}));
    EXPECT_EQ(a.written, 54 + a.allocated);
    EXPECT_EQ(a.stream.bits, 1 + a.written);
    // The tests' header writer, from the same field table, writes these bits.
    zel_test::header_fields plain;
    plain.log2_width = plain.log2_height = 9;
    plain.blocks = 9;
    const zt::Stream written{zel_test::header_stream(plain, 1), 55};
    EXPECT_EQ(zt::bit_text(written), zt::bit_text(a.stream, 0, 55));

    // Three 640 x 480 channels: real size, padded 1024 x 512, 86 bits.
    std::vector<zt::Plane> rgb;
    for (uint32_t i = 0; i < 3; i++)
        rgb.push_back(zt::smooth_plane(640, 480, 82 + i));
    Encoded b = encode_with_counts(rgb, 0, 0, 20.0f);
    // The size flag is 1 and brings two 16-bit fields holding 640 - 1 and 480 - 1, which is the
    // step from 54 to 86 bits. Eight levels reduce 1024 x 512 to 4 x 2 = 8 coefficients, bit
    // length 4.
    EXPECT_EQ(read_fields(b.stream, 1, {24, 4, 4, 1, 16, 16, 4, 4, 4, 4, 5}),
              (std::vector<unsigned>{zel_test::magic, 1, 1, 1, 639, 479, 2, 10, 9, 8, 4}));
    EXPECT_EQ(b.written, 86 + b.allocated);
    zel_test::header_fields sized;
    sized.real_width = 640;
    sized.real_height = 480;
    sized.channels = 3;
    sized.log2_width = 10;
    sized.log2_height = 9;
    sized.blocks = 9;
    sized.ll_bits = 4;
    // 87 is the flag bit plus the 86 header bits. The comparison stops there because header_stream
    // holds no block data.
    EXPECT_EQ(zt::bit_text(zt::Stream{zel_test::header_stream(sized, 1), 87}), zt::bit_text(b.stream, 0, 87));

    std::vector<unsigned char> data = b.stream.bytes;
    bit_file *f = bit_open(data.data(), "rm", b.stream.bits);
    ASSERT_NE(f, nullptr);
    // The flag has to be consumed first, since the header reader expects the magic number at the
    // current bit.
    EXPECT_EQ(bit_read1(f), 1);
    wv_header h{};
    ASSERT_EQ(wv_read_header(&h, f), &h);
    EXPECT_EQ(h.channels, 3);
    EXPECT_EQ(h.width, 1024);
    EXPECT_EQ(h.height, 512);
    EXPECT_EQ(h.real_width, 640);
    EXPECT_EQ(h.real_height, 480);
    EXPECT_EQ(h.block_count, 9);
    EXPECT_EQ(h.ll_count, 8);
    EXPECT_EQ(h.format_a, 1);
    EXPECT_EQ(h.format_b, 1);
    // Either argument may be null; the reader then returns null, as it does for a header it
    // refuses. On success it returns the pointer it was given.
    EXPECT_EQ(wv_read_header(nullptr, f), nullptr);
    EXPECT_EQ(wv_read_header(&h, nullptr), nullptr);
    bit_close(f, nullptr);
}

using HeaderFields = zel_test::header_fields;

// Colour flag, a header as given, then `data_bits` random bits.
zt::Stream make_header(const HeaderFields &h, int data_bits = 0, uint32_t seed = 1)
{
    std::mt19937 rng(seed);
    zel_test::bit_writer w;
    w.put(0, 1);
    zel_test::write_header(h, w);
    // The data goes out in pieces of up to 32 bits, the last one shortened: 200 bits are six
    // pieces of 32 and one of 8. With data_bits 0 the stream ends with the header.
    for (int i = 0; i < data_bits; i += 32)
        w.put(rng(), std::min(32, data_bits - i));
    return zt::Stream{w.bytes, static_cast<int>(w.bits)};
}

TEST(Header, ValidHeaderWithoutDataDecodesToZeros)
{
    // The braces fill magic, the two formats, real width and height, channels, the two size
    // exponents, blocks and the lowest band's bit length. The second case is thus a real 11 x 9 in
    // a padded 16 x 16 with 2 channels. W and H are the padded sizes, which is what the decoder
    // reports as width and height.
    const struct {
        HeaderFields h;
        int W, H, blocks;
    } cases[] = {
        {HeaderFields{}, 16, 16, 4},
        {{zel_test::magic, 1, 1, 11, 9, 2, 4, 4, 4, 3}, 16, 16, 4},
        {{zel_test::magic, 1, 1, 0, 0, 1, 1, 1, 1, 3}, 2, 2, 1},
        {{zel_test::magic, 1, 1, 0, 0, 16, 0, 0, 1, 1}, 1, 1, 1},
    };
    for (const auto &c : cases) {
        zt::Stream s = make_header(c.h);
        zt::DecodedPtr d = zt::decode_stream(s);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->channels, c.h.channels);
        EXPECT_EQ(d->width, c.W);
        EXPECT_EQ(d->height, c.H);
        EXPECT_EQ(d->block_count, c.blocks);
        for (int i = 0; i < d->channels; i++)
            for (int j = 0; j < c.W * c.H; j++)
                ASSERT_EQ(d->channel_samples[i][j], 0);
    }
}

TEST(Header, Refusals)
{
    // Each of the four headers differs from the valid default in a single field, so a refusal can
    // be traced to that field.
    HeaderFields magic;
    magic.magic = zel_test::magic + 1;
    HeaderFields fa;
    fa.format_a = 2;
    HeaderFields fb;
    fb.format_b = 0;
    HeaderFields ll;
    ll.ll_bits = 0;
    for (const HeaderFields &h : {magic, fa, fb, ll}) {
        // The 200 bits of data after the header make sure that the refusal does not come from a
        // stream that ran out.
        zt::Stream s = make_header(h, 200);
        EXPECT_EQ(zt::decode_stream(s), nullptr);
        std::vector<unsigned char> data = s.bytes;
        bit_file *f = bit_open(data.data(), "rm", s.bits);
        bit_read1(f);
        wv_header out{};
        EXPECT_EQ(wv_read_header(&out, f), nullptr);
        bit_close(f, nullptr);
    }
    EXPECT_EQ(wv_init_decode_channels(0, nullptr), nullptr);

    // A budget that ends inside the header.
    zt::Stream s = make_header(HeaderFields{}, 500);
    // 55 is the flag bit plus a 54-bit header. The header ends in the lowest band's field, 3 or
    // 00011, so each of these cuts loses one bits, and what remains is no valid header even when
    // missing bits read as zeros.
    for (int budget = 1; budget < 55; budget += 3)
        EXPECT_EQ(zt::decode_stream(s, budget, 0), nullptr) << budget;
    EXPECT_NE(zt::decode_stream(s, 55, 0), nullptr);
}

// Headers that pass the reader's checks but contradict the geometry.
TEST(Header, InconsistentGeometryIsRefused)
{
    HeaderFields too_many_blocks;  // 16 x 16 has 3 levels, so 4 blocks
    too_many_blocks.blocks = 5;
    HeaderFields small_ll;
    small_ll.ll_bits = 2;  // 2, not 2 x 2
    HeaderFields big_ll;
    big_ll.ll_bits = 4;
    // 31 is the largest value the 5-bit field can hold and announces a count of 2^30 for a picture
    // of 256 samples. The decoder must refuse it by comparison with the geometry.
    HeaderFields huge_ll;
    huge_ll.ll_bits = 31;
    HeaderFields wide;
    wide.real_width = 17, wide.real_height = 16;
    // 40000 fits the 16-bit size field, so the field's range does not stop it; the padded height
    // of 16 does.
    HeaderFields tall;
    tall.real_width = 16, tall.real_height = 40000;
    HeaderFields tiny;  // 2 x 2 has no levels: one block of 4
    tiny.log2_width = tiny.log2_height = 1, tiny.blocks = 2, tiny.ll_bits = 3;
    for (const HeaderFields &h : {too_many_blocks, small_ll, big_ll, huge_ll, wide, tall, tiny}) {
        // With no data and with 3000 random bits, so the answer has to depend on the header alone.
        for (int data : {0, 3000}) {
            zt::Stream s = make_header(h, data, 5);
            EXPECT_EQ(zt::decode_stream(s), nullptr) << "blocks " << h.blocks << " ll field " << h.ll_bits << " real "
                                                     << h.real_width << "x" << h.real_height;
        }
    }
}

// A few bytes may announce up to 16 planes of 32768 x 32768; beyond 2^30
// decoded samples in all the decoder refuses before allocating anything.
TEST(Header, PicturesAboveTheDecodedLimitAreRefused)
{
    struct Case {
        int channels, log_side, reduction;
    };
    // 15 levels, 16 blocks, a 2 x 2 lowest band (bit length 3).
    for (const Case &c : {Case{16, 15, 0}, Case{2, 15, 0}, Case{10, 14, 0}, Case{16, 15, 1}}) {
        HeaderFields h;
        h.channels = c.channels;
        h.log2_width = h.log2_height = c.log_side;
        // A side of 2^15 halved 14 times leaves 2, which makes 14 levels and 15 blocks. The block
        // count equals the exponent, and the geometry agrees, so the size is the sole reason left
        // for a refusal.
        h.blocks = c.log_side;
        h.ll_bits = 3;
        zt::Stream s = make_header(h, 0);
        EXPECT_EQ(zt::decode_stream(s, c.reduction), nullptr)
            << c.channels << " x 2^" << c.log_side << " squared, reduction " << c.reduction;
    }
    // The same header is decoded once the reduction brings it within the limit.
    HeaderFields h;
    h.channels = 16;
    h.log2_width = h.log2_height = 15;
    h.blocks = 15;
    // With two arguments the second one is the reduction; with three, the second is the bit
    // budget. Here 32768 >> 6 = 512, and 16 planes of 2^18 samples make 2^22, well below the
    // limit.
    auto d = zt::decode_stream(make_header(h, 0), 6);  // 16 planes of 512 x 512
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->width, 512);
}

TEST(Header, GarbageAfterValidHeaderDecodes)
{
    const struct {
        HeaderFields h;
        bool valid;
    } headers[] = {
        {HeaderFields{}, true},
        {{zel_test::magic, 1, 1, 100, 30, 3, 7, 5, 5, 5}, true},  // 128 x 32, real 100 x 30
        {{zel_test::magic, 1, 1, 0, 0, 16, 3, 3, 3, 3}, true},
        // Fewer blocks than levels: nothing the encoder writes; it must stay safe.
        {{zel_test::magic, 1, 1, 0, 0, 2, 6, 6, 2, 3}, false},
    };
    for (const auto &hc : headers)
        for (uint32_t seed = 1; seed <= 20; seed++) {
            // The lengths differ from seed to seed, 2097 to 3940 bits, so the data ends at varying
            // places inside the block codes.
            zt::Stream s = make_header(hc.h, 2000 + static_cast<int>(seed) * 97, seed);
            for (int reduction : {0, 1, 5}) {
                zt::DecodedPtr d = zt::decode_stream(s, s.bits, reduction);
                // A header with consistent geometry must give a picture whatever bits follow it.
                // For the inconsistent one both a refusal and a picture are accepted, and just the
                // channel count of a picture is checked.
                if (hc.valid) {
                    ASSERT_NE(d, nullptr) << seed;
                }
                if (d) {
                    EXPECT_EQ(d->channels, hc.h.channels);
                }
            }
        }
}

// ---- whole streams ----

struct Case {
    int w, h, channels;
};

// Single samples, single rows and columns, sizes with no transform level, sizes just above a power
// of two (513 pads to 1024), and 16 channels, the most a stream can carry.
const Case kCases[] = {
    {1, 1, 1},     {2, 2, 1},   {2, 64, 1},  {64, 2, 3},    {3, 5, 1},     {5, 3, 3},     {1, 77, 1},
    {77, 1, 1},    {1, 2, 2},   {4, 4, 3},   {8, 8, 1},     {9, 4, 2},     {17, 33, 1},   {300, 200, 3},
    {200, 300, 1}, {513, 3, 1}, {3, 513, 1}, {640, 480, 3}, {256, 256, 1}, {33, 1000, 1}, {100, 7, 16},
};

std::string name(const Case &c)
{
    return std::to_string(c.w) + " x " + std::to_string(c.h) + " x " + std::to_string(c.channels);
}

// Even channels are random and odd ones smooth, with a seed of their own each, so swapped channels
// show up as mismatches. A case with one channel is therefore always random data.
std::vector<zt::Plane> planes_for(const Case &c, uint32_t seed)
{
    std::vector<zt::Plane> p;
    for (int i = 0; i < c.channels; i++)
        p.push_back(i % 2 ? zt::smooth_plane(c.w, c.h, seed + i) : zt::random_plane(c.w, c.h, seed + i));
    return p;
}

void expect_geometry(const wv_decoded_channels *d, const Case &c, int reduction = 0)
{
    ASSERT_NE(d, nullptr);
    // Example: 300 x 200 reduced 3 times. The padded size is 512 x 256 with 7 levels, so the
    // decoder reports 64 x 32, real 37 x 25 (rounded down), and 7 + 1 - 3 = 5 blocks. The lowest
    // band stays at 4 x 2 = 8 coefficients, since a reduction leaves out the finest blocks.
    const int W = wv_padded_size(c.w), H = wv_padded_size(c.h), L = wv_levels(W, H);
    EXPECT_EQ(d->channels, c.channels);
    EXPECT_EQ(d->width, W >> reduction);
    EXPECT_EQ(d->height, H >> reduction);
    EXPECT_EQ(d->real_width, c.w >> reduction);
    EXPECT_EQ(d->real_height, c.h >> reduction);
    EXPECT_EQ(d->block_count, L + 1 - reduction);
    EXPECT_EQ(d->ll_count, (W >> L) * (H >> L));
    EXPECT_EQ(d->format_a, 1);
    EXPECT_EQ(d->format_b, 1);
    ASSERT_NE(d->channel_samples, nullptr);
    for (int i = 0; i < d->channels; i++)
        ASSERT_NE(d->channel_samples[i], nullptr);
}

// Mismatches of the real area between decoded planes and input planes.
int real_area_mismatches(const wv_decoded_channels *d, const std::vector<zt::Plane> &planes)
{
    // Rows are d->width apart, which is the padded width, while the loops stop at the real size.
    // Differences in the padding do not count. The decode must be unreduced, because the
    // coordinates are used unscaled.
    int bad = 0;
    for (size_t i = 0; i < planes.size(); i++)
        for (int y = 0; y < planes[i].h; y++)
            for (int x = 0; x < planes[i].w; x++)
                bad += d->channel_samples[i][y * d->width + x] != planes[i].at(x, y);
    return bad;
}

TEST(RoundTrip, LosslessAtAnySize)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(name(c));
        const std::vector<zt::Plane> planes = planes_for(c, 91);
        const zt::Stream s = zt::encode_planes(planes, 1, 0, 0.0f, 0.0f, 1);
        ASSERT_GT(s.bits, 0);
        // Starts at a value the one-bit flag cannot have, so a decode that leaves it unset fails
        // the check below.
        int flag = -1;
        zt::DecodedPtr d = zt::decode_stream(s, s.bits, 0, &flag);
        expect_geometry(d.get(), c);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(real_area_mismatches(d.get(), planes), 0);
    }
}

TEST(RoundTrip, ExactTablesAtTargetZeroAreLossless)
{
    for (const Case &c : {Case{300, 200, 2}, Case{5, 3, 1}, Case{64, 64, 1}}) {
        SCOPED_TRACE(name(c));
        const std::vector<zt::Plane> planes = planes_for(c, 92);
        // Both modes must keep each sample of the real area when there is no bit limit and the
        // target is 0. The cases include a size with padding and one without.
        for (int mode : {0, -1}) {
            const zt::Stream s = zt::encode_planes(planes, mode, 0, 0.0f);
            zt::DecodedPtr d = zt::decode_stream(s);
            expect_geometry(d.get(), c);
            EXPECT_EQ(real_area_mismatches(d.get(), planes), 0);
        }
    }
}

TEST(RoundTrip, EveryPrefixDecodes)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(name(c));
        const std::vector<zt::Plane> planes = planes_for(c, 93);
        const zt::Stream s = zt::encode_planes(planes, 1, 0, 0.0f);
        ASSERT_GT(s.bits, 0);
        // One flag bit plus the header: 87 bits when either side is not a power of two, because
        // the real size is then stored, and 55 otherwise. w & (w - 1) is 0 exactly for the powers
        // of two among these sizes.
        const int header = 1 + ((c.w & (c.w - 1)) || (c.h & (c.h - 1)) ? 86 : 54);

        std::vector<int> budgets = {1, header - 1, header, header + 1, header + 7, s.bits - 1, s.bits};
        // Adds 39 cuts spread evenly over the block data. The product is formed in 64 bits, so a
        // long stream times i cannot overflow before the division.
        for (int i = 1; i < 40; i++)
            budgets.push_back(header + static_cast<int>(static_cast<long long>(s.bits - header) * i / 40));
        for (int budget : budgets) {
            // Very short streams, such as that of a single sample, can end before header + 7.
            if (budget < 1 || budget > s.bits)
                continue;
            SCOPED_TRACE(budget);
            zt::DecodedPtr d = zt::decode_stream(s, budget, 0);
            // Cut inside magic or format numbers: refused. Cut later inside the
            // header: refused, unless the missing bits were zeros anyway.
            if (budget <= 33) {
                EXPECT_EQ(d, nullptr);
            }
            // The cut at header - 1 drops the last bit of the lowest band's field. For 640 x 480
            // that field is 4, 00100, and nothing is lost, so the picture decodes. For 256 x 256
            // it is 3, 00011, which turns into 2 and no longer fits the geometry.
            if (budget < header && !d)
                continue;
            expect_geometry(d.get(), c);
            if (budget <= header) {  // nothing after the header: all zero
                for (int i = 0; i < d->channels; i++)
                    for (int j = 0; j < d->width * d->height; j++)
                        ASSERT_EQ(d->channel_samples[i][j], 0);
            }
            if (budget == s.bits) {
                EXPECT_EQ(real_area_mismatches(d.get(), planes), 0);
            }
        }
    }
}

// A reduced decode of a lossless stream is the lowest band that the forward
// transform leaves after `reduction` levels.
TEST(RoundTrip, Reductions)
{
    // `used` is the request limited to the range 0 to levels - 1, or 0 without levels. 512 x 512
    // has 8 levels, so 100 becomes 7; 4 x 4 has one level, so 3 becomes 0; -1 becomes 0 as well.
    const struct {
        Case c;
        int requested, used;
    } cases[] = {
        {{512, 512, 1}, 2, 2}, {{512, 512, 1}, 100, 7}, {{512, 512, 1}, -1, 0}, {{640, 480, 3}, 1, 1},
        {{300, 200, 2}, 3, 3}, {{300, 200, 1}, 6, 6},   {{300, 200, 1}, 7, 6},  {{4, 4, 1}, 3, 0},
        {{2, 64, 1}, 2, 0},    {{513, 3, 1}, 1, 0},     {{77, 35, 1}, 2, 2},    {{8, 8, 1}, 5, 1},
    };
    for (const auto &rc : cases) {
        SCOPED_TRACE(name(rc.c) + " reduced " + std::to_string(rc.requested));
        const std::vector<zt::Plane> planes = planes_for(rc.c, 94);
        const zt::Stream s = zt::encode_planes(planes, 1, 0, 0.0f);
        zt::DecodedPtr d = zt::decode_stream(s, s.bits, rc.requested);
        expect_geometry(d.get(), rc.c, rc.used);
        const int a = rc.used, W = planes[0].W, H = planes[0].H;
        for (size_t i = 0; i < planes.size(); i++) {
            std::vector<int16_t> t = planes[i].s;
            // The transform works in place, hence the copy, and leaves the lowest band spread over
            // the plane: after a levels it sits at every 2^a-th row and column. With a = 2 the
            // reduced sample x = 3, y = 1 is found at column 12 of row 4.
            wv_forward_transform(t.data(), W, H, a);
            int bad = 0;
            for (int y = 0; y < d->real_height; y++)
                for (int x = 0; x < d->real_width; x++)
                    bad += d->channel_samples[i][y * d->width + x] != t[(y << a) * W + (x << a)];
            EXPECT_EQ(bad, 0) << "channel " << i;
        }
    }
}

// What a lossy stream decodes to: every coefficient reconstructed from its
// kept planes, put back and inverse transformed.
// Blocks after `last` count as not received.
std::vector<int16_t> expected_plane(const wv_channel *c, const wv_channel_settings *s, int last = 99)
{
    // Works on a copy, because the analysed channel is used again for other budgets and cuts. The
    // default `last` of 99 lies above any block index, and -1 means that not a single block
    // arrived.
    std::vector<int16_t> coef(c->coefficients, c->coefficients + c->size);
    for (int b = 0; b < c->block_count; b++)
        for (int i = 0; i < c->blocks[b].count; i++) {
            int16_t &v = coef[c->blocks[b].start + i];
            v = b <= last ? reconstruct(v, s->blocks[b].quantiser) : 0;
        }
    // Without levels there is nothing to reorder or to transform back: the coefficients are the
    // samples already, in their order.
    if (c->levels == 0)
        return coef;
    std::vector<int16_t> plane(c->size, 0);
    wv_scatter_coefficients(coef.data(), c->width, c->height, c->levels, c->ll_count, c->index_lists, plane.data());
    wv_inverse_transform(plane.data(), c->width, c->height, c->levels);
    return plane;
}

TEST(RoundTrip, LossyStreamsDecodeToTheirReconstruction)
{
    for (const Case &c : {Case{300, 200, 3}, Case{64, 64, 1}, Case{77, 35, 2}, Case{2, 64, 1}}) {
        const std::vector<zt::Plane> planes = planes_for(c, 95);
        zt::Analysed ch(planes, 0);
        const int pixels = c.w * c.h * c.channels;
        // The lowest block is counted at quantiser 0, that is in full, and each other block as the
        // 4 bits of an all-zero block. Budgets built on this sum leave room for an allocation.
        int least = 0;  // every block at its largest quantiser
        for (int i = 0; i < c.channels; i++)
            least += ch[i]->blocks[0].costs[0].bits + 4 * (ch[i]->block_count - 1);
        // Three bit limits with target 0, then no limit with a target of 30. The three add an
        // eighth of a bit, half a bit and two bits per sample; 300 x 200 x 3 has 180000 samples,
        // so 22500, 90000 and 360000 bits.
        for (int budget : {least + pixels / 8, least + pixels / 2, least + 2 * pixels, 0}) {
            SCOPED_TRACE(name(c) + " budget " + std::to_string(budget));
            std::vector<wv_channel_request> req(planes.size());
            for (size_t i = 0; i < planes.size(); i++) {
                req[i] = wv_channel_request{};
                req[i].channel = ch[i];
                req[i].target = budget ? 0.0f : 30.0f;
            }
            zt::SettingsSet set(planes.size());
            const int allocated = wv_init_multi_channels(budget, 0.0f, c.channels, req.data(), set.data());
            ASSERT_GT(allocated, 0);
            if (budget) {
                // The limit applies to the blocks. The flag bit and the header come on top of it.
                EXPECT_LE(allocated, budget);
            }
            int written = 0;
            const zt::Stream s = zt::write_memory([&](bit_file *f) {
                bit_write(0, 1, f);
                written = wv_encode_channels(c.channels, set.data(), f);
            });
            ASSERT_GT(written, 0);
            EXPECT_EQ(s.bits, 1 + written);
            zt::DecodedPtr d = zt::decode_stream(s);
            expect_geometry(d.get(), c);
            for (int i = 0; i < c.channels; i++) {
                // The comparison covers the whole padded plane and is exact, so the decoder's
                // rounding and the order of its inverse steps must match expected_plane sample for
                // sample.
                const std::vector<int16_t> want = expected_plane(ch[i], set.s[i]);
                ASSERT_TRUE(std::equal(want.begin(), want.end(), d->channel_samples[i])) << "channel " << i;
            }

            // Cut right after block b of channel k: blocks go coarse to fine,
            // each block of every channel in turn.
            int at = 1 + written - allocated;
            for (int b = 0; b < ch[0]->block_count; b++)
                for (int k = 0; k < c.channels; k++) {
                    // The position has to advance before any cut is skipped, or the later ones
                    // would no longer fall on block boundaries.
                    at += set.s[k]->blocks[b].bits;
                    // A cut at the end of the stream is the full decode tested above. Beyond block
                    // 2 the cut is made after the last channel alone, which keeps the number of
                    // decodes down.
                    if (at >= s.bits || (b > 2 && k != c.channels - 1))
                        continue;
                    zt::DecodedPtr part = zt::decode_stream(s, at, 0);
                    ASSERT_NE(part, nullptr);
                    for (int i = 0; i < c.channels; i++) {
                        // Channels up to k have received block b, the later ones still end at b -
                        // 1. For b = 0 these get -1 and must come out as the plane of all-zero
                        // coefficients.
                        const std::vector<int16_t> want = expected_plane(ch[i], set.s[i], i <= k ? b : b - 1);
                        ASSERT_TRUE(std::equal(want.begin(), want.end(), part->channel_samples[i]))
                            << "cut after block " << b << " of channel " << k << ", channel " << i;
                    }
                }
        }
    }
}

TEST(RoundTrip, ThroughFiles)
{
    const std::vector<zt::Plane> planes = planes_for({300, 200, 3}, 96);
    const zt::Stream s = zt::encode_planes(planes, 1, 0, 0.0f);
    // The process number in the name keeps test processes running at the same time from writing to
    // one file.
    const std::string path = ::testing::TempDir() + "zel_codec_" + std::to_string(::getpid()) + ".zel";
    {
        zt::Analysed ch(planes, 1);
        std::vector<wv_channel_request> req(3);
        for (int i = 0; i < 3; i++)
            req[i] = wv_channel_request{ch[i], 0.0f, 0, 0, 0};
        zt::SettingsSet set(3);
        ASSERT_GT(wv_init_multi_channels(0, 0.0f, 3, req.data(), set.data()), 0);
        bit_file *f = bit_open(path.c_str(), "wb", 0);
        ASSERT_NE(f, nullptr);
        bit_write(0, 1, f);
        ASSERT_GT(wv_encode_channels(3, set.data(), f), 0);
        // Closing a written file returns its length in bits, which must equal the length of the
        // stream encoded in memory from the same planes.
        EXPECT_EQ(bit_close(f, nullptr), s.bits);
    }
    // A budget of 0 puts no limit on the file, so the memory decode is given the full s.bits
    // instead. The second pass cuts both at the same bit.
    for (int budget : {0, s.bits / 2}) {
        bit_file *f = bit_open(path.c_str(), "rb", budget);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(bit_read1(f), 0);
        zt::DecodedPtr from_file(wv_init_decode_channels(0, f));
        // Closed before the samples are compared: the decoded channels do not depend on the open
        // file.
        bit_close(f, nullptr);
        zt::DecodedPtr from_memory = zt::decode_stream(s, budget ? budget : s.bits, 0);
        ASSERT_NE(from_file, nullptr);
        ASSERT_NE(from_memory, nullptr);
        for (int i = 0; i < 3; i++)
            EXPECT_TRUE(std::equal(from_file->channel_samples[i],
                                   from_file->channel_samples[i] + from_file->width * from_file->height,
                                   from_memory->channel_samples[i]));
    }
    std::remove(path.c_str());
    // Releasing a null result is allowed, so callers need not test for a failed decode first.
    wv_done_decode_channels(nullptr);
}

TEST(RoundTrip, WideSamplesWithoutLevels)
{
    // No transform for 2 x 2: magnitudes up to 2^15 - 1 fit the 4-bit plane count.
    zt::Plane p = zt::blank_plane(2, 2);
    // 32767 needs 15 planes, 1111 in the 4-bit count and the most it can express. The values
    // beside it check the sign and the smallest magnitude in the same block.
    p.s = {32767, -32767, 0, -1};
    const zt::Stream s = zt::encode_planes({p}, 1, 0, 0.0f);
    zt::DecodedPtr d = zt::decode_stream(s);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(std::equal(p.s.begin(), p.s.end(), d->channel_samples[0]));
}

// ---- encoder refusals ----

// Encodes with the given settings array and reports (result, bits in stream).
std::pair<int, int> try_encode(int count, wv_channel_settings **set)
{
    // Preset to a value that is neither a refusal nor a length. No flag bit is written here, so a
    // refusal has to leave the stream at exactly 0 bits.
    int result = -1;
    zt::Stream s = zt::write_memory([&](bit_file *f) { result = wv_encode_channels(count, set, f); });
    return {result, s.bits};
}

// Channels analysed and allocated one by one (each with its own lists), so
// that channels of any geometry can be put together.
struct Prepared {
    // Each entry holds the analysis of a single channel, which channel(i) returns. The settings in
    // `set` are kept together with the analyses they were made from, and both sit behind pointers,
    // so moving a Prepared does not move them.
    std::vector<std::unique_ptr<zt::Analysed>> ch;
    std::unique_ptr<zt::SettingsSet> set;
    wv_channel *channel(size_t i) const { return (*ch[i])[0]; }
};

Prepared prepare(const std::vector<zt::Plane> &planes)
{
    Prepared p;
    p.set = std::make_unique<zt::SettingsSet>(planes.size());
    for (size_t i = 0; i < planes.size(); i++) {
        p.ch.push_back(std::make_unique<zt::Analysed>(std::vector<zt::Plane>{planes[i]}, 1));
        // A separate allocation per channel with no limit and target 0 fills one slot of the set.
        // A joint allocation would tie the channels together before the encoder gets to judge
        // them.
        wv_channel_request req{p.channel(i), 0.0f, 0, 0, 0};
        EXPECT_GT(wv_init_multi_channels(0, 0.0f, 1, &req, &p.set->s[i]), 0);
    }
    return p;
}

TEST(Encoder, Refusals)
{
    using Result = std::pair<int, int>;
    const Result refused{0, 0};
    {
        // One more than the 16 channels that the 4-bit field, which stores the count less one, can
        // express. The same settings with a count of 16 must be accepted, which shows that the
        // count alone was the reason.
        std::vector<zt::Plane> planes(17, zt::random_plane(8, 8, 101));
        Prepared p = prepare(planes);
        EXPECT_EQ(try_encode(17, p.set->data()), refused);
        EXPECT_EQ(try_encode(0, p.set->data()), refused);
        EXPECT_EQ(try_encode(-1, p.set->data()), refused);
        EXPECT_EQ(try_encode(1, nullptr), refused);
        EXPECT_EQ(wv_encode_channels(1, p.set->data(), nullptr), 0);
        EXPECT_GT(try_encode(16, p.set->data()).first, 0);

        // A missing entry.
        wv_channel_settings *keep = p.set->s[1];
        // The entry is put back after the check, since the block count test below goes through it
        // again.
        p.set->s[1] = nullptr;
        EXPECT_EQ(try_encode(2, p.set->data()), refused);
        p.set->s[1] = keep;

        // Block counts that disagree.
        p.set->s[1]->block_count = 2;
        EXPECT_EQ(try_encode(2, p.set->data()), refused);
        p.set->s[1]->block_count = p.set->s[0]->block_count;

        // Quantisers that do not fit their 4 bits.
        p.set->s[0]->blocks[1].quantiser = 16;
        EXPECT_EQ(try_encode(1, p.set->data()), refused);
    }
    {
        // Padded sizes that differ (16 x 16 and 16 x 8), and equal padded sizes
        // with different real sizes (the stream carries channel 0's).
        Prepared p = prepare({zt::random_plane(16, 16, 102), zt::random_plane(16, 8, 103)});
        EXPECT_EQ(try_encode(2, p.set->data()), refused);
        // 12 x 9 pads to 16 x 16, so both channels have the same levels and blocks and can share a
        // header.
        Prepared q = prepare({zt::random_plane(16, 16, 102), zt::random_plane(12, 9, 103)});
        EXPECT_GT(try_encode(2, q.set->data()).first, 0);
    }
    {
        // Magnitudes of 2^15 do not fit the plane count.
        zt::Plane one = zt::blank_plane(1, 1);
        // The magnitude 32768 takes 16 planes, one more than the 4-bit count can hold. A 1 x 1
        // plane has no transform, so the value reaches the block unchanged.
        one.s[0] = -32768;
        Prepared p = prepare({one});
        EXPECT_EQ(try_encode(1, p.set->data()), refused);
        zt::Plane wild = zt::random_plane(32, 32, 104, -32768, 32767);
        Prepared w = prepare({wild});
        const wv_channel *c = w.channel(0);
        // Whether a coefficient reaches 2^15 depends on what the transform does with these
        // samples, so the expected answer is taken from the analysed magnitudes. One such block is
        // enough for a refusal.
        bool too_big = false;
        for (int b = 0; b < c->block_count; b++)
            too_big |= c->blocks[b].max_magnitude >= 32768;
        if (too_big) {
            EXPECT_EQ(try_encode(1, w.set->data()), refused);
        } else {
            EXPECT_GT(try_encode(1, w.set->data()).first, 0);
        }
    }
}

// A stream whose length an int cannot hold is refused by the public call
// before a bit is written; the library's own wide path writes it.
TEST(Encoder, StreamsTooLongForAnIntCountAreRefusedBeforeWriting)
{
    Prepared p = prepare({zt::random_plane(16, 16, 105)});
    const std::pair<int, int> normal = try_encode(1, p.set->data());
    ASSERT_GT(normal.first, 0);
    wv_channel *c = p.channel(0);
    wv_block &last = c->blocks[c->block_count - 1];
    // The encoder looks up a block's length in the analysis at the quantiser the allocation chose,
    // so that is the entry to falsify. The true length is kept and put back at the end of the
    // test.
    const int q = p.set->s[0]->blocks[c->block_count - 1].quantiser;
    const int real = last.costs[q].bits;

    // 50 below the limit is enough: the header of a 16 x 16 picture takes 54 bits, so the sum
    // passes INT_MAX even before the other blocks are added.
    last.costs[q].bits = INT_MAX - 50;  // as the analysis of a huge block would have it
    EXPECT_EQ(try_encode(1, p.set->data()), (std::pair<int, int>{0, 0}));
    int64_t wide = -1;
    zt::Stream s = zt::write_memory([&](bit_file *f) { wide = wv_encode_channels_wide(1, p.set->data(), f); });
    // The block itself is unchanged, so the wide path writes the normal stream. It returns the
    // bits really written and not the falsified length.
    EXPECT_EQ(wide, normal.first);
    EXPECT_EQ(s.bits, normal.second);

    // Nor can it count a block whose length was too long to count; the wide
    // path counts what it writes.
    last.costs[q].bits = wv_uncounted_bits;
    EXPECT_EQ(try_encode(1, p.set->data()), (std::pair<int, int>{0, 0}));
    s = zt::write_memory([&](bit_file *f) { wide = wv_encode_channels_wide(1, p.set->data(), f); });
    EXPECT_EQ(wide, normal.first);
    EXPECT_EQ(s.bits, normal.second);
    last.costs[q].bits = real;
}

// ---- real pictures ----

bool load_png(const std::string &path, std::vector<zt::Plane> &rgb)
{
    zel_test::picture pic;
    if (!zel_test::load_png(path, 3, pic))
        return false;
    const zel_test::image img = zel_test::planes_of(pic);
    // The planes are allocated at the padded size, so their rows are W apart while the picture's
    // rows are img.width apart. That is why the samples are copied row by row.
    rgb.assign(3, zt::blank_plane(img.width, img.height));
    for (int c = 0; c < 3; c++) {
        for (int y = 0; y < img.height; y++)
            std::copy_n(&img.channels[c][static_cast<size_t>(y) * img.width], img.width, &rgb[c].at(0, y));
        // Has to follow the copy, because the padding repeats samples of the picture. If the file
        // cannot be loaded, the function returns earlier and leaves rgb as it was.
        zt::pad_by_repeat(rgb[c]);
    }
    return true;
}

TEST(Pictures, LosslessAndOneBitPerSample)
{
#ifndef ZEL_HAVE_PNG
    GTEST_SKIP() << "built without libpng";
#else
    for (const char *file : {"astronaut_512x512.png", "seeding_640x480.png", "text_640x480.png"}) {
        SCOPED_TRACE(file);
        std::vector<zt::Plane> rgb;
        ASSERT_TRUE(load_png(zel_test::test_image(file), rgb));
        const int w = rgb[0].w, h = rgb[0].h;

        const zt::Stream lossless = zt::encode_planes(rgb, 1, 0, 0.0f);
        zt::DecodedPtr d = zt::decode_stream(lossless);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(real_area_mismatches(d.get(), rgb), 0);

        // YCbCr at one bit per sample, as the programs do it.
        std::vector<zt::Plane> ycc = rgb;
        // The conversion overwrites the three planes and covers the padded rows and columns too,
        // so the padding stays in the same colour space as the picture beside it.
        for (int y = 0; y < ycc[0].H; y++) {
            const size_t row = static_cast<size_t>(y) * ycc[0].W;
            wv_rgb_to_ycbcr(ycc[0].W, &ycc[0].s[row], &ycc[1].s[row], &ycc[2].s[row]);
        }
        // One bit for each real sample of the three channels: 640 x 480 gives 921600 bits. The
        // padding adds nothing to the budget although it is coded too.
        const int budget = 3 * w * h;
        const zt::Stream s = zt::encode_planes(ycc, 0, budget, 0.0f, 0.0f, 1);
        ASSERT_GT(s.bits, 0);
        // The budget covers the blocks; 1 + 86 allows for the flag and the longer of the two
        // header forms. The check below it catches an allocation that stops far too early.
        EXPECT_LE(s.bits, 1 + 86 + budget);
        EXPECT_GT(s.bits, budget / 2) << "budget left unused";
        int flag = 0;
        zt::DecodedPtr lossy = zt::decode_stream(s, s.bits, 0, &flag);
        ASSERT_NE(lossy, nullptr);
        EXPECT_EQ(flag, 1);
        // Converts back in place before measuring, so the errors are those of red, green and blue
        // against the original planes. Rows below the real height are not needed.
        for (int y = 0; y < h; y++) {
            const size_t row = static_cast<size_t>(y) * lossy->width;
            wv_ycbcr_to_rgb(lossy->width, lossy->channel_samples[0] + row, lossy->channel_samples[1] + row,
                            lossy->channel_samples[2] + row);
        }
        for (int c = 0; c < 3; c++) {
            float mse = 0.0f;
            // A single row distance is passed for both planes. This works because the unreduced
            // decode has the same padded width as the source, while w and h keep the padding out
            // of the measure.
            const double psnr = wv_calc_psnr(rgb[c].s.data(), lossy->channel_samples[c], w, h, rgb[c].W, &mse);
            std::printf("%s channel %d: %.2f dB at 1 bit per sample\n", file, c, psnr);
            EXPECT_GT(psnr, 32.0) << "channel " << c;
        }
    }
#endif
}

}  // namespace
