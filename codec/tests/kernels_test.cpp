// The fast kernels against their plain references, on random and odd-sized
// input: every code length, every bit and every estimate must be identical.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bitstream.h"
#include "decoder_kernels.h"
#include "internal.h"
#include "significance.h"
#include "test_support.h"

namespace {

// The mixes differ in how many samples are nonzero and how large they get. Sparse gives about one
// sample in sixteen a value in -20..20, dense spreads over -255..255, and extreme over
// -32767..32767.
enum class Mix { sparse, dense, extreme };

std::vector<int16_t> random_block(int n, Mix mix, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<int16_t> c(static_cast<size_t>(n));
    for (auto &v : c) {
        switch (mix) {
        case Mix::sparse: v = static_cast<int16_t>(rng() % 16 == 0 ? static_cast<int>(rng() % 41) - 20 : 0); break;
        case Mix::dense: v = static_cast<int16_t>(static_cast<int>(rng() % 511) - 255); break;
        case Mix::extreme: v = static_cast<int16_t>(static_cast<int>(rng() % 65535) - 32767); break;
        }
    }
    if (mix == Mix::extreme && n > 2)
        c[static_cast<size_t>(n) / 2] = -32767;
    return c;
}

struct BlockCase {
    int n;
    Mix mix;
};

const BlockCase block_cases[] = {
    {1, Mix::dense},     {7, Mix::sparse},   {63, Mix::dense},     {64, Mix::sparse},    {65, Mix::extreme},
    {1000, Mix::sparse}, {1000, Mix::dense}, {4097, Mix::extreme}, {12288, Mix::sparse}, {3, Mix::extreme},
};

// Writes one block with either encoder into memory; returns the bytes and bits.
std::vector<uint8_t> encode_with(bool fast, const std::vector<int16_t> &c, int q, int &bits)
{
    const int n = static_cast<int>(c.size());
    std::vector<uint32_t> scratch(static_cast<size_t>(n + 31) / 32 + 1);
    bit_file *f = bit_open(nullptr, "wm", 0);
    const int mm = wv_max_magnitude(c.data(), n);
    bits = static_cast<int>(
        wv_encode_block(c.data(), n, mm, q, scratch.data(), f, fast ? wv_dsp_get() : wv_dsp_select(0)));
    uint8_t *buf = nullptr;
    const int total = bit_close(f, &buf);
    std::vector<uint8_t> out(buf, buf + (total + 7) / 8);
    std::free(buf);
    return out;
}

TEST(Kernels, PlaneCostsMatchThePlainPass)
{
    uint32_t seed = 1;
    for (const auto &bc : block_cases) {
        const auto c = random_block(bc.n, bc.mix, seed++);
        const int planes = wv_log2i(wv_max_magnitude(c.data(), bc.n));
        // A block with no planes has an empty cost table, so there is nothing to compare.
        if (planes == 0)
            continue;
        std::vector<int64_t> fast(static_cast<size_t>(planes)), plain(static_cast<size_t>(planes));
        // This call leaves the kernel table to the default argument; the next one names the plain
        // table explicitly.
        wv_plane_costs(c.data(), bc.n, planes, fast.data());
        wv_plane_costs(c.data(), bc.n, planes, plain.data(), wv_dsp_select(0));
        EXPECT_EQ(fast, plain) << "n=" << bc.n;
    }
}

// Lengths found piece by piece and joined are the whole block's, wherever
// the cuts fall: inside runs, after long runs of events (the guessed run
// exponent far from the true one), at a last piece shorter than a chunk.
TEST(Kernels, PlaneCostsInPiecesAreTheWholeBlocks)
{
    std::vector<int16_t> ramp(4096);
    for (size_t i = 0; i < ramp.size(); i++)
        ramp[i] = static_cast<int16_t>(i < 2048 ? 0 : (i % 3 == 0 ? 1 : 900));  // a long run, then dense events
    // Runs of eight between events keep a run exponent of 3 at 3 and one of
    // 2 at 2: a piece that begins at 3, guessed at 0, never meets its guess.
    std::vector<int16_t> apart(4096, 0);
    for (size_t i = 1000; i < apart.size(); i += 9)
        apart[i] = 1;
    struct Case {
        std::vector<int16_t> c;
        std::vector<int> starts;
    };
    const Case cases[] = {
        {random_block(1000, Mix::sparse, 7), {0, 64, 1000}},
        {random_block(1000, Mix::dense, 8), {0, 64, 128, 192, 960, 1000}},
        {random_block(4097, Mix::extreme, 9), {0, 2048, 4096, 4097}},
        {random_block(12288, Mix::sparse, 10), {0, 4096, 8192, 12288}},
        {ramp, {0, 1024, 2048, 2112, 4096}},
        {apart, {0, 2048, 4096}},
    };
    for (const Case &t : cases) {
        const int n = static_cast<int>(t.c.size());
        const int planes = wv_log2i(wv_max_magnitude(t.c.data(), n));
        const int count = static_cast<int>(t.starts.size()) - 1;
        for (const wv_dsp &dsp : {wv_dsp_get(), wv_dsp_select(0)}) {
            std::vector<wv_piece_plane> pieces(static_cast<size_t>(count * planes));
            for (int p = 0; p < count; p++)
                wv_plane_pieces(t.c.data() + t.starts[p], t.starts[p + 1] - t.starts[p], planes,
                                pieces.data() + static_cast<size_t>(p) * planes, dsp);
            std::vector<int64_t> joined(static_cast<size_t>(planes)), whole(joined.size());
            wv_join_plane_pieces(t.c.data(), t.starts.data(), count, planes, pieces.data(), joined.data());
            wv_plane_costs(t.c.data(), n, planes, whole.data(), wv_dsp_select(0));
            EXPECT_EQ(joined, whole) << "n=" << n << " pieces=" << count;
        }
    }
}

TEST(Kernels, BlockCodeMatchesThePlainPassAtEveryQuantiser)
{
    uint32_t seed = 100;
    for (const auto &bc : block_cases) {
        const auto c = random_block(bc.n, bc.mix, seed++);
        const int planes = wv_log2i(wv_max_magnitude(c.data(), bc.n));
        // Runs from keeping every plane up to q equal to the number of planes, with 15 as the
        // upper limit.
        for (int q = 0; q <= planes && q <= 15; q++) {
            int fast_bits = 0, plain_bits = 0;
            const auto fast = encode_with(true, c, q, fast_bits);
            const auto plain = encode_with(false, c, q, plain_bits);
            // The bit counts are compared as well as the bytes, since rounding hides small
            // differences: 9 bits and 16 bits both fill 2 bytes.
            EXPECT_EQ(fast_bits, plain_bits) << "n=" << bc.n << " q=" << q;
            EXPECT_EQ(fast, plain) << "n=" << bc.n << " q=" << q;
        }
    }
}

// A transformed plane of random samples in lo..hi.
std::vector<int16_t> transformed(int W, int H, int lo, int hi, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<int16_t> p(static_cast<size_t>(W) * H);
    for (auto &v : p)
        v = static_cast<int16_t>(d(rng));
    // Transforms in place over all the levels that this size allows. W and H must already be
    // padded sizes, as the caller below makes them.
    wv_forward_transform(p.data(), W, H, wv_levels(W, H));
    return p;
}

TEST(Kernels, ExactErrorEqualsTheSumInDefiningOrder)
{
    struct Case {
        int w, h;  // real size
        int lo, hi;
    };
    const Case cases[] = {{4, 4, 0, 255},  {9, 4, 0, 255},        {300, 200, 0, 255},
                          {5, 70, 0, 255}, {64, 64, -2000, 2000}, {513, 17, 0, 255}};
    uint32_t seed = 7;
    for (const auto &k : cases) {
        const int W = wv_padded_size(k.w), H = wv_padded_size(k.h);
        const auto p = transformed(W, H, k.lo, k.hi, seed++);
        for (int n = 1; n <= wv_levels(W, H); n++) {
            // A table of every step shares work between them: its sums are
            // still those of each step alone.
            double table[33];
            ASSERT_TRUE(wv_exact_errors(p.data(), W, k.w, H, k.h, n, 12, table));
            for (int q = 1; q <= 12; q++) {
                const double alone = wv_exact_error(p.data(), W, k.w, H, k.h, n, q, wv_dsp_select(0));
                EXPECT_EQ(wv_exact_error(p.data(), W, k.w, H, k.h, n, q), alone)
                    << k.w << "x" << k.h << " n=" << n << " q=" << q;
                EXPECT_EQ(table[q], alone) << k.w << "x" << k.h << " n=" << n << " q=" << q << " (table)";
            }
        }
    }
}

// Level n's error at step 2^q summed in the defining order in one walk over
// the whole level by the reference kernels, for a plane of its real size.
double error_in_one_walk(const std::vector<int16_t> &plane, int W, int H, int n, int q)
{
    const int gw = W >> n, gh = H >> n;
    const size_t cells = static_cast<size_t>(gw) * gh, s = size_t(1) << (n - 1);
    std::vector<int16_t> details(3 * cells);
    for (int y = 0; y < gh; y++)
        for (int x = 0; x < gw; x++) {
            const int16_t *p = plane.data() + (static_cast<size_t>(y) << n) * W + (static_cast<size_t>(x) << n);
            details[y * gw + x] = p[s];
            details[cells + y * gw + x] = p[s * W];
            details[2 * cells + y * gw + x] = p[s * W + s];
        }
    std::vector<int32_t> errors(3 * cells);
    wv_quantisation_errors_variants.list[0].fn(details.data(), errors.data(), 3 * cells, q);
    const double sum = wv_error_sum_variants.list[0].fn(errors.data(), errors.data() + cells, errors.data() + 2 * cells,
                                                        gw, gh, 0, 0, gh, gw, 0.0);
    return sum / (4.0 * gh * gw);
}

TEST(Kernels, ExactErrorFallsBackWhenTheSumIsTooLargeToBeExact)
{
    // Details of full 16-bit magnitude over a large grid push the integer
    // sum past 2^53; the result must still be the in-order double sum (of
    // terms with few bits, and of terms whose sums round).
    const int W = 1024, H = 1024;
    std::mt19937 rng(3);
    std::vector<int16_t> p(static_cast<size_t>(W) * H);
    for (bool few_bits : {true, false}) {
        for (auto &v : p)
            v = static_cast<int16_t>(few_bits ? (rng() & 1 ? 32767 : -32767) : static_cast<int>(rng() % 65535) - 32767);
        double table[33];
        ASSERT_TRUE(wv_exact_errors(p.data(), W, W, H, H, 1, 16, table));
        for (int q : {14, 15, 16}) {
            const double truth = error_in_one_walk(p, W, H, 1, q);
            EXPECT_EQ(wv_exact_error(p.data(), W, W, H, H, 1, q, wv_dsp_select(0)), truth)
                << "q=" << q << " " << few_bits;
            EXPECT_EQ(wv_exact_error(p.data(), W, W, H, H, 1, q), truth) << "q=" << q << " " << few_bits;
            EXPECT_EQ(table[q], truth) << "q=" << q << " " << few_bits << " (table)";
        }
    }
}

TEST(Kernels, ExactErrorsInPartsAreTheOneWalksSums)
{
    // Parts of a level's stripes, summed apart and joined: the sums of the one
    // walk, below 2^41 (exact) and above it (full-magnitude details, where
    // only the walk in order gives them).
    struct Case {
        int w, h, lo, hi;  // real size, sample range (0 = full 16-bit magnitude)
        int n, qlo, qhi;   // level and quantisers
    };
    const Case cases[] = {{300, 200, 0, 255, 1, 1, 12},
                          {513, 70, 0, 255, 1, 3, 7},
                          {64, 64, -2000, 2000, 2, 1, 12},
                          {1024, 1024, 0, 0, 1, 13, 15}};
    uint32_t seed = 11;
    for (const auto &k : cases) {
        const int W = wv_padded_size(k.w), H = wv_padded_size(k.h);
        std::vector<int16_t> p;
        if (k.hi == 0) {
            std::mt19937 rng(seed++);
            p.resize(static_cast<size_t>(W) * H);
            for (auto &v : p)
                v = static_cast<int16_t>(rng() & 1 ? 32767 : -32767);
        } else {
            p = transformed(W, H, k.lo, k.hi, seed++);
        }
        const int span = k.qhi - k.qlo + 1;
        std::vector<double> whole(33), joined(33);
        ASSERT_TRUE(wv_exact_errors_range(p.data(), W, k.w, H, k.h, k.n, k.qlo, k.qhi, whole.data()));
        const int stripes = wv_exact_error_stripes(W, k.w, H, k.h, k.n);
        ASSERT_GE(stripes, 1);
        for (int parts : {1, 2, 3, stripes}) {
            if (parts > stripes)
                continue;
            std::vector<double> sums(static_cast<size_t>(parts) * span);
            for (int i = 0; i < parts; i++)
                ASSERT_TRUE(wv_exact_error_part(p.data(), W, k.w, H, k.h, k.n, k.qlo, k.qhi, stripes * i / parts,
                                                stripes * (i + 1) / parts,
                                                sums.data() + static_cast<size_t>(i) * span));
            ASSERT_TRUE(
                wv_exact_errors_join(p.data(), W, k.w, H, k.h, k.n, k.qlo, k.qhi, sums.data(), parts, joined.data()));
            for (int q = k.qlo; q <= k.qhi; q++)
                EXPECT_EQ(joined[q], whole[q]) << k.w << "x" << k.h << " parts=" << parts << " q=" << q;
        }
    }
}

}  // namespace

