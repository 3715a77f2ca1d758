// Where coefficients lie: the per-level index lists (grid positions inside the
// real image, in storage order) and the reordering of a transformed plane into
// the channel's storage order and back.
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal.h"

#if defined(WV_HAVE_AVX2_VARIANTS)
#include <immintrin.h>
#endif

void wv_zorder_position(int i, int gw, int gh, int *px, int *py)
{
    const int bw = wv_log2i(gw) - 1;
    const int bh = wv_log2i(gh) - 1;
    int bit = bw + bh - 1;
    int x = 0, y = 0, xbits = 0, ybits = 0;
    auto take = [&](int &c, int &taken) {
        c = (c << 1) | ((i >> bit) & 1);
        taken++;
        bit--;
    };
    if (bh >= bw) {
        for (int k = 0; k < bh; k++) {
            take(y, ybits);
            if (xbits < bw)
                take(x, xbits);
        }
    } else {
        for (int k = 0; k < bw; k++) {
            take(x, xbits);
            if (ybits < bh)
                take(y, ybits);
        }
    }
    *px = x;
    *py = y;
}

wv_zorder_tables::wv_zorder_tables(int gw, int gh)
{
    const int total = wv_log2i(gw) - 1 + wv_log2i(gh) - 1;
    for (int b = 0; b < 4; b++) {
        for (int v = 0; v < 256; v++) {
            int px = 0, py = 0;
            const int i = v << (8 * b);
            if (8 * b < total || v == 0)
                wv_zorder_position(i & ((1 << total) - 1), gw, gh, &px, &py);
            x[b][v] = static_cast<uint16_t>(px);
            y[b][v] = static_cast<uint16_t>(py);
        }
    }
}

namespace {
typedef wv_zorder_tables zorder_tables;
}  // namespace

wv_index_list *wv_build_index_list(int width, int real_width, int height, int real_height, int n, int r)
{
    const int q = n + r;
    const int gw = width >> q;
    const int gh = height >> q;
    const int ex = gw - ((width - real_width) >> q);
    const int ey = gh - ((height - real_height) >> q);
    const int step = 1 << n;
    const int pitch = width >> r;
    const size_t cells = static_cast<size_t>(gw) * static_cast<size_t>(gh);

    wv_index_list *list = static_cast<wv_index_list *>(wv_alloc_large((cells + 1) * sizeof(int)));
    if (!list)
        return nullptr;
    zorder_tables *z = new (std::nothrow) zorder_tables(gw, gh);
    if (!z) {
        std::free(list);
        return nullptr;
    }
    int *out = list + 1;
    int inside = 0;
    if (ex >= gw - 1 && ey >= gh - 1) {
        // Every position is inside: the offset is linear in the bits of i,
        // so it is a sum of one table entry per byte.
        int offset[4][256];
        for (int b = 0; b < 4; b++)
            for (int v = 0; v < 256; v++)
                offset[b][v] = step * (z->x[b][v] + pitch * z->y[b][v]);
        for (size_t i = 0; i < cells; i += 256) {
            const uint32_t hi = static_cast<uint32_t>(i);
            const int base = offset[1][(hi >> 8) & 255] + offset[2][(hi >> 16) & 255] + offset[3][hi >> 24];
            const size_t run = cells - i < 256 ? cells - i : 256;
            for (size_t v = 0; v < run; v++)
                out[v] = base + offset[0][v];
            out += run;
        }
        inside = static_cast<int>(cells);
    } else {
        for (size_t i = 0; i < cells; i++) {
            int x, y;
            z->position(static_cast<uint32_t>(i), &x, &y);
            if (x <= ex && y <= ey) {
                *out++ = step * (x + pitch * y);
                inside++;
            }
        }
    }
    delete z;
    const int full_rows = gh < ey + 1 ? gh : ey + 1;
    for (int y = 0; y < full_rows; y++)
        for (int x = ex + 1; x < gw; x++)
            *out++ = step * (x + pitch * y);
    for (int y = ey + 1; y < gh; y++)
        for (int x = 0; x < gw; x++)
            *out++ = step * (x + pitch * y);
    list[0] = inside;
    return list;
}

