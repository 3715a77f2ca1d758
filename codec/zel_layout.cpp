// Where each block of a stream lies: the blocks are read by the decoder's own
// block reader (bitmaps only, no coefficient is built), so that a report of
// block boundaries cannot drift from what the decoder does.
#include <cstdlib>
#include <cstring>

#include "bitstream.h"
#include "decoder_kernels.h"
#include "internal.h"
#include "zel.h"

namespace {

struct owned_bits {
    bit_file *f;
    ~owned_bits() { bit_close(f, nullptr); }
};

// Coefficients of block b (from 0) of a full-size stream.
int block_coefficients(const wv_header &h, int levels, int b)
{
    if (b == 0)
        return h.ll_count;
    const wv_level_grid g = wv_grid_of_level(h.width, h.real_width, h.height, h.real_height, levels + 1 - b, 0);
    return 3 * static_cast<int>(g.inside());
}

}  // namespace

extern "C" {

zel_status zel_read_layout(const uint8_t *data, size_t size, zel_layout *layout)
{
    if (!layout)
        return ZEL_INVALID_ARGUMENT;
    std::memset(layout, 0, sizeof *layout);
    zel_info info;
    const zel_status s = zel_read_info(data, size, &info);
    if (s != ZEL_OK)
        return s;
    const int64_t data_bits = static_cast<int64_t>(size) * 8;
    owned_bits bits{wv_bits_open(data, "rm", data_bits)};
    if (!bits.f)
        return ZEL_OUT_OF_MEMORY;
    bit_read1(bits.f);
    wv_header h;
    if (!wv_read_header(&h, bits.f))
        return ZEL_INVALID_STREAM;  // zel_read_info accepted it: not reached
    const int levels = wv_levels(h.width, h.height);

    const int count = h.channels * h.block_count;
    zel_block_layout *blocks = static_cast<zel_block_layout *>(std::calloc(static_cast<size_t>(count), sizeof *blocks));
    int largest = 0;
    for (int b = 0; b < h.block_count; b++) {
        const int n = block_coefficients(h, levels, b);
        largest = n > largest ? n : largest;
    }
    uint64_t *work = static_cast<uint64_t *>(wv_alloc_large(wv_block_work_words(largest) * sizeof(uint64_t) + 8));
    if (!blocks || !work) {
        std::free(blocks);
        std::free(work);
        return ZEL_OUT_OF_MEMORY;
    }

    const wv_dsp &dsp = wv_dsp_get();
    int64_t at = info.header_bits, end = at;
    bool cut = false;
    for (int b = 0; b < h.block_count; b++) {
        const int n = block_coefficients(h, levels, b);
        for (int c = 0; c < h.channels; c++) {
            zel_block_layout &e = blocks[b * h.channels + c];
            e.block = b;
            e.channel = c;
            e.level = b == 0 ? 0 : levels + 1 - b;
            e.coefficients = n;
            e.bit_offset = at;
            if (cut)
                continue;
            // Past the data every bit reads 0: a block that needed one is cut,
            // and nothing after it is in the data.  Stopping there also keeps
            // a short file with a huge header from costing a full decode.
            wv_bit_reader in(bits.f);
            e.planes = wv_decode_block_bitmaps(n, in, work, &e.quantiser, dsp);
            in.finish();
            const int64_t next = data_bits - bits.f->bit_count;
            cut = next > data_bits;
            e.bits = (cut ? data_bits : next) - at;
            e.whole = !cut;
            at = cut ? data_bits : next;
            if (!cut)
                end = at;
        }
    }
    std::free(work);
    info.complete = !cut;
    layout->info = info;
    layout->count = count;
    layout->blocks = blocks;
    layout->end_bit = end;
    layout->data_bits = data_bits;
    return ZEL_OK;
}

void zel_layout_free(zel_layout *layout)
{
    if (!layout)
        return;
    std::free(layout->blocks);
    std::memset(layout, 0, sizeof *layout);
}

}  // extern "C"
