// zel_checkasm: every variant of every kernel table entry that this processor
// can run, against the entry's reference, bit for bit, on random inputs and
// on the edges (one sample, lengths that are no multiple of a vector, the
// extremes of 16 bits).  The tables the library builds from them are checked
// whole too.  With --bench it times each variant against its reference.
//
//   zel_checkasm [--bench] [--list] [--seed N] [--only TEXT]
//
// ZEL_CPU_MASK / ZEL_DSP narrow the variants as they narrow the library's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bitstream.h"
#include "decoder_kernels.h"
#include "dsp.h"
#include "internal.h"

namespace {

// Filled once by main from the command line, before the first check runs; the checks then read it
// through the global opt.
struct options {
    bool bench = false;
    bool list = false;
    uint32_t seed = 1;
    std::string only;
};

// State shared by the whole run: stage and check_tables add to checked and failures, and main
// turns the totals into the last line and the exit status.
options opt;
int failures = 0;
int checked = 0;
int reported = 0;  // mismatches printed for the variant under check

// A variant runs when none of the flags it needs is missing from the set in use. With needs 6 and
// flags 2, 6 & ~2 leaves 4, so it is skipped; needs 0 passes on any processor. The flags come from
// the library's own table, so whatever narrows that table narrows the checks too.
bool runnable(unsigned needs) { return (needs & ~wv_dsp_get().flags) == 0; }

// A plain substring match that respects case. With no --only text it accepts all names.
bool selected(const char *name) { return opt.only.empty() || std::strstr(name, opt.only.c_str()) != nullptr; }

// Random samples: mostly of a typical spread, some at the 16-bit limits.
std::vector<int16_t> samples(std::mt19937 &rng, size_t n, int spread)
{
    std::vector<int16_t> v(n);
    for (auto &x : v) {
        // One draw decides the whole sample: the low four bits whether it is an extreme, bit 5
        // which extreme, and the bits from 8 up the ordinary value. A vector of n samples
        // therefore always advances the generator by n draws.
        const uint32_t r = rng();
        // About one sample in 16 becomes 32767 or -32768, whatever the spread. The rest lie in
        // -spread..spread: spread 20 takes the value modulo 41 and subtracts 20. From 32768 up,
        // the formula would leave the 16-bit range, so the raw 16 bits are used as they come.
        if (r % 16 == 0)
            x = static_cast<int16_t>(r & 32 ? 32767 : -32768);
        else if (spread >= 32768)
            x = static_cast<int16_t>(static_cast<uint16_t>(r >> 8));
        else
            x = static_cast<int16_t>(static_cast<int>((r >> 8) % (2 * spread + 1)) - spread);
    }
    return v;
}

// Times fn for about a fifth of a second; nanoseconds per call.
double time_call(const std::function<void()> &fn)
{
    using clock = std::chrono::steady_clock;
    // One call outside the timed part, so that first-use costs such as cold caches and page faults
    // stay out of the average.
    fn();
    long calls = 0;
    const auto start = clock::now();
    auto now = start;
    do {
        // The clock is read once per eight calls, which keeps its own cost small against short
        // kernels. A slow kernel still gets eight timed calls, even if the first batch already
        // passes the 200 ms.
        for (int i = 0; i < 8; i++)
            fn();
        calls += 8;
        now = clock::now();
    } while (now - start < std::chrono::milliseconds(200));
    return std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(calls);
}

// Runs check(reference, variant) for every runnable variant but the
// reference; check reports its own mismatches and returns whether all held.
// bench(fn) times one call of fn on a typical input.
// check_first: the first variant is checked too, against a reference of
// the check's own (a stage whose plain variant is not the truth itself).
template <typename Fn>
void stage(const char *stage_name, const wv_variants<Fn> &vs, const std::function<bool(Fn, Fn, const char *)> &check,
           const std::function<void(Fn)> &bench, bool check_first = false)
{
    // The first entry of a variant list is the reference by position, so the order of the
    // library's lists matters here.
    const Fn ref = vs.list[0].fn;
    double ref_ns = 0.0;
    for (int i = 0; i < vs.count; i++) {
        const wv_variant<Fn> &v = vs.list[i];
        // Either name will do: the stage name selects all its variants, a variant name just the
        // ones that contain the text.
        if (!selected(v.name) && !selected(stage_name))
            continue;
        const bool can = runnable(v.needs);
        // Listing stops here for each variant, before anything is checked or timed, so it can also
        // name variants this processor would fault on.
        if (opt.list) {
            std::printf("%-32s %s\n", v.name, can ? "runs here" : "not on this processor");
            continue;
        }
        if (!can)
            continue;
        // The first entry against itself would prove nothing, so it is passed over unless the
        // check brings a truth of its own.
        if (i > 0 || check_first) {
            checked++;
            // Restarted per variant, so that a badly broken one cannot use up the mismatch lines
            // of the next.
            reported = 0;
            const bool ok = check(ref, v.fn, v.name);
            if (!ok)
                failures++;
            std::printf("%-32s %s\n", v.name, ok ? "ok" : "FAILED");
        }
        // Timing follows the check of the same variant. The first entry sets ref_ns, and the ratio
        // is its time over the variant's: 800 ns against 200 ns prints 4.00x, so larger means
        // faster.
        if (opt.bench) {
            const double ns = time_call([&] { bench(v.fn); });
            if (i == 0)
                ref_ns = ns;
            std::printf("  %-30s %12.0f ns  %6.2fx the reference\n", v.name, ns, ref_ns / ns);
        }
    }
}

template <typename T>
bool same(const std::vector<T> &a, const std::vector<T> &b, const char *name, const std::string &where)
{
    // Two empty vectors are equal without a memcmp, since data() of an empty vector may be a null
    // pointer.
    if (a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0))
        return true;
    // Finds the first element that differs. If one vector is just a longer copy of the other, the
    // search stops at the shorter length and that is the index printed.
    size_t i = 0;
    while (i < a.size() && i < b.size() && std::memcmp(&a[i], &b[i], sizeof(T)) == 0)
        i++;
    // The counter goes on past 3 while the printing stops, so a variant shows at most its first
    // three mismatches and still fails.
    if (reported++ < 3)
        std::printf("  %s differs from the reference at %zu (%s)\n", name, i, where.c_str());
    return false;
}

// ---- plane costs ----
const int block_sizes[] = {1, 2, 3, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 129, 1000, 4097};

// Runs both functions on the same block and compares the totals they leave for each plane. Lengths
// sit on and beside powers of two, where a vector loop hands over to its tail, and the value
// spreads go from one-plane blocks up to full 15-bit magnitudes.
void check_plane_costs(std::mt19937 &rng)
{
    std::vector<int16_t> bench_block = samples(rng, 1 << 16, 40);
    const int bench_planes = wv_log2i(wv_max_magnitude(bench_block.data(), 1 << 16));
    std::vector<int64_t> bench_cum(16);
    stage<wv_plane_costs_fn>(
        "plane_costs", wv_plane_costs_variants,
        [&](wv_plane_costs_fn ref, wv_plane_costs_fn fn, const char *name) {
            bool ok = true;
            for (int n : block_sizes)
                for (int spread : {1, 20, 255, 32767})
                    for (int sparse : {0, 1}) {
                        std::vector<int16_t> c = samples(rng, static_cast<size_t>(n), spread);
                        // Clears about seven of eight samples, which gives the long zero runs that
                        // dense random data hardly ever has.
                        if (sparse)
                            for (auto &x : c)
                                if (rng() % 8)
                                    x = 0;
                        for (auto &x : c)
                            if (x == -32768)
                                x = -32767;  // the largest magnitude a block holds
                        // Taken after the samples were cleared and clamped, since the plane count
                        // has to fit the block that is really passed.
                        const int max_planes = wv_log2i(wv_max_magnitude(c.data(), n));
                        // Each block is tried with just the planes it needs and with 15, so that a
                        // variant also has to handle leading planes without a single set bit.
                        for (int planes : {max_planes, 15}) {
                            // A block that came out all zero may need no plane at all; it is then
                            // tested with 15 planes alone.
                            if (planes < 1)
                                continue;
                            std::vector<int64_t> want(static_cast<size_t>(planes)), got(want.size());
                            ref(c.data(), n, planes, want.data());
                            fn(c.data(), n, planes, got.data());
                            // The result is gathered with &= and the loops go on. An early return
                            // would leave the generator at another point, and the variants after a
                            // failing one would get other inputs.
                            ok &= same(want, got, name,
                                       "n=" + std::to_string(n) + " spread=" + std::to_string(spread) +
                                           " planes=" + std::to_string(planes));
                        }
                    }
            return ok;
        },
        [&](wv_plane_costs_fn fn) { fn(bench_block.data(), 1 << 16, bench_planes, bench_cum.data()); });
}

