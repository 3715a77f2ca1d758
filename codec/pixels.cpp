// Decoded planes to the interleaved 8-bit pixels that leave the library:
// every sample clamped to 0..255.  The picture's last step, and on a fast
// decode a quarter of its time, so the common channel counts get loops of
// their own that the compiler can vectorise.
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

}  // namespace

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
