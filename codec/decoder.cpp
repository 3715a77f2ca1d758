// ZEL decoder: header, block decoding in stream order, placement level by
// level and the inverse transform.  Missing bits read as 0, so any
// prefix of a stream decodes.
#include <cstdlib>
#include <cstring>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "bitstream.h"
#include "decoder_kernels.h"
#include "header_fields.h"
#include "internal.h"
#include "parallel.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

constexpr uint16_t sign_bit = 0x8000;

// Memory a decode may use for its scratch: the caller's output, written
// only once the planes are done (its pages are then touched once for both).
class borrowed_memory {
public:
    borrowed_memory(void *data, size_t bytes) : at_(static_cast<char *>(data)), left_(data ? bytes : 0) {}
    // bytes of it, 64-byte aligned, or null where they do not fit.
    void *take(size_t bytes)
    {
        const size_t skip = (64 - reinterpret_cast<uintptr_t>(at_) % 64) % 64;
        if (left_ < skip || left_ - skip < bytes)
            return nullptr;
        void *p = at_ + skip;
        at_ += skip + bytes;
        left_ -= skip + bytes;
        return p;
    }

private:
    char *at_;
    size_t left_;
};

// The band buffers of the levels placed by bands, kept from one level and
// channel to the next so that each does not take fresh pages.
struct band_memory {
    int16_t *data = nullptr;
    size_t bytes = 0;
    band_memory() = default;
    band_memory(const band_memory &) = delete;
    band_memory &operator=(const band_memory &) = delete;
    ~band_memory() { std::free(data); }
    // At least `want` bytes, or null on exhausted memory.
    int16_t *get(size_t want)
    {
        if (bytes < want) {
            std::free(data);
            data = static_cast<int16_t *>(std::malloc(want));
            bytes = data ? want : 0;
        }
        return data;
    }
};

// Buffers of the placement, shared by the channels, which are finished one
// after another.  The coarse levels' planes lie in the bitmaps' buffer when
// it is large enough: they are done with before the finest block is read.
struct scratch_buffers {
    uint64_t *work = nullptr;                  // a block's bitmaps
    int16_t *coarse[2] = {nullptr, nullptr};   // level n's compact plane in coarse[n & 1]
    int16_t *own_coarse = nullptr;             // their own buffer, where they have one
    int16_t *ordered = nullptr;                // the finest level's approximation, in storage order
    int16_t *halves = nullptr;                 // one row's halves per thread for the inverse transform
    band_memory bands;                         // of the levels placed by bands
    bool borrowed[3] = {false, false, false};  // work, own_coarse, ordered: not ours to free or give back
    ~scratch_buffers()
    {
        if (!borrowed[0])
            std::free(work);
        if (!borrowed[1])
            std::free(own_coarse);
        if (!borrowed[2])
            std::free(ordered);
        std::free(halves);
    }
};

// From the borrowed memory where it fits, or a buffer of its own.
template <typename T> T *scratch(borrowed_memory &from, size_t bytes, bool *borrowed)
{
    void *p = from.take(bytes);
    *borrowed = p != nullptr;
    return static_cast<T *>(p ? p : wv_alloc_large(bytes));
}

// Whether pages can be given back here (elsewhere, e.g. in WebAssembly, the
// steps that would give them are left out).
#if defined(__linux__) && defined(MADV_DONTNEED)
constexpr bool pages_go_back = true;
#else
constexpr bool pages_go_back = false;
#endif

// Gives the whole pages inside [from, to) back to the system: the bitmaps of
// the finest block are dropped as the plane fills, so that the two never
// take their full size at once.  Their contents read as 0 afterwards.
void release_pages(const void *from, const void *to)
{
#if defined(__linux__) && defined(MADV_DONTNEED)
    const uintptr_t page = 4096;
    const uintptr_t a = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
    const uintptr_t b = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
    if (b > a)
        madvise(reinterpret_cast<void *>(a), b - a, MADV_DONTNEED);  // advice only
#else
    (void)from;
    (void)to;
#endif
}

// Cells of a level placed by one piece on the workers: a multiple of four,
// 3072 coefficients, 48 bitmap words.
constexpr size_t piece_cells = 1024;

// A level's cells from `from` on in pieces of piece_cells on the workers, or
// false (nothing done) where the walk cannot go to a piece's start.
// place(walk, first, count) places count cells from cell first on.
template <typename Place>
bool place_in_pieces(wv_workers *workers, const wv_level_walk &start, size_t from, size_t cells, Place place)
{
    if (wv_thread_count(workers) < 2 || cells <= from + piece_cells || from % piece_cells != 0)
        return false;
    wv_level_walk probe = start;
    if (!probe.seek(from))
        return false;
    const int pieces = static_cast<int>((cells - from + piece_cells - 1) / piece_cells);
    wv_parallel(workers, pieces, [&](int i, int) {
        wv_level_walk walk = start;
        const size_t first = from + static_cast<size_t>(i) * piece_cells;
        walk.seek(first);
        place(walk, first, cells - first < piece_cells ? cells - first : piece_cells);
    });
    return true;
}

// What the steps of one decode share.
struct decode_context {
    const wv_level_grid *grids;  // level n's at grids[n]
    int levels, W, H;
    const wv_dsp &dsp;
    wv_workers *workers;
    size_t quarter() const { return static_cast<size_t>(W / 2) * static_cast<size_t>(H / 2); }
};

// A level with every cell coded (the finest of a channel, or a coarse one),
// placed, lifted and finished a band of 32 rows at a time while it is in the
// cache, instead of three passes over the plane.  A band's columns need two rows on either
// side as they were before lifting: the band buffers hold them around it.
// Runs of bands go to the workers, each placing the band before its run
// for those rows.  Only levels made of whole squares of 16 x 16 cells, one
// run of storage order each.
class level_bands {
public:
    static constexpr int band_rows = 32;
#if defined(__wasm__)
    // The page's download has a budget; its decoder keeps the passes.
    static constexpr bool wanted = false;
#else
    static constexpr bool wanted = true;
#endif

