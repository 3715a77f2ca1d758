// The image-level API: interleaved 8-bit pictures in, ZEL streams out, and
// back.  Everything here is glue over the stages (padding, colour flag,
// YCbCr, clamping, shared index lists); the stream is what zeltool writes.
#include "zel.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "internal.h"
#include "zel_version.h"

namespace {

constexpr uint32_t zel_magic = 0x3D7A3D;
constexpr int max_channels = 16;

struct plane_free {
    void operator()(int16_t *p) const { std::free(p); }
};

bool valid_picture(const zel_picture *p)
{
    return p && p->pixels && p->channels >= 1 && p->channels <= max_channels && p->width >= 1 &&
           p->width <= wv_max_side && p->height >= 1 && p->height <= wv_max_side &&
           p->stride >= static_cast<ptrdiff_t>(p->width) * p->channels;
}

// Channel k of an interleaved picture as a padded plane: the last column
// repeated to the right, the last row downwards.
int16_t *padded_plane(const zel_picture *in, int k)
{
    const size_t pw = static_cast<size_t>(wv_padded_size(in->width));
    const size_t ph = static_cast<size_t>(wv_padded_size(in->height));
    int16_t *plane = static_cast<int16_t *>(wv_alloc_large(pw * ph * sizeof(int16_t)));
    if (!plane)
        return nullptr;
    const int w = in->width, n = in->channels;
    for (int y = 0; y < in->height; y++) {
        const uint8_t *src = in->pixels + y * in->stride + k;
        int16_t *row = plane + y * pw;
        for (int x = 0; x < w; x++)
            row[x] = src[x * n];
        for (size_t x = w; x < pw; x++)
            row[x] = row[w - 1];
    }
    for (size_t y = in->height; y < ph; y++)
        std::memcpy(plane + y * pw, plane + (in->height - 1) * pw, pw * sizeof(int16_t));
    return plane;
}

// ---- header ----

// Bits of a byte string, zeros past its end, with the count that is real.
struct header_bits {
    const uint8_t *data;
    size_t size;
    uint64_t pos = 0;

