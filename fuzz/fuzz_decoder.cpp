// The decoder over arbitrary bytes: the first byte is the size reduction, the
// next three a bit budget (0: all of the data), the rest the stream as a file
// holds it, colour flag first.
#include <cstring>

#include "fuzz_input.h"
#include "wavelet.h"

namespace {

// Decoded planes an input may cost.  Real headers may announce 16 planes of
// 32768 x 32768 samples; the library must survive them, but a fuzzer that
// pays for them spends its time in the allocator and hits its memory limit.
constexpr int64_t max_samples = int64_t(1) << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    const int reduction = static_cast<int8_t>(in.byte());
    int budget = static_cast<int>(in.byte() << 16 | in.u16());
    const uint8_t *stream = in.rest();
    const size_t bytes = in.rest_size();
    if (bytes == 0 || bytes > (1u << 20))
        return 0;
    const int all = static_cast<int>(8 * bytes);
    if (budget == 0 || budget > all)
        budget = all;

    // The header first, on a stream of its own, to skip costly inputs.
    wv_header h;
    bit_file *hf = bit_open(stream, "rm", budget);
    FUZZ_CHECK(hf != nullptr);
    bit_read1(hf);
    const bool header_ok = wv_read_header(&h, hf) != nullptr;
    bit_close(hf, nullptr);
    if (header_ok && int64_t(h.width) * h.height * h.channels > max_samples)
        return 0;

    bit_file *f = bit_open(stream, "rm", budget);
    FUZZ_CHECK(f != nullptr);
    const int colour = bit_read1(f);

    wv_decoded_channels *d = wv_init_decode_channels(reduction, f);
    bit_close(f, nullptr);
    if (!d)
        return 0;

    FUZZ_CHECK(header_ok);
    FUZZ_CHECK(d->channels == h.channels);
    FUZZ_CHECK(d->channels >= 1 && d->channels <= 16);
    FUZZ_CHECK(d->format_a == 1 && d->format_b == 1);
    FUZZ_CHECK(d->width >= 1 && d->height >= 1);
    FUZZ_CHECK((d->width & (d->width - 1)) == 0 && (d->height & (d->height - 1)) == 0);
    FUZZ_CHECK(d->width <= h.width && d->height <= h.height);
    FUZZ_CHECK(d->real_width <= d->width && d->real_height <= d->height);
    // Every halving halves all four sizes alike.
    int a = 0;
    while ((h.width >> a) != d->width)
        a++;
    FUZZ_CHECK((h.height >> a) == d->height);
    FUZZ_CHECK((h.real_width >> a) == d->real_width && (h.real_height >> a) == d->real_height);
    FUZZ_CHECK(reduction <= 0 ? a == 0 : a <= reduction);
    FUZZ_CHECK(d->block_count == h.block_count - a);

    // Touch every sample of every plane, as a viewer would, and convert the
    // colour planes back the way the programs do.
    const size_t plane = static_cast<size_t>(d->width) * static_cast<size_t>(d->height);
    unsigned sum = 0;
    for (int i = 0; i < d->channels; i++) {
        FUZZ_CHECK(d->channel_samples[i] != nullptr);
        for (size_t j = 0; j < plane; j++)
            sum += static_cast<uint16_t>(d->channel_samples[i][j]);
    }
    if (colour && d->channels >= 3)
        for (int y = 0; y < d->real_height; y++) {
            int16_t **c = d->channel_samples;
            const size_t row = static_cast<size_t>(y) * static_cast<size_t>(d->width);
            wv_ycbcr_to_rgb(d->width, c[0] + row, c[1] + row, c[2] + row);
        }
    volatile unsigned sink = sum;
    (void)sink;
    wv_done_decode_channels(d);
    return 0;
}
