// The image-level decoder over arbitrary bytes, in the decoder target's
// layout (reduction byte, 24-bit bit budget, then the file): zel_decode must
// agree with zel_read_info, and a zel_decoder fed the same bytes in pieces
// must give the same picture; the codec's decoder accepts the same headers.
#include <cstring>

#include "fuzz_input.h"
#include "wavelet.h"
#include "zel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    zel_decode_options opt;
    zel_decode_options_init(&opt);
    opt.reduction = static_cast<int8_t>(in.byte());
    opt.max_bits = in.byte() << 16 | in.u16();
    opt.max_samples = int64_t(1) << 22;  // what a fuzzer can afford per input
    const uint8_t *stream = in.rest();
    const size_t bytes = in.rest_size();
    if (bytes > (1u << 20))
        return 0;

    zel_info info;
    const zel_status header = zel_read_info(stream, bytes, &info);
    zel_picture whole;
    const zel_status s = zel_decode(stream, bytes, &opt, &whole);
    FUZZ_CHECK(s == ZEL_OK || s == ZEL_NEED_MORE_DATA || s == ZEL_INVALID_STREAM || s == ZEL_TOO_LARGE);
    // Planes larger than the picture needs: read as a header, refused by
    // every decoding call (the default options).
    const bool loose = header == ZEL_OK && !zel_planes_tight(&info);
    if (header != ZEL_OK)
        FUZZ_CHECK(s == header);
    else if (loose)
        FUZZ_CHECK(s == ZEL_INVALID_STREAM);
    else if (opt.max_bits == 0 || opt.max_bits >= info.header_bits)
        FUZZ_CHECK(s != ZEL_INVALID_STREAM && s != ZEL_NEED_MORE_DATA);

    // The codec's own decoder accepts exactly the headers zel_read_info does
    // (decoded where the picture is small enough for a fuzzer).
    const uint64_t samples = static_cast<uint64_t>(info.channels) * info.padded_width * info.padded_height;
    if (bytes > 0 && (header != ZEL_OK || samples <= (uint64_t(1) << 20))) {
        bit_file *f = bit_open(stream, "rm", static_cast<int>(bytes * 8));
        FUZZ_CHECK(f != nullptr);
        bit_read1(f);
        wv_decoded_channels *d = wv_init_decode_channels(opt.reduction, f);
        FUZZ_CHECK((d != nullptr) == (header == ZEL_OK));
        wv_done_decode_channels(d);
        bit_close(f, nullptr);
    }
    if (s == ZEL_OK) {
        FUZZ_CHECK(header == ZEL_OK);
        FUZZ_CHECK(whole.channels == info.channels);
        FUZZ_CHECK(whole.width >= 1 && whole.width <= info.width);
        FUZZ_CHECK(whole.height >= 1 && whole.height <= info.height);
        FUZZ_CHECK(whole.stride == static_cast<ptrdiff_t>(whole.width) * whole.channels);
    } else {
        FUZZ_CHECK(whole.pixels == nullptr);
    }

    // Pieces of a size taken from the data itself, some blocks decoded as
    // they come: the picture is the one-shot decode's.
    zel_decoder *dec = zel_decoder_create(&opt);
    FUZZ_CHECK(dec != nullptr);
    const size_t step = 1 + (bytes ? stream[bytes / 2] % 97 : 0);
    zel_status appended = ZEL_OK;
    for (size_t at = 0; at < bytes; at += step) {
        const size_t n = bytes - at < step ? bytes - at : step;
        const zel_status a = zel_decoder_append(dec, stream + at, n);
        FUZZ_CHECK(a == ZEL_OK || a == ZEL_INVALID_STREAM);
        if (a != ZEL_OK)
            appended = a;
        // Blocks decoded ahead and kept for the picture at the end.
        if ((at / step) % 3 == 1) {
            const zel_status v = zel_decoder_advance(dec);
            FUZZ_CHECK(v == ZEL_OK || v == ZEL_NEED_MORE_DATA || v == ZEL_INVALID_STREAM || v == ZEL_TOO_LARGE ||
                       v == ZEL_INVALID_ARGUMENT || v == ZEL_OUT_OF_MEMORY);
        }
    }
    FUZZ_CHECK(zel_decoder_size(dec) == bytes);
    FUZZ_CHECK((appended == ZEL_INVALID_STREAM) == (header == ZEL_INVALID_STREAM || loose));
    zel_picture piecewise;
    FUZZ_CHECK(zel_decoder_picture(dec, &piecewise) == s);
    if (s == ZEL_OK) {
        FUZZ_CHECK(piecewise.width == whole.width && piecewise.height == whole.height);
        FUZZ_CHECK(std::memcmp(piecewise.pixels, whole.pixels, static_cast<size_t>(whole.stride) * whole.height) == 0);
    }
    zel_picture_free(&piecewise);
    zel_picture_free(&whole);
    zel_decoder_destroy(dec);
    return 0;
}
