// Channel analysis: transform a padded plane, store its coefficients in
// storage order, and give every block a table of code lengths and estimated
// errors for each number of dropped bit-planes.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "internal.h"
#include "level_scratch.h"
#include "parallel.h"

namespace {

constexpr float smallest_normal = 1.1754944e-38f;

void free_blocks(wv_block *blocks, int count)
{
    if (!blocks)
        return;
    for (int b = 0; b < count; b++)
        std::free(blocks[b].costs);
    std::free(blocks);
}

void free_channel(wv_channel *ch, bool free_lists)
{
    free_blocks(ch->blocks, ch->block_count);
    if (free_lists)
        wv_free_index_lists(ch->index_lists, ch->levels);
    std::free(ch->coefficients);
    std::free(ch);
}

// Fills one block's cost table; false on exhausted memory.
// A cancellable analysis also stops (false, *cancelled set) when progress
// returns non-zero.
// The last block frees the transformed plane (work) once its errors are
// known, so that the plane and the scratch of its code lengths are not held
// together.
// known: the block's code lengths (cum) and exact errors, already found.
bool fill_costs(wv_channel *ch, int b, int16_t *&work, wv_estimate estimate, int64_t *cum, int &step, int last_step,
                wv_progress_fn progress, void *user, bool *cancelled, const double *known = nullptr)
{
    wv_block &blk = ch->blocks[b];
    const int16_t *c = ch->coefficients + blk.start;
    const int level = ch->levels + 1 - b;
    double found[33];
    const double *exact = known ? known : found;
    if (!known && estimate == wv_estimate::exact && blk.max_quantiser > 0 &&
        !wv_exact_errors(work, ch->width, ch->real_width, ch->height, ch->real_height, level, blk.max_quantiser, found))
        return false;
    if (b == ch->levels) {
        std::free(work);
        work = nullptr;
    }
    if (!known && blk.planes > 0)
        wv_plane_costs(c, blk.count, blk.planes, cum);
    for (int q = 0; q <= blk.max_quantiser; q++) {
        wv_cost &cost = blk.costs[q];
        // The record holds an int; a longer code is marked as too long to count.
        const int64_t bits = q == blk.planes ? 4 : cum[blk.planes - q - 1];
        cost.bits = bits >= wv_uncounted_bits ? wv_uncounted_bits : static_cast<int>(bits);
        float error = 0.0f;
        if (q > 0) {
            error = static_cast<float>(estimate == wv_estimate::approximate ? wv_approx_error(q) : exact[q]);
            // Errors strictly increase with q, which the searches rely on.
            const float prev = blk.costs[q - 1].error;
            const float bump = prev != 0.0f ? prev * 1.0000001f : smallest_normal;
            if (!(error > bump))
                error = bump;
        }
        cost.error = error;
        if (progress && progress(step, last_step, user) != 0 && cancelled) {
            *cancelled = true;
            return false;
        }
        step++;
    }
    return true;
}

// The finest level's cells inside the picture, in storage order (z-order):
// at(place) with place = the cell's sample (2x, 2y) of the W-wide plane.
struct finest_walk {
    const wv_level_grid &g;
    wv_zorder_tables z;
    // The bits of a cell's number add fixed bits to x and y, so a run of 256
    // cells is its lowest byte's pattern moved by the rest: placed whole when
    // all of it is inside, cell by cell at the picture's edges.
    size_t low[256];
    int reach_x = 0, reach_y = 0;

    finest_walk(const wv_level_grid &grid, int W) : g(grid), z(grid.gw, grid.gh)
    {
        for (int v = 0; v < 256; v++) {
            low[v] = 2 * (z.x[0][v] + static_cast<size_t>(W) * z.y[0][v]);
            reach_x = z.x[0][v] > reach_x ? z.x[0][v] : reach_x;
            reach_y = z.y[0][v] > reach_y ? z.y[0][v] : reach_y;
        }
    }

