// Where coefficients lie: the per-level index lists (grid positions inside the
// real image, in storage order) and the reordering of a transformed plane into
// the channel's storage order and back.
#include <cstdlib>
#include <new>

#include "internal.h"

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

namespace {

// wv_zorder_position as tables: each byte of a position number contributes
// fixed bits to x and y, so a lookup per byte replaces the bit-by-bit walk.
struct zorder_tables {
    uint16_t x[4][256];
    uint16_t y[4][256];

    zorder_tables(int gw, int gh)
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
    void position(uint32_t i, int *px, int *py) const
    {
        *px = x[0][i & 255] | x[1][(i >> 8) & 255] | x[2][(i >> 16) & 255] | x[3][i >> 24];
        *py = y[0][i & 255] | y[1][(i >> 8) & 255] | y[2][(i >> 16) & 255] | y[3][i >> 24];
    }
};

}  // namespace

wv_index_list *wv_build_index_list(int width, int real_width, int height, int real_height,
                                   int n, int r)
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

wv_index_list **wv_build_index_lists(int width, int real_width, int height, int real_height,
                                     int levels, int r)
{
    if (levels <= 0)
        return nullptr;
    wv_index_list **lists =
        static_cast<wv_index_list **>(std::calloc(static_cast<size_t>(levels), sizeof(*lists)));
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

void wv_gather_coefficients(const int16_t *plane, int width, int height, int levels,
                            int ll_count, wv_index_list *const *lists, int16_t *coefficients)
{
    if (levels == 0) {
        for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; i++)
            coefficients[i] = plane[i];
        return;
    }
    const wv_index_list *top = lists[0];
    int16_t *out = coefficients;
    for (int j = 0; j < top[0]; j++)
        *out++ = plane[top[j + 1]];
    for (int j = top[0]; j < ll_count; j++)
        *out++ = 0;
    for (int b = 1; b <= levels; b++) {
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
}

void wv_scatter_coefficients(const int16_t *coefficients, int width, int height, int levels,
                             int ll_count, wv_index_list *const *lists, int16_t *plane)
{
    if (levels == 0) {
        for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; i++)
            plane[i] = coefficients[i];
        return;
    }
    const int16_t *in = coefficients;
    const wv_index_list *top = lists[0];
    for (int j = 0; j < ll_count; j++)
        plane[top[j + 1]] = *in++;
    for (int b = 1; b <= levels; b++) {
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
