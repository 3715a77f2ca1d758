// Stage timings of the codec on a 2048 x 2048 three-channel (YCbCr) picture:
// analysis, allocation, encoding, decoding.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "picture.h"
#include "wavelet.h"

namespace {

constexpr int channels = 3;

// The picture converted to YCbCr, as the programs code colour pictures.
struct Source {
    BenchPicture pic;
    // The conversion overwrites the planes, so after construction they hold Y, Cb and Cr although
    // BenchPicture describes them as R, G, B.
    Source()
    {
        pic = make_bench_picture(ZEL_SHARED_DIR);
        for (int y = 0; y < pic.height; y++) {
            const size_t row = static_cast<size_t>(y) * pic.width;
            wv_rgb_to_ycbcr(pic.width, &pic.planes[0][row], &pic.planes[1][row], &pic.planes[2][row]);
        }
    }
    int64_t pixels() const { return static_cast<int64_t>(pic.width) * pic.height; }
};

const Source &source()
{
    static const Source s;
    return s;
}

// Analysed channels sharing one index-list array.
class Channels {
public:
    // lists_ starts null and its address goes to each of the three calls, so the channels work
    // with one array of lists. The picture is reached through a const reference and stays intact
    // for the next analysis.
    explicit Channels(int mode)
    {
        const BenchPicture &p = source().pic;
        for (int i = 0; i < channels; i++)
            ch_[i] = wv_init_channel(p.width, p.height, p.planes[i].data(), mode, &lists_, nullptr, nullptr);
    }
    ~Channels()
    {
        // Runs backwards so that channel 0, the only one released with true, goes last and the
        // shared lists outlast channels 1 and 2.
        for (int i = channels - 1; i >= 0; i--)
            wv_done_channel(ch_[i], i == 0);
    }
    // The object owns raw channel pointers; a copy would release them a second time.
    Channels(const Channels &) = delete;
    Channels &operator=(const Channels &) = delete;
    bool ok() const { return ch_[0] && ch_[1] && ch_[2]; }
    wv_channel *operator[](int i) const { return ch_[i]; }

private:
    wv_channel *ch_[channels] = {};
    wv_index_list **lists_ = nullptr;
};

struct Settings {
    wv_channel_settings *s[channels] = {};
    int bits = 0;
    Settings() = default;
    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;
    ~Settings() { clear(); }
    void clear()
    {
        // Each pointer is set to null after its release, so that the destructor or a later clear()
        // does not release the same settings again.
        for (auto *&p : s) {
            wv_done_channel_settings(p);
            p = nullptr;
        }
    }
};

// max_bits > 0: budget mode; else each channel within `target`.
int allocate(const Channels &ch, int max_bits, float target, Settings &out)
{
    wv_channel_request req[channels] = {};
    for (int i = 0; i < channels; i++) {
        req[i].channel = ch[i];
        // In budget mode the targets are zero and max_bits rules; with max_bits 0 the target
        // applies to each channel by itself.
        req[i].target = max_bits > 0 ? 0.0f : target;
    }
    // Releases the settings of an earlier call before their pointers are overwritten, which lets
    // the benchmarks pass the same object on each iteration.
    out.clear();
    // The result is kept as the number of bits and doubles as the status: callers treat anything
    // below 1 as a failure.
    out.bits = wv_init_multi_channels(max_bits, 0.0f, channels, req, out.s);
    return out.bits;
}

// Owns the buffer that bit_close returns, which has to go back through std::free; copying is
// disabled so that it is freed once.
struct Stream {
    unsigned char *data = nullptr;
    int bits = 0;
    Stream() = default;
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    ~Stream() { std::free(data); }
};

bool encode(Settings &set, Stream &out)
{
    bit_file *f = bit_open(nullptr, "wm", 0);
    if (!f)
        return false;
    bit_write(1, 1, f);  // colour flag: YCbCr
    const int written = wv_encode_channels(channels, set.s, f);
    // BM_Encode calls this repeatedly on one Stream, so the buffer of the previous call is freed
    // before bit_close stores the new one.
    std::free(out.data);
    out.data = nullptr;
    // The file is closed even when nothing was written, so it does not leak on failure. The
    // returned length is in bits, not bytes.
    out.bits = bit_close(f, &out.data);
    return written > 0;
}

// Exact-table channels (for allocation and lossy coding) and lossless ones,
// made once on first use.
const Channels &exact_channels()
{
    // The constructor calls source(), so that static is complete before this one and, by the
    // reverse order of destruction, outlives it.
    static const Channels c(0);
    return c;
}
const Channels &lossless_channels()
{
    static const Channels c(1);
    return c;
}

// For example 0.25 bits per sample gives 0.25 * 4194304 * 3 = 3145728 bits. The result has to fit
// an int, which holds up to about 170 bits per sample at this picture size.
int budget_for(double bits_per_sample)
{
    return static_cast<int>(bits_per_sample * static_cast<double>(source().pixels()) * channels);
}

// Pixels of the picture (not samples) per second.
void report(benchmark::State &state)
{
    // This kind of counter takes the amount of one iteration and multiplies by the iteration count
    // itself, so it needs no call to iterations().
    state.counters["MPixel/s"] =
        benchmark::Counter(static_cast<double>(source().pixels()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Analysis(benchmark::State &state)
{
    const int mode = static_cast<int>(state.range(0));
    // Builds the picture now if nothing has yet; otherwise the first timed pass would pay for it.
    source();
    for (auto _ : state) {
        // The object lives for one pass, so the time covers releasing the channels as well as
        // analysing them.
        Channels ch(mode);
        if (!ch.ok()) {
            state.SkipWithError("analysis failed");
            break;
        }
        benchmark::DoNotOptimize(ch[0]->blocks);
    }
    report(state);
}
BENCHMARK(BM_Analysis)->ArgName("mode")->Arg(0)->Arg(-1)->Arg(1)->Unit(benchmark::kMillisecond);

// Budget mode at arg/100 bits per sample.
void BM_AllocationBudget(benchmark::State &state)
{
    // Analysis happens here, ahead of the loop, so only the allocation is timed. From the second
    // pass on that includes freeing the previous settings.
    const Channels &ch = exact_channels();
    const int budget = budget_for(static_cast<double>(state.range(0)) / 100.0);
    Settings set;
    for (auto _ : state) {
        if (allocate(ch, budget, 0.0f, set) < 1) {
            state.SkipWithError("allocation failed");
            break;
        }
    }
    state.counters["bits"] = set.bits;
    report(state);
}
BENCHMARK(BM_AllocationBudget)->ArgName("bpp_x100")->Arg(100)->Arg(25)->Unit(benchmark::kMillisecond);

// Target mode: every channel within an MSE of arg.
void BM_AllocationTarget(benchmark::State &state)
{
    const Channels &ch = exact_channels();
    Settings set;
    for (auto _ : state) {
        // A budget of 0 is what switches allocate() to the target argument.
        if (allocate(ch, 0, static_cast<float>(state.range(0)), set) < 1) {
            state.SkipWithError("allocation failed");
            break;
        }
    }
    state.counters["bits"] = set.bits;
    report(state);
}
BENCHMARK(BM_AllocationTarget)->ArgName("mse")->Arg(5)->Arg(30)->Unit(benchmark::kMillisecond);

// arg 0: lossless; else arg/100 bits per sample.
bool prepare(int arg, Settings &set)
{
    // Lossless needs both the channels analysed in mode 1 and a target of 0; the exact-table
    // channels serve the lossy rates.
    if (arg == 0)
        return allocate(lossless_channels(), 0, 0.0f, set) > 0;
    return allocate(exact_channels(), budget_for(arg / 100.0), 0.0f, set) > 0;
}

void BM_Encode(benchmark::State &state)
{
    Settings set;
    // The allocation is done once and its settings are reused on each pass, so the loop times the
    // coding alone.
    if (!prepare(static_cast<int>(state.range(0)), set)) {
        state.SkipWithError("allocation failed");
        return;
    }
    Stream s;
    for (auto _ : state) {
        if (!encode(set, s)) {
            state.SkipWithError("encoding failed");
            break;
        }
    }
    // Rounds up to whole bytes: 13 bits count as (13 + 7) / 8 = 2.
    state.counters["bytes"] = (s.bits + 7) / 8;
    report(state);
}
BENCHMARK(BM_Encode)->ArgName("bpp_x100")->Arg(0)->Arg(100)->Arg(25)->Unit(benchmark::kMillisecond);

// args: bits per sample x 100 (0: lossless), size reduction.
void BM_Decode(benchmark::State &state)
{
    Settings set;
    Stream s;
    // The short circuit matters: encode() may run only on settings that prepare() has filled.
    if (!prepare(static_cast<int>(state.range(0)), set) || !encode(set, s)) {
        state.SkipWithError("encoding failed");
        return;
    }
    const int reduction = static_cast<int>(state.range(1));
    for (auto _ : state) {
        bit_file *f = bit_open(s.data, "rm", s.bits);
        // Skips the colour flag that encode() wrote first; without this read the decoder would
        // start one bit early. The value is dropped because the samples stay in YCbCr here.
        bit_read1(f);
        wv_decoded_channels *d = wv_init_decode_channels(reduction, f);
        bit_close(f, nullptr);
        if (!d) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(d->channel_samples[0][0]);
        wv_done_decode_channels(d);
    }
    state.counters["bytes"] = (s.bits + 7) / 8;
    // The rate counts the pixels of the full picture even when a size reduction makes the decoded
    // one smaller.
    report(state);
}
BENCHMARK(BM_Decode)
    ->ArgNames({"bpp_x100", "reduction"})
    ->Args({0, 0})
    ->Args({100, 0})
    ->Args({25, 0})
    ->Args({100, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    // Initialize removes the options it knows from argv, so whatever remains is unrecognised and
    // ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The context has to be added before the run to appear in the report's header. Calling
    // source() here also builds the picture before the first benchmark starts.
    benchmark::AddCustomContext("picture", "2048 x 2048 x 3, " + source().pic.source);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
