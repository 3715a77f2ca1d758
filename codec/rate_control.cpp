// The effort encoder's searches: one Lagrangian slope for every block of
// every channel (equal slopes: no bit could move to a block where it buys
// more), found by exact lengths for a budget and by decoding for a picture
// promise.  Near the budget the richer stream of the last bracket, cut to
// the exact size, competes with the one that fits; near lossless the colour
// channels without YCbCr compete with it.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "rdo.h"

namespace {

// Runs work(i, worker) for i = 0 .. count - 1 on up to `threads` threads;
// each i's result is its own, so nothing depends on the count.
template <typename Work> void run_parallel(int count, int threads, Work work)
{
    if (threads > count)
        threads = count;
    if (threads < 1)
        threads = 1;
    std::atomic<int> next{0};
    auto worker = [&](int id) {
        for (int i; (i = next++) < count;)
            work(i, id);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; t++) {
        try {
            pool.emplace_back(worker, t);
        } catch (const std::exception &) {
            break;
        }
    }
    worker(0);
    for (std::thread &t : pool)
        t.join();
}

struct stream {
    uint8_t *data = nullptr;
    size_t size = 0;
    stream() = default;
    stream(const stream &) = delete;
    stream &operator=(const stream &) = delete;
    ~stream() { std::free(data); }
    void take(stream &o)
    {
        std::free(data);
        data = o.data;
        size = o.size;
        o.data = nullptr;
        o.size = 0;
    }
};

// The choices of every block at one slope.
struct state {
    double lambda = 0;
    int64_t bits = 0;  // the whole stream's, exact
    double distortion = 0;
    bool fixed = false;                 // quantisers of another state
    std::vector<wv_rdo_choice> choice;  // [k * wv_max_blocks + b]
    bool valid() const { return !choice.empty(); }
};

// What one held search learns that the next on the same picture can use.
struct search_hints {
    double bias = 1;   // exact length over the model's at a held search's first slope
    double slope = 0;  // d log length / d log slope of held choices (0: not known)
};

class picture_rdo {
public:
    picture_rdo(const wv_effort_set &set, int threads) : set_(set), threads_(threads < 1 ? 1 : threads) {}

    bool init(const wv_synthesis_weights &w)
    {
        const int count = set_.count;
        std::atomic<bool> ok{true};
        run_parallel(count, threads_, [&](int k, int) {
            if (!ch_[k].init(set_.channels[k], w))
                ok = false;
        });
        if (!ok)
            return false;
        // The largest blocks first, so that no thread is left with one at the end.
        for (int k = 0; k < count; k++)
            for (int b = 1; b < set_.channels[k]->block_count; b++)
                jobs_.push_back({k, b});
        std::stable_sort(jobs_.begin(), jobs_.end(), [&](const job &x, const job &y) {
            return set_.channels[x.k]->blocks[x.b].count > set_.channels[y.k]->blocks[y.b].count;
        });
        padded_samples_ = double(set_.channels[0]->size) * count;
        return true;
    }

    // Exact lengths at a slope; with a base, at its quantisers.
    state evaluate(double lambda, const state *base = nullptr)
    {
        state s;
        s.lambda = lambda;
        s.fixed = base != nullptr;
        s.choice.assign(static_cast<size_t>(set_.count) * wv_max_blocks, wv_rdo_choice());
        // Three passes, each spread over the threads: every block's choices
        // (and whether its length is known), the changed blocks' values in
        // pieces (the finest blocks hold most of them), their lengths.
        const size_t n = jobs_.size();
        std::vector<wv_rdo_plan> plans(n);
        std::vector<char> known(n, 1);
        run_parallel(static_cast<int>(n), threads_, [&](int i, int) {
            const job &j = jobs_[static_cast<size_t>(i)];
            const size_t at = static_cast<size_t>(j.k * wv_max_blocks + j.b);
            bool k = true;
            s.choice[at] = ch_[j.k].prepare(j.b, lambda, base ? base->choice[at].quantiser : -1,
                                            plans[static_cast<size_t>(i)], &k);
            known[static_cast<size_t>(i)] = k;
        });
        struct piece {
            size_t job;
            int from, to;
        };
        std::vector<piece> pieces;
        // Kept from slope to slope: fresh pages cost as much as filling them.
        // Not cleared: the pieces on the threads touch them first.
        std::vector<block_values> &values = values_;
        values.resize(n);
        constexpr int piece_size = 3 << 15;  // whole cells
        for (size_t i = 0; i < n; i++) {
            if (known[i])
                continue;
            const int count = set_.channels[jobs_[i].k]->blocks[jobs_[i].b].count;
            values[i].reserve(count);
            for (int from = 0; from < count; from += piece_size)
                pieces.push_back({i, from, std::min(count, from + piece_size)});
        }
        std::vector<int> largest(pieces.size(), 0);
        run_parallel(static_cast<int>(pieces.size()), threads_, [&](int i, int) {
            const piece &pc = pieces[static_cast<size_t>(i)];
            const job &j = jobs_[pc.job];
            int16_t *v = values[pc.job].data() + pc.from;
            largest[static_cast<size_t>(i)] = ch_[j.k].fill(j.b, plans[pc.job], pc.from, pc.to, v);
        });
        // The planes the chosen values take, as the writer codes them: the
        // plan's bound also counts choices that no coefficient of the block
        // happens to take.
        std::vector<int> top(n, 0);
        for (size_t i = 0; i < pieces.size(); i++)
            top[pieces[i].job] = std::max(top[pieces[i].job], largest[i]);
        for (size_t i = 0; i < n; i++)
            if (!known[i])
                plans[i].planes = wv_log2i(top[i]);
        count_lengths(s, plans, known, top);
        s.bits = set_.header_bits;
        for (int k = 0; k < set_.count; k++) {
            s.choice[static_cast<size_t>(k * wv_max_blocks)] = ch_[k].choose(0, lambda);
            for (int b = 0; b < set_.channels[k]->block_count; b++) {
                const wv_rdo_choice &c = s.choice[static_cast<size_t>(k * wv_max_blocks + b)];
                s.bits += c.bits;
                s.distortion += c.distortion;
            }
        }
        return s;
    }

