#include "runs.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>

#include "raw_io.h"
#include "wavelet.h"

namespace {

struct bit_file_closer {
    void operator()(bit_file *f) const { bit_close(f, nullptr); }
};
using bit_file_ptr = std::unique_ptr<bit_file, bit_file_closer>;

struct decoded_deleter {
    void operator()(wv_decoded_channels *d) const { wv_done_decode_channels(d); }
};
using decoded_ptr = std::unique_ptr<wv_decoded_channels, decoded_deleter>;

// Channels, their settings and the shared index lists of one encode run;
// released on every path out of the run.
struct encoder_state {
    int count = 0;
    wv_channel_request requests[max_inputs] = {};
    wv_channel_settings *settings[max_inputs] = {};

    ~encoder_state()
    {
        for (int k = 0; k < count; k++)
            wv_done_channel_settings(settings[k]);
        // Channel 0 owns the lists that all channels share.
        for (int k = 0; k < count; k++)
            wv_done_channel(requests[k].channel, k == 0);
    }
};

// The fewest bits the analysed channels could take together (each block at
// its cheapest quantiser).
int64_t least_bits(const encoder_state &state)
{
    int64_t total = 0;
    for (int k = 0; k < state.count; k++) {
        const wv_channel *c = state.requests[k].channel;
        for (int b = 0; c && b < c->block_count; b++) {
            const wv_block &blk = c->blocks[b];
            int least = blk.costs[0].bits;
            for (int q = 1; q <= blk.max_quantiser; q++)
                least = blk.costs[q].bits < least ? blk.costs[q].bits : least;
            total += least;
        }
    }
    return total;
}

int analysis_mode(const run_settings &s, const input_channel &in)
{
    if (s.max_bits <= 0 && in.max_mse == 0.0f)
        return 1;  // no target of any kind: lossless coding only
    return in.approx == INT_MIN ? INT_MAX : -in.approx;
}

}  // namespace

// The progress callback's user value packs the channel count above the
// channel number: count * progress_radix + channel.
constexpr intptr_t progress_radix = 65536;

void *progress_user(int channel_count, int channel)
{
    return reinterpret_cast<void *>(static_cast<intptr_t>(channel_count) * progress_radix + channel);
}

int progress_percent(int step, int last_step, void *user)
{
    if (last_step <= 0)
        return -1;
    const intptr_t value = reinterpret_cast<intptr_t>(user);
    const long long n = value / progress_radix;
    const long long k = value % progress_radix;
    if (n <= 0)
        return -1;
    return static_cast<int>(step * 100LL / (last_step * n) + k * 100 / n);
}

int show_progress(int step, int last_step, void *user)
{
    int percent = progress_percent(step, last_step, user);
    if (percent >= 0) {
        std::printf("\r%02i%%", percent);
        std::fflush(stdout);
    }
    return 0;
}

