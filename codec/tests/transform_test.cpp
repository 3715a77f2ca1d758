// Lifting passes, the plane transform, position numbering, index lists and
// the storage order of coefficients.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using Pos = std::pair<int, int>;  // (x, y)

// The forward pass as written down: predict all odd samples, then update all
// even ones from the stored (16-bit) differences.
std::vector<int16_t> reference_forward(std::vector<int16_t> x)
{
    // Each pair is one even and one odd sample, so the input needs an even length; an odd last
    // sample would be left out of both loops.
    const int p = static_cast<int>(x.size()) / 2;
    std::vector<int16_t> d(p);
    for (int j = 0; j < p; j++) {
        // The last odd sample has no right neighbour, so the last even sample stands in for it. In
        // {10, 20, 30, 40} the second difference is 40 - (30 + 30) / 2 = 10.
        int32_t right = j + 1 < p ? x[2 * j + 2] : x[2 * p - 2];
        d[j] = wv_wrap16(x[2 * j + 1] - (x[2 * j] + right) / 2);
    }
    // This has to be a second loop: the predictions above read the original even samples, which
    // are overwritten here.
    for (int j = 0; j < p; j++) {
        // The first even sample has no difference to its left and counts its own twice. For {10,
        // 20, 30, 40} the differences are 0 and 10, so the even samples become 10 + (0 + 0) / 4 =
        // 10 and 30 + (0 + 10) / 4 = 32.
        int32_t left = j > 0 ? d[j - 1] : d[0];
        x[2 * j] = wv_wrap16(x[2 * j] + (left + d[j]) / 4);
        x[2 * j + 1] = d[j];
    }
    return x;
}

// Takes its vector by value, so the caller's samples survive for comparison. The pass works in
// place and counts pairs, not samples, hence half the size.
std::vector<int16_t> forward_pass(std::vector<int16_t> x)
{
    wv_forward_pass(x.data(), 1, static_cast<int>(x.size()) / 2);
    return x;
}

TEST(Lifting, ForwardPassExamples)
{
    EXPECT_EQ(forward_pass({10, 20, 30, 40}), (std::vector<int16_t>{10, 0, 32, 10}));
    // trunc(-6 / 4) = -1, not -2.
    EXPECT_EQ(forward_pass({0, -3, 0, 0}), (std::vector<int16_t>{-1, -3, 0, 0}));
    // Prediction truncates towards zero as well: the first difference is 0 - (1 - 2) / 2 = 0,
    // where rounding down would give 1.
    EXPECT_EQ(forward_pass({1, 0, -2, 0}), (std::vector<int16_t>{1, 0, -2, 2}));
}

TEST(Lifting, PassesMatchReferenceAndInvert)
{
    std::mt19937 rng(1);
    // Two pairs is the smallest usable case here, because the extreme run below sets three
    // samples.
    for (int pairs = 2; pairs <= 40; pairs++) {
        for (int range : {255, 32767}) {
            SCOPED_TRACE(std::to_string(pairs) + " pairs, range " + std::to_string(range));
            std::uniform_int_distribution<int> d(range == 255 ? 0 : -32768, range);
            std::vector<int16_t> x(2 * pairs);
            for (auto &v : x)
                v = static_cast<int16_t>(d(rng));
            // With these values the first difference is -32768 - 32767 = -65535, which wraps to 1.
            // An implementation that saturates or keeps wider intermediates differs from the
            // reference here.
            if (range != 255)  // values next to the wrap
                x[0] = 32767, x[1] = -32768, x[2] = 32767;
            const std::vector<int16_t> y = reference_forward(x);
            ASSERT_EQ(forward_pass(x), y);

            // With a stride, samples in between stay untouched.
            const int stride = 3;
            // 77 marks the gaps between samples, so a pass that ignores the stride or writes
            // beyond its own samples shows up in the comparison.
            std::vector<int16_t> strided(stride * x.size(), 77);
            for (size_t i = 0; i < x.size(); i++)
                strided[i * stride] = x[i];
            wv_forward_pass(strided.data(), stride, pairs);
            for (size_t i = 0; i < strided.size(); i++)
                ASSERT_EQ(strided[i], i % stride ? 77 : y[i / stride]) << i;
            // Runs on the output of the forward pass just checked, so the original samples must
            // come back exactly, wrapped differences included.
            wv_inverse_pass(strided.data(), stride, pairs);
            for (size_t i = 0; i < x.size(); i++)
                ASSERT_EQ(strided[i * stride], x[i]) << i;
        }
    }
}

