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

// Buffers of the placement, shared by the channels, which are finished one
// after another.  The coarse levels' planes lie in the bitmaps' buffer when
// it is large enough: they are done with before the finest block is read.
struct scratch_buffers {
    uint64_t *work = nullptr;                 // a block's bitmaps
    int16_t *coarse[2] = {nullptr, nullptr};  // level n's compact plane in coarse[n & 1]
    int16_t *own_coarse = nullptr;            // their own allocation, where they have one
    int16_t *ordered = nullptr;               // the finest level's approximation, in storage order
    int16_t *halves = nullptr;                // one row's halves per thread for the inverse transform
    ~scratch_buffers()
    {
        std::free(work);
        std::free(own_coarse);
        std::free(ordered);
        std::free(halves);
    }
};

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

// The rest of one channel: the coarse part, stored in the plane's first
// quarter (written up to `done`), is placed and transformed level by level
// in compact planes, then the finest level is decoded (from `in`, n
// coefficients, when the stream has it) and placed into the plane with the
// coarse result, a piece at a time, and the plane transformed back.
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

// The finest block's bitmaps come from bitmaps(&quantiser) into m.work,
// which returns their planes; n = 0 when the stream has no finest block.
template <typename Bitmaps>
void finish_channel(int16_t *plane, size_t done, const wv_level_grid *grids, int levels, int W, int H, Bitmaps bitmaps,
                    int n, const wv_dsp &dsp, scratch_buffers &m, bool last_channel, wv_workers *workers)
{
    // Pages given back are taken again, cleared, by the next channel: only
    // the last one gives its scratch back as it goes (the peak comes then).
    const auto give_back = [last_channel](const void *from, const void *to) {
        if (last_channel)
            release_pages(from, to);
    };
    const size_t quarter = static_cast<size_t>(W / 2) * static_cast<size_t>(H / 2);
    if (done < quarter)
        std::memset(plane + done, 0, (quarter - done) * sizeof(int16_t));
    const int16_t *storage = plane;
    const size_t ll = grids[levels].cells();
    {
        wv_level_walk top(grids[levels]);
        top.place_values(storage, m.coarse[levels & 1]);
    }
    for (int k = levels; k >= 2; k--) {
        const size_t start = ll << (2 * (levels - k));
        wv_level_walk walk(grids[k]);
        int16_t *out = m.coarse[(k - 1) & 1];
        const int16_t *approx = m.coarse[k & 1];
        const int16_t *details = storage + start;
        if (!place_in_pieces(workers, walk, 0, grids[k].cells(), [&](wv_level_walk &w, size_t first, size_t count) {
                w.place(approx, details + 3 * first, count, out);
            }))
            walk.place(approx, details, grids[k].cells(), out);
        wv_inverse_transform_with(out, W >> (k - 1), H >> (k - 1), 1, m.halves, dsp, workers);
    }
    // The finest level's approximation in the order its cells are placed,
    // so that it can be given back as it is used.
    const wv_level_grid &g = grids[1];
    wv_level_walk(g).gather(m.coarse[1], g.cells(), m.ordered);
    if (m.own_coarse)  // (in the bitmaps' buffer they are about to be used again)
        give_back(m.own_coarse, m.own_coarse + quarter + (levels > 1 ? quarter / 4 : 0));
    const int16_t *approx = m.ordered;
    wv_level_walk walk(g);
    size_t placed = 0;
    if (n > 0) {
        int quantiser = 0;
        const int planes = bitmaps(&quantiser);
        const int words = (n + 63) / 64;
        give_back(m.work, m.work + words);  // the unsure samples, no longer needed
        // With every cell coded, pieces of whole cells go to the workers.
        if (static_cast<size_t>(n) == 3 * g.cells() &&
            place_in_pieces(workers, walk, 0, g.cells(), [&](wv_level_walk &w, size_t first, size_t count) {
                int16_t details[3 * piece_cells];
                const int word = static_cast<int>(3 * first / 64);
                const int end = static_cast<int>((3 * (first + count) + 63) / 64);
                wv_reconstruct_words(m.work, n, planes, quantiser, word, end, details, dsp);
                w.place_ordered(approx + first, details, count, plane);
            })) {
            wv_inverse_transform_with(plane, W, H, 1, m.halves, dsp, workers);
            return;
        }
        // 48 words: 3072 coefficients, 1024 cells (a multiple of four).
        constexpr int piece = 48;
        constexpr int release_step = 8192;  // words between returns of pages
        int16_t details[64 * piece];
        int released = 0;
        for (int w = 0; w < words; w += piece) {
            const int last = w + piece < words ? w + piece : words;
            wv_reconstruct_words(m.work, n, planes, quantiser, w, last, details, dsp);
            const size_t end = static_cast<size_t>(64) * last < static_cast<size_t>(n) ? static_cast<size_t>(64) * last
                                                                                       : static_cast<size_t>(n);
            const size_t cells = end / 3 - placed;
            walk.place_ordered(approx + placed, details, cells, plane);
            placed += cells;
            if (last_channel && (last - released >= release_step || last == words)) {
                for (int p = 0; p <= planes; p++) {
                    const uint64_t *base = m.work + static_cast<size_t>(p + 1) * words;
                    release_pages(base + released, base + last);
                }
                release_pages(approx + static_cast<size_t>(64) * released / 3, approx + end / 3);
                released = last;
            }
        }
    }
    if (!place_in_pieces(workers, walk, placed, g.cells(), [&](wv_level_walk &w, size_t first, size_t count) {
            w.place_ordered(approx + first, nullptr, count, plane);
        }))
        walk.place_ordered(approx + placed, nullptr, g.cells() - placed, plane);
    wv_inverse_transform_with(plane, W, H, 1, m.halves, dsp, workers);
}