wv_index_list **wv_build_index_lists(int width, int real_width, int height, int real_height, int levels, int r)
{
    if (levels <= 0)
        return nullptr;
    wv_index_list **lists = static_cast<wv_index_list **>(std::calloc(static_cast<size_t>(levels), sizeof(*lists)));
    if (!lists)
        return nullptr;
    // Finest level (n = 1) is the last element.
    for (int n = 1; n <= levels; n++) {
        lists[levels - n] = wv_build_index_list(width, real_width, height, real_height, n, r);
        if (!lists[levels - n]) {
            wv_free_index_lists(lists, levels);
            return nullptr;
        }
    }
    return lists;
}

void wv_free_index_lists(wv_index_list **lists, int count)
{
    if (!lists)
        return;
    for (int i = 0; i < count; i++)
        std::free(lists[i]);
    std::free(lists);
}

int16_t *wv_gather_levels(const int16_t *plane, int width, int height, int levels, int ll_count,
                          wv_index_list *const *lists, int details, int16_t *out)
{
    const wv_index_list *top = lists[0];
    for (int j = 0; j < top[0]; j++)
        *out++ = plane[top[j + 1]];
    for (int j = top[0]; j < ll_count; j++)
        *out++ = 0;
    for (int b = 1; b <= details; b++) {
        const int n = levels + 1 - b;
        const ptrdiff_t s = static_cast<ptrdiff_t>(1) << (n - 1);
        const ptrdiff_t sw = s * width;
        const wv_index_list *list = lists[b - 1];
        const int cells = (width >> n) * (height >> n);
        for (int j = 0; j < list[0]; j++) {
            const int16_t *p = plane + list[j + 1];
            *out++ = p[s];
            *out++ = p[sw];
            *out++ = p[sw + s];
        }
        for (int j = list[0]; j < cells; j++) {
            *out++ = 0;
            *out++ = 0;
            *out++ = 0;
        }
    }
    return out;
}

void wv_gather_coefficients(const int16_t *plane, int width, int height, int levels, int ll_count,
                            wv_index_list *const *lists, int16_t *coefficients)
{
    if (levels == 0) {
        for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; i++)
            coefficients[i] = plane[i];
        return;
    }
    wv_gather_levels(plane, width, height, levels, ll_count, lists, levels, coefficients);
}

namespace {

// The finest level, when every cell is inside and the two lowest bits of a
// cell number are its x and y bits: cells 4q .. 4q + 3 then form a 2 x 2
// square, whose details fill a 4 x 4 piece of the plane but for its even-even
// positions, which belong to the coarser levels.  Each row of the piece is
// written whole (8 bytes, 0 where the coarser levels go); those are placed
// afterwards.  False when the level is not of that kind.
bool place_finest_quads(const int16_t *in, int width, int height, const wv_index_list *list, int16_t *plane)
{
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
    return false;  // the rows below are composed little-endian
#endif
    const int gw = width >> 1, gh = height >> 1;
    if (gw < 2 || gh < 2 || list[0] != gw * gh)
        return false;
    int x1, y1, x2, y2;
    wv_zorder_position(1, gw, gh, &x1, &y1);
    wv_zorder_position(2, gw, gh, &x2, &y2);
    if (x1 != 1 || y1 != 0 || x2 != 0 || y2 != 1)
        return false;
    const size_t w = static_cast<size_t>(width);
    const int quads = gw * gh / 4;
    for (int q = 0; q < quads; q++, in += 12) {
        // in: h0 v0 d0 h1 v1 d1 h2 v2 d2 h3 v3 d3 for the cells
        // (2X, 2Y), (2X + 1, 2Y), (2X, 2Y + 1), (2X + 1, 2Y + 1).
        int16_t *p = plane + list[4 * q + 1];
        uint32_t vd[4];  // v0 d0, v1 d1, v2 d2, v3 d3
        std::memcpy(&vd[0], in + 1, 4);
        std::memcpy(&vd[1], in + 4, 4);
        std::memcpy(&vd[2], in + 7, 4);
        std::memcpy(&vd[3], in + 10, 4);
        // Little-endian rows of four samples.
        const uint64_t rows[4] = {static_cast<uint64_t>(static_cast<uint16_t>(in[0])) << 16 |
                                      static_cast<uint64_t>(static_cast<uint16_t>(in[3])) << 48,
                                  vd[0] | static_cast<uint64_t>(vd[1]) << 32,
                                  static_cast<uint64_t>(static_cast<uint16_t>(in[6])) << 16 |
                                      static_cast<uint64_t>(static_cast<uint16_t>(in[9])) << 48,
                                  vd[2] | static_cast<uint64_t>(vd[3]) << 32};
        for (int r = 0; r < 4; r++)
            std::memcpy(p + r * w, &rows[r], sizeof rows[r]);
    }
    return true;
}

}  // namespace

