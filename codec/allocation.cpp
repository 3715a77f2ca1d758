// Rate allocation: per channel, the fewest bits within an error target or the
// least error within a bit budget (two depth-first searches over the blocks);
// over channels, a shared budget moved between them until their errors even out.
#include <climits>
#include <cmath>
#include <cstdlib>

#include "internal.h"

namespace {

// A block after the lowest band costs at least this: one that drops all its
// planes is a single plane-count field.
constexpr int least_block_bits = 4;
// With fewer bits than this left, the fewest-bits search goes no deeper.
constexpr int64_t least_bits_to_go_on = 11;
// The balancing of a shared budget ends after this many rounds, or once the
// same two channels have swapped roles this many times.
constexpr int max_balancing_rounds = 256;
constexpr int max_role_swaps = 16;

struct bounds {
    double lo;  // every remaining block keeps all planes
    double hi;  // every remaining block drops all it may
};

bounds error_bounds(const wv_channel *ch, int s, float e)
{
    bounds b{e, e};
    for (int i = s; i < ch->block_count; i++) {
        const wv_block &blk = ch->blocks[i];
        b.lo += blk.costs[0].error;
        b.hi += blk.costs[blk.max_quantiser].error;
    }
    return b;
}

void drop_all_after(wv_channel *ch, int s)
{
    for (int i = s + 1; i < ch->block_count; i++)
        ch->blocks[i].quantiser = ch->blocks[i].max_quantiser;
}

// The least-error search.  Every table's entry 0 has error 0 (nothing dropped,
// nothing lost), so the lower bound is the error so far and needs no sum; and
// a pruned branch only has to return something its caller never accepts
// (every best error is at most the ceiling), so its upper bound is not summed
// either.  Both give the same choices as the sums themselves.
//
// Large subtrees are also skipped when nothing in them can change a choice:
// a Lagrangian bound (for any rate r >= 0, no completion within b bits has
// less error than the sum over the remaining blocks of min(error + r * bits),
// less r * b) shows that every value a deeper call could return is at least
// the largest best error of the blocks below, so none would be replaced.  The
// full search would then return the all-dropped bound, as the skip does.
struct error_search {
    static constexpr int rates = 32;
    static constexpr int skip_depth = 2;  // blocks left below which the bound costs more than it saves

    wv_channel *ch;
    bool zero_floor;
    bool skipping;
    double rate[rates];
    // One entry per block and one past the last.
    double floor_sum[wv_max_blocks + 1][rates];     // [first block][rate]
    int least_bits[wv_max_blocks + 1];              // the fewest bits of each block
    mutable int last_rate[wv_max_blocks + 1] = {};  // where the bound last held, by depth
    double most_below[wv_max_blocks + 1];           // the largest best error of blocks s onwards (at least 0)

    error_search(wv_channel *c, bool skip) : ch(c), zero_floor(true), skipping(skip)
    {
        for (int i = 0; i < ch->block_count; i++)
            if (ch->blocks[i].costs[0].error != 0.0f)
                zero_floor = false;
        for (int r = 0; r < rates; r++) {
            rate[r] = std::ldexp(1.0, 4 - r);
            floor_sum[ch->block_count][r] = 0.0;
            for (int i = ch->block_count - 1; i >= 0; i--) {
                const wv_block &blk = ch->blocks[i];
                double least = HUGE_VAL;
                for (int q = 0; q <= blk.max_quantiser; q++) {
                    const double v = blk.costs[q].error + rate[r] * blk.costs[q].bits;
                    least = v < least ? v : least;
                }
                floor_sum[i][r] = floor_sum[i + 1][r] + least;
            }
        }
        most_below[ch->block_count] = 0.0;
        for (int i = ch->block_count - 1; i >= 0; i--) {
            const double b = ch->blocks[i].best_error;
            most_below[i] = b > most_below[i + 1] ? b : most_below[i + 1];
        }
        for (int i = 0; i < ch->block_count; i++) {
            const wv_block &blk = ch->blocks[i];
            least_bits[i] = blk.costs[0].bits;
            for (int q = 1; q <= blk.max_quantiser; q++)
                least_bits[i] = blk.costs[q].bits < least_bits[i] ? blk.costs[q].bits : least_bits[i];
        }
    }

    double lower(int s, float e) const { return zero_floor ? e : error_bounds(ch, s, e).lo; }