    level_bands(const wv_level_grid &g, band_memory &memory) : g_(g), z_(g.gw, g.gh), memory_(memory) {}

    bool usable() const
    {
        if (g_.gw % 16 != 0 || g_.gh % 16 != 0 || g_.ex < g_.gw - 1 || g_.ey < g_.gh - 1)
            return false;
        // The lowest byte of a cell's number is its place in a 16 x 16
        // square, x first: quad q holds cells 4q .. 4q + 3 as a 2 x 2 square.
        for (int v = 0; v < 256; v++)
            if (z_.x[0][v] != ((v & 1) | (v >> 1 & 2) | (v >> 2 & 4) | (v >> 3 & 8)) ||
                z_.y[0][v] != ((v >> 1 & 1) | (v >> 2 & 2) | (v >> 3 & 4) | (v >> 4 & 8)))
                return false;
        return true;
    }

    // The plane (2 gw x 2 gh samples) from the approximations in storage
    // order and the block's bitmaps; halves holds a row per thread.  False
    // (nothing done) on exhausted memory.
    // With give_work or give_approx, the bitmaps or the approximations of
    // the squares done are given back as the plane fills, so that the two
    // never take their full size at once (the bands then go in steps).
    bool run(const int16_t *approx, const uint64_t *work, int n, int planes, int quantiser, int16_t *plane,
             int16_t *halves, const wv_dsp &dsp, wv_workers *workers, bool give_work = false, bool give_approx = false)
    {
        return run_with({approx, true, nullptr, work, n, planes, quantiser, dsp}, plane, halves, workers, give_work,
                        give_approx);
    }
    // The same from a compact gw x gh plane of approximations and the
    // level's details in storage order.
    bool run(const int16_t *approx, const int16_t *details, int16_t *plane, int16_t *halves, const wv_dsp &dsp,
             wv_workers *workers)
    {
        return run_with({approx, false, details, nullptr, 0, 0, 0, dsp}, plane, halves, workers);
    }

    ~level_bands() { std::free(square_); }
    level_bands(const level_bands &) = delete;
    level_bands &operator=(const level_bands &) = delete;

private:
    static constexpr size_t rows = 2 + band_rows + 2;  // of a band buffer

    struct source {
        const int16_t *approx;
        bool ordered;            // approx in storage order, else a compact plane
        const int16_t *details;  // in storage order, or from the bitmaps:
        const uint64_t *work;
        int n, planes, quantiser;
        const wv_dsp &dsp;
    };

    bool run_with(const source &from, int16_t *plane, int16_t *halves, wv_workers *workers, bool give_work = false,
                  bool give_approx = false)
    {
        const size_t W = 2 * static_cast<size_t>(g_.gw);
        across_ = g_.gw / 16;
        const int bands = g_.gh / 16;
        const int threads = wv_thread_count(workers);
        // Square j (cells 256 j on) by its place: row by row of squares.
        square_ = static_cast<uint32_t *>(std::malloc(static_cast<size_t>(across_) * bands * sizeof(uint32_t)));
        buffer_ = memory_.get(2 * rows * W * sizeof(int16_t) * static_cast<size_t>(threads));
        if (!square_ || !buffer_)
            return false;
        for (uint32_t j = 0; j < static_cast<uint32_t>(across_) * static_cast<uint32_t>(bands); j++) {
            int x, y;
            z_.position(j << 8, &x, &y);
            square_[static_cast<size_t>(y / 16) * across_ + static_cast<size_t>(x / 16)] = j;
        }
        for (int v = 0; v < 256; v++) {
            cell_[v] = static_cast<uint32_t>(z_.y[0][v] * static_cast<size_t>(g_.gw) + z_.x[0][v]);
            place_[v] = static_cast<uint32_t>(2 * (z_.y[0][v] * W + z_.x[0][v]));
        }
        // Runs of at least 8 bands, so that the band placed twice stays a
        // small share; in steps of 16 bands a thread where pages go back.
        const bool give = pages_go_back && (give_work || give_approx);
        const int step = give ? 16 * threads : bands;
        const uint32_t squares = static_cast<uint32_t>(across_) * static_cast<uint32_t>(bands);
        uint32_t given = 0;  // squares given back, from 0 on in storage order
        for (int s0 = 0; s0 < bands; s0 += step) {
            const int count = bands - s0 < step ? bands - s0 : step;
            int pieces = threads > 1 ? count / 8 : 1;
            pieces = pieces < 1 ? 1 : pieces > 4 * threads ? 4 * threads : pieces;
            wv_parallel(workers, pieces, [&](int i, int t) {
                const int first = s0 + static_cast<int>(static_cast<int64_t>(count) * i / pieces);
                const int end = s0 + static_cast<int>(static_cast<int64_t>(count) * (i + 1) / pieces);
                run_bands(from, first, end, bands, plane, buffer_ + 2 * rows * W * static_cast<size_t>(t),
                          halves + W * static_cast<size_t>(t));
            });
            if (!give)
                continue;
            // The squares before the first of band b in storage order all lie
            // in the bands above b; the last band done is placed again by the
            // next step, so only those above it go.
            const int done = s0 + count;
            const uint32_t upto = done >= bands ? squares : square_[static_cast<size_t>(done - 1) * across_];
            if (upto > given) {
                const size_t words = (static_cast<size_t>(from.n) + 63) / 64;
                for (int p = 0; give_work && p <= from.planes; p++) {
                    const uint64_t *base = from.work + static_cast<size_t>(p + 1) * words;
                    release_pages(base + 12 * static_cast<size_t>(given), base + 12 * static_cast<size_t>(upto));
                }
                if (give_approx)
                    release_pages(from.approx + 256 * static_cast<size_t>(given),
                                  from.approx + 256 * static_cast<size_t>(upto));
                given = upto;
            }
        }
        return true;
    }