// The fields of a piece's planes that hold something: the logged events only.
std::vector<int64_t> piece_fields(const std::vector<wv_piece_plane> &planes)
{
    // Flattens the planes to plain integers so that same can compare them. Comparing the structs
    // whole would also compare log entries past the recorded events, and padding, where a variant
    // may leave whatever it likes.
    std::vector<int64_t> v;
    for (const wv_piece_plane &o : planes) {
        // The event count goes in as it is, even where it exceeds wv_piece_log. The loop below
        // stops at whichever is smaller, because the log holds no more than wv_piece_log entries.
        v.insert(v.end(), {o.bits, o.events, o.tail_run, o.k});
        for (int i = 0; i < o.events && i < wv_piece_log; i++)
            v.insert(v.end(), {o.run[i], o.k_after[i], o.bits_after[i]});
    }
    return v;
}

// Built like the plane cost check, with the per-plane records reduced to their meaningful fields
// before they are compared.
void check_plane_pieces(std::mt19937 &rng)
{
    std::vector<int16_t> bench_block = samples(rng, 1 << 16, 40);
    const int bench_planes = wv_log2i(wv_max_magnitude(bench_block.data(), 1 << 16));
    std::vector<wv_piece_plane> bench_out(16);
    stage<wv_plane_pieces_fn>(
        "plane_pieces", wv_plane_pieces_variants,
        [&](wv_plane_pieces_fn ref, wv_plane_pieces_fn fn, const char *name) {
            bool ok = true;
            for (int n : block_sizes)
                for (int spread : {1, 20, 32767})
                    for (int sparse : {0, 1}) {
                        std::vector<int16_t> c = samples(rng, static_cast<size_t>(n), spread);
                        // The lowest value is tested first and becomes -32767 without a draw, so
                        // those samples survive in sparse blocks too. Of the others, about seven
                        // in eight are cleared when sparse is set.
                        for (auto &x : c)
                            if (x == -32768 || (sparse && rng() % 8))
                                x = x == -32768 ? -32767 : 0;
                        // At least one plane, so that an all-zero block is also passed through
                        // both functions instead of being left out.
                        const int planes = std::max(wv_log2i(wv_max_magnitude(c.data(), n)), 1);
                        std::vector<wv_piece_plane> want(static_cast<size_t>(planes)), got(want.size());
                        ref(c.data(), n, planes, want.data());
                        fn(c.data(), n, planes, got.data());
                        ok &= same(piece_fields(want), piece_fields(got), name,
                                   "n=" + std::to_string(n) + " spread=" + std::to_string(spread));
                    }
            return ok;
        },
        [&](wv_plane_pieces_fn fn) { fn(bench_block.data(), 1 << 16, bench_planes, bench_out.data()); });
}

// ---- block code ----
// The bytes of one block code written to memory, and the bits it reported.
std::vector<uint8_t> encoded(wv_encode_block_fn fn, const std::vector<int16_t> &c, int q, int64_t &bits)
{
    // Codes one block into a fresh memory stream and returns its bytes in a form that same can
    // compare. The bits that fn claims to have written come back through the last parameter, apart
    // from what the stream itself counted.
    const int n = static_cast<int>(c.size());
    // One bit per sample rounded up to whole words, and one word to spare: 33 samples get 2 + 1
    // words.
    std::vector<uint32_t> scratch(static_cast<size_t>(n + 31) / 32 + 1);
    bit_file *f = bit_open(nullptr, "wm", 0);
    bits = fn(c.data(), n, wv_max_magnitude(c.data(), n), q, scratch.data(), f);
    uint8_t *buf = nullptr;
    // bit_close hands over the buffer along with its length in bits. The length is rounded up to
    // bytes for the copy, so 13 bits give 2, and the buffer is then ours to free.
    const int total = bit_close(f, &buf);
    std::vector<uint8_t> out(buf, buf + (total + 7) / 8);
    std::free(buf);
    // The number of bits used in the last byte is added as one more byte. Streams of 13 and 14
    // bits both take 2 bytes and could look alike; here they end in 5 and 6 and differ.
    out.push_back(static_cast<uint8_t>(total & 7));
    return out;
}

// Both coders get the same block and quantiser, and their streams as well as the bit counts they
// return must agree.
void check_encode_block(std::mt19937 &rng)
{
    // Three quarters of the timing block is cleared below, so that the runs the coder meets are
    // longer than in dense noise.
    std::vector<int16_t> bench_block = samples(rng, 1 << 16, 40);
    for (auto &x : bench_block)
        if (rng() % 4)
            x = 0;
    stage<wv_encode_block_fn>(
        "encode_block", wv_encode_block_variants,
        [&](wv_encode_block_fn ref, wv_encode_block_fn fn, const char *name) {
            bool ok = true;
            for (int n : block_sizes)
                for (int spread : {1, 20, 32767})
                    for (int sparse : {0, 1}) {
                        std::vector<int16_t> c = samples(rng, static_cast<size_t>(n), spread);
                        for (auto &x : c)
                            if (x == -32768 || (sparse && rng() % 8))
                                x = x == -32768 ? -32767 : 0;
                        const int planes = wv_log2i(wv_max_magnitude(c.data(), n));
                        // The range includes q = planes, the edge where no plane is left to code,
                        // besides each smaller quantiser.
                        for (int q = 0; q <= planes && q <= 15; q++) {
                            int64_t want_bits = 0, got_bits = 0;
                            const auto want = encoded(ref, c, q, want_bits);
                            const auto got = encoded(fn, c, q, got_bits);
                            const std::string where = "n=" + std::to_string(n) + " spread=" + std::to_string(spread) +
                                                      " q=" + std::to_string(q);
                            ok &= same(want, got, name, where);
                            // The returned count is compared by itself. A variant can write the
                            // right stream and still report a wrong length, which the byte
                            // comparison would not show.
                            if (want_bits != got_bits) {
                                if (reported++ < 3)
                                    std::printf("  %s reports %lld bits, the reference %lld (%s)\n", name,
                                                static_cast<long long>(got_bits), static_cast<long long>(want_bits),
                                                where.c_str());
                                ok = false;
                            }
                        }
                    }
            return ok;
        },
        [&](wv_encode_block_fn fn) {
            // The timing goes through encoded, so opening, copying and freeing the stream are part
            // of it for each variant alike.
            int64_t bits = 0;
            encoded(fn, bench_block, 0, bits);
        });
}

// A block in pieces by fn, joined: the bytes and bits the reference coder
// writes for the whole block.
std::vector<uint8_t> encoded_in_pieces(wv_encode_piece_fn fn, const std::vector<int16_t> &c, int q,
                                       const std::vector<int> &starts, int64_t &bits)
{
    // starts holds one more entry than there are pieces, the last being the length of the block:
    // {0, 64, 200} means two pieces, of 64 and 136 samples.
    const int n = static_cast<int>(c.size());
    const int count = static_cast<int>(starts.size()) - 1;
    // The maximum of the whole block, not of a piece. All pieces must begin at the same top plane,
    // or their planes would not line up when they are joined, even where a piece holds small
    // values only.
    const int mm = wv_max_magnitude(c.data(), n);
    // Large enough for the whole block, and so for any piece. The pieces are coded one after the
    // other, so they and the join can share it.
    std::vector<uint32_t> scratch(static_cast<size_t>(n + 31) / 32 + 1);
    std::vector<wv_block_piece> pieces(static_cast<size_t>(count));
    // Each piece goes to a stream of its own, as it would if the pieces were coded independently,
    // and leaves its per-plane records for the join.
    for (int p = 0; p < count; p++) {
        bit_file *g = bit_open(nullptr, "wm", 0);
        fn(c.data() + starts[p], starts[p + 1] - starts[p], wv_log2i(mm) - 1, q, 0, 0, scratch.data(), g,
           pieces[p].planes);
        // Cleared first, then filled by bit_close with the buffer that holds the coded piece.
        pieces[p].bytes = nullptr;
        bit_close(g, &pieces[p].bytes);
    }
    bit_file *f = bit_open(nullptr, "wm", 0);
    // The join is given the samples as well as the coded pieces, because it may have to code part
    // of a piece again. The piece buffers must live until it returns and are freed right after.
    bits = wv_join_block_pieces(c.data(), starts.data(), count, mm, q, pieces.data(), scratch.data(), f);
    for (auto &piece : pieces)
        std::free(piece.bytes);
    uint8_t *buf = nullptr;
    const int total = bit_close(f, &buf);
    std::vector<uint8_t> out(buf, buf + (total + 7) / 8);
    std::free(buf);
    // The same closing byte as in encoded, without which the two results could not be compared.
    out.push_back(static_cast<uint8_t>(total & 7));
    return out;
}