void wv_scatter_coefficients(const int16_t *coefficients, int width, int height, int levels, int ll_count,
                             wv_index_list *const *lists, int16_t *plane)
{
    if (levels == 0) {
        for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; i++)
            plane[i] = coefficients[i];
        return;
    }
    const size_t finest_start = static_cast<size_t>(ll_count) << (2 * (levels - 1));
    const bool finest_done = place_finest_quads(coefficients + finest_start, width, height, lists[levels - 1], plane);
    const int16_t *in = coefficients;
    const wv_index_list *top = lists[0];
    for (int j = 0; j < ll_count; j++)
        plane[top[j + 1]] = *in++;
    for (int b = 1; b <= levels - (finest_done ? 1 : 0); b++) {
        const int n = levels + 1 - b;
        const ptrdiff_t s = static_cast<ptrdiff_t>(1) << (n - 1);
        const ptrdiff_t sw = s * width;
        const wv_index_list *list = lists[b - 1];
        const int cells = (width >> n) * (height >> n);
        for (int j = 0; j < cells; j++) {
            int16_t *p = plane + list[j + 1];
            p[s] = *in++;
            p[sw] = *in++;
            p[sw + s] = *in++;
        }
    }
}

wv_level_grid wv_grid_of_level(int width, int real_width, int height, int real_height, int n, int r)
{
    const int q = n + r;
    wv_level_grid g;
    g.gw = width >> q;
    g.gh = height >> q;
    g.ex = g.gw - ((width - real_width) >> q);
    g.ey = g.gh - ((height - real_height) >> q);
    return g;
}

wv_level_walk::wv_level_walk(const wv_level_grid &g) : g_(g), z_(g.gw, g.gh)
{
    all_inside_ = g.ex >= g.gw - 1 && g.ey >= g.gh - 1;
    for (int v = 0; v < 256; v++) {
        const uint32_t x = z_.x[0][v], y = z_.y[0][v];
        low_cell_[v] = y * static_cast<uint32_t>(g.gw) + x;
        low_place_[v] = 2 * (y * 2 * static_cast<uint32_t>(g.gw) + x);
    }
    // Cells 4q .. 4q + 3 form a 2 x 2 square when the two lowest bits of a
    // z-order number are its x and y bits.
    quads_ = false;
    if (all_inside_ && g.gw >= 2 && g.gh >= 2) {
        int x1, y1, x2, y2;
        wv_zorder_position(1, g.gw, g.gh, &x1, &y1);
        wv_zorder_position(2, g.gw, g.gh, &x2, &y2);
        quads_ = x1 == 1 && y1 == 0 && x2 == 0 && y2 == 1;
    }
}

// With every cell inside: calls run(k, at, to, first, n) for the next count
// cells in runs of the same 256 z-order numbers (runs of whole quads where
// count and done_ are multiples of four): cells k .. k + n - 1, whose offsets
// are at + low_cell_[first + j] and to + low_place_[first + j].
template <typename Run> void wv_level_walk::walk_runs(size_t count, Run run)
{
    const size_t gw = static_cast<size_t>(g_.gw);
    size_t k = 0;
    while (k < count) {
        const uint32_t i = static_cast<uint32_t>(done_ + k);
        int xh, yh;
        z_.position(i & ~255u, &xh, &yh);
        const uint32_t first = i & 255;
        const size_t n = count - k < 256 - first ? count - k : 256 - first;
        run(k, static_cast<size_t>(yh) * gw + static_cast<size_t>(xh),
            2 * (static_cast<size_t>(yh) * 2 * gw + static_cast<size_t>(xh)), first, n);
        k += n;
    }
    done_ += count;
}

// With every cell inside: calls cell(k, at, to) for every step-th of the
// next count cells (count a multiple of step, a power of two up to 256, and
// done_ too), at its offset in a gw-wide plane and `to` in a 2 gw-wide one.
template <typename Cell> void wv_level_walk::walk_inside(size_t count, size_t step, Cell cell)
{
    walk_runs(count, [&](size_t k, size_t at, size_t to, uint32_t first, size_t n) {
        for (size_t j = 0; j < n; j += step)
            cell(k + j, at + low_cell_[first + j], to + low_place_[first + j]);
    });
}

