// Decoded planes to the pixel layouts programs draw with: the stream's
// channels read as every viewer shows them, then reordered, widened, turned
// grey or premultiplied.  The common layouts go through the clamping kernels.
#include <cstring>

#include "dsp.h"
#include "internal.h"
#include "zel.h"

namespace {

// Turns a band of decoded 16-bit planes into 8-bit interleaved pixels. The number of planes
// decides which hold colour and which holds alpha; the requested layout then picks the rows to
// read and the kernel or loop that clamps and writes them. Premultiplying comes last, in place on
// the finished bytes, because it needs the clamped alpha already stored beside the colour.
constexpr int premultiplied = ZEL_PREMULTIPLIED;

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The stream's channels as a viewer reads them.
struct roles {
    int colour;  // 1 (grey) or 3 (RGB)
    int alpha;   // the alpha channel, or -1
};

// Counts other than 1, 2 and 4 are read as RGB without alpha, so planes past the third are ignored
// outside the as-coded layout.
roles roles_of(int n)
{
    if (n == 1)
        return {1, -1};
    if (n == 2)
        return {1, 1};
    return {3, n == 4 ? 3 : -1};
}

// The weights sum to 65536, so equal inputs come back unchanged: 255, 255, 255 gives (255 * 65536
// + 32768) >> 16 = 255. Samples are clamped before weighting, which keeps the result within a
// byte.
void luma_row(const int16_t *r, const int16_t *g, const int16_t *b, int w, uint8_t *out, int step)
{
    for (int x = 0; x < w; x++)
        out[x * step] =
            static_cast<uint8_t>((19595 * clamp8(r[x]) + 38470 * clamp8(g[x]) + 7471 * clamp8(b[x]) + 32768) >> 16);
}

void premultiply_row(uint8_t *p, int w, int bytes, int alpha_at)
{
    for (int x = 0; x < w; x++, p += bytes) {
        const unsigned a = p[alpha_at];
        // Adding 127 rounds to nearest: 200 at alpha 128 gives 25727 / 255 = 100. Alpha 255 leaves
        // a value as it is.
        for (int k = 0; k < bytes; k++)
            if (k != alpha_at)
                p[k] = static_cast<uint8_t>((p[k] * a + 127) / 255);
    }
}

}  // namespace

// Returns bytes per pixel, or 0 for an unknown layout or for premultiplying one not defined to
// carry alpha.
int wv_format_channels(int format, int channels)
{
    switch (format & ~premultiplied) {
    case ZEL_FORMAT_AS_CODED: return format & premultiplied ? 0 : channels;
    case ZEL_FORMAT_GREY: return format & premultiplied ? 0 : 1;
    case ZEL_FORMAT_GREY_ALPHA: return 2;
    case ZEL_FORMAT_RGB: return format & premultiplied ? 0 : 3;
    case ZEL_FORMAT_RGBA:
    case ZEL_FORMAT_BGRA: return 4;
    default: return 0;
    }
}

// Rows y0 up to but not including y1 are written; out is the picture's first row, not the band's,
// so bands can be emitted one by one.
void wv_emit_rows(const int16_t *const *planes, int n, size_t pitch, int w, int y0, int y1, int format, uint8_t *out,
                  size_t stride, const wv_dsp &dsp)
{
    const int layout = format & ~premultiplied;
    const int16_t *rows[wv_max_channels];
    const auto at = [&](int k, int y) { return planes[k] + static_cast<size_t>(y) * pitch; };
    const roles r = roles_of(n);
    // A grey stream points all three colours at plane 0, repeating its value in each.
    const int c0 = 0, c1 = r.colour == 3 ? 1 : 0, c2 = r.colour == 3 ? 2 : 0;
    uint8_t *first = out + static_cast<size_t>(y0) * stride;
    const int h = y1 - y0;
    switch (layout) {
    case ZEL_FORMAT_AS_CODED:
        for (int k = 0; k < n; k++)
            rows[k] = at(k, y0);
        wv_interleave_clamped(rows, n, pitch, w, h, first, stride);
        break;
    case ZEL_FORMAT_RGB:
        rows[0] = at(c0, y0), rows[1] = at(c1, y0), rows[2] = at(c2, y0);
        wv_interleave_clamped(rows, 3, pitch, w, h, first, stride);
        break;
    case ZEL_FORMAT_RGBA:
    case ZEL_FORMAT_BGRA: {
        const bool bgra = layout == ZEL_FORMAT_BGRA;
        rows[0] = at(bgra ? c2 : c0, y0), rows[1] = at(c1, y0), rows[2] = at(bgra ? c0 : c2, y0);
        rows[3] = r.alpha >= 0 ? at(r.alpha, y0) : nullptr;
        dsp.rgba(rows, pitch, w, h, first, stride);
        break;
    }
    case ZEL_FORMAT_GREY:
    case ZEL_FORMAT_GREY_ALPHA: {
        const int bytes = layout == ZEL_FORMAT_GREY ? 1 : 2;
        for (int y = y0; y < y1; y++) {
            uint8_t *dst = out + static_cast<size_t>(y) * stride;
            if (r.colour == 1) {
                rows[0] = at(0, y);
                wv_interleave_clamped(rows, 1, pitch, w, 1, dst, 1);  // (bytes 1; widened below)
                // Widening in place must run from the right: going left to right, x = 1 would
                // overwrite dst[2] before it was read.
                if (bytes == 2)
                    for (int x = w - 1; x >= 0; x--)
                        dst[2 * x] = dst[x];
            } else {
                luma_row(at(0, y), at(1, y), at(2, y), w, dst, bytes);
            }
            if (bytes == 2) {
                const int16_t *alpha = r.alpha >= 0 ? at(r.alpha, y) : nullptr;
                for (int x = 0; x < w; x++)
                    dst[2 * x + 1] = alpha ? clamp8(alpha[x]) : 255;
            }
        }
        break;
    }
    default: return;
    }
    if (format & premultiplied) {
        const int bytes = wv_format_channels(format, n);
        for (int y = y0; y < y1; y++)
            premultiply_row(out + static_cast<size_t>(y) * stride, w, bytes, bytes == 2 ? 1 : 3);
    }
}