// With threads, the finest blocks of the channels are read ahead on a thread
// of their own into two sets of scratch, while the channel before is placed
// and transformed on the others.  False (nothing read) where that cannot be
// had: one channel, no threads, memory beyond the decoder's budget.
bool finish_in_pipeline(wv_decoded_channels *d, size_t done, const wv_level_grid *grids, int levels, wv_bit_reader &in,
                        int n, const wv_dsp &dsp, scratch_buffers &first, size_t work_bytes, wv_workers *workers)
{
    const int threads = wv_thread_count(workers);
    if (threads < 2 || d->channels < 2 || n <= 0)
        return false;
    const int W = d->width, H = d->height;
    const size_t samples = static_cast<size_t>(W) * static_cast<size_t>(H);
    const size_t quarter = samples / 4, sixteenth = levels > 1 ? samples / 16 : 0;
    const size_t coarse_bytes = (quarter + sixteenth) * sizeof(int16_t);
    // The second set, and the coarse planes of both out of the bitmaps' way.
    const uint64_t extra = work_bytes + 2 * coarse_bytes + quarter * sizeof(int16_t) +
                           (static_cast<uint64_t>(W) * threads + 1) * sizeof(int16_t);
    wv_header h{};
    h.channels = d->channels;
    h.width = W;
    h.height = H;
    h.real_width = d->real_width;
    h.real_height = d->real_height;
    h.block_count = d->block_count;
    h.ll_count = d->ll_count;
    if (wv_decode_memory(h, 0) + extra > wv_max_decode_bytes)
        return false;
    scratch_buffers second;
    scratch_buffers *sets[2] = {&first, &second};
    second.work = static_cast<uint64_t *>(wv_alloc_large(work_bytes));
    second.ordered = static_cast<int16_t *>(wv_alloc_large(quarter * sizeof(int16_t)));
    second.halves = static_cast<int16_t *>(std::malloc((static_cast<size_t>(W) * threads + 1) * sizeof(int16_t)));
    for (scratch_buffers *m : sets) {
        // (left as they were when there is no room: the plain path runs then)
        if (!m->own_coarse) {
            m->own_coarse = static_cast<int16_t *>(wv_alloc_large(coarse_bytes));
            if (m->own_coarse) {
                m->coarse[1] = m->own_coarse;
                m->coarse[0] = m->own_coarse + quarter;
            }
        }
    }
    if (!second.work || !second.ordered || !second.halves || !first.own_coarse || !second.own_coarse)
        return false;

    // Channel i's bitmaps go to set i % 2 once channel i - 2 is finished.
    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0, read = 0;
    int planes[wv_max_channels] = {}, quantisers[wv_max_channels] = {};
    const int channels = d->channels;
    const auto reader = [&] {
        for (int i = 0; i < channels; i++) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return finished >= i - 1; });
            }
            planes[i] = wv_decode_block_bitmaps(n, in, sets[i % 2]->work, &quantisers[i], dsp);
            std::lock_guard<std::mutex> lock(mutex);
            read = i + 1;
            changed.notify_all();
        }
    };
    std::thread ahead;
    if (!wv_start_thread(
            ahead, [](void *c) { (*static_cast<decltype(reader) *>(c))(); },
            const_cast<void *>(static_cast<const void *>(&reader))))
        return false;
    // The reader takes one of the threads.
    workers->set_limit(threads - 1);
    for (int i = 0; i < channels; i++) {
        const auto wait_bitmaps = [&](int *quantiser) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return read > i; });
            *quantiser = quantisers[i];
            return planes[i];
        };
        finish_channel(d->channel_samples[i], done, grids, levels, W, H, wait_bitmaps, n, dsp, *sets[i % 2], false,
                       workers);
        std::lock_guard<std::mutex> lock(mutex);
        finished = i + 1;
        changed.notify_all();
    }
    ahead.join();
    workers->set_limit(threads);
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