    bool nothing_to_gain(int s, int64_t bits_left, float e) const
    {
        const double most = most_below[s];
        // The slack covers the float rounding of the sums along a path.
        const double needed = most / (1.0 - 1e-5) - e;
        if (needed <= 0.0)
            return true;
        // Any rate will do.  The bound is concave in the rate (a sum of
        // minima of lines, less a line), so over the sampled rates it rises
        // to one peak and falls: climb to it from where it held last time
        // at this depth.  A climb that stops short only costs a skip, never
        // a choice: a skip is taken only on a rate that was tried.
        const double *floor = floor_sum[s];
        const double b = static_cast<double>(bits_left);
        const auto bound = [&](int r) { return floor[r] - rate[r] * b; };
        int r = last_rate[s];
        double here = bound(r);
        int step = 0;
        if (here < needed) {
            if (r + 1 < rates && bound(r + 1) > here)
                step = 1;
            else if (r > 0 && bound(r - 1) > here)
                step = -1;
        }
        while (here < needed && step != 0) {
            r += step;
            const double next = bound(r);
            if (next <= here)
                break;
            here = next;
            if (r + step < 0 || r + step >= rates)
                break;
        }
        last_rate[s] = r;
        return here >= needed;
    }

    float run(int s, int64_t bits_left, float e, int *flag)
    {
        *flag = 0;
        if (s == ch->block_count)
            return e;
        wv_block &blk = ch->blocks[s];
        if (lower(s, e) > blk.best_error)
            return wv_error_ceiling;
        const int reserve = least_block_bits * (ch->block_count - s - 1);
        if (skipping && ch->block_count - s >= skip_depth && nothing_to_gain(s, bits_left, e)) {
            // Whether any quantiser would have been tried.
            if (bits_left - least_bits[s] >= reserve)
                *flag = 1;
            return static_cast<float>(error_bounds(ch, s, e).hi);
        }
        bool improved = false;
        float result = 0.0f;
        for (int q = 0; q <= blk.max_quantiser; q++) {
            // A cost too large to count is more than any budget.
            if (blk.costs[q].bits == wv_uncounted_bits)
                continue;
            const int64_t left = bits_left - blk.costs[q].bits;
            if (left < reserve)
                continue;
            *flag = 1;
            int deeper = 0;
            const float next = e + blk.costs[q].error;
            // The calls that would return at once are answered here: past
            // the last block the error itself; a pruned block the ceiling.
            float got;
            if (s + 1 == ch->block_count)
                got = next;
            else if (zero_floor && next > ch->blocks[s + 1].best_error)
                got = wv_error_ceiling;
            else
                got = run(s + 1, left, next, &deeper);
            if (got < blk.best_error) {
                if (!deeper && s + 1 < ch->block_count)
                    drop_all_after(ch, s);
                blk.quantiser = q;
                blk.best_error = got;
                for (int t = s; t >= 0; t--) {
                    const double b = ch->blocks[t].best_error;
                    most_below[t] = b > most_below[t + 1] ? b : most_below[t + 1];
                }
                result = got;
                improved = true;
            }
        }
        return improved ? result : static_cast<float>(error_bounds(ch, s, e).hi);
    }
};

}  // namespace

static float search_min_error(wv_channel *ch, int s, int64_t bits_left, float e, int *flag, bool skipping)
{
    int own = 0;
    if (!flag)
        flag = &own;
    error_search search(ch, skipping);
    if (s < ch->block_count && search.lower(s, e) > ch->blocks[s].best_error) {
        *flag = 0;
        return static_cast<float>(error_bounds(ch, s, e).hi + static_cast<double>(wv_error_ceiling));
    }
    return search.run(s, bits_left, e, flag);
}

