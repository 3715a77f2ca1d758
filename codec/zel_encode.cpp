// zel_encode: an interleaved 8-bit picture to a ZEL stream.  Glue over the
// stages (padding, YCbCr, shared index lists, channels analysed and coded in
// parallel), and the search for the smallest stream whose decoded picture
// keeps an error promise.  The stream is what zeltool writes for the same
// planes and settings.
#include "zel.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "internal.h"
#include "level_scratch.h"
#include "parallel.h"
#include "rdo.h"

namespace {

constexpr int max_channels = wv_max_channels;

bool valid_picture(const zel_image *p)
{
    return p && p->pixels && p->channels >= 1 && p->channels <= max_channels && p->width >= 1 &&
           p->width <= wv_max_side && p->height >= 1 && p->height <= wv_max_side &&
           p->stride >= static_cast<ptrdiff_t>(p->width) * p->channels;
}

// Channel k of an interleaved picture as a padded plane: the last column
// repeated to the right, the last row downwards; in bands of rows on the
// workers, which also touch the fresh pages beside each other.
int16_t *padded_plane(const zel_image *in, int k, wv_workers *workers = nullptr)
{
    const size_t pw = static_cast<size_t>(wv_padded_size(in->width));
    const int ph = wv_padded_size(in->height);
    int16_t *plane = static_cast<int16_t *>(wv_alloc_large(pw * static_cast<size_t>(ph) * sizeof(int16_t)));
    if (!plane)
        return nullptr;
    const int w = in->width, h = in->height, n = in->channels;
    const int bands = wv_thread_count(workers) > 1 ? 4 * wv_thread_count(workers) : 1;
    wv_parallel(workers, bands, [&](int band, int) {
        for (int y = ph * band / bands; y < ph * (band + 1) / bands; y++) {
            const uint8_t *src = in->pixels + (y < h ? y : h - 1) * in->stride + k;
            int16_t *row = plane + static_cast<size_t>(y) * pw;
            for (int x = 0; x < w; x++)
                row[x] = src[x * n];
            for (size_t x = w; x < pw; x++)
                row[x] = row[w - 1];
        }
    });
    return plane;
}

struct encode_job {
    const zel_image *in;
    const zel_encode_options *opt;
    bool ycbcr;
    wv_estimate estimates[max_channels];
    int16_t *planes[max_channels] = {};  // made ahead only when converted together
    wv_index_list **lists = nullptr;
    wv_channel *channels[max_channels] = {};
    bool failed[max_channels] = {};
    std::atomic<bool> cancelled{false};
    // Progress: each channel's share of the analysis, in thousandths.
    std::atomic<int> done[max_channels] = {};
    std::mutex report_lock;
    int reported = -1;
    int analysis_share = 90;  // percent of the progress; allocation and coding the rest

    void report(int percent)
    {
        if (!opt->progress)
            return;
        std::lock_guard<std::mutex> hold(report_lock);
        if (percent <= reported || cancelled)
            return;
        reported = percent;
        if (opt->progress(opt->progress_user, percent) != 0)
            cancelled = true;
    }

    void analysis_progress()
    {
        long sum = 0;
        for (int k = 0; k < in->channels; k++)
            sum += done[k].load();
        report(static_cast<int>(sum * analysis_share / (1000L * in->channels)));
    }
};

struct channel_progress {
    encode_job *job;
    int k;
};

int on_analysis_step(int step, int last_step, void *user)
{
    channel_progress *p = static_cast<channel_progress *>(user);
    if (last_step > 0)
        p->job->done[p->k] = static_cast<int>(static_cast<long>(step + 1) * 1000 / (last_step + 1));
    p->job->analysis_progress();
    return p->job->cancelled ? 1 : 0;
}

void analyse(encode_job *job, int k)
{
    if (job->cancelled)
        return;
    channel_progress p{job, k};
    bool cancelled = false;
    wv_index_list **slot = job->lists;
    // Threads beyond one per channel work inside the channels, those of
    // large pictures only: small ones would not pay for starting them.
    const int threads = job->opt->threads < 1 ? 1 : job->opt->threads;
    const int channels = job->in->channels;
    const int64_t worth = 1 + static_cast<int64_t>(job->in->width) * job->in->height / (int64_t(1) << 17);
    int each = (threads + channels - 1) / channels;
    each = each < worth ? each : static_cast<int>(worth);
    std::unique_ptr<wv_workers> inner;
    if (threads > channels && each > 1) {
        try {
            inner.reset(new wv_workers(each));
        } catch (const std::bad_alloc &) {
        }
    }
    int16_t *plane = job->planes[k] ? job->planes[k] : padded_plane(job->in, k, inner.get());
    job->planes[k] = nullptr;
    if (!plane) {
        job->failed[k] = true;
        return;
    }
    job->channels[k] = wv_analyse_channel(job->in->width, job->in->height, plane, job->estimates[k], &slot,
                                          on_analysis_step, &p, &cancelled, inner.get(), plane);
    if (cancelled)
        job->cancelled = true;
    else if (!job->channels[k])
        job->failed[k] = true;
    job->done[k] = 1000;
    job->analysis_progress();
}

// Runs work(k) for k = 0 .. count - 1 on up to `threads` threads; workers take
// the next k until none is left, so results never depend on how many threads
// could be started.
template <typename Work> void for_each_channel(int count, int threads, Work work)
{
    if (threads > count)
        threads = count;
    std::atomic<int> next{0};
    auto worker = [&] {
        for (int k; (k = next++) < count;)
            work(k);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; t++) {
        try {
            pool.emplace_back(worker);
        } catch (const std::exception &) {
            break;  // fewer helpers; this thread does the rest
        }
    }
    worker();
    for (std::thread &t : pool)
        t.join();
}

// One channel's blocks coded one after another, and where each ends.
struct coded_channel {
    uint8_t *bytes = nullptr;
    size_t size = 0;
    std::vector<int64_t> ends;
    bool ok = false;