    // Band b's squares to rows 2 .. 33 of a band buffer.
    void place_band(const source &s, int b, int16_t *into) const
    {
        const size_t W = 2 * static_cast<size_t>(g_.gw);
        for (int sx = 0; sx < across_; sx++) {
            const uint32_t j = square_[static_cast<size_t>(b) * across_ + static_cast<size_t>(sx)];
            int16_t made[768];
            const int16_t *details = made;
            if (s.details)
                details = s.details + 768 * static_cast<size_t>(j);
            else
                wv_reconstruct_words(s.work, s.n, s.planes, s.quantiser, static_cast<int>(12 * j),
                                     static_cast<int>(12 * j + 12), made, s.dsp);
            const int16_t *approx = s.ordered ? s.approx + 256 * static_cast<size_t>(j)
                                              : s.approx + 16 * (static_cast<size_t>(b) * g_.gw + sx);
            s.dsp.place_quads(approx, s.ordered, details, cell_, place_, 64, static_cast<size_t>(g_.gw),
                              into + 2 * W + 32 * static_cast<size_t>(sx));
        }
    }

    // Bands first .. end - 1 of `bands` into the plane, by two band buffers at buf.
    void run_bands(const source &s, int first, int end, int bands, int16_t *plane, int16_t *buf, int16_t *halves) const
    {
        const size_t W = 2 * static_cast<size_t>(g_.gw), gw = static_cast<size_t>(g_.gw);
        const size_t row_bytes = W * sizeof(int16_t);
        int16_t *const pair[2] = {buf, buf + rows * W};
        // From the band before the run, only its last rows as they were.
        const int from = first > 0 ? first - 1 : 0;
        place_band(s, from, pair[from & 1]);
        for (int b = from; b < end; b++) {
            int16_t *cur = pair[b & 1], *next = pair[(b + 1) & 1];
            const bool more = b + 1 < bands;
            if (more) {
                place_band(s, b + 1, next);
                // The next band's first rows below this one, this one's last above the next.
                std::memcpy(cur + (2 + band_rows) * W, next + 2 * W, 2 * row_bytes);
                std::memcpy(next, cur + band_rows * W, 2 * row_bytes);
            }
            if (b < first)
                continue;
            const size_t top = b > 0 ? 0 : 2, bottom = more ? rows : rows - 2;
            s.dsp.inverse_columns(cur + top * W, static_cast<int>(W), static_cast<int>((bottom - top) / 2),
                                  static_cast<ptrdiff_t>(W));
            for (int r = 0; r < band_rows; r++) {
                int16_t *out = plane + (static_cast<size_t>(b) * band_rows + static_cast<size_t>(r)) * W;
                std::memcpy(out, cur + (2 + static_cast<size_t>(r)) * W, row_bytes);
                s.dsp.inverse_row(out, static_cast<int>(gw), halves, halves + gw);
            }
        }
    }

    wv_level_grid g_;
    wv_zorder_tables z_;
    int across_ = 0;
    uint32_t cell_[256], place_[256];
    band_memory &memory_;
    uint32_t *square_ = nullptr;
    int16_t *buffer_ = nullptr;
};

// The coarse part of a channel, stored in the plane's first quarter (written
// up to `done`), placed and transformed level by level in m's compact
// planes; the finest level's approximation goes to `ordered` in the order
// its cells are placed, so that it can be given back as it is used.
void inverse_coarse(const decode_context &c, int16_t *storage, size_t done, scratch_buffers &m, int16_t *ordered)
{
    if (done < c.quarter())  // what the stream did not reach
        std::memset(storage + done, 0, (c.quarter() - done) * sizeof(int16_t));
    const size_t ll = c.grids[c.levels].cells();
    {
        wv_level_walk top(c.grids[c.levels]);
        top.place_values(storage, m.coarse[c.levels & 1]);
    }
    for (int k = c.levels; k >= 2; k--) {
        const size_t start = ll << (2 * (c.levels - k));
        wv_level_walk walk(c.grids[k]);
        int16_t *out = m.coarse[(k - 1) & 1];
        const int16_t *approx = m.coarse[k & 1];
        const int16_t *details = storage + start;
        if (level_bands::wanted) {
            level_bands fused(c.grids[k], m.bands);
            if (fused.usable() && fused.run(approx, details, out, m.halves, c.dsp, c.workers))
                continue;
        }
        if (!place_in_pieces(c.workers, walk, 0, c.grids[k].cells(), [&](wv_level_walk &w, size_t first, size_t count) {
                w.place(approx, details + 3 * first, count, out);
            }))
            walk.place(approx, details, c.grids[k].cells(), out);
        wv_inverse_transform_with(out, c.W >> (k - 1), c.H >> (k - 1), 1, m.halves, c.dsp, c.workers);
    }
    wv_level_walk(c.grids[1]).gather(m.coarse[1], c.grids[1].cells(), ordered);
}

// With every cell of the finest level coded, pieces of whole cells go to the
// workers, each reconstructing its own coefficients; false where that
// cannot be had.
bool place_coded_in_pieces(const decode_context &c, const wv_level_walk &walk, const int16_t *approx,
                           const uint64_t *work, int n, int planes, int quantiser, int16_t *plane)
{
    if (static_cast<size_t>(n) != 3 * c.grids[1].cells())
        return false;
    return place_in_pieces(c.workers, walk, 0, c.grids[1].cells(), [&](wv_level_walk &w, size_t first, size_t count) {
        int16_t details[3 * piece_cells];
        const int word = static_cast<int>(3 * first / 64);
        const int end = static_cast<int>((3 * (first + count) + 63) / 64);
        wv_reconstruct_words(work, n, planes, quantiser, word, end, details, c.dsp);
        w.place_ordered(approx + first, details, count, plane);
    });
}