    uint32_t get(int count)
    {
        uint32_t v = 0;
        for (int i = 0; i < count; i++, pos++) {
            const size_t byte = static_cast<size_t>(pos >> 3);
            const int bit = byte < size ? (data[byte] >> (7 - (pos & 7))) & 1 : 0;
            v = (v << 1) | static_cast<uint32_t>(bit);
        }
        return v;
    }
    bool have() const { return pos <= static_cast<uint64_t>(size) * 8; }
};

struct parsed_header {
    zel_info info;
    int block_count;
    int ll_count;
};

zel_status parse_header(const uint8_t *data, size_t size, parsed_header *out)
{
    if (!data && size > 0)
        return ZEL_INVALID_ARGUMENT;
    header_bits r{data, size};
    const uint64_t avail = static_cast<uint64_t>(size) * 8;
    zel_info &info = out->info;
    std::memset(out, 0, sizeof *out);
    info.ycbcr = static_cast<int>(r.get(1));
    const uint32_t magic = r.get(24);
    if (avail < 25) {
        // A prefix of the magic may still become a stream.
        const int seen = avail > 1 ? static_cast<int>(avail - 1) : 0;
        if (seen > 0 && (magic >> (24 - seen)) != (zel_magic >> (24 - seen)))
            return ZEL_INVALID_STREAM;
        return ZEL_NEED_MORE_DATA;
    }
    if (magic != zel_magic)
        return ZEL_INVALID_STREAM;
    const uint32_t format_a = r.get(4);
    const uint32_t format_b = r.get(4);
    const bool sized = r.get(1) != 0;
    if (!r.have())
        return ZEL_NEED_MORE_DATA;
    if (format_a != 1 || format_b != 1)
        return ZEL_INVALID_STREAM;
    int real_width = 0, real_height = 0;
    if (sized) {
        real_width = static_cast<int>(r.get(16)) + 1;
        real_height = static_cast<int>(r.get(16)) + 1;
    }
    info.channels = static_cast<int>(r.get(4)) + 1;
    info.padded_width = 1 << r.get(4);
    info.padded_height = 1 << r.get(4);
    out->block_count = static_cast<int>(r.get(4)) + 1;
    const uint32_t ll_bits = r.get(5);
    if (!r.have())
        return ZEL_NEED_MORE_DATA;
    out->ll_count = ll_bits == 0 ? 0 : 1 << (ll_bits - 1);
    info.width = sized ? real_width : info.padded_width;
    info.height = sized ? real_height : info.padded_height;
    info.header_bits = static_cast<int>(r.pos);
    // The decoder refuses the same headers: none that the encoder writes.
    const int L = wv_levels(info.padded_width, info.padded_height);
    if (out->ll_count < 1 || out->block_count > L + 1 ||
        out->ll_count != (info.padded_width >> L) * (info.padded_height >> L) ||
        info.width > info.padded_width || info.height > info.padded_height)
        return ZEL_INVALID_STREAM;
    info.levels = out->block_count - 1;
    return ZEL_OK;
}

// The reduction the decoder applies to a request (it limits it likewise).
int effective_reduction(const parsed_header &h, int requested)
{
    const int L = wv_levels(h.info.padded_width, h.info.padded_height);
    const int most = L - 1 < h.block_count - 1 ? L - 1 : h.block_count - 1;
    if (most < 0 || requested < 0)
        return 0;
    return requested > most ? most : requested;
}

// ---- encoding ----

struct encode_job {
    const zel_picture *in;
    const zel_encode_options *opt;
    bool ycbcr;
    int modes[max_channels];
    int16_t *planes[max_channels] = {};  // made ahead only when converted together
    wv_index_list **lists = nullptr;
    wv_channel *channels[max_channels] = {};
    bool failed[max_channels] = {};
    std::atomic<bool> cancelled{false};
    // Progress: each channel's share of the analysis, in thousandths.
    std::atomic<int> done[max_channels] = {};
    std::mutex report_lock;
    int reported = -1;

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
        // The analysis is 90% of the work; allocation and coding the rest.
        report(static_cast<int>(sum * 90 / (1000L * in->channels)));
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
    int16_t *plane = job->planes[k] ? job->planes[k] : padded_plane(job->in, k);
    job->planes[k] = nullptr;
    if (!plane) {
        job->failed[k] = true;
        return;
    }
    channel_progress p{job, k};
    bool cancelled = false;
    wv_index_list **slot = job->lists;
    job->channels[k] = wv_analyse_channel(job->in->width, job->in->height, plane, job->modes[k],
                                          &slot, on_analysis_step, &p, &cancelled);
    std::free(plane);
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
template <typename Work>
void for_each_channel(int count, int threads, Work work)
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
        at += wv_encode_block(c->coefficients + blk.start, blk.count, blk.max_magnitude,
                              s->blocks[b].quantiser, refinement.data(), f);
        out.ends[static_cast<size_t>(b)] = at;
    }
    const int64_t bits = wv_bits_close(f, &out.bytes);
    out.size = static_cast<size_t>((at + 7) / 8);
    out.ok = bits == at && (at == 0 || out.bytes);
}

// Appends bit strings MSB first to a byte buffer.
struct bit_packer {
    uint8_t *out;
    size_t pos = 0;
    uint64_t acc = 0;
    int acc_bits = 0;  // below 8 between calls

    void put(uint64_t value, int n)  // n <= 56
    {
        acc = (acc << n) | value;
        acc_bits += n;
        while (acc_bits >= 8) {
            acc_bits -= 8;
            out[pos++] = static_cast<uint8_t>(acc >> acc_bits);
        }
        acc &= (uint64_t(1) << acc_bits) - 1;
    }

    // Bits [from, from + n) of src (src_size bytes).
    void copy(const uint8_t *src, size_t src_size, uint64_t from, uint64_t n)
    {
        while (n > 0) {
            const int take = n < 56 ? static_cast<int>(n) : 56;
            const size_t byte = static_cast<size_t>(from >> 3);
            uint64_t w = 0;
            for (size_t i = 0; i < 8; i++)
                w = (w << 8) | (byte + i < src_size ? src[byte + i] : 0);
            put((w << (from & 7)) >> (64 - take), take);
            from += static_cast<uint64_t>(take);
            n -= static_cast<uint64_t>(take);
        }
    }

    void finish()
    {
        if (acc_bits > 0)
            out[pos++] = static_cast<uint8_t>(acc << (8 - acc_bits));
    }
};

