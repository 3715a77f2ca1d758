// Rate allocation: target mode, budget mode and their bookkeeping. Most cases
// use hand-made channels whose cost tables make every step predictable.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "test_support.h"

namespace {

struct Entry {
    int bits;
    float error;
};
using Table = std::vector<Entry>;  // entry q: q planes dropped

// A channel made of cost tables only, as the allocation sees it.
class Synthetic {
public:
    explicit Synthetic(const std::vector<Table> &tables) : tables_(tables)
    {
        ch_ = wv_channel{};
        ch_.width = ch_.real_width = 16;
        ch_.height = ch_.real_height = 16;
        ch_.size = 256;
        ch_.levels = static_cast<int>(tables.size()) - 1;
        ch_.ll_count = 4;
        ch_.block_count = static_cast<int>(tables.size());
        ch_.best_error = 65536.0f;
        blocks_.resize(tables.size());
        costs_.resize(tables.size());
        for (size_t b = 0; b < tables.size(); b++) {
            for (const Entry &e : tables[b])
                costs_[b].push_back(wv_cost{e.bits, e.error});
            wv_block &blk = blocks_[b];
            blk = wv_block{};
            blk.max_quantiser = static_cast<int>(tables[b].size()) - 1;
            blk.planes = b == 0 ? 8 : blk.max_quantiser;
            blk.costs = costs_[b].data();
        }
        ch_.blocks = blocks_.data();
    }
    Synthetic(const Synthetic &) = delete;
    Synthetic &operator=(const Synthetic &) = delete;

    wv_channel *get() { return &ch_; }
    const std::vector<Table> &tables() const { return tables_; }

private:
    std::vector<Table> tables_;
    wv_channel ch_;
    std::vector<wv_block> blocks_;
    std::vector<std::vector<wv_cost>> costs_;
};

std::vector<int> quantisers(const wv_channel_settings *s)
{
    std::vector<int> q;
    for (int b = 0; b < s->block_count; b++)
        q.push_back(s->blocks[b].quantiser);
    return q;
}

// Settings agree with the channel they were made for.
void expect_consistent(const wv_channel_settings *s, const wv_channel *c)
{
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->channel, c);
    EXPECT_EQ(s->ll_count, c->ll_count);
    ASSERT_EQ(s->block_count, c->block_count);
    int bits = 0;
    float error = 0.0f;
    for (int b = 0; b < c->block_count; b++) {
        const wv_block_setting &bs = s->blocks[b];
        ASSERT_GE(bs.quantiser, 0);
        ASSERT_LE(bs.quantiser, c->blocks[b].max_quantiser);
        EXPECT_EQ(bs.planes, c->blocks[b].planes);
        EXPECT_EQ(bs.bits, c->blocks[b].costs[bs.quantiser].bits);
        bits += bs.bits;
        error += c->blocks[b].costs[bs.quantiser].error;
    }
    EXPECT_EQ(s->bits, bits);
    EXPECT_EQ(s->error, error);
}

struct Outcome {
    int result = 0;
    std::vector<wv_channel_request> req;
    std::unique_ptr<zt::SettingsSet> out;
};

Outcome allocate(const std::vector<wv_channel *> &channels, int max_bits, float tolerance,
                 const std::vector<float> &targets)
{
    Outcome r;
    r.req.resize(channels.size());
    for (size_t i = 0; i < channels.size(); i++) {
        r.req[i] = wv_channel_request{};
        r.req[i].channel = channels[i];
        r.req[i].target = targets[i];
    }
    r.out = std::make_unique<zt::SettingsSet>(channels.size());
    r.result =
        wv_init_multi_channels(max_bits, tolerance, static_cast<int>(channels.size()), r.req.data(), r.out->data());
    return r;
}

// Lowest band of 10 bits, then one detail block.
std::vector<Table> two_blocks(const Table &detail) { return {{{10, 0.0f}}, detail}; }