// Which scratch gives its pages back as the plane fills (the last channel's,
// where the memory is the decoder's own), so that the two never take their
// full size at once.
struct give_back_pages {
    bool work, approx;
};

// The coded cells of the finest level in order, a piece at a time.  Returns
// the cells placed.
size_t place_coded_in_order(const decode_context &c, wv_level_walk &walk, const int16_t *approx, uint64_t *work, int n,
                            int planes, int quantiser, int16_t *plane, give_back_pages back)
{
    // 48 words: 3072 coefficients, 1024 cells (a multiple of four).
    constexpr int piece = 48;
    constexpr int release_step = 8192;  // words between returns of pages
    const int words = (n + 63) / 64;
    int16_t details[64 * piece];
    size_t placed = 0;
    int released = 0;
    for (int w = 0; w < words; w += piece) {
        const int last = w + piece < words ? w + piece : words;
        wv_reconstruct_words(work, n, planes, quantiser, w, last, details, c.dsp);
        const size_t end = static_cast<size_t>(64) * last < static_cast<size_t>(n) ? static_cast<size_t>(64) * last
                                                                                   : static_cast<size_t>(n);
        const size_t cells = end / 3 - placed;
        walk.place_ordered(approx + placed, details, cells, plane);
        placed += cells;
        if ((back.work || back.approx) && (last - released >= release_step || last == words)) {
            for (int p = 0; back.work && p <= planes; p++) {
                const uint64_t *base = work + static_cast<size_t>(p + 1) * words;
                release_pages(base + released, base + last);
            }
            if (back.approx)
                release_pages(approx + static_cast<size_t>(64) * released / 3, approx + end / 3);
            released = last;
        }
    }
    return placed;
}

// The finest level of a channel: its block (n coefficients, 0 when the
// stream has none; the bitmaps come from bitmaps(&quantiser) into work,
// which returns their planes) placed with the coarse result `approx` into
// the plane, which is then transformed back.
template <typename Bitmaps>
void finish_finest(const decode_context &c, int16_t *plane, const int16_t *approx, Bitmaps bitmaps, int n,
                   uint64_t *work, int16_t *halves, band_memory &bands, give_back_pages back)
{
    const wv_level_grid &g = c.grids[1];
    wv_level_walk walk(g);
    size_t placed = 0;
    if (n > 0) {
        int quantiser = 0;
        const int planes = bitmaps(&quantiser);
        if (back.work)  // the unsure samples, no longer needed
            release_pages(work, work + (n + 63) / 64);
        if (level_bands::wanted && static_cast<size_t>(n) == 3 * g.cells()) {
            level_bands fused(g, bands);
            if (fused.usable() &&
                fused.run(approx, work, n, planes, quantiser, plane, halves, c.dsp, c.workers, back.work, back.approx))
                return;
        }
        if (!place_coded_in_pieces(c, walk, approx, work, n, planes, quantiser, plane))
            placed = place_coded_in_order(c, walk, approx, work, n, planes, quantiser, plane, back);
        else
            placed = g.cells();
    }
    if (placed < g.cells() &&
        !place_in_pieces(c.workers, walk, placed, g.cells(), [&](wv_level_walk &w, size_t first, size_t count) {
            w.place_ordered(approx + first, nullptr, count, plane);
        }))
        walk.place_ordered(approx + placed, nullptr, g.cells() - placed, plane);
    wv_inverse_transform_with(plane, c.W, c.H, 1, halves, c.dsp, c.workers);
}

// One channel after another: its coarse part, then its finest level.  Pages
// given back are taken again, cleared, by the next channel: only the last
// one gives its scratch back as it goes (the peak comes then).
template <typename Bitmaps>
void finish_channel(const decode_context &c, int16_t *plane, size_t done, Bitmaps bitmaps, int n, scratch_buffers &m,
                    bool last_channel)
{
    inverse_coarse(c, plane, done, m, m.ordered);
    if (m.own_coarse && last_channel && !m.borrowed[1])  // (in the bitmaps' buffer they are about to be used again)
        release_pages(m.own_coarse, m.own_coarse + c.quarter() + (c.levels > 1 ? c.quarter() / 4 : 0));
    finish_finest(c, plane, m.ordered, bitmaps, n, m.work, m.halves, m.bands,
                  {last_channel && !m.borrowed[0], last_channel && !m.borrowed[2]});
}

// The finest blocks' bitmaps, read on a thread of their own in stream order
// into two buffers in turn: channel i's once channel i - 2 is finished.
class finest_reader {
public:
    finest_reader(int channels, int n, wv_bit_reader &in, const wv_dsp &dsp, uint64_t *const *work)
        : channels_(channels), n_(n), in_(in), dsp_(dsp), work_(work)
    {
    }
    ~finest_reader()
    {
        if (thread_.joinable())
            thread_.join();
    }
    bool start()
    {
        return wv_start_thread(
            thread_, [](void *r) { static_cast<finest_reader *>(r)->run(); }, this);
    }
    // Channel i's planes and quantiser, once read.
    int wait(int i, int *quantiser)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return read_ > i; });
        *quantiser = quantisers_[i];
        return planes_[i];
    }
    void finished(int i)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = i + 1;
        changed_.notify_all();
    }
    void join() { thread_.join(); }

