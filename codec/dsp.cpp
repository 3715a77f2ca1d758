// The choice of the kernel tables: once, from the processor's flags.
#include "dsp.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

unsigned wv_cpu_flags()
{
    unsigned flags = WV_DSP_FAST;
#if defined(WV_HAVE_AVX2_VARIANTS)
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                      __builtin_cpu_supports("bmi2") &&
                      __builtin_cpu_supports("popcnt")
#if !defined(__clang__)
                      // (implied by BMI2 where the compiler cannot ask)
                      && __builtin_cpu_supports("lzcnt") && __builtin_cpu_supports("movbe")
#endif
        ;
    if (avx2) {
        flags |= WV_CPU_AVX2;
        // AMD's families 15h and 17h have the bit deposit in microcode,
        // slower than doing without it.
        if (!__builtin_cpu_is("amdfam15h") && !__builtin_cpu_is("amdfam17h"))
            flags |= WV_CPU_FAST_PDEP;
    }
#endif
#if defined(WV_HAVE_SIMD128_VARIANTS)
    flags |= WV_CPU_SIMD128;
#endif
    return flags;
}

wv_dsp wv_dsp_select(unsigned mask)
{
    const unsigned flags = wv_cpu_flags() & mask;
    wv_dsp d;
    d.flags = flags;
#if defined(WV_DECODE_ONLY)
    // A module that only decodes (the web page's) leaves the encoder's kernels
    // out of its download; calling one traps.
    d.plane_costs = nullptr;
    d.plane_pieces = nullptr;
    d.quantisation_errors = nullptr;
    d.error_sum = nullptr;
    d.quantisation_errors16 = nullptr;
    d.error_sum16 = nullptr;
    d.level_details = nullptr;
    d.encode_block = nullptr;
    d.encode_piece = nullptr;
    d.ycbcr_rows = nullptr;
    d.forward_row = nullptr;
    d.forward_columns = nullptr;
    d.decode_block = nullptr;  // the decoder reads blocks through decode_bitmaps
#else
    d.plane_costs = wv_plane_costs_variants.pick(flags);
    d.plane_pieces = wv_plane_pieces_variants.pick(flags);
    d.quantisation_errors = wv_quantisation_errors_variants.pick(flags);
    d.error_sum = wv_error_sum_variants.pick(flags);
    d.quantisation_errors16 = wv_quantisation_errors16_variants.pick(flags);
    d.error_sum16 = wv_error_sum16_variants.pick(flags);
    d.level_details = wv_level_details_variants.pick(flags);
    d.encode_block = wv_encode_block_variants.pick(flags);
    d.encode_piece = wv_encode_piece_variants.pick(flags);
    d.ycbcr_rows = wv_ycbcr_rows_variants.pick(flags);
    d.forward_row = wv_forward_row_variants.pick(flags);
    d.forward_columns = wv_forward_columns_variants.pick(flags);
    d.decode_block = wv_decode_block_variants.pick(flags);
#endif
    d.decode_bitmaps = wv_decode_bitmaps_variants.pick(flags);
    d.reconstruct = wv_reconstruct_variants.pick(flags);
    d.rgb_rows = wv_rgb_rows_variants.pick(flags);
    d.inverse_row = wv_inverse_row_variants.pick(flags);
    d.inverse_columns = wv_inverse_columns_variants.pick(flags);
    d.rgba = wv_rgba_variants.pick(flags);
    d.rgb_pixels = wv_rgb_pixels_variants.pick(flags);
    d.place_quads = wv_place_quads_variants.pick(flags);
    return d;
}

namespace {

unsigned environment_mask()
{
    unsigned mask = WV_DSP_ALL;
    if (const char *dsp = std::getenv("ZEL_DSP")) {
        if (std::strcmp(dsp, "plain") == 0)
            mask = 0;
        else if (std::strcmp(dsp, "portable") == 0)
            mask = WV_DSP_FAST;
    }
    if (const char *m = std::getenv("ZEL_CPU_MASK")) {
        char *end = nullptr;
        // Base 0 accepts decimal, 0x hexadecimal and 0 octal, so "010" means 8.
        const unsigned long v = std::strtoul(m, &end, 0);
        // Text without digits or with trailing characters is ignored whole; a valid number only
        // narrows what ZEL_DSP left.
        if (end != m && *end == '\0')
            mask &= static_cast<unsigned>(v);
    }
    return mask;
}

}  // namespace

namespace {

// The program's choice (zel_select_kernels), read once with the table.
std::atomic<unsigned> chosen_mask{WV_DSP_ALL};
std::atomic<bool> table_made{false};

}  // namespace

const wv_dsp &wv_dsp_get()
{
    // A function-local static: initialised once, safely between threads.  The
    // environment narrows the program's choice further (a seam for tests).
    static const wv_dsp table = [] {
        table_made = true;
        return wv_dsp_select(chosen_mask.load() & environment_mask());
    }();
    return table;
}

bool wv_dsp_choose(unsigned mask)
{
    if (table_made.load())
        return false;
    chosen_mask = mask;
    return !table_made.load();
}