TEST(TargetMode, HandExample)
{
    Synthetic ch({{{10, 0.0f}}, {{50, 0.0f}, {30, 1.0f}, {4, 3.0f}}, {{80, 0.0f}, {40, 2.0f}, {4, 5.0f}}});
    const struct {
        float target;
        std::vector<int> q;
        int bits;
        float error;
    } cases[] = {
        {0.0f, {0, 0, 0}, 140, 0.0f},    {-5.0f, {0, 0, 0}, 140, 0.0f}, {1.0f, {0, 1, 0}, 120, 1.0f},
        {3.0f, {0, 1, 1}, 80, 3.0f},     {5.0f, {0, 2, 1}, 54, 5.0f},   {8.0f, {0, 2, 2}, 18, 8.0f},
        {65536.0f, {0, 2, 2}, 18, 8.0f}, {1e9f, {0, 2, 2}, 18, 8.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        Outcome r = allocate({ch.get()}, 0, 0.0f, {c.target});
        ASSERT_EQ(r.result, c.bits);
        const wv_channel_settings *s = r.out->s[0];
        expect_consistent(s, ch.get());
        EXPECT_EQ(quantisers(s), c.q);
        EXPECT_EQ(s->error, c.error);
        // Target mode leaves the bookkeeping fields alone.
        EXPECT_EQ(r.req[0].allotted, 0);
        EXPECT_EQ(r.req[0].used, 0);
    }
}

TEST(TargetMode, SettingsErrorIsSummedInFloat)
{
    Synthetic ch({{{10, 0.0f}}, {{4, 16777216.0f}}, {{4, 1.0f}}, {{4, 1.0f}}});
    Outcome r = allocate({ch.get()}, 0, 0.0f, {65536.0f});
    ASSERT_EQ(r.result, 22);
    EXPECT_EQ(r.out->s[0]->error, 16777216.0f);  // a double sum would give 16777218
}

TEST(TargetMode, StopsAtFirstFailingChannel)
{
    Synthetic good(two_blocks({{40, 0.0f}, {4, 9.0f}}));
    // Even keeping every plane leaves an error of 10.
    Synthetic bad(two_blocks({{40, 10.0f}, {4, 20.0f}}));
    Outcome r = allocate({good.get(), bad.get(), good.get()}, 0, 0.0f, {1.0f, 1.0f, 1.0f});
    ASSERT_NE(r.out->s[0], nullptr);
    EXPECT_EQ(r.out->s[1], nullptr);
    EXPECT_EQ(r.out->s[2], nullptr);
    EXPECT_EQ(r.result, 50);
}

TEST(TargetMode, RealChannels)
{
    std::vector<zt::Plane> planes = {zt::smooth_plane(300, 200, 1), zt::smooth_plane(300, 200, 2),
                                     zt::random_plane(300, 200, 3)};
    for (int mode : {0, -1}) {
        zt::Analysed ch(planes, mode);
        ASSERT_EQ(ch.size(), 3u);
        std::vector<wv_channel *> cs = {ch[0], ch[1], ch[2]};

        // Target 0: every block keeps all planes.
        Outcome lossless = allocate(cs, 0, 0.0f, {0.0f, 0.0f, 0.0f});
        int full = 0;
        for (int i = 0; i < 3; i++) {
            expect_consistent(lossless.out->s[i], cs[i]);
            for (int b = 0; b < cs[i]->block_count; b++) {
                EXPECT_EQ(lossless.out->s[i]->blocks[b].quantiser, 0);
                full += cs[i]->blocks[b].costs[0].bits;
            }
        }
        EXPECT_EQ(lossless.result, full);

        // No target: everything dropped, the lowest band in full.
        Outcome none = allocate(cs, 0, 0.0f, {1e7f, 65536.0f, 70000.0f});
        int least = 0;
        for (int i = 0; i < 3; i++) {
            expect_consistent(none.out->s[i], cs[i]);
            least += cs[i]->blocks[0].costs[0].bits + 4 * (cs[i]->block_count - 1);
        }
        EXPECT_EQ(none.result, least);

        // In between: within the target, between the two extremes.
        for (float target : {0.5f, 2.0f, 10.0f, 50.0f}) {
            Outcome r = allocate(cs, 0, 0.0f, {target, target, target});
            int sum = 0;
            for (int i = 0; i < 3; i++) {
                expect_consistent(r.out->s[i], cs[i]);
                EXPECT_LE(r.out->s[i]->error, target * 1.000001f);
                sum += r.out->s[i]->bits;
            }
            EXPECT_EQ(r.result, sum);
            EXPECT_LE(r.result, full);
            EXPECT_GE(r.result, least);
        }
    }
}

TEST(Allocation, BadArguments)
{
    std::vector<std::unique_ptr<Synthetic>> ch;
    wv_channel_request req[17] = {};
    for (auto &r : req) {
        ch.push_back(std::make_unique<Synthetic>(two_blocks({{40, 0.0f}, {4, 9.0f}})));
        r.channel = ch.back()->get();
    }
    wv_channel_settings *out[17] = {};
    EXPECT_EQ(wv_init_multi_channels(0, 0.0f, 0, req, out), 0);
    EXPECT_EQ(wv_init_multi_channels(0, 0.0f, -1, req, out), 0);
    EXPECT_EQ(wv_init_multi_channels(0, 0.0f, 1, nullptr, out), 0);
    EXPECT_EQ(wv_init_multi_channels(0, 0.0f, 1, req, nullptr), 0);
    for (int budget : {0, 100000}) {
        EXPECT_EQ(wv_init_multi_channels(budget, 0.0f, 17, req, out), 0);
        for (auto *s : out)
            EXPECT_EQ(s, nullptr);
        // Sixteen are fine.
        EXPECT_GT(wv_init_multi_channels(budget, 0.0f, 16, req, out), 0);
        for (auto *&s : out) {
            wv_done_channel_settings(s);
            s = nullptr;
        }
    }
    wv_done_channel_settings(nullptr);

    // A channel of more blocks than a header can name is refused, in both
    // modes, before any table is filled; sixteen are searched.
    for (size_t blocks : {17u, 16u}) {
        std::vector<Table> tables(blocks, Table{{40, 0.0f}, {4, 9.0f}});
        Synthetic big(tables);
        wv_channel_request one{};
        one.channel = big.get();
        for (int budget : {0, 100000}) {
            wv_channel_settings *s = nullptr;
            const int got = wv_init_multi_channels(budget, 0.0f, 1, &one, &s);
            EXPECT_EQ(got > 0, blocks == 16) << blocks << " blocks, budget " << budget;
            EXPECT_EQ(s != nullptr, blocks == 16);
            wv_done_channel_settings(s);
        }
    }
}

// Least error within a budget for one channel is the best combination of
// quantisers, ties going to the smaller quantiser of the earlier block.
TEST(BudgetMode, SingleChannelFindsLeastError)
{
    std::mt19937 rng(61);
    for (int trial = 0; trial < 200; trial++) {
        std::vector<Table> tables = {{{8 + static_cast<int>(rng() % 40), 0.0f}}};
        const int blocks = 1 + static_cast<int>(rng() % 4);
        for (int b = 0; b < blocks; b++) {
            const int entries = 1 + static_cast<int>(rng() % 5);
            Table t(entries);
            int bits = 4;
            float error = 0.25f * static_cast<float>(rng() % 40);
            for (int q = entries - 1; q >= 0; q--) {
                t[q] = {bits, q == 0 ? 0.0f : error};
                bits += 1 + static_cast<int>(rng() % 30);
                error -= 0.25f * static_cast<float>(1 + rng() % 8);
                if (error < 0.25f)
                    error = 0.25f;
            }
            // Strictly increasing errors from entry 0 = 0.
            for (int q = 1; q < entries; q++)
                if (t[q].error <= t[q - 1].error)
                    t[q].error = t[q - 1].error + 0.25f;
            tables.push_back(t);
        }
        Synthetic ch(tables);

        int least = 0, most = 0;
        for (const Table &t : tables)
            least += t.back().bits, most += t.front().bits;
        const int budget = least - 3 + static_cast<int>(rng() % (most - least + 8));

        // Exhaustive search in the order the allocation tries quantisers.
        std::vector<int> q(tables.size()), best_q;
        float best = 65536.0f;
        std::function<void(size_t, int, float)> walk = [&](size_t b, int bits, float e) {
            if (b == tables.size()) {
                if (bits <= budget && e < best)
                    best = e, best_q = q;
                return;
            }
            for (size_t i = 0; i < tables[b].size(); i++) {
                q[b] = static_cast<int>(i);
                walk(b + 1, bits + tables[b][i].bits, e + tables[b][i].error);
            }
        };
        walk(0, 0, 0.0f);

        SCOPED_TRACE("trial " + std::to_string(trial) + " budget " + std::to_string(budget));
        Outcome r = allocate({ch.get()}, budget, 0.0f, {0.0f});
        if (best_q.empty()) {
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.out->s[0], nullptr);
            continue;
        }
        ASSERT_NE(r.out->s[0], nullptr);
        expect_consistent(r.out->s[0], ch.get());
        EXPECT_EQ(quantisers(r.out->s[0]), best_q);
        EXPECT_EQ(r.out->s[0]->error, best);
        EXPECT_LE(r.result, budget);
        EXPECT_EQ(r.req[0].allotted, budget);
        EXPECT_EQ(r.req[0].used, r.result);
        EXPECT_EQ(r.req[0].spare, budget - r.result);
    }
}

