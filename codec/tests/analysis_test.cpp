// Channel analysis: geometry and blocks, code lengths, error estimates, progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstdlib>
#include <random>
#include <vector>

#include "test_support.h"

namespace {

// Bits that wv_encode_block writes for a block with quantiser q.
int coded_bits(const std::vector<int16_t> &c, int q)
{
    // The encoder is handed the block's true largest magnitude even when q is above 0, just as the
    // cost function derives its plane count from the unquantised block.
    const int mm = wv_max_magnitude(c.data(), static_cast<int>(c.size()));
    // One 32-bit word for every 32 coefficients, rounded up, plus one spare: 40 coefficients give
    // 3 words.
    std::vector<uint32_t> scratch((c.size() + 31) / 32 + 1);
    // The -1 cannot match a real length, so the comparison below also fails if the callback never
    // runs.
    int returned = -1;
    zt::Stream s = zt::write_memory([&](bit_file *f) {
        returned = wv_encode_block(c.data(), static_cast<int>(c.size()), mm, q, scratch.data(), f);
    });
    EXPECT_EQ(returned, s.bits);
    return s.bits;
}

// Returns cumulative code lengths indexed from the top plane down: entry k is the length when the
// top k + 1 planes are coded, so quantiser q is found at planes - q - 1. An all-zero block has no
// planes and yields an empty vector. Entries start at -1, which is no valid length, so one left
// unwritten would show up in a comparison.
std::vector<int64_t> plane_costs(const std::vector<int16_t> &c)
{
    const int planes = wv_log2i(wv_max_magnitude(c.data(), static_cast<int>(c.size())));
    std::vector<int64_t> cum(planes, -1);
    if (planes > 0)
        wv_plane_costs(c.data(), static_cast<int>(c.size()), planes, cum.data());
    return cum;
}

TEST(Kernels, MaxMagnitude)
{
    // The count of 3 stops short of -32768, so the first result is 7. With all five, the answer
    // 32768 does not fit in int16_t, which is why magnitudes travel as int.
    const int16_t c[] = {3, -7, 5, -32768, 32767};
    EXPECT_EQ(wv_max_magnitude(c, 3), 7);
    EXPECT_EQ(wv_max_magnitude(c, 5), 32768);
    EXPECT_EQ(wv_max_magnitude(c, 0), 0);
}

TEST(Kernels, PlaneCostExamples)
{
    // The largest magnitude 5 needs three planes. Read from the back, the full code (q = 0) takes
    // 20 bits, q = 1 takes 14 and q = 2 takes 12.
    EXPECT_EQ(plane_costs({5, 0, 0, -1}), (std::vector<int64_t>{12, 14, 20}));
    std::vector<int16_t> one(16, 0);
    one[0] = 1;
    EXPECT_EQ(plane_costs(one), (std::vector<int64_t>{14}));
}

// The cost of every quantiser is the length of the code the encoder writes.
TEST(Kernels, PlaneCostsAreBlockCodeLengths)
{
    std::mt19937 rng(21);
    for (int trial = 0; trial < 300; trial++) {
        // The first 150 trials stay at 40 coefficients or fewer, where lengths not divisible by 32
        // and all-zero blocks turn up often; the rest go up to 3000.
        const int n = 1 + static_cast<int>(rng() % (trial < 150 ? 40 : 3000));
        const int density = 1 + static_cast<int>(rng() % 100);  // percent non-zero
        // A power of two from 1 to 16384, so the values drawn below span at most -16384 to 16384
        // and fit in int16_t. The draw is cast to int before range is subtracted, since the
        // subtraction would wrap in unsigned arithmetic.
        const int range = 1 << (rng() % 15);
        std::vector<int16_t> c(n, 0);
        for (auto &v : c)
            if (static_cast<int>(rng() % 100) < density)
                v = static_cast<int16_t>(static_cast<int>(rng() % (2 * range + 1)) - range);
        const std::vector<int64_t> cum = plane_costs(c);
        const int planes = static_cast<int>(cum.size());
        SCOPED_TRACE("n " + std::to_string(n) + " planes " + std::to_string(planes));
        // With three planes, q = 0 reads cum[2], the whole code, and q = 2 reads cum[0], the top
        // plane alone.
        for (int q = 0; q < planes; q++)
            ASSERT_EQ(cum[planes - q - 1], coded_bits(c, q)) << "q " << q;
        // Quantising by as many bits as there are planes leaves only zeros, and such a block still
        // costs 4 bits. For an all-zero block this is the case q = 0, which the loop above never
        // reaches.
        ASSERT_EQ(coded_bits(c, planes), 4);
    }
}

TEST(Kernels, ApproximateErrors)
{
    const double expected[] = {0.0, 0.5, 1.5, 5.5, 21.5, 85.5};
    for (int q = 0; q < 6; q++)
        EXPECT_DOUBLE_EQ(wv_approx_error(q), expected[q]) << q;
    // The formula is the mean square of e equally likely integer errors from -e/2 to e/2 - 1. For
    // q = 2 these are -2, -1, 0 and 1, giving 6 / 4 = 1.5. It starts at q = 1 because at q = 0 it
    // would give 0.25, while an unquantised block has error 0.
    for (int q = 1; q < 15; q++) {
        const double e = 1 << q;
        EXPECT_DOUBLE_EQ(wv_approx_error(q), (e * e + 2) / 12) << q;
    }
}

// One level of the inverse lifting in exact arithmetic (no truncation), on
// the band samples around one grid position: p[r][c] holds rows and columns
// 2(y-1) .. 2(y+1)+1, lowest band at the even-even places, details at the
// others.  Returns the middle position's four samples: even row even column,
// even odd, odd even, odd odd.
std::array<double, 4> synthesise_middle(double p[6][6])
{
    // Down every column: the even rows, then the odd one between them.
    for (int c = 0; c < 6; c++) {
        // The even rows come first and read only detail rows 1, 3 and 5, which are still
        // untouched. Row 3 is then interpolated from the updated even rows; swapping the two steps
        // would change the result. All six columns are processed because the pass along the rows
        // needs neighbours on both sides.
        for (int r = 2; r <= 4; r += 2)
            p[r][c] -= (p[r - 1][c] + p[r + 1][c]) / 4;
        p[3][c] += (p[2][c] + p[4][c]) / 2;
    }
    // Along the two middle rows, likewise.
    for (int r = 2; r <= 3; r++) {
        // Columns 2 and 4 must both be corrected before column 3 is interpolated from them, and p
        // is overwritten in place throughout.
        for (int c = 2; c <= 4; c += 2)
            p[r][c] -= (p[r][c - 1] + p[r][c + 1]) / 4;
        p[r][3] += (p[r][2] + p[r][4]) / 2;
    }
    return {p[2][2], p[2][3], p[3][2], p[3][3]};
}

// Where no division rounds (details multiples of 64, lowest band 0), the
// synthesis above is the codec's inverse transform at every inner position.
TEST(Kernels, SynthesisIsTheInverseTransform)
{
    // A detail can pass through two divisions by 4 and two by 2 on its way to a sample, 64 in all,
    // so multiples of 64 stay whole at every step.
    constexpr int N = 16, G = N / 2;
    std::mt19937 rng(12);
    std::vector<int16_t> plane(N * N, 0);
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            if ((x | y) & 1)
                plane[y * N + x] = static_cast<int16_t>(64 * (static_cast<int>(rng() % 17) - 8));
    std::vector<int16_t> samples = plane;
    ASSERT_TRUE(wv_inverse_transform(samples.data(), N, N, 1));
    // The outermost grid positions are left out because their 6 x 6 patch would leave the plane.
    // For y = 1 the patch covers rows 0 to 5, for y = 6 rows 10 to 15.
    for (int y = 1; y < G - 1; y++)
        for (int x = 1; x < G - 1; x++) {
            double p[6][6];
            for (int r = 0; r < 6; r++)
                for (int c = 0; c < 6; c++)
                    p[r][c] = plane[(2 * y - 2 + r) * N + 2 * x - 2 + c];
            const std::array<double, 4> v = synthesise_middle(p);
            EXPECT_EQ(v[0], samples[(2 * y) * N + 2 * x]) << x << ", " << y;
            EXPECT_EQ(v[1], samples[(2 * y) * N + 2 * x + 1]) << x << ", " << y;
            EXPECT_EQ(v[2], samples[(2 * y + 1) * N + 2 * x]) << x << ", " << y;
            EXPECT_EQ(v[3], samples[(2 * y + 1) * N + 2 * x + 1]) << x << ", " << y;
        }
}

// The exact estimate built from the synthesis rather than from its terms: the
// quantisation errors of level n's details, with a lowest band of 0, put
// through one level of the inverse.  Two rules are the estimate's own: the
// neighbours come from the clamped grid (the inverse mirrors instead), and
// the odd-odd sample weighs the vertical detail above by -8/64 and the one
// below by 0 where the synthesis gives -4/64 to each.
double synthesised_exact_error(const int16_t *t, int W, int w, int H, int h, int n, int q)
{
    // A level-n grid cell is 2^n samples wide in the transformed plane, and its details sit s =
    // 2^(n-1) to the right, below, or both. At level 2 the cells are 4 x 4 and the offset is 2.
    const int gw = W >> n, gh = H >> n, s = 1 << (n - 1), e = 1 << q;
    // The decoder's reconstruction of a quantised coefficient, minus the coefficient.
    auto qerr = [&](int32_t v) {
        // Division truncates towards zero, so magnitudes below e become 0 and the error is the
        // coefficient itself. Others are rebuilt at the middle of their interval: with e = 4, v =
        // 9 gives z = 2, r = 10 and error -1, and v = -9 mirrors this with error 1.
        const int32_t z = v / e;
        const int32_t r = z == 0 ? 0 : z > 0 ? ((2 * z + 1) * e) >> 1 : -(((1 - 2 * z) * e) >> 1);
        return v - r;
    };
    auto at = [&](int y, int x, int dy, int dx) {
        // Clamping happens in grid units, before scaling to plane coordinates, so a neighbour
        // outside the grid repeats the edge cell's detail of the same kind.
        y = std::clamp(y, 0, gh - 1);
        x = std::clamp(x, 0, gw - 1);
        return static_cast<double>(qerr(t[((y << n) + dy) * W + (x << n) + dx]));
    };
    // Only cells that touch the real image are counted, not those lying wholly in the padding.
    // With H = 16, h = 11 and n = 1 that is 8 - (5 >> 1) = 6 rows, which is 11 / 2 rounded up.
    // Neighbours may still be read from the padding.
    const int R = gh - ((H - h) >> n), C = gw - ((W - w) >> n);
    double sum = 0.0;
    for (int y = 0; y < R; y++)
        for (int x = 0; x < C; x++) {
            double p[6][6];
            // The nine surrounding cells fill the patch, each supplying a 2 x 2 group: lowest
            // band, horizontal, vertical and diagonal detail.
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    const int r = 2 * (dy + 1), c = 2 * (dx + 1);
                    p[r][c] = 0.0;
                    p[r][c + 1] = at(y + dy, x + dx, 0, s);
                    p[r + 1][c] = at(y + dy, x + dx, s, 0);
                    p[r + 1][c + 1] = at(y + dy, x + dx, s, s);
                }
            std::array<double, 4> v = synthesise_middle(p);
            // Moves the symmetric -4/64 weights to the estimate's own: another 4/64 is taken off
            // for the detail above, and the same is added back for the one below. Only column x is
            // adjusted; the vertical details of column x + 1 keep their symmetric weights.
            v[3] -= (at(y - 1, x, s, 0) - at(y + 1, x, s, 0)) / 16;
            for (double sample : v)
                sum += sample * sample;
        }
    // Mean square over four samples per cell. The samples are multiples of 1/64 and small enough
    // that the sum is exact in double, so callers can compare for equality instead of within a
    // tolerance.
    return sum / (4.0 * R * C);
}