    ~coded_channel() { std::free(bytes); }
};

// One block's code into its own buffer, for the blocks coded in parallel.
struct coded_block {
    uint8_t *bytes = nullptr;
    size_t size = 0;
    int64_t bits = 0;
    bool ok = false;

    ~coded_block() { std::free(bytes); }
};

void code_block(const wv_channel_settings *s, int b, coded_block &out)
{
    const wv_channel *c = s->channel;
    const wv_block &blk = c->blocks[b];
    uint32_t *refinement =
        static_cast<uint32_t *>(std::malloc(((static_cast<size_t>(blk.count) + 31) / 32 + 1) * sizeof(uint32_t)));
    bit_file *f = refinement ? wv_bits_open(nullptr, "wm", blk.count ? wv_settings_bits(s) + 64 : 64) : nullptr;
    if (!f) {
        std::free(refinement);
        return;
    }
    out.bits = wv_encode_block(c->coefficients + blk.start, blk.count, blk.max_magnitude, s->blocks[b].quantiser,
                               refinement, f);
    std::free(refinement);
    const int64_t bits = wv_bits_close(f, &out.bytes);
    out.size = static_cast<size_t>((out.bits + 7) / 8);
    out.ok = bits == out.bits && (out.bits == 0 || out.bytes);
}

// A block this long is coded in pieces beside each other, then joined: on
// one thread it would be the stream's longest task.
constexpr int piece_min = 1 << 15;

struct pieced_block {
    int k = 0, b = 0;  // channel and block
    int count = 0;
    int starts[wv_max_pieces + 1] = {};
    wv_block_piece pieces[wv_max_pieces] = {};
    bool ok[wv_max_pieces] = {};

    ~pieced_block()
    {
        for (wv_block_piece &p : pieces)
            std::free(p.bytes);
    }
};

// Whether block b of s is to be coded in pieces, and where they begin.
bool split_for_coding(const wv_channel_settings *s, int b, int threads, pieced_block &out)
{
    const wv_block &blk = s->channel->blocks[b];
    if (wv_log2i(blk.max_magnitude >> s->blocks[b].quantiser) == 0)
        return false;
    int p = 2 * threads < wv_max_pieces ? 2 * threads : wv_max_pieces;
    p = p < blk.count / piece_min ? p : blk.count / piece_min;
    if (p < 2)
        return false;
    const int chunks = (blk.count + 63) / 64;
    out.count = p;
    for (int i = 0; i < p; i++)
        out.starts[i] = 64 * static_cast<int>(static_cast<int64_t>(chunks) * i / p);
    out.starts[p] = blk.count;
    return true;
}

void code_piece(const wv_channel_settings *s, pieced_block &pb, int p)
{
    const wv_block &blk = s->channel->blocks[pb.b];
    const int n = pb.starts[p + 1] - pb.starts[p];
    std::vector<uint32_t> refinement;
    try {
        refinement.resize((static_cast<size_t>(n) + 31) / 32 + 1);
    } catch (const std::bad_alloc &) {
        return;
    }
    const int64_t share = static_cast<int64_t>(s->blocks[pb.b].bits) * n / blk.count;
    bit_file *f = wv_bits_open(nullptr, "wm", share + 1024);
    if (!f)
        return;
    wv_encode_piece(s->channel->coefficients + blk.start + pb.starts[p], n, wv_log2i(blk.max_magnitude) - 1,
                    s->blocks[pb.b].quantiser, refinement.data(), f, pb.pieces[p].planes);
    const int64_t bits = wv_bits_close(f, &pb.pieces[p].bytes);
    pb.ok[p] = bits == 0 || pb.pieces[p].bytes;
}

void join_pieces(const wv_channel_settings *s, const pieced_block &pb, coded_block &out)
{
    const wv_block &blk = s->channel->blocks[pb.b];
    for (int p = 0; p < pb.count; p++)
        if (!pb.ok[p])
            return;
    int longest = 0;
    for (int p = 0; p < pb.count; p++)
        longest = pb.starts[p + 1] - pb.starts[p] > longest ? pb.starts[p + 1] - pb.starts[p] : longest;
    std::vector<uint32_t> refinement;
    try {
        refinement.resize((static_cast<size_t>(longest) + 31) / 32 + 1);
    } catch (const std::bad_alloc &) {
        return;
    }
    bit_file *f = wv_bits_open(nullptr, "wm", wv_settings_bits(s) + 64);
    if (!f)
        return;
    out.bits = wv_join_block_pieces(s->channel->coefficients + blk.start, pb.starts, pb.count, blk.max_magnitude,
                                    s->blocks[pb.b].quantiser, pb.pieces, refinement.data(), f);
    const int64_t bits = wv_bits_close(f, &out.bytes);
    out.size = static_cast<size_t>((out.bits + 7) / 8);
    out.ok = out.bits >= 0 && bits == out.bits && (out.bits == 0 || out.bytes);
}

void code_channel(const wv_channel_settings *s, coded_channel &out)
{
    const wv_channel *c = s->channel;
    int largest = 0;
    for (int b = 0; b < s->block_count; b++)
        largest = c->blocks[b].count > largest ? c->blocks[b].count : largest;
    std::vector<uint32_t> refinement;
    try {
        refinement.resize((static_cast<size_t>(largest) + 31) / 32 + 1);
        out.ends.resize(static_cast<size_t>(s->block_count));
    } catch (const std::bad_alloc &) {
        return;
    }
    bit_file *f = wv_bits_open(nullptr, "wm", wv_settings_bits(s) + 64);
    if (!f)
        return;
    int64_t at = 0;
    for (int b = 0; b < s->block_count; b++) {
        const wv_block &blk = c->blocks[b];
        at += wv_encode_block(c->coefficients + blk.start, blk.count, blk.max_magnitude, s->blocks[b].quantiser,
                              refinement.data(), f);
        out.ends[static_cast<size_t>(b)] = at;
    }
    const int64_t bits = wv_bits_close(f, &out.bytes);
    out.size = static_cast<size_t>((at + 7) / 8);
    out.ok = bits == at && (at == 0 || out.bytes);
}

// Appends bit strings MSB first to a byte buffer, 32 bits to a store.
struct bit_packer {
    uint8_t *out;
    size_t pos = 0;
    uint64_t acc = 0;
    int acc_bits = 0;  // below 32 between calls