TEST(BudgetMode, FirstChannelTakesTheRemainder)
{
    Synthetic a(two_blocks({{1000, 0.0f}, {400, 1.0f}, {4, 100.0f}}));
    Synthetic b(two_blocks({{1000, 0.0f}, {400, 1.0f}, {4, 100.0f}}));
    Outcome r = allocate({a.get(), b.get()}, 1001, 1e9f, {0.0f, 0.0f});
    EXPECT_EQ(r.result, 820);
    EXPECT_EQ(r.req[0].allotted, 501);
    EXPECT_EQ(r.req[1].allotted, 500);
    EXPECT_EQ(r.req[0].used, 410);
    EXPECT_EQ(r.req[1].spare, 90);
}

// Three channels over three iterations: the first shows how bits move, the
// second is worse than the first and not kept, and in the third the first
// channel reuses its trial settings yet still counts, so this iteration's
// total is too high to replace the first one's.
TEST(BudgetMode, MovesBitsAndCountsKeptTrials)
{
    Synthetic c0(two_blocks({{1000, 0.0f}, {314, 5.0f}, {4, 100.0f}}));
    Synthetic c1(two_blocks({{1000, 0.0f}, {313, 0.5f}, {150, 3.0f}, {70, 4.0f}, {4, 100.0f}}));
    Synthetic c2(two_blocks({{1000, 0.0f}, {580, 4.5f}, {490, 5.5f}, {300, 6.0f}, {4, 100.0f}}));
    // 1: allotted 334 333 333, errors 5 0.5 6 (kept; low 1, high 2). Channel 0
    //    keeps the 324 it used, channel 1 gets 333 / 2 = 166, channel 2 510.
    // 2: errors 5 3 5.5, worse. Channel 1 gets 83, channel 2 593.
    // 3: errors 5 4 4.5; the spread 1 meets the tolerance.
    Outcome r = allocate({c0.get(), c1.get(), c2.get()}, 1000, 1.0f, {0.0f, 0.0f, 0.0f});
    EXPECT_EQ(r.result, 324 + 323 + 310);
    ASSERT_NE(r.out->s[2], nullptr);
    EXPECT_EQ(quantisers(r.out->s[0]), (std::vector<int>{0, 1}));
    EXPECT_EQ(quantisers(r.out->s[1]), (std::vector<int>{0, 1}));
    EXPECT_EQ(quantisers(r.out->s[2]), (std::vector<int>{0, 3}));
    const int allotted[] = {324, 83, 593}, used[] = {324, 80, 590};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(r.req[i].allotted, allotted[i]) << i;
        EXPECT_EQ(r.req[i].used, used[i]) << i;
        EXPECT_EQ(r.req[i].spare, allotted[i] - used[i]) << i;
    }
}

