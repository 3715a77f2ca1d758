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

int analysis_mode(const run_settings &s, const input_channel &in)
{
    if (s.max_bits <= 0 && in.max_mse == 0.0f)
        return 1;  // no target of any kind: lossless coding only
    return in.approx == INT_MIN ? INT_MAX : -in.approx;
}

}  // namespace

void *progress_user(int channel_count, int channel)
{
    return reinterpret_cast<void *>(static_cast<intptr_t>(channel_count) * 65536 + channel);
}

int progress_percent(int step, int last_step, void *user)
{
    if (last_step <= 0)
        return -1;
    const intptr_t value = reinterpret_cast<intptr_t>(user);
    const long long n = value / 65536;
    const long long k = value % 65536;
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

void encode_run(run_settings &s)
{
    const int count = s.input_count;
    bool all_read = count > 0;
    for (int k = 0; k < count; k++) {
        input_channel &in = s.inputs[k];
        in.samples = read_raw_channel(in.name.c_str(), in.offset, s.width, s.height);
        if (!in.samples) {
            std::printf("could not open input channel \"%s\"...\n", in.name.c_str());
            all_read = false;
        }
    }
    if (!all_read) {
        for (int k = 0; k < count; k++)
            s.inputs[k].samples.reset();
        return;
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
    bool analysed = true;
    for (int k = 0; k < count; k++) {
        input_channel &in = s.inputs[k];
        wv_channel *channel =
            wv_init_channel(s.width, s.height, in.samples.get(), analysis_mode(s, in),
                            k == 0 ? nullptr : &lists, show_progress, progress_user(count, k));
        in.samples.reset();
        if (!channel) {
            analysed = false;  // exhausted memory; the channels made so far are freed below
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

    bool placed = analysed &&
                  wv_init_multi_channels(s.max_bits, 0.0f, count, state.requests, state.settings) >= 1;
    // Target mode stops at the first channel it cannot serve; a file
    // without all channels is no solution.
    for (int k = 0; placed && k < count; k++)
        placed = state.settings[k] != nullptr;
    if (!placed) {
        std::fputs("could not meet constraints...\n", stdout);
        return;
    }

    for (int k = 0; k < count; k++) {
        const wv_channel_settings *set = state.settings[k];
        std::printf("%i. emse: %.03f ermse: %.03f epsnr: %.03f bits: %i\n", k, set->error,
                    std::sqrt(static_cast<double>(set->error)), wv_mse_to_psnr(set->error),
                    set->bits);
    }

    if (!s.output.empty()) {
        bit_file_ptr f(bit_open(s.output.c_str(), "wb", 0));
        if (f) {
            bit_write(s.ycbcr != 0 ? 1u : 0u, 1, f.get());
            wv_encode_channels(count, state.settings, f.get());
        }
    }
}

void decode_run(run_settings &s)
{
    bit_file_ptr f(bit_open(s.decompress.c_str(), "rb", s.decomp_bits));
    if (!f) {
        std::printf("could not open compressed image \"%s\"...\n", s.decompress.c_str());
        return;
    }
    s.ycbcr = bit_read1(f.get());
    decoded_ptr d(wv_init_decode_channels(s.decomp_red, f.get()));
    // A header may claim a picture larger than its planes; no encoder
    // writes one, and its rows would lie outside the planes.
    if (!d || d->real_width > d->width || d->real_height > d->height)
        return;
    std::printf("width: %i height: %i channels: %i\n", d->real_width, d->real_height, d->channels);

    std::optional<raw_output_names> names;
    if (!s.output.empty())
        names.emplace(s.output);

    const std::size_t pitch = static_cast<std::size_t>(d->width);
    if (s.ycbcr == 1 && d->channels >= 3) {
        std::fputs("converting YCbCr -> RGB\n", stdout);
        for (int y = 0; y < d->real_height; y++) {
            const std::size_t row = static_cast<std::size_t>(y) * pitch;
            wv_ycbcr_to_rgb(d->width, d->channel_samples[0] + row, d->channel_samples[1] + row,
                            d->channel_samples[2] + row);
        }
    }

    for (int k = 0; k < d->channels; k++) {
        const int16_t *plane = d->channel_samples[k];
        if (names)
            write_raw_channel(names->name(k).c_str(), plane, d->width, d->real_width,
                              d->real_height);
        if (k >= max_inputs || s.inputs[k].name.empty() || s.decomp_red != 0)
            continue;
        const input_channel &in = s.inputs[k];
        plane_ptr ref =
            read_raw_channel(in.name.c_str(), in.offset, d->real_width, d->real_height);
        if (!ref)
            continue;
        // The comparison shares the decoded pitch; a stream may pad wider
        // than the reference plane does, so lay the reference out likewise.
        const std::size_t ref_pitch = static_cast<std::size_t>(padded_size(d->real_width));
        if (ref_pitch != pitch) {
            plane_ptr wide = new_plane(pitch * static_cast<std::size_t>(d->real_height));
            if (!wide)
                continue;
            std::fill(wide.get(), wide.get() + pitch * static_cast<std::size_t>(d->real_height), int16_t(0));
            for (int y = 0; y < d->real_height; y++)
                std::copy(ref.get() + y * ref_pitch, ref.get() + y * ref_pitch + d->real_width,
                          wide.get() + y * pitch);
            ref = std::move(wide);
        }
        float mse = 0.0f;
        double psnr = wv_calc_psnr(ref.get(), plane, d->real_width, d->real_height, d->width, &mse);
        std::printf("mse: %.03f rmse: %.03f psnr: %.03f\n", mse, std::sqrt(static_cast<double>(mse)),
                    psnr);
    }
}