    // The changed blocks' exact lengths: a long block in pieces beside the
    // others (the pieces joined give the whole block's lengths, so nothing
    // depends on the thread count).
    void count_lengths(state &s, const std::vector<wv_rdo_plan> &plans, const std::vector<char> &known,
                       const std::vector<int> &top)
    {
        struct piece_set {
            size_t job;
            int count;
            int starts[wv_max_pieces + 1];
            std::vector<wv_piece_plane> planes;
        };
        std::vector<piece_set> sets;
        struct task {
            size_t job;
            int piece;  // -1: the whole block
            size_t set;
        };
        std::vector<task> tasks;
        constexpr int piece_min = 1 << 15;
        for (size_t i = 0; i < jobs_.size(); i++) {
            if (known[i])
                continue;
            const int count = set_.channels[jobs_[i].k]->blocks[jobs_[i].b].count;
            const int pieces = std::min({2 * threads_, wv_max_pieces, count / piece_min});
            if (threads_ < 2 || pieces < 2 || plans[i].planes < 1) {
                tasks.push_back({i, -1, 0});
                continue;
            }
            piece_set ps;
            ps.job = i;
            ps.count = pieces;
            const int chunks = (count + 63) / 64;
            for (int p = 0; p < pieces; p++)
                ps.starts[p] = 64 * static_cast<int>(static_cast<int64_t>(chunks) * p / pieces);
            ps.starts[pieces] = count;
            ps.planes.resize(static_cast<size_t>(pieces) * static_cast<size_t>(plans[i].planes));
            for (int p = 0; p < pieces; p++)
                tasks.push_back({i, p, sets.size()});
            sets.push_back(std::move(ps));
        }
        // The longest first, so that no thread is left with one at the end.
        std::stable_sort(tasks.begin(), tasks.end(),
                         [](const task &x, const task &y) { return (x.piece < 0) > (y.piece < 0); });
        run_parallel(static_cast<int>(tasks.size()), threads_, [&](int t, int) {
            const task &tk = tasks[static_cast<size_t>(t)];
            const job &j = jobs_[tk.job];
            const int16_t *v = values_[tk.job].data();
            if (tk.piece < 0) {
                wv_rdo_choice &c = s.choice[static_cast<size_t>(j.k * wv_max_blocks + j.b)];
                c.bits = ch_[j.k].count_bits(j.b, plans[tk.job], v, top[tk.job]);
                c.model_bits = double(c.bits);
                return;
            }
            piece_set &ps = sets[tk.set];
            const int planes = plans[tk.job].planes;
            wv_plane_pieces(v + ps.starts[tk.piece], ps.starts[tk.piece + 1] - ps.starts[tk.piece], planes,
                            ps.planes.data() + static_cast<size_t>(tk.piece) * static_cast<size_t>(planes));
        });
        for (const piece_set &ps : sets) {
            const job &j = jobs_[ps.job];
            const wv_rdo_plan &plan = plans[ps.job];
            int64_t cum[32];
            wv_join_plane_pieces(values_[ps.job].data(), ps.starts, ps.count, plan.planes, ps.planes.data(), cum);
            wv_rdo_choice &c = s.choice[static_cast<size_t>(j.k * wv_max_blocks + j.b)];
            c.bits = cum[plan.planes - 1];
            c.model_bits = double(c.bits);
            ch_[j.k].remember_bits(j.b, plan, c.bits);
        }
    }

    // The model's length at a slope (on the quantisers of base, if given):
    // exact for plain values, the model's change for the choices.
    double model_bits(double lambda, const state *base = nullptr) const
    {
        double bits = set_.header_bits;
        for (int k = 0; k < set_.count; k++) {
            const wv_channel *c = set_.channels[k];
            bits += double(c->blocks[0].costs[0].bits);
            for (int b = 1; b < c->block_count; b++) {
                if (c->blocks[b].count == 0)
                    continue;
                const int forced = base ? base->choice[static_cast<size_t>(k * wv_max_blocks + b)].quantiser : -1;
                bits += ch_[k].choose(b, lambda, forced).model_bits;
            }
        }
        return bits;
    }

    // The model's mean square error over every sample at a slope.
    double model_mse(double lambda) const
    {
        double sum = 0;
        for (int k = 0; k < set_.count; k++)
            for (int b = 1; b < set_.channels[k]->block_count; b++)
                sum += ch_[k].choose(b, lambda).distortion;
        return sum / padded_samples_;
    }

    // The stream of a state.
    zel_status write(const state &s, stream &out)
    {
        const int count = set_.count;
        std::vector<wv_channel> chans(static_cast<size_t>(count));
        std::vector<std::vector<wv_block>> blocks(static_cast<size_t>(count));
        std::vector<std::vector<wv_block_setting>> bs(static_cast<size_t>(count));
        std::vector<wv_channel_settings> sets(static_cast<size_t>(count));
        wv_channel_settings *ptrs[wv_max_channels] = {};
        std::vector<std::unique_ptr<int16_t, decltype(&std::free)>> coeffs;
        for (int k = 0; k < count; k++) {
            const wv_channel *c = set_.channels[k];
            int16_t *copy = static_cast<int16_t *>(wv_alloc_large(static_cast<size_t>(c->size) * sizeof(int16_t)));
            coeffs.emplace_back(copy, &std::free);
            if (!copy)
                return ZEL_OUT_OF_MEMORY;
        }
        run_parallel(count, threads_, [&](int k, int) {
            const wv_channel *c = set_.channels[k];
            int16_t *copy = coeffs[static_cast<size_t>(k)].get();
            std::memcpy(copy, c->coefficients, static_cast<size_t>(c->size) * sizeof(int16_t));
            chans[static_cast<size_t>(k)] = *c;
            chans[static_cast<size_t>(k)].coefficients = copy;
            blocks[static_cast<size_t>(k)].assign(c->blocks, c->blocks + c->block_count);
            bs[static_cast<size_t>(k)].resize(static_cast<size_t>(c->block_count));
            chans[static_cast<size_t>(k)].blocks = blocks[static_cast<size_t>(k)].data();
        });
        // Every block's chosen values, in pieces (the finest blocks hold
        // most of them); the lowest band as it is.
        const size_t n = jobs_.size();
        std::vector<wv_rdo_plan> plans(n);
        run_parallel(static_cast<int>(n), threads_, [&](int i, int) {
            const job &j = jobs_[static_cast<size_t>(i)];
            if (set_.channels[j.k]->blocks[j.b].count == 0)
                return;
            ch_[j.k].applied_plan(j.b, s.choice[static_cast<size_t>(j.k * wv_max_blocks + j.b)], s.lambda,
                                  plans[static_cast<size_t>(i)]);
        });
        struct piece {
            size_t job;
            int from, to;
        };
        std::vector<piece> pieces;
        constexpr int piece_size = 3 << 15;  // whole cells
        for (size_t i = 0; i < n; i++) {
            const int blk_count = set_.channels[jobs_[i].k]->blocks[jobs_[i].b].count;
            for (int from = 0; from < blk_count; from += piece_size)
                pieces.push_back({i, from, std::min(blk_count, from + piece_size)});
        }
        std::vector<int> largest(pieces.size(), 0);
        run_parallel(static_cast<int>(pieces.size()), threads_, [&](int i, int) {
            const piece &pc = pieces[static_cast<size_t>(i)];
            const job &j = jobs_[pc.job];
            const int start = set_.channels[j.k]->blocks[j.b].start;
            largest[static_cast<size_t>(i)] = ch_[j.k].fill(j.b, plans[pc.job], pc.from, pc.to,
                                                            coeffs[static_cast<size_t>(j.k)].get() + start + pc.from);
        });
        std::vector<int> top(static_cast<size_t>(count) * wv_max_blocks, 0);
        for (size_t i = 0; i < pieces.size(); i++) {
            const job &j = jobs_[pieces[i].job];
            int &t = top[static_cast<size_t>(j.k * wv_max_blocks + j.b)];
            t = std::max(t, largest[i]);
        }
        run_parallel(count, threads_, [&](int k, int) {
            for (int b = 0; b < set_.channels[k]->block_count; b++) {
                const wv_rdo_choice &ch = s.choice[static_cast<size_t>(k * wv_max_blocks + b)];
                wv_block &blk = blocks[static_cast<size_t>(k)][static_cast<size_t>(b)];
                // The lowest band as it is (small); the others as filled.
                blk.max_magnitude = b == 0
                                        ? wv_max_magnitude(coeffs[static_cast<size_t>(k)].get() + blk.start, blk.count)
                                        : top[static_cast<size_t>(k * wv_max_blocks + b)];
                blk.planes = wv_log2i(blk.max_magnitude);
                wv_block_setting &set = bs[static_cast<size_t>(k)][static_cast<size_t>(b)];
                set.quantiser = ch.quantiser;
                set.planes = blk.planes;
                set.bits = ch.bits > INT32_MAX ? INT32_MAX : static_cast<int>(ch.bits);
            }
        });
        for (int k = 0; k < count; k++) {
            wv_channel_settings &st = sets[static_cast<size_t>(k)];
            st.channel = &chans[static_cast<size_t>(k)];
            st.block_count = set_.channels[k]->block_count;
            st.ll_count = set_.channels[k]->ll_count;
            st.blocks = bs[static_cast<size_t>(k)].data();
            int64_t bits = wv_settings_bits(&st);
            st.bits = bits > INT32_MAX ? INT32_MAX : static_cast<int>(bits);
            ptrs[k] = &st;
        }
        return wv_zel_write_stream(count, ptrs, set_.ycbcr, threads_, &out.data, &out.size);
    }