// The stream of wv_encode_channels, with the channels coded in parallel and
// their blocks then interleaved bit for bit.
zel_status write_stream(int count, wv_channel_settings **settings, bool ycbcr, int threads,
                        uint8_t **data, size_t *size)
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

    std::vector<coded_channel> coded(static_cast<size_t>(count));
    for_each_channel(count, threads, [&](int k) { code_channel(settings[k], coded[k]); });
    uint64_t total = static_cast<uint64_t>(head_bits);
    bool ok = head != nullptr;
    for (const coded_channel &c : coded) {
        ok = ok && c.ok;
        total += c.ok && !c.ends.empty() ? static_cast<uint64_t>(c.ends.back()) : 0;
    }
    uint8_t *out = ok ? static_cast<uint8_t *>(std::malloc(static_cast<size_t>((total + 7) / 8))) : nullptr;
    if (!out) {
        std::free(head);
        return ZEL_OUT_OF_MEMORY;
    }
    bit_packer p{out};
    p.copy(head, static_cast<size_t>((head_bits + 7) / 8), 0, static_cast<uint64_t>(head_bits));
    std::free(head);
    for (int b = 0; b < settings[0]->block_count; b++)
        for (const coded_channel &c : coded) {
            const int64_t from = b ? c.ends[static_cast<size_t>(b - 1)] : 0;
            p.copy(c.bytes, c.size, static_cast<uint64_t>(from),
                   static_cast<uint64_t>(c.ends[static_cast<size_t>(b)] - from));
        }
    p.finish();
    *data = out;
    *size = p.pos;
    return ZEL_OK;
}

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
        wv_free_index_lists(job.lists, wv_levels(wv_padded_size(job.in->width),
                                                 wv_padded_size(job.in->height)));
}

}  // namespace

