/*
 * painting.cpp - drawing: pens and brushes, device contexts, bitmaps and DIB
 * sections, rectangles, copies between contexts and the scaler of
 * StretchDIBits (nearest sample, or a box filter in HALFTONE mode).
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "internal.h"

namespace win {

namespace detail {

// Draws in software into plain arrays of 32-bit pixels. A context names a window or a selected
// bitmap, and dc_surface turns either into a surface whose row 0 is the top, so the drawing code
// need not know how rows lie in memory. Bitmaps are made by new_bitmap, which enters them in the
// registry below, and leave it through DeleteObject; stock pens and brushes are statics outside
// it. StretchDIBits reads the caller's memory directly and handles the row order itself.
std::set<gdi_object *> &objects()
{
    static auto *registry = new std::set<gdi_object *>;
    return *registry;
}

surface bitmap_surface(gdi_object *b)
{
    surface s;
    // Anything without pixels gives a surface with a null base, which callers test before drawing.
    if (!b || b->kind != gdi_object::bitmap || b->pixels.empty())
        return s;
    s.width = b->width;
    s.height = b->height;
    if (b->bottom_up) {
        // The base is the last row in memory and the stride steps backwards. For 4 x 3 pixels the
        // base is at index 8, and at(1, 2) reads 8 - 8 + 1 = 1, in the first stored row.
        s.base = b->pixels.data() + static_cast<size_t>(b->height - 1) * b->width;
        s.stride = -static_cast<ptrdiff_t>(b->width);
    } else {
        s.base = b->pixels.data();
        s.stride = b->width;
    }
    return s;
}

// The surface borrows the memory of the window or bitmap and is good only until that memory is
// resized or freed. A null context or an empty window gives a null base.
surface dc_surface(HDC hdc)
{
    surface s;
    if (!hdc)
        return s;
    if (hdc->hwnd) {
        window *w = hdc->hwnd;
        if (w->surface.empty())
            return s;
        s.base = w->surface.data();
        s.width = w->width;
        s.height = w->height;
        s.stride = w->width;
        return s;
    }
    return bitmap_surface(hdc->bitmap);
}

void fill(const surface &s, int left, int top, int right, int bottom, uint32_t colour)
{
    // Right and bottom are exclusive. After clipping, a rectangle wholly outside has no rows or
    // columns left and the loops do nothing.
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, s.width);
    bottom = std::min(bottom, s.height);
    for (int y = top; y < bottom; y++)
        for (int x = left; x < right; x++)
            s.at(x, y) = colour;
}

gdi_object *new_bitmap(int width, int height, bool bottom_up, bool dib)
{
    // The product is taken in 64 bits, so a huge size is refused instead of wrapping to a small
    // one. Testing for sizes of 0 or less first keeps the conversion to size_t sound.
    if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > max_pixels)
        return nullptr;
    auto *b = new (std::nothrow) gdi_object;
    if (!b)
        return nullptr;
    // The vector reports lack of memory by throwing; it is turned into null here so that callers
    // have one kind of failure to handle.
    try {
        b->pixels.assign(static_cast<size_t>(width) * height, 0);
    } catch (const std::bad_alloc &) {
        delete b;
        return nullptr;
    }
    b->kind = gdi_object::bitmap;
    b->width = width;
    b->height = height;
    b->bottom_up = bottom_up;
    b->dib = dib;
    // The bitmap is entered last, once its fields are set, so a holder of the mutex never finds it
    // half built.
    std::lock_guard<std::mutex> lock(registry_mutex);
    objects().insert(b);
    return b;
}

}  // namespace detail

using namespace detail;

namespace {

gdi_object make_stock(gdi_object::kind_t kind, bool null, uint32_t colour)
{
    gdi_object o;
    o.kind = kind;
    o.stock = true;
    o.null = null;
    o.colour = colour;
    return o;
}

// These are shared by the contexts that select them and are not on the heap, so DeleteObject must
// leave them alone; the stock flag tells it so.
gdi_object white_brush = make_stock(gdi_object::brush, false, 0xFFFFFF);
gdi_object ltgray_brush = make_stock(gdi_object::brush, false, 0xC0C0C0);
gdi_object black_brush = make_stock(gdi_object::brush, false, 0x000000);
gdi_object null_brush = make_stock(gdi_object::brush, true, 0);
gdi_object black_pen = make_stock(gdi_object::pen, false, 0x000000);
gdi_object null_pen = make_stock(gdi_object::pen, true, 0);

/* A new context with the default pen and brush. */
HDC new_dc()
{
    // The caller owns the context. Pen and brush are only pointed at, so deleting the context does
    // not touch them.
    auto *hdc = new dc;
    hdc->pen = &black_pen;
    hdc->brush = &white_brush;
    return hdc;
}