TEST(Kernels, ExactErrorIsTheSynthesisOfTheQuantisationErrors)
{
    // Mixes sides that are already powers of two with sides that need padding, and very elongated
    // shapes, so both the clamped edges and the reduced cell counts come into play.
    const struct {
        int w, h;
    } sizes[] = {{16, 16}, {13, 16}, {16, 11}, {9, 4}, {37, 23}, {64, 8}, {5, 70}, {100, 100}};
    std::mt19937 rng(31);
    // Both kernel sets must match the same reference bit for bit, so a change to one that alters
    // even the rounding fails here.
    for (const wv_dsp &dsp : {wv_dsp_select(0), wv_dsp_get()})
        for (const auto &sz : sizes) {
            const int W = wv_padded_size(sz.w), H = wv_padded_size(sz.h), L = wv_levels(W, H);
            // Any plane will do: the estimate reads detail positions only.
            std::vector<int16_t> t(W * H);
            // Values run from -300 to 300, so at q = 9 (step 512) everything quantises to zero and
            // the errors are the coefficients themselves.
            for (auto &v : t)
                v = static_cast<int16_t>(static_cast<int>(rng() % 601) - 300);
            for (int n = 1; n <= L; n++)
                for (int q = 1; q <= 9; q++)
                    ASSERT_EQ(wv_exact_error(t.data(), W, sz.w, H, sz.h, n, q, dsp),
                              synthesised_exact_error(t.data(), W, sz.w, H, sz.h, n, q))
                        << sz.w << " x " << sz.h << " level " << n << " q " << q;
        }
}