namespace {

// A channel made of cost tables alone, shaped like real ones: dropping a plane
// saves bits and costs error.
struct TableChannel {
    wv_channel ch{};
    std::vector<wv_block> blocks;
    std::vector<std::vector<wv_cost>> costs;

    TableChannel(int block_count, std::mt19937 &rng)
    {
        // Both vectors get their final size before any pointer is taken, as each block points into
        // its own cost table and the channel points into the blocks. A copied TableChannel would
        // still point at the original's blocks, so it is passed by reference.
        blocks.resize(static_cast<size_t>(block_count));
        costs.resize(static_cast<size_t>(block_count));
        for (int b = 0; b < block_count; b++) {
            // Block 0 has only quantiser 0, so it can never be coarsened; the others get a highest
            // quantiser of 0..11.
            const int maxq = b == 0 ? 0 : static_cast<int>(rng() % 12);
            auto &t = costs[static_cast<size_t>(b)];
            t.resize(static_cast<size_t>(maxq) + 1);
            int bits = 40 + static_cast<int>(rng() % 4000) * (b + 1);
            float error = 0.0f;
            for (int q = 0; q <= maxq; q++) {
                // The last entry of every block but the first costs just 4 bits. That is below any
                // earlier entry, since the step below never yields less than 5.
                t[static_cast<size_t>(q)] = {q == maxq && b > 0 ? 4 : bits, error};
                // Each plane dropped keeps 40 to 89 percent of the bits, plus 5: 1000 bits at 50
                // percent become 505.
                bits = bits * (40 + static_cast<int>(rng() % 50)) / 100 + 5;
                // The added 0.01 makes the error grow strictly from 0 at quantiser 0, even when
                // the random part is zero.
                error = error * 2.5f + static_cast<float>(rng() % 1000) / 100.0f + 0.01f;
            }
            wv_block &blk = blocks[static_cast<size_t>(b)];
            blk.max_quantiser = maxq;
            blk.planes = maxq;
            blk.costs = t.data();
        }
        ch.block_count = block_count;
        ch.blocks = blocks.data();
    }
};

// When the allocator returns no settings, quantisers stays empty and error stays 0, so two such
// results still compare equal in those fields.
struct Choice {
    std::vector<int> quantisers;
    int bits;
    float error, best;
};

// Runs one allocation on the channel and copies out everything to be compared before the settings
// are released. The channel itself is reused between calls, so best must be read before the next
// allocation.
Choice allocate(TableChannel &t, int budget, bool skipping)
{
    wv_channel_settings *set = nullptr;
    Choice c{};
    c.bits = wv_allocate_channel_with(&t.ch, budget, 65536.0f, &set, skipping);
    if (set) {
        for (int b = 0; b < set->block_count; b++)
            c.quantisers.push_back(set->blocks[b].quantiser);
        c.error = set->error;
    }
    c.best = t.ch.best_error;
    wv_done_channel_settings(set);
    return c;
}

TEST(Kernels, SkippedSubtreesNeverChangeTheLeastErrorChoice)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 60; round++) {
        TableChannel t(3 + static_cast<int>(rng() % 8), rng);
        // The sum of the first entries is the cost of keeping every plane of every block, which
        // sets the scale for the budgets.
        int full = 0;
        for (const auto &tab : t.costs)
            full += tab[0].bits;
        for (int step = 1; step <= 12; step++) {
            // Budgets climb in twelfths of the full cost with up to 49 bits of jitter: a full cost
            // of 12000 at step 3 gives 3000..3049. The last step covers the case where everything
            // fits.
            const int budget = full * step / 12 + static_cast<int>(rng() % 50);
            const Choice with = allocate(t, budget, true);
            const Choice without = allocate(t, budget, false);
            ASSERT_EQ(with.bits, without.bits) << "round " << round << " budget " << budget;
            ASSERT_EQ(with.quantisers, without.quantisers) << "round " << round;
            // Errors are compared exactly, not within a tolerance: skipping may save work but must
            // arrive at the same choice and the same sum.
            ASSERT_EQ(with.error, without.error);
            ASSERT_EQ(with.best, without.best);
        }
    }
}