// Calls cell(k, at, to) for the next count cells of storage order, with
// the cell's offsets as walk_inside gives them.
template <typename Cell> void wv_level_walk::walk(size_t count, Cell cell)
{
    const size_t gw = static_cast<size_t>(g_.gw);
    const auto visit = [&](size_t k, int x, int y) {
        cell(k, static_cast<size_t>(y) * gw + static_cast<size_t>(x),
             2 * (static_cast<size_t>(y) * 2 * gw + static_cast<size_t>(x)));
    };
    if (all_inside_) {
        walk_inside(count, 1, cell);
        return;
    }
    const size_t inside = g_.inside();
    size_t k = 0;
    // The first cells: the z-order numbers inside, in order.
    for (; k < count && done_ < inside; zorder_++) {
        int x, y;
        z_.position(zorder_, &x, &y);
        if (x <= g_.ex && y <= g_.ey) {
            visit(k++, x, y);
            done_++;
        }
    }
    // Then the rest row by row: the right of the first rows, then whole rows.
    const size_t right = g_.ex + 1 < g_.gw ? static_cast<size_t>(g_.gw - 1 - g_.ex) : 0;
    const int first_rows = g_.gh < g_.ey + 1 ? g_.gh : g_.ey + 1;
    for (; k < count; k++, done_++) {
        const size_t t = done_ - inside;
        int x, y;
        if (right > 0 && t < right * static_cast<size_t>(first_rows)) {
            y = static_cast<int>(t / right);
            x = g_.ex + 1 + static_cast<int>(t % right);
        } else {
            const size_t u = t - (right > 0 ? right * static_cast<size_t>(first_rows) : 0);
            y = first_rows + static_cast<int>(u / gw);
            x = static_cast<int>(u % gw);
        }
        visit(k, x, y);
    }
}