// A 16 x 16 plane (three levels) whose transform holds exactly the given
// coefficients: built by running the inverse transform on them.
struct Crafted {
    static constexpr int N = 16;
    // Coefficients are kept in place, as the transform leaves them, not gathered into blocks.
    // Three levels on 16 x 16 leave a 2 x 2 lowest band at multiples of 8, hence indices 0, 8, 128
    // and 136.
    std::vector<int16_t> coef = std::vector<int16_t>(N * N, 0);

    Crafted() { coef[0] = coef[8] = coef[128] = coef[136] = 50; }  // lowest band
    // Level-1 details of grid position (x, y).
    void h(int x, int y, int v) { coef[(2 * y) * N + 2 * x + 1] = static_cast<int16_t>(v); }
    // Vertical details are on odd rows and even columns, horizontal ones the reverse, diagonal
    // ones odd on both. For example d(3, 2) lands in row 5, column 7.
    void v(int x, int y, int v) { coef[(2 * y + 1) * N + 2 * x] = static_cast<int16_t>(v); }
    void d(int x, int y, int v) { coef[(2 * y + 1) * N + 2 * x + 1] = static_cast<int16_t>(v); }

    // Turns the coefficients into samples and analyses those, so a test can dictate what the
    // channel sees. The forward transform is run first as a check that the coefficients come back
    // unchanged; without that the expected errors would mean nothing. The caller must release the
    // returned channel.
    wv_channel *analyse(int mode) const
    {
        std::vector<int16_t> samples = coef;
        wv_inverse_transform(samples.data(), N, N, 3);
        std::vector<int16_t> check = samples;
        wv_forward_transform(check.data(), N, N, 3);
        EXPECT_EQ(check, coef);
        return wv_init_channel(N, N, samples.data(), mode, nullptr, nullptr, nullptr);
    }
};