TEST(Kernels, SkippedSubtreesNeverChangeRealChannelChoices)
{
    // Real tables (exact and approximate) of a smooth picture with noise.
    for (int mode : {0, -1}) {
        zt::Plane p = zt::blank_plane(200, 120);
        std::mt19937 rng(5);
        for (int y = 0; y < p.h; y++)
            for (int x = 0; x < p.w; x++)
                p.at(x, y) = static_cast<int16_t>((x * 3 + y * 2) % 256 / 2 + static_cast<int>(rng() % 40));
        zt::pad_by_repeat(p);
        wv_channel *ch = wv_init_channel(p.w, p.h, p.s.data(), mode, nullptr, nullptr, nullptr);
        ASSERT_NE(ch, nullptr);
        // Budgets grow by half each time (2000, 3000, 4500 and so on), covering tight and generous
        // limits in few steps.
        for (int budget = 2000; budget < 200000; budget = budget * 3 / 2) {
            wv_channel_settings *a = nullptr, *b = nullptr;
            const int ra = wv_allocate_channel_with(ch, budget, 65536.0f, &a, true);
            // Saved now because the second allocation works on the same channel and writes its own
            // best error there.
            const float best_a = ch->best_error;
            const int rb = wv_allocate_channel_with(ch, budget, 65536.0f, &b, false);
            ASSERT_EQ(ra, rb) << "budget " << budget;
            ASSERT_EQ(best_a, ch->best_error);
            // Quantisers can be compared only when both calls handed back settings; the return
            // values were already checked above.
            if (a && b) {
                for (int i = 0; i < a->block_count; i++)
                    ASSERT_EQ(a->blocks[i].quantiser, b->blocks[i].quantiser) << "budget " << budget;
            }
            wv_done_channel_settings(a);
            wv_done_channel_settings(b);
        }
        wv_done_channel(ch, 1);
    }
}

}  // namespace