TEST(BudgetMode, TiesGoToTheLaterChannel)
{
    // 1: 300 each give 2, 2 and 9: the second channel, not the first, is low
    //    and gives up half its share; 2: errors 2, 4, 3 meet the tolerance.
    Synthetic a(two_blocks({{1000, 0.0f}, {280, 2.0f}, {100, 4.0f}, {4, 100.0f}}));
    Synthetic b(two_blocks({{1000, 0.0f}, {280, 2.0f}, {100, 4.0f}, {4, 100.0f}}));
    Synthetic c(two_blocks({{1000, 0.0f}, {440, 3.0f}, {280, 9.0f}, {4, 100.0f}}));
    Outcome r = allocate({a.get(), b.get(), c.get()}, 900, 2.0f, {0.0f, 0.0f, 0.0f});
    EXPECT_EQ(r.result, 290 + 110 + 450);
    EXPECT_EQ(r.req[0].allotted, 290);
    EXPECT_EQ(r.req[1].allotted, 150);
    EXPECT_EQ(r.req[2].allotted, 460);
    ASSERT_NE(r.out->s[1], nullptr);
    EXPECT_EQ(quantisers(r.out->s[0]), (std::vector<int>{0, 1}));
    EXPECT_EQ(quantisers(r.out->s[1]), (std::vector<int>{0, 2}));
}