wv_decoded_channels *wv_decode_channels(int reduction, bit_file *f, wv_workers *workers, wv_decode_status *status)
{
    wv_decode_status ignored;
    wv_decode_status &why = status ? *status : ignored;
    why = wv_decode_status::invalid_stream;
    wv_header h;
    // Only headers the encoder writes: the rest are refused rather than half-read.
    if (!f || wv_take_header(f, &h, nullptr) != wv_header_status::ok)
        return nullptr;
    const int L = wv_levels(h.width, h.height);
    const int a = wv_decode_reduction(h, reduction);
    const int levels = L - a;

    // A few header bits can announce 16 planes of 2^30 samples; under memory
    // overcommit those allocations succeed and decoding would then exhaust
    // the machine, so the decoder has a budget of its own.
    why = wv_decode_status::too_large;
    if (wv_decode_memory(h, reduction) > wv_max_decode_bytes)
        return nullptr;

    why = wv_decode_status::out_of_memory;
    wv_decoded_channels *d = static_cast<wv_decoded_channels *>(std::calloc(1, sizeof(*d)));
    if (!d)
        return nullptr;
    d->channels = h.channels;
    d->width = h.width >> a;
    d->height = h.height >> a;
    d->real_width = h.real_width >> a;
    d->real_height = h.real_height >> a;
    d->block_count = h.block_count - a;
    d->ll_count = h.ll_count;
    d->format_a = h.format_a;
    d->format_b = h.format_b;
    const int W = d->width, H = d->height;
    const size_t samples = static_cast<size_t>(W) * static_cast<size_t>(H);

    // Level n's grid at grids[n]; block b (from 1) holds level levels + 1 - b.
    wv_level_grid grids[wv_max_side_log2 + 1] = {};
    for (int n = 1; n <= levels; n++)
        grids[n] = wv_grid_of_level(h.width, h.real_width, h.height, h.real_height, n, a);
    const auto block_size = [&](int b) -> int {
        return b == 0 ? d->ll_count : 3 * static_cast<int>(grids[levels + 1 - b].inside());
    };

    // The planes are touched as they fill: the coarse blocks go in storage
    // order to the first quarter, the finest is placed from its bitmaps.
    scratch_buffers m;
    d->channel_samples = static_cast<int16_t **>(std::calloc(static_cast<size_t>(d->channels), sizeof(int16_t *)));
    bool ok = d->channel_samples != nullptr;
    for (int i = 0; ok && i < d->channels; i++) {
        d->channel_samples[i] = static_cast<int16_t *>(wv_alloc_large(samples * sizeof(int16_t)));
        ok = d->channel_samples[i] != nullptr;
    }
    int largest = 0;
    for (int b = 0; b < d->block_count; b++)
        largest = block_size(b) > largest ? block_size(b) : largest;
    const size_t work_bytes = wv_block_work_words(largest) * sizeof(uint64_t) + 8;
    m.work = static_cast<uint64_t *>(wv_alloc_large(work_bytes));
    ok = ok && m.work;
    if (ok && levels > 0) {
        const size_t quarter = samples / 4, sixteenth = levels > 1 ? samples / 16 : 0;
        int16_t *room = reinterpret_cast<int16_t *>(m.work);
        if ((quarter + sixteenth) * sizeof(int16_t) > work_bytes)
            room = m.own_coarse = static_cast<int16_t *>(wv_alloc_large((quarter + sixteenth) * sizeof(int16_t)));
        if (room) {
            m.coarse[1] = room;
            m.coarse[0] = room + quarter;
        }
        m.ordered = static_cast<int16_t *>(wv_alloc_large(quarter * sizeof(int16_t)));
        m.halves = static_cast<int16_t *>(
            std::malloc((static_cast<size_t>(W) * wv_thread_count(workers) + 1) * sizeof(int16_t)));
        ok = room && m.ordered && m.halves;
    }
    if (!ok) {
        wv_done_decode_channels(d);
        return nullptr;
    }

    const wv_dsp &dsp = wv_dsp_get();
    wv_bit_reader in(f);
    // The coarse part of a channel: its blocks in storage order, up to the
    // finest block (the first quarter of the plane, with levels > 0).
    const size_t coarse = levels > 0 ? samples / 4 : samples;
    const bool finest_coded = levels > 0 && d->block_count == levels + 1;
    size_t done = 0;  // storage written in every channel
    for (int b = 0; b < d->block_count; b++) {
        const int n = block_size(b);
        if (levels > 0 && b == levels) {
            if (!finish_in_pipeline(d, done, grids, levels, in, n, dsp, m, work_bytes, workers))
                for (int i = 0; i < d->channels; i++)
                    finish_channel(
                        d->channel_samples[i], done, grids, levels, W, H,
                        [&](int *quantiser) { return wv_decode_block_bitmaps(n, in, m.work, quantiser, dsp); }, n, dsp,
                        m, i == d->channels - 1, workers);
            break;
        }
        const size_t start = b == 0 ? 0 : static_cast<size_t>(d->ll_count) << (2 * (b - 1));
        for (int i = 0; i < d->channels; i++) {
            // Every block is written whole; what lies between them is 0.
            if (start > done)
                std::memset(d->channel_samples[i] + done, 0, (start - done) * sizeof(int16_t));
            wv_decode_block_words(d->channel_samples[i] + start, n, in, m.work, dsp);
        }
        done = start + static_cast<size_t>(n);
    }
    in.finish();
    if (!finest_coded) {
        for (int i = 0; i < d->channels; i++) {
            if (levels > 0)
                finish_channel(
                    d->channel_samples[i], done, grids, levels, W, H, [](int *) { return 0; }, 0, dsp, m,
                    i == d->channels - 1, workers);
            else if (done < coarse)
                std::memset(d->channel_samples[i] + done, 0, (coarse - done) * sizeof(int16_t));
        }
    }
    why = wv_decode_status::ok;
    return d;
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