    const wv_effort_set &set() const { return set_; }
    search_hints &hints() { return hints_; }

private:
    struct job {
        int k, b;
    };

    const wv_effort_set &set_;
    int threads_;
    wv_rdo_channel ch_[wv_max_channels];
    std::vector<job> jobs_;
    struct block_values {
        std::unique_ptr<int16_t[]> v;
        int count = 0;
        void reserve(int n)
        {
            if (n > count) {
                v.reset(new int16_t[static_cast<size_t>(n)]);
                count = n;
            }
        }
        int16_t *data() const { return v.get(); }
    };
    std::vector<block_values> values_;  // per job: its block's values
    double padded_samples_ = 1;
    search_hints hints_;
};

// A candidate decoded as any decoder gives it back, whatever its size (on
// the job's threads: the pixels do not depend on them).
bool decode_back(const stream &s, int threads, zel_picture *back)
{
    zel_decode_options o;
    zel_decode_options_init(&o);
    o.max_samples = 0;
    o.max_picture_samples = 0;
    o.threads = threads;
    return zel_decode(s.data, s.size, &o, back) == ZEL_OK;
}

// Decoded and measured by the promise's error; -1 when it cannot be decoded here.
double measure(const wv_effort_job &job, const stream &s)
{
    const zel_image *in = job.in;
    zel_picture back;
    if (!decode_back(s, job.threads, &back))
        return -1;
    const double m = wv_promise_mse(in, &back);
    zel_picture_free(&back);
    return m;
}

// Mean square error over every sample, for comparing candidates of a budget.
double measure_all(const wv_effort_job &job, const stream &s, int threads = 0)
{
    const zel_image *in = job.in;
    if (threads < 1)
        threads = job.threads;
    zel_picture back;
    if (!decode_back(s, threads, &back))
        return -1;
    // Bands of rows on the threads; integer sums, so the total is the same.
    const size_t row = static_cast<size_t>(in->width) * static_cast<size_t>(in->channels);
    constexpr int band = 64;
    const int bands = (in->height + band - 1) / band;
    std::vector<uint64_t> sums(static_cast<size_t>(bands), 0);
    run_parallel(bands, threads, [&](int i, int) {
        uint64_t sum = 0;
        for (int y = i * band; y < std::min(in->height, (i + 1) * band); y++) {
            const uint8_t *p = in->pixels + y * in->stride;
            const uint8_t *q = back.pixels + y * back.stride;
            for (size_t x = 0; x < row; x++) {
                const int d = int(p[x]) - int(q[x]);
                sum += static_cast<uint64_t>(d * d);
            }
        }
        sums[static_cast<size_t>(i)] = sum;
    });
    uint64_t sum = 0;
    for (uint64_t v : sums)
        sum += v;
    zel_picture_free(&back);
    return double(sum) / (double(row) * in->height);
}

// Two candidates decoded side by side, each on half the threads: one
// decode alone keeps few of them busy.
void measure_two(const wv_effort_job &job, const stream &a, const stream &b, double *ma, double *mb)
{
    const int half = std::max(1, job.threads / 2);
    run_parallel(2, job.threads > 1 ? 2 : 1, [&](int i, int) {
        if (i == 0)
            *ma = measure_all(job, a, half);
        else
            *mb = measure_all(job, b, std::max(1, job.threads - half));
    });
}

// A stream cut to limit_bits (a prefix decodes): the bits past it cleared.
void cut(stream &s, int64_t limit_bits)
{
    const size_t bytes = static_cast<size_t>((limit_bits + 7) / 8);
    if (s.size <= bytes)
        return;
    s.size = bytes;
    if (limit_bits % 8)
        s.data[bytes - 1] &= static_cast<uint8_t>(0xff00u >> (limit_bits % 8));
}

constexpr double lambda_floor = 1e-9;
constexpr double lambda_ceiling = 1e15;

// The slope at which the model's length is about `bits` (on the quantisers
// of base, if given): the exact passes then start close.
double first_guess(const picture_rdo &p, double bits, const state *base = nullptr)
{
    double lo = std::log(lambda_floor), hi = std::log(lambda_ceiling);
    for (int i = 0; i < 48; i++) {
        const double mid = (lo + hi) / 2;
        if (p.model_bits(std::exp(mid), base) > bits)
            lo = mid;
        else
            hi = mid;
    }
    return std::exp(hi);
}

struct bracket {
    state fits;     // the largest that fits
    state exceeds;  // the smallest that does not
};

// Slopes searched by exact lengths until a stream fills the limit.  The
// quantisers move in steps (a block's length jumps where its best quantiser
// changes), so once the limit lies inside one step the richer quantisers are
// kept and only the coefficients' choices move, which they do finely.
class filler {
public:
    filler(picture_rdo &p, const wv_rdo_effort &e, int64_t limit, const std::function<bool(int)> &stop)
        : p_(p), e_(e), limit_(limit), stop_(stop), aim_(std::log(double(limit) * (1 + e.fill) / 2))
    {
    }

    // Quantisers and choices together; then, where the limit lies inside a
    // jump of the quantisers, the richer ones held.
    bracket run()
    {
        if (free_slopes())
            richer();
        return std::move(r_);
    }

    // The two stages apart; false when stopped.
    bool free_slopes_only() { return free_slopes(); }
    void richer()
    {
        if (full() || !r_.exceeds.valid() || r_.exceeds.fixed)
            return;
        const state base = r_.exceeds;
        held(base, true, first_guess(p_, std::exp(aim_) / p_.hints().bias, &base), 50);
    }
    bracket &result() { return r_; }