/* Box weights of the source samples that cover one destination sample. */
struct tap {
    int index;
    double weight;
};

// Maps destination sample d to the source span d * src / dst to (d + 1) * src / dst and lists each
// source sample it touches with the length covered. From 29 samples to 7, d = 0 spans 0 to 4.14:
// samples 0 to 3 weigh 1 and sample 4 weighs 0.14. When growing from 4 to 17, d = 4 spans 0.94 to
// 1.18 and blends samples 0 and 1. The weights are not normalised; the caller divides by their
// sum.
std::vector<std::vector<tap>> box_taps(int dst, int src, int src_start, int src_limit)
{
    std::vector<std::vector<tap>> taps(dst);
    for (int d = 0; d < dst; d++) {
        double lo = static_cast<double>(d) * src / dst;
        double hi = static_cast<double>(d + 1) * src / dst;
        for (int i = static_cast<int>(std::floor(lo)); i < static_cast<int>(std::ceil(hi)); i++) {
            double w = std::min(hi, i + 1.0) - std::max(lo, static_cast<double>(i));
            // Slivers left by rounding at a whole boundary are dropped. The clamp repeats the edge
            // sample where the source rectangle reaches outside the image.
            if (w > 1e-12)
                taps[d].push_back({std::clamp(src_start + i, 0, src_limit - 1), w});
        }
    }
    return taps;
}

/* The source sample under the centre of destination sample d. */
int nearest(int d, int dst, int src)
{
    // This is (d + 0.5) * src / dst in whole numbers, rounded down. From 40 samples to 9, d = 8
    // gives 17 * 40 / 18 = 37. The last d stays below src, and 64 bits keep the product from
    // overflowing.
    return static_cast<int>((2 * static_cast<int64_t>(d) + 1) * src / (2 * static_cast<int64_t>(dst)));
}

}  // namespace

/* ---- objects ------------------------------------------------------------- */

HGDIOBJ GetStockObject(int which)
{
    switch (which) {
    case WHITE_BRUSH: return &white_brush;
    case LTGRAY_BRUSH: return &ltgray_brush;
    case BLACK_BRUSH: return &black_brush;
    case NULL_BRUSH: return &null_brush;
    case BLACK_PEN: return &black_pen;
    case NULL_PEN: return &null_pen;
    default: return nullptr;
    }
}

// The object's kind decides which slot it takes. The previous object is returned so the caller can
// put it back; the context does not own what is selected.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object)
{
    if (!hdc || !object)
        return nullptr;
    HGDIOBJ old = nullptr;
    switch (object->kind) {
    case gdi_object::pen:
        old = hdc->pen;
        hdc->pen = object;
        break;
    case gdi_object::brush:
        old = hdc->brush;
        hdc->brush = object;
        break;
    case gdi_object::bitmap:
        // A window context draws into the window's surface, so a bitmap cannot be selected into
        // it.
        if (hdc->hwnd)
            return nullptr;
        old = hdc->bitmap;
        hdc->bitmap = object;
        break;
    }
    return old;
}

BOOL DeleteObject(HGDIOBJ object)
{
    if (!object)
        return FALSE;
    if (object->stock)
        return TRUE;
    {
        // The lock covers just the registry; the memory is freed after it is released.
        std::lock_guard<std::mutex> lock(registry_mutex);
        if (!objects().erase(object))
            return FALSE;
    }
    delete object;
    return TRUE;
}

