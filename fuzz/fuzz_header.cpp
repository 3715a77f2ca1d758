// wv_read_header alone, as the plug-in calls it on a partly received stream:
// arbitrary bytes behind a bit budget.  The first two bytes are the budget
// (0: all of the data); the stream starts at the third byte, magic first.
#include "fuzz_input.h"
#include "header_fields.h"
#include "wavelet.h"

namespace {

// The model reads each field by its width in the codec's table.
uint32_t field(bit_model &m, wv_header_field f) { return m.read(wv_field_bits(f)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    int budget = static_cast<int>(in.u16());
    const uint8_t *stream = in.rest();
    const size_t bytes = in.rest_size();
    if (bytes == 0 || bytes > 4096)
        return 0;
    if (budget == 0 || budget > static_cast<int>(8 * bytes))
        budget = static_cast<int>(8 * bytes);

    bit_file *f = bit_open(stream, "rm", budget);
    FUZZ_CHECK(f != nullptr);
    wv_header h;
    wv_header *got = wv_read_header(&h, f);

    // The same fields read bit by bit from the model of the stream.
    bit_model m{stream, bytes, budget};
    bool valid = field(m, wv_field_magic) == wv_zel_magic;
    const int fa = static_cast<int>(field(m, wv_field_format_a)), fb = static_cast<int>(field(m, wv_field_format_b));
    valid = valid && fa == 1 && fb == 1;
    if (!valid) {
        FUZZ_CHECK(got == nullptr);
        bit_close(f, nullptr);
        return 0;
    }
    const bool sized = field(m, wv_field_sized) != 0;
    int rw = 0, rh = 0;
    if (sized) {
        rw = static_cast<int>(field(m, wv_field_real_width)) + 1;
        rh = static_cast<int>(field(m, wv_field_real_height)) + 1;
    }
    const int channels = static_cast<int>(field(m, wv_field_channels)) + 1;
    const int width = 1 << field(m, wv_field_log2_width), height = 1 << field(m, wv_field_log2_height);
    if (!sized) {
        rw = width;
        rh = height;
    }
    const int blocks = static_cast<int>(field(m, wv_field_blocks)) + 1;
    const int x = static_cast<int>(field(m, wv_field_ll_bits));
    if (x == 0) {
        FUZZ_CHECK(got == nullptr);
        bit_close(f, nullptr);
        return 0;
    }
    FUZZ_CHECK(got == &h);
    FUZZ_CHECK(h.channels == channels && h.width == width && h.height == height);
    FUZZ_CHECK(h.real_width == rw && h.real_height == rh);
    FUZZ_CHECK(h.block_count == blocks && h.ll_count == 1 << (x - 1));
    FUZZ_CHECK(h.format_a == 1 && h.format_b == 1);
    // The header consumed exactly its own bits: what follows is the data's.
    for (int i = 0; i < 40; i++)
        FUZZ_CHECK(bit_read1(f) == static_cast<int>(m.read(1)));
    bit_close(f, nullptr);
    return 0;
}