private:
    void run()
    {
        for (int i = 0; i < channels_; i++) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return finished_ >= i - 1; });
            }
            int quantiser = 0;
            const int planes = wv_decode_block_bitmaps(n_, in_, work_[i % 2], &quantiser, dsp_);
            std::lock_guard<std::mutex> lock(mutex_);
            planes_[i] = planes;
            quantisers_[i] = quantiser;
            read_ = i + 1;
            changed_.notify_all();
        }
    }

    const int channels_, n_;
    wv_bit_reader &in_;
    const wv_dsp &dsp_;
    uint64_t *const *work_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int finished_ = 0, read_ = 0;
    int planes_[wv_max_channels] = {}, quantisers_[wv_max_channels] = {};
};

// Fresh memory costs the system's clearing of every page at its first
// touch: with a spare thread, the pages a decode writes later are touched
// there while the coarse blocks are read.  Regions are touched in order;
// wait(k) returns once the first k are (at once when none is touched).
class page_toucher {
public:
    void add(void *data, size_t bytes)
    {
        if (data && bytes > 0 && count_ < max_regions)
            regions_[count_++] = {static_cast<char *>(data), bytes};
    }
    bool start()
    {
        return count_ > 0 && wv_start_thread(
                                 thread_, [](void *t) { static_cast<page_toucher *>(t)->run(); }, this);
    }
    void wait(int k)
    {
        if (!thread_.joinable())
            return;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return touched_ >= k; });
    }
    int regions() const { return count_; }
    ~page_toucher()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    void run()
    {
        for (int k = 0; k < count_; k++) {
            // One byte a page, as no one else reads or writes them yet.
            for (size_t at = 0; at < regions_[k].bytes; at += 4096)
                regions_[k].data[at] = 0;
            std::lock_guard<std::mutex> lock(mutex_);
            touched_ = k + 1;
            changed_.notify_all();
        }
    }

    static constexpr int max_regions = wv_max_channels + 8;
    struct region {
        char *data;
        size_t bytes;
    } regions_[max_regions] = {};
    int count_ = 0, touched_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Where the pipeline below can run (threads, two channels or more, a finest
// block), the second bitmaps' buffer and the coarse planes out of the first
// one's way; false (nothing changed that matters) where it cannot be had,
// e.g. memory beyond the decoder's budget.
bool prepare_pipeline(const wv_decoded_channels *d, const decode_context &c, int n, borrowed_memory &borrow,
                      scratch_buffers &first, scratch_buffers &second, size_t work_bytes)
{
    if (wv_thread_count(c.workers) < 2 || d->channels < 2 || n <= 0)
        return false;
    const size_t quarter = c.quarter(), sixteenth = c.levels > 1 ? quarter / 4 : 0;
    const size_t coarse_bytes = (quarter + sixteenth) * sizeof(int16_t);
    const uint64_t extra = work_bytes + (first.own_coarse ? 0 : coarse_bytes);
    wv_header h{};
    h.channels = d->channels;
    h.width = c.W;
    h.height = c.H;
    h.real_width = d->real_width;
    h.real_height = d->real_height;
    h.block_count = d->block_count;
    h.ll_count = d->ll_count;
    if (wv_decode_memory(h, 0) + extra > wv_max_decode_bytes)
        return false;
    second.work = scratch<uint64_t>(borrow, work_bytes, &second.borrowed[0]);
    if (!first.own_coarse) {
        // (left as they were when there is no room: the plain path runs then)
        first.own_coarse = scratch<int16_t>(borrow, coarse_bytes, &first.borrowed[1]);
        if (first.own_coarse) {
            first.coarse[1] = first.own_coarse;
            first.coarse[0] = first.own_coarse + quarter;
        }
    }
    return second.work && first.own_coarse;
}

// With threads, the finest blocks are read ahead on a thread of their own
// (finest_reader) while the others transform every channel's coarse part,
// then place and transform each channel's finest level as its bitmaps
// arrive.  Channel i's finest approximation waits in the plane of channel
// i + 1, which is not written before channel i is done (the last one's in
// first.ordered).  False (nothing read) where no thread can be started.
bool run_pipeline(wv_decoded_channels *d, const decode_context &c, size_t done, wv_bit_reader &in, int n,
                  scratch_buffers &first, scratch_buffers &second)
{
    const int threads = wv_thread_count(c.workers);
    const size_t quarter = c.quarter();
    uint64_t *const work[2] = {first.work, second.work};
    finest_reader reader(d->channels, n, in, c.dsp, work);
    if (!reader.start())
        return false;
    // The reader takes one of the threads.
    c.workers->set_limit(threads - 1);
    const int channels = d->channels;
    const auto ordered = [&](int i) { return i + 1 < channels ? d->channel_samples[i + 1] + quarter : first.ordered; };
    for (int i = 0; i < channels; i++)
        inverse_coarse(c, d->channel_samples[i], done, first, ordered(i));
    for (int i = 0; i < channels; i++) {
        int quantiser = 0;
        const int planes = reader.wait(i, &quantiser);
        if (i == channels - 1) {  // all read: every thread places
            reader.join();
            c.workers->set_limit(threads);
        }
        finish_finest(c, d->channel_samples[i], ordered(i),
                      [&](int *q) {
                          *q = quantiser;
                          return planes;
                      },
                      n, work[i % 2], first.halves, first.bands, {false, false});
        reader.finished(i);
    }
    return true;
}

}  // namespace