int GetObjectA(HGDIOBJ object, int size, void *out)
{
    if (!object || object->kind != gdi_object::bitmap)
        return 0;
    // A null buffer asks only for the size needed.
    if (!out)
        return static_cast<int>(sizeof(BITMAP));
    if (size < static_cast<int>(sizeof(BITMAP)))
        return 0;
    BITMAP bm{};
    bm.bmWidth = object->width;
    bm.bmHeight = object->height;
    // Rows of 32-bit pixels need no padding: a width of 9 gives 36 bytes.
    bm.bmWidthBytes = object->width * 4;
    bm.bmPlanes = 1;
    bm.bmBitsPixel = 32;
    // Only a DIB section exposes its memory. The pointer is to the first stored row, which is the
    // bottom one when bottom_up is set.
    bm.bmBits = object->dib ? object->pixels.data() : nullptr;
    memcpy(out, &bm, sizeof bm);
    return static_cast<int>(sizeof bm);
}

/* ---- device contexts ----------------------------------------------------- */

HDC CreateCompatibleDC(HDC)
{
    HDC hdc = new_dc();
    // The context starts with a 1 x 1 bitmap of its own. It is remembered apart from the selected
    // one so that DeleteDC can free it whatever is selected by then.
    hdc->default_bitmap = new_bitmap(1, 1, false, false);
    hdc->bitmap = hdc->default_bitmap;
    return hdc;
}

BOOL DeleteDC(HDC hdc)
{
    // The hwnd field tells the two kinds apart: window contexts go to ReleaseDC and memory
    // contexts come here. A bitmap still selected stays alive and belongs to the caller.
    if (!hdc || hdc->hwnd)
        return FALSE;
    DeleteObject(hdc->default_bitmap);
    delete hdc;
    return TRUE;
}

HDC GetDC(HWND hwnd)
{
    if (!IsWindow(hwnd))
        return nullptr;
    HDC hdc = new_dc();
    hdc->hwnd = hwnd;
    return hdc;
}

int ReleaseDC(HWND, HDC hdc)
{
    if (!hdc || !hdc->hwnd)
        return 0;
    delete hdc;
    return 1;
}

/* ---- drawing ------------------------------------------------------------- */

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom)
{
    surface s = dc_surface(hdc);
    if (!hdc)
        return FALSE;
    // Corners may come in any order; the fills below need left and top to be the smaller ones.
    if (left > right)
        std::swap(left, right);
    if (top > bottom)
        std::swap(top, bottom);
    if (!s.base)
        return TRUE;
    bool pen = hdc->pen && !hdc->pen->null;
    bool brush = hdc->brush && !hdc->brush->null;
    if (!pen) {
        // Without a pen the figure lacks its right column and bottom row.
        if (brush)
            fill(s, left, top, right - 1, bottom - 1, hdc->brush->colour);
        return TRUE;
    }
    // The brush fills the inside and the pen draws a border one pixel wide. For 0, 0, 5, 4 the
    // brush covers columns 1..3 and rows 1..2.
    if (brush)
        fill(s, left + 1, top + 1, right - 1, bottom - 1, hdc->brush->colour);
    uint32_t c = hdc->pen->colour;
    fill(s, left, top, right, top + 1, c);
    fill(s, left, bottom - 1, right, bottom, c);
    fill(s, left, top, left + 1, bottom, c);
    fill(s, right - 1, top, right, bottom, c);
    return TRUE;
}

BOOL BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int src_x, int src_y, DWORD rop)
{
    if (!dst || !src || rop != SRCCOPY || width < 0 || height < 0)
        return FALSE;
    surface to = dc_surface(dst), from = dc_surface(src);
    if (!to.base || !from.base)
        return TRUE;
    // Only pixels inside both surfaces are copied.
    for (int dy = 0; dy < height; dy++) {
        const int ty = y + dy, sy = src_y + dy;
        if (ty < 0 || ty >= to.height || sy < 0 || sy >= from.height)
            continue;
        for (int dx = 0; dx < width; dx++) {
            const int tx = x + dx, sx = src_x + dx;
            // The top byte is dropped on the way, so noise in a source bitmap never reaches the
            // target.
            if (tx >= 0 && tx < to.width && sx >= 0 && sx < from.width)
                to.at(tx, ty) = from.at(sx, sy) & rgb_mask;
        }
    }
    return TRUE;
}