    // Only the choices' slope, on the quantisers of base, from slope lambda.
    bracket on(const state &base, double lambda)
    {
        held(base, false, lambda, 0);
        return std::move(r_);
    }

private:
    bool full() const { return r_.fits.valid() && double(r_.fits.bits) >= e_.fill * double(limit_); }
    // Short of the size promise: a stream cut far below its end loses whole
    // levels of the last channel.
    bool short_of() const { return !r_.fits.valid() || double(r_.fits.bits) < 0.985 * double(limit_); }

    void keep(state &s)
    {
        bracket &r = r_;
        if (s.bits <= limit_) {
            if (!r.fits.valid() || s.bits > r.fits.bits || (s.bits == r.fits.bits && s.lambda < r.fits.lambda))
                r.fits = std::move(s);
        } else if (!r.exceeds.valid() || s.bits < r.exceeds.bits ||
                   (s.bits == r.exceeds.bits && s.lambda > r.exceeds.lambda)) {
            r.exceeds = std::move(s);
        }
    }

    // Next slope inside a bracket, by log length; every other step bisects
    // (lengths jump where quantisers change) unless they are held.
    double next(double lo_lambda, double lo_bits, double hi_lambda, double hi_bits, bool smooth = false)
    {
        const double a = std::log(lo_lambda), b = std::log(hi_lambda);
        const double sa = std::log(lo_bits), sb = std::log(hi_bits);
        double t = sa > sb && (smooth || ++secants_ % 2) ? (sa - aim_) / (sa - sb) : 0.5;
        t = std::min(0.85, std::max(0.15, t));
        return std::exp(a + t * (b - a));
    }

    // Out of the bracket: with two lengths on one side, their slope
    // extrapolated; else a length that moves about as the slope's inverse
    // square root.
    double outward(const state &only, double known_slope = 0) const
    {
        double slope = known_slope < 0 ? known_slope : -0.5;
        if (last_lambda_ > 0 && last_lambda_ != only.lambda && last_bits_ != double(only.bits))
            slope = std::log(last_bits_ / double(only.bits)) / std::log(last_lambda_ / only.lambda);
        slope = std::min(-0.05, std::max(-2.0, slope));
        // A slope learnt on this picture is trusted for small steps.
        const double least = known_slope < 0 ? 1.002 : 1.1;
        double factor = std::exp((aim_ - std::log(double(only.bits))) / slope);
        factor = factor > 1 ? std::min(64.0, std::max(least, factor)) : std::max(1 / 64.0, std::min(1 / least, factor));
        return std::min(lambda_ceiling, std::max(lambda_floor, only.lambda * factor));
    }

    void remember(double lambda, double bits)
    {
        last_lambda_ = lambda;
        last_bits_ = bits;
    }

    // Stage 1: the slope of quantisers and choices together.  Past the
    // effort's steps only while nothing exceeds the limit: a richer stream
    // to cut is what keeps the promise then.  False when stopped.
    bool free_slopes()
    {
        double lambda = first_guess(p_, double(limit_));
        int stalled = 0;
        for (int step = 0; (step < e_.max_steps || !r_.exceeds.valid()) && step < 40 && !full(); step++) {
            if (stop_ && stop_(step * 100 / (2 * e_.max_steps)))
                return false;
            state s = p_.evaluate(lambda);
            const double this_lambda = s.lambda, this_bits = double(s.bits);
            keep(s);
            if (full())
                break;
            if (r_.fits.valid() && r_.exceeds.valid()) {
                remember(this_lambda, this_bits);
                // Twice on the richer side: the limit lies in a jump of the
                // quantisers, which only the held stage crosses.
                stalled = this_bits > double(limit_) ? stalled + 1 : 0;
                if (r_.fits.lambda / r_.exceeds.lambda < 1.0001 || stalled >= 2)
                    break;
                lambda = next(r_.exceeds.lambda, double(r_.exceeds.bits), r_.fits.lambda, double(r_.fits.bits));
            } else {
                // From the slope just tried, not the best kept: lengths
                // need not fall with the slope, and from the best the steps
                // could swing back and forth.
                state probe;
                probe.lambda = this_lambda;
                probe.bits = static_cast<int64_t>(this_bits);
                const double l = outward(probe);
                remember(this_lambda, this_bits);
                if (l == lambda)
                    break;
                lambda = l;
            }
        }
        return true;
    }

    // The choices' slope on base's quantisers, from lambda; with `seeded`,
    // base itself is a length above the limit at its own slope.
    void held(const state &base, bool seeded, double lambda, int progress_from)
    {
        double lo_lambda = 0, lo_bits = -1, hi_lambda = 0, hi_bits = -1;
        last_lambda_ = 0;
        if (seeded) {
            lo_lambda = base.lambda;
            lo_bits = double(base.bits);
            remember(base.lambda, double(base.bits));
        }
        for (int s2 = 0; (s2 < e_.max_steps || short_of()) && s2 < 40 && !full(); s2++) {
            if (stop_ && stop_(progress_from + s2 * (100 - progress_from) / e_.max_steps))
                return;
            state s = p_.evaluate(lambda, &base);
            const double this_lambda = s.lambda, bits = double(s.bits);
            search_hints &hints = p_.hints();
            if (s2 == 0 && !seeded) {
                const double m = p_.model_bits(lambda, &base);
                if (m > 0)
                    hints.bias = bits / m;
            }
            if (last_lambda_ > 0 && last_lambda_ != this_lambda && last_bits_ != bits) {
                const double sl = std::log(last_bits_ / bits) / std::log(last_lambda_ / this_lambda);
                if (sl < -0.02 && sl > -3)
                    hints.slope = sl;
            }
            (bits <= double(limit_) ? hi_lambda : lo_lambda) = lambda;
            (bits <= double(limit_) ? hi_bits : lo_bits) = bits;
            keep(s);
            if (full())
                return;
            if (hi_bits < 0 || lo_bits < 0) {
                // One side only: extrapolated from the last two.
                state probe;
                probe.lambda = this_lambda;
                probe.bits = static_cast<int64_t>(bits);
                const double l = outward(probe, hints.slope);
                remember(this_lambda, bits);
                if (l >= lambda_ceiling || l <= lambda_floor)
                    return;
                lambda = l;
                continue;
            }
            if (hi_lambda / lo_lambda < 1.0001)
                return;
            // The quantisers held, lengths move smoothly: secants only.
            lambda = next(lo_lambda, lo_bits, hi_lambda, hi_bits, true);
        }
    }