namespace {

// Rows convert as their samples do one at a time: rows that do not overlap
// take the vectorised loop; rows that do (the same row passed twice) must
// still go sample by sample, each sample's three values read before any is
// written.
TEST(Kernels, ColourRowsConvertSampleBySample)
{
    std::mt19937 rng(21);
    std::vector<int16_t> row(300);
    // The full 16-bit range, -32768 included, so that intermediate sums and any narrowing are
    // exercised at their limits.
    for (auto &v : row)
        v = static_cast<int16_t>(static_cast<int>(rng() % 65536) - 32768);
    for (int direction = 0; direction < 2; direction++) {
        std::vector<int16_t> shared = row, want = row;
        for (size_t i = 0; i < want.size(); i++) {
            // Three separate copies of one sample stand in for the three rows, so this call has no
            // overlap and gives the expected value for the shared row.
            int16_t a = want[i], b = want[i], c = want[i];
            if (direction == 0)
                wv_rgb_to_ycbcr(1, &a, &b, &c);
            else
                wv_ycbcr_to_rgb(1, &a, &b, &c);
            want[i] = c;  // the last write wins when all three are one sample
        }
        const int n = static_cast<int>(shared.size());
        // The same row goes in as all three channels, so any batch that read ahead of its writes
        // would be checked against the sample-by-sample result.
        if (direction == 0)
            EXPECT_EQ(wv_rgb_to_ycbcr(n, shared.data(), shared.data(), shared.data()), n);
        else
            EXPECT_EQ(wv_ycbcr_to_rgb(n, shared.data(), shared.data(), shared.data()), n);
        EXPECT_EQ(shared, want) << "direction " << direction;
    }
    // Distinct rows: the vectorised loop against one sample at a time.
    std::vector<int16_t> r(257), g(257), b(257);
    for (size_t i = 0; i < r.size(); i++) {
        r[i] = static_cast<int16_t>(static_cast<int>(rng() % 65536) - 32768);
        g[i] = static_cast<int16_t>(static_cast<int>(rng() % 65536) - 32768);
        b[i] = static_cast<int16_t>(static_cast<int>(rng() % 65536) - 32768);
    }
    // Copies taken before the conversion are converted one sample at a time. The length of 257 is
    // one past a power of two, so a vector loop is left with a remainder.
    auto r1 = r, g1 = g, b1 = b;
    wv_rgb_to_ycbcr(257, r.data(), g.data(), b.data());
    for (size_t i = 0; i < r1.size(); i++)
        wv_rgb_to_ycbcr(1, &r1[i], &g1[i], &b1[i]);
    EXPECT_EQ(r, r1);
    EXPECT_EQ(g, g1);
    EXPECT_EQ(b, b1);
    // The inverse runs on the rows the forward step produced, and both sets agree at this point,
    // so a difference here belongs to the inverse alone.
    wv_ycbcr_to_rgb(257, r.data(), g.data(), b.data());
    for (size_t i = 0; i < r1.size(); i++)
        wv_ycbcr_to_rgb(1, &r1[i], &g1[i], &b1[i]);
    EXPECT_EQ(r, r1);
    EXPECT_EQ(g, g1);
    EXPECT_EQ(b, b1);
    // 8-bit rows come back within one step of where they started.
    for (size_t i = 0; i < r.size(); i++) {
        r[i] = static_cast<int16_t>(rng() % 256);
        g[i] = static_cast<int16_t>(rng() % 256);
        b[i] = static_cast<int16_t>(rng() % 256);
    }
    // Here the copies are converted and r, g and b keep the originals for the comparison.
    r1 = r, g1 = g, b1 = b;
    ASSERT_EQ(wv_rgb_to_ycbcr(257, r1.data(), g1.data(), b1.data()), 257);
    ASSERT_EQ(wv_ycbcr_to_rgb(257, r1.data(), g1.data(), b1.data()), 257);
    for (size_t i = 0; i < r.size(); i++) {
        EXPECT_NEAR(r1[i], r[i], 1) << i;
        EXPECT_NEAR(g1[i], g[i], 1) << i;
        EXPECT_NEAR(b1[i], b[i], 1) << i;
    }
}

}  // namespace