int SetStretchBltMode(HDC hdc, int mode)
{
    if (!hdc || mode < BLACKONWHITE || mode > HALFTONE)
        return 0;
    // The old mode is handed back for restoring; 0 reports a refused call.
    int old = hdc->stretch_mode;
    hdc->stretch_mode = mode;
    return old;
}

// Scales a rectangle of the caller's 32-bit DIB onto the context. Arguments are checked, rows are
// recounted from the top, the target is clipped, and then the mode picks the filter. It returns
// the source row count, or 0 for arguments it does not take.
int StretchDIBits(HDC hdc, int x, int y, int width, int height, int src_x, int src_y, int src_width, int src_height,
                  const void *bits, const BITMAPINFO *info, UINT usage, DWORD rop)
{
    if (!hdc || !bits || !info || usage != DIB_RGB_COLORS || rop != SRCCOPY)
        return 0;
    const BITMAPINFOHEADER &h = info->bmiHeader;
    if (h.biBitCount != 32 || h.biCompression != BI_RGB || h.biWidth <= 0 || h.biHeight == 0)
        return 0;
    if (width <= 0 || height <= 0 || src_width <= 0 || src_height <= 0)
        return 0;
    surface dst = dc_surface(hdc);
    if (!dst.base)
        return src_height;

    const int dib_w = h.biWidth;
    const int dib_h = h.biHeight > 0 ? h.biHeight : -h.biHeight;
    const bool bottom_up = h.biHeight > 0;
    const auto *mem = static_cast<const uint32_t *>(bits);
    // Source rows counted from the top of the image; a bottom-up DIB counts
    // its source origin from the bottom.
    const int top_row = bottom_up ? dib_h - src_y - src_height : src_y;
    auto src_at = [&](int sx, int sy_top_down) {
        // In a bottom-up image of 27 rows, top row 0 lies at memory row 26.
        int row = bottom_up ? dib_h - 1 - sy_top_down : sy_top_down;
        return mem[static_cast<size_t>(row) * dib_w + sx];
    };

    // The ranges are relative to the target rectangle, so clipping does not change the scale. With
    // x = -3, width 30 and a surface 24 wide, dx runs from 3 to 26 and lands on columns 0 to 23.
    const int x0 = std::max(0, -x), x1 = std::min(width, dst.width - x);
    const int y0 = std::max(0, -y), y1 = std::min(height, dst.height - y);
    if (x0 >= x1 || y0 >= y1)
        return src_height;

    if (hdc->stretch_mode == HALFTONE) {
        // A box filter separates into columns and rows, so each axis gets one list of taps, reused
        // for every pixel. The lists cover the full target size, since dx and dy index them before
        // clipping.
        auto cols = box_taps(width, src_width, src_x, dib_w);
        auto rows = box_taps(height, src_height, top_row, dib_h);
        for (int dy = y0; dy < y1; dy++) {
            for (int dx = x0; dx < x1; dx++) {
                double acc[3] = {0, 0, 0}, total = 0;
                for (const tap &ty : rows[dy]) {
                    for (const tap &tx : cols[dx]) {
                        uint32_t p = src_at(tx.index, ty.index);
                        // The area of overlap is the product of the two lengths. A tap of 0.5
                        // across and 1 down counts as 0.5.
                        double w = tx.weight * ty.weight;
                        acc[0] += w * ((p >> 16) & 0xFF);
                        acc[1] += w * ((p >> 8) & 0xFF);
                        acc[2] += w * (p & 0xFF);
                        total += w;
                    }
                }
                uint32_t out = 0;
                for (int c = 0; c < 3; c++) {
                    // Dividing by the total turns the weighted sum into a mean, rounded to
                    // nearest; 101.6 becomes 102.
                    long v = total > 0 ? std::lround(acc[c] / total) : 0;
                    // Red goes in first and ends up in bits 16 to 23; the top byte stays 0.
                    out = (out << 8) | static_cast<uint32_t>(std::clamp(v, 0L, 255L));
                }
                dst.at(x + dx, y + dy) = out;
            }
        }
    } else {
        for (int dy = y0; dy < y1; dy++) {
            // The row is found once for each target row. The clamp repeats the edge row or column
            // when the source rectangle leaves the image.
            int sy = std::clamp(top_row + nearest(dy, height, src_height), 0, dib_h - 1);
            for (int dx = x0; dx < x1; dx++) {
                int sx = std::clamp(src_x + nearest(dx, width, src_width), 0, dib_w - 1);
                dst.at(x + dx, y + dy) = src_at(sx, sy) & rgb_mask;
            }
        }
    }
    return src_height;
}