    picture_rdo &p_;
    const wv_rdo_effort &e_;
    const int64_t limit_;
    const std::function<bool(int)> &stop_;
    const double aim_;
    bracket r_;
    int secants_ = 0;
    double last_lambda_ = 0, last_bits_ = 0;
};

// The defined allocation's quantisers for a budget of detail bits, as a
// state whose quantisers the search holds.
bool defined_base(const wv_effort_set &set, int64_t bits, state &base)
{
    wv_channel_request requests[wv_max_channels] = {};
    wv_channel_settings *settings[wv_max_channels] = {};
    for (int k = 0; k < set.count; k++)
        requests[k].channel = set.channels[k];
    bool placed = wv_allocate_channels(bits, 0.0f, set.count, requests, settings, wv_bit_count::wide) >= 1;
    for (int k = 0; placed && k < set.count; k++)
        placed = settings[k] != nullptr;
    if (placed) {
        base.choice.assign(static_cast<size_t>(set.count) * wv_max_blocks, wv_rdo_choice());
        for (int k = 0; k < set.count; k++)
            for (int b = 0; b < settings[k]->block_count; b++)
                base.choice[static_cast<size_t>(k * wv_max_blocks + b)].quantiser = settings[k]->blocks[b].quantiser;
    }
    for (int k = 0; k < set.count; k++)
        wv_done_channel_settings(settings[k]);
    return placed;
}

// A state of at most the limit that keeps the size promise.
bool keeps_promise(const state &s, int64_t limit) { return s.valid() && double(s.bits) >= 0.985 * double(limit); }

// The defined allocation's quantisers for a budget of times the limit, the
// choices' slope searched to fill the limit; false unless that keeps the
// size promise.
bool on_defined(picture_rdo &p, const wv_rdo_effort &e, const wv_effort_set &set, int64_t limit, double times,
                state &out)
{
    state base;
    if (!defined_base(set, static_cast<int64_t>(double(limit - set.header_bits) * times), base))
        return false;
    const double aim = double(limit) * (1 + e.fill) / 2;
    bracket r = filler(p, e, limit, nullptr).on(base, first_guess(p, aim / p.hints().bias, &base));
    if (!keeps_promise(r.fits, limit))
        return false;
    out = std::move(r.fits);
    return true;
}

// The defined quantisers at the effort's richer budgets, held; those that
// keep the size promise.  The defined quantisers come from exact error
// tables, which know the smooth pictures better than the per-coefficient
// model.
std::vector<state> on_defined_quantisers(picture_rdo &p, const wv_rdo_effort &e, const wv_effort_set &set,
                                         int64_t limit)
{
    std::vector<state> found;
    for (int i = 0; i < e.richer_count; i++) {
        state s;
        if (on_defined(p, e, set, limit, e.richer[i], s))
            found.push_back(std::move(s));
    }
    return found;
}

// The free search's stream: what fits, or (short of the promise, or where a
// cut compares better) the richer state cut to the limit.
zel_status free_stream(const wv_effort_job &job, picture_rdo &p, const wv_rdo_effort &e, const bracket &r,
                       int64_t limit, stream &out)
{
    stream fits, richer;
    if (r.fits.valid()) {
        zel_status s = p.write(r.fits, fits);
        if (s != ZEL_OK)
            return s;
    }
    const bool short_of = !keeps_promise(r.fits, limit);
    if (r.exceeds.valid() && (short_of || (e.compare_cut && double(r.fits.bits) < e.fill * double(limit)))) {
        zel_status s = p.write(r.exceeds, richer);
        if (s != ZEL_OK)
            return s;
        cut(richer, limit);
    }
    if (!richer.data) {
        out.take(fits);
    } else if (short_of) {
        out.take(richer);
    } else {
        const double a = measure_all(job, fits), b = measure_all(job, richer);
        out.take(b >= 0 && (a < 0 || b < a) ? richer : fits);
    }
    return ZEL_OK;
}

// The lengths of a set's finest stream (every value plain, nothing dropped)
// and of its least (every detail block dropped), from the tables.
void length_bounds(const wv_effort_set &set, int64_t *finest, int64_t *least)
{
    *finest = *least = set.header_bits;
    for (int k = 0; k < set.count; k++) {
        const wv_channel *c = set.channels[k];
        for (int b = 0; b < c->block_count; b++) {
            *finest += c->blocks[b].costs[0].bits;
            *least += b == 0 || c->blocks[b].count == 0 ? c->blocks[b].costs[0].bits : 4;
        }
    }
}

// Fills the limit on one set of channels.  *whole: the limit holds it all
// (the stream is then this set's finest).  The free slopes first, then the
// defined quantisers held, then (from effort 5 always, below only where
// neither keeps the size promise) the free search's richer quantisers held;
// the least model error of those keeping the promise wins, from effort 7
// the best picture by decoding.  From effort 5 the defined quantisers just
// above the limit compete with the winner by decoding.  *mse: the stream's
// error where it was decoded here, else left.
zel_status budget_on(const wv_effort_job &job, const wv_effort_set &set, int64_t limit, stream &out, bool *whole,
                     double *mse = nullptr, bool near_defined = true)
{
    const wv_rdo_effort e = wv_rdo_effort_of(job.effort);
    const wv_synthesis_weights w;
    picture_rdo p(set, job.threads);
    if (!p.init(w))
        return ZEL_OUT_OF_MEMORY;
    int64_t finest = 0, least = 0;
    length_bounds(set, &finest, &least);
    *whole = finest <= limit;
    if (*whole)
        return p.write(p.evaluate(0.0), out);
    if (least > limit)
        return ZEL_CANNOT_MEET_TARGET;
    filler f(p, e, limit, job.progress);
    if (!f.free_slopes_only() || (job.progress && job.progress(50)))
        return ZEL_CANCELLED;
    const std::vector<state> held = on_defined_quantisers(p, e, set, limit);
    // By the model: the least error of those keeping the size promise.
    const auto least_model_error = [&]() -> const state * {
        const state *best = keeps_promise(f.result().fits, limit) ? &f.result().fits : nullptr;
        for (const state &h : held)
            if (!best || h.distortion < best->distortion)
                best = &h;
        return best && best != &f.result().fits ? best : nullptr;
    };
    if (!e.richer_always) {
        if (const state *best = least_model_error())
            return p.write(*best, out);
    }
    f.richer();
    if (job.progress && job.progress(100))
        return ZEL_CANCELLED;
    // The model ranks the defined quantisers near the budget below its own
    // where the exact tables know the picture better, so decoding ranks
    // them wherever the model's verdict is not clear.
    state near_limit;
    const bool has_near_limit =
        near_defined && e.defined_near > 0 && on_defined(p, e, set, limit, e.defined_near, near_limit);
    zel_status s = ZEL_OK;
    if (e.richer_always && !e.by_decoding) {
        const state *best = least_model_error();
        // The model underrates the defined quantisers: where it still
        // prefers them they win decoded too, and where it rates them far
        // worse they lose (measured on photos and text).  -1: the free
        // search's stream is a cut one the model did not rate.
        const state *won = best ? best : keeps_promise(f.result().fits, limit) ? &f.result().fits : nullptr;
        const double by_model =
            won && won->distortion > 0 && has_near_limit ? near_limit.distortion / won->distortion : -1;
        if (by_model >= 0 && by_model <= 1)
            return p.write(near_limit, out);
        s = best ? p.write(*best, out) : free_stream(job, p, e, f.result(), limit, out);
        if (s != ZEL_OK || !has_near_limit || (out.data && by_model > 1.06))
            return s != ZEL_OK ? s : out.data ? ZEL_OK : ZEL_CANNOT_MEET_TARGET;
        stream c;
        s = p.write(near_limit, c);
        if (s != ZEL_OK)
            return s;
        if (!out.data) {
            out.take(c);
            return ZEL_OK;
        }
        double a = -1, m = -1;
        measure_two(job, out, c, &a, &m);
        if (m >= 0 && (a < 0 || m < a)) {
            out.take(c);
            a = m;
        }
        if (mse)
            *mse = a;
        return ZEL_OK;
    }
    s = free_stream(job, p, e, f.result(), limit, out);
    if (s != ZEL_OK || !e.by_decoding)
        return s != ZEL_OK ? s : out.data ? ZEL_OK : ZEL_CANNOT_MEET_TARGET;
    double a = out.data ? measure_all(job, out) : -1;
    std::vector<const state *> ranked;
    for (const state &h : held)
        ranked.push_back(&h);
    if (has_near_limit)
        ranked.push_back(&near_limit);
    for (const state *hp : ranked) {
        const state &h = *hp;
        stream c;
        s = p.write(h, c);
        if (s != ZEL_OK)
            return s;
        const double m = measure_all(job, c);
        if (m >= 0 && (a < 0 || m < a)) {
            a = m;
            out.take(c);
        }
    }
    if (mse)
        *mse = a;
    return out.data ? ZEL_OK : ZEL_CANNOT_MEET_TARGET;
}

// The smallest stream of one set that keeps the promise, by slopes measured
// on decoded candidates.
class promise_search {
public:
    promise_search(const wv_effort_job &job, picture_rdo &p, double goal, stream &best)
        : job_(job), p_(p), goal_(goal), best_(best)
    {
    }