TEST(BudgetMode, EqualTotalReplacesSavedSettings)
{
    // 1: 500 / 500 give errors 2 and 9 (total 11); 2: 250 / 750 give 5.5 and
    // 5.5, the same total, which replaces the first.
    Synthetic a(two_blocks({{1000, 0.0f}, {480, 2.0f}, {230, 5.5f}, {4, 100.0f}}));
    Synthetic b(two_blocks({{1000, 0.0f}, {700, 5.5f}, {480, 9.0f}, {4, 100.0f}}));
    Outcome r = allocate({a.get(), b.get()}, 1000, 0.0f, {0.0f, 0.0f});
    EXPECT_EQ(r.result, 240 + 710);
    EXPECT_EQ(quantisers(r.out->s[0]), (std::vector<int>{0, 2}));
    EXPECT_EQ(quantisers(r.out->s[1]), (std::vector<int>{0, 1}));
}

TEST(BudgetMode, TotalsAreFloats)
{
    // 2 + 2.00000024 is 4 in float: the second iteration ties the first (1 + 3)
    // and replaces it; in double it would be worse.
    const float above_two = 2.00000024f;
    ASSERT_NE(above_two, 2.0f);
    Synthetic a(two_blocks({{1000, 0.0f}, {480, 1.0f}, {230, 2.0f}, {4, 100.0f}}));
    Synthetic b(two_blocks({{1000, 0.0f}, {700, above_two}, {480, 3.0f}, {4, 100.0f}}));
    Outcome r = allocate({a.get(), b.get()}, 1000, 0.5f, {0.0f, 0.0f});
    EXPECT_EQ(r.result, 240 + 710);
}

TEST(BudgetMode, OffsetsAreSubtracted)
{
    // Channel 1 is far worse, but its offset makes the two even: one iteration.
    Synthetic a(two_blocks({{1000, 0.0f}, {400, 1.0f}, {4, 100.0f}}));
    Synthetic b(two_blocks({{1000, 0.0f}, {400, 31.0f}, {4, 100.0f}}));
    Outcome r = allocate({a.get(), b.get()}, 1000, 0.0f, {0.0f, 30.0f});
    EXPECT_EQ(r.result, 820);
    EXPECT_EQ(r.req[0].allotted, 500);
    EXPECT_EQ(r.req[1].allotted, 500);
}

TEST(BudgetMode, Failures)
{
    Synthetic a(two_blocks({{1000, 0.0f}, {400, 1.0f}, {4, 100.0f}}));
    Synthetic b(two_blocks({{1000, 0.0f}, {400, 3.0f}, {4, 100.0f}}));
    // Shares too small for a lowest band and one 4-bit block.
    Outcome tiny = allocate({a.get(), b.get()}, 20, 0.0f, {0.0f, 0.0f});
    EXPECT_EQ(tiny.result, 0);
    EXPECT_EQ(tiny.out->s[0], nullptr);
    EXPECT_EQ(tiny.out->s[1], nullptr);
    // Every channel more than 1 below its offset.
    Outcome below = allocate({a.get(), b.get()}, 1000, 0.0f, {100.0f, 100.0f});
    EXPECT_EQ(below.result, 0);
    EXPECT_EQ(below.out->s[0], nullptr);
    EXPECT_EQ(below.out->s[1], nullptr);
}