    // Cells [from, to) of z-order, from a multiple of 256; returns how many
    // of them are inside.
    template <typename At> size_t walk(int W, size_t from, size_t to, At at) const
    {
        size_t inside = 0;
        for (size_t i = from; i < to; i += 256) {
            const uint32_t hi = static_cast<uint32_t>(i);
            const int x0 = z.x[1][(hi >> 8) & 255] | z.x[2][(hi >> 16) & 255] | z.x[3][hi >> 24];
            const int y0 = z.y[1][(hi >> 8) & 255] | z.y[2][(hi >> 16) & 255] | z.y[3][hi >> 24];
            const size_t base = 2 * (static_cast<size_t>(x0) + static_cast<size_t>(W) * static_cast<size_t>(y0));
            const int run = to - i < 256 ? static_cast<int>(to - i) : 256;
            if (x0 + reach_x <= g.ex && y0 + reach_y <= g.ey) {
                for (int v = 0; v < run; v++)
                    at(base + low[v]);
                inside += static_cast<size_t>(run);
            } else {
                for (int v = 0; v < run; v++)
                    if ((x0 | z.x[0][v]) <= g.ex && (y0 | z.y[0][v]) <= g.ey) {
                        at(base + low[v]);
                        inside++;
                    }
            }
        }
        return inside;
    }
};

template <typename At> size_t walk_finest(const wv_level_grid &g, int W, At at)
{
    return finest_walk(g, W).walk(W, 0, g.cells(), at);
}

// The coefficients in storage order while the finest level's index list,
// the largest, is not filled yet (that waits until the plane is freed): the
// coarser levels by their lists, the finest level's cells walked in the
// order that list gives.  On the workers: the coarser levels as one task,
// the finest in parts of z-order, each written after the inside cells of
// those before it (counted first).
bool gather_before_finest_list(const int16_t *plane, int W, int real_width, int H, int real_height, int L, int ll_count,
                               wv_index_list *const *lists, int16_t *out, wv_workers *workers)
{
    constexpr size_t part_min = size_t(1) << 14;  // cells
    constexpr int max_parts = 64;
    const wv_level_grid g = wv_grid_of_level(W, real_width, H, real_height, 1, 0);
    size_t coarse = static_cast<size_t>(ll_count);
    for (int b = 1; b <= L - 1; b++)
        coarse += 3 * (static_cast<size_t>(W) >> (L + 1 - b)) * (static_cast<size_t>(H) >> (L + 1 - b));
    const size_t cells = g.cells();
    const size_t runs = (cells + 255) / 256;
    int parts = 4 * wv_thread_count(workers);
    parts = parts < max_parts ? parts : max_parts;
    if (static_cast<size_t>(parts) > cells / part_min)
        parts = static_cast<int>(cells / part_min);
    if (parts < 1 || wv_thread_count(workers) < 2)
        parts = 1;
    std::unique_ptr<finest_walk> fw(new (std::nothrow) finest_walk(g, W));
    if (!fw)
        return false;
    size_t from[max_parts + 1], before[max_parts + 1];
    for (int p = 0; p <= parts; p++)
        from[p] = p == parts ? cells : 256 * (runs * static_cast<size_t>(p) / static_cast<size_t>(parts));
    before[0] = 0;
    if (parts > 1) {
        wv_parallel(workers, parts,
                    [&](int p, int) { before[p + 1] = fw->walk(W, from[p], from[p + 1], [](size_t) {}); });
        for (int p = 1; p <= parts; p++)
            before[p] += before[p - 1];
    }
    int16_t *finest = out + coarse;
    wv_parallel(workers, parts + 1, [&](int i, int) {
        if (i == 0) {
            wv_gather_levels(plane, W, H, L, ll_count, lists, L - 1, out);
            return;
        }
        const int p = i - 1;
        int16_t *o = finest + 3 * before[p];
        const size_t inside = fw->walk(W, from[p], from[p + 1], [&](size_t at) {
            const int16_t *q = plane + at;
            *o++ = q[1];
            *o++ = q[W];
            *o++ = q[W + 1];
        });
        if (p == parts - 1)
            std::memset(o, 0, 3 * (cells - before[p] - inside) * sizeof(int16_t));
    });
    return true;
}

// The finest level's index list into list (room for its cells + 1 ints),
// as wv_build_index_list makes it.
void fill_finest_list(int W, int real_width, int H, int real_height, wv_index_list *list)
{
    const wv_level_grid g = wv_grid_of_level(W, real_width, H, real_height, 1, 0);
    int *out = list + 1;
    list[0] = static_cast<int>(walk_finest(g, W, [&](size_t at) { *out++ = static_cast<int>(at); }));
    const int full_rows = g.gh < g.ey + 1 ? g.gh : g.ey + 1;
    for (int y = 0; y < full_rows; y++)
        for (int x = g.ex + 1; x < g.gw; x++)
            *out++ = 2 * (x + W * y);
    for (int y = g.ey + 1; y < g.gh; y++)
        for (int x = 0; x < g.gw; x++)
            *out++ = 2 * (x + W * y);
}

// A block this long has its code lengths found in pieces beside each other:
// on one task they would be the analysis' longest.
constexpr int piece_min = 1 << 15;
constexpr int max_pieces = 32;

// The pieces of the blocks split so; false on exhausted memory.
struct block_pieces {
    int count = 0;
    int starts[max_pieces + 1];
    wv_piece_plane *planes = nullptr;  // count x the block's planes

