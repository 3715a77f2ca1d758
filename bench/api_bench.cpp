// The image-level API on the 2048 x 2048 RGB picture: zel_encode with one
// thread against three, and both directions against the same work written by
// hand on wavelet.h (padding, YCbCr, shared lists, clamping), which is the
// API's overhead.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "picture.h"
#include "wavelet.h"
#include "zel.h"

namespace {

// Holds the picture in two shapes: planes for the hand-written path and interleaved bytes for
// zel_encode. pic points into rgb's buffer, so rgb must not be resized once pic is set, and a
// copied Source would still point at the buffer of the first one.
struct Source {
    BenchPicture planes;
    std::vector<uint8_t> rgb;  // interleaved
    zel_image pic{};

    Source()
    {
        planes = make_bench_picture(ZEL_SHARED_DIR);
        const size_t n = static_cast<size_t>(planes.width) * planes.height;
        rgb.resize(n * 3);
        for (size_t i = 0; i < n; i++)
            for (int c = 0; c < 3; c++)
                rgb[i * 3 + c] = static_cast<uint8_t>(planes.planes[c][i]);
        // The row pitch is width * 3 with no padding, 6144 bytes for 2048 pixels. It is taken only
        // after rgb has its final size, because rgb.data() must stay valid.
        pic = zel_image{planes.width, planes.height, 3, static_cast<ptrdiff_t>(planes.width) * 3, rgb.data()};
    }
    // Bits for the whole picture at bpp_x100 / 100 bits per sample: 100 gives 2048 * 2048 * 3 =
    // 12582912. The leading cast makes the whole product 64-bit, and dividing last keeps the
    // fraction of rates such as 25. An argument of 0 gives 0, which the benchmarks use for
    // lossless.
    int64_t budget(int bpp_x100) const
    {
        return static_cast<int64_t>(planes.width) * planes.height * 3 * bpp_x100 / 100;
    }
};

const Source &source()
{
    // Built on the first call and kept until exit. The benchmarks call source() ahead of their
    // loops, so making the picture is not timed.
    static const Source s;
    return s;
}

void report(benchmark::State &state)
{
    const Source &s = source();
    // Must run after the loop, since iterations() counts the passes made so far. kIsRate then
    // divides the total by the elapsed time, which is wall time here because the benchmarks ask
    // for UseRealTime.
    state.counters["MPixel/s"] = benchmark::Counter(static_cast<double>(s.pic.width) * s.pic.height *
                                                        static_cast<double>(state.iterations()) / 1e6,
                                                    benchmark::Counter::kIsRate);
}

// The benchmark's loop over zel_encode; the stream's size as a counter.
void encode_loop(benchmark::State &state, const zel_encode_options &opt)
{
    const Source &s = source();
    for (auto _ : state) {
        // zel_encode hands over a new buffer on each pass, so the pointer is local to the pass and
        // released before the next one.
        uint8_t *data = nullptr;
        size_t size = 0;
        if (zel_encode(&s.pic, &opt, &data, &size) != ZEL_OK)
            state.SkipWithError("zel_encode failed");
        // A plain counter, not a rate: each pass overwrites it, so the report shows the size from
        // the last pass.
        state.counters["bytes"] = static_cast<double>(size);
        zel_free(data);
    }
    report(state);
}

// Arguments: bits per sample x 100 (0: lossless), threads.
void BM_ZelEncode(benchmark::State &state)
{
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    opt.budget_bits = source().budget(static_cast<int>(state.range(0)));
    // The same colour conversion that BM_LowLevelEncode does by hand; with another setting the two
    // would not compare like work.
    opt.colour = ZEL_COLOUR_YCBCR;
    opt.threads = static_cast<int>(state.range(1));
    encode_loop(state, opt);
}
// Wall time is needed to compare thread counts: the default CPU time covers the benchmark's own
// thread and would leave out work done on others.
BENCHMARK(BM_ZelEncode)
    ->ArgNames({"bpp_x100", "threads"})
    ->Args({0, 1})
    ->Args({0, 3})
    ->Args({100, 1})
    ->Args({100, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A PSNR promise on the decoded picture: the search's tries on one analysis.
void BM_ZelEncodeTarget(benchmark::State &state)
{
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    // Only the target and the thread count are set; budget and colour keep the values
    // zel_encode_options_init gave them.
    opt.target_psnr = static_cast<double>(state.range(0));
    opt.threads = static_cast<int>(state.range(1));
    encode_loop(state, opt);
}
BENCHMARK(BM_ZelEncodeTarget)
    ->ArgNames({"psnr", "threads"})
    ->Args({40, 1})
    ->Args({40, 3})
    ->Args({32, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same encode through wavelet.h, as a client wrote it before zel.h.
void BM_LowLevelEncode(benchmark::State &state)
{
    const Source &s = source();
    const int w = s.pic.width, h = s.pic.height;  // powers of two already
    const int64_t budget = s.budget(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The colour conversion overwrites its input, so each pass needs fresh copies of the
        // planes. Copying them is part of the measured time.
        std::vector<int16_t> planes[3];
        for (int c = 0; c < 3; c++)
            planes[c].assign(s.planes.planes[c].begin(), s.planes.planes[c].end());
        for (int y = 0; y < h; y++) {
            const size_t row = static_cast<size_t>(y) * w;
            wv_rgb_to_ycbcr(w, &planes[0][row], &planes[1][row], &planes[2][row]);
        }
        wv_index_list **lists = nullptr;
        wv_channel_request req[3] = {};
        wv_channel_settings *set[3] = {};
        // Channel 0 is created without a list pointer and its index lists are then lent to
        // channels 1 and 2, so the loop has to run in ascending order.
        for (int c = 0; c < 3; c++) {
            // Mode 1 is the lossless analysis and mode 0 the one for a bit budget, so the mode has
            // to agree with the budget passed to wv_init_multi_channels below.
            req[c].channel =
                wv_init_channel(w, h, planes[c].data(), budget > 0 ? 0 : 1, c ? &lists : nullptr, nullptr, nullptr);
            if (c == 0 && req[0].channel)
                lists = req[0].channel->index_lists;
        }
        // The requests keep their zeroed targets, so the budget alone decides; a budget of 0
        // together with mode 1 is the lossless case. Only a positive result means there are
        // settings to encode.
        if (wv_init_multi_channels(static_cast<int>(budget), 0.0f, 3, req, set) > 0) {
            bit_file *f = bit_open(nullptr, "wm", 0);
            // One flag bit, set for YCbCr, comes before the channels. BM_LowLevelDecode reads it
            // first, so the order is part of the stream layout.
            bit_write(1, 1, f);
            wv_encode_channels(3, set, f);
            unsigned char *data = nullptr;
            // Closing passes the finished buffer to the caller, who releases it with std::free.
            bit_close(f, &data);
            benchmark::DoNotOptimize(data);
            std::free(data);
        } else {
            state.SkipWithError("allocation failed");
        }
        // The clean-up stands outside the if, so it also runs after a failed allocation. Settings
        // go before the channels they were made from, and only channel 0, the source of the lists,
        // passes true below.
        for (int c = 0; c < 3; c++)
            wv_done_channel_settings(set[c]);
        for (int c = 0; c < 3; c++)
            wv_done_channel(req[c].channel, c == 0);
    }
    report(state);
}
BENCHMARK(BM_LowLevelEncode)->ArgName("bpp_x100")->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// Makes the input of both decode benchmarks, so they read identical bytes. The result is a copy,
// which lets the encoder's buffer be freed here; a failed encode yields an empty vector.
std::vector<uint8_t> stream(int bpp_x100)
{
    const Source &s = source();
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    opt.budget_bits = s.budget(bpp_x100);
    opt.colour = ZEL_COLOUR_YCBCR;
    uint8_t *data = nullptr;
    size_t size = 0;
    std::vector<uint8_t> out;
    if (zel_encode(&s.pic, &opt, &data, &size) == ZEL_OK)
        out.assign(data, data + size);
    zel_free(data);
    return out;
}

void BM_ZelDecode(benchmark::State &state)
{
    const std::vector<uint8_t> data = stream(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        zel_picture out;
        if (zel_decode(data.data(), data.size(), nullptr, &out) != ZEL_OK)
            state.SkipWithError("zel_decode failed");
        benchmark::DoNotOptimize(out.pixels);
        zel_picture_free(&out);
    }
    report(state);
}
BENCHMARK(BM_ZelDecode)->ArgName("bpp_x100")->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decode, YCbCr back to RGB and clamp into 8-bit planes, on wavelet.h.
void BM_LowLevelDecode(benchmark::State &state)
{
    std::vector<uint8_t> data = stream(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The length is given in bits and counts whole bytes, so it can include up to seven
        // padding bits after the last coded one.
        bit_file *f = bit_open(data.data(), "rm", static_cast<int>(data.size() * 8));
        const int ycbcr = bit_read1(f);
        wv_decoded_channels *d = wv_init_decode_channels(0, f);
        // The decoded channels do not need the bit file any more, and closing it before the null
        // test covers the failure path too.
        bit_close(f, nullptr);
        if (!d) {
            state.SkipWithError("decode failed");
            break;
        }
        const size_t n = static_cast<size_t>(d->width) * d->real_height;
        // The flag bit decides whether to convert. The conversion works in place on the decoder's
        // own sample buffers, row by row with a pitch of width.
        if (ycbcr)
            for (int y = 0; y < d->real_height; y++) {
                const size_t row = static_cast<size_t>(y) * d->width;
                wv_ycbcr_to_rgb(d->width, d->channel_samples[0] + row, d->channel_samples[1] + row,
                                d->channel_samples[2] + row);
            }
        std::vector<uint8_t> out(n * 3);
        for (int c = 0; c < 3; c++)
            for (size_t i = 0; i < n; i++) {
                // Lossy coding and the colour conversion can leave the 8-bit range, so -3 becomes
                // 0 and 260 becomes 255; a bare cast would wrap them to 253 and 4.
                const int v = d->channel_samples[c][i];
                // The output is planar: channel c starts at c * n, unlike the interleaved source
                // picture.
                out[c * n + i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        benchmark::DoNotOptimize(out.data());
        wv_done_decode_channels(d);
    }
    report(state);
}
BENCHMARK(BM_LowLevelDecode)->ArgName("bpp_x100")->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