// The plane transform is the 1-D passes, rows then columns level by level,
// and its inverse columns then rows from the coarsest level, on the reference
// table and this processor's: on picture-like samples and on values at the
// 16-bit limits, where differences wrap.  The inverse meets arbitrary
// coefficients in a decoder, so it is held to the passes on such values too,
// not only as an inverse.
TEST(Lifting, TransformIsThePassesLevelByLevel)
{
    std::mt19937 rng(2);
    for (const wv_dsp &dsp : {wv_dsp_select(0), wv_dsp_get()})
        for (int W : {4, 8, 16, 64, 256})
            for (int H : {4, 8, 32, 128})
                for (bool extreme : {false, true}) {
                    SCOPED_TRACE(std::to_string(W) + " x " + std::to_string(H) +
                                 (extreme ? ", 16-bit limits" : ", 8-bit") + ", table " + std::to_string(dsp.flags));
                    // The shorter side limits the number of levels: 256 x 4 gets one level, 64 x
                    // 32 gets four. Each pass at the coarsest level still has at least two pairs.
                    const int L = wv_levels(W, H);
                    std::vector<int16_t> plane(static_cast<size_t>(W) * H);
                    // In the extreme case about a third of the samples sit at 32767 or -32768 and
                    // the rest spread over the full 16-bit range, so wrapping happens at many
                    // places in the plane.
                    for (auto &v : plane)
                        v = static_cast<int16_t>(!extreme         ? static_cast<int>(rng() % 256)
                                                 : rng() % 3 == 0 ? (rng() & 1 ? 32767 : -32768)
                                                                  : static_cast<int>(rng() % 65536) - 32768);
                    std::vector<int16_t> want = plane;
                    // Level k works only on samples whose row and column are multiples of t, the
                    // averages left by the level before. In a 16 x 16 plane, k = 1 gives t = 2:
                    // rows 0, 2, ... 14 with four pairs each, taken at stride 2.
                    for (int k = 0; k < L; k++) {
                        const int t = 1 << k;
                        for (int r = 0; r < H; r += t)
                            wv_forward_pass(&want[static_cast<size_t>(r) * W], t, W >> (k + 1));
                        // Neighbours in a column lie t rows apart, so the stride is t times the
                        // plane width. The columns read what the row passes have just written.
                        for (int c = 0; c < W; c += t)
                            wv_forward_pass(&want[c], static_cast<ptrdiff_t>(t) * W, H >> (k + 1));
                    }
                    std::vector<int16_t> got = plane;
                    ASSERT_TRUE(wv_forward_transform(got.data(), W, H, L, dsp));
                    ASSERT_EQ(got, want);
                    ASSERT_TRUE(wv_inverse_transform(got.data(), W, H, L, dsp));
                    ASSERT_EQ(got, plane);

                    // The untransformed samples now serve as coefficients. Both sides start from
                    // the same copy, so the comparison no longer depends on the forward transform.
                    want = got = plane;
                    // The levels and the two directions run in the opposite order to the forward
                    // loop. Truncating divisions make the passes non-linear, so swapping rows and
                    // columns could change the result.
                    for (int k = L - 1; k >= 0; k--) {
                        const int t = 1 << k;
                        for (int c = 0; c < W; c += t)
                            wv_inverse_pass(&want[c], static_cast<ptrdiff_t>(t) * W, H >> (k + 1));
                        for (int r = 0; r < H; r += t)
                            wv_inverse_pass(&want[static_cast<size_t>(r) * W], t, W >> (k + 1));
                    }
                    ASSERT_TRUE(wv_inverse_transform(got.data(), W, H, L, dsp));
                    ASSERT_EQ(got, want) << "inverse of arbitrary values";
                }
}

// Wrapping loses nothing because each lifting step changes one half of the samples by an amount
// computed from the other half alone. The inverse can compute the same amount and take it away
// modulo 65536. Here the calls leave out the table argument and use its default.
TEST(Lifting, TransformInvertsFullRange)
{
    std::mt19937 rng(3);
    for (const auto &[W, H] : {Pos{16, 16}, Pos{64, 8}, Pos{8, 32}, Pos{256, 128}}) {
        std::vector<int16_t> plane(W * H);
        for (auto &v : plane)
            v = static_cast<int16_t>(rng());
        std::vector<int16_t> t = plane;
        const int L = wv_levels(W, H);
        wv_forward_transform(t.data(), W, H, L);
        wv_inverse_transform(t.data(), W, H, L);
        EXPECT_EQ(t, plane) << W << " x " << H;
    }
}