// Block 3 holds level 1, the finest.
const wv_block &level1(const wv_channel *c) { return c->blocks[3]; }

TEST(Analysis, ExactErrorOfUniformField)
{
    Crafted p;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            p.h(x, y, 1), p.v(x, y, 1), p.d(x, y, 1);
    wv_channel *c = p.analyse(0);
    ASSERT_NE(c, nullptr);
    // A magnitude of 1 has one plane, and at q = 1 it quantises to 0, so the error is 1 at every
    // detail. Clamped neighbours keep the field uniform right up to the border.
    ASSERT_EQ(level1(c).max_quantiser, 1);
    // Every position: (-12/16)^2 + (-8/32)^2 + (-8/32)^2 + (80/64)^2 = 2.25.
    EXPECT_EQ(level1(c).costs[1].error, 0.5625f);
    wv_done_channel(c, 1);
}

TEST(Analysis, ExactErrorOfSingleVerticalDetail)
{
    // The vertical detail above an odd-odd sample weighs -8, the one below 0.
    Crafted p;
    // The squares add up to 1.0859375: 0.125 from two even-even samples, 0.0625 from four
    // even-odd, 0.59375 from three odd-even and 0.3046875 from the odd-odd ones. Symmetric weights
    // above and below would give 1.078125, so this pattern tells the two rules apart.
    p.v(1, 1, 1);
    wv_channel *c = p.analyse(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(level1(c).costs[1].error, static_cast<float>(1.0859375 / 256));
    wv_done_channel(c, 1);
}

TEST(Analysis, BumpFromZeroGivesSmallestNormal)
{
    // Odd magnitudes of at least 3 sit on their reconstruction points for q = 1.
    Crafted p;
    // Zeros and odd magnitudes from 3 up have no error at step 2: 3 / 2 = 1 is rebuilt as (3 * 2)
    // >> 1 = 3. The estimate for q = 1 is therefore 0, which does not exceed entry 0, and the
    // table must step up by the smallest normal float.
    const int values[] = {0, 3, -5, 7, -3, 0, 9, 11};
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            p.h(x, y, values[(x + y) % 8]);
            p.v(x, y, values[(x + 2 * y) % 8]);
            p.d(x, y, values[(3 * x + y) % 8]);
        }
    wv_channel *c = p.analyse(0);
    ASSERT_NE(c, nullptr);
    ASSERT_GE(level1(c).max_quantiser, 2);
    EXPECT_EQ(level1(c).costs[0].error, 0.0f);
    EXPECT_EQ(level1(c).costs[1].error, 1.1754944e-38f);
    EXPECT_EQ(level1(c).costs[1].error, FLT_MIN);
    // At step 4 the value 3 quantises to 0 and leaves an error of 3, so entry 2 comes from a real
    // estimate again.
    EXPECT_GT(level1(c).costs[2].error, FLT_MIN);
    wv_done_channel(c, 1);
}