    void put(uint64_t value, int n)  // n <= 32
    {
        acc = (acc << n) | value;
        acc_bits += n;
        if (acc_bits >= 32) {
            acc_bits -= 32;
            const uint32_t w = __builtin_bswap32(static_cast<uint32_t>(acc >> acc_bits));
            std::memcpy(out + pos, &w, sizeof w);
            pos += 4;
            acc &= (uint64_t(1) << acc_bits) - 1;
        }
    }

    // Bits [from, from + n) of src (src_size bytes): 32 at a time from eight
    // bytes while they lie inside it, then byte by byte.
    void copy(const uint8_t *src, size_t src_size, uint64_t from, uint64_t n)
    {
        const uint64_t end = from + n;
        while (end - from >= 32 && static_cast<size_t>(from >> 3) + 8 <= src_size) {
            uint64_t w;
            std::memcpy(&w, src + (from >> 3), sizeof w);
            w = __builtin_bswap64(w) << (from & 7);
            put(w >> 32, 32);
            from += 32;
        }
        while (from < end) {
            const int take = end - from < 24 ? static_cast<int>(end - from) : 24;
            const size_t byte = static_cast<size_t>(from >> 3);
            uint32_t w = 0;
            for (size_t i = 0; i < 4; i++)
                w = (w << 8) | (byte + i < src_size ? src[byte + i] : 0u);
            put(((w << (from & 7)) & 0xFFFFFFFFu) >> (32 - take), take);
            from += static_cast<uint64_t>(take);
        }
    }

    void finish()
    {
        while (acc_bits >= 8) {
            acc_bits -= 8;
            out[pos++] = static_cast<uint8_t>(acc >> acc_bits);
        }
        if (acc_bits > 0)
            out[pos++] = static_cast<uint8_t>(acc << (8 - acc_bits));
        acc_bits = 0;
    }
};

}  // namespace

namespace {

// More threads than channels: every block of every channel apart, the
// finest (the longest) first, long ones in pieces, into pieces[k * blocks
// + b].  False on exhausted memory.
bool code_blocks_apart(int count, wv_channel_settings **settings, int threads, std::vector<coded_block> &pieces)
{
    const int blocks = settings[0]->block_count;
    struct task {
        int k, b, piece;  // piece -1: the whole block
        pieced_block *split;
    };
    std::vector<task> tasks;
    std::vector<std::unique_ptr<pieced_block>> split;
    try {
        for (int b = blocks - 1; b >= 0; b--)
            for (int k = 0; k < count; k++) {
                std::unique_ptr<pieced_block> pb(new pieced_block);
                pb->k = k;
                pb->b = b;
                if (!split_for_coding(settings[k], b, threads, *pb)) {
                    tasks.push_back({k, b, -1, nullptr});
                    continue;
                }
                for (int p = 0; p < pb->count; p++)
                    tasks.push_back({k, b, p, pb.get()});
                split.push_back(std::move(pb));
            }
    } catch (const std::bad_alloc &) {
        return false;
    }
    for_each_channel(static_cast<int>(tasks.size()), threads, [&](int i) {
        const task &t = tasks[static_cast<size_t>(i)];
        if (t.piece < 0)
            code_block(settings[t.k], t.b, pieces[static_cast<size_t>(t.k) * blocks + t.b]);
        else
            code_piece(settings[t.k], *t.split, t.piece);
    });
    for_each_channel(static_cast<int>(split.size()), threads, [&](int i) {
        const pieced_block &pb = *split[static_cast<size_t>(i)];
        join_pieces(settings[pb.k], pb, pieces[static_cast<size_t>(pb.k) * blocks + pb.b]);
    });
    return true;
}

}  // namespace