// The truth here is the whole-block reference coder, not the first piece coder. The check
// therefore ignores the reference it is handed, and the stage is told to check the first variant
// too.
void check_encode_piece(std::mt19937 &rng)
{
    std::vector<int16_t> bench_block = samples(rng, 1 << 16, 40);
    std::vector<uint32_t> bench_scratch((1 << 16) / 32 + 1);
    std::vector<wv_coded_plane> bench_planes(16);
    stage<wv_encode_piece_fn>(
        "encode_piece", wv_encode_piece_variants,
        [&](wv_encode_piece_fn, wv_encode_piece_fn fn, const char *name) {
            bool ok = true;
            for (int n : {1, 64, 65, 200, 1000, 4097})
                for (int spread : {1, 20, 32767})
                    for (int sparse : {0, 1}) {
                        std::vector<int16_t> c = samples(rng, static_cast<size_t>(n), spread);
                        for (auto &x : c)
                            if (x == -32768 || (sparse && rng() % 8))
                                x = x == -32768 ? -32767 : 0;
                        // Cuts at random chunks: one piece, several, some a single chunk.
                        const int chunks = (n + 63) / 64;
                        // Pieces may start only at multiples of 64, and each such place is taken
                        // one time in three. With n = 200 the candidates are 64, 128 and 192; with
                        // n = 65 a cut at 64 leaves a last piece of a single sample.
                        std::vector<int> starts{0};
                        for (int w = 1; w < chunks; w++)
                            if (rng() % 3 == 0)
                                starts.push_back(64 * w);
                        starts.push_back(n);
                        const int planes = wv_log2i(wv_max_magnitude(c.data(), n));
                        // Stops one short of planes, unlike the whole-block check: a piece is
                        // coded from plane planes - 1 down to q, so at least one plane has to
                        // remain. A block of zeros gets no pass here.
                        for (int q = 0; q < planes; q++) {
                            int64_t want_bits = 0, got_bits = 0;
                            const auto want = encoded(wv_encode_block_variants.list[0].fn, c, q, want_bits);
                            const auto got = encoded_in_pieces(fn, c, q, starts, got_bits);
                            const std::string where = "n=" + std::to_string(n) + " spread=" + std::to_string(spread) +
                                                      " q=" + std::to_string(q) +
                                                      " pieces=" + std::to_string(starts.size() - 1);
                            // The text of a failure includes the number of pieces, which tells a
                            // fault in a single coded piece from one that needs a join.
                            ok &= same(want, got, name, where);
                            ok &= want_bits == got_bits;
                        }
                    }
            // A piece whose guessed run state never meets the true one (runs
            // of eight hold k = 3 at 3 and k = 2 at 2): the join codes it again.
            std::vector<int16_t> apart(4096, 0);
            // Ones nine apart leave runs of eight zeros between them, and as 9 is odd the sign
            // alternates. The cut at 2048 falls inside a run: the ones around it are at 2044 and
            // 2053.
            for (size_t i = 1000; i < apart.size(); i += 9)
                apart[i] = static_cast<int16_t>(i % 2 ? 1 : -1);
            // The block is coded losslessly, with q = 0, and its largest magnitude is 1, so the
            // result depends on the run coding alone.
            int64_t want_bits = 0, got_bits = 0;
            const auto want = encoded(wv_encode_block_variants.list[0].fn, apart, 0, want_bits);
            ok &= same(want, encoded_in_pieces(fn, apart, 0, {0, 2048, 4096}, got_bits), name, "pieces apart");
            ok &= want_bits == got_bits;
            return ok;
        },
        [&](wv_encode_piece_fn fn) {
            bit_file *f = bit_open(nullptr, "wm", 0);
            // Codes the block as one piece with nothing to join, so the time is that of the piece
            // coder itself.
            fn(bench_block.data(), 1 << 16, 5, 0, 0, 0, bench_scratch.data(), f, bench_planes.data());
            bit_close(f, nullptr);
        },
        true);
}

// ---- block decoding ----
// Two blocks coded back to back by the reference coder, for the decoders:
// the second one shows that the first was read to its last bit.
struct coded_pair {
    // The samples after clamping and thinning, just as they were coded, so a lossless decoder can
    // be compared with them directly.
    std::vector<int16_t> a, b;
    std::vector<uint8_t> bytes;
    // The exact length of the two codes. bytes is longer, as it is rounded up and padded.
    int64_t bits = 0;
};

// Makes two independent blocks of n samples with the same settings and codes both into one stream,
// with no alignment between them.
coded_pair code_pair(std::mt19937 &rng, int n, int spread, bool sparse, int q)
{
    coded_pair p;
    for (auto *v : {&p.a, &p.b}) {
        *v = samples(rng, static_cast<size_t>(n), spread);
        for (auto &x : *v)
            if (x == -32768 || (sparse && rng() % 8))
                x = x == -32768 ? -32767 : 0;
    }
    std::vector<uint32_t> scratch(static_cast<size_t>(n + 31) / 32 + 1);
    bit_file *f = bit_open(nullptr, "wm", 0);
    for (auto *v : {&p.a, &p.b}) {
        const int mm = wv_max_magnitude(v->data(), n);
        // A quantiser that would leave no plane falls back to 0, decided for each block by its own
        // maximum. A block with three planes keeps q = 2 but is coded with 0 when 9 is asked for,
        // so the two blocks of a pair can differ in this.
        wv_encode_block_variants.list[0].fn(v->data(), n, mm, q < wv_log2i(mm) ? q : 0, scratch.data(), f);
    }
    uint8_t *buf = nullptr;
    p.bits = bit_close(f, &buf);
    p.bytes.assign(buf, buf + (p.bits + 7) / 8);
    // Sixteen zero bytes behind the code leave room for loads of whole words near its end. The
    // length in bits does not count them.
    p.bytes.resize(p.bytes.size() + 16, 0);
    std::free(buf);
    return p;
}

// Both blocks by the coefficient-at-a-time reader (the reference of block
// decoding, which every bitmap decoder is checked against), or by a bitmap
// decoder and a reconstruction.
std::vector<int16_t> decode_pair(const coded_pair &p, int n, wv_decode_bitmaps_fn bitmaps, wv_reconstruct_fn rec)
{
    // Prefilled with a pattern, so that a sample a decoder forgets to write stays visible instead
    // of passing as a zero.
    std::vector<int16_t> out(2 * static_cast<size_t>(n), 0x5555);
    bit_file *f = bit_open(p.bytes.data(), "rm", static_cast<int>(p.bits));
    // A null bitmap decoder asks for the reference path, and rec is then not looked at.
    if (!bitmaps) {
        wv_decode_block_c(out.data(), n, f);
        wv_decode_block_c(out.data() + n, n, f);
    } else {
        // Starts from the table of references and replaces the two kernels under test, so no other
        // choice of variant can influence the result.
        wv_dsp d = wv_dsp_select(0);
        d.decode_bitmaps = bitmaps;
        d.reconstruct = rec;
        std::vector<uint64_t> work(wv_block_work_words(n) + 1);
        // One reader serves both blocks: whatever it has fetched ahead in the first carries over
        // to the second. If the first block ends at a wrong bit, the second decodes to something
        // else.
        wv_bit_reader in(f);
        wv_decode_block_words(out.data(), n, in, work.data(), d);
        wv_decode_block_words(out.data() + n, n, in, work.data(), d);
        in.finish();
    }
    bit_close(f, nullptr);
    return out;
}