    // *reachable false when even the set's finest stream misses the promise.
    zel_status run(bool *reachable)
    {
        *reachable = true;
        const int steps = wv_rdo_effort_of(job_.effort).max_steps + 4;
        double lambda = first_slope();
        for (int step = 0; step < steps; step++) {
            if (job_.progress && job_.progress(step * 100 / steps))
                return ZEL_CANCELLED;
            double m = 0;
            zel_status status = try_slope(lambda, &m);
            if (status != ZEL_OK)
                return status;
            if (m > goal_ && lambda == 0) {
                *reachable = false;
                return ZEL_OK;
            }
            if (m <= goal_ && 10 * std::log10(goal_ / std::max(m, 1e-12)) < 0.05)
                break;  // close enough above the promise
            const double this_lambda = lambda;
            if (met_.valid() && failed_.valid()) {
                bool held = false;
                if (!inside(step, &lambda, &held))
                    break;
                if (held)
                    continue;  // a fresh start on the held quantisers
            } else if (!calibrated(this_lambda, m, &lambda) && !outward(this_lambda, m, &lambda)) {
                break;
            }
            last_lambda_ = this_lambda;
            last_mse_ = m;
        }
        return best_.data ? ZEL_OK : finest(reachable);
    }

private:
    // A first slope from the model, which counts the coded channels' error
    // only; measuring corrects it.
    double first_slope(double aim = 0) const
    {
        if (aim <= 0)
            aim = goal_;
        double lo = std::log(lambda_floor), hi = std::log(lambda_ceiling);
        for (int i = 0; i < 48; i++) {
            const double mid = (lo + hi) / 2;
            if (p_.model_mse(std::exp(mid)) > aim)
                hi = mid;
            else
                lo = mid;
        }
        return std::exp(lo);
    }

    // One side only, before any quantisers are held: the model's error
    // scaled by what the last try measured over what it predicted (the
    // model misses the uncoded channels' share and the decoder's rounding,
    // by a factor that changes slowly with the slope).  False where that
    // does not move the right way.
    bool calibrated(double this_lambda, double m, double *lambda) const
    {
        if (base_.valid() || this_lambda <= 0)
            return false;
        const double predicted = p_.model_mse(this_lambda);
        if (!(predicted > 0) || !(m > 0))
            return false;
        const double l = first_slope(goal_ * 0.995 * predicted / m);
        if (m > goal_ ? !(l < this_lambda / 1.02) : !(l > this_lambda * 1.02))
            return false;
        *lambda = std::min(lambda_ceiling, std::max(lambda_floor, l));
        return true;
    }

    // One candidate at a slope (quantisers held once base is set), decoded
    // and measured into *mse; kept where it keeps the promise.
    zel_status try_slope(double lambda, double *mse)
    {
        state s = p_.evaluate(lambda, base_.valid() ? &base_ : nullptr);
        stream st;
        zel_status status = p_.write(s, st);
        if (status != ZEL_OK)
            return status;
        const double m = measure(job_, st);
        if (m < 0)
            return ZEL_OUT_OF_MEMORY;
        *mse = m;
        if (m <= goal_) {
            if (!best_.data || st.size < best_.size)
                best_.take(st);
            if (!met_.valid() || lambda > met_.lambda) {
                met_ = std::move(s);
                met_mse_ = m;
            }
        } else if (lambda != 0 && (!failed_.valid() || lambda < failed_.lambda)) {
            failed_ = std::move(s);
            failed_mse_ = m;
        }
        return ZEL_OK;
    }

    // The next slope between met and failed; false when the search ends.
    // *held: from now on met's quantisers are held.
    bool inside(int step, double *lambda, bool *held)
    {
        // A jump of the quantisers between them (close slopes, far sizes):
        // only holding the richer ones fixed gets inside it.
        const bool jump = failed_.lambda / met_.lambda < 1.05 && double(met_.bits) > 1.02 * double(failed_.bits);
        if (failed_.lambda / met_.lambda < 1.003 || jump) {
            if (base_.valid() || met_.lambda == 0)
                return false;
            base_ = met_;
            failed_ = state();
            *lambda = met_.lambda * 1.5;
            *held = true;
            return true;
        }
        // Secant on log error against log slope, kept inside the bracket.
        const double a = std::log(std::max(met_.lambda, lambda_floor)), b = std::log(failed_.lambda);
        const double ea = std::log(std::max(met_mse_, 1e-12)), eb = std::log(failed_mse_);
        double t = eb > ea && step % 2 ? (std::log(goal_ * 0.995) - ea) / (eb - ea) : 0.5;
        t = std::min(0.85, std::max(0.15, t));
        *lambda = std::exp(a + t * (b - a));
        return true;
    }

    // One side only: the error's slope against the slope's, from the last
    // two tries, extrapolated; false past the largest slope.
    bool outward(double this_lambda, double m, double *lambda) const
    {
        double slope = 1.0;
        if (last_lambda_ > 0 && this_lambda > 0 && last_lambda_ != this_lambda && last_mse_ != m)
            slope = std::log(last_mse_ / m) / std::log(last_lambda_ / this_lambda);
        slope = std::min(2.0, std::max(0.1, slope));
        double factor = std::pow(goal_ * 0.995 / m, 1 / slope);
        factor = met_.valid() ? std::min(16.0, std::max(1.25, factor)) : std::max(1 / 16.0, std::min(0.8, factor));
        *lambda = this_lambda * factor;
        if (*lambda >= lambda_ceiling)
            return false;
        if (*lambda < lambda_floor)
            *lambda = 0;  // the finest this set can do
        return true;
    }

    // Not met within the steps: the finest of the set, if it keeps it.
    zel_status finest(bool *reachable)
    {
        stream st;
        zel_status status = p_.write(p_.evaluate(0.0), st);
        if (status != ZEL_OK)
            return status;
        const double m = measure(job_, st);
        if (m >= 0 && m <= goal_)
            best_.take(st);
        else
            *reachable = false;
        return ZEL_OK;
    }