TEST(Analysis, BumpMultipliesInFloat)
{
    // +-6 is exact for q = 2 (estimate 0), so entry 2 is entry 1 bumped. This
    // pattern makes the float product differ from the double one.
    Crafted p;
    p.d(3, 2, 6);
    p.d(5, 4, 6);
    p.d(4, 1, -6);
    wv_channel *c = p.analyse(0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(level1(c).max_quantiser, 3);
    const float prev = level1(c).costs[1].error;
    EXPECT_EQ(prev, static_cast<float>(0.0059337615966796875));
    const float in_float = prev * 1.0000001f;
    // Guards the test itself: if both products rounded to the same float, the next check could not
    // tell which arithmetic was used.
    ASSERT_NE(in_float, static_cast<float>(static_cast<double>(prev) * 1.0000001));
    EXPECT_EQ(level1(c).costs[2].error, in_float);
    // At q = 3 the step is 8, so each 6 drops to 0 with error 6, while at q = 1 it is rebuilt as 7
    // with error -1. Errors six times as large give 36 times the mean square.
    EXPECT_EQ(level1(c).costs[3].error, static_cast<float>(36 * 0.0059337615966796875));
    wv_done_channel(c, 1);
}

TEST(Analysis, ApproximateTableOfFourPlanes)
{
    Crafted p;
    p.h(2, 3, 9);
    p.d(5, 5, -4);
    // A negative mode selects the approximate table, which depends only on the quantiser. The
    // coefficients matter just through the largest magnitude, 9, which sets the four planes and so
    // the table's length.
    wv_channel *c = p.analyse(-1);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(level1(c).planes, 4);
    ASSERT_EQ(level1(c).max_quantiser, 4);
    const float expected[] = {0.0f, 0.5f, 1.5f, 5.5f, 21.5f};
    for (int q = 0; q <= 4; q++)
        EXPECT_EQ(level1(c).costs[q].error, expected[q]) << q;
    // Level 2 is all zero: one entry of a 4-bit code.
    EXPECT_EQ(c->blocks[2].planes, 0);
    EXPECT_EQ(c->blocks[2].max_quantiser, 0);
    EXPECT_EQ(c->blocks[2].costs[0].bits, 4);
    EXPECT_EQ(c->blocks[2].costs[0].error, 0.0f);
    wv_done_channel(c, 1);
}

struct Geometry {
    // The image size, the padded size, the number of levels and the coefficient count of the
    // lowest band, which is (W >> L) * (H >> L): for 300 x 200 that is 4 * 2 = 8.
    int w, h, W, H, L, ll;
};

TEST(Analysis, ChannelGeometryAndBlocks)
{
    // Sides are padded to powers of two, and levels continue until the shorter padded side is down
    // to 2. A shorter side of 1 or 2 therefore gives no levels, and the lowest band is the entire
    // plane.
    const Geometry cases[] = {
        {1, 1, 1, 1, 0, 1},          {2, 2, 2, 2, 0, 4},         {2, 64, 2, 64, 0, 128},     {77, 1, 128, 1, 0, 128},
        {3, 5, 4, 8, 1, 8},          {4, 4, 4, 4, 1, 4},         {300, 200, 512, 256, 7, 8}, {512, 512, 512, 512, 8, 4},
        {640, 480, 1024, 512, 8, 8}, {513, 3, 1024, 4, 1, 1024}, {9, 4, 16, 4, 1, 16},
    };
    for (const Geometry &g : cases) {
        SCOPED_TRACE(std::to_string(g.w) + " x " + std::to_string(g.h));
        zt::Plane p = zt::random_plane(g.w, g.h, 41);
        for (int mode : {1, 0, -1}) {
            wv_channel *c = wv_init_channel(g.w, g.h, p.s.data(), mode, nullptr, nullptr, nullptr);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->width, g.W);
            EXPECT_EQ(c->height, g.H);
            EXPECT_EQ(c->real_width, g.w);
            EXPECT_EQ(c->real_height, g.h);
            EXPECT_EQ(c->size, g.W * g.H);
            EXPECT_EQ(c->levels, g.L);
            EXPECT_EQ(c->ll_count, g.ll);
            EXPECT_EQ(c->block_count, g.L + 1);
            EXPECT_EQ(c->best_error, 65536.0f);
            if (g.L == 0) {
                EXPECT_EQ(c->index_lists, nullptr);
                EXPECT_TRUE(std::equal(p.s.begin(), p.s.end(), c->coefficients));
            } else {
                // Its own lists (the finest one filled late) are the builder's,
                // and a channel given the builder's gathers the same coefficients.
                wv_index_list **built = wv_build_index_lists(g.W, g.w, g.H, g.h, g.L, 0);
                ASSERT_NE(built, nullptr);
                // Lists run from the coarsest level to the finest. Entry 0 holds the number of
                // positions in use, so the comparison covers one element more than the grid has
                // cells.
                for (int k = 0; k < g.L; k++) {
                    const int n = g.L - k;
                    const size_t cells = static_cast<size_t>(g.W >> n) * static_cast<size_t>(g.H >> n);
                    EXPECT_TRUE(std::equal(built[k], built[k] + cells + 1, c->index_lists[k])) << "level " << n;
                }
                wv_channel *shared = wv_init_channel(g.w, g.h, p.s.data(), mode, &built, nullptr, nullptr);
                ASSERT_NE(shared, nullptr);
                EXPECT_TRUE(std::equal(c->coefficients, c->coefficients + c->size, shared->coefficients));
                // The 0 leaves the borrowed lists alone, as they are freed separately on the next
                // line; passing 1 would free them twice.
                wv_done_channel(shared, 0);
                wv_free_index_lists(built, g.L);
            }
            for (int b = 0; b <= g.L; b++) {
                const wv_block &blk = c->blocks[b];
                // Starts follow the padded grid, each level holding four times the coefficients of
                // everything before it, while counts follow the list: three details per listed
                // position.
                const int start = b == 0 ? 0 : g.ll << (2 * (b - 1));
                const int count = b == 0 ? g.ll : 3 * c->index_lists[b - 1][0];
                EXPECT_EQ(blk.start, start) << "block " << b;
                EXPECT_EQ(blk.count, count) << "block " << b;
                EXPECT_EQ(blk.max_magnitude, wv_max_magnitude(c->coefficients + start, count));
                EXPECT_EQ(blk.planes, wv_log2i(blk.max_magnitude));
                // The lowest band and any channel analysed with a positive mode have a single
                // entry, for q = 0.
                EXPECT_EQ(blk.max_quantiser, b == 0 || mode > 0 ? 0 : blk.planes) << "block " << b;

                // A block without planes never reads cum, because its only entry has q == planes
                // and takes the 4-bit branch below.
                std::vector<int64_t> cum(std::max(blk.planes, 1));
                if (blk.planes > 0)
                    wv_plane_costs(c->coefficients + start, count, blk.planes, cum.data());
                EXPECT_EQ(blk.costs[0].error, 0.0f);
                for (int q = 0; q <= blk.max_quantiser; q++) {
                    EXPECT_EQ(blk.costs[q].bits, q == blk.planes ? 4 : cum[blk.planes - q - 1]);
                    if (q > 0) {
                        // Errors must rise strictly with q, even where the estimate itself stays
                        // level or falls.
                        EXPECT_GT(blk.costs[q].error, blk.costs[q - 1].error);
                    }
                }
            }
            wv_done_channel(c, 1);
        }
    }
    // 512 x 512: block 8 (level 1) starts at 65536 and spans 196608 entries.
    zt::Plane p = zt::random_plane(512, 512, 42);
    wv_channel *c = wv_init_channel(512, 512, p.s.data(), 1, nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->blocks[1].start, 4);
    EXPECT_EQ(c->blocks[8].start, 65536);
    EXPECT_EQ(c->blocks[8].count, 196608);
    wv_done_channel(c, 1);
}