// The block code read literally, a coefficient at a time, with the state the
// format describes: each 16-bit sample holds its magnitude in the low bits and
// its sign in a bit that every later plane shifts up, arriving at bit 15 after
// the last plane; a sample is significant once it is not 0.  The reference of
// the decoder's fast path.
void wv_decode_block_c(int16_t *c, int n, bit_file *f)
{
    if (n <= 0)
        return;
    uint16_t *v = reinterpret_cast<uint16_t *>(c);
    std::memset(v, 0, static_cast<size_t>(n) * sizeof(uint16_t));
    const int planes = bit_read(4, f);
    if (planes == 0)
        return;
    const int quantiser = bit_read(4, f);
    int k = 0;
    int unsure = n;
    for (int p = 0; p < planes; p++) {
        const int sign_shift = 16 - planes + p;
        int j = 0;
        int left = unsure;
        int skip = 0;
        while (left > 0) {
            if (bit_read1(f)) {
                const int code = bit_read(k + 1, f);
                const int run = static_cast<int>(static_cast<unsigned>(code) >> 1);
                const int q = run + 1 < left ? run + 1 : left;
                left -= q;
                unsure--;
                skip += q;
                k = k > 0 ? k - 1 : 0;
                int last = -1;
                for (; skip > 0 && j < n; j++) {
                    if (v[j])
                        v[j] = static_cast<uint16_t>((v[j] << 1) | bit_read1(f));
                    else if (--skip == 0)
                        last = j;
                }
                // Never past the block's end: skip + left never exceed the
                // unsure samples ahead.  Were it so, nothing would be marked.
                if (last >= 0)
                    v[last] = static_cast<uint16_t>(1u | (static_cast<unsigned>(code & 1) << sign_shift));
                skip = 0;
            } else {
                skip += 1 << k;
                left -= 1 << k;
                if (left < 0) {
                    k = k > 0 ? k - 1 : 0;
                    break;
                }
                k = k + 1 < wv_max_run_exponent ? k + 1 : wv_max_run_exponent;
            }
        }
        for (; j < n; j++)
            if (v[j])
                v[j] = static_cast<uint16_t>((v[j] << 1) | bit_read1(f));
    }
    // The magnitude, or the middle of the interval the dropped planes leave
    // open; samples never significant stay 0.
    const int32_t half = quantiser ? 1 << (quantiser - 1) : 0;
    for (int j = 0; j < n; j++) {
        const int32_t m = v[j] & 0x7FFF;
        int32_t r = (m << quantiser) + (m ? half : 0);
        r = (v[j] & sign_bit) ? -r : r;
        c[j] = wv_wrap16(r);
    }
}

bool wv_decode_block(int16_t *c, int n, bit_file *f, const wv_dsp &dsp)
{
    uint64_t *work = static_cast<uint64_t *>(std::malloc(wv_block_work_words(n) * sizeof(uint64_t) + 8));
    if (!work)
        return false;
    dsp.decode_block(c, n, f, work);
    std::free(work);
    return true;
}

extern "C" {

wv_header *wv_read_header(wv_header *h, bit_file *f)
{
    if (!h || !f)
        return nullptr;
    // The fields alone decide here, as missing bits read 0: the plug-in asks
    // this of a partly received stream.
    const wv_header_status st = wv_take_header(f, h, nullptr);
    return st == wv_header_status::ok || st == wv_header_status::inconsistent ||
                   (st == wv_header_status::need_more_data && wv_header_fields_valid(*h))
               ? h
               : nullptr;
}

void wv_done_decode_channels(wv_decoded_channels *d)
{
    if (!d)
        return;
    if (d->channel_samples) {
        for (int i = 0; i < d->channels; i++)
            std::free(d->channel_samples[i]);
        std::free(d->channel_samples);
    }
    std::free(d);
}

wv_decoded_channels *wv_init_decode_channels(int reduction, bit_file *f)
{
    return wv_decode_channels(reduction, f, nullptr);
}

}  // extern "C"