    const wv_effort_job &job_;
    picture_rdo &p_;
    const double goal_;
    stream &best_;
    // met: the largest slope that keeps the promise (smallest stream);
    // failed: the smallest that does not; base: quantisers held once the
    // promise lies inside one of their steps.
    state met_, failed_, base_;
    double met_mse_ = 0, failed_mse_ = 0;
    double last_lambda_ = 0, last_mse_ = 0;
};

// The smallest stream of one set that keeps the promise; *reachable false
// when even its finest does not.
zel_status target_on(const wv_effort_job &job, const wv_effort_set &set, double goal, stream &best, bool *reachable)
{
    const wv_synthesis_weights w;
    picture_rdo p(set, job.threads);
    if (!p.init(w))
        return ZEL_OUT_OF_MEMORY;
    return promise_search(job, p, goal, best).run(reachable);
}

// Where the defined allocation gives the better picture at the budget, its
// stream: at the rates where its exact error tables know better than the
// per-coefficient model (smooth pictures near YCbCr's ceiling), the effort
// encoder never gives less than effort 0.  out_mse: out's error if known, or -1.
// The defined allocation's stream for a budget, and its error once measured.
struct defined_stream {
    bool made = false;
    zel_status status = ZEL_OK;
    stream s;
    double mse = -1;
};

zel_status against_defined(const wv_effort_job &job, int64_t limit_bits, stream &out, double out_mse,
                           defined_stream *made = nullptr)
{
    stream d;
    double b = -1;
    if (made && made->made) {
        if (made->status != ZEL_OK)
            return made->status == ZEL_CANNOT_MEET_TARGET ? ZEL_OK : made->status;
        d.take(made->s);
        b = made->mse >= 0 ? made->mse : measure_all(job, d);
    } else {
        const zel_status ds = job.defined(limit_bits - job.set.header_bits, &d.data, &d.size);
        if (ds == ZEL_CANNOT_MEET_TARGET)
            return ZEL_OK;
        if (ds != ZEL_OK)
            return ds;
        b = measure_all(job, d);
    }
    // Short of the budget (a plateau of whole planes), a richer defined
    // stream cut to the budget: where the cut falls in the last planes coded,
    // the picture moves smoothly between the two.
    const int64_t used = static_cast<int64_t>(d.size) * 8;
    // The size promise first: a stream short of it does not compete.
    bool fills = double(used) >= 0.985 * double(limit_bits);
    // The next plateau may lie far above: the excess doubled until past it.
    for (int64_t extra = limit_bits - used; used < limit_bits - limit_bits / 64 && extra <= 4 * limit_bits;
         extra *= 2) {
        stream r;
        const zel_status rs = job.defined(limit_bits + extra - job.set.header_bits, &r.data, &r.size);
        if (rs != ZEL_OK && rs != ZEL_CANNOT_MEET_TARGET)
            return rs;
        if (rs != ZEL_OK)
            break;
        if (static_cast<int64_t>(r.size) * 8 > limit_bits) {
            cut(r, limit_bits);
            const double c = measure_all(job, r);
            if (c >= 0 && (b < 0 || c < b || !fills)) {
                d.take(r);
                b = c;
                fills = true;
            }
            break;
        }
    }
    if (!out.data) {
        out.take(d);
        return ZEL_OK;
    }
    if (!fills)
        return ZEL_OK;
    const double a = out_mse >= 0 ? out_mse : measure_all(job, out);
    if (b >= 0 && (a < 0 || b < a || (b == a && d.size < out.size)))
        out.take(d);
    return ZEL_OK;
}

// Budgets below the best stream found, filled by the budget search (whose
// streams are smaller at equal error than those of the search by decoding):
// a step down by the dB to spare, the slope of dB against log size learnt
// from a step that misses.
zel_status smaller_by_budget(const wv_effort_job &job, const wv_effort_set &set, double goal, stream &best)
{
    const wv_rdo_effort e = wv_rdo_effort_of(job.effort);
    if (!best.data || e.budget_tries == 0)
        return ZEL_OK;
    const double target = 10 * std::log10(65025.0 / goal);
    const auto db_of = [](double m) { return m > 0 ? 10 * std::log10(65025.0 / m) : 99.0; };
    double best_db = db_of(measure(job, best));
    double slope = 4.0;               // dB per e-fold of size until a miss tells
    double fails = -1, fails_db = 0;  // the largest log budget known to miss
    const auto learn = [&] {
        const double top = std::log(double(best.size));
        if (fails >= 0 && best_db > fails_db && top > fails)
            slope = std::min(20.0, std::max(1.0, (best_db - fails_db) / (top - fails)));
    };
    for (int t = 0; t < e.budget_tries; t++) {
        const double top = std::log(double(best.size));
        if (fails >= 0 && top - fails < 0.002)
            break;  // the miss and the best a few bytes apart
        // A step of at least 1 %: the budget search's stream is often that
        // much better at the size of the best so far.
        double x = top - std::max(0.01, (best_db - target - 0.02) / slope);
        if (fails >= 0) {
            // Between a miss and the best: the secant, kept off both ends.
            x = top - (best_db - target - 0.02) / slope;
            x = std::min(top - 0.1 * (top - fails), std::max(fails + 0.1 * (top - fails), x));
        }
        const int64_t bytes = static_cast<int64_t>(std::exp(x));
        if (bytes >= static_cast<int64_t>(best.size) || (fails >= 0 && x <= fails))
            break;
        stream c;
        bool whole = false;
        zel_status s = budget_on(job, set, bytes * 8, c, &whole, nullptr, false);
        if (s == ZEL_CANNOT_MEET_TARGET)
            break;
        if (s != ZEL_OK)
            return s;
        const double m = measure(job, c);
        if (m < 0)
            return ZEL_OUT_OF_MEMORY;
        if (m <= goal && c.size < best.size) {
            best.take(c);
            best_db = db_of(m);
            learn();
        } else if (m > goal) {
            // The budget asked, not the size given: a budget fills a little
            // less than itself, and the next one asked must lie above it.
            fails = std::log(double(bytes));
            fails_db = db_of(m);
            learn();
        }
    }
    return ZEL_OK;
}

}  // namespace

double wv_promise_mse(const zel_image *a, const zel_picture *b)
{
    const int n = a->channels;
    const bool alpha = n == 2 || n == 4;
    uint64_t colour = 0, extra = 0;
    for (int y = 0; y < a->height; y++) {
        const uint8_t *p = a->pixels + y * a->stride;
        const uint8_t *q = b->pixels + y * b->stride;
        for (int x = 0; x < a->width; x++)
            for (int k = 0; k < n; k++) {
                const int d = int(p[x * n + k]) - int(q[x * n + k]);
                (alpha && k == n - 1 ? extra : colour) += static_cast<uint64_t>(d * d);
            }
    }
    const double pixels = double(a->width) * a->height;
    if (!alpha)
        return double(colour) / (pixels * n);
    return std::max(double(colour) / (pixels * (n - 1)), double(extra) / pixels);
}