namespace {

// The reference: each sample of the quad's 4 x 4 piece where it goes.
void place_quads_c(const int16_t *approx, int ordered, const int16_t *details, const uint32_t *cell,
                   const uint32_t *place, size_t quads, size_t gw, int16_t *out)
{
    const size_t pitch = 2 * gw;
    for (size_t q = 0; q < quads; q++) {
        const int16_t *d = details + 12 * q;
        const int16_t *a = ordered ? approx + 4 * q : nullptr;
        const int16_t *top = ordered ? a : approx + cell[4 * q], *bottom = ordered ? a + 2 : top + gw;
        int16_t *p = out + place[4 * q];
        const int16_t rows[4][4] = {{top[0], d[0], top[1], d[3]},
                                    {d[1], d[2], d[4], d[5]},
                                    {bottom[0], d[6], bottom[1], d[9]},
                                    {d[7], d[8], d[10], d[11]}};
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++)
                p[static_cast<size_t>(r) * pitch + static_cast<size_t>(c)] = rows[r][c];
    }
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && !defined(WV_SIMD128_ONLY)
#define WV_HAVE_PLACE_QUADS_PORTABLE 1
// Each row of the piece assembled in a 64-bit word and written whole
// (little-endian rows of four samples).
void place_quads_portable(const int16_t *approx, int ordered, const int16_t *details, const uint32_t *cell,
                          const uint32_t *place, size_t quads, size_t gw, int16_t *out)
{
    const size_t pitch = 2 * gw;
    for (size_t q = 0; q < quads; q++) {
        const int16_t *d = details + 12 * q;
        uint32_t top, bottom, vd[4];
        if (ordered) {
            std::memcpy(&top, approx + 4 * q, 4);
            std::memcpy(&bottom, approx + 4 * q + 2, 4);
        } else {
            std::memcpy(&top, approx + cell[4 * q], 4);
            std::memcpy(&bottom, approx + cell[4 * q] + gw, 4);
        }
        std::memcpy(&vd[0], d + 1, 4);
        std::memcpy(&vd[1], d + 4, 4);
        std::memcpy(&vd[2], d + 7, 4);
        std::memcpy(&vd[3], d + 10, 4);
        const uint64_t rows[4] = {
            (top & 0xFFFFu) | static_cast<uint64_t>(static_cast<uint16_t>(d[0])) << 16 |
                static_cast<uint64_t>(top >> 16) << 32 | static_cast<uint64_t>(static_cast<uint16_t>(d[3])) << 48,
            vd[0] | static_cast<uint64_t>(vd[1]) << 32,
            (bottom & 0xFFFFu) | static_cast<uint64_t>(static_cast<uint16_t>(d[6])) << 16 |
                static_cast<uint64_t>(bottom >> 16) << 32 | static_cast<uint64_t>(static_cast<uint16_t>(d[9])) << 48,
            vd[2] | static_cast<uint64_t>(vd[3]) << 32};
        int16_t *p = out + place[4 * q];
        for (int r = 0; r < 4; r++)
            std::memcpy(p + r * pitch, &rows[r], sizeof rows[r]);
    }
}
#endif

#if defined(WV_HAVE_AVX2_VARIANTS)
// A quad's rows 0 and 1, and 2 and 3, each one vector from two byte shuffles
// of its approximations and details; two quads side by side (as z-order
// pairs them) leave as four whole rows of eight samples.
struct quad_rows {
    __m128i upper, lower;
};

WV_TARGET_AVX2 inline quad_rows assemble_quad(const int16_t *approx, int ordered, const int16_t *details,
                                              const uint32_t *cell, size_t q, size_t gw)
{
    // a: the four cells' approximations, top pair then bottom pair.
    __m128i a;
    if (ordered) {
        a = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(approx + 4 * q));
    } else {
        const int16_t *top = approx + cell[4 * q];
        uint32_t t, b;
        std::memcpy(&t, top, 4);
        std::memcpy(&b, top + gw, 4);
        a = _mm_cvtsi32_si128(static_cast<int>(t));
        a = _mm_insert_epi32(a, static_cast<int>(b), 1);
    }
    // Details h v d of the four cells: d0 holds 0..7, d4 holds 4..11.
    const int16_t *d = details + 12 * q;
    const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d));
    const __m128i d4 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 4));
    // Rows 0 and 1: a0 h0 a1 h1 | v0 d0 v1 d1; rows 2 and 3: a2 h2 a3 h3 | v2 d2 v3 d3
    // (-1: the byte comes from the other source).
    const __m128i upper_a = _mm_setr_epi8(0, 1, -1, -1, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i upper_d = _mm_setr_epi8(-1, -1, 0, 1, -1, -1, 6, 7, 2, 3, 4, 5, 8, 9, 10, 11);
    const __m128i lower_a = _mm_setr_epi8(4, 5, -1, -1, 6, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i lower_d = _mm_setr_epi8(-1, -1, 4, 5, -1, -1, 10, 11, 6, 7, 8, 9, 12, 13, 14, 15);
    return {_mm_or_si128(_mm_shuffle_epi8(a, upper_a), _mm_shuffle_epi8(d0, upper_d)),
            _mm_or_si128(_mm_shuffle_epi8(a, lower_a), _mm_shuffle_epi8(d4, lower_d))};
}

WV_TARGET_AVX2 void place_quads_avx2(const int16_t *approx, int ordered, const int16_t *details, const uint32_t *cell,
                                     const uint32_t *place, size_t quads, size_t gw, int16_t *out)
{
    const size_t pitch = 2 * gw;
    size_t q = 0;
    for (; q + 1 < quads; q += 2) {
        const quad_rows left = assemble_quad(approx, ordered, details, cell, q, gw);
        const quad_rows right = assemble_quad(approx, ordered, details, cell, q + 1, gw);
        int16_t *p = out + place[4 * q];
        if (place[4 * q + 4] == place[4 * q] + 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_unpacklo_epi64(left.upper, right.upper));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p + pitch), _mm_unpackhi_epi64(left.upper, right.upper));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 2 * pitch), _mm_unpacklo_epi64(left.lower, right.lower));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 3 * pitch), _mm_unpackhi_epi64(left.lower, right.lower));
            continue;
        }
        int16_t *r = out + place[4 * q + 4];
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), left.upper);
        _mm_storeh_pd(reinterpret_cast<double *>(p + pitch), _mm_castsi128_pd(left.upper));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 2 * pitch), left.lower);
        _mm_storeh_pd(reinterpret_cast<double *>(p + 3 * pitch), _mm_castsi128_pd(left.lower));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(r), right.upper);
        _mm_storeh_pd(reinterpret_cast<double *>(r + pitch), _mm_castsi128_pd(right.upper));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(r + 2 * pitch), right.lower);
        _mm_storeh_pd(reinterpret_cast<double *>(r + 3 * pitch), _mm_castsi128_pd(right.lower));
    }
    if (q < quads) {
        const quad_rows last = assemble_quad(approx, ordered, details, cell, q, gw);
        int16_t *p = out + place[4 * q];
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), last.upper);
        _mm_storeh_pd(reinterpret_cast<double *>(p + pitch), _mm_castsi128_pd(last.upper));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 2 * pitch), last.lower);
        _mm_storeh_pd(reinterpret_cast<double *>(p + 3 * pitch), _mm_castsi128_pd(last.lower));
    }
}
#endif