// Allotments above 2^30 times a damping factor above 1 need 64-bit products.
TEST(BudgetMode, LargeAllotmentsWithDamping)
{
    const int big = 2000000000;  // never fits
    Synthetic a(two_blocks({{big, 0.0f}, {900000000, 1.0f}, {400000000, 10.0f}, {4, 1000.0f}}));
    Synthetic b(two_blocks({{big, 0.0f}, {1400000000, 2.0f}, {900000000, 5.0f}, {4, 1000.0f}}));
    // 1: 1000000001 / 1000000000 give 1 and 5; 2: 500000000 / 1500000001 give
    // 10 and 2, roles swapped, so channel 1 keeps 1500000001 * 2 / 3.
    const int budget = 2000000001;
    Outcome r = allocate({a.get(), b.get()}, budget, 0.0f, {0.0f, 0.0f});
    EXPECT_EQ(r.result, 1800000020);
    EXPECT_EQ(quantisers(r.out->s[0]), (std::vector<int>{0, 1}));
    EXPECT_EQ(quantisers(r.out->s[1]), (std::vector<int>{0, 2}));
    EXPECT_GE(r.req[0].allotted, 0);
    EXPECT_GE(r.req[1].allotted, 0);
    EXPECT_EQ(static_cast<long long>(r.req[0].allotted) + r.req[1].allotted, budget);
}

TEST(BudgetMode, RealChannels)
{
    std::vector<zt::Plane> planes = {zt::smooth_plane(120, 90, 4), zt::smooth_plane(120, 90, 5),
                                     zt::random_plane(120, 90, 6, 100, 140)};
    zt::Analysed ch(planes, 0);
    ASSERT_EQ(ch.size(), 3u);
    std::vector<wv_channel *> cs = {ch[0], ch[1], ch[2]};
    for (int budget : {2000, 10000, 40000}) {
        for (float tolerance : {0.0f, 1.0f}) {
            SCOPED_TRACE(std::to_string(budget) + " bits, tolerance " + std::to_string(tolerance));
            Outcome r = allocate(cs, budget, tolerance, {0.0f, 0.0f, 0.0f});
            ASSERT_GT(r.result, 0);
            EXPECT_LE(r.result, budget);
            long long allotted = 0, sum = 0;
            for (int i = 0; i < 3; i++) {
                expect_consistent(r.out->s[i], cs[i]);
                sum += r.out->s[i]->bits;
                allotted += r.req[i].allotted;
                EXPECT_EQ(r.req[i].spare, r.req[i].allotted - r.req[i].used);
            }
            EXPECT_EQ(sum, r.result);
            EXPECT_EQ(allotted, budget);
        }
    }
}

// ---------------------------------------------------------------- counts past 2^31