// Collects the first count positions of a gw x gh grid. Starting from -1 makes an output that was
// not set fall outside the grid.
std::vector<Pos> zorder(int count, int gw, int gh)
{
    std::vector<Pos> out;
    for (int i = 0; i < count; i++) {
        int x = -1, y = -1;
        wv_zorder_position(i, gw, gh, &x, &y);
        out.emplace_back(x, y);
    }
    return out;
}

TEST(Layout, ZorderExamples)
{
    // On a square grid the index bits alternate between x and y, lowest bit to x. Index 6 is
    // binary 110: bits 0 and 2 give x = 2, bit 1 gives y = 1.
    EXPECT_EQ(zorder(9, 4, 4),
              (std::vector<Pos>{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {3, 0}, {2, 1}, {3, 1}, {0, 2}}));
    // A grid that is not square does not simply interleave its bits. Here the order covers the
    // left 4 x 2 half row by row and then the right half, so index 2 is (2, 0) and index 4 is (0,
    // 1).
    std::vector<Pos> wide;  // 8 x 2
    for (int half = 0; half < 2; half++)
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 4; x++)
                wide.emplace_back(4 * half + x, y);
    EXPECT_EQ(zorder(16, 8, 2), wide);
    // The same pattern with the axes exchanged: four steps down one column, then the next column,
    // then the lower half. Index 4 is (1, 0) and index 8 is (0, 4).
    std::vector<Pos> tall;  // 2 x 8
    for (int half = 0; half < 2; half++)
        for (int x = 0; x < 2; x++)
            for (int y = 0; y < 4; y++)
                tall.emplace_back(x, 4 * half + y);
    EXPECT_EQ(zorder(16, 2, 8), tall);
}

TEST(Layout, ZorderVisitsEveryPositionOnce)
{
    for (const auto &[gw, gh] : {Pos{1, 1}, Pos{2, 2}, Pos{4, 2}, Pos{2, 16}, Pos{32, 4}, Pos{16, 16}, Pos{64, 2}}) {
        // The list has gw * gh entries, so if they all lie in the grid and the set reaches that
        // size, no position is repeated or left out.
        std::set<Pos> seen;
        for (const Pos &p : zorder(gw * gh, gw, gh)) {
            ASSERT_TRUE(p.first >= 0 && p.first < gw && p.second >= 0 && p.second < gh);
            seen.insert(p);
        }
        EXPECT_EQ(seen.size(), static_cast<size_t>(gw * gh)) << gw << " x " << gh;
    }
}

// Copies a list into a vector and releases it; a failed build gives an empty vector. Element 0 is
// the number of inside positions, followed by one offset for each grid position, (W >> q) * (H >>
// q) in all.
std::vector<int> list_of(int W, int w, int H, int h, int n, int r = 0)
{
    wv_index_list *l = wv_build_index_list(W, w, H, h, n, r);
    if (!l)
        return {};
    const int q = n + r;
    std::vector<int> v(l, l + 1 + (W >> q) * (H >> q));
    std::free(l);  // a list is one plain allocation
    return v;
}

TEST(Layout, IndexListExamples)
{
    // Level 1 keeps each second row and column, so the offsets are 2 * x + 2 * y * 4. All four
    // positions are inside, hence the leading 4.
    EXPECT_EQ(list_of(4, 4, 4, 4, 1), (std::vector<int>{4, 0, 2, 8, 10}));
    // W = 16, w = 9, H = h = 4: the first padding column (x = 5) counts as inside.
    EXPECT_EQ(list_of(16, 9, 4, 4, 1),
              (std::vector<int>{12, 0, 2, 4, 6, 32, 34, 36, 38, 8, 10, 40, 42, 12, 14, 44, 46}));
    // W = 8, w = 5, H = 8, h = 3: row 2 holds only padding and is inside.
    std::vector<int> expected = {12};
    // These are grid positions, scaled to plane offsets by the push below. Plain Z-order would go
    // from (1, 2) to (0, 3); since row 3 is outside, (2, 2) and (3, 2) move ahead of it, and both
    // groups keep their own order.
    for (const Pos &p : std::vector<Pos>{{0, 0},
                                         {1, 0},
                                         {0, 1},
                                         {1, 1},
                                         {2, 0},
                                         {3, 0},
                                         {2, 1},
                                         {3, 1},
                                         {0, 2},
                                         {1, 2},
                                         {2, 2},
                                         {3, 2},
                                         {0, 3},
                                         {1, 3},
                                         {2, 3},
                                         {3, 3}})
        expected.push_back(2 * (p.first + 8 * p.second));
    EXPECT_EQ(list_of(8, 5, 8, 3, 1), expected);
}