TEST(Analysis, ExactTablesFollowTheEstimate)
{
    zt::Plane p = zt::random_plane(37, 23, 43, 0, 255);
    wv_channel *c = wv_init_channel(37, 23, p.s.data(), 0, nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    // The estimate needs the coefficients in their plane positions, whereas the channel stores
    // them gathered by block, so the transform is repeated on a copy.
    std::vector<int16_t> t = p.s;
    wv_forward_transform(t.data(), c->width, c->height, c->levels);
    for (int b = 1; b < c->block_count; b++) {
        const wv_block &blk = c->blocks[b];
        for (int q = 1; q <= blk.max_quantiser; q++) {
            const float est = static_cast<float>(
                synthesised_exact_error(t.data(), c->width, 37, c->height, 23, c->levels + 1 - b, q));
            // The stored previous entry is used, not the previous estimate, so bumps accumulate
            // over consecutive entries. Multiplying 0 would leave it at 0, hence FLT_MIN in that
            // case.
            const float prev = blk.costs[q - 1].error;
            const float bump = prev != 0.0f ? prev * 1.0000001f : FLT_MIN;
            EXPECT_EQ(blk.costs[q].error, est > bump ? est : bump) << "block " << b << " q " << q;
        }
    }
    wv_done_channel(c, 1);
}

TEST(Analysis, LowestBandIsNeverQuantised)
{
    // The wide sample range gives the lowest band more than eight planes, so its single table
    // entry cannot be put down to small values.
    zt::Plane p = zt::random_plane(64, 64, 44, -20000, 20000);
    wv_channel *c = wv_init_channel(64, 64, p.s.data(), 0, nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_GT(c->blocks[0].planes, 8);
    EXPECT_EQ(c->blocks[0].max_quantiser, 0);
    wv_done_channel(c, 1);
}

TEST(Analysis, FlatImageHasEmptyDetailBlocks)
{
    zt::Plane p = zt::blank_plane(40, 24);
    std::fill(p.s.begin(), p.s.end(), 77);
    wv_channel *c = wv_init_channel(40, 24, p.s.data(), 0, nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    // A constant image has no details, only a lowest band, so the loop skips block 0. An empty
    // block still has one table entry.
    for (int b = 1; b < c->block_count; b++) {
        EXPECT_EQ(c->blocks[b].planes, 0);
        EXPECT_EQ(c->blocks[b].max_quantiser, 0);
        EXPECT_EQ(c->blocks[b].costs[0].bits, 4);
        EXPECT_EQ(c->blocks[b].costs[0].error, 0.0f);
    }
    wv_done_channel(c, 1);
}

TEST(Analysis, MostNegativeSampleCountsAsFullMagnitude)
{
    // A 1 x 1 image has no levels, so the sample reaches block 0 untransformed. Its magnitude
    // 32768 needs 16 bits, one more than any positive int16_t value.
    const int16_t s = -32768;
    wv_channel *c = wv_init_channel(1, 1, &s, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->blocks[0].max_magnitude, 32768);
    EXPECT_EQ(c->blocks[0].planes, 16);
    wv_done_channel(c, 1);
}

struct ProgressLog {
    std::vector<std::pair<int, int>> calls;
    // Static so that it can be passed as a plain callback; the log to append to arrives through
    // the user pointer.
    static int record(int step, int last, void *user)
    {
        static_cast<ProgressLog *>(user)->calls.emplace_back(step, last);
        return 0;
    }
};

TEST(Analysis, ProgressCountsTableEntries)
{
    {
        ProgressLog log;
        const int16_t s = 9;
        wv_channel *c = wv_init_channel(1, 1, &s, 0, nullptr, ProgressLog::record, &log);
        ASSERT_NE(c, nullptr);
        // One block with one entry: the step counts from 0 and the second argument is the last
        // step's index, not the total.
        EXPECT_EQ(log.calls, (std::vector<std::pair<int, int>>{{0, 0}}));
        wv_done_channel(c, 1);
    }
    for (int mode : {1, 0, -1}) {
        ProgressLog log;
        // In mode 1 each block has one entry, so 512 x 512 with eight levels reports exactly 9
        // steps. The other modes add an entry per usable quantiser, and a small image is enough.
        zt::Plane p = zt::random_plane(mode > 0 ? 512 : 48, mode > 0 ? 512 : 20, 45);
        wv_channel *c = wv_init_channel(p.w, p.h, p.s.data(), mode, nullptr, ProgressLog::record, &log);
        ASSERT_NE(c, nullptr);
        int total = 0;
        for (int b = 0; b < c->block_count; b++)
            total += c->blocks[b].max_quantiser + 1;
        if (mode > 0) {
            EXPECT_EQ(total, 9);
        }
        // Must stop the test on a mismatch, since the loop below indexes calls up to total.
        ASSERT_EQ(log.calls.size(), static_cast<size_t>(total));
        for (int i = 0; i < total; i++)
            EXPECT_EQ(log.calls[i], std::make_pair(i, total - 1));
        wv_done_channel(c, 1);
    }
}

TEST(Analysis, SharedListSlot)
{
    zt::Plane a = zt::random_plane(30, 20, 46), b = zt::random_plane(30, 20, 47);
    // A null slot makes the first channel build the lists and store them here; later channels find
    // it filled and use the same lists.
    wv_index_list **slot = nullptr;
    wv_channel *c0 = wv_init_channel(30, 20, a.s.data(), 1, &slot, nullptr, nullptr);
    ASSERT_NE(c0, nullptr);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(c0->index_lists, slot);
    wv_channel *c1 = wv_init_channel(30, 20, b.s.data(), 1, &slot, nullptr, nullptr);
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(c1->index_lists, slot);  // used as it is, not copied
    // The command-line coder's way: the first channel's field as the slot.
    wv_channel *c2 = wv_init_channel(30, 20, b.s.data(), 1, &c0->index_lists, nullptr, nullptr);
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(c2->index_lists, slot);
    EXPECT_TRUE(std::equal(c1->coefficients, c1->coefficients + c1->size, c2->coefficients));
    // The lists belong to all three channels, so only the last one released may pass 1. Doing so
    // earlier would leave the others with freed lists.
    wv_done_channel(c2, 0);
    wv_done_channel(c1, 0);
    wv_done_channel(c0, 1);

    // Images too small for levels have no lists to share.
    wv_index_list **none = nullptr;
    zt::Plane t = zt::random_plane(2, 64, 48);
    wv_channel *c = wv_init_channel(2, 64, t.s.data(), 0, &none, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(c->index_lists, nullptr);
    wv_done_channel(c, 1);
    // Releasing a null channel is allowed and does nothing.
    wv_done_channel(nullptr, 1);
}

TEST(Analysis, Refusals)
{
    std::vector<int16_t> big(65536, 1);  // room for a padded side of 65536
    EXPECT_EQ(wv_init_channel(0, 4, big.data(), 0, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(wv_init_channel(4, 0, big.data(), 0, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(wv_init_channel(-3, 4, big.data(), 0, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(wv_init_channel(4, 4, nullptr, 0, nullptr, nullptr, nullptr), nullptr);
    // 32769 is padded to 65536, beyond the largest accepted side of 32768. Both directions are
    // tried, as each side is limited separately.
    EXPECT_EQ(wv_init_channel(32769, 1, big.data(), 1, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(wv_init_channel(1, 32769, big.data(), 1, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(wv_init_channel(40000, 1, big.data(), 1, nullptr, nullptr, nullptr), nullptr);

    // The largest side the header can describe is accepted.
    wv_channel *c = wv_init_channel(32768, 1, big.data(), 1, nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    // 32768 is already a power of two, so it is not padded any further.
    EXPECT_EQ(c->width, 32768);
    wv_done_channel(c, 1);
}

}  // namespace