namespace {

struct owned_channels {
    wv_decoded_channels *d = nullptr;
    ~owned_channels() { wv_done_decode_channels(d); }
    wv_decoded_channels *release()
    {
        wv_decoded_channels *out = d;
        d = nullptr;
        return out;
    }
};

// The record and its planes, reduced a times; false when memory runs out.
bool allocate_channels(const wv_header &h, int a, owned_channels &out)
{
    wv_decoded_channels *d = out.d = static_cast<wv_decoded_channels *>(std::calloc(1, sizeof(*out.d)));
    if (!d)
        return false;
    d->channels = h.channels;
    d->width = h.width >> a;
    d->height = h.height >> a;
    d->real_width = h.real_width >> a;
    d->real_height = h.real_height >> a;
    d->block_count = h.block_count - a;
    d->ll_count = h.ll_count;
    d->format_a = h.format_a;
    d->format_b = h.format_b;
    // The planes are touched as they fill: the coarse blocks go in storage
    // order to the first quarter, the finest is placed from its bitmaps.
    const size_t samples = static_cast<size_t>(d->width) * static_cast<size_t>(d->height);
    d->channel_samples = static_cast<int16_t **>(std::calloc(static_cast<size_t>(d->channels), sizeof(int16_t *)));
    if (!d->channel_samples)
        return false;
    for (int i = 0; i < d->channels; i++) {
        d->channel_samples[i] = static_cast<int16_t *>(wv_alloc_large(samples * sizeof(int16_t)));
        if (!d->channel_samples[i])
            return false;
    }
    return true;
}

// The placement's buffers: the bitmaps of the largest block (work_bytes),
// the coarse levels' planes (in the bitmaps' buffer when it is large
// enough: they are done with before the finest block is read), the finest
// approximation and a row's halves per thread.
bool allocate_scratch(const decode_context &c, size_t work_bytes, borrowed_memory &borrow, scratch_buffers &m)
{
    m.work = scratch<uint64_t>(borrow, work_bytes, &m.borrowed[0]);
    if (!m.work)
        return false;
    if (c.levels == 0)
        return true;
    const size_t quarter = c.quarter(), sixteenth = c.levels > 1 ? quarter / 4 : 0;
    int16_t *room = reinterpret_cast<int16_t *>(m.work);
    if ((quarter + sixteenth) * sizeof(int16_t) > work_bytes)
        room = m.own_coarse = scratch<int16_t>(borrow, (quarter + sixteenth) * sizeof(int16_t), &m.borrowed[1]);
    if (!room)
        return false;
    m.coarse[1] = room;
    m.coarse[0] = room + quarter;
    m.ordered = scratch<int16_t>(borrow, quarter * sizeof(int16_t), &m.borrowed[2]);
    m.halves = static_cast<int16_t *>(
        std::malloc((static_cast<size_t>(c.W) * wv_thread_count(c.workers) + 1) * sizeof(int16_t)));
    return m.ordered && m.halves;
}

// The blocks of a decode: block b (from 1) holds level levels + 1 - b.
struct block_plan {
    int ll_count;
    const wv_level_grid *grids;
    int levels;
    int size(int b) const { return b == 0 ? ll_count : 3 * static_cast<int>(grids[levels + 1 - b].inside()); }
    // Where block b begins in a channel's storage order.
    size_t start(int b) const { return b == 0 ? 0 : static_cast<size_t>(ll_count) << (2 * (b - 1)); }
    int largest(int count) const
    {
        int most = 0;
        for (int b = 0; b < count; b++)
            most = size(b) > most ? size(b) : most;
        return most;
    }
};

// While the coarse blocks are read, a spare thread touches what is written
// after them in full: the planes beyond their first quarter and the coarse
// planes (not the bitmaps' buffers, of which a block takes only the planes
// it has).
void touch_later_pages(page_toucher &toucher, const wv_decoded_channels *d, const decode_context &c,
                       const scratch_buffers &m)
{
    const size_t quarter = c.quarter(), samples = 4 * quarter;
    if (m.own_coarse)
        toucher.add(m.own_coarse, (quarter + (c.levels > 1 ? quarter / 4 : 0)) * sizeof(int16_t));
    toucher.add(m.ordered, quarter * sizeof(int16_t));
    for (int i = 0; i < d->channels; i++)
        toucher.add(d->channel_samples[i] + quarter, (samples - quarter) * sizeof(int16_t));
    toucher.start();  // (without it, each page is touched where it is first written)
}

// The first `count` blocks of every channel, in stream order, to the start
// of its plane in storage order (what the stream does not reach is 0 up to
// the coarse part's end: the plane's first quarter, or all of it with no
// levels).  Returns the storage written in every channel.
size_t decode_coarse_blocks(wv_decoded_channels *d, const block_plan &blocks, int count, wv_bit_reader &in,
                            uint64_t *work, const wv_dsp &dsp)
{
    size_t done = 0;
    for (int b = 0; b < count; b++) {
        const size_t start = blocks.start(b);
        for (int i = 0; i < d->channels; i++) {
            // Every block is written whole; what lies between them is 0.
            if (start > done)
                std::memset(d->channel_samples[i] + done, 0, (start - done) * sizeof(int16_t));
            wv_decode_block_words(d->channel_samples[i] + start, blocks.size(b), in, work, dsp);
        }
        done = start + static_cast<size_t>(blocks.size(b));
    }
    const size_t samples = static_cast<size_t>(d->width) * static_cast<size_t>(d->height);
    if (blocks.levels == 0 && done < samples)  // (with levels, the coarse step clears its rest)
        for (int i = 0; i < d->channels; i++)
            std::memset(d->channel_samples[i] + done, 0, (samples - done) * sizeof(int16_t));
    return done;
}

}  // namespace

wv_decoded_channels *wv_decode_channels(int reduction, bit_file *f, wv_workers *workers, wv_decode_status *status,
                                        void *spare, size_t spare_bytes)
{
    wv_decode_status ignored;
    wv_decode_status &why = status ? *status : ignored;
    why = wv_decode_status::invalid_stream;
    wv_header h;
    // Only headers the encoder writes: the rest are refused rather than half-read.
    if (!f || wv_take_header(f, &h, nullptr) != wv_header_status::ok)
        return nullptr;
    const int a = wv_decode_reduction(h, reduction);
    const int levels = wv_levels(h.width, h.height) - a;

    // A few header bits can announce 16 planes of 2^30 samples; under memory
    // overcommit those allocations succeed and decoding would then exhaust
    // the machine, so the decoder has a budget of its own.
    why = wv_decode_status::too_large;
    if (wv_decode_memory(h, reduction) > wv_max_decode_bytes)
        return nullptr;

    why = wv_decode_status::out_of_memory;
    owned_channels owned;
    if (!allocate_channels(h, a, owned))
        return nullptr;
    wv_decoded_channels *d = owned.d;
    // Level n's grid at grids[n].
    wv_level_grid grids[wv_max_side_log2 + 1] = {};
    for (int n = 1; n <= levels; n++)
        grids[n] = wv_grid_of_level(h.width, h.real_width, h.height, h.real_height, n, a);
    const decode_context c{grids, levels, d->width, d->height, wv_dsp_get(), workers};
    const block_plan blocks{d->ll_count, grids, levels};
    const int coarse_blocks = levels > 0 && d->block_count > levels ? levels : d->block_count;
    // The finest block's coefficients, when the stream has it.
    const int finest = levels > 0 && coarse_blocks < d->block_count ? blocks.size(levels) : 0;
    const size_t work_bytes = wv_block_work_words(blocks.largest(d->block_count)) * sizeof(uint64_t) + 8;
    borrowed_memory borrow(spare, spare_bytes);
    scratch_buffers m, second;
    if (!allocate_scratch(c, work_bytes, borrow, m))
        return nullptr;
    const bool pipeline = prepare_pipeline(d, c, finest, borrow, m, second, work_bytes);
    page_toucher toucher;
    if (wv_thread_count(workers) > 1 && levels > 0)
        touch_later_pages(toucher, d, c, m);

    wv_bit_reader in(f);
    const size_t done = decode_coarse_blocks(d, blocks, coarse_blocks, in, m.work, c.dsp);
    if (levels > 0) {
        toucher.wait(toucher.regions());
        if (!pipeline || !run_pipeline(d, c, done, in, finest, m, second))
            for (int i = 0; i < d->channels; i++)
                finish_channel(
                    c, d->channel_samples[i], done,
                    [&](int *quantiser) { return wv_decode_block_bitmaps(finest, in, m.work, quantiser, c.dsp); },
                    finest, m, i == d->channels - 1);
    }
    in.finish();
    why = wv_decode_status::ok;
    return owned.release();
}