const wv_variant<wv_place_quads_fn> place_quads_list[] = {
    {"place_quads_c", 0, place_quads_c},
#if defined(WV_HAVE_PLACE_QUADS_PORTABLE)
    {"place_quads_portable", WV_DSP_FAST, place_quads_portable},
#endif
#if defined(WV_HAVE_AVX2_VARIANTS)
    {"place_quads_avx2", WV_DSP_FAST | WV_CPU_AVX2, place_quads_avx2},
#endif
#if defined(WV_HAVE_SIMD128_VARIANTS)
    {"place_quads_simd128", WV_DSP_FAST | WV_CPU_SIMD128, place_quads_simd128},
#endif
};

}  // namespace

const wv_variants<wv_place_quads_fn> wv_place_quads_variants = {
    place_quads_list, static_cast<int>(sizeof place_quads_list / sizeof place_quads_list[0])};

template <bool Ordered>
void wv_level_walk::place_cells(const int16_t *approx, const int16_t *details, size_t count, int16_t *out)
{
    const size_t gw = static_cast<size_t>(g_.gw);
    const size_t pitch = 2 * gw;
    if (quads_ && details && done_ % 4 == 0) {
        // Four cells at a time, by the table's kernel, a run of z-order at a call.
        const size_t quads = count / 4;
        const wv_place_quads_fn fn = wv_dsp_get().place_quads;
        walk_runs(4 * quads, [&](size_t k, size_t at, size_t to, uint32_t first, size_t n) {
            fn(Ordered ? approx + k : approx + at, Ordered, details + 3 * k, low_cell_ + first, low_place_ + first,
               n / 4, gw, out + to);
        });
        details += 12 * quads;
        if (Ordered)
            approx += 4 * quads;
        count -= 4 * quads;
        if (count == 0)
            return;
    }
    walk(count, [&](size_t k, size_t at, size_t to) {
        int16_t *p = out + to;
        p[0] = Ordered ? approx[k] : approx[at];
        if (details) {
            p[1] = details[3 * k];
            p[pitch] = details[3 * k + 1];
            p[pitch + 1] = details[3 * k + 2];
        } else {
            p[1] = 0;
            p[pitch] = 0;
            p[pitch + 1] = 0;
        }
    });
}

void wv_level_walk::place(const int16_t *approx, const int16_t *details, size_t count, int16_t *out)
{
    place_cells<false>(approx, details, count, out);
}

void wv_level_walk::place_ordered(const int16_t *approx, const int16_t *details, size_t count, int16_t *out)
{
    place_cells<true>(approx, details, count, out);
}

void wv_level_walk::gather(const int16_t *plane, size_t count, int16_t *out)
{
    const size_t gw = static_cast<size_t>(g_.gw);
    if (quads_ && done_ % 4 == 0) {
        // The 2 x 2 squares of four cells, two samples of two rows each.
        const size_t quads = count / 4;
        walk_inside(4 * quads, 4, [&](size_t k, size_t at, size_t) {
            std::memcpy(out + k, plane + at, 4);
            std::memcpy(out + k + 2, plane + at + gw, 4);
        });
        out += 4 * quads;
        count -= 4 * quads;
    }
    walk(count, [&](size_t k, size_t at, size_t) { out[k] = plane[at]; });
}

bool wv_level_walk::seek(size_t cells)
{
    if (!all_inside_ || cells % 4 != 0)
        return false;
    done_ = cells;
    return true;
}

void wv_level_walk::place_values(const int16_t *values, int16_t *out)
{
    walk(g_.cells() - done_, [&](size_t k, size_t at, size_t) { out[at] = values[k]; });
}