// Real picture size; the tests derive the padded size and the level count from it.
struct Geometry {
    int w, h;
};
const Geometry kGeometries[] = {
    {4, 4},     {9, 4},   {5, 3},   {300, 200}, {200, 300}, {513, 3}, {3, 513},
    {640, 480}, {17, 33}, {64, 64}, {33, 5},    {16, 64},   {64, 16}, {4, 8}};  // the last three fill their planes

// Checks the rules that hold for a list at any level: offsets lie on the level's grid, none
// repeats, and the inside positions come before the outside ones.
TEST(Layout, IndexListsPartitionTheGrid)
{
    for (const Geometry &g : kGeometries) {
        const int W = wv_padded_size(g.w), H = wv_padded_size(g.h), L = wv_levels(W, H);
        for (int n = 1; n <= L; n++) {
            SCOPED_TRACE(std::to_string(g.w) + " x " + std::to_string(g.h) + " level " + std::to_string(n));
            const std::vector<int> l = list_of(W, g.w, H, g.h, n);
            const int gw = W >> n, gh = H >> n;
            ASSERT_EQ(l.size(), static_cast<size_t>(gw * gh + 1));
            // Real size in grid steps, rounded up. A width of 9 at level 1 gives (9 + 1) >> 1 = 5.
            const int ex = (g.w + (1 << n) - 1) >> n, ey = (g.h + (1 << n) - 1) >> n;
            std::set<int> seen;
            for (int i = 1; i <= gw * gh; i++) {
                const int off = l[i], step = 1 << n;
                ASSERT_EQ(off % step, 0);
                const int x = (off % W) / step, y = off / W / step;
                ASSERT_EQ(off / W % step, 0);
                ASSERT_LT(x, gw);
                ASSERT_LT(y, gh);
                // The comparison includes ex and ey themselves, which takes in one padding column
                // and row where the grid has them. With ex = 5, columns 0 to 5 count as inside.
                const bool inside = x <= ex && y <= ey;
                // Being inside must agree with standing among the first l[0] elements, so a loop
                // over that many entries reaches the inside positions and no others.
                ASSERT_EQ(inside, i <= l[0]) << "element " << i;
                seen.insert(off);
            }
            EXPECT_EQ(seen.size(), static_cast<size_t>(gw * gh));
        }
    }
}

// Positions of a list as grid coordinates, for a plane of pitch `pitch`.
std::vector<Pos> positions(const std::vector<int> &l, int pitch, int step)
{
    std::vector<Pos> p;
    for (size_t i = 1; i < l.size(); i++)
        p.emplace_back(l[i] % pitch / step, l[i] / pitch / step);
    return p;
}

// A list built for level n of a plane reduced r times must describe the same grid, in the same
// order, as level n + r of the full plane. Planes with a single level, such as 4 x 4, run no case
// here.
TEST(Layout, ReducedListsMatchCoarserLevels)
{
    for (const Geometry &g : kGeometries) {
        const int W = wv_padded_size(g.w), H = wv_padded_size(g.h), L = wv_levels(W, H);
        for (int r = 1; r < L; r++)
            for (int n = 1; n + r <= L; n++) {
                SCOPED_TRACE(std::to_string(g.w) + " x " + std::to_string(g.h) + " n " + std::to_string(n) + " r " +
                             std::to_string(r));
                const std::vector<int> reduced = list_of(W, g.w, H, g.h, n, r);
                const std::vector<int> full = list_of(W, g.w, H, g.h, n + r, 0);
                ASSERT_EQ(reduced.size(), full.size());
                ASSERT_EQ(reduced[0], full[0]);
                // Offsets differ because pitch and step differ, so they are compared as grid
                // coordinates. For W = 512, n = 1, r = 2, pitch 128 with step 2 and pitch 512 with
                // step 8 both give 64 columns.
                EXPECT_EQ(positions(reduced, W >> r, 1 << n), positions(full, W, 1 << (n + r)));
            }
    }
}