// The stream of wv_encode_channels, with the channels coded in parallel and
// their blocks then interleaved bit for bit.
zel_status wv_zel_write_stream(int count, wv_channel_settings **settings, bool ycbcr, int threads, uint8_t **data,
                               size_t *size)
{
    if (!wv_encodable(count, settings))
        return ZEL_OUT_OF_MEMORY;  // cannot happen for 8-bit samples
    bit_file *h = bit_open(nullptr, "wm", 128);
    if (!h)
        return ZEL_OUT_OF_MEMORY;
    bit_write(ycbcr ? 1u : 0u, 1, h);
    wv_write_header(count, settings, h);
    uint8_t *head = nullptr;
    const int head_bits = bit_close(h, &head);

    // Each block's code of each channel, in the order of the stream.
    struct span {
        const uint8_t *bytes;
        size_t size;
        uint64_t from, bits;
    };
    const int blocks = settings[0]->block_count;
    std::vector<coded_channel> coded;
    std::vector<coded_block> pieces;
    std::vector<span> spans;
    bool ok = head != nullptr;
    try {
        spans.resize(static_cast<size_t>(blocks) * static_cast<size_t>(count));
        if (threads > count)
            pieces.resize(static_cast<size_t>(count) * static_cast<size_t>(blocks));
        else
            coded.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    if (ok && threads > count) {
        // The blocks go from their own codes straight into the stream.
        ok = code_blocks_apart(count, settings, threads, pieces);
        for (size_t i = 0; ok && i < pieces.size(); i++)
            ok = pieces[i].ok;
        for (int b = 0; ok && b < blocks; b++)
            for (int k = 0; k < count; k++) {
                const coded_block &c = pieces[static_cast<size_t>(k) * blocks + b];
                spans[static_cast<size_t>(b) * count + k] = {c.bytes, c.size, 0, static_cast<uint64_t>(c.bits)};
            }
    } else if (ok) {
        for_each_channel(count, threads, [&](int k) { code_channel(settings[k], coded[k]); });
        for (const coded_channel &c : coded)
            ok = ok && c.ok;
        for (int b = 0; ok && b < blocks; b++)
            for (int k = 0; k < count; k++) {
                const coded_channel &c = coded[static_cast<size_t>(k)];
                const int64_t from = b ? c.ends[static_cast<size_t>(b - 1)] : 0;
                spans[static_cast<size_t>(b) * count + k] = {
                    c.bytes, c.size, static_cast<uint64_t>(from),
                    static_cast<uint64_t>(c.ends[static_cast<size_t>(b)] - from)};
            }
    }
    uint64_t total = static_cast<uint64_t>(head_bits);
    for (const span &sp : spans)
        total += sp.bits;
    uint8_t *out = ok ? static_cast<uint8_t *>(std::malloc(static_cast<size_t>((total + 7) / 8))) : nullptr;
    if (!out) {
        std::free(head);
        return ZEL_OUT_OF_MEMORY;
    }
    bit_packer p{out};
    p.copy(head, static_cast<size_t>((head_bits + 7) / 8), 0, static_cast<uint64_t>(head_bits));
    std::free(head);
    for (const span &sp : spans)
        p.copy(sp.bytes, sp.size, sp.from, sp.bits);
    p.finish();
    *data = out;
    *size = p.pos;
    return ZEL_OK;
}

namespace {

void run_analysis(encode_job *job)
{
    for_each_channel(job->in->channels, job->opt->threads < 1 ? 1 : job->opt->threads,
                     [job](int k) { analyse(job, k); });
}

void free_job(encode_job &job, wv_channel_settings **settings)
{
    for (int k = 0; k < max_channels; k++) {
        if (settings)
            wv_done_channel_settings(settings[k]);
        wv_done_channel(job.channels[k], 0);
        std::free(job.planes[k]);
    }
    if (job.lists)
        wv_free_index_lists(job.lists, wv_levels(wv_padded_size(job.in->width), wv_padded_size(job.in->height)));
}

// The picture's settings, checked: what every way of coding it shares.
struct plan {
    float targets[max_channels] = {};  // per-channel coded targets (MSE)
    bool ycbcr = false;
    int header_bits = 0;
};

// Pads, converts and analyses the picture for allocation in the given modes.
zel_status analyse_picture(encode_job &job)
{
    const zel_image *in = job.in;
    const int pw = wv_padded_size(in->width), ph = wv_padded_size(in->height);
    job.report(0);
    if (pw > 2 && ph > 2) {
        job.lists = wv_build_index_lists(pw, in->width, ph, in->height, wv_levels(pw, ph), 0);
        if (!job.lists)
            return ZEL_OUT_OF_MEMORY;
    }
    if (job.ycbcr) {
        // The planes, then their rows converted, in bands on the threads.
        const int threads = job.opt->threads < 1 ? 1 : job.opt->threads;
        for_each_channel(3, threads, [&](int k) { job.planes[k] = padded_plane(in, k); });
        for (int k = 0; k < 3; k++)
            if (!job.planes[k])
                return ZEL_OUT_OF_MEMORY;
        const int bands = threads < ph ? threads : ph;
        for_each_channel(bands, threads, [&](int band) {
            for (int y = ph * band / bands; y < ph * (band + 1) / bands; y++) {
                const size_t row = static_cast<size_t>(y) * static_cast<size_t>(pw);
                wv_rgb_to_ycbcr(pw, job.planes[0] + row, job.planes[1] + row, job.planes[2] + row);
            }
        });
    }
    run_analysis(&job);
    for (int k = 0; k < in->channels; k++)
        if (job.failed[k])
            return ZEL_OUT_OF_MEMORY;
    return job.cancelled ? ZEL_CANCELLED : ZEL_OK;
}

// Allocates the analysed channels to a budget (or their targets) and writes
// the stream.
zel_status code_stream(encode_job &job, const plan &p, int64_t budget, uint8_t **data, size_t *size)
{
    const int count = job.in->channels;
    const zel_encode_options *opt = job.opt;
    wv_channel_request requests[max_channels] = {};
    wv_channel_settings *settings[max_channels] = {};
    for (int k = 0; k < count; k++) {
        requests[k].channel = job.channels[k];
        requests[k].target = p.targets[k];
    }
    zel_status status = ZEL_OK;
    bool placed = wv_allocate_channels(budget, 0.0f, count, requests, settings, wv_bit_count::wide) >= 1;
    for (int k = 0; placed && k < count; k++)
        placed = settings[k] != nullptr;
    if (!placed)
        status = ZEL_CANNOT_MEET_TARGET;
    if (status == ZEL_OK && opt->threads > 1) {
        status = wv_zel_write_stream(count, settings, p.ycbcr, opt->threads, data, size);
    } else if (status == ZEL_OK) {
        int64_t expected = p.header_bits;
        for (int k = 0; k < count; k++)
            expected += wv_settings_bits(settings[k]);
        bit_file *f = wv_bits_open(nullptr, "wm", expected + 64);  // no growth at the end
        uint8_t *buffer = nullptr;
        int64_t bits = 0;
        if (f) {
            bit_write(p.ycbcr ? 1u : 0u, 1, f);
            const int64_t coded = wv_encode_channels_wide(count, settings, f);
            bits = wv_bits_close(f, &buffer);
            if (coded <= 0)
                bits = 0;
        }
        if (bits <= 0 || !buffer) {
            std::free(buffer);
            status = ZEL_OUT_OF_MEMORY;
        } else {
            *data = buffer;
            *size = static_cast<size_t>((bits + 7) / 8);
        }
    }
    for (int k = 0; k < count; k++)
        wv_done_channel_settings(settings[k]);
    return status;
}

// The smallest stream found so far that keeps the promise.
struct best_stream {
    uint8_t *data = nullptr;
    size_t size = 0;
    ~best_stream() { std::free(data); }
};

// One try of the quality search: the stream at `bytes`, measured on its
// decoded picture, and kept as the best where it keeps the promise in fewer
// bytes.  Returns a failure that ends the search.
struct quality_try {
    zel_status status = ZEL_OK;  // the coding's: ZEL_OK or ZEL_CANNOT_MEET_TARGET
    size_t size = 0;
    bool met = false;
    double db = 0;
};

zel_status try_budget(encode_job &job, const plan &p, int64_t bytes, double goal, best_stream &best, quality_try &out)
{
    out = quality_try{};
    uint8_t *data = nullptr;
    const zel_status s = code_stream(job, p, bytes * 8 - p.header_bits, &data, &out.size);
    out.status = s;
    if (s != ZEL_OK && s != ZEL_CANNOT_MEET_TARGET)
        return s;
    if (s != ZEL_OK)
        return ZEL_OK;
    zel_picture back;
    const zel_status d = zel_decode(data, out.size, nullptr, &back);
    if (d != ZEL_OK) {
        std::free(data);
        return d;
    }
    const double m = wv_promise_mse(job.in, &back);
    zel_picture_free(&back);
    out.met = m <= goal;
    out.db = m > 0 ? 10 * std::log10(65025.0 / m) : 99.0;
    if (out.met && (!best.data || out.size < best.size)) {
        std::free(best.data);
        best.data = data;
        best.size = out.size;
        data = nullptr;
    }
    std::free(data);
    return ZEL_OK;
}

/*
 * The smallest stream whose decoded picture has at most `goal` mean square
 * error over all samples, as the user gets it back.  Per-channel coded
 * targets only approach that (after YCbCr the errors of Y, Cb and Cr reach
 * R, G and B with different weights; rounding and clamping add theirs), and
 * spend more bytes for the same error than a byte budget, whose allocation
 * is rate-distortion optimal over all blocks.  So byte budgets are searched
 * on channels analysed once: secant steps on dB against log size, bisection
 * once the error moves in steps.  Done when a stream lands within 0.1 dB
 * above the promise, or the bracket is below 0.2 % of the size.
 */
zel_status search_quality(encode_job &job, const plan &p, double goal, best_stream &best)
{
    const zel_image *pic = job.in;
    const double samples = double(pic->width) * pic->height * pic->channels;
    const double target = 10 * std::log10(65025.0 / goal);
    const double aim = target + 0.05, close = target + 0.1;
    constexpr int tries = 14;
    // Known sizes (log bytes): the largest that fails, the smallest that keeps.
    double small = -INFINITY, small_db = 0, big = INFINITY, big_db = 0;
    // A first guess: about one bit per sample at 40 dB, doubling per 6 dB.
    double x = std::log(std::fmax(samples / 8 * std::pow(2.0, (target - 40) / 6.02), 64.0));
    double slope = 4.0;  // dB per e-fold of size until two tries tell
    bool stepped = false;
    for (int t = 0; t < tries; t++) {
        job.report(job.analysis_share + (100 - job.analysis_share) * t / tries);
        if (job.cancelled)
            return ZEL_CANCELLED;
        const int64_t bytes = static_cast<int64_t>(std::exp(x));
        quality_try tried;
        const zel_status e = try_budget(job, p, bytes, goal, best, tried);
        if (e != ZEL_OK)
            return e;
        const zel_status s = tried.status;
        const size_t size = tried.size;
        const bool met = tried.met;
        const double db = tried.db;
        if (met) {
            if (x < big) {
                big = x;
                big_db = db;
            }
            if (db < close)
                break;
        } else {
            // A budget the stream does not fill: more bytes cannot help.
            if (s == ZEL_OK && double(size) < 0.8 * double(bytes) && std::isinf(big))
                break;
            if (x > small) {
                small = x;
                small_db = db;
            }
        }
        double next;
        if (std::isfinite(small) && std::isfinite(big)) {
            if (std::exp(big) - std::exp(small) < std::fmax(16.0, std::exp(big) * 0.002))
                break;
            if (!stepped && big_db > small_db && s != ZEL_CANNOT_MEET_TARGET)
                next = small + (aim - small_db) * (big - small) / (big_db - small_db);
            else
                next = (small + big) / 2;
            const double margin = (big - small) * 0.1;
            next = std::fmin(std::fmax(next, small + margin), big - margin);
            // A try that gave the size of one before it: the error moves in steps.
            stepped = stepped || static_cast<size_t>(std::exp(next)) == size;
        } else if (std::isfinite(big)) {
            next = big - std::fmin(std::fmax((big_db - aim) / slope, 0.01), std::log(4.0));
        } else {
            next = small + std::fmin(std::fmax((aim - small_db) / slope, 0.05), std::log(4.0));
            if (s == ZEL_CANNOT_MEET_TARGET)
                next = small + std::log(2.0);
        }
        if (std::isfinite(small) && std::isfinite(big) && big > small && big_db > small_db)
            slope = (big_db - small_db) / (big - small);
        x = next;
    }
    return ZEL_OK;
}

// The effort encoder on the analysed channels; where the colour mode is
// ours, the picture without YCbCr is analysed too when the search asks.
zel_status effort_encode(encode_job &job, const plan &p, int64_t budget, double goal, uint8_t **data, size_t *size)
{
    const zel_image *in = job.in;
    const zel_encode_options *opt = job.opt;
    wv_effort_job e;
    e.in = in;
    e.effort = opt->effort;
    e.threads = opt->threads < 1 ? 1 : opt->threads;
    e.set.count = in->channels;
    e.set.channels = job.channels;
    e.set.ycbcr = p.ycbcr;
    e.set.header_bits = p.header_bits;
    std::unique_ptr<encode_job> raw;
    zel_encode_options raw_opt = *opt;
    raw_opt.progress = nullptr;  // one rising progress: the main job's
    wv_effort_set raw_set;
    if (p.ycbcr && opt->colour == ZEL_COLOUR_AUTO)
        e.raw = [&](zel_status *status) -> const wv_effort_set * {
            if (raw)
                return &raw_set;
            raw.reset(new (std::nothrow) encode_job);
            if (!raw) {
                *status = ZEL_OUT_OF_MEMORY;
                return nullptr;
            }
            raw->in = in;
            raw->opt = &raw_opt;
            raw->ycbcr = false;
            for (int k = 0; k < in->channels; k++)
                raw->estimates[k] = wv_estimate::approximate;
            *status = analyse_picture(*raw);
            if (*status != ZEL_OK)
                return nullptr;
            raw_set = e.set;
            raw_set.channels = raw->channels;
            raw_set.ycbcr = false;
            return &raw_set;
        };
    if (e.raw)
        e.raw_finest = [&](zel_status *status) -> int64_t {
            if (raw)
                return -1;  // known to the caller from the analysed set
            // Only each block's lossless length: far less work than the
            // analysis for every quantiser.
            encode_job whole;
            whole.in = in;
            whole.opt = &raw_opt;
            whole.ycbcr = false;
            for (int k = 0; k < in->channels; k++)
                whole.estimates[k] = wv_estimate::lossless;
            *status = analyse_picture(whole);
            int64_t bits = p.header_bits;
            for (int k = 0; *status == ZEL_OK && k < in->channels; k++)
                for (int b = 0; b < whole.channels[k]->block_count; b++)
                    bits += whole.channels[k]->blocks[b].costs[0].bits;
            free_job(whole, nullptr);
            return *status == ZEL_OK ? bits : -1;
        };
    e.defined = [&job, &p](int64_t bits, uint8_t **out, size_t *out_size) {
        return code_stream(job, p, bits, out, out_size);
    };
    e.defined_target = [&job, &p](double promise, uint8_t **out, size_t *out_size) {
        best_stream found;
        const zel_status s = search_quality(job, p, promise, found);
        *out = found.data;
        *out_size = found.size;
        found.data = nullptr;
        return s;
    };
    e.progress = [&job](int percent) {
        job.report(job.analysis_share + (100 - job.analysis_share - 1) * percent / 100);
        return job.cancelled.load();
    };
    zel_status s;
    try {
        s = goal > 0 ? wv_effort_target(e, goal, data, size) : wv_effort_budget(e, budget + p.header_bits, data, size);
    } catch (const std::bad_alloc &) {
        s = ZEL_OUT_OF_MEMORY;
    }
    if (raw)
        free_job(*raw, nullptr);
    return s;
}

// The quality knob as the picture promise it stands for; false where it
// meets another rate or is out of range.
bool quality_as_promise(const zel_encode_options &opt, zel_encode_options &promise)
{
    bool other_rate = opt.budget_bits != 0 || opt.max_bytes != 0 || opt.target_psnr != 0 || opt.target_mse != 0;
    for (int k = 0; k < 16; k++)
        other_rate |= opt.mse[k] != 0.0f || opt.psnr[k] != 0.0f;
    if (other_rate || zel_quality_psnr(opt.quality) < 0 || opt.effort < 0 || opt.effort > 9)
        return false;
    promise = opt;
    promise.quality = 0;
    promise.target_psnr = zel_quality_psnr(opt.quality);
    return true;
}

// The picture, the outputs and the settings that do not depend on each
// channel, checked.
bool options_valid(const zel_image *in, const zel_encode_options &opt, uint8_t **data, size_t *size)
{
    const bool picture_target = opt.target_psnr > 0 || opt.target_mse > 0;
    // A caller's enum may hold any int: read it as one.
    static_assert(sizeof(zel_colour) == sizeof(int), "zel_colour is an int");
    int colour;
    std::memcpy(&colour, &opt.colour, sizeof colour);
    return valid_picture(in) && data && size && opt.budget_bits >= 0 && opt.max_bytes >= 0 &&
           !(opt.budget_bits > 0 && opt.max_bytes > 0) && opt.threads >= 0 && opt.effort >= 0 && opt.effort <= 9 &&
           colour >= ZEL_COLOUR_AUTO && colour <= ZEL_COLOUR_NONE &&
           !(opt.colour == ZEL_COLOUR_YCBCR && in->channels < 3) && opt.target_psnr >= 0 && opt.target_mse >= 0 &&
           std::isfinite(opt.target_psnr) && std::isfinite(opt.target_mse) &&
           !(picture_target && (opt.budget_bits > 0 || opt.max_bytes > 0));
}

// Per-channel targets, the colour rule, the header's length and the budget
// (in bits after the header; 0 for none).
zel_status plan_of(const zel_image *in, const zel_encode_options &opt, plan &p, int64_t *budget, bool *any_target)
{
    *any_target = false;
    for (int k = 0; k < in->channels; k++) {
        if (!(opt.mse[k] >= 0.0f) || !(opt.psnr[k] >= 0.0f))
            return ZEL_INVALID_ARGUMENT;
        p.targets[k] = opt.psnr[k] > 0.0f ? static_cast<float>(wv_psnr_to_mse(opt.psnr[k])) : opt.mse[k];
        *any_target |= p.targets[k] != 0.0f;
    }
    if ((opt.target_psnr > 0 || opt.target_mse > 0) && *any_target)
        return ZEL_INVALID_ARGUMENT;
    // The colour rule in one place: the same call that front ends make.
    p.ycbcr = zel_codes_ycbcr(&opt, in->channels) == 1;
    const bool sized = wv_padded_size(in->width) != in->width || wv_padded_size(in->height) != in->height;
    p.header_bits = sized ? 87 : 55;
    *budget = opt.budget_bits;
    if (opt.max_bytes > 0) {
        // Any size beyond 2^60 bytes is no bound at all; the product must not wrap.
        *budget = std::min<int64_t>(opt.max_bytes, INT64_MAX / 8) * 8 - p.header_bits;
        if (*budget < 1)
            return ZEL_CANNOT_MEET_TARGET;
    }
    return ZEL_OK;
}

// The defined encoder's stream for a picture promise; *lossless_instead
// where only coding without YCbCr and without loss keeps it.
zel_status defined_promise(encode_job &job, const plan &p, uint8_t **data, size_t *size, bool *lossless_instead)
{
    const zel_encode_options *opt = job.opt;
    const double goal = opt->target_psnr > 0 ? wv_psnr_to_mse(opt->target_psnr) : opt->target_mse;
    best_stream best;
    zel_status status = search_quality(job, p, goal, best);
    if (status == ZEL_OK && best.data) {
        *data = best.data;
        *size = best.size;
        best.data = nullptr;
    } else if (status == ZEL_OK && !p.ycbcr) {
        status = code_stream(job, p, wv_unbounded_bits, data, size);  // without loss
    } else if (status == ZEL_OK && opt->colour == ZEL_COLOUR_YCBCR) {
        status = ZEL_CANNOT_MEET_TARGET;  // even the finest coding rounds more
    } else if (status == ZEL_OK) {
        *lossless_instead = true;
    }
    return status;
}

}  // namespace

extern "C" {

void zel_encode_options_init_sized(zel_encode_options *options, size_t size)
{
    zel_encode_options d;
    std::memset(&d, 0, sizeof d);
    d.colour = ZEL_COLOUR_AUTO;
    d.threads = 1;
    d.effort = ZEL_DEFAULT_EFFORT;
    wv_write_sized(options, size, d);
}

double zel_quality_psnr(int quality)
{
    if (quality < 1 || quality > 100)
        return -1;
    return quality == 100 ? 0 : 10 + 0.4 * quality;
}

int64_t zel_bpp_bytes(double bpp, int width, int height)
{
    const double bytes = std::floor(bpp * static_cast<double>(width) * static_cast<double>(height) / 8.0);
    if (!(bytes >= 1) || bytes > 0x1p60 || width < 1 || height < 1)
        return 0;
    return static_cast<int64_t>(bytes);
}

int zel_codes_ycbcr(const zel_encode_options *options, int channels)
{
    zel_encode_options own;
    if (!wv_read_sized(options, own, zel_encode_options_init_sized))
        return -1;
    if (own.colour != ZEL_COLOUR_AUTO)
        return own.colour == ZEL_COLOUR_YCBCR;
    bool lossy = own.budget_bits > 0 || own.max_bytes > 0 || own.target_psnr > 0 || own.target_mse > 0 ||
                 (own.quality >= 1 && own.quality < 100);
    for (int k = 0; k < 16; k++)
        lossy |= own.mse[k] > 0.0f || own.psnr[k] > 0.0f;
    return lossy && (channels == 3 || channels == 4);
}

zel_status zel_encode(const zel_image *in, const zel_encode_options *options, uint8_t **data, size_t *size)
{
    if (data)
        *data = nullptr;
    if (size)
        *size = 0;
    const wv_level_scratch_scope scratch;
    zel_encode_options own;
    if (!wv_read_sized(options, own, zel_encode_options_init_sized))
        return ZEL_INVALID_ARGUMENT;
    const zel_encode_options *opt = &own;
    if (opt->quality != 0) {
        zel_encode_options promise;
        if (!quality_as_promise(*opt, promise))
            return ZEL_INVALID_ARGUMENT;
        return zel_encode(in, &promise, data, size);
    }
    if (!options_valid(in, *opt, data, size))
        return ZEL_INVALID_ARGUMENT;
    plan p;
    int64_t budget = 0;
    bool any_target = false;
    zel_status status = plan_of(in, *opt, p, &budget, &any_target);
    if (status != ZEL_OK)
        return status;

    // Budgets and picture promises take the effort encoder; lossless coding
    // has nothing to choose, per-channel targets are zeltool's.
    const bool picture_target = opt->target_psnr > 0 || opt->target_mse > 0;
    const bool effort = opt->effort > 0 && !any_target && (budget > 0 || picture_target);
    encode_job job;
    job.in = in;
    job.opt = opt;
    job.ycbcr = p.ycbcr;
    for (int k = 0; k < in->channels; k++)
        job.estimates[k] = !effort && !picture_target && budget <= 0 && p.targets[k] == 0.0f ? wv_estimate::lossless
                           : opt->approximate                                                ? wv_estimate::approximate
                                                                                             : wv_estimate::exact;
    if (picture_target)
        job.analysis_share = 50;
    status = analyse_picture(job);
    bool lossless_instead = false;
    if (status == ZEL_OK && effort) {
        const double goal = !picture_target        ? 0
                            : opt->target_psnr > 0 ? wv_psnr_to_mse(static_cast<float>(opt->target_psnr))
                                                   : opt->target_mse;
        status = effort_encode(job, p, budget, goal, data, size);
    } else if (status == ZEL_OK && !picture_target) {
        status = code_stream(job, p, budget, data, size);
    } else if (status == ZEL_OK) {
        status = defined_promise(job, p, data, size, &lossless_instead);
    }
    if (status == ZEL_OK && !lossless_instead)
        job.report(100);
    free_job(job, nullptr);
    if (lossless_instead) {
        // The colour conversion's rounding is above the promise: without
        // loss it is kept.
        zel_encode_options lossless = *opt;
        lossless.target_psnr = lossless.target_mse = 0;
        lossless.colour = ZEL_COLOUR_NONE;
        return zel_encode(in, &lossless, data, size);
    }
    return status;
}

}  // extern "C"