BOOL GdiFlush()
{
    return TRUE;  // drawing is never batched here
}

/* ---- bitmaps ------------------------------------------------------------- */

HBITMAP CreateDIBSection(HDC, const BITMAPINFO *info, UINT usage, void **bits, HANDLE, DWORD)
{
    // Cleared first, so that a caller finds null here after any refusal below.
    if (bits)
        *bits = nullptr;
    if (!info || usage != DIB_RGB_COLORS)
        return nullptr;
    const BITMAPINFOHEADER &h = info->bmiHeader;
    // INT32_MIN has no positive counterpart, so negating it below would overflow.
    if (h.biBitCount != 32 || h.biCompression != BI_RGB || h.biHeight == 0 || h.biHeight == INT32_MIN)
        return nullptr;
    // The test hook is asked only after the arguments pass, so it stands for a failure of the
    // service and not of the call.
    if (injected_failure(failure::create_dib_section))
        return nullptr;
    gdi_object *b = new_bitmap(h.biWidth, h.biHeight > 0 ? h.biHeight : -h.biHeight, h.biHeight > 0, true);
    // The memory belongs to the bitmap and is gone after DeleteObject; the caller must not free
    // it.
    if (b && bits)
        *bits = b->pixels.data();
    return b;
}

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bits_per_pixel, const void *bits)
{
    if (planes != 1 || bits_per_pixel != 32)
        return nullptr;
    gdi_object *b = new_bitmap(width, height, false, false);
    // The input must hold width * height pixels, top row first. Top bytes are copied as they are
    // and masked when BitBlt or GetDIBits reads them.
    if (b && bits)
        memcpy(b->pixels.data(), bits, b->pixels.size() * 4);
    return b;
}

int GetDIBits(HDC, HBITMAP bitmap, UINT start, UINT lines, void *bits, BITMAPINFO *info, UINT usage)
{
    if (!info || usage != DIB_RGB_COLORS)
        return 0;
    surface s = bitmap_surface(bitmap);
    if (!s.base)
        return 0;
    BITMAPINFOHEADER &h = info->bmiHeader;
    if (!bits) {
        // Only the size is asked for.
        h.biWidth = s.width;
        // A positive height describes the rows as bottom-up, whatever order the bitmap itself
        // uses.
        h.biHeight = s.height;
        h.biPlanes = 1;
        h.biBitCount = 32;
        h.biCompression = BI_RGB;
        h.biSizeImage = static_cast<DWORD>(static_cast<size_t>(s.width) * s.height * 4);
        return s.height;
    }
    // Nothing is scaled or converted: the request must match the bitmap's size, and only the sign
    // of the height is free. Refusing a start past the last row also keeps the subtraction below
    // from wrapping.
    if (h.biBitCount != 32 || h.biCompression != BI_RGB || h.biWidth != s.width ||
        (h.biHeight != s.height && h.biHeight != -s.height) || start >= static_cast<UINT>(s.height))
        return 0;
    // Scan line 0 is the bottom row of a bottom-up request and the top row
    // of a top-down one.
    const bool top_down = h.biHeight < 0;
    // A request past the end is cut short: of 6 rows, start 5 with 2 lines copies 1.
    const UINT count = std::min(lines, static_cast<UINT>(s.height) - start);
    auto *out = static_cast<uint32_t *>(bits);
    for (UINT i = 0; i < count; i++) {
        const UINT line = start + i;
        const int row = top_down ? static_cast<int>(line) : s.height - 1 - static_cast<int>(line);
        for (int x = 0; x < s.width; x++)
            out[static_cast<size_t>(i) * s.width + x] = s.at(x, row) & rgb_mask;
    }
    return static_cast<int>(count);
}

}  // namespace win