extern "C" {

const char *zel_version(void) { return ZEL_VERSION_TEXT; }

const char *zel_status_text(zel_status status)
{
    switch (status) {
    case ZEL_OK: return "success";
    case ZEL_NEED_MORE_DATA: return "the data ends inside the ZEL header";
    case ZEL_INVALID_ARGUMENT: return "invalid argument";
    case ZEL_INVALID_STREAM: return "not a valid ZEL stream";
    case ZEL_TOO_LARGE: return "picture too large";
    case ZEL_OUT_OF_MEMORY: return "out of memory";
    case ZEL_CANNOT_MEET_TARGET: return "the size or quality target cannot be met";
    case ZEL_CANCELLED: return "cancelled";
    }
    return "unknown status";
}

void zel_picture_free(zel_picture *picture)
{
    if (!picture)
        return;
    std::free(picture->pixels);
    std::memset(picture, 0, sizeof *picture);
}

void zel_free(void *data) { std::free(data); }

void zel_encode_options_init(zel_encode_options *options)
{
    if (!options)
        return;
    std::memset(options, 0, sizeof *options);
    options->colour = ZEL_COLOUR_AUTO;
    options->threads = 1;
}

zel_status zel_encode(const zel_picture *in, const zel_encode_options *options, uint8_t **data,
                      size_t *size)
{
    if (data)
        *data = nullptr;
    if (size)
        *size = 0;
    zel_encode_options defaults;
    zel_encode_options_init(&defaults);
    const zel_encode_options *opt = options ? options : &defaults;
    if (!valid_picture(in) || !data || !size || opt->budget_bits < 0 || opt->max_bytes < 0 ||
        (opt->budget_bits > 0 && opt->max_bytes > 0) || opt->threads < 0 ||
        opt->colour < ZEL_COLOUR_AUTO || opt->colour > ZEL_COLOUR_NONE ||
        (opt->colour == ZEL_COLOUR_YCBCR && in->channels < 3))
        return ZEL_INVALID_ARGUMENT;

    const int count = in->channels;
    float targets[max_channels];
    bool any_target = false;
    for (int k = 0; k < count; k++) {
        if (!(opt->mse[k] >= 0.0f) || !(opt->psnr[k] >= 0.0f))
            return ZEL_INVALID_ARGUMENT;
        targets[k] = opt->psnr[k] > 0.0f ? static_cast<float>(wv_psnr_to_mse(opt->psnr[k]))
                                         : opt->mse[k];
        any_target |= targets[k] != 0.0f;
    }
    const bool lossy = opt->budget_bits > 0 || opt->max_bytes > 0 || any_target;
    const bool ycbcr = opt->colour == ZEL_COLOUR_YCBCR ||
                       (opt->colour == ZEL_COLOUR_AUTO && lossy && (count == 3 || count == 4));
    const bool sized = wv_padded_size(in->width) != in->width ||
                       wv_padded_size(in->height) != in->height;
    const int header_bits = sized ? 87 : 55;

    int64_t budget = opt->budget_bits;
    if (opt->max_bytes > 0) {
        budget = opt->max_bytes * 8 - header_bits;
        if (budget < 1)
            return ZEL_CANNOT_MEET_TARGET;
    }

    encode_job job;
    job.in = in;
    job.opt = opt;
    job.ycbcr = ycbcr;
    for (int k = 0; k < count; k++)
        job.modes[k] = budget <= 0 && targets[k] == 0.0f ? 1 : (opt->approximate ? -1 : 0);
    job.report(0);

    const int pw = wv_padded_size(in->width), ph = wv_padded_size(in->height);
    zel_status status = ZEL_OK;
    if (pw > 2 && ph > 2) {
        job.lists = wv_build_index_lists(pw, in->width, ph, in->height, wv_levels(pw, ph), 0);
        if (!job.lists)
            status = ZEL_OUT_OF_MEMORY;
    }
    if (status == ZEL_OK && ycbcr) {
        for (int k = 0; k < 3; k++) {
            job.planes[k] = padded_plane(in, k);
            if (!job.planes[k])
                status = ZEL_OUT_OF_MEMORY;
        }
        if (status == ZEL_OK) {
            for (int y = 0; y < ph; y++) {
                const size_t row = static_cast<size_t>(y) * static_cast<size_t>(pw);
                wv_rgb_to_ycbcr(pw, job.planes[0] + row, job.planes[1] + row, job.planes[2] + row);
            }
        }
    }
    if (status == ZEL_OK)
        run_analysis(&job);
    for (int k = 0; status == ZEL_OK && k < count; k++)
        if (job.failed[k])
            status = ZEL_OUT_OF_MEMORY;
    if (status == ZEL_OK && job.cancelled)
        status = ZEL_CANCELLED;

    wv_channel_request requests[max_channels] = {};
    wv_channel_settings *settings[max_channels] = {};
    if (status == ZEL_OK) {
        for (int k = 0; k < count; k++) {
            requests[k].channel = job.channels[k];
            requests[k].target = targets[k];
        }
        bool placed = wv_allocate_channels(budget, 0.0f, count, requests, settings, true) >= 1;
        for (int k = 0; placed && k < count; k++)
            placed = settings[k] != nullptr;
        if (!placed)
            status = ZEL_CANNOT_MEET_TARGET;
    }
    if (status == ZEL_OK) {
        job.report(95);
        if (job.cancelled)
            status = ZEL_CANCELLED;
    }
    if (status == ZEL_OK) {
        int64_t expected = header_bits;
        for (int k = 0; k < count; k++)
            expected += wv_settings_bits(settings[k]);
        if (opt->threads > 1) {
            status = write_stream(count, settings, ycbcr, opt->threads, data, size);
        } else {
            bit_file *f = wv_bits_open(nullptr, "wm", expected + 64);  // no growth at the end
            uint8_t *buffer = nullptr;
            int64_t bits = 0;
            if (f) {
                bit_write(ycbcr ? 1u : 0u, 1, f);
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
        if (status == ZEL_OK)
            job.report(100);
    }
    free_job(job, settings);
    return status;
}

zel_status zel_read_info(const uint8_t *data, size_t size, zel_info *info)
{
    if (!info)
        return ZEL_INVALID_ARGUMENT;
    parsed_header h;
    const zel_status s = parse_header(data, size, &h);
    *info = s == ZEL_OK ? h.info : zel_info{};
    return s;
}

void zel_decode_options_init(zel_decode_options *options)
{
    if (options)
        std::memset(options, 0, sizeof *options);
}

zel_status zel_decode(const uint8_t *data, size_t size, const zel_decode_options *options,
                      zel_picture *out)
{
    if (!out)
        return ZEL_INVALID_ARGUMENT;
    std::memset(out, 0, sizeof *out);
    zel_decode_options defaults;
    zel_decode_options_init(&defaults);
    const zel_decode_options *opt = options ? options : &defaults;
    if (opt->max_bits < 0 || opt->max_samples < 0)
        return ZEL_INVALID_ARGUMENT;

    parsed_header h;
    zel_status s = parse_header(data, size, &h);
    if (s != ZEL_OK)
        return s;
    if (opt->max_bits > 0 && opt->max_bits < h.info.header_bits)
        return ZEL_NEED_MORE_DATA;

    const int a = effective_reduction(h, opt->reduction);
    const uint64_t samples = static_cast<uint64_t>(h.info.channels) *
                             (static_cast<uint64_t>(h.info.padded_width) >> a) *
                             (static_cast<uint64_t>(h.info.padded_height) >> a);
    const uint64_t limit = opt->max_samples > 0 ? static_cast<uint64_t>(opt->max_samples)
                                                : wv_max_decoded_samples;
    if (samples > limit || samples > wv_max_decoded_samples)
        return ZEL_TOO_LARGE;

    // The read budget is the data, or the caller's prefix of it.
    int64_t bits = static_cast<int64_t>(size) * 8;
    if (opt->max_bits > 0 && opt->max_bits < bits)
        bits = opt->max_bits;
    bit_file *f = wv_bits_open(data, "rm", bits);
    if (!f)
        return ZEL_OUT_OF_MEMORY;
    const int ycbcr = bit_read1(f);
    wv_decoded_channels *d = wv_init_decode_channels(a, f);
    bit_close(f, nullptr);
    if (!d)
        return ZEL_OUT_OF_MEMORY;  // the header passed every check the decoder makes

    const int w = d->real_width, hgt = d->real_height, n = d->channels;
    const size_t pitch = static_cast<size_t>(d->width);
    if (ycbcr && n >= 3)
        for (int y = 0; y < hgt; y++)
            wv_ycbcr_to_rgb(w, d->channel_samples[0] + y * pitch, d->channel_samples[1] + y * pitch,
                            d->channel_samples[2] + y * pitch);

    const size_t stride = static_cast<size_t>(w) * static_cast<size_t>(n);
    uint8_t *pixels = static_cast<uint8_t *>(std::malloc(stride * static_cast<size_t>(hgt)));
    if (!pixels) {
        wv_done_decode_channels(d);
        return ZEL_OUT_OF_MEMORY;
    }
    wv_interleave_clamped(d->channel_samples, n, pitch, w, hgt, pixels, stride);
    out->width = w;
    out->height = hgt;
    out->channels = n;
    out->stride = static_cast<ptrdiff_t>(stride);
    out->pixels = pixels;
    wv_done_decode_channels(d);
    return ZEL_OK;
}

}  // extern "C"

struct zel_decoder {
    zel_decode_options options;
    std::vector<uint8_t> data;
};

extern "C" {

zel_decoder *zel_decoder_create(const zel_decode_options *options)
{
    zel_decoder *d = new (std::nothrow) zel_decoder;
    if (!d)
        return nullptr;
    if (options)
        d->options = *options;
    else
        zel_decode_options_init(&d->options);
    return d;
}

zel_status zel_decoder_append(zel_decoder *decoder, const uint8_t *data, size_t size)
{
    if (!decoder || (!data && size > 0))
        return ZEL_INVALID_ARGUMENT;
    try {
        decoder->data.insert(decoder->data.end(), data, data + size);
    } catch (const std::bad_alloc &) {
        return ZEL_OUT_OF_MEMORY;
    }
    zel_info info;
    const zel_status s = zel_read_info(decoder->data.data(), decoder->data.size(), &info);
    return s == ZEL_INVALID_STREAM ? s : ZEL_OK;
}

zel_status zel_decoder_info(zel_decoder *decoder, zel_info *info)
{
    if (!decoder || !info)
        return ZEL_INVALID_ARGUMENT;
    return zel_read_info(decoder->data.data(), decoder->data.size(), info);
}

zel_status zel_decoder_picture(zel_decoder *decoder, zel_picture *out)
{
    if (!decoder || !out)
        return ZEL_INVALID_ARGUMENT;
    return zel_decode(decoder->data.data(), decoder->data.size(), &decoder->options, out);
}

size_t zel_decoder_size(const zel_decoder *decoder) { return decoder ? decoder->data.size() : 0; }

void zel_decoder_destroy(zel_decoder *decoder) { delete decoder; }

}  // extern "C"