// Each bitmap decoder, the plain one included, is measured against the coefficient-at-a-time
// reader. That reader has another signature, so the reference passed by the stage is not used.
void check_decode_bitmaps(std::mt19937 &rng)
{
    const coded_pair bench_pair = code_pair(rng, 1 << 16, 40, true, 0);
    std::vector<uint64_t> bench_work(wv_block_work_words(1 << 16) + 1);
    stage<wv_decode_bitmaps_fn>(
        "decode_bitmaps", wv_decode_bitmaps_variants,
        [&](wv_decode_bitmaps_fn, wv_decode_bitmaps_fn fn, const char *name) {
            bool ok = true;
            for (int n : block_sizes)
                for (int spread : {1, 20, 32767})
                    for (int sparse : {0, 1})
                        for (int q : {0, 2, 9}) {
                            const coded_pair p = code_pair(rng, n, spread, sparse, q);
                            std::vector<int16_t> want = p.a;
                            want.insert(want.end(), p.b.begin(), p.b.end());
                            // With a quantiser the samples do not come back exactly, so there only
                            // the two decoders can be compared with each other.
                            if (q == 0)  // lossless: the samples themselves
                                ok &= same(want, decode_pair(p, n, fn, wv_reconstruct_variants.list[0].fn), name,
                                           "against the input, n=" + std::to_string(n));
                            // Reconstruction is fixed to its first variant, so a mismatch points
                            // at the bitmap decoder. The other reconstructions have a check of
                            // their own.
                            ok &= same(decode_pair(p, n, nullptr, nullptr),
                                       decode_pair(p, n, fn, wv_reconstruct_variants.list[0].fn), name,
                                       "n=" + std::to_string(n) + " spread=" + std::to_string(spread) +
                                           " q=" + std::to_string(q));
                        }
            return ok;
        },
        [&](wv_decode_bitmaps_fn fn) {
            // The stream is opened anew for each call, since decoding uses it up; the samples are
            // not rebuilt, so just the bitmap stage is timed.
            bit_file *f = bit_open(bench_pair.bytes.data(), "rm", static_cast<int>(bench_pair.bits));
            wv_bit_reader in(f);
            int quantiser = 0;
            fn(1 << 16, in, bench_work.data(), &quantiser);
            in.finish();
            bit_close(f, nullptr);
        },
        true);
}

// Whole blocks, two in a row, on a stream cut short (the decoders read
// zeros past its end, as the reference does) and on noise.
void check_decode_block(std::mt19937 &rng)
{
    // The timing pair holds two blocks but the timed call decodes the first one only.
    const coded_pair bench_pair = code_pair(rng, 1 << 16, 40, true, 0);
    std::vector<int16_t> bench_out(1 << 16);
    std::vector<uint64_t> bench_work(wv_block_work_words(1 << 16) + 1);
    stage<wv_decode_block_fn>(
        "decode_block", wv_decode_block_variants,
        [&](wv_decode_block_fn ref, wv_decode_block_fn fn, const char *name) {
            bool ok = true;
            for (int n : block_sizes)
                for (int spread : {1, 20, 32767})
                    for (int q : {0, 3, -1}) {
                        // A q of -1 marks the noise case. The pair is still coded first,
                        // losslessly, as this gives the byte buffer and a plausible length in
                        // bits.
                        coded_pair p = code_pair(rng, n, spread, true, q < 0 ? 0 : q);
                        if (q < 0)  // noise: any bits decode to something, the same everywhere
                            for (auto &byte : p.bytes)
                                byte = static_cast<uint8_t>(rng());
                        // The full length, then about a third of it: 300 bits become 101, which
                        // ends inside the codes. The added 1 keeps the shorter length above zero.
                        for (int64_t budget : {p.bits, p.bits / 3 + 1}) {
                            std::vector<int16_t> want(2 * static_cast<size_t>(n), 0x5555), got(want);
                            std::vector<uint64_t> work(wv_block_work_words(n) + 1);
                            // Both decoders go through the same steps with separate streams and
                            // outputs. The work area is shared, so the variant starts on what the
                            // reference left there and must not count on zeros.
                            for (auto [decode, out] : {std::pair{ref, &want}, std::pair{fn, &got}}) {
                                bit_file *f = bit_open(p.bytes.data(), "rm", static_cast<int>(budget));
                                decode(out->data(), n, f, work.data());
                                decode(out->data() + n, n, f, work.data());
                                // The next 16 bits are stored as one more sample. Decoders with
                                // equal output that stop at different bits then usually differ
                                // here.
                                out->push_back(static_cast<int16_t>(bit_read(16, f)));  // where it stopped
                                bit_close(f, nullptr);
                            }
                            ok &= same(want, got, name,
                                       "n=" + std::to_string(n) + " spread=" + std::to_string(spread) +
                                           " q=" + std::to_string(q) + " budget " + std::to_string(budget));
                        }
                    }
            return ok;
        },
        [&](wv_decode_block_fn fn) {
            bit_file *f = bit_open(bench_pair.bytes.data(), "rm", static_cast<int>(bench_pair.bits));
            fn(bench_out.data(), 1 << 16, f, bench_work.data());
            bit_close(f, nullptr);
        });
}

// Feeds random bitmaps straight to the kernels, without a coder, so combinations of planes and
// quantisers appear that no coded block would produce.
void check_reconstruct(std::mt19937 &rng)
{
    const int bench_words = 1024, bench_planes = 6;
    std::vector<uint64_t> bench_bits((bench_planes + 1) * static_cast<size_t>(bench_words));
    // The AND of two random words leaves each bit set with a chance of one in four, closer to the
    // sparse upper planes of a real block than even noise.
    for (auto &w : bench_bits)
        w = (static_cast<uint64_t>(rng()) << 32 | rng()) & (static_cast<uint64_t>(rng()) << 32 | rng());
    std::vector<int16_t> bench_out(64 * static_cast<size_t>(bench_words));
    stage<wv_reconstruct_fn>(
        "reconstruct", wv_reconstruct_variants,
        [&](wv_reconstruct_fn ref, wv_reconstruct_fn fn, const char *name) {
            bool ok = true;
            for (int n : block_sizes)
                for (int planes : {1, 2, 7, 8, 9, 15})
                    for (int q : {0, 1, 5, 15}) {
                        const int words = (n + 63) / 64;
                        // One bitmap of signs and then one per plane, each of words words: n = 65
                        // with 7 planes takes 8 * 2 = 16 words. The bits past n in the last word
                        // are random too.
                        std::vector<uint64_t> bits((static_cast<size_t>(planes) + 1) * words);
                        for (auto &w : bits)
                            w = static_cast<uint64_t>(rng()) << 32 | rng();
                        // The signs come first in the buffer and the magnitude planes follow
                        // directly behind them.
                        const uint64_t *sign = bits.data(), *mag = bits.data() + words;
                        // The whole block, and pieces of it.
                        const int pieces[][2] = {
                            {0, words}, {words / 2, words}, {0, (words + 1) / 2}, {words - 1, words}};
                        // The ranges are in words of 64 samples, first to one past the last. For 3
                        // words they are 0..3, 1..3, 0..2 and 2..3; for a single word all four
                        // come out as 0..1.
                        for (const auto &pc : pieces) {
                            // Room for whole words and eight samples more, all prefilled and all
                            // compared. Writing outside the requested words, or behind the end,
                            // shows unless the reference does the same.
                            std::vector<int16_t> want(64 * static_cast<size_t>(words) + 8, 0x5555), got(want);
                            ref(mag, sign, words, n, planes, q, pc[0], pc[1], want.data());
                            fn(mag, sign, words, n, planes, q, pc[0], pc[1], got.data());
                            ok &= same(want, got, name,
                                       "n=" + std::to_string(n) + " planes=" + std::to_string(planes) +
                                           " q=" + std::to_string(q) + " words " + std::to_string(pc[0]) + ".." +
                                           std::to_string(pc[1]));
                        }
                    }
            return ok;
        },
        [&](wv_reconstruct_fn fn) {
            fn(bench_bits.data() + bench_words, bench_bits.data(), bench_words, 64 * bench_words, bench_planes, 2, 0,
               bench_words, bench_out.data());
        });
}

