// Per-coefficient choices under a Lagrangian slope.  For a block coded with
// quantiser q, a coefficient of magnitude a may be sent as its plain value
// m = a >> q, as the largest value one plane lower (2^(p-1) - 1), as 0, or,
// when m is 0, as 1: whichever costs least in weighted squared error plus
// slope x bits.  The rate model prices a value that becomes significant at
// a plane by how rare that is there (log2((1 - p) / p) + 1.5 bits, p the
// plane's share of newly significant values) plus one bit per later plane;
// lengths that decide sizes are always counted exactly.
#include "rdo.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

namespace {

// Offset of the significance price: sign bit and the run code's overhead.
constexpr double significance_offset = 0.5;

int bit_length(unsigned v) { return v ? 32 - __builtin_clz(v) : 0; }

// The decoder's value for magnitude x at quantiser q: the middle of its
// interval, exact without quantiser.
inline double reconstruction(unsigned x, int q)
{
    if (x == 0)
        return 0.0;
    return q == 0 ? double(x) : double((x << q) + (1u << (q - 1)));
}

// Energy of a unit impulse after `stages` linear 5/3 synthesis steps, the
// first from the detail (high) or approximation position.
double synthesis_energy(int stages, bool high)
{
    if (stages <= 0)
        return 1.0;
    std::vector<double> s(16, 0.0), d(16, 0.0);
    (high ? d : s)[8] = 1.0;
    for (int k = 0; k < stages; k++) {
        const size_t m = s.size();
        std::vector<double> x(2 * m, 0.0);
        for (size_t j = 0; j < m; j++)
            x[2 * j] = s[j] - ((j ? d[j - 1] : 0.0) + d[j]) / 4;
        for (size_t j = 0; j < m; j++)
            x[2 * j + 1] = d[j] + (x[2 * j] + (j + 1 < m ? x[2 * j + 2] : 0.0)) / 2;
        s.swap(x);
        d.assign(s.size(), 0.0);
    }
    double e = 0.0;
    for (double v : s)
        e += v * v;
    return e;
}

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001b3ull; }

// The least costly value to send for magnitude a > 0 at quantiser q: plain,
// the largest one plane lower, or 0 (1 where plain is 0).  price[s] is the
// model's bits of a value of bit length s (price[0] = 0).
WV_INLINE unsigned pick(unsigned a, int q, double weight, double lambda, const double *price, double *err_out)
{
    const unsigned m = a >> q;
    unsigned cand[3];
    int nc = 0;
    cand[nc++] = m;
    if (m > 1)
        cand[nc++] = (1u << (bit_length(m) - 1)) - 1;
    cand[nc++] = m ? 0u : 1u;
    unsigned best = m;
    double best_cost = HUGE_VAL, best_err = 0;
    for (int t = 0; t < nc; t++) {
        const double err = a - reconstruction(cand[t], q);
        const double cost = weight * err * err + lambda * price[bit_length(cand[t])];
        if (cost < best_cost) {
            best_cost = cost;
            best = cand[t];
            best_err = err;
        }
    }
    *err_out = best_err;
    return best;
}

// Every coefficient's slope is the block's moved by up to an eighth of an
// octave, by its position: values of one magnitude then change together
// not all at once, and lengths move smoothly with the slope.
struct slope_spread {
    double factor[256];
    slope_spread()
    {
        for (int i = 0; i < 256; i++)
            factor[i] = std::exp2((i - 127.5) / 127.5 / 8);
    }
};
const slope_spread spread;

inline int spread_index(int i) { return static_cast<int>((static_cast<uint32_t>(i) * 0x9E3779B1u) >> 24); }

}  // namespace

wv_rdo_effort wv_rdo_effort_of(int effort)
{
    wv_rdo_effort e;
    e.fill = effort >= 9 ? 0.998 : effort >= 7 ? 0.995 : effort >= 3 ? 0.987 : 0.985;
    e.max_steps = effort >= 9 ? 14 : effort >= 7 ? 10 : effort >= 3 ? 6 : 4;
    e.compare_cut = effort >= 7;
    e.try_raw = effort >= 5;
    e.richer[0] = 1.25;
    e.richer[1] = 1.1;
    e.richer[2] = 1.5;
    e.richer_count = effort >= 7 ? 3 : effort >= 3 ? 1 : 0;
    e.richer_always = effort >= 5;
    e.by_decoding = effort >= 7;
    e.defined_near = effort >= 5 ? 1.06 : 0;
    e.budget_tries = effort >= 7 ? 6 : effort >= 5 ? 4 : effort >= 3 ? 2 : 1;
    return e;
}