    ~block_pieces() { std::free(planes); }
    bool split(const wv_block &blk, int threads)
    {
        const int chunks = (blk.count + 63) / 64;
        int p = 2 * threads;
        p = p < max_pieces ? p : max_pieces;
        p = p < blk.count / piece_min ? p : blk.count / piece_min;
        if (threads < 2 || p < 2 || blk.planes < 1)
            return true;
        planes = static_cast<wv_piece_plane *>(
            std::malloc(static_cast<size_t>(p) * static_cast<size_t>(blk.planes) * sizeof(wv_piece_plane)));
        if (!planes)
            return false;
        count = p;
        for (int i = 0; i < p; i++)
            starts[i] = 64 * static_cast<int>(static_cast<int64_t>(chunks) * i / p);
        starts[p] = blk.count;
        return true;
    }
};

// Every block's code lengths and exact errors at once on the workers: a task
// per block's lengths (per piece of a long one) and per part of a level's
// stripes (which reads the part's details once for all of its quantisers;
// a level of fewer stripes than threads also in groups of quantisers), the
// longest first.  False on exhausted memory.
bool costs_in_parallel(const wv_channel *ch, const int16_t *work, wv_estimate estimate, wv_workers *workers,
                       int64_t (*cum)[32], double (*exact)[33])
{
    constexpr int max_parts = 64;
    struct task {
        int b, lo, hi;  // lo = 0: the block's code lengths (piece hi, or all with no pieces)
        int part;       // of the stripes, for the errors
    };
    // Where a level's error parts begin: stripes and quantisers.
    struct level_parts {
        int count = 0, groups = 0;
        int from[max_parts + 1] = {};
        std::unique_ptr<double[]> sums;  // part after part, each q = 1 .. max_q
    };
    task tasks[wv_max_blocks * (max_parts + 1) + max_pieces * wv_max_blocks];
    block_pieces pieces[wv_max_blocks];
    level_parts parts[wv_max_blocks];
    int count = 0;
    const int L = ch->levels;
    const int threads = wv_thread_count(workers);
    const int W = ch->width, H = ch->height, rw = ch->real_width, rh = ch->real_height;
    // Finest first: its tasks are the longest.
    for (int b = L; b >= 0; b--) {
        const wv_block &blk = ch->blocks[b];
        if (!pieces[b].split(blk, threads))
            return false;
        for (int p = 0; p < pieces[b].count; p++)
            tasks[count++] = {b, 0, p, 0};
        if (blk.planes > 0 && pieces[b].count == 0)
            tasks[count++] = {b, 0, -1, 0};
        const int q_count = estimate == wv_estimate::exact ? blk.max_quantiser : 0;
        if (q_count == 0)
            continue;
        level_parts &lp = parts[b];
        const int stripes = wv_exact_error_stripes(W, rw, H, rh, L + 1 - b);
        int n = 2 * threads < max_parts ? 2 * threads : max_parts;
        n = n < stripes ? n : (stripes > 0 ? stripes : 1);
        int groups = n >= threads ? 1 : (threads + n - 1) / n;
        groups = groups < q_count ? groups : q_count;
        if (n * groups > max_parts)
            groups = max_parts / n;
        lp.count = n;
        lp.groups = groups;
        for (int p = 0; p <= n; p++)
            lp.from[p] = static_cast<int>(static_cast<int64_t>(stripes) * p / n);
        lp.sums.reset(new (std::nothrow) double[static_cast<size_t>(n) * static_cast<size_t>(q_count)]);
        if (!lp.sums)
            return false;
        for (int p = 0; p < n; p++)
            for (int g = 0; g < groups; g++)
                tasks[count++] = {b, 1 + g * q_count / groups, (g + 1) * q_count / groups, p};
    }
    std::atomic<bool> ok{true};
    wv_parallel(workers, count, [&](int i, int) {
        const task t = tasks[i];
        const wv_block &blk = ch->blocks[t.b];
        const int16_t *c = ch->coefficients + blk.start;
        const block_pieces &bp = pieces[t.b];
        if (t.lo == 0 && t.hi < 0) {
            wv_plane_costs(c, blk.count, blk.planes, cum[t.b]);
        } else if (t.lo == 0) {
            wv_plane_pieces(c + bp.starts[t.hi], bp.starts[t.hi + 1] - bp.starts[t.hi], blk.planes,
                            bp.planes + static_cast<size_t>(t.hi) * blk.planes);
        } else {
            const level_parts &lp = parts[t.b];
            double *sums = lp.sums.get() + static_cast<size_t>(t.part) * blk.max_quantiser + (t.lo - 1);
            if (!wv_exact_error_part(work, W, rw, H, rh, L + 1 - t.b, t.lo, t.hi, lp.from[t.part], lp.from[t.part + 1],
                                     sums))
                ok = false;
        }
    });
    for (int b = 0; b <= L; b++)
        if (pieces[b].count > 0)
            wv_join_plane_pieces(ch->coefficients + ch->blocks[b].start, pieces[b].starts, pieces[b].count,
                                 ch->blocks[b].planes, pieces[b].planes, cum[b]);
    for (int b = 0; ok && b <= L; b++)
        if (parts[b].count > 0 && !wv_exact_errors_join(work, W, rw, H, rh, L + 1 - b, 1, ch->blocks[b].max_quantiser,
                                                        parts[b].sums.get(), parts[b].count, exact[b]))
            ok = false;
    return ok;
}

}  // namespace