namespace {

// ---- block decoding: both fast paths against the plain reading ----

// The reference, the portable table and this processor's.
enum class Path { plain, portable, processor };

// What a block decode leaves behind: the samples and the stream's position.
struct Decoded {
    std::vector<int16_t> c;
    int budget_left;
    uint32_t next;  // the 32 bits after the block
    bool operator==(const Decoded &o) const { return c == o.c && budget_left == o.budget_left && next == o.next; }
};

void decode_into(Path path, int16_t *c, int n, bit_file *f)
{
    // The plain reader takes no kernel table; the other two paths share one entry point and differ
    // only in the features they ask for.
    if (path == Path::plain)
        wv_decode_block_c(c, n, f);
    else
        wv_decode_block(c, n, f, wv_dsp_select(path == Path::portable ? WV_DSP_FAST : WV_DSP_ALL));
}

Decoded decode_memory(Path path, const std::vector<uint8_t> &bytes, int budget, int n)
{
    Decoded d{std::vector<int16_t>(static_cast<size_t>(n), 77), 0, 0};  // stale values must go
    bit_file *f = bit_open(bytes.data(), "rm", budget);
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and the function returns early by hand.
    EXPECT_NE(f, nullptr);
    if (!f)
        return d;
    decode_into(path, d.c.data(), n, f);
    // This read comes before the count is taken, so budget_left is what remains after these 32
    // bits as well, on every path alike.
    d.next = static_cast<uint32_t>(bit_read(32, f));
    d.budget_left = f->bit_count;
    bit_close(f, nullptr);
    return d;
}

// The plain path is left out because it is the reference the others are measured against.
std::vector<Path> paths()
{
    std::vector<Path> p{Path::portable, Path::processor};
    return p;
}

TEST(Kernels, BlockDecodingMatchesThePlainReadingOnRealAndCutStreams)
{
    for (const BlockCase &bc : block_cases) {
        const std::vector<int16_t> block = random_block(bc.n, bc.mix, static_cast<uint32_t>(bc.n) * 7 + 1);
        for (int q : {0, 1, 3}) {
            int bits = 0;
            std::vector<uint8_t> bytes = encode_with(true, block, q, bits);
            // Eight bytes of a nonzero pattern give the 32-bit read after the block something
            // definite to find, and tempt a decoder that runs past the end.
            bytes.resize(bytes.size() + 8, 0xA5);  // what follows the block
            const int whole = static_cast<int>(bytes.size()) * 8;
            std::mt19937 rng(static_cast<uint32_t>(bc.n + q));
            // The budgets cover the whole buffer, the exact block, one bit short, about half, and
            // very small limits, plus a random one in 1..whole. A cut can thus fall at many places
            // in the code.
            for (int budget : {whole, bits, bits - 1, bits / 2 + 1, 9, 1,
                               1 + static_cast<int>(rng() % static_cast<unsigned>(whole))}) {
                // For a very short block bits - 1 can drop below one; those budgets are skipped.
                if (budget < 1)
                    continue;
                const Decoded want = decode_memory(Path::plain, bytes, budget, bc.n);
                for (Path p : paths())
                    ASSERT_TRUE(decode_memory(p, bytes, budget, bc.n) == want)
                        << "n " << bc.n << " q " << q << " budget " << budget << " path " << int(p);
            }
        }
    }
}

// Bits that no encoder wrote: runs past the block's end, codes of every
// length, planes that end early or never, all must read the same.
TEST(Kernels, BlockDecodingMatchesThePlainReadingOnArbitraryBits)
{
    std::mt19937 rng(2024);
    for (int trial = 0; trial < 400; trial++) {
        // Every fourth trial allows up to 5000 samples, the rest up to 300. The stream length is
        // drawn separately, so streams may be far too short or far too long for the block.
        const int n = 1 + static_cast<int>(rng() % (trial % 4 == 0 ? 5000 : 300));
        std::vector<uint8_t> bytes(1 + rng() % 3000);
        // Biased bytes give long zero runs as well as dense significance.
        const unsigned bias = rng() % 4;
        for (auto &b : bytes) {
            // Combining two random bytes shifts the density of ones: AND leaves about a quarter of
            // the bits set, OR about three quarters, and bias 0 or 3 leaves half.
            b = static_cast<uint8_t>(rng());
            if (bias == 1)
                b &= static_cast<uint8_t>(rng());
            else if (bias == 2)
                b |= static_cast<uint8_t>(rng());
        }
        // The top four bits are forced to 1..15 while the low four stay random: a draw of 4 gives
        // a first byte of 0x50 plus its old low half.
        bytes[0] = static_cast<uint8_t>((bytes[0] & 0x0F) | ((1 + rng() % 15) << 4));  // planes 1..15
        const int budget = 1 + static_cast<int>(rng() % (bytes.size() * 8));
        const Decoded want = decode_memory(Path::plain, bytes, budget, n);
        for (Path p : paths())
            ASSERT_TRUE(decode_memory(p, bytes, budget, n) == want)
                << "trial " << trial << " n " << n << " path " << int(p);
    }
}

// A file stream refills its staging buffer under the block; the decode must
// not notice where.
TEST(Kernels, BlockDecodingAcrossStagingRefillsMatchesThePlainReading)
{
    const std::vector<int16_t> block = random_block(300000, Mix::dense, 9);
    int bits = 0;
    const std::vector<uint8_t> bytes = encode_with(true, block, 0, bits);
    // Guards the premise of the test: the block must be long enough that reading it from a file
    // takes several refills.
    ASSERT_GT(bytes.size(), 3u * 65536);
    const std::string name = testing::TempDir() + "zel_refill_block.bin";
    std::FILE *out = std::fopen(name.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
    // With budget 0 the whole block is read, as the check against the original below requires; the
    // other budget cuts the stream 12345 bits before the block's end.
    for (int budget : {0, bits - 12345}) {
        std::vector<int16_t> want(block.size());
        bit_file *f = bit_open(name.c_str(), "rb", budget);
        ASSERT_NE(f, nullptr);
        wv_decode_block_c(want.data(), static_cast<int>(want.size()), f);
        // The remaining count is taken before the close, after which the stream may no longer be
        // used.
        const int64_t left = f->bit_count;
        bit_close(f, nullptr);
        if (budget == 0) {
            // The block was coded at quantiser 0, so an uncut plain decode must return the
            // original samples exactly. This also confirms the reference itself before the fast
            // paths are held to it.
            ASSERT_EQ(want, block);
        }
        for (Path p : paths()) {
            std::vector<int16_t> got(block.size());
            f = bit_open(name.c_str(), "rb", budget);
            ASSERT_NE(f, nullptr);
            decode_into(p, got.data(), static_cast<int>(got.size()), f);
            EXPECT_EQ(f->bit_count, left);
            bit_close(f, nullptr);
            ASSERT_EQ(got, want) << "budget " << budget << " path " << int(p);
        }
    }
    std::remove(name.c_str());
}

}  // namespace

namespace {

// The closed form of the zero flags of a run against the flag-by-flag loop,
// for every k and runs around every power of two (and the ceiling of k).
TEST(Kernels, RunFlagsInClosedFormMatchTheLoop)
{
    for (int k0 = 0; k0 <= 30; k0++) {
        std::vector<int> runs{0, 1, 2, 3, (1 << 30) - 1, 1 << 30};
        // Adds two values either side of each power of two, where the number of flags changes.
        // Some fall below 0 or above 2^30, and the loop below drops them.
        for (int b = 0; b <= 30; b++)
            for (int d = -2; d <= 2; d++)
                runs.push_back((1 << b) + d);
        for (int run0 : runs) {
            if (run0 < 0 || run0 > (1 << 30))
                continue;
            int run = run0, k = k0, flags = 0;
            // Each flag takes 2^k off the run and then raises k by one. From run 10 and k 1, the
            // loop takes 2, then 4, and stops with run 4, k 3 and two flags.
            while (run >= (1 << k)) {
                flags++;
                run -= 1 << k;
                // The cap at 30 keeps 1 << k within a signed int. A run of 2^30 at k 30 gives one
                // flag, leaves run 0 and keeps k at 30.
                k = k + 1 < 30 ? k + 1 : 30;
            }
            // The function updates both arguments in place, so it gets its own copies, and the
            // remaining run and k are compared along with the flag count.
            int got_run = run0, got_k = k0;
            const int got = wv_run_flags(got_run, got_k);
            ASSERT_EQ(got, flags) << "run " << run0 << " k " << k0;
            ASSERT_EQ(got_run, run) << "run " << run0 << " k " << k0;
            ASSERT_EQ(got_k, k) << "run " << run0 << " k " << k0;
        }
    }
}

}  // namespace

namespace {

// The level bytes live in a buffer the thread keeps across blocks: a short
// block after a long one must not see the long one's levels past its end,
// and two alive at once must not share it.
TEST(Kernels, PlaneLevelsReusedAcrossBlocksHoldOnlyTheirOwnBlock)
{
    const std::vector<int16_t> loud(5000, -1000);
    const std::vector<int16_t> quiet(70, 0);
    {
        wv_plane_levels first;
        ASSERT_TRUE(first.init(loud.data(), static_cast<int>(loud.size())));
    }
    wv_plane_levels outer;
    ASSERT_TRUE(outer.init(quiet.data(), static_cast<int>(quiet.size())));
    wv_plane_levels inner;  // while outer holds the thread's buffer
    ASSERT_TRUE(inner.init(loud.data(), 100));
    ASSERT_NE(outer.level, inner.level);
    for (int w = 0; w < outer.chunks; w++)
        for (int e = 0; e < 15; e++) {
            uint64_t fresh, before;
            outer.masks(w, e, fresh, before);
            EXPECT_EQ(fresh | before, 0u) << "chunk " << w << " plane " << e;
        }
    uint64_t fresh, before;
    inner.masks(1, 9, fresh, before);  // |-1000| becomes significant at plane 9
    EXPECT_EQ(fresh, (1ULL << 36) - 1);
    EXPECT_EQ(before, 0u);
}

}  // namespace