namespace {

inline int saturated(int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// Whether entry q may be chosen.  One too long to count is skipped, except on
// the wide path for a block that has no other (a block coded without loss):
// its length is then known only as at least 2^31 - 1 bits, and the encoder
// counts the real one.
inline bool usable(const wv_block &blk, int q, wv_bit_count width)
{
    return blk.costs[q].bits != wv_uncounted_bits || (width == wv_bit_count::wide && blk.max_quantiser == 0);
}

// The fewest-bits search, with its budget and the blocks' best totals in 64
// bits (a channel may need more than 2^31 bits).
struct bits_search {
    wv_channel *ch;
    int64_t budget;
    wv_bit_count width;
    int64_t best[wv_max_blocks + 1];

    int64_t run(int s, int64_t bits_so_far, float e, int *flag)
    {
        if (flag)
            *flag = 0;
        const bounds bd = error_bounds(ch, s, e);
        if (bd.hi <= ch->error_target) {
            // Blocks s onwards take their largest quantisers; the caller puts them there.
            ch->best_error = static_cast<float>(bd.hi);
            return bits_so_far;
        }
        const int64_t infeasible = budget + 1;
        if (bits_so_far != 0 && budget - bits_so_far < least_bits_to_go_on)
            return infeasible;
        if (s == ch->block_count || bd.lo > ch->error_target)
            return infeasible;
        int64_t result = infeasible;
        wv_block &blk = ch->blocks[s];
        for (int q = 0; q <= blk.max_quantiser; q++) {
            if (!usable(blk, q, width))
                continue;
            const int64_t total = bits_so_far + blk.costs[q].bits;
            if (total > budget)
                continue;
            if (flag)
                *flag = 1;
            int deeper = 0;
            const int64_t got = run(s + 1, total, e + blk.costs[q].error, &deeper);
            if (got <= budget && got < best[s]) {
                if (!deeper && s + 1 < ch->block_count) {
                    for (int i = s + 1; i < ch->block_count; i++) {
                        ch->blocks[i].quantiser = ch->blocks[i].max_quantiser;
                        ch->blocks[i].best_bits = saturated(got);
                        best[i] = got;
                    }
                }
                blk.quantiser = q;
                blk.best_bits = saturated(got);
                best[s] = got;
                result = got;
            }
        }
        return result;
    }
};

}  // namespace

int64_t wv_settings_bits(const wv_channel_settings *settings)
{
    if (!settings || !settings->blocks)
        return 0;
    int64_t total = 0;
    for (int i = 0; i < settings->block_count; i++)
        total += settings->blocks[i].bits;
    return total;
}

namespace {

// The channel's work fields reset and its budget and target set; the
// budget clamped to be no less than 0.
int64_t begin_search(wv_channel *ch, int64_t bits, float target)
{
    for (int i = 0; i < ch->block_count; i++) {
        wv_block &blk = ch->blocks[i];
        blk.best_bits = wv_bit_ceiling;
        blk.best_error = wv_error_ceiling;
        blk.quantiser = blk.max_quantiser;
    }
    const int64_t budget = bits < 0 ? 0 : bits;
    ch->bit_budget = saturated(budget);
    float t = target;
    if (t < 0.0f)
        t = 0.0f;
    if (t > wv_error_ceiling)
        t = wv_error_ceiling;
    ch->error_target = t;
    return budget;
}

// The settings record of the blocks' chosen quantisers, total bits in all;
// null on exhausted memory.
wv_channel_settings *settings_of(const wv_channel *ch, int64_t total)
{
    wv_channel_settings *set = static_cast<wv_channel_settings *>(std::calloc(1, sizeof(*set)));
    wv_block_setting *blocks = static_cast<wv_block_setting *>(
        std::calloc(static_cast<size_t>(static_cast<unsigned>(ch->block_count)), sizeof(wv_block_setting)));
    if (!set || !blocks) {
        std::free(set);
        std::free(blocks);
        return nullptr;
    }
    float error = 0.0f;
    for (int i = 0; i < ch->block_count; i++) {
        const wv_block &blk = ch->blocks[i];
        blocks[i].planes = blk.planes;
        blocks[i].quantiser = blk.quantiser;
        blocks[i].bits = blk.costs[blk.quantiser].bits;
        error += blk.costs[blk.quantiser].error;
    }
    set->channel = const_cast<wv_channel *>(ch);
    set->bits = saturated(total);
    set->ll_count = ch->ll_count;
    set->error = error;
    set->block_count = ch->block_count;
    set->blocks = blocks;
    return set;
}

}  // namespace

int64_t wv_allocate_channel_with(wv_channel *ch, int64_t bits, float target, wv_channel_settings **out, bool skipping,
                                 wv_bit_count width)
{
    if (!ch || !out)
        return 0;
    *out = nullptr;
    if (ch->block_count < 0 || ch->block_count > wv_max_blocks)
        return 0;
    int64_t budget = begin_search(ch, bits, target);
    int64_t result;
    if (ch->error_target < wv_error_ceiling) {
        // No budget: as many bits as the target needs.
        if (budget == 0)
            budget = wv_unbounded_bits;
        bits_search search{ch, budget, width, {}};
        for (int i = 0; i < ch->block_count; i++)
            search.best[i] = wv_unbounded_bits;
        result = search.run(0, 0, 0.0f, nullptr);
    } else {
        ch->best_error = search_min_error(ch, 0, budget, 0.0f, nullptr, skipping);
        result = 0;
        for (int i = 0; i < ch->block_count; i++)
            result += ch->blocks[i].costs[ch->blocks[i].quantiser].bits;
    }
    if (budget != 0 && result > budget)
        return 0;

    int64_t total = 0;
    for (int i = 0; i < ch->block_count; i++) {
        const wv_block &blk = ch->blocks[i];
        if (!usable(blk, blk.quantiser, width))
            return 0;  // a block whose length cannot be counted is never coded
        total += blk.costs[blk.quantiser].bits;
    }
    // The record's count is an int: a larger channel is refused, unless the
    // caller reads the count with wv_settings_bits (then a lower bound where
    // a block's length was too long to count).
    if (total > INT_MAX && width != wv_bit_count::wide)
        return 0;
    *out = settings_of(ch, total);
    return *out ? total : 0;
}

int64_t wv_allocate_channel(wv_channel *ch, int64_t bits, float target, wv_channel_settings **out, wv_bit_count width)
{
    return wv_allocate_channel_with(ch, bits, target, out, true, width);
}

namespace {

// The budget shared out between the channels: the one whose error is
// furthest above its target takes from the one furthest below, until they
// are within tolerance of each other (or the rounds are spent); out holds
// the best sum of errors found.
void balance(int64_t max_bits, float tolerance, int count, wv_channel_request *requests, wv_channel_settings **out,
             wv_bit_count width)
{
    // The balancing's bookkeeping in 64 bits; the requests get it where
    // their int fields can hold it.
    int64_t allotted[wv_max_channels], spare[wv_max_channels], used[wv_max_channels];
    wv_channel_settings *trial[wv_max_channels] = {};
    float best = static_cast<float>(count * static_cast<double>(wv_error_ceiling));
    int d = 1;
    int prev_low = -1, prev_high = -1;
    const int64_t share = max_bits / count;
    for (int i = 0; i < count; i++) {
        spare[i] = used[i] = 0;
        allotted[i] = share;
    }
    allotted[0] = max_bits - (count - 1) * share;

    for (int iteration = 0; iteration < max_balancing_rounds; iteration++) {
        int low = -1, high = -1;
        float lowest = wv_error_ceiling, highest = -1.0f, sum = 0.0f;
        bool failed = false;
        for (int i = 0; i < count; i++) {
            if (!(trial[i] && allotted[i] == used[i])) {
                wv_done_channel_settings(trial[i]);
                trial[i] = nullptr;
                if (wv_allocate_channel(requests[i].channel, allotted[i], wv_error_ceiling, &trial[i], width) < 1 ||
                    !trial[i]) {
                    failed = true;
                    break;
                }
            }
            used[i] = wv_settings_bits(trial[i]);
            spare[i] = allotted[i] - used[i];
            const float diff = trial[i]->error - requests[i].target;
            if (diff <= lowest) {
                lowest = diff;
                low = i;
            }
            if (diff >= highest) {
                highest = diff;
                high = i;
            }
            sum += trial[i]->error;
        }
        if (failed || low < 0 || high < 0)
            break;
        if (sum <= best) {
            for (int i = 0; i < count; i++) {
                wv_done_channel_settings(out[i]);
                out[i] = trial[i];
                trial[i] = nullptr;
            }
            best = sum;
        }
        if (low == high)
            break;
        if (highest - lowest <= tolerance)
            break;
        if (low == prev_high && high == prev_low) {
            if (++d > max_role_swaps)
                break;
        }
        int64_t pool = 0;
        for (int i = 0; i < count; i++) {
            if (i == low || i == high)
                continue;
            pool += spare[i];
            allotted[i] -= spare[i];
        }
        pool += allotted[low] + allotted[high];
        allotted[low] = allotted[low] * d / (d + 1);
        allotted[high] = pool - allotted[low];
        prev_low = low;
        prev_high = high;
    }
    for (int i = 0; i < count; i++) {
        wv_done_channel_settings(trial[i]);
        requests[i].allotted = saturated(allotted[i]);
        requests[i].spare = saturated(spare[i]);
        requests[i].used = saturated(used[i]);
    }
}

}  // namespace

int64_t wv_allocate_channels(int64_t max_bits, float tolerance, int count, wv_channel_request *requests,
                             wv_channel_settings **out, wv_bit_count width)
{
    if (count < 1 || count > wv_max_channels || !requests || !out)
        return 0;
    for (int i = 0; i < count; i++)
        out[i] = nullptr;

    if (max_bits <= 0) {
        for (int i = 0; i < count; i++)
            if (wv_allocate_channel(requests[i].channel, 0, requests[i].target, &out[i], width) < 1)
                break;
    } else {
        balance(max_bits, tolerance, count, requests, out, width);
    }

    int64_t total = 0;
    for (int i = 0; i < count; i++)
        if (out[i])
            total += wv_settings_bits(out[i]);
    return total;
}

extern "C" {

void wv_done_channel_settings(wv_channel_settings *settings)
{
    if (!settings)
        return;
    std::free(settings->blocks);
    std::free(settings);
}

int wv_init_multi_channels(int max_bits, float tolerance, int count, wv_channel_request *requests,
                           wv_channel_settings **out)
{
    const int64_t total = wv_allocate_channels(max_bits, tolerance, count, requests, out, wv_bit_count::int_only);
    if (total <= INT_MAX)
        return static_cast<int>(total);
    // The result is an int: what it cannot count is refused.
    for (int i = 0; i < count; i++) {
        wv_done_channel_settings(out[i]);
        out[i] = nullptr;
    }
    return 0;
}

}  // extern "C"