namespace {

// A channel being made: freed with what it owns unless it is handed out.
struct channel_under_way {
    wv_channel *ch = nullptr;
    bool own_lists = false;
    int16_t *work = nullptr;  // the transformed plane, while the estimate reads it
    ~channel_under_way()
    {
        std::free(work);
        if (ch)
            free_channel(ch, own_lists);
    }
    wv_channel *release()
    {
        wv_channel *c = ch;
        ch = nullptr;
        return c;
    }
};

// The index lists: the image's shared ones, or new ones.  The finest level's
// list is as large as a quarter of the plane in ints: it is filled after the
// plane is freed, not while plane and coefficients are both held
// (*finest_later).
bool attach_index_lists(channel_under_way &u, wv_index_list ***shared_slot, bool *finest_later)
{
    wv_channel *ch = u.ch;
    const int W = ch->width, H = ch->height, L = ch->levels;
    *finest_later = false;
    if (shared_slot && *shared_slot) {
        ch->index_lists = *shared_slot;
        return true;
    }
    if (W <= 2 || H <= 2)
        return true;
    if (L < 2) {
        ch->index_lists = wv_build_index_lists(W, ch->real_width, H, ch->real_height, L, 0);
        u.own_lists = ch->index_lists != nullptr;
        return u.own_lists;
    }
    ch->index_lists = static_cast<wv_index_list **>(std::calloc(static_cast<size_t>(L), sizeof(wv_index_list *)));
    if (!ch->index_lists)
        return false;
    u.own_lists = *finest_later = true;
    // Its room is taken now, untouched (so not resident) until it is filled.
    const size_t finest_cells = static_cast<size_t>(W / 2) * static_cast<size_t>(H / 2);
    ch->index_lists[L - 1] = static_cast<wv_index_list *>(wv_alloc_large((finest_cells + 1) * sizeof(int)));
    if (!ch->index_lists[L - 1])
        return false;
    for (int n = 2; n <= L; n++) {
        ch->index_lists[L - n] = wv_build_index_list(W, ch->real_width, H, ch->real_height, n, 0);
        if (!ch->index_lists[L - n])
            return false;
    }
    return true;
}

// Every block's largest magnitude, long blocks in parts on the workers.
void block_magnitudes(wv_channel *ch, wv_workers *workers)
{
    constexpr int parts = 64;  // at most, of a block
    struct task {
        int b, from, to;
    };
    task tasks[wv_max_blocks * (parts + 1)];
    int found[wv_max_blocks * (parts + 1)];
    int count = 0;
    for (int b = ch->levels; b >= 0; b--) {
        const int n = ch->blocks[b].count;
        const int part = n / parts >= (1 << 18) ? n / parts + 1 : 1 << 18;
        for (int from = 0; from < n || from == 0; from += part)
            tasks[count++] = {b, from, n - from < part ? n : from + part};
    }
    wv_parallel(workers, count, [&](int i, int) {
        const task &t = tasks[i];
        found[i] = wv_max_magnitude(ch->coefficients + ch->blocks[t.b].start + t.from, t.to - t.from);
    });
    for (int b = 0; b <= ch->levels; b++)
        ch->blocks[b].max_magnitude = 0;
    for (int i = 0; i < count; i++) {
        wv_block &blk = ch->blocks[tasks[i].b];
        blk.max_magnitude = found[i] > blk.max_magnitude ? found[i] : blk.max_magnitude;
    }
}

// Every block's place, magnitude and room for its cost table; the number of
// table entries in all.  False on exhausted memory.
bool describe_blocks(wv_channel *ch, wv_estimate estimate, bool finest_later, int *entries, wv_workers *workers)
{
    const int W = ch->width, H = ch->height, L = ch->levels;
    *entries = 0;
    for (int b = 0; b <= L; b++) {
        wv_block &blk = ch->blocks[b];
        if (b == 0) {
            blk.start = 0;
            blk.count = L == 0 ? ch->size : ch->ll_count;
        } else {
            blk.start = ch->ll_count << (2 * (b - 1));
            blk.count =
                finest_later && b == L
                    ? 3 * static_cast<int>(wv_grid_of_level(W, ch->real_width, H, ch->real_height, 1, 0).inside())
                    : 3 * ch->index_lists[b - 1][0];
        }
    }
    block_magnitudes(ch, workers);
    for (int b = 0; b <= L; b++) {
        wv_block &blk = ch->blocks[b];
        blk.planes = wv_log2i(blk.max_magnitude);
        blk.max_quantiser = (b == 0 || estimate == wv_estimate::lossless) ? 0 : blk.planes;
        blk.costs = static_cast<wv_cost *>(std::calloc(static_cast<size_t>(blk.max_quantiser + 1), sizeof(wv_cost)));
        if (!blk.costs)
            return false;
        *entries += blk.max_quantiser + 1;
    }
    return true;
}

// The cost tables of every block, on the workers where there are some; the
// last one frees the plane.
bool fill_all_costs(wv_channel *ch, int16_t *&work, wv_estimate estimate, int entries, wv_progress_fn progress,
                    void *user, bool *cancelled, wv_workers *workers)
{
    int step = 0;
    if (wv_thread_count(workers) > 1) {
        int64_t cums[wv_max_blocks][32];
        double exact[wv_max_blocks][33] = {};
        bool ok = costs_in_parallel(ch, work, estimate, workers, cums, exact);
        for (int b = 0; ok && b <= ch->levels; b++)
            ok = fill_costs(ch, b, work, estimate, cums[b], step, entries - 1, progress, user, cancelled, exact[b]);
        return ok;
    }
    int64_t cum[32];
    for (int b = 0; b <= ch->levels; b++)
        if (!fill_costs(ch, b, work, estimate, cum, step, entries - 1, progress, user, cancelled))
            return false;
    return true;
}

}  // namespace