zel_status wv_effort_budget(const wv_effort_job &job, int64_t limit_bits, uint8_t **data, size_t *size)
{
    const wv_rdo_effort e = wv_rdo_effort_of(job.effort);
    stream out;
    bool whole = false;
    double known = -1;  // the stream's error where the search decoded it
    zel_status s = budget_on(job, job.set, limit_bits, out, &whole, &known);
    if (s != ZEL_OK && s != ZEL_CANNOT_MEET_TARGET)
        return s;
    // Near lossless the colour conversion's rounding caps what YCbCr can
    // give; the channels as they are may fit whole, or fill the rest.
    // Near YCbCr's ceiling (a picture above 46 dB) the channels as they are
    // often do better at the same size.
    double ycc_mse = -1;
    defined_stream defined;
    if (s == ZEL_OK && !whole && e.try_raw && job.set.ycbcr && job.raw) {
        if (job.defined) {
            // The defined stream competes below: both decoded at once.
            defined.made = true;
            defined.status = job.defined(limit_bits - job.set.header_bits, &defined.s.data, &defined.s.size);
            if (defined.status != ZEL_OK && defined.status != ZEL_CANNOT_MEET_TARGET)
                return defined.status;
        }
        if (known >= 0) {
            ycc_mse = known;
            if (defined.s.data)
                defined.mse = measure_all(job, defined.s);
        } else if (defined.s.data) {
            measure_two(job, out, defined.s, &ycc_mse, &defined.mse);
        } else {
            ycc_mse = measure_all(job, out);
        }
    }
    const bool near = ycc_mse >= 0 && ycc_mse < wv_psnr_to_mse(46.0f);
    // The channels as they are may fit whole below YCbCr's finest (a picture
    // of few colours: down to a third of it), and lossless is then what the
    // budget gives: their lossless length decides, where the budget is not
    // far below YCbCr's finest.
    int64_t ycc_finest = 0, ycc_least = 0;
    length_bounds(job.set, &ycc_finest, &ycc_least);
    bool may_fit_whole = false;
    if (s == ZEL_OK && !whole && !near && job.set.ycbcr && job.raw && job.raw_finest && 4 * limit_bits >= ycc_finest) {
        zel_status fs = ZEL_OK;
        const int64_t raw_bits = job.raw_finest(&fs);
        if (fs != ZEL_OK)
            return fs;
        may_fit_whole = raw_bits >= 0 && raw_bits <= limit_bits;
    }
    if (job.set.ycbcr && job.raw && s == ZEL_OK && (whole || near || may_fit_whole)) {
        // Where YCbCr's finest is below the budget, the channels as they are
        // fill it (or fit whole): the size promise holds up to lossless.
        zel_status rs = ZEL_OK;
        const wv_effort_set *raw = job.raw(&rs);
        if (!raw && rs != ZEL_OK)
            return rs;
        if (raw) {
            stream other;
            bool raw_whole = false;
            rs = budget_on(job, *raw, limit_bits, other, &raw_whole);
            if (rs != ZEL_OK && rs != ZEL_CANNOT_MEET_TARGET)
                return rs;
            if (rs == ZEL_CANNOT_MEET_TARGET && whole && double(out.size) * 8 < 0.985 * double(limit_bits)) {
                // Not even the channels' lowest bands fit (a picture of a
                // pixel or two across), and YCbCr's whole stream is short of
                // the budget: the channels as they are, cut to it, fill it.
                rs = budget_on(job, *raw, INT64_MAX / 2, other, &raw_whole);
                if (rs != ZEL_OK && rs != ZEL_CANNOT_MEET_TARGET)
                    return rs;
                if (rs == ZEL_OK) {
                    cut(other, limit_bits);
                    raw_whole = false;
                }
            }
            if (rs == ZEL_OK) {
                const double a = ycc_mse >= 0 ? ycc_mse : measure_all(job, out), b = measure_all(job, other);
                // Lossless wins outright, and so does filling the budget
                // where YCbCr could not; else the better picture.
                if (raw_whole || whole || (b >= 0 && a >= 0 && b <= a)) {
                    out.take(other);
                    ycc_mse = b;  // the error of what out now holds
                    s = ZEL_OK;
                }
            }
        }
    }
    if (s != ZEL_OK && s != ZEL_CANNOT_MEET_TARGET)
        return s;
    if (job.defined && !whole) {
        zel_status ds = against_defined(job, limit_bits, out, s == ZEL_OK && !whole && !near ? ycc_mse : -1, &defined);
        if (ds != ZEL_OK)
            return ds;
        s = out.data ? ZEL_OK : ZEL_CANNOT_MEET_TARGET;
    }
    if (s != ZEL_OK)
        return s;
    *data = out.data;
    *size = out.size;
    out.data = nullptr;
    return ZEL_OK;
}

zel_status wv_effort_target(const wv_effort_job &job, double goal, uint8_t **data, size_t *size)
{
    stream best;
    const wv_effort_set *best_set = &job.set;
    bool reachable = false;
    zel_status s = target_on(job, job.set, goal, best, &reachable);
    if (s != ZEL_OK)
        return s;
    const wv_rdo_effort e = wv_rdo_effort_of(job.effort);
    // Above what YCbCr's rounding allows, or close to it, the channels as
    // they are: they reach any promise, up to lossless.
    const bool high = goal < wv_psnr_to_mse(46.0f);
    if (job.set.ycbcr && job.raw && (!reachable || (high && e.try_raw))) {
        zel_status rs = ZEL_OK;
        const wv_effort_set *raw = job.raw(&rs);
        if (!raw)
            return rs != ZEL_OK ? rs : ZEL_CANNOT_MEET_TARGET;
        stream other;
        bool raw_reachable = false;
        rs = target_on(job, *raw, goal, other, &raw_reachable);
        if (rs != ZEL_OK)
            return rs;
        if (other.data && (!best.data || other.size < best.size)) {
            best.take(other);
            best_set = raw;
        }
    }
    bool defined_may_win = true;
    if (job.defined_target && job.defined && best.data) {
        // The defined stream of the best's size: where even it misses the
        // promise, none smaller keeps it (its error grows as its budget
        // shrinks), and the defined encoder's own search is spared.
        stream probe;
        s = job.defined(static_cast<int64_t>(best.size) * 8 - job.set.header_bits, &probe.data, &probe.size);
        if (s != ZEL_OK && s != ZEL_CANNOT_MEET_TARGET)
            return s;
        const double m = probe.data ? measure(job, probe) : -1;
        defined_may_win = m >= 0 && m <= goal;
        if (defined_may_win && probe.size < best.size) {
            best.take(probe);
            best_set = &job.set;
        }
    }
    if (job.defined_target && defined_may_win) {
        // The defined encoder's own search: its stream where it is smaller.
        stream d;
        s = job.defined_target(goal, &d.data, &d.size);
        if (s != ZEL_OK && s != ZEL_CANNOT_MEET_TARGET)
            return s;
        if (d.data && (!best.data || d.size < best.size)) {
            best.take(d);
            best_set = &job.set;
        }
    }
    s = smaller_by_budget(job, *best_set, goal, best);
    if (s != ZEL_OK)
        return s;
    if (!best.data)
        return ZEL_CANNOT_MEET_TARGET;
    *data = best.data;
    *size = best.size;
    best.data = nullptr;
    return ZEL_OK;
}
