// Decoded planes to the interleaved 8-bit pixels that leave the library:
// every sample clamped to 0..255.  The picture's last step, and on a fast
// decode a quarter of its time, so the common channel counts get loops of
// their own that the compiler can vectorise.
#include "dsp.h"
#include "internal.h"

namespace {

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

template <int N>
void rows(const int16_t *const *planes, size_t pitch, int w, int h, uint8_t *out, size_t stride)
{
    for (int y = 0; y < h; y++) {
        const int16_t *src[N];
        for (int k = 0; k < N; k++)
            src[k] = planes[k] + static_cast<size_t>(y) * pitch;
        uint8_t *dst = out + static_cast<size_t>(y) * stride;
        for (int x = 0; x < w; x++)
            for (int k = 0; k < N; k++)
                dst[x * N + k] = clamp8(src[k][x]);
    }
}

// RGBA from four planes; Opaque: the alpha plane is null.
template <bool Opaque>
void rgba_rows(const int16_t *const *planes, size_t pitch, int w, int h, uint8_t *out, size_t stride)
{
    for (int y = 0; y < h; y++) {
        const size_t at = static_cast<size_t>(y) * pitch;
        const int16_t *r = planes[0] + at, *g = planes[1] + at, *b = planes[2] + at;
        const int16_t *a = Opaque ? nullptr : planes[3] + at;
        uint8_t *dst = out + static_cast<size_t>(y) * stride;
        for (int x = 0; x < w; x++) {
            dst[4 * x] = clamp8(r[x]);
            dst[4 * x + 1] = clamp8(g[x]);
            dst[4 * x + 2] = clamp8(b[x]);
            dst[4 * x + 3] = Opaque ? 255 : clamp8(a[x]);
        }
    }
}

void rgba_c(const int16_t *const *planes, size_t pitch, int w, int h, uint8_t *out, size_t stride)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int k = 0; k < 4; k++)
                out[y * stride + 4 * static_cast<size_t>(x) + k] =
                    k == 3 && !planes[3] ? 255 : clamp8(planes[k][y * pitch + static_cast<size_t>(x)]);
}

void rgba_portable(const int16_t *const *planes, size_t pitch, int w, int h, uint8_t *out, size_t stride)
{
    if (planes[3])
        rgba_rows<false>(planes, pitch, w, h, out, stride);
    else
        rgba_rows<true>(planes, pitch, w, h, out, stride);
}

const wv_variant<wv_rgba_fn> rgba_list[] = {
    {"rgba_c", 0, rgba_c},
    {"rgba_portable", WV_DSP_FAST, rgba_portable},
#if defined(WV_HAVE_SIMD128_VARIANTS)
    {"rgba_simd128", WV_DSP_FAST | WV_CPU_SIMD128, rgba_simd128},
#endif
};

}  // namespace

const wv_variants<wv_rgba_fn> wv_rgba_variants = {rgba_list,
                                                  static_cast<int>(sizeof rgba_list / sizeof rgba_list[0])};

void wv_interleave_clamped_c(const int16_t *const *planes, int n, size_t pitch, int w, int h,
                             uint8_t *out, size_t stride)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int k = 0; k < n; k++)
                out[y * stride + static_cast<size_t>(x) * n + k] =
                    clamp8(planes[k][y * pitch + static_cast<size_t>(x)]);
}

void wv_interleave_clamped(const int16_t *const *planes, int n, size_t pitch, int w, int h,
                           uint8_t *out, size_t stride)
{
    switch (n) {
    case 1: rows<1>(planes, pitch, w, h, out, stride); return;
    case 2: rows<2>(planes, pitch, w, h, out, stride); return;
    case 3: rows<3>(planes, pitch, w, h, out, stride); return;
    case 4: rows<4>(planes, pitch, w, h, out, stride); return;
    default: wv_interleave_clamped_c(planes, n, pitch, w, h, out, stride);
    }
}