// ---- exact error estimate ----
void check_quantisation_errors(std::mt19937 &rng)
{
    // Typical samples for the timing, unlike the full 16-bit range that the check itself uses.
    const std::vector<int16_t> bench_in = samples(rng, 1 << 16, 255);
    std::vector<int32_t> bench_out(bench_in.size());
    stage<wv_quantise_fn>(
        "quantisation_errors", wv_quantisation_errors_variants,
        [&](wv_quantise_fn ref, wv_quantise_fn fn, const char *name) {
            bool ok = true;
            // Lengths on both sides of the usual vector widths. With 0 there is nothing to
            // compare, but the call itself must cope with an empty range.
            for (size_t n :
                 {size_t(0), size_t(1), size_t(5), size_t(8), size_t(17), size_t(31), size_t(64), size_t(1001)}) {
                std::vector<int16_t> in = samples(rng, n, 32768);
                // Puts both limits, zero and the two values beside it at fixed places, so they are
                // present whatever the seed. Shorter inputs have no room and stay random.
                if (n >= 5) {
                    in[0] = -32768;
                    in[1] = 32767;
                    in[2] = 0;
                    in[3] = -1;
                    in[4] = 1;
                }
                // Goes up to 16, where the step 2^16 is larger than any 16-bit magnitude and the
                // whole sample is lost.
                for (int q = 1; q <= 16; q++) {
                    // Prefilled alike, so an element that a variant leaves unwritten is compared
                    // with the reference's real result.
                    std::vector<int32_t> want(n, 0x55), got(n, 0x55);
                    ref(in.data(), want.data(), n, q);
                    fn(in.data(), got.data(), n, q);
                    ok &= same(want, got, name, "n=" + std::to_string(n) + " q=" + std::to_string(q));
                }
            }
            return ok;
        },
        [&](wv_quantise_fn fn) { fn(bench_in.data(), bench_out.data(), bench_in.size(), 3); });
}

// The 16-bit errors: the reference's values, narrowed.
void check_quantisation_errors16(std::mt19937 &rng)
{
    // There is no 16-bit reference of its own, so the 32-bit one supplies the values and the first
    // 16-bit variant is checked like the others.
    const std::vector<int16_t> bench_in = samples(rng, 1 << 16, 255);
    std::vector<int16_t> bench_out(bench_in.size());
    stage<wv_quantise16_fn>(
        "quantisation_errors16", wv_quantisation_errors16_variants,
        [&](wv_quantise16_fn, wv_quantise16_fn fn, const char *name) {
            bool ok = true;
            for (size_t n : {size_t(0), size_t(1), size_t(5), size_t(15), size_t(16), size_t(33), size_t(1001)}) {
                std::vector<int16_t> in = samples(rng, n, 32768);
                if (n >= 5) {
                    in[0] = -32768;
                    in[1] = 32767;
                    in[2] = 0;
                    in[3] = -1;
                    in[4] = 1;
                }
                // Ends at 15, one below the 32-bit check, and so covers a smaller range of steps.
                for (int q = 1; q <= 15; q++) {
                    std::vector<int32_t> wide(n);
                    wv_quantisation_errors_variants.list[0].fn(in.data(), wide.data(), n, q);
                    // Built element by element from the 32-bit results, which converts each one to
                    // 16 bits. The variant must write these values directly.
                    std::vector<int16_t> want(wide.begin(), wide.end()), got(n, 0x55);
                    fn(in.data(), got.data(), n, q);
                    ok &= same(want, got, name, "n=" + std::to_string(n) + " q=" + std::to_string(q));
                }
            }
            return ok;
        },
        [&](wv_quantise16_fn fn) { fn(bench_in.data(), bench_out.data(), bench_in.size(), 3); }, true);
}

// The three bands lie one behind the other in a single vector. Cell (x, y) of band k is at k * gw
// * gh + y * gw + x, so in a 4 x 3 grid the diagonal band starts at 24.
struct error_grid {
    int gw, gh;
    std::vector<int32_t> e;  // horizontal, vertical, diagonal: gw * gh each
};

// Errors as quantisation makes them (step 2^q), or the largest ones of 16
// bits with random signs, which push the exact sum past 2^53.
error_grid make_grid(std::mt19937 &rng, int gw, int gh, int q)
{
    error_grid g{gw, gh, std::vector<int32_t>(3 * static_cast<size_t>(gw) * gh)};
    // Here q = 0 is a marker for the extreme grid, not a quantiser; real quantisers start at 1.
    if (q == 0) {
        for (auto &x : g.e)
            x = rng() & 1 ? 32767 : -32768;
        return g;
    }
    // The errors come from the reference quantiser, so a fault in a fast quantiser cannot disturb
    // the check of the sums.
    const std::vector<int16_t> details = samples(rng, g.e.size(), 2000);
    wv_quantisation_errors_variants.list[0].fn(details.data(), g.e.data(), details.size(), q);
    return g;
}

// The sum of a grid's rows y0 .. y1 - 1 by fn in stripes of `stripe` rows,
// each given only the rows it may read (copied, so that a read beyond them
// is the sanitizers' to find).
double striped_sum(wv_error_sum_fn fn, const error_grid &g, int gw, int gh, int rows, int cols, int stripe)
{
    // The running sum goes into each call and comes back from it, so the stripes form one chain. A
    // correct variant gives the same bits however the rows are divided.
    const size_t c = static_cast<size_t>(gw) * gh;
    double sum = 0.0;
    for (int y0 = 0; y0 < rows; y0 += stripe) {
        const int y1 = std::min(y0 + stripe, rows);
        // A stripe may read one row above and one below itself, as far as the grid has them. Rows
        // 4 and 5 of 8 get rows 3 to 6. The limit below is the grid's height, not rows: a part
        // that ends early still sees the row under it.
        const int first = std::max(y0 - 1, 0), last = std::min(y1, gh - 1);
        const size_t cells = static_cast<size_t>(last - first + 1) * gw;
        std::vector<int32_t> part(3 * cells);
        for (int k = 0; k < 3; k++)
            std::copy_n(g.e.data() + k * c + static_cast<size_t>(first) * gw, cells, part.data() + k * cells);
        // first tells the kernel which grid row its copies begin with, while y0 and y1 stay
        // numbered from the top of the grid.
        sum = fn(part.data(), part.data() + cells, part.data() + 2 * cells, gw, gh, first, y0, y1, cols, sum);
    }
    return sum;
}

// Compares the final doubles by their bits. Floating-point sums depend on the order of additions,
// so a variant has to reproduce the rounding of the reference and not just come close.
void check_error_sum(std::mt19937 &rng)
{
    const error_grid bench_grid = make_grid(rng, 512, 512, 3);
    const size_t bc = static_cast<size_t>(512) * 512;
    stage<wv_error_sum_fn>(
        "error_sum", wv_error_sum_variants,
        [&](wv_error_sum_fn ref, wv_error_sum_fn fn, const char *name) {
            bool ok = true;
            const int sides[] = {1, 2, 3, 5, 8, 9, 17, 64};
            for (int gw : sides)
                for (int gh : sides)
                    for (int q : {0, 1, 4, 12}) {
                        // The band size c is that of the full grid even when only a part is
                        // summed, since the bands keep their distance.
                        const error_grid g = make_grid(rng, gw, gh, q);
                        const size_t c = static_cast<size_t>(gw) * gh;
                        // The whole grid, and the first rows and columns only
                        // (a picture that does not fill its padded plane).
                        const int parts[][2] = {{gh, gw}, {(gh + 1) / 2, gw}, {gh, (gw + 1) / 2}, {1, 1}};
                        // Each part is given as rows, then columns. Halves are rounded up, so a
                        // grid one cell wide or high never yields an empty part.
                        for (const auto &p : parts) {
                            // The reference runs once over all rows in a single call; its result
                            // is what each division into stripes has to match.
                            const double want =
                                ref(g.e.data(), g.e.data() + c, g.e.data() + 2 * c, gw, gh, 0, 0, p[0], p[1], 0.0);
                            // Whole, and in stripes of 1, 2 and 3 rows.
                            for (int stripe : {p[0], 1, 2, 3}) {
                                const double got = striped_sum(fn, g, gw, gh, p[0], p[1], stripe);
                                // A memcmp instead of ==, so that equal values with different bits
                                // are told apart.
                                if (std::memcmp(&want, &got, sizeof want) != 0) {
                                    if (reported++ < 3)
                                        std::printf("  %s: %.17g, the reference %.17g (grid %dx%d, %dx%d used, q=%d, "
                                                    "stripes of %d)\n",
                                                    name, got, want, gw, gh, p[1], p[0], q, stripe);
                                    ok = false;
                                }
                            }
                        }
                    }
            // A large grid of extreme errors: the integer sum passes 2^53
            // and the fast variants must fall back to the defining order.
            const error_grid big = make_grid(rng, 256, 256, 0);
            const size_t c = static_cast<size_t>(256) * 256;
            // In stripes it passes 2^53 within one of them or between two.
            const double want =
                ref(big.e.data(), big.e.data() + c, big.e.data() + 2 * c, 256, 256, 0, 0, 256, 256, 0.0);
            // Stripes of 7 do not divide 256, so the last one holds 4 rows and the point where the
            // sum grows too large moves within a stripe.
            for (int stripe : {256, 1, 7, 64}) {
                const double got = striped_sum(fn, big, 256, 256, 256, 256, stripe);
                if (std::memcmp(&want, &got, sizeof want) != 0) {
                    std::printf("  %s: %.17g, the reference %.17g (sum past 2^53, stripes of %d)\n", name, got, want,
                                stripe);
                    ok = false;
                }
            }
            return ok;
        },
        [&](wv_error_sum_fn fn) {
            const int32_t *e = bench_grid.e.data();
            // Storing into a volatile makes the result count as used, so the compiler cannot drop
            // the work being timed.
            volatile double sink = fn(e, e + bc, e + 2 * bc, 512, 512, 0, 0, 512, 512, 0.0);
            (void)sink;
        });
}

// The 16-bit sums against the reference sum of the same errors in 32 bits,
// on errors up to the narrow limit: quantised ones, and the limit itself
// with random signs (every stencil value then at its largest).
void check_error_sum16(std::mt19937 &rng)
{
    // Copies the errors to 16 bits. They have to fit, which is why the grids below use small
    // quantisers or the narrow limit instead of the extremes that q = 0 gives.
    const auto narrow = [](const error_grid &g) { return std::vector<int16_t>(g.e.begin(), g.e.end()); };
    const error_grid bench_grid = make_grid(rng, 512, 512, 3);
    const std::vector<int16_t> bench_e = narrow(bench_grid);
    const size_t bc = static_cast<size_t>(512) * 512;
    const wv_error_sum_fn ref = wv_error_sum_variants.list[0].fn;
    stage<wv_error_sum16_fn>(
        "error_sum16", wv_error_sum16_variants,
        [&](wv_error_sum16_fn, wv_error_sum16_fn fn, const char *name) {
            bool ok = true;
            // Runs the reference on the 32-bit grid and the variant on its narrowed copy, both
            // from the same starting sum, and records a mismatch in the enclosing ok.
            const auto check = [&](const error_grid &g, int rows, int cols, double start, const char *what) {
                const size_t c = static_cast<size_t>(g.gw) * g.gh;
                const std::vector<int16_t> e = narrow(g);
                const double want =
                    ref(g.e.data(), g.e.data() + c, g.e.data() + 2 * c, g.gw, g.gh, 0, 0, rows, cols, start);
                const double got = fn(e.data(), e.data() + c, e.data() + 2 * c, g.gw, g.gh, 0, 0, rows, cols, start);
                if (std::memcmp(&want, &got, sizeof want) != 0) {
                    if (reported++ < 3)
                        std::printf("  %s: %.17g, the reference %.17g (grid %dx%d, %dx%d used, %s)\n", name, got, want,
                                    g.gw, g.gh, cols, rows, what);
                    ok = false;
                }
            };
            for (int gw : {1, 2, 3, 16, 17, 18, 33, 64, 100})
                for (int gh : {1, 2, 5}) {
                    // Each quantiser is tried on the full grid and on its upper left part, where
                    // the neighbours outside the part still exist.
                    for (int q : {1, 4, 7}) {
                        const error_grid g = make_grid(rng, gw, gh, q);
                        check(g, gh, gw, 0.0, "quantised");
                        check(g, (gh + 1) / 2, (gw + 1) / 2, 0.0, "part");
                    }
                    // A grid with just the two values plus and minus the limit, so that
                    // neighbouring errors often add up to the largest sums the 16-bit arithmetic
                    // must hold.
                    error_grid edge{gw, gh, std::vector<int32_t>(3 * static_cast<size_t>(gw) * gh)};
                    for (auto &x : edge.e)
                        x = rng() & 1 ? wv_narrow_error_limit : -wv_narrow_error_limit;
                    check(edge, gh, gw, 0.0, "errors at the limit");
                    // A running sum near 2^53: the fall back to the defining order.
                    check(edge, gh, gw, 0x1p53 / 4096.0 - 1.0, "past 2^53");
                    // This start is beyond the bound from the outset: 2^52 is 2048 times the 2^41
                    // that the call above starts just below.
                    check(edge, gh, gw, 0x1p52, "beyond 2^53");
                }
            return ok;
        },
        [&](wv_error_sum16_fn fn) {
            const int16_t *e = bench_e.data();
            volatile double sink = fn(e, e + bc, e + 2 * bc, 512, 512, 0, 0, 512, 512, 0.0);
            (void)sink;
        },
        true);
}

// ---- colour conversion ----
// The details of rows of a level, for the exact errors: every level, widths
// around the vector's 16 cells, row ranges not at the top.
void check_level_details(std::mt19937 &rng)
{
    // The timed call covers 16 grid rows of level 1, which stand for 32 of the 34 plane rows.
    const int bench_w = 1024;
    const std::vector<int16_t> bench_plane = samples(rng, static_cast<size_t>(bench_w) * 34, 32768);
    std::vector<int16_t> bench_out(3 * static_cast<size_t>(bench_w / 2) * 16);
    stage<wv_level_details_fn>(
        "level_details", wv_level_details_variants,
        [&](wv_level_details_fn ref, wv_level_details_fn fn, const char *name) {
            bool ok = true;
            // The inner loop goes down through the levels until the grid is one cell wide: a width
            // of 30 gives grids of 15, 7, 3 and 1 cells.
            for (int width : {2, 4, 30, 32, 34, 64, 66, 96, 1000})
                for (int n = 1; (width >> n) >= 1; n++) {
                    // Five grid rows at each level. A grid row stands for 2^n plane rows, so at
                    // level 3 the plane has 40.
                    const int gw = width >> n, rows = 5;
                    const std::vector<int16_t> plane =
                        samples(rng, static_cast<size_t>(width) * (static_cast<size_t>(rows) << n), 32768);
                    // Gives the row ranges 0..0, 0..4, 2..2 and 2..4, with both ends included.
                    for (int first : {0, 2})
                        for (int last : {first, rows - 1}) {
                            const size_t cells = static_cast<size_t>(last - first + 1) * gw;
                            // The bands hold just the requested rows, starting at their first cell
                            // and not at grid row 0. The one extra element behind them shows a
                            // store past the end of the last band.
                            std::vector<int16_t> want(3 * cells + 1, 0x55), got(3 * cells + 1, 0x55);
                            ref(plane.data(), width, n, first, last, gw, want.data(), want.data() + cells,
                                want.data() + 2 * cells);
                            fn(plane.data(), width, n, first, last, gw, got.data(), got.data() + cells,
                               got.data() + 2 * cells);
                            ok &= same(want, got, name,
                                       "width=" + std::to_string(width) + " n=" + std::to_string(n) + " rows " +
                                           std::to_string(first) + ".." + std::to_string(last));
                        }
                }
            return ok;
        },
        [&](wv_level_details_fn fn) {
            const size_t cells = static_cast<size_t>(bench_w / 2) * 16;
            fn(bench_plane.data(), bench_w, 1, 0, 15, bench_w / 2, bench_out.data(), bench_out.data() + cells,
               bench_out.data() + 2 * cells);
        });
}

// Serves both directions of the colour conversion, which share one signature and work in place on
// three rows.
void check_colour(std::mt19937 &rng, const char *name, const wv_variants<wv_colour_fn> &vs)
{
    // The timed calls convert these rows in place again and again, so after the first call the
    // input is the output of the one before.
    std::vector<int16_t> b0 = samples(rng, 2048, 255), b1 = b0, b2 = b0;
    stage<wv_colour_fn>(
        name, vs,
        [&](wv_colour_fn ref, wv_colour_fn fn, const char *variant) {
            bool ok = true;
            for (int n : {0, 1, 2, 3, 7, 8, 15, 16, 17, 31, 33, 63, 65, 1000, 2049})
                for (int spread : {255, 32768}) {
                    std::vector<int16_t> c[3];
                    for (auto &row : c) {
                        row = samples(rng, static_cast<size_t>(n), spread);
                        // Folds the values into 0..255: -3 becomes 253 and 32767 becomes 255. The
                        // other spread keeps the full range, where the variants must also agree on
                        // how 16-bit results overflow.
                        if (spread == 255)  // samples of pictures
                            for (auto &x : row)
                                x = static_cast<int16_t>(x & 255);
                    }
                    // Each function gets its own copies, because the conversion overwrites its
                    // input.
                    std::vector<int16_t> w[3] = {c[0], c[1], c[2]}, g[3] = {c[0], c[1], c[2]};
                    ref(n, w[0].data(), w[1].data(), w[2].data());
                    fn(n, g[0].data(), g[1].data(), g[2].data());
                    for (int k = 0; k < 3; k++)
                        ok &= same(w[k], g[k], variant,
                                   "n=" + std::to_string(n) + " channel " + std::to_string(k) +
                                       " spread=" + std::to_string(spread));
                }
            return ok;
        },
        [&](wv_colour_fn fn) { fn(2048, b0.data(), b1.data(), b2.data()); });
}

// ---- transform ----
void check_row_lift(std::mt19937 &rng, const char *name, const wv_variants<wv_row_lift_fn> &vs)
{
    // One routine for the forward and the inverse row step. halves is the scratch space of the
    // timed call, split in two for the 1024 pairs.
    std::vector<int16_t> bench_row = samples(rng, 2048, 255), halves(2048);
    stage<wv_row_lift_fn>(
        name, vs,
        [&](wv_row_lift_fn ref, wv_row_lift_fn fn, const char *variant) {
            bool ok = true;
            for (int pairs : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 1024})
                for (int spread : {255, 32768}) {
                    const std::vector<int16_t> x = samples(rng, 2 * static_cast<size_t>(pairs), spread);
                    // A row has 2 * pairs samples and is changed in place. even and odd are
                    // scratch of pairs samples each, and what is left in them is not compared.
                    std::vector<int16_t> want = x, got = x, even(static_cast<size_t>(pairs)), odd(even.size());
                    ref(want.data(), pairs, even.data(), odd.data());
                    fn(got.data(), pairs, even.data(), odd.data());
                    ok &= same(want, got, variant,
                               "pairs=" + std::to_string(pairs) + " spread=" + std::to_string(spread));
                }
            return ok;
        },
        [&](wv_row_lift_fn fn) { fn(bench_row.data(), 1024, halves.data(), halves.data() + 1024); });
}

// The plane is treated as columns of 2 * pairs rows, each row pitch samples after the one before,
// and is lifted in place.
void check_column_lift(std::mt19937 &rng, const char *name, const wv_variants<wv_column_lift_fn> &vs)
{
    std::vector<int16_t> bench_plane = samples(rng, 256 * 256, 255);
    stage<wv_column_lift_fn>(
        name, vs,
        [&](wv_column_lift_fn ref, wv_column_lift_fn fn, const char *variant) {
            bool ok = true;
            // A strip narrower than its rows (pitch) leaves the other columns alone.
            for (int width : {1, 2, 3, 7, 16, 17, 33, 100})
                for (int extra : {0, 5})
                    for (int pairs : {1, 2, 3, 8, 17})
                        for (int spread : {255, 32768}) {
                            const int pitch = width + extra;
                            const std::vector<int16_t> p = samples(rng, 2 * static_cast<size_t>(pairs) * pitch, spread);
                            std::vector<int16_t> want = p, got = p;
                            ref(want.data(), width, pairs, pitch);
                            fn(got.data(), width, pairs, pitch);
                            // Compares the whole plane with its extra columns, so a vector store
                            // that runs past width into them is noticed: at width 16 and pitch 21,
                            // five columns must stay as they were.
                            ok &= same(want, got, variant,
                                       "width=" + std::to_string(width) + " pitch=" + std::to_string(pitch) +
                                           " pairs=" + std::to_string(pairs) + " spread=" + std::to_string(spread));
                        }
            return ok;
        },
        [&](wv_column_lift_fn fn) { fn(bench_plane.data(), 256, 128, 256); });
}

// ---- pixels ----
// Samples past both ends of 0..255, every channel table (grey, grey and
// alpha, RGB, RGBA), widths around the vectors and rows with a pitch and a
// stride wider than them.
void check_rgba(std::mt19937 &rng)
{
    // The timing uses the RGB table without alpha; the check goes through all four tables.
    const int bw = 512, bh = 64;
    std::vector<int16_t> bench_planes = samples(rng, 3 * static_cast<size_t>(bw) * bh, 300);
    std::vector<uint8_t> bench_out(4 * static_cast<size_t>(bw) * bh);
    stage<wv_rgba_fn>(
        "rgba", wv_rgba_variants,
        [&](wv_rgba_fn ref, wv_rgba_fn fn, const char *name) {
            bool ok = true;
            for (int w : {1, 7, 15, 16, 17, 33, 100})
                for (int h : {1, 3})
                    for (int layout = 0; layout < 4; layout++) {
                        // pitch counts samples and stride counts bytes. For w = 7 they are 10 and
                        // 33, of which 28 bytes are pixels and 5 are a gap between rows.
                        const size_t pitch = static_cast<size_t>(w) + 3, stride = 4 * static_cast<size_t>(w) + 5;
                        const std::vector<int16_t> p = samples(rng, 4 * pitch * h, 400);
                        const int16_t *q[4] = {p.data(), p.data() + pitch * h, p.data() + 2 * pitch * h,
                                               p.data() + 3 * pitch * h};
                        // Four pointers make a table: three colours, then alpha or null where
                        // there is none. Grey repeats one plane for all three colours, so a kernel
                        // must accept the same pointer several times.
                        const int16_t *const tables[4][4] = {{q[0], q[0], q[0], nullptr},
                                                             {q[0], q[0], q[0], q[1]},
                                                             {q[0], q[1], q[2], nullptr},
                                                             {q[0], q[1], q[2], q[3]}};
                        // The gap bytes are prefilled and compared along with the pixels, which
                        // catches stores past the end of a row.
                        std::vector<uint8_t> want(stride * h, 0x55), got(want);
                        ref(tables[layout], pitch, w, h, want.data(), stride);
                        fn(tables[layout], pitch, w, h, got.data(), stride);
                        ok &= same(want, got, name,
                                   "w=" + std::to_string(w) + " h=" + std::to_string(h) + " table " +
                                       std::to_string(layout));
                    }
            return ok;
        },
        [&](wv_rgba_fn fn) {
            const int16_t *p = bench_planes.data();
            const size_t c = static_cast<size_t>(bw) * bh;
            const int16_t *const rgb[4] = {p, p + c, p + 2 * c, nullptr};
            fn(rgb, bw, bw, bh, bench_out.data(), 4 * static_cast<size_t>(bw));
        });
}

// Three planes to RGB pixels, with samples past both ends of 0..255, widths
// around the vectors and rows with a pitch and a stride wider than them.
void check_rgb_pixels(std::mt19937 &rng)
{
    // Same signature as the RGBA kernels, but with three bytes per pixel, where vector stores are
    // more likely to spill into the next pixel or row.
    const int bw = 512, bh = 64;
    std::vector<int16_t> bench_planes = samples(rng, 3 * static_cast<size_t>(bw) * bh, 300);
    std::vector<uint8_t> bench_out(3 * static_cast<size_t>(bw) * bh);
    stage<wv_rgba_fn>(
        "rgb_pixels", wv_rgb_pixels_variants,
        [&](wv_rgba_fn ref, wv_rgba_fn fn, const char *name) {
            bool ok = true;
            for (int w : {1, 7, 15, 16, 17, 33, 100})
                for (int h : {1, 3}) {
                    const size_t pitch = static_cast<size_t>(w) + 3, stride = 3 * static_cast<size_t>(w) + 5;
                    // Uses the full 16-bit range here, so clamping to 0..255 is tested far outside
                    // as well as close to the ends.
                    const std::vector<int16_t> p = samples(rng, 3 * pitch * h, 32768);
                    const int16_t *const q[4] = {p.data(), p.data() + pitch * h, p.data() + 2 * pitch * h, nullptr};
                    std::vector<uint8_t> want(stride * h, 0x55), got(want);
                    ref(q, pitch, w, h, want.data(), stride);
                    fn(q, pitch, w, h, got.data(), stride);
                    ok &= same(want, got, name, "w=" + std::to_string(w) + " h=" + std::to_string(h));
                }
            return ok;
        },
        [&](wv_rgba_fn fn) {
            const int16_t *p = bench_planes.data();
            const size_t c = static_cast<size_t>(bw) * bh;
            const int16_t *const rgb[4] = {p, p + c, p + 2 * c, nullptr};
            fn(rgb, bw, bw, bh, bench_out.data(), 3 * static_cast<size_t>(bw));
        });
}

// ---- placement ----
// Quads of a level's z-order runs as the decoder walks them: the offsets of
// the 256 cells of a 16 x 16 square, runs of every length in quads, both
// orders of approximations, planes wider than the square.
void check_place_quads(std::mt19937 &rng)
{
    // Fills both offset tables for a level gw cells wide, in z-order. cell is the position in the
    // level itself, place that of the cell's top left sample in the plane twice as wide and high.
    // With gw = 24, cell (3, 2) is at 2 * 24 + 3 = 51 and its place is 4 * 48 + 6 = 198.
    const auto tables = [](size_t gw, std::vector<uint32_t> &cell, std::vector<uint32_t> &place) {
        cell.resize(256);
        place.resize(256);
        for (int v = 0; v < 256; v++) {
            int x, y;
            wv_zorder_position(v, 16, 16, &x, &y);
            cell[v] = static_cast<uint32_t>(static_cast<size_t>(y) * gw + static_cast<size_t>(x));
            place[v] = static_cast<uint32_t>(2 * (static_cast<size_t>(y) * 2 * gw + static_cast<size_t>(x)));
        }
    };
    std::vector<uint32_t> bench_cell, bench_place;
    tables(16, bench_cell, bench_place);
    const std::vector<int16_t> bench_approx = samples(rng, 256, 32768), bench_details = samples(rng, 768, 32768);
    std::vector<int16_t> bench_out(4 * 256);
    stage<wv_place_quads_fn>(
        "place_quads", wv_place_quads_variants,
        [&](wv_place_quads_fn ref, wv_place_quads_fn fn, const char *name) {
            bool ok = true;
            for (size_t gw : {16, 24, 40})
                for (int ordered = 0; ordered < 2; ordered++)
                    for (size_t first : {0, 4, 60, 252}) {
                        std::vector<uint32_t> cell, place;
                        tables(gw, cell, place);
                        // The run goes from first to the end of the square: 0, 4, 60 and 252 leave
                        // 64, 63, 49 and 1 quads.
                        const size_t quads = (256 - first) / 4;
                        const std::vector<int16_t> approx = samples(rng, gw * 16, 32768);
                        // Three details for each of the four cells, so 12 per quad.
                        const std::vector<int16_t> details = samples(rng, 12 * quads, 32768);
                        // Covers the doubled plane, 2 * gw by 32 samples. Prefilled, so cells
                        // before first or beside the square that a variant touches wrongly are
                        // seen.
                        std::vector<int16_t> want(4 * gw * 16, 0x5555), got(want);
                        const int16_t *a = approx.data();
                        ref(a, ordered, details.data(), cell.data() + first, place.data() + first, quads, gw,
                            want.data());
                        fn(a, ordered, details.data(), cell.data() + first, place.data() + first, quads, gw,
                           got.data());
                        ok &= same(want, got, name,
                                   "gw=" + std::to_string(gw) + " ordered=" + std::to_string(ordered) +
                                       " first=" + std::to_string(first));
                    }
            return ok;
        },
        [&](wv_place_quads_fn fn) {
            fn(bench_approx.data(), 0, bench_details.data(), bench_cell.data(), bench_place.data(), 64, 16,
               bench_out.data());
        });
}

// ---- whole tables ----
// The stages as the library runs them with each table it can choose: the
// references only, the portable one and this processor's.
void check_tables(std::mt19937 &rng)
{
    // This check does not go through stage, so it looks at the options itself. It has nothing to
    // list or time and is left out in both modes.
    if (opt.list || opt.bench || !selected("tables"))
        return;
    const wv_dsp reference = wv_dsp_select(0);
    for (unsigned mask : {unsigned(WV_DSP_FAST), unsigned(WV_DSP_ALL)}) {
        // Limited to the flags in use, so the chosen table holds no kernel this run is not allowed
        // to execute. The name then shows the flags that were really selected.
        const wv_dsp t = wv_dsp_select(mask & wv_dsp_get().flags);
        const std::string name = "tables (flags " + std::to_string(t.flags) + ")";
        bool ok = true;
        reported = 0;
        struct size {
            int w, h;  // real size
        };
        // Some sizes are not padded sizes themselves, such as 37 x 70, so the error estimate has
        // to tell the picture from the plane around it.
        for (const size s : {size{4, 4}, size{9, 4}, size{37, 70}, size{128, 64}}) {
            const int W = wv_padded_size(s.w), H = wv_padded_size(s.h), L = wv_levels(W, H);
            const std::vector<int16_t> plane = samples(rng, static_cast<size_t>(W) * H, 255);
            std::vector<int16_t> want = plane, got = plane;
            // The two copies are transformed separately, each with its own table. A transform that
            // reports failure also fails the check.
            ok &= wv_forward_transform(want.data(), W, H, L, reference) && wv_forward_transform(got.data(), W, H, L, t);
            ok &= same(want, got, name.c_str(), "forward transform " + std::to_string(W) + "x" + std::to_string(H));
            for (int n = 1; n <= L; n++) {
                // Both start as zeros, so a slot that neither table fills compares equal.
                std::vector<double> we(13), ge(13);
                // Has to run here, between the transforms: it reads the coefficients that the
                // inverse overwrites in place. Each level is checked by itself, so a mismatch
                // names its level.
                ok &= wv_exact_errors(want.data(), W, s.w, H, s.h, n, 12, we.data(), reference) &&
                      wv_exact_errors(got.data(), W, s.w, H, s.h, n, 12, ge.data(), t);
                ok &= same(we, ge, name.c_str(), "exact errors, level " + std::to_string(n));
            }
            ok &= wv_inverse_transform(want.data(), W, H, L, reference) && wv_inverse_transform(got.data(), W, H, L, t);
            ok &= same(want, got, name.c_str(), "inverse transform");
            // Agreement alone would miss an error common to both tables, so the reference must
            // also return the plane it started from.
            ok &= same(want, plane, "the reference inverse", "not the input back");
        }
        // A whole table counts as one check, whatever the number of sizes and levels that failed
        // in it.
        checked++;
        if (!ok)
            failures++;
        std::printf("%-32s %s\n", name.c_str(), ok ? "ok" : "FAILED");
    }
}

// Returns 2, so that a wrong command line can be told from failed checks, which end in 1.
int usage(const char *argv0)
{
    std::fprintf(stderr, "usage: %s [--bench] [--list] [--seed N] [--only TEXT]\n", argv0);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    // An option that takes a value is matched only if another argument follows; without one it
    // falls through to the usage text. The seed is read with base 0, so 16 and 0x10 mean the same.
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--bench")
            opt.bench = true;
        else if (a == "--list")
            opt.list = true;
        else if (a == "--seed" && i + 1 < argc)
            opt.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--only" && i + 1 < argc)
            opt.only = argv[++i];
        else
            return usage(argv[0]);
    }
    // Printed first, so that a failing run can be repeated with the same seed and flags.
    std::printf("processor flags 0x%x, in use 0x%x, seed %u\n", wv_cpu_flags(), wv_dsp_get().flags, opt.seed);
    // All checks draw from this one generator in turn. Their order, the processor flags and --only
    // therefore decide which inputs a variant gets: to repeat a failure, keep those as well as the
    // seed.
    std::mt19937 rng(opt.seed);
    check_plane_costs(rng);
    check_plane_pieces(rng);
    check_encode_block(rng);
    check_encode_piece(rng);
    check_decode_block(rng);
    check_decode_bitmaps(rng);
    check_reconstruct(rng);
    check_quantisation_errors(rng);
    check_error_sum(rng);
    check_quantisation_errors16(rng);
    check_error_sum16(rng);
    check_level_details(rng);
    check_colour(rng, "ycbcr_rows", wv_ycbcr_rows_variants);
    check_colour(rng, "rgb_rows", wv_rgb_rows_variants);
    check_row_lift(rng, "forward_row", wv_forward_row_variants);
    check_row_lift(rng, "inverse_row", wv_inverse_row_variants);
    check_column_lift(rng, "forward_columns", wv_forward_columns_variants);
    check_column_lift(rng, "inverse_columns", wv_inverse_columns_variants);
    check_rgba(rng);
    check_rgb_pixels(rng);
    check_place_quads(rng);
    check_tables(rng);
    // Nothing was checked when listing, so the tally is left out and the exit status is 0.
    if (opt.list)
        return 0;
    std::printf("%d of %d checks failed\n", failures, checked);
    // Any failed variant or table gives status 1, whatever the number, since large counts would
    // not fit an exit status.
    return failures ? 1 : 0;
}