bool encode_run(run_settings &s)
{
    const int count = s.input_count;
    bool all_read = count > 0;
    bool failed = false;
    for (int k = 0; k < count; k++) {
        input_channel &in = s.inputs[k];
        read_failure why = read_failure::none;
        in.samples = read_raw_channel(in.name.c_str(), in.offset, s.width, s.height, &why);
        if (!in.samples) {
            if (why == read_failure::memory)
                std::printf("not enough memory to read input channel \"%s\"...\n", in.name.c_str());
            else
                std::printf("could not open input channel \"%s\"...\n", in.name.c_str());
            all_read = false;
            failed = true;
        }
    }
    if (!all_read) {
        for (int k = 0; k < count; k++)
            s.inputs[k].samples.reset();
        return !failed;  // no inputs at all: nothing was asked for
    }

    const int pw = padded_size(s.width);
    const int ph = padded_size(s.height);
    if (count >= 3 && s.ycbcr != 0) {
        std::fputs("converting RGB -> YCbCr\n", stdout);
        for (int y = 0; y < ph; y++) {
            const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(pw);
            wv_rgb_to_ycbcr(pw, s.inputs[0].samples.get() + row, s.inputs[1].samples.get() + row,
                            s.inputs[2].samples.get() + row);
        }
    }

    encoder_state state;
    wv_index_list **lists = nullptr;
    int unanalysed = -1;
    for (int k = 0; k < count; k++) {
        input_channel &in = s.inputs[k];
        wv_channel *channel = wv_init_channel(s.width, s.height, in.samples.get(), analysis_mode(s, in),
                                              k == 0 ? nullptr : &lists, show_progress, progress_user(count, k));
        in.samples.reset();
        if (!channel) {
            unanalysed = k;  // exhausted memory; the channels made so far are freed below
            break;
        }
        if (k == 0)
            lists = channel->index_lists;
        state.requests[k].channel = channel;
        state.requests[k].target = in.max_mse;
        state.settings[k] = nullptr;
        state.count = k + 1;
    }
    for (int k = 0; k < count; k++)
        s.inputs[k].samples.reset();
    std::fputs("\n", stdout);
    if (unanalysed >= 0) {
        std::printf("not enough memory to analyse input channel \"%s\"...\n", s.inputs[unanalysed].name.c_str());
        return false;
    }

    bool placed = wv_init_multi_channels(s.max_bits, 0.0f, count, state.requests, state.settings) >= 1;
    // Target mode stops at the first channel it cannot serve; a file
    // without all channels is no solution.
    for (int k = 0; placed && k < count; k++)
        placed = state.settings[k] != nullptr;
    if (!placed) {
        // Without a budget the allocation also fails when the stream it found
        // is longer than the library's int counts can hold.
        const int64_t least = s.max_bits <= 0 ? least_bits(state) : 0;
        if (least > INT_MAX)
            std::printf("the compressed image would need %lld bits or more, more than zeltool "
                        "can count (2147483647)...\n",
                        static_cast<long long>(least));
        else
            std::fputs("could not meet constraints...\n", stdout);
        return false;
    }

    for (int k = 0; k < count; k++) {
        const wv_channel_settings *set = state.settings[k];
        std::printf("%i. emse: %.03f ermse: %.03f epsnr: %.03f bits: %i\n", k, set->error,
                    std::sqrt(static_cast<double>(set->error)), wv_mse_to_psnr(set->error), set->bits);
    }

    if (s.output.empty())
        return true;
    bit_file *f = bit_open(s.output.c_str(), "wb", 0);
    if (!f) {
        std::printf("could not create compressed image \"%s\"...\n", s.output.c_str());
        return false;
    }
    bit_write(s.ycbcr != 0 ? 1u : 0u, 1, f);
    const int coded = wv_encode_channels(count, state.settings, f);
    const int written = bit_close(f, nullptr);
    if (coded <= 0 || written <= 0) {
        // A file that is not the whole stream is no ZEL file: it goes.
        discard_output(s.output);
        std::printf("could not write compressed image \"%s\"...\n", s.output.c_str());
        return false;
    }
    return true;
}

namespace {

// Why a stream did not decode, found from its header alone.
void report_undecodable(const run_settings &s)
{
    bit_file_ptr f(bit_open(s.decompress.c_str(), "rb", s.decomp_bits));
    wv_header h;
    bool sound = f && (bit_read1(f.get()), wv_read_header(&h, f.get()) != nullptr);
    int levels = 0;
    if (sound) {
        const int side = h.width < h.height ? h.width : h.height;
        levels = wv_log2i(side) - 2;
        levels = levels < 0 ? 0 : levels;
        sound = h.block_count <= levels + 1 && h.ll_count == (h.width >> levels) * (h.height >> levels) &&
                h.real_width <= h.width && h.real_height <= h.height;
    }
    if (!sound) {
        std::printf("could not decode compressed image \"%s\"...\n", s.decompress.c_str());
        return;
    }
    // The decoder's own limit: 2^30 samples in all planes after the reduction.
    int most = levels - 1 < h.block_count - 1 ? levels - 1 : h.block_count - 1;
    int a = most < 0 ? 0 : (s.decomp_red < 0 ? 0 : (s.decomp_red > most ? most : s.decomp_red));
    const uint64_t samples = static_cast<uint64_t>(h.channels) * (static_cast<uint64_t>(h.width) >> a) *
                             (static_cast<uint64_t>(h.height) >> a);
    if (samples > (uint64_t(1) << 30))
        std::printf("compressed image \"%s\" is too large to decode...\n", s.decompress.c_str());
    else
        std::printf("not enough memory to decode compressed image \"%s\"...\n", s.decompress.c_str());
}

}  // namespace

bool decode_run(run_settings &s)
{
    bit_file_ptr f(bit_open(s.decompress.c_str(), "rb", s.decomp_bits));
    if (!f) {
        std::printf("could not open compressed image \"%s\"...\n", s.decompress.c_str());
        return false;
    }
    s.ycbcr = bit_read1(f.get());
    decoded_ptr d(wv_init_decode_channels(s.decomp_red, f.get()));
    f.reset();
    // A header may claim a picture larger than its planes; no encoder
    // writes one, and its rows would lie outside the planes.
    if (!d || d->real_width > d->width || d->real_height > d->height) {
        d.reset();
        report_undecodable(s);
        return false;
    }

    std::optional<raw_output_names> names;
    if (!s.output.empty())
        names.emplace(s.output);

    // A decoded file must not replace a reference it is to be compared with:
    // the reference would be lost and the error reported false.
    if (names && s.decomp_red == 0) {
        for (int k = 0; k < d->channels; k++) {
            for (int j = 0; j < d->channels && j < max_inputs; j++) {
                if (s.inputs[j].name.empty() || !same_file(names->name(k), s.inputs[j].name))
                    continue;
                std::printf("decoded channel \"%s\" would overwrite its reference input...\n", names->name(k).c_str());
                return false;
            }
        }
    }
    std::printf("width: %i height: %i channels: %i\n", d->real_width, d->real_height, d->channels);

    const std::size_t pitch = static_cast<std::size_t>(d->width);
    if (s.ycbcr == 1 && d->channels >= 3) {
        std::fputs("converting YCbCr -> RGB\n", stdout);
        for (int y = 0; y < d->real_height; y++) {
            const std::size_t row = static_cast<std::size_t>(y) * pitch;
            wv_ycbcr_to_rgb(d->width, d->channel_samples[0] + row, d->channel_samples[1] + row,
                            d->channel_samples[2] + row);
        }
    }

    bool ok = true;
    for (int k = 0; k < d->channels; k++) {
        const int16_t *plane = d->channel_samples[k];
        if (names) {
            const std::string name = names->name(k);
            if (!write_raw_channel(name.c_str(), plane, d->width, d->real_width, d->real_height)) {
                discard_output(name);
                std::printf("could not write decoded channel \"%s\"...\n", name.c_str());
                ok = false;
            }
        }
        if (k >= max_inputs || s.inputs[k].name.empty() || s.decomp_red != 0)
            continue;
        const input_channel &in = s.inputs[k];
        read_failure why = read_failure::none;
        plane_ptr ref = read_raw_channel(in.name.c_str(), in.offset, d->real_width, d->real_height, &why);
        if (!ref && why == read_failure::memory) {
            std::printf("not enough memory to read reference \"%s\"...\n", in.name.c_str());
            ok = false;
        }
        if (!ref)
            continue;
        // The comparison shares the decoded pitch; a stream may pad wider
        // than the reference plane does, so lay the reference out likewise.
        const std::size_t ref_pitch = static_cast<std::size_t>(padded_size(d->real_width));
        if (ref_pitch != pitch) {
            plane_ptr wide = new_plane(pitch * static_cast<std::size_t>(d->real_height));
            if (!wide) {
                std::printf("not enough memory to read reference \"%s\"...\n", in.name.c_str());
                ok = false;
                continue;
            }
            std::fill(wide.get(), wide.get() + pitch * static_cast<std::size_t>(d->real_height), int16_t(0));
            for (int y = 0; y < d->real_height; y++)
                std::copy(ref.get() + y * ref_pitch, ref.get() + y * ref_pitch + d->real_width, wide.get() + y * pitch);
            ref = std::move(wide);
        }
        float mse = 0.0f;
        double psnr = wv_calc_psnr(ref.get(), plane, d->real_width, d->real_height, d->width, &mse);
        std::printf("mse: %.03f rmse: %.03f psnr: %.03f\n", mse, std::sqrt(static_cast<double>(mse)), psnr);
    }
    return ok;
}
