// Hot loops of the channel analysis: magnitudes, the code length of every
// bit-plane of a block, and the exact error estimate of a quantised level.
#include <cstdlib>

#include "internal.h"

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
inline void code_run(int &bits, int &run, int &k)
{
    while (run >= (1 << k)) {
        bits++;
        run -= 1 << k;
        k = k + 1 < 30 ? k + 1 : 30;
    }
}

}  // namespace

void wv_plane_costs(const int16_t *c, int n, int planes, int *cum)
{
    int bits = 8;  // plane count and quantiser fields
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
            code_run(bits, run, k);
            bits += k + 2;
            k = k > 0 ? k - 1 : 0;
            run = 0;
            fresh++;
        }
        code_run(bits, run, k);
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

// The decoder's reconstruction error of one coefficient quantised with step e.
inline int32_t quantisation_error(int32_t v, int32_t e)
{
    int32_t z = v / e;
    int32_t r;
    if (z == 0)
        r = 0;
    else if (z > 0)
        r = ((2 * z + 1) * e) >> 1;
    else
        r = -(((1 - 2 * z) * e) >> 1);
    return v - r;
}

}  // namespace

double wv_exact_error(const int16_t *plane, int width, int real_width, int height,
                      int real_height, int n, int q)
{
    if (q <= 0)
        return 0.0;
    const int gw = width >> n;
    const int gh = height >> n;
    const int rows = gh - ((height - real_height) >> n);
    const int cols = gw - ((width - real_width) >> n);
    const ptrdiff_t s = static_cast<ptrdiff_t>(1) << (n - 1);
    const ptrdiff_t sw = s * width;
    const int32_t e = static_cast<int32_t>(1) << q;

    // Errors of the three details of every grid position, row-major.
    const size_t cells = static_cast<size_t>(gw) * static_cast<size_t>(gh);
    int32_t *err = static_cast<int32_t *>(std::malloc(3 * cells * sizeof(int32_t)));
    if (!err)
        return -1.0;
    int32_t *eh = err, *ev = err + cells, *ed = err + 2 * cells;
    for (int y = 0; y < gh; y++) {
        const int16_t *row = plane + (static_cast<ptrdiff_t>(y) << n) * width;
        for (int x = 0; x < gw; x++) {
            const int16_t *p = row + (static_cast<ptrdiff_t>(x) << n);
            const size_t i = static_cast<size_t>(y) * gw + x;
            eh[i] = quantisation_error(p[s], e);
            ev[i] = quantisation_error(p[sw], e);
            ed[i] = quantisation_error(p[sw + s], e);
        }
    }

    double sum = 0.0;
    for (int y = 0; y < rows; y++) {
        const int32_t ym = y > 0 ? y - 1 : 0;
        const int32_t yp = y + 1 < gh ? y + 1 : gh - 1;
        const int32_t *Hc = eh + static_cast<size_t>(y) * gw, *Hp = eh + static_cast<size_t>(yp) * gw;
        const int32_t *Vm = ev + static_cast<size_t>(ym) * gw, *Vc = ev + static_cast<size_t>(y) * gw,
                      *Vp = ev + static_cast<size_t>(yp) * gw;
        const int32_t *Dm = ed + static_cast<size_t>(ym) * gw, *Dc = ed + static_cast<size_t>(y) * gw,
                      *Dp = ed + static_cast<size_t>(yp) * gw;
        for (int x = 0; x < cols; x++) {
            const int xm = x > 0 ? x - 1 : 0;
            const int xp = x + 1 < gw ? x + 1 : gw - 1;
            const int32_t s00 = Dm[xm] + Dc[xm] + Dm[x] + Dc[x] - 4 * (Hc[xm] + Hc[x] + Vm[x] + Vc[x]);
            const int32_t s01 = 6 * (4 * Hc[x] - Dm[x] - Dc[x]) + Dm[xm] + Dc[xm] + Dm[xp] + Dc[xp] -
                                4 * (Hc[xm] + Hc[xp] + Vm[x] + Vc[x] + Vm[xp] + Vc[xp]);
            const int32_t s10 = 6 * (4 * Vc[x] - Dc[xm] - Dc[x]) + Dm[xm] + Dp[xm] + Dm[x] + Dp[x] -
                                4 * (Hc[xm] + Hp[xm] + Hc[x] + Hp[x] + Vm[x] + Vp[x]);
            const int32_t s11 = 36 * Dc[x] - 6 * (Dc[xm] + Dc[xp] + Dm[x] + Dp[x]) + Dm[xm] + Dp[xm] +
                                Dm[xp] + Dp[xp] + 24 * (Hc[x] + Hp[x] + Vc[x] + Vc[xp]) -
                                4 * (Hc[xm] + Hp[xm] + Hc[xp] + Hp[xp] + Vm[xp] + Vp[xp]) - 8 * Vm[x];
            const double a = static_cast<double>(s00) / 16.0;
            const double b = static_cast<double>(s01) / 32.0;
            const double c = static_cast<double>(s10) / 32.0;
            const double d = static_cast<double>(s11) / 64.0;
            sum += a * a;
            sum += b * b;
            sum += c * c;
            sum += d * d;
        }
    }
    std::free(err);
    return sum / (4.0 * rows * cols);
}