wv_synthesis_weights::wv_synthesis_weights()
{
    // Each further stage multiplies the energies by a ratio that has settled
    // long before this many stages.
    constexpr int exact = 8;
    double low_at[wv_max_blocks + 1], high_at[wv_max_blocks + 1];
    for (int n = 0; n <= wv_max_blocks; n++) {
        if (n <= exact) {
            low_at[n] = synthesis_energy(n, false);
            high_at[n] = n ? synthesis_energy(n, true) : 1.0;
        } else {
            low_at[n] = low_at[n - 1] * low_at[exact] / low_at[exact - 1];
            high_at[n] = high_at[n - 1] * high_at[exact] / high_at[exact - 1];
        }
        const double low = low_at[n], high = high_at[n];
        detail[n][0] = detail[n][1] = high * low;
        detail[n][2] = high * high;
        lowest[n] = low * low;
    }
}

bool wv_rdo_channel::init(const wv_channel *ch, const wv_synthesis_weights &w)
{
    ch_ = ch;
    samples_ = double(ch->real_width) * double(ch->real_height);
    try {
        blocks_.assign(static_cast<size_t>(ch->block_count), block_data());
        std::vector<uint32_t> hist;
        for (int b = 1; b < ch->block_count; b++) {
            const wv_block &blk = ch->blocks[b];
            block_data &d = blocks_[static_cast<size_t>(b)];
            if (blk.count == 0)
                continue;
            if (blk.max_quantiser != blk.planes)
                return false;  // needs every quantiser's length
            const int level = ch->levels + 1 - b;
            const size_t span = static_cast<size_t>(blk.max_magnitude) + 1;
            hist.assign(3 * span, 0);
            const int16_t *c = ch->coefficients + blk.start;
            for (int i = 0; i < blk.count; i++) {
                const int v = c[i];
                hist[static_cast<size_t>(i % 3) * span + static_cast<size_t>(v < 0 ? -v : v)]++;
            }
            for (int o = 0; o < 3; o++) {
                values &vs = d.v[o];
                vs.weight = w.detail[level][o];
                for (size_t a = 1; a < span; a++)
                    if (uint32_t n = hist[static_cast<size_t>(o) * span + a]) {
                        vs.magnitude.push_back(static_cast<uint16_t>(a));
                        vs.count.push_back(n);
                        d.by_length[bit_length(static_cast<unsigned>(a))] += static_cast<int>(n);
                    }
            }
            d.plain_error.assign(static_cast<size_t>(blk.planes) + 1, 0.0);
            for (int q = 0; q <= blk.planes; q++) {
                double sum = 0.0;
                for (const values &vs : d.v) {
                    double part = 0.0;
                    for (size_t j = 0; j < vs.magnitude.size(); j++) {
                        const unsigned a = vs.magnitude[j];
                        const double err = a - reconstruction(a >> q, q);
                        part += err * err * vs.count[j];
                    }
                    sum += part * vs.weight;
                }
                d.plain_error[static_cast<size_t>(q)] = sum;
            }
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

double wv_rdo_channel::decide(int b, int q, double lambda, double *price, double *rate_change, int *planes) const
{
    const wv_block &blk = ch_->blocks[b];
    const block_data &d = blocks_[static_cast<size_t>(b)];
    const int top = blk.planes - q;  // planes of the plain values
    for (int s = 0; s < 17; s++)
        price[s] = 0;
    if (top <= 0) {
        // Everything dropped: nothing to choose.
        *rate_change = 0;
        *planes = 0;
        return d.plain_error[static_cast<size_t>(blk.planes)];
    }
    const int n = blk.count;
    // Coefficients by the bit length of their plain values.
    int lengths[17] = {};
    for (int s = 1; s <= top; s++)
        lengths[s] = d.by_length[s + q];
    auto set_prices = [&] {
        int above = 0;
        for (int s = top; s >= 1; s--) {
            const int waiting = n - above;  // not significant before plane s - 1
            const double p = std::min(0.5, (lengths[s] + 0.5) / (waiting + 1.0));
            price[s] = std::log2((1 - p) / p) + significance_offset + (s - 1);
            above += lengths[s];
        }
    };
    set_prices();
    double distortion = 0, change = 0;
    unsigned largest = 0;
    for (int o = 0; o < 3; o++) {
        const values &vs = d.v[o];
        for (size_t j = 0; j < vs.magnitude.size(); j++) {
            const unsigned a = vs.magnitude[j];
            double err = 0;
            const unsigned best = pick(a, q, vs.weight, lambda, price, &err);
            const uint32_t cnt = vs.count[j];
            distortion += vs.weight * err * err * cnt;
            change += (price[bit_length(best)] - price[bit_length(a >> q)]) * cnt;
            largest = best > largest ? best : largest;
        }
    }
    *rate_change = change;
    *planes = bit_length(largest);
    return distortion;
}

int wv_rdo_channel::plain_quantiser(int b, double lambda) const
{
    const wv_block &blk = ch_->blocks[b];
    if (b == 0 || blk.count == 0)
        return 0;
    const block_data &d = blocks_[static_cast<size_t>(b)];
    int plain = 0;
    double plain_cost = HUGE_VAL;
    for (int q = 0; q <= blk.planes; q++) {
        const double j = d.plain_error[static_cast<size_t>(q)] + lambda * blk.costs[q].bits;
        if (j < plain_cost) {
            plain_cost = j;
            plain = q;
        }
    }
    return plain;
}

wv_rdo_choice wv_rdo_channel::choose(int b, double lambda, int forced) const
{
    const wv_block &blk = ch_->blocks[b];
    wv_rdo_choice c;
    if (b == 0 || blk.count == 0) {
        // The lowest band is always whole.
        c.bits = blk.costs[0].bits;
        c.model_bits = double(c.bits);
        c.planes = blk.planes;
        return c;
    }
    const int q = forced >= 0 ? forced : plain_quantiser(b, lambda);
    double change = 0, price[17];
    int planes = 0;
    c.quantiser = q;
    c.distortion = decide(b, q, lambda, price, &change, &planes);
    c.planes = planes;
    c.model_bits = blk.costs[q].bits + change;
    return c;
}

wv_rdo_choice wv_rdo_channel::prepare(int b, double lambda, int forced, wv_rdo_plan &p, bool *known) const
{
    const wv_block &blk = ch_->blocks[b];
    *known = true;
    if (b == 0 || blk.count == 0)
        return choose(b, lambda);
    // The block's quantiser is the one plain values would take: choosing it
    // by the choices' lengths as well measured no better.
    const int q = forced >= 0 ? forced : plain_quantiser(b, lambda);
    plan(b, q, lambda, 0, p);  // unshifted: only the coded planes are counted
    wv_rdo_choice c;
    c.quantiser = q;
    c.distortion = p.distortion;
    c.planes = p.planes;
    c.key = p.key;
    *known = cached_bits(b, p.key, &c.bits);
    c.model_bits = double(c.bits);
    return c;
}

wv_rdo_choice wv_rdo_channel::evaluate(int b, double lambda, std::vector<int16_t> &scratch, int forced)
{
    wv_rdo_plan p;
    bool known = false;
    wv_rdo_choice c = prepare(b, lambda, forced, p, &known);
    if (!known) {
        scratch.resize(static_cast<size_t>(ch_->blocks[b].count));
        const int largest = fill(b, p, 0, ch_->blocks[b].count, scratch.data());
        c.bits = count_bits(b, p, scratch.data(), largest);
        c.model_bits = double(c.bits);
    }
    return c;
}

void wv_rdo_channel::apply(int b, const wv_rdo_choice &c, double lambda, int16_t *out) const
{
    const wv_block &blk = ch_->blocks[b];
    const int16_t *in = ch_->coefficients + blk.start;
    if (b == 0 || blk.count == 0) {
        std::copy(in, in + blk.count, out);
        return;
    }
    wv_rdo_plan p;
    plan(b, c.quantiser, lambda, c.quantiser, p);
    fill(b, p, 0, blk.count, out);
}

namespace {

wv_rdo_spread choice_over_spread(unsigned a, int q, double weight, double lambda, const double *price)
{
    double err;
    const auto at = [&](int idx) { return pick(a, q, weight, lambda * spread.factor[idx], price, &err); };
    wv_rdo_spread s;
    const unsigned first = at(0), last = at(255);
    s.c[0] = s.c[1] = s.c[2] = static_cast<uint16_t>(first);
    s.t[0] = s.t[1] = 256;
    if (first == last)
        return s;
    int lo = 0, hi = 255;  // at(lo) == first, at(hi) != first
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        (at(mid) == first ? lo : hi) = mid;
    }
    s.t[0] = static_cast<uint16_t>(hi);
    const unsigned middle = at(hi);
    s.c[1] = s.c[2] = static_cast<uint16_t>(middle);
    if (middle == last)
        return s;
    lo = hi;
    hi = 255;  // at(lo) != last, at(hi) == last
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        (at(mid) == last ? hi : lo) = mid;
    }
    s.t[1] = static_cast<uint16_t>(hi);
    s.c[2] = static_cast<uint16_t>(last);
    return s;
}

}  // namespace

void wv_rdo_channel::plan(int b, int q, double lambda, int shift, wv_rdo_plan &out) const
{
    const wv_block &blk = ch_->blocks[b];
    double price[17], change = 0;
    int model_planes = 0;
    decide(b, q, lambda, price, &change, &model_planes);
    const block_data &d = blocks_[static_cast<size_t>(b)];
    uint64_t h = mix(0xcbf29ce484222325ull, static_cast<uint64_t>(q));
    const bool none = blk.planes - q <= 0;
    // Per distinct magnitude: its choice over the spread, the error it
    // leaves (by the spread's share of each choice) and the signature.
    double distortion = 0;
    unsigned largest = 0;
    for (int o = 0; o < 3; o++) {
        const values &vs = d.v[o];
        out.choice[o].resize(vs.magnitude.size());
        for (size_t j = 0; j < vs.magnitude.size(); j++) {
            const unsigned a = vs.magnitude[j];
            wv_rdo_spread &c = out.choice[o][j];
            if (none) {
                c = wv_rdo_spread{{0, 0, 0}, {256, 256}};
            } else {
                c = choice_over_spread(a, q, vs.weight, lambda, price);
            }
            const int from[3] = {0, c.t[0], c.t[1]}, to[3] = {c.t[0], c.t[1], 256};
            for (int t = 0; t < 3; t++) {
                if (to[t] <= from[t])
                    continue;
                const double err = a - reconstruction(c.c[t], q);
                distortion += vs.weight * err * err * vs.count[j] * (to[t] - from[t]) / 256.0;
                largest = c.c[t] > largest ? c.c[t] : largest;
            }
            h = mix(mix(mix(h, c.c[0] | uint64_t(c.c[1]) << 16 | uint64_t(c.c[2]) << 32), c.t[0]), c.t[1]);
        }
    }
    out.quantiser = q;
    out.shift = shift;
    out.planes = bit_length(largest);
    out.key = mix(h, static_cast<uint64_t>(out.planes));
    out.distortion = distortion;
    // Magnitude -> the value sent where it is the same over the whole
    // spread (most are), else its distinct value's index with the top bit set.
    out.span = static_cast<size_t>(blk.max_magnitude) + 1;
    out.table.assign(3 * out.span, 0);
    for (int o = 0; o < 3; o++) {
        const std::vector<uint16_t> &mag = d.v[o].magnitude;
        for (size_t j = 0; j < mag.size(); j++) {
            const wv_rdo_spread &c = out.choice[o][j];
            out.table[static_cast<size_t>(o) * out.span + mag[j]] =
                c.t[0] == 256 ? uint32_t(c.c[0]) << shift : wv_rdo_plan::mixed | static_cast<uint32_t>(j);
        }
    }
}

int wv_rdo_channel::fill(int b, const wv_rdo_plan &p, int from, int to, int16_t *out) const
{
    const int16_t *in = ch_->coefficients + ch_->blocks[b].start;
    const uint32_t *table[3] = {p.table.data(), p.table.data() + p.span, p.table.data() + 2 * p.span};
    const int shift = p.shift;
    int largest = 0;
    const auto one = [&](int i, int o) {
        const int v = in[i];
        const int neg = v >> 31;  // 0 or -1: signs are random, so no branch
        const uint32_t t = table[o][(v ^ neg) - neg];
        int x = static_cast<int>(t);
        if (__builtin_expect((t & wv_rdo_plan::mixed) != 0, 0)) {
            const wv_rdo_spread &c = p.choice[o][t & ~wv_rdo_plan::mixed];
            const int idx = spread_index(i);
            x = static_cast<int>(static_cast<unsigned>(c.c[(idx >= c.t[0]) + (idx >= c.t[1])]) << shift);
        }
        out[i - from] = static_cast<int16_t>((x ^ neg) - neg);
        largest = x > largest ? x : largest;
    };
    // from is a multiple of 3: a cell's three details start there.
    int i = from;
    for (; i + 3 <= to; i += 3) {
        one(i, 0);
        one(i + 1, 1);
        one(i + 2, 2);
    }
    for (; i < to; i++)
        one(i, i % 3);
    return largest;
}

bool wv_rdo_channel::cached_bits(int b, uint64_t key, int64_t *bits) const
{
    for (const block_data::cached &k : blocks_[static_cast<size_t>(b)].cache)
        if (k.key == key) {
            *bits = k.bits;
            return true;
        }
    return false;
}

int64_t wv_rdo_channel::count_bits(int b, const wv_rdo_plan &p, const int16_t *quantised, int largest)
{
    // The planes of the values themselves, as the writer codes them.
    const int count = ch_->blocks[b].count;
    const int planes = std::min(p.planes, wv_log2i(largest));
    int64_t bits = 4;
    if (planes > 0) {
        int64_t cum[32];
        wv_plane_costs(quantised, count, planes, cum);
        bits = cum[planes - 1];
    }
    remember_bits(b, p, bits);
    return bits;
}

void wv_rdo_channel::remember_bits(int b, const wv_rdo_plan &p, int64_t bits)
{
    std::vector<block_data::cached> &cache = blocks_[static_cast<size_t>(b)].cache;
    if (cache.size() >= 8)
        cache.erase(cache.begin());
    cache.push_back({p.key, bits});
}