// Cost tables of a few blocks whose codes are long enough that a channel's or
// an image's total passes 2^30 or 2^31 bits, without any pixels behind them.
TEST(LargeCounts, TargetModeTotalsAreCountedIn64Bits)
{
    // 1.8e9 bits: above the old ceiling of 2^30, below 2^31.
    Synthetic one({{{1'200'000'000, 0.0f}}, {{600'000'000, 0.0f}}});
    Outcome r = allocate({one.get()}, 0, 0.0f, {0.0f});
    EXPECT_EQ(r.result, 1'800'000'000);
    ASSERT_NE(r.out->s[0], nullptr);
    EXPECT_EQ(r.out->s[0]->bits, 1'800'000'000);

    // Two of them: 3.6e9 in all, which the int result cannot hold.
    Synthetic two({{{1'200'000'000, 0.0f}}, {{600'000'000, 0.0f}}});
    Outcome both = allocate({one.get(), two.get()}, 0, 0.0f, {0.0f, 0.0f});
    EXPECT_EQ(both.result, 0);
    EXPECT_EQ(both.out->s[0], nullptr);
    EXPECT_EQ(both.out->s[1], nullptr);

    // The library's own wide path places them and counts the total.
    std::vector<wv_channel_request> req(2);
    req[0].channel = one.get();
    req[1].channel = two.get();
    zt::SettingsSet out(2);
    EXPECT_EQ(wv_allocate_channels(0, 0.0f, 2, req.data(), out.data(), wv_bit_count::wide), 3'600'000'000LL);
    EXPECT_EQ(out.s[1]->bits, 1'800'000'000);

    // One channel above 2^31: refused by the public call; the wide path
    // saturates the record's count and keeps the real one.
    Synthetic big({{{1'500'000'000, 0.0f}}, {{1'000'000'000, 0.0f}}});
    Outcome refused = allocate({big.get()}, 0, 0.0f, {0.0f});
    EXPECT_EQ(refused.result, 0);
    EXPECT_EQ(refused.out->s[0], nullptr);
    wv_channel_settings *set = nullptr;
    EXPECT_EQ(wv_allocate_channel(big.get(), 0, 0.0f, &set, wv_bit_count::wide), 2'500'000'000LL);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->bits, INT_MAX);
    EXPECT_EQ(wv_settings_bits(set), 2'500'000'000LL);
    wv_done_channel_settings(set);
}

TEST(LargeCounts, BudgetsAboveAnIntAreShared)
{
    // The balancing moves more than 2^31 bits between the two.
    Synthetic a({{{10, 0.0f}}, {{1'900'000'000, 0.0f}, {1'000'000, 5.0f}}});
    Synthetic b({{{10, 0.0f}}, {{600'000'000, 0.0f}, {1000, 50.0f}}});
    const struct {
        int64_t budget;
        int64_t total;  // 0: no allocation fits
        int qa, qb;
    } cases[] = {
        {3'100'000'000LL, 2'500'000'020LL, 0, 0},
        {2'400'000'000LL, 601'000'020LL, 1, 0},
        {1000, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.budget);
        std::vector<wv_channel_request> req(2);
        req[0].channel = a.get();
        req[1].channel = b.get();
        zt::SettingsSet out(2);
        const int64_t total = wv_allocate_channels(c.budget, 0.0f, 2, req.data(), out.data(), wv_bit_count::wide);
        EXPECT_EQ(total, c.total);
        if (c.total == 0)
            continue;
        ASSERT_NE(out.s[0], nullptr);
        ASSERT_NE(out.s[1], nullptr);
        EXPECT_EQ(out.s[0]->blocks[1].quantiser, c.qa);
        EXPECT_EQ(out.s[1]->blocks[1].quantiser, c.qb);
    }
}

TEST(LargeCounts, CostsTooLargeToCountAreNeverChosen)
{
    // Entry 0 stands for a code of 2^31 - 1 bits or more.
    Synthetic ch({{{10, 0.0f}}, {{wv_uncounted_bits, 0.0f}, {100, 3.0f}}});
    wv_channel_settings *set = nullptr;
    EXPECT_EQ(wv_allocate_channel(ch.get(), 1'000'000'000'000LL, 65536.0f, &set, wv_bit_count::wide), 110);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->blocks[1].quantiser, 1);
    wv_done_channel_settings(set);
    set = nullptr;
    EXPECT_EQ(wv_allocate_channel(ch.get(), 0, 10.0f, &set), 110);  // a target the cheap entry meets
    wv_done_channel_settings(set);
    set = nullptr;
    EXPECT_EQ(wv_allocate_channel(ch.get(), 0, 0.0f, &set), 0);  // lossless cannot be counted
    EXPECT_EQ(set, nullptr);
    EXPECT_EQ(wv_allocate_channel(ch.get(), INT_MAX, 65536.0f, &set), 110);
    wv_done_channel_settings(set);

    // A block coded without loss has no other entry: the wide path takes it,
    // counting it as at least 2^31 - 1 bits; the public one refuses.
    Synthetic lossless({{{10, 0.0f}}, {{wv_uncounted_bits, 0.0f}}});
    set = nullptr;
    EXPECT_EQ(wv_allocate_channel(lossless.get(), 0, 0.0f, &set), 0);
    EXPECT_EQ(set, nullptr);
    EXPECT_EQ(wv_allocate_channel(lossless.get(), 0, 0.0f, &set, wv_bit_count::wide), 10LL + INT_MAX);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->blocks[1].quantiser, 0);
    wv_done_channel_settings(set);
}

}  // namespace
