// The compressor page's module: zel_encode with the converter's choices of
// colour conversion, for pictures the browser decoded.  The decoding calls of
// glue.cpp are linked in too, for the page's preview and measurements.
#include <cstdlib>
#include <cstring>

#include <emscripten.h>

#include "zel.h"

namespace {

// The worker answers with a message per step; non-zero asks to stop.
EM_JS(int, zelw_report_progress, (int percent),
      { return Module.onProgress ? (Module.onProgress(percent) ? 1 : 0) : 0; });

int on_progress(void *, int percent) { return zelw_report_progress(percent); }

struct zelw_stream {
    int32_t status;
    uint8_t *data;
    size_t size;
};

}  // namespace

extern "C" {

// mode 0: without loss; 1: the whole file at most `amount` bytes; 2: quality
// `amount` (1..100, the library's mapping).  colour: the picture's channels
// 0..2 are R, G, B (not grey copies).  effort < 0: the library's default.
zelw_stream *zelw_encode(const uint8_t *pixels, int width, int height, int channels, int mode, double amount,
                         int colour, int effort)
{
    zelw_stream *r = static_cast<zelw_stream *>(std::calloc(1, sizeof(zelw_stream)));
    if (!r)
        return nullptr;
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    // As the converter: quality 100 is without loss, and so without YCbCr.
    const bool lossy = mode == 1 || (mode == 2 && amount < 100);
    const bool ycbcr = lossy && colour && channels >= 3;
    opt.colour = ycbcr ? ZEL_COLOUR_YCBCR : ZEL_COLOUR_NONE;
    if (mode == 1) {
        opt.max_bytes = static_cast<int64_t>(amount);
    } else if (mode == 2) {
        opt.quality = static_cast<int>(amount);
        // YCbCr's own rounding may be above the promise: then without loss.
        if (ycbcr && (channels == 3 || channels == 4))
            opt.colour = ZEL_COLOUR_AUTO;
    }
    if (effort >= 0)
        opt.effort = effort;
    opt.progress = on_progress;
    const zel_image pic{width, height, channels, static_cast<ptrdiff_t>(width) * channels, pixels};
    r->status = zel_encode(&pic, &opt, &r->data, &r->size);
    return r;
}

int zelw_stream_status(const zelw_stream *r) { return r->status; }
uint8_t *zelw_stream_data(const zelw_stream *r) { return r->data; }
double zelw_stream_size(const zelw_stream *r) { return static_cast<double>(r->size); }

void zelw_stream_free(zelw_stream *r)
{
    if (!r)
        return;
    zel_free(r->data);
    std::free(r);
}

}  // extern "C"
