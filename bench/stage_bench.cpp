// The codec's inner stages one by one, on the luma channel of the benchmark
// picture: transform, coefficient placement, block code (each decoding path),
// colour conversion and the bit stream.  A regression in a whole-program run
// shows here where it happened.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bitstream.h"
#include "decoder_kernels.h"
#include "internal.h"
#include "picture.h"
#include "wavelet.h"

namespace {

// Keeps the result of each stage, so that a benchmark can start from the output of the stage
// before it without timing that stage. It is built once by luma() and shared as const; benchmarks
// that work in place have to copy what they change.
struct Luma {
    int width = 0, height = 0, levels = 0;
    std::vector<int16_t> plane;         // the picture's luma
    std::vector<int16_t> transformed;   // after the forward transform
    std::vector<int16_t> coefficients;  // in storage order
    wv_index_list **lists = nullptr;
    int ll_count = 0;
    int fine_start = 0, fine_count = 0;  // the finest detail block

    Luma()
    {
        BenchPicture p = make_bench_picture(ZEL_SHARED_DIR);
        width = p.width;
        height = p.height;
        levels = wv_levels(width, height);
        plane.resize(static_cast<size_t>(width) * height);
        // The weights add up to 256, so the shift by 8 brings the sum back to the 8-bit range:
        // white gives 255 * 256 >> 8 = 255.
        for (size_t i = 0; i < plane.size(); i++)
            plane[i] = static_cast<int16_t>((77 * p.planes[0][i] + 150 * p.planes[1][i] + 29 * p.planes[2][i]) >> 8);
        // The transform works in place; the copy preserves plane for BM_ForwardTransform and the
        // colour benchmarks.
        transformed = plane;
        wv_forward_transform(transformed.data(), width, height, levels);
        lists = wv_build_index_lists(width, width, height, height, levels, 0);
        // Each level halves both sides, so this is the size of the low-pass corner left after the
        // last one. The gather step needs it along with the lists, so both come first.
        ll_count = (width >> levels) * (height >> levels);
        coefficients.resize(plane.size());
        wv_gather_coefficients(transformed.data(), width, height, levels, ll_count, lists, coefficients.data());
        // Each level quadruples the number of coefficients stored so far. After all but the finest
        // level that is a quarter of the picture, 1048576 for 2048 x 2048, and the finest detail
        // starts there. At least one level is required.
        fine_start = ll_count << (2 * (levels - 1));
        // The finest level holds three bands of equal size, and the first entry of its list gives
        // the size of one.
        fine_count = 3 * lists[levels - 1][0];
    }
    ~Luma() { wv_free_index_lists(lists, levels); }
    // lists is freed in the destructor, so a copy would free it twice.
    Luma(const Luma &) = delete;
    Luma &operator=(const Luma &) = delete;
    int64_t samples() const { return static_cast<int64_t>(width) * height; }
};

const Luma &luma()
{
    static const Luma l;
    return l;
}

void per_sample(benchmark::State &state, int64_t samples)
{
    // Takes the samples of one iteration; the library multiplies by the iterations and divides by
    // the time.
    state.counters["MSample/s"] =
        benchmark::Counter(static_cast<double>(samples) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// The kernel table by argument: 0 the references, 1 the portable variants,
// 2 this processor's (zel_checkasm --bench times each variant alone).
wv_dsp table(benchmark::State &state, int arg)
{
    // arg is used as an index without a check, so registrations must stay within 0 to 2, as
    // DenseRange(0, 2) does.
    const unsigned masks[] = {0, WV_DSP_FAST, WV_DSP_ALL};
    const wv_dsp d = wv_dsp_select(masks[arg]);
    state.SetLabel(arg == 0 ? "reference" : arg == 1 ? "portable" : "this processor");
    return d;
}

void BM_ForwardTransform(benchmark::State &state)
{
    const Luma &l = luma();
    const wv_dsp dsp = table(state, static_cast<int>(state.range(0)));
    std::vector<int16_t> work;
    for (auto _ : state) {
        // The transform overwrites its input, so each pass starts from a fresh copy. The copy is
        // part of the measured time, but after the first pass the vector reuses its memory.
        work = l.plane;
        wv_forward_transform(work.data(), l.width, l.height, l.levels, dsp);
        benchmark::DoNotOptimize(work.data());
    }
    per_sample(state, l.samples());
}
BENCHMARK(BM_ForwardTransform)->ArgName("table")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_InverseTransform(benchmark::State &state)
{
    const Luma &l = luma();
    const wv_dsp dsp = table(state, static_cast<int>(state.range(0)));
    std::vector<int16_t> work;
    for (auto _ : state) {
        // Restores the transformed plane each time; running the inverse again on its own output
        // would measure different data.
        work = l.transformed;
        wv_inverse_transform(work.data(), l.width, l.height, l.levels, dsp);
        benchmark::DoNotOptimize(work.data());
    }
    per_sample(state, l.samples());
}
BENCHMARK(BM_InverseTransform)->ArgName("table")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Transformed plane -> storage order (encoder) and back (decoder).
void BM_Gather(benchmark::State &state)
{
    const Luma &l = luma();
    // Allocated once, outside the loop, so the time covers moving the coefficients and not getting
    // memory.
    std::vector<int16_t> out(l.coefficients.size());
    for (auto _ : state) {
        wv_gather_coefficients(l.transformed.data(), l.width, l.height, l.levels, l.ll_count, l.lists, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    per_sample(state, l.samples());
}
BENCHMARK(BM_Gather)->Unit(benchmark::kMillisecond);

void BM_Scatter(benchmark::State &state)
{
    const Luma &l = luma();
    std::vector<int16_t> out(l.coefficients.size());
    for (auto _ : state) {
        wv_scatter_coefficients(l.coefficients.data(), l.width, l.height, l.levels, l.ll_count, l.lists, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    per_sample(state, l.samples());
}
BENCHMARK(BM_Scatter)->Unit(benchmark::kMillisecond);

void BM_IndexLists(benchmark::State &state)
{
    const Luma &l = luma();
    for (auto _ : state) {
        // The same arguments as in Luma. The lists are released within the pass, so the figure
        // includes freeing them.
        wv_index_list **lists = wv_build_index_lists(l.width, l.width, l.height, l.height, l.levels, 0);
        benchmark::DoNotOptimize(lists);
        wv_free_index_lists(lists, l.levels);
    }
    per_sample(state, l.samples());
}
BENCHMARK(BM_IndexLists)->Unit(benchmark::kMillisecond);

// The finest detail block (three quarters of the samples) coded with step
// 2^arg: arg 0 keeps every plane.
struct FineBlock {
    std::vector<uint8_t> bytes;
    int bits = 0;
    int n = 0;
    explicit FineBlock(int quantiser)
    {
        const Luma &l = luma();
        n = l.fine_count;
        const int16_t *c = l.coefficients.data() + l.fine_start;
        // One 32-bit word per 32 coefficients, rounded up, plus a spare one: n = 33 gives 64 / 32
        // + 1 = 3 words.
        std::vector<uint32_t> refinement(static_cast<size_t>(n + 31) / 32 + 1);
        bit_file *f = bit_open(nullptr, "wm", 0);
        wv_encode_block(c, n, wv_max_magnitude(c, n), quantiser, refinement.data(), f);
        uint8_t *buf = nullptr;
        bits = bit_close(f, &buf);
        bytes.assign(buf, buf + (bits + 7) / 8);
        // Eight zero bytes follow the coded data. BM_BlockDecode includes them in the length it
        // opens, so reads a little beyond the last coded bit still find zeros.
        bytes.resize(bytes.size() + 8, 0);
        std::free(buf);
    }
};

void BM_BlockEncode(benchmark::State &state)
{
    const Luma &l = luma();
    const int q = static_cast<int>(state.range(0));
    const int16_t *c = l.coefficients.data() + l.fine_start;
    const int n = l.fine_count;
    std::vector<uint32_t> refinement(static_cast<size_t>(n + 31) / 32 + 1);
    // The largest magnitude is found once, ahead of the loop, so the search for it is not part of
    // the encoding time.
    const int mm = wv_max_magnitude(c, n);
    int bits = 0;
    for (auto _ : state) {
        bit_file *f = bit_open(nullptr, "wm", 1 << 20);
        wv_encode_block(c, n, mm, q, refinement.data(), f);
        // Passing no pointer means the coded bytes are not handed over; only the length is kept,
        // for the counter.
        bits = bit_close(f, nullptr);
    }
    state.counters["bits"] = bits;
    per_sample(state, n);
}
BENCHMARK(BM_BlockEncode)->ArgName("q")->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

// path 0: the plain reading (the reference), 1: the portable table, 2: this
// processor's (with the bit deposit where it is fast).
void BM_BlockDecode(benchmark::State &state)
{
    const int q = static_cast<int>(state.range(0));
    const int path = static_cast<int>(state.range(1));
    // Path 0 also gets a table here but does not use it, since wv_decode_block_c takes none.
    const wv_dsp dsp = wv_dsp_select(path == 1 ? WV_DSP_FAST : WV_DSP_ALL);
    // Both blocks are encoded on the first call, before its loop, and then serve all the argument
    // pairs. Only q = 0 and q = 3 are registered; another non-zero q would also select the coarse
    // block.
    static const FineBlock lossless(0), coarse(3);
    const FineBlock &b = q == 0 ? lossless : coarse;
    std::vector<int16_t> out(static_cast<size_t>(b.n));
    for (auto _ : state) {
        bit_file *f = bit_open(b.bytes.data(), "rm", static_cast<int>(b.bytes.size() * 8));
        if (path == 0)
            wv_decode_block_c(out.data(), b.n, f);
        else
            wv_decode_block(out.data(), b.n, f, dsp);
        bit_close(f, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bits"] = b.bits;
    per_sample(state, b.n);
}
// The product of two quantisers and three paths registers six runs.
BENCHMARK(BM_BlockDecode)->ArgNames({"q", "path"})->ArgsProduct({{0, 3}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

void BM_ColourToYCbCr(benchmark::State &state)
{
    const Luma &l = luma();
    // The three channels start as equal copies of the luma and are converted in place, so from the
    // second pass on the input is the previous output. This keeps copying out of the measured
    // time.
    std::vector<int16_t> a = l.plane, b = l.plane, c = l.plane;
    for (auto _ : state) {
        for (int y = 0; y < l.height; y++) {
            const size_t row = static_cast<size_t>(y) * l.width;
            wv_rgb_to_ycbcr(l.width, &a[row], &b[row], &c[row]);
        }
        benchmark::DoNotOptimize(a.data());
    }
    // Counts each position once although three channels are converted, so the rate is really
    // pixels per second.
    per_sample(state, l.samples());
}
BENCHMARK(BM_ColourToYCbCr)->Unit(benchmark::kMillisecond);

void BM_ColourToRgb(benchmark::State &state)
{
    const Luma &l = luma();
    // Luma copies stand in for the colour channels, so the result is no meaningful picture; only
    // the time matters.
    std::vector<int16_t> a = l.plane, b = l.plane, c = l.plane;
    for (auto _ : state) {
        for (int y = 0; y < l.height; y++) {
            const size_t row = static_cast<size_t>(y) * l.width;
            wv_ycbcr_to_rgb(l.width, &a[row], &b[row], &c[row]);
        }
        benchmark::DoNotOptimize(a.data());
    }
    per_sample(state, l.samples());
}
BENCHMARK(BM_ColourToRgb)->Unit(benchmark::kMillisecond);

// The exported bit calls, arg bits at a time, over 4 Mbit.
void BM_BitWrite(benchmark::State &state)
{
    const int width = static_cast<int>(state.range(0));
    // Rounds down, so 7-bit calls make 599186 writes or 4194302 bits. The counter uses count *
    // width and therefore reports the bits really handled.
    const int count = (1 << 22) / width;
    for (auto _ : state) {
        bit_file *f = bit_open(nullptr, "wm", 1 << 20);
        for (int i = 0; i < count; i++)
            bit_write(static_cast<unsigned>(i), width, f);
        // Closing belongs to the measured work, and using its result keeps the writes from being
        // optimised away.
        benchmark::DoNotOptimize(bit_close(f, nullptr));
    }
    state.counters["Mbit/s"] =
        benchmark::Counter(static_cast<double>(count) * width / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BitWrite)->ArgName("bits")->Arg(1)->Arg(7)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_BitRead(benchmark::State &state)
{
    const int width = static_cast<int>(state.range(0));
    const int count = (1 << 22) / width;
    // 2^19 bytes are exactly the 2^22 bits that are opened below; the eight further bytes lie
    // beyond that length.
    std::vector<uint8_t> data((1 << 19) + 8, 0x5A);
    for (auto _ : state) {
        bit_file *f = bit_open(data.data(), "rm", 1 << 22);
        int sum = 0;
        for (int i = 0; i < count; i++)
            sum += bit_read(width, f);
        bit_close(f, nullptr);
        // Handing the sum to the library makes each read count as used, so the compiler cannot
        // drop the loop.
        benchmark::DoNotOptimize(sum);
    }
    state.counters["Mbit/s"] =
        benchmark::Counter(static_cast<double>(count) * width / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BitRead)->ArgName("bits")->Arg(1)->Arg(7)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace
