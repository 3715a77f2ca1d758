// Hot loops of the channel analysis: magnitudes, the code length of every
// bit-plane of a block, and the exact error estimate of a quantised level.
#include <climits>
#include <cstdlib>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "internal.h"
#include "significance.h"

int wv_max_magnitude(const int16_t *c, int n)
{
    int32_t m = 0;
    for (int i = 0; i < n; i++) {
        int32_t a = c[i] < 0 ? -static_cast<int32_t>(c[i]) : c[i];
        if (a > m)
            m = a;
    }
    return m;
}

namespace {

// Zero bits that code a run of not yet significant coefficients: each stands
// for a full run of 2^k; k grows with every one.
WV_INLINE void code_run(int64_t &bits, int &run, int &k) { bits += wv_run_flags(run, k); }

// The reference: one plain pass per plane, flag by flag.  Counted in 64
// bits: a large block's code can pass 2^31 bits.
void plane_costs_c(const int16_t *c, int n, int planes, int64_t *cum)
{
    int64_t bits = 8;  // plane count and quantiser fields
    int k = 0;
    int sig = 0;
    for (int e = planes - 1; e >= 0; e--) {
        const int32_t above = static_cast<int32_t>(2) << e;
        int run = 0;
        int fresh = 0;
        for (int i = 0; i < n; i++) {
            int32_t m = c[i] < 0 ? -static_cast<int32_t>(c[i]) : c[i];
            if (m >= above)
                continue;
            if (!((m >> e) & 1)) {
                run++;
                continue;
            }
            bits += wv_run_flags_plain(run, k);
            bits += k + 2;
            k = k > 0 ? k - 1 : 0;
            run = 0;
            fresh++;
        }
        bits += wv_run_flags_plain(run, k);
        if (run > 0) {
            bits++;
            k = k > 0 ? k - 1 : 0;
        }
        bits += sig;
        sig += fresh;
        cum[planes - 1 - e] = bits;
    }
}

// The same lengths from masks of 64 coefficients: per plane only its new
// significant coefficients are visited, the runs between them are popcounts.
template <typename Masks> WV_INLINE void plane_costs_masks(const int16_t *c, int n, int planes, int64_t *cum)
{
    const Masks masks_of;
    wv_plane_levels lv;
    if (!lv.init(c, n)) {
        plane_costs_c(c, n, planes, cum);
        return;
    }
    int64_t bits = 8;
    int k = 0;
    int sig = 0;
    for (int e = planes - 1; e >= 0; e--) {
        int run = 0;
        int fresh_count = 0;
        for (int w = 0; w < lv.chunks; w++) {
            uint64_t fresh, before;
            masks_of(lv, w, e, fresh, before);
            uint64_t unsure = lv.valid(w) & ~(fresh | before);
            fresh_count += __builtin_popcountll(fresh);
            while (fresh) {
                const int t = __builtin_ctzll(fresh);
                run += __builtin_popcountll(wv_below(unsure, t));
                code_run(bits, run, k);
                bits += k + 2;
                k = k > 0 ? k - 1 : 0;
                run = 0;
                unsure = wv_above(unsure, t);
                fresh &= fresh - 1;
            }
            run += __builtin_popcountll(unsure);
        }
        code_run(bits, run, k);
        if (run > 0) {
            bits++;
            k = k > 0 ? k - 1 : 0;
        }
        bits += sig;
        sig += fresh_count;
        cum[planes - 1 - e] = bits;
    }
}

void plane_costs_portable(const int16_t *c, int n, int planes, int64_t *cum)
{
    plane_costs_masks<wv_level_masks>(c, n, planes, cum);
}

#if defined(WV_HAVE_AVX2_VARIANTS)
WV_TARGET_AVX2 void plane_costs_avx2(const int16_t *c, int n, int planes, int64_t *cum)
{
    plane_costs_masks<wv_level_masks_avx2>(c, n, planes, cum);
}
#endif

// Records event i of a piece's plane (bits and k as they are after it).
WV_INLINE void log_event(wv_piece_plane &o, int run_before, int k, int64_t bits)
{
    if (o.events < wv_piece_log) {
        o.run[o.events] = run_before;
        o.k_after[o.events] = static_cast<uint8_t>(k);
        o.bits_after[o.events] = bits;
    }
    o.events++;
}

// One plane of a piece from the run state (run, k), flag by flag: the
// pieces' reference, and the join's fallback where no event brings the guess
// and the truth together.
void piece_plane_from(const int16_t *c, int n, int e, int run, int k, wv_piece_plane &o)
{
    const int32_t above = static_cast<int32_t>(2) << e;
    int64_t bits = 0;
    o.events = 0;
    for (int i = 0; i < n; i++) {
        const int32_t m = c[i] < 0 ? -static_cast<int32_t>(c[i]) : c[i];
        if (m >= above)
            continue;
        if (!((m >> e) & 1)) {
            run++;
            continue;
        }
        const int before = run;
        bits += wv_run_flags_plain(run, k);
        bits += k + 2;
        k = k > 0 ? k - 1 : 0;
        run = 0;
        log_event(o, before, k, bits);
    }
    o.bits = bits;
    o.tail_run = run;
    o.k = k;
}

void plane_pieces_c(const int16_t *c, int n, int planes, wv_piece_plane *out)
{
    for (int e = planes - 1; e >= 0; e--)
        piece_plane_from(c, n, e, 0, 0, out[planes - 1 - e]);
}

template <typename Masks> WV_INLINE void plane_pieces_masks(const int16_t *c, int n, int planes, wv_piece_plane *out)
{
    const Masks masks_of;
    wv_plane_levels lv;
    if (!lv.init(c, n)) {
        plane_pieces_c(c, n, planes, out);
        return;
    }
    for (int e = planes - 1; e >= 0; e--) {
        wv_piece_plane &o = out[planes - 1 - e];
        o.events = 0;
        int64_t bits = 0;
        int run = 0, k = 0;
        for (int w = 0; w < lv.chunks; w++) {
            uint64_t fresh, before;
            masks_of(lv, w, e, fresh, before);
            uint64_t unsure = lv.valid(w) & ~(fresh | before);
            while (fresh) {
                const int t = __builtin_ctzll(fresh);
                run += __builtin_popcountll(wv_below(unsure, t));
                const int run_before = run;
                code_run(bits, run, k);
                bits += k + 2;
                k = k > 0 ? k - 1 : 0;
                run = 0;
                log_event(o, run_before, k, bits);
                unsure = wv_above(unsure, t);
                fresh &= fresh - 1;
            }
            run += __builtin_popcountll(unsure);
        }
        o.bits = bits;
        o.tail_run = run;
        o.k = k;
    }
}

void plane_pieces_portable(const int16_t *c, int n, int planes, wv_piece_plane *out)
{
    plane_pieces_masks<wv_level_masks>(c, n, planes, out);
}

#if defined(WV_HAVE_AVX2_VARIANTS)
WV_TARGET_AVX2 void plane_pieces_avx2(const int16_t *c, int n, int planes, wv_piece_plane *out)
{
    plane_pieces_masks<wv_level_masks_avx2>(c, n, planes, out);
}
#endif

const wv_variant<wv_plane_pieces_fn> plane_pieces_list[] = {
    {"plane_pieces_c", 0, plane_pieces_c},
    {"plane_pieces_portable", WV_DSP_FAST, plane_pieces_portable},
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"plane_pieces_avx2", WV_DSP_FAST | WV_CPU_AVX2, plane_pieces_avx2},
#endif
};

const wv_variant<wv_plane_costs_fn> plane_costs_list[] = {
    {"plane_costs_c", 0, plane_costs_c},
    {"plane_costs_portable", WV_DSP_FAST, plane_costs_portable},
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"plane_costs_avx2", WV_DSP_FAST | WV_CPU_AVX2, plane_costs_avx2},
#endif
};

}  // namespace

const wv_variants<wv_plane_costs_fn> wv_plane_costs_variants = {
    plane_costs_list, static_cast<int>(sizeof plane_costs_list / sizeof plane_costs_list[0])};

void wv_plane_costs(const int16_t *c, int n, int planes, int64_t *cum, const wv_dsp &dsp)
{
    dsp.plane_costs(c, n, planes, cum);
}

const wv_variants<wv_plane_pieces_fn> wv_plane_pieces_variants = {
    plane_pieces_list, static_cast<int>(sizeof plane_pieces_list / sizeof plane_pieces_list[0])};

void wv_plane_pieces(const int16_t *c, int n, int planes, wv_piece_plane *out, const wv_dsp &dsp)
{
    dsp.plane_pieces(c, n, planes, out);
}

namespace {

// A piece's plane from the true run state: its bits, and the state after it.
int64_t join_piece(const int16_t *c, int n, int e, const wv_piece_plane &guess, int &run, int &k)
{
    if (guess.events == 0) {
        run += guess.tail_run;
        return 0;
    }
    int64_t bits = 0;
    const int run_in = run, k_in = k;
    const int logged = guess.events < wv_piece_log ? guess.events : wv_piece_log;
    for (int i = 0; i < logged; i++) {
        run = (i == 0 ? run : 0) + guess.run[i];
        bits += wv_run_flags(run, k);
        bits += k + 2;
        k = k > 0 ? k - 1 : 0;
        if (k == guess.k_after[i]) {
            run = guess.tail_run;
            k = guess.k;
            return bits + guess.bits - guess.bits_after[i];
        }
    }
    if (logged == guess.events) {
        run = guess.tail_run;
        return bits;
    }
    // Rare: the guess never met the truth; the piece again from the truth.
    wv_piece_plane truth;
    piece_plane_from(c, n, e, run_in, k_in, truth);
    run = truth.tail_run;
    k = truth.k;
    return truth.bits;
}

}  // namespace

void wv_join_plane_pieces(const int16_t *c, const int *starts, int count, int planes, const wv_piece_plane *pieces,
                          int64_t *cum)
{
    int64_t bits = 8;  // plane count and quantiser fields
    int k = 0;
    int sig = 0;
    for (int e = planes - 1; e >= 0; e--) {
        int run = 0;
        int fresh = 0;
        for (int p = 0; p < count; p++) {
            const wv_piece_plane &guess = pieces[static_cast<size_t>(p) * planes + (planes - 1 - e)];
            bits += join_piece(c + starts[p], starts[p + 1] - starts[p], e, guess, run, k);
            fresh += guess.events;
        }
        bits += wv_run_flags(run, k);
        if (run > 0) {
            bits++;
            k = k > 0 ? k - 1 : 0;
        }
        bits += sig;
        sig += fresh;
        cum[planes - 1 - e] = bits;
    }
}

double wv_approx_error(int q)
{
    if (q <= 0)
        return 0.0;
    const double e = static_cast<double>(1 << q);
    const double t = e / 2 - 1;
    return t * (t + 1) * (2 * t + 1) / (3 * e) + e / 4;
}

namespace {

// The decoder's reconstruction error of v quantised with step e = 2^q: the
// reference, as defined: z = trunc(v / e), reconstructed at the middle of
// its interval (0 for z = 0).
void quantisation_errors_c(const int16_t *in, int32_t *out, size_t count, int q)
{
    const int32_t e = static_cast<int32_t>(1) << q;
    for (size_t i = 0; i < count; i++) {
        const int32_t v = in[i];
        const int32_t z = v / e;
        const int32_t r = z == 0 ? 0 : z > 0 ? z * e + e / 2 : z * e - e / 2;
        out[i] = v - r;
    }
}

// Branch-free form of v - r: the remainder of trunc(v / e), less half a
// step (toward zero) when the quotient is not 0.
WV_INLINE int32_t quantisation_error(int32_t v, int q)
{
    const int32_t e = static_cast<int32_t>(1) << q;
    const int32_t neg = v >> 31;        // 0 or -1
    const int32_t a = (v ^ neg) - neg;  // |v|
    const int32_t rem = a & (e - 1);
    const int32_t mag = (a >> q) ? rem - (e >> 1) : rem;
    return (mag ^ neg) - neg;
}

WV_INLINE void quantisation_errors_loop(const int16_t *__restrict in, int32_t *__restrict out, size_t count, int q)
{
    for (size_t i = 0; i < count; i++)
        out[i] = quantisation_error(in[i], q);
}

void quantisation_errors_portable(const int16_t *__restrict in, int32_t *__restrict out, size_t count, int q)
{
    quantisation_errors_loop(in, out, count, q);
}

#if defined(WV_HAVE_AVX2_VARIANTS)
WV_TARGET_AVX2 void quantisation_errors_avx2(const int16_t *__restrict in, int32_t *__restrict out, size_t count, int q)
{
    quantisation_errors_loop(in, out, count, q);
}
#endif

const wv_variant<wv_quantise_fn> quantisation_errors_list[] = {
    {"quantisation_errors_c", 0, quantisation_errors_c},
    {"quantisation_errors_portable", WV_DSP_FAST, quantisation_errors_portable},
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"quantisation_errors_avx2", WV_DSP_FAST | WV_CPU_AVX2, quantisation_errors_avx2},
#endif
};

// The same errors in 16 bits (every one of them fits: |error| <= |v|).
void quantisation_errors16_c(const int16_t *in, int16_t *out, size_t count, int q)
{
    const int32_t e = static_cast<int32_t>(1) << q;
    for (size_t i = 0; i < count; i++) {
        const int32_t v = in[i];
        const int32_t z = v / e;
        const int32_t r = z == 0 ? 0 : z > 0 ? z * e + e / 2 : z * e - e / 2;
        out[i] = static_cast<int16_t>(v - r);
    }
}

// quantisation_error in 16-bit lanes: |v| of -32768 is 32768 unsigned.
WV_INLINE void quantisation_errors16_loop(const int16_t *__restrict in, int16_t *__restrict out, size_t count, int q)
{
    const uint16_t low = static_cast<uint16_t>((1u << q) - 1), half = static_cast<uint16_t>(1u << (q - 1));
    for (size_t i = 0; i < count; i++) {
        const uint16_t neg = static_cast<uint16_t>(in[i] >> 15);
        const uint16_t a = static_cast<uint16_t>((static_cast<uint16_t>(in[i]) ^ neg) - neg);
        const uint16_t rem = a & low;
        const uint16_t mag = static_cast<uint16_t>(a > low ? rem - half : rem);
        out[i] = static_cast<int16_t>(static_cast<uint16_t>((mag ^ neg) - neg));
    }
}

void quantisation_errors16_portable(const int16_t *__restrict in, int16_t *__restrict out, size_t count, int q)
{
    quantisation_errors16_loop(in, out, count, q);
}

#if defined(WV_HAVE_AVX2_VARIANTS)
WV_TARGET_AVX2 void quantisation_errors16_avx2(const int16_t *__restrict in, int16_t *__restrict out, size_t count,
                                               int q)
{
    quantisation_errors16_loop(in, out, count, q);
}
#endif

const wv_variant<wv_quantise16_fn> quantisation_errors16_list[] = {
    {"quantisation_errors16_c", 0, quantisation_errors16_c},
    {"quantisation_errors16_portable", WV_DSP_FAST, quantisation_errors16_portable},
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"quantisation_errors16_avx2", WV_DSP_FAST | WV_CPU_AVX2, quantisation_errors16_avx2},
#endif
};

// The quantisation errors of the three details of grid rows first .. of a
// level, row-major.
template <typename T> struct detail_errors {
    int gw, gh, first;
    const T *h, *v, *d;
    size_t row(int y) const { return static_cast<size_t>(y - first) * static_cast<size_t>(gw); }
};

// The four reconstruction errors (times 16, 32, 32, 64) of the samples of the
// next finer band that grid position x of a row produces, from the errors of
// its row (c) and of the rows above (m) and below (p), with neighbour columns
// xm and xp (clamped by the caller).  The stencil's one copy: the in-order
// sum, the exact sum and its vectorised interior all take it from here.
struct stencil {
    int32_t s00, s01, s10, s11;
};

template <typename T>
WV_INLINE stencil stencil_at(const T *Hc, const T *Hp, const T *Vm, const T *Vc, const T *Vp, const T *Dm, const T *Dc,
                             const T *Dp, int xm, int x, int xp)
{
    stencil r;
    r.s00 = Dm[xm] + Dc[xm] + Dm[x] + Dc[x] - 4 * (Hc[xm] + Hc[x] + Vm[x] + Vc[x]);
    r.s01 = 6 * (4 * Hc[x] - Dm[x] - Dc[x]) + Dm[xm] + Dc[xm] + Dm[xp] + Dc[xp] -
            4 * (Hc[xm] + Hc[xp] + Vm[x] + Vc[x] + Vm[xp] + Vc[xp]);
    r.s10 = 6 * (4 * Vc[x] - Dc[xm] - Dc[x]) + Dm[xm] + Dp[xm] + Dm[x] + Dp[x] -
            4 * (Hc[xm] + Hp[xm] + Hc[x] + Hp[x] + Vm[x] + Vp[x]);
    // The vertical detail above weighs -8 and the one below not at all.
    r.s11 = 36 * Dc[x] - 6 * (Dc[xm] + Dc[xp] + Dm[x] + Dp[x]) + Dm[xm] + Dp[xm] + Dm[xp] + Dp[xp] +
            24 * (Hc[x] + Hp[x] + Vc[x] + Vc[xp]) - 4 * (Hc[xm] + Hp[xm] + Hc[xp] + Hp[xp] + Vm[xp] + Vp[xp]) -
            8 * Vm[x];
    return r;
}

// The stencil at (x, y), m/p being the clamped neighbour rows and columns.
template <typename T>
inline stencil sample_errors(const detail_errors<T> &E, size_t ym, size_t y, size_t yp, int xm, int x, int xp)
{
    return stencil_at(E.h + y, E.h + yp, E.v + ym, E.v + y, E.v + yp, E.d + ym, E.d + y, E.d + yp, xm, x, xp);
}

// The running sum of squares continued over rows y0 .. y1 - 1, one double
// added in the defining order.
template <typename T> double sum_in_order(const detail_errors<T> &E, int y0, int y1, int cols, double sum)
{
    for (int y = y0; y < y1; y++) {
        const size_t ym = E.row(y > 0 ? y - 1 : 0);
        const size_t yc = E.row(y);
        const size_t yp = E.row(y + 1 < E.gh ? y + 1 : E.gh - 1);
        for (int x = 0; x < cols; x++) {
            const int xm = x > 0 ? x - 1 : 0;
            const int xp = x + 1 < E.gw ? x + 1 : E.gw - 1;
            const stencil t = sample_errors(E, ym, yc, yp, xm, x, xp);
            const double a = static_cast<double>(t.s00) / 16.0;
            const double b = static_cast<double>(t.s01) / 32.0;
            const double c = static_cast<double>(t.s10) / 32.0;
            const double d = static_cast<double>(t.s11) / 64.0;
            sum += a * a;
            sum += b * b;
            sum += c * c;
            sum += d * d;
        }
    }
    return sum;
}

double error_sum_c(const int32_t *h, const int32_t *v, const int32_t *d, int gw, int gh, int first, int y0, int y1,
                   int cols, double sum)
{
    return sum_in_order(detail_errors<int32_t>{gw, gh, first, h, v, d}, y0, y1, cols, sum);
}

// The 16-bit errors widened, summed as the reference sums.
double error_sum16_c(const int16_t *h, const int16_t *v, const int16_t *d, int gw, int gh, int first, int y0, int y1,
                     int cols, double sum)
{
    return sum_in_order(detail_errors<int16_t>{gw, gh, first, h, v, d}, y0, y1, cols, sum);
}

// Sum of 16 s00^2 + 4 s01^2 + 4 s10^2 + s11^2 over the unclamped positions
// x = lo .. hi - 1 of one row; plain arrays so that the compiler vectorises it
// (the widening products need AVX2 to vectorise well).
template <typename T>
WV_INLINE uint64_t interior_row_loop(const T *__restrict Hc, const T *__restrict Hp, const T *__restrict Vm,
                                     const T *__restrict Vc, const T *__restrict Vp, const T *__restrict Dm,
                                     const T *__restrict Dc, const T *__restrict Dp, int lo, int hi)
{
    uint64_t row = 0;
    for (int x = lo; x < hi; x++) {
        const stencil t = stencil_at(Hc, Hp, Vm, Vc, Vp, Dm, Dc, Dp, x - 1, x, x + 1);
        const uint32_t a = static_cast<uint32_t>(t.s00 < 0 ? -t.s00 : t.s00);
        const uint32_t b = static_cast<uint32_t>(t.s01 < 0 ? -t.s01 : t.s01);
        const uint32_t c = static_cast<uint32_t>(t.s10 < 0 ? -t.s10 : t.s10);
        const uint32_t d = static_cast<uint32_t>(t.s11 < 0 ? -t.s11 : t.s11);
        row += 16 * (static_cast<uint64_t>(a) * a) + 4 * (static_cast<uint64_t>(b) * b) +
               4 * (static_cast<uint64_t>(c) * c) + static_cast<uint64_t>(d) * d;
    }
    return row;
}

template <typename T>
using interior_row_fn = uint64_t (*)(const T *, const T *, const T *, const T *, const T *, const T *, const T *,
                                     const T *, int, int);

template <typename T>
uint64_t interior_row_portable(const T *__restrict Hc, const T *__restrict Hp, const T *__restrict Vm,
                               const T *__restrict Vc, const T *__restrict Vp, const T *__restrict Dm,
                               const T *__restrict Dc, const T *__restrict Dp, int lo, int hi)
{
    return interior_row_loop(Hc, Hp, Vm, Vc, Vp, Dm, Dc, Dp, lo, hi);
}

#if defined(WV_HAVE_AVX2_VARIANTS)
WV_TARGET_AVX2 uint64_t interior_row_avx2(const int32_t *__restrict Hc, const int32_t *__restrict Hp,
                                          const int32_t *__restrict Vm, const int32_t *__restrict Vc,
                                          const int32_t *__restrict Vp, const int32_t *__restrict Dm,
                                          const int32_t *__restrict Dc, const int32_t *__restrict Dp, int lo, int hi)
{
    return interior_row_loop(Hc, Hp, Vm, Vc, Vp, Dm, Dc, Dp, lo, hi);
}

WV_TARGET_AVX2 inline __m256i load16(const int16_t *p, int x)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + x));
}
WV_TARGET_AVX2 inline __m256i add16(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
WV_TARGET_AVX2 inline __m256i sub16(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
WV_TARGET_AVX2 inline __m256i shl16(__m256i a, int n) { return _mm256_slli_epi16(a, n); }
WV_TARGET_AVX2 inline __m256i times6_16(__m256i a) { return add16(shl16(a, 2), shl16(a, 1)); }

// The interior 16 positions at a time in 16-bit lanes.  The stencil is sums
// and constant multiples, so lanes that wrap midway still end exact, and its
// weights (4 s00, 2 s01, 2 s10, s11: at most 192 a unit of error) keep the
// results within 16 bits for errors up to wv_narrow_error_limit; pairs of
// squares then fit 32 bits (two pairs unsigned) before they are widened.
WV_TARGET_AVX2 uint64_t interior_row16_avx2(const int16_t *__restrict Hc, const int16_t *__restrict Hp,
                                            const int16_t *__restrict Vm, const int16_t *__restrict Vc,
                                            const int16_t *__restrict Vp, const int16_t *__restrict Dm,
                                            const int16_t *__restrict Dc, const int16_t *__restrict Dp, int lo, int hi)
{
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc = zero;  // four 64-bit sums
    int x = lo;
    for (; x + 16 <= hi; x += 16) {
        const __m256i hc_m = load16(Hc, x - 1), hc = load16(Hc, x), hc_p = load16(Hc, x + 1);
        const __m256i hp_m = load16(Hp, x - 1), hp = load16(Hp, x), hp_p = load16(Hp, x + 1);
        const __m256i vm = load16(Vm, x), vm_p = load16(Vm, x + 1);
        const __m256i vc = load16(Vc, x), vc_p = load16(Vc, x + 1);
        const __m256i vp = load16(Vp, x), vp_p = load16(Vp, x + 1);
        const __m256i dm_m = load16(Dm, x - 1), dm = load16(Dm, x), dm_p = load16(Dm, x + 1);
        const __m256i dc_m = load16(Dc, x - 1), dc = load16(Dc, x), dc_p = load16(Dc, x + 1);
        const __m256i dp_m = load16(Dp, x - 1), dp = load16(Dp, x), dp_p = load16(Dp, x + 1);
        const __m256i corner_m = add16(dm_m, dc_m);  // Dm[xm] + Dc[xm]
        const __m256i vmc = add16(vm, vc);
        const __m256i s00 = sub16(add16(corner_m, add16(dm, dc)), shl16(add16(add16(hc_m, hc), vmc), 2));
        const __m256i s01 =
            sub16(add16(times6_16(sub16(shl16(hc, 2), add16(dm, dc))), add16(corner_m, add16(dm_p, dc_p))),
                  shl16(add16(add16(add16(hc_m, hc_p), vmc), add16(vm_p, vc_p)), 2));
        const __m256i s10 =
            sub16(add16(times6_16(sub16(shl16(vc, 2), add16(dc_m, dc))), add16(add16(dm_m, dp_m), add16(dm, dp))),
                  shl16(add16(add16(add16(hc_m, hp_m), add16(hc, hp)), add16(vm, vp)), 2));
        const __m256i six = times6_16(add16(add16(dc_m, dc_p), add16(dm, dp)));
        const __m256i s11 =
            sub16(sub16(add16(add16(sub16(_mm256_mullo_epi16(dc, _mm256_set1_epi16(36)), six),
                                    add16(add16(dm_m, dp_m), add16(dm_p, dp_p))),
                              _mm256_mullo_epi16(add16(add16(hc, hp), add16(vc, vc_p)), _mm256_set1_epi16(24))),
                        shl16(add16(add16(add16(hc_m, hp_m), add16(hc_p, hp_p)), add16(vm_p, vp_p)), 2)),
                  shl16(vm, 3));
        const __m256i a = shl16(s00, 2), b = shl16(s01, 1), c = shl16(s10, 1);
        const __m256i ab = _mm256_add_epi32(_mm256_madd_epi16(a, a), _mm256_madd_epi16(b, b));
        const __m256i cd = _mm256_add_epi32(_mm256_madd_epi16(c, c), _mm256_madd_epi16(s11, s11));
        acc = _mm256_add_epi64(acc, _mm256_add_epi64(_mm256_unpacklo_epi32(ab, zero), _mm256_unpackhi_epi32(ab, zero)));
        acc = _mm256_add_epi64(acc, _mm256_add_epi64(_mm256_unpacklo_epi32(cd, zero), _mm256_unpackhi_epi32(cd, zero)));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), acc);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3] + interior_row_loop(Hc, Hp, Vm, Vc, Vp, Dm, Dc, Dp, x, hi);
}
#endif

// The same sum in 1/4096 units as an integer.  Every term is a multiple of
// 1/4096 and no term is negative, so while the total stays below 2^53 every
// partial double sum above was exact and equals this one.
template <typename T, interior_row_fn<T> interior_row>
unsigned __int128 sum_exact(const detail_errors<T> &E, int y0, int y1, int cols)
{
    unsigned __int128 total = 0;
    for (int y = y0; y < y1; y++) {
        const size_t ym = E.row(y > 0 ? y - 1 : 0);
        const size_t yc = E.row(y);
        const size_t yp = E.row(y + 1 < E.gh ? y + 1 : E.gh - 1);
        uint64_t row = 0;  // below 2^47 a position, at most 2^15 positions
        auto add = [&](int xm, int x, int xp) {
            const stencil t = sample_errors(E, ym, yc, yp, xm, x, xp);
            const uint64_t a = static_cast<uint32_t>(t.s00 < 0 ? -t.s00 : t.s00);
            const uint64_t b = static_cast<uint32_t>(t.s01 < 0 ? -t.s01 : t.s01);
            const uint64_t c = static_cast<uint32_t>(t.s10 < 0 ? -t.s10 : t.s10);
            const uint64_t d = static_cast<uint32_t>(t.s11 < 0 ? -t.s11 : t.s11);
            row += 16 * (a * a) + 4 * (b * b + c * c) + d * d;
        };
        if (cols == 1 || E.gw == 1) {
            for (int x = 0; x < cols; x++)
                add(x > 0 ? x - 1 : 0, x, x + 1 < E.gw ? x + 1 : E.gw - 1);
        } else {
            add(0, 0, 1);
            const int inner = cols < E.gw - 1 ? cols : E.gw - 1;
            row +=
                interior_row(E.h + yc, E.h + yp, E.v + ym, E.v + yc, E.v + yp, E.d + ym, E.d + yc, E.d + yp, 1, inner);
            if (cols == E.gw)
                add(cols - 2, cols - 1, cols - 1);
        }
        total += row;
    }
    return total;
}

// The sum of squares: the exact integer sum while it is below 2^53 (where it
// equals the in-order double sum), else the in-order sum itself.  A running
// sum below 2^41 is exact as well: once the exact one reaches 2^41 the
// rounded one never falls below it, its terms being positive.
template <typename T, interior_row_fn<T> interior_row>
double sum_fast(const T *h, const T *v, const T *d, int gw, int gh, int first, int y0, int y1, int cols, double sum)
{
    const detail_errors<T> E{gw, gh, first, h, v, d};
    constexpr uint64_t limit = static_cast<uint64_t>(1) << 53;
    if (sum < static_cast<double>(limit) / 4096.0) {
        const unsigned __int128 exact =
            static_cast<uint64_t>(sum * 4096.0) + sum_exact<T, interior_row>(E, y0, y1, cols);
        if (exact < limit)
            return static_cast<double>(static_cast<uint64_t>(exact)) / 4096.0;
    }
    return sum_in_order(E, y0, y1, cols, sum);
}

void level_details_c(const int16_t *plane, int width, int n, int first, int last, int gw, int16_t *h, int16_t *v,
                     int16_t *d)
{
    const ptrdiff_t s = static_cast<ptrdiff_t>(1) << (n - 1);
    const ptrdiff_t sw = s * width;
    for (int y = first; y <= last; y++) {
        const int16_t *row = plane + (static_cast<ptrdiff_t>(y) << n) * width;
        const size_t base = static_cast<size_t>(y - first) * static_cast<size_t>(gw);
        for (int x = 0; x < gw; x++) {
            const int16_t *p = row + (static_cast<ptrdiff_t>(x) << n);
            h[base + x] = p[s];
            v[base + x] = p[sw];
            d[base + x] = p[sw + s];
        }
    }
}

#if defined(WV_HAVE_AVX2_VARIANTS)
// The odd and the even samples of 32 in a row, 16 each in order.
WV_TARGET_AVX2 WV_INLINE void split_pairs(const int16_t *p, __m256i &even, __m256i &odd)
{
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 16));
    const __m256i ea = _mm256_srai_epi32(_mm256_slli_epi32(a, 16), 16),
                  eb = _mm256_srai_epi32(_mm256_slli_epi32(b, 16), 16);
    const __m256i oa = _mm256_srai_epi32(a, 16), ob = _mm256_srai_epi32(b, 16);
    even = _mm256_permute4x64_epi64(_mm256_packs_epi32(ea, eb), 0xD8);
    odd = _mm256_permute4x64_epi64(_mm256_packs_epi32(oa, ob), 0xD8);
}

// The finest level (most of the positions) 16 cells at a time; the others
// as the reference.
WV_TARGET_AVX2 void level_details_avx2(const int16_t *plane, int width, int n, int first, int last, int gw, int16_t *h,
                                       int16_t *v, int16_t *d)
{
    if (n != 1) {
        level_details_c(plane, width, n, first, last, gw, h, v, d);
        return;
    }
    for (int y = first; y <= last; y++) {
        const int16_t *top = plane + static_cast<ptrdiff_t>(2 * y) * width;
        const int16_t *bottom = top + width;
        const size_t base = static_cast<size_t>(y - first) * static_cast<size_t>(gw);
        int x = 0;
        for (; x + 16 <= gw; x += 16) {
            __m256i te, to, be, bo;
            split_pairs(top + 2 * x, te, to);
            split_pairs(bottom + 2 * x, be, bo);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(h + base + x), to);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(v + base + x), be);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + base + x), bo);
        }
        for (; x < gw; x++) {
            h[base + x] = top[2 * x + 1];
            v[base + x] = bottom[2 * x];
            d[base + x] = bottom[2 * x + 1];
        }
    }
}
#endif

const wv_variant<wv_level_details_fn> level_details_list[] = {
    {"level_details_c", 0, level_details_c},
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"level_details_avx2", WV_DSP_FAST | WV_CPU_AVX2, level_details_avx2},
#endif
};

const wv_variant<wv_error_sum_fn> error_sum_list[] = {
    {"error_sum_c", 0, error_sum_c},
    {"error_sum_portable", WV_DSP_FAST, sum_fast<int32_t, interior_row_portable<int32_t>>},
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"error_sum_avx2", WV_DSP_FAST | WV_CPU_AVX2, sum_fast<int32_t, interior_row_avx2>},
#endif
};

const wv_variant<wv_error_sum16_fn> error_sum16_list[] = {
    {"error_sum16_c", 0, error_sum16_c},
    {"error_sum16_portable", WV_DSP_FAST, sum_fast<int16_t, interior_row_portable<int16_t>>},
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"error_sum16_avx2", WV_DSP_FAST | WV_CPU_AVX2, sum_fast<int16_t, interior_row16_avx2>},
#endif
};

}  // namespace

const wv_variants<wv_quantise_fn> wv_quantisation_errors_variants = {
    quantisation_errors_list, static_cast<int>(sizeof quantisation_errors_list / sizeof quantisation_errors_list[0])};
const wv_variants<wv_error_sum_fn> wv_error_sum_variants = {
    error_sum_list, static_cast<int>(sizeof error_sum_list / sizeof error_sum_list[0])};
const wv_variants<wv_quantise16_fn> wv_quantisation_errors16_variants = {
    quantisation_errors16_list,
    static_cast<int>(sizeof quantisation_errors16_list / sizeof quantisation_errors16_list[0])};
const wv_variants<wv_level_details_fn> wv_level_details_variants = {
    level_details_list, static_cast<int>(sizeof level_details_list / sizeof level_details_list[0])};
const wv_variants<wv_error_sum16_fn> wv_error_sum16_variants = {
    error_sum16_list, static_cast<int>(sizeof error_sum16_list / sizeof error_sum16_list[0])};

namespace {

struct level_geometry {
    int rows, cols;
};

level_geometry inside(int width, int real_width, int height, int real_height, int n)
{
    return {(height >> n) - ((height - real_height) >> n), (width >> n) - ((width - real_width) >> n)};
}

// Below this every error sum is exact (see sum_fast): a sum of exact parts
// is then their exact total, whatever the order.
constexpr double exact_below = static_cast<double>(uint64_t(1) << 41);

// About this many grid positions a stripe, so that its details and their
// errors stay in the cache while every quantiser reads them.
constexpr size_t stripe_cells = 16384;
constexpr int min_stripe_rows = 16;

// sums[q - lo] for q = lo .. hi: the sums of squares of the estimate of level n
// at step 2^q over its first rows x cols positions.  The level is taken in
// stripes of grid rows with the rows above and below that the stencil reads;
// every sum runs on in the same order from stripe to stripe.
int stripe_rows(int width, int n, level_geometry g)
{
    int stripe = static_cast<int>(stripe_cells / static_cast<size_t>(width >> n));
    // Each stripe also reads the row above and below it: in wide levels a few
    // rows more than fit the cache cost less than those rows again.
    if (stripe < min_stripe_rows)
        stripe = min_stripe_rows;
    return stripe < g.rows ? stripe : g.rows;
}

// The same over stripes [from, to) only, each sum from 0.
bool level_sums(const int16_t *plane, int width, int height, int n, level_geometry g, int lo, int hi, double *sums,
                const wv_dsp &dsp, int from = 0, int to = INT_MAX)
{
    const int gw = width >> n, gh = height >> n;
    const int stripe = stripe_rows(width, n, g);
    const int held = stripe + 2 < gh ? stripe + 2 : gh;
    const size_t room = static_cast<size_t>(held) * static_cast<size_t>(gw);
    int16_t *details = static_cast<int16_t *>(std::malloc(3 * room * sizeof(int16_t)));
    int32_t *errors = static_cast<int32_t *>(std::malloc(3 * room * sizeof(int32_t)));
    int16_t *narrow = static_cast<int16_t *>(std::malloc(3 * room * sizeof(int16_t)));
    if (!details || !errors || !narrow) {
        std::free(details);
        std::free(errors);
        std::free(narrow);
        return false;
    }
    for (int q = lo; q <= hi; q++)
        sums[q - lo] = 0.0;
    const int64_t end = static_cast<int64_t>(to) * stripe < g.rows ? static_cast<int64_t>(to) * stripe : g.rows;
    for (int y0 = from * stripe; y0 < end; y0 += stripe) {
        const int y1 = y0 + stripe < g.rows ? y0 + stripe : g.rows;
        const int first = y0 > 0 ? y0 - 1 : 0;
        const int last = y1 < gh - 1 ? y1 : gh - 1;
        const size_t cells = static_cast<size_t>(last - first + 1) * static_cast<size_t>(gw);
        dsp.level_details(plane, width, n, first, last, gw, details, details + cells, details + 2 * cells);
        // An error is never larger than its detail, nor than the step.
        const int largest = wv_max_magnitude(details, static_cast<int>(3 * cells));
        auto stripe_sum = [&](int q, double start) {
            if (largest <= wv_narrow_error_limit || (1 << q) - 1 <= wv_narrow_error_limit) {
                dsp.quantisation_errors16(details, narrow, 3 * cells, q);
                return dsp.error_sum16(narrow, narrow + cells, narrow + 2 * cells, gw, gh, first, y0, y1, g.cols,
                                       start);
            }
            dsp.quantisation_errors(details, errors, 3 * cells, q);
            return dsp.error_sum(errors, errors + cells, errors + 2 * cells, gw, gh, first, y0, y1, g.cols, start);
        };
        // Steps above the largest detail leave every detail its own error, so
        // the stripe adds the same to each of their sums: found once, and
        // added where the sums are exact.
        double settled = -1.0;
        for (int q = lo; q <= hi; q++) {
            double &sum = sums[q - lo];
            if ((int64_t(1) << q) > largest) {
                if (settled < 0.0)
                    settled = stripe_sum(q, 0.0);
                if (settled < exact_below && sum + settled < exact_below) {
                    sum += settled;
                    continue;
                }
            }
            sum = stripe_sum(q, sum);
        }
    }
    std::free(details);
    std::free(errors);
    std::free(narrow);
    return true;
}

}  // namespace

bool wv_exact_errors(const int16_t *plane, int width, int real_width, int height, int real_height, int n, int max_q,
                     double *out, const wv_dsp &dsp)
{
    out[0] = 0.0;
    if (max_q < 1)
        return true;
    const level_geometry g = inside(width, real_width, height, real_height, n);
    if (!level_sums(plane, width, height, n, g, 1, max_q, out + 1, dsp))
        return false;
    for (int q = 1; q <= max_q; q++)
        out[q] /= 4.0 * g.rows * g.cols;
    return true;
}

bool wv_exact_errors_range(const int16_t *plane, int width, int real_width, int height, int real_height, int n, int lo,
                           int hi, double *out, const wv_dsp &dsp)
{
    const level_geometry g = inside(width, real_width, height, real_height, n);
    if (!level_sums(plane, width, height, n, g, lo, hi, out + lo, dsp))
        return false;
    for (int q = lo; q <= hi; q++)
        out[q] /= 4.0 * g.rows * g.cols;
    return true;
}

int wv_exact_error_stripes(int width, int real_width, int height, int real_height, int n)
{
    const level_geometry g = inside(width, real_width, height, real_height, n);
    if (g.rows < 1)
        return 0;
    const int stripe = stripe_rows(width, n, g);
    return (g.rows + stripe - 1) / stripe;
}

bool wv_exact_error_part(const int16_t *plane, int width, int real_width, int height, int real_height, int n, int lo,
                         int hi, int from, int to, double *sums, const wv_dsp &dsp)
{
    const level_geometry g = inside(width, real_width, height, real_height, n);
    return level_sums(plane, width, height, n, g, lo, hi, sums, dsp, from, to);
}

bool wv_exact_errors_join(const int16_t *plane, int width, int real_width, int height, int real_height, int n, int lo,
                          int hi, const double *parts, int count, double *out, const wv_dsp &dsp)
{
    // The parts' totals add up exactly to the sum of the one walk below
    // exact_below; above it only that walk gives it.
    const level_geometry g = inside(width, real_width, height, real_height, n);
    const int span = hi - lo + 1;
    for (int q = lo; q <= hi; q++) {
        double total = 0.0;
        for (int p = 0; p < count; p++)
            total += parts[static_cast<size_t>(p) * span + (q - lo)];
        if (!(total < exact_below) && !level_sums(plane, width, height, n, g, q, q, &total, dsp))
            return false;
        out[q] = total / (4.0 * g.rows * g.cols);
    }
    return true;
}

double wv_exact_error(const int16_t *plane, int width, int real_width, int height, int real_height, int n, int q,
                      const wv_dsp &dsp)
{
    if (q <= 0)
        return 0.0;
    const level_geometry g = inside(width, real_width, height, real_height, n);
    double sum = 0.0;
    if (!level_sums(plane, width, height, n, g, q, q, &sum, dsp))
        return -1.0;
    return sum / (4.0 * g.rows * g.cols);
}