int wv_decode_reduction(const wv_header &h, int reduction)
{
    const int L = wv_levels(h.width, h.height);
    const int most = (L - 1 < h.block_count - 1) ? L - 1 : h.block_count - 1;
    if (most < 0 || reduction < 0)
        return 0;
    return reduction > most ? most : reduction;
}

uint64_t wv_decode_memory(const wv_header &h, int reduction)
{
    const int a = wv_decode_reduction(h, reduction);
    const int levels = wv_levels(h.width, h.height) - a;
    const uint64_t W = static_cast<uint64_t>(h.width) >> a, H = static_cast<uint64_t>(h.height) >> a;
    const uint64_t samples = W * H;
    uint64_t bytes = static_cast<uint64_t>(h.channels) * samples * sizeof(int16_t);
    // The largest block's bitmaps: the finest details, or the lowest band.
    uint64_t largest = levels > 0 ? 3 * (samples / 4) : samples;
    if (levels > 0 && h.block_count - a <= levels)
        largest = 3 * (samples / 16) > static_cast<uint64_t>(h.ll_count) ? 3 * (samples / 16)
                                                                         : static_cast<uint64_t>(h.ll_count);
    const uint64_t work = (largest + 63) / 64 * wv_block_bitmaps * sizeof(uint64_t);
    bytes += work;
    if (levels > 0) {
        // The finest level's approximation, a row, and the coarse levels'
        // compact planes where the bitmaps' buffer cannot hold them.
        const uint64_t coarse = (samples / 4 + (levels > 1 ? samples / 16 : 0)) * sizeof(int16_t);
        bytes += (samples / 4 + W) * sizeof(int16_t) + (coarse > work ? coarse : 0);
    }
    return bytes;
}

uint64_t wv_decode_memory(int channels, int width, int real_width, int height, int real_height, int block_count,
                          int reduction)
{
    wv_header h{};
    h.channels = channels;
    h.width = width;
    h.real_width = real_width;
    h.height = height;
    h.real_height = real_height;
    h.block_count = block_count;
    h.ll_count = (width >> wv_levels(width, height)) * (height >> wv_levels(width, height));
    return wv_decode_memory(h, reduction);
}

bool wv_header_fields_valid(const wv_header &h)
{
    return h.format_a == static_cast<int>(wv_zel_format) && h.format_b == static_cast<int>(wv_zel_format) &&
           h.ll_count >= 1;
}

bool wv_header_consistent(const wv_header &h)
{
    const int L = wv_levels(h.width, h.height);
    return h.block_count <= L + 1 && h.ll_count == (h.width >> L) * (h.height >> L) && h.real_width <= h.width &&
           h.real_height <= h.height;
}

wv_header_status wv_take_header(bit_file *f, wv_header *h, int *header_bits)
{
    // Bits the stream has from here on: its budget, which for memory is the data.
    const int64_t avail = f->bit_count;
    int64_t used = 0;
    const auto get = [f, &used](wv_header_field field) {
        used += wv_field_bits(field);
        return static_cast<int>(wv_bits_get(f, wv_field_bits(field)));
    };
    *h = wv_header{};
    const uint32_t magic = static_cast<uint32_t>(get(wv_field_magic));
    const int magic_bits = wv_field_bits(wv_field_magic);
    if (used > avail) {
        // A prefix of the magic may still become a stream.
        const int seen = avail > 0 ? static_cast<int>(avail) : 0;
        if (seen > 0 && (magic >> (magic_bits - seen)) != (wv_zel_magic >> (magic_bits - seen)))
            return wv_header_status::invalid;
        return wv_header_status::need_more_data;
    }
    if (magic != wv_zel_magic)
        return wv_header_status::invalid;
    h->format_a = get(wv_field_format_a);
    h->format_b = get(wv_field_format_b);
    const bool sized = get(wv_field_sized) != 0;
    const bool formats_seen = used <= avail;
    if (formats_seen &&
        (h->format_a != static_cast<int>(wv_zel_format) || h->format_b != static_cast<int>(wv_zel_format)))
        return wv_header_status::invalid;
    if (sized) {
        h->real_width = get(wv_field_real_width) + 1;
        h->real_height = get(wv_field_real_height) + 1;
    }
    h->channels = get(wv_field_channels) + 1;
    h->width = 1 << get(wv_field_log2_width);
    h->height = 1 << get(wv_field_log2_height);
    if (!sized) {
        h->real_width = h->width;
        h->real_height = h->height;
    }
    h->block_count = get(wv_field_blocks) + 1;
    const int x = get(wv_field_ll_bits);
    h->ll_count = x == 0 ? 0 : 1 << (x - 1);
    if (header_bits)
        *header_bits = static_cast<int>(used);
    if (used > avail)
        return wv_header_status::need_more_data;
    if (!wv_header_fields_valid(*h))
        return wv_header_status::invalid;
    return wv_header_consistent(*h) ? wv_header_status::ok : wv_header_status::inconsistent;
}