wv_channel *wv_analyse_channel(int real_width, int real_height, const int16_t *samples, wv_estimate estimate,
                               wv_index_list ***shared_slot, wv_progress_fn progress, void *user, bool *cancelled,
                               wv_workers *workers, int16_t *scratch)
{
    channel_under_way u;
    u.work = scratch;  // ours from here, whatever happens
    if (real_width < 1 || real_height < 1 || !samples)
        return nullptr;
    if (real_width > wv_max_side || real_height > wv_max_side)
        return nullptr;

    wv_channel *ch = u.ch = static_cast<wv_channel *>(std::calloc(1, sizeof(wv_channel)));
    if (!ch)
        return nullptr;
    ch->real_width = real_width;
    ch->real_height = real_height;
    ch->width = wv_padded_size(real_width);
    ch->height = wv_padded_size(real_height);
    ch->size = ch->width * ch->height;
    ch->levels = wv_levels(ch->width, ch->height);
    const int W = ch->width, H = ch->height, L = ch->levels;
    const size_t size = static_cast<size_t>(ch->size);

    bool finest_later = false;
    if (!attach_index_lists(u, shared_slot, &finest_later))
        return nullptr;
    if (!u.work)
        u.work = static_cast<int16_t *>(wv_alloc_large(size * sizeof(int16_t)));
    ch->coefficients = static_cast<int16_t *>(wv_alloc_large(size * sizeof(int16_t)));
    ch->block_count = L + 1;
    ch->blocks = static_cast<wv_block *>(std::calloc(static_cast<size_t>(L + 1), sizeof(wv_block)));
    if (!u.work || !ch->coefficients || !ch->blocks)
        return nullptr;

    if (u.work != samples)
        std::memcpy(u.work, samples, size * sizeof(int16_t));
    if (!wv_forward_transform(u.work, W, H, L, wv_dsp_get(), workers))
        return nullptr;
    ch->ll_count = (W >> L) * (H >> L);
    if (finest_later) {
        if (!gather_before_finest_list(u.work, W, real_width, H, real_height, L, ch->ll_count, ch->index_lists,
                                       ch->coefficients, workers))
            return nullptr;
    } else
        wv_gather_coefficients(u.work, W, H, L, ch->ll_count, ch->index_lists, ch->coefficients);
    ch->best_error = wv_error_ceiling;
    if (estimate != wv_estimate::exact) {
        // Only the exact estimate reads the plane after the gather.
        std::free(u.work);
        u.work = nullptr;
    }

    int entries = 0;
    if (!describe_blocks(ch, estimate, finest_later, &entries, workers) ||
        !fill_all_costs(ch, u.work, estimate, entries, progress, user, cancelled, workers))
        return nullptr;
    std::free(u.work);
    u.work = nullptr;
    if (finest_later)
        fill_finest_list(W, real_width, H, real_height, ch->index_lists[L - 1]);
    if (u.own_lists && shared_slot)
        *shared_slot = ch->index_lists;
    return u.release();
}

extern "C" {

wv_channel *wv_init_channel(int real_width, int real_height, const int16_t *samples, int mode,
                            wv_index_list ***shared_slot, wv_progress_fn progress, void *user)
{
    const wv_level_scratch_scope scratch;
    return wv_analyse_channel(real_width, real_height, samples, wv_estimate_of_mode(mode), shared_slot, progress, user,
                              nullptr);
}

void wv_done_channel(wv_channel *channel, int free_lists)
{
    if (!channel)
        return;
    free_channel(channel, free_lists != 0);
}

}  // extern "C"