TEST(Layout, ListArrayIsCoarsestFirst)
{
    const int W = 512, H = 256, w = 300, h = 200, L = 7;
    wv_index_list **lists = wv_build_index_lists(W, w, H, h, L, 0);
    ASSERT_NE(lists, nullptr);
    for (int i = 0; i < L; i++) {
        // Element 0 belongs to level L and the last element to level 1, so index i stands for
        // level L - i. The comparison covers the leading count as well as the offsets.
        const std::vector<int> one = list_of(W, w, H, h, L - i);
        EXPECT_TRUE(std::equal(one.begin(), one.end(), lists[i])) << "element " << i;
    }
    wv_free_index_lists(lists, L);
    wv_free_index_lists(nullptr, 0);
}

TEST(Layout, FourByFourStorageOrder)
{
    zt::Plane p = zt::random_plane(4, 4, 4);
    std::vector<int16_t> t = p.s;
    wv_forward_transform(t.data(), 4, 4, 1);
    // The four averages at even rows and columns come first, then three details for each of them.
    // Offset 0 brings 1, 4, 5 and offset 2 brings 3, 6, 7: right, below, diagonal.
    const int order[16] = {0, 2, 8, 10, 1, 4, 5, 3, 6, 7, 9, 12, 13, 11, 14, 15};
    // The storage order and the coefficient values must not depend on the mode.
    for (int mode : {1, 0, -1}) {
        wv_channel *c = wv_init_channel(4, 4, p.s.data(), mode, nullptr, nullptr, nullptr);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->levels, 1);
        EXPECT_EQ(c->ll_count, 4);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(c->coefficients[i], t[order[i]]) << "entry " << i;
        wv_done_channel(c, 1);
    }
}

TEST(Layout, GatherAndScatterAreInverse)
{
    for (const Geometry &g : kGeometries) {
        SCOPED_TRACE(std::to_string(g.w) + " x " + std::to_string(g.h));
        zt::Plane p = zt::random_plane(g.w, g.h, 5);
        const int W = p.W, H = p.H, L = wv_levels(W, H);
        // Number of averages left at the coarsest level, stored ahead of the details. 300 x 200
        // pads to 512 x 256 with seven levels, so ll = 4 * 2 = 8.
        const int ll = (W >> L) * (H >> L);
        wv_index_list **lists = wv_build_index_lists(W, g.w, H, g.h, L, 0);
        ASSERT_NE(lists, nullptr);
        std::vector<int16_t> t = p.s;
        wv_forward_transform(t.data(), W, H, L);
        // Filled with -1 so that a tail entry the gather skips cannot pass for a written zero.
        std::vector<int16_t> c(W * H, -1);
        wv_gather_coefficients(t.data(), W, H, L, ll, lists, c.data());

        // The channel stores exactly this order.
        wv_channel *ch = wv_init_channel(g.w, g.h, p.s.data(), 1, nullptr, nullptr, nullptr);
        ASSERT_NE(ch, nullptr);
        EXPECT_TRUE(std::equal(c.begin(), c.end(), ch->coefficients));
        wv_done_channel(ch, 1);

        // Detail triples of level n: horizontal, vertical, diagonal; zero tails.
        for (int b = 1; b <= L; b++) {
            const int n = L + 1 - b, s = 1 << (n - 1);
            // Each block starts where the previous one ends and is four times as far in: with ll =
            // 8, block 1 covers 8 to 31 and block 2 covers 32 to 127.
            const int start = ll << (2 * (b - 1));
            const int N = lists[b - 1][0];
            // Samples large blocks at a wider step to keep the test quick. The lower bound of 1
            // matters for N below 50, where the quotient is 0 and the loop would not advance.
            for (int j = 0; j < N; j += std::max(1, N / 50)) {
                const int off = lists[b - 1][j + 1];
                ASSERT_EQ(c[start + 3 * j], t[off + s]);
                ASSERT_EQ(c[start + 3 * j + 1], t[off + s * W]);
                ASSERT_EQ(c[start + 3 * j + 2], t[off + s * W + s]);
            }
            for (int i = start + 3 * N; i < 4 * start; i++)
                ASSERT_EQ(c[i], 0) << "tail of block " << b;
        }

        // The scattered plane need not equal the transform where padding was dropped, so the round
        // trip is judged by gathering again.
        std::vector<int16_t> back(W * H, -1);
        wv_scatter_coefficients(c.data(), W, H, L, ll, lists, back.data());
        std::vector<int16_t> again(W * H, -1);
        wv_gather_coefficients(back.data(), W, H, L, ll, lists, again.data());
        EXPECT_EQ(again, c);
        // Without padding all positions are inside and no coefficient is dropped, so here the
        // plane itself must come back.
        if (g.w == W && g.h == H) {
            EXPECT_EQ(back, t);
        }
        wv_free_index_lists(lists, L);
    }
}

}  // namespace
