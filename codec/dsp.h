// The codec's hot loops as tables of function pointers, one entry per stage.
// Every stage lists its variants: first the plain C++ reference (`_c`, the
// truth every other variant must equal bit for bit), then faster ones named
// after what they need (`_portable` runs everywhere, `_avx2` needs the AVX2
// level, `_bmi2` that and a fast bit deposit, `_simd128` WebAssembly's SIMD).  The bitmap decoder is the one
// stage whose `_c` is not the truth: its variants are held to the block
// reader decode_block_c (zel_checkasm does both).  The table is chosen once from the processor's flags; tests and
// benchmarks pick any table with wv_dsp_select, and ZEL_DSP / ZEL_CPU_MASK in
// the environment narrow the one the library uses:
//   ZEL_DSP=plain       the references only
//   ZEL_DSP=portable    no variant that needs a processor flag
//   ZEL_CPU_MASK=0x..   only the flags (below) of this mask
// Nothing here is exported from libwavelet.so.
#ifndef WAVELET_DSP_H
#define WAVELET_DSP_H

#include <cstddef>
#include <cstdint>

typedef struct bit_file bit_file;
class wv_bit_reader;

// What a variant needs.  No flag: the reference.
enum : unsigned {
    WV_DSP_FAST = 1u << 0,       // the portable fast paths (every processor has it)
    WV_CPU_AVX2 = 1u << 1,       // AVX2 with BMI1, BMI2, POPCNT, LZCNT and MOVBE
    WV_CPU_FAST_PDEP = 1u << 2,  // PDEP/PEXT in hardware, not in microcode
    WV_CPU_SIMD128 = 1u << 3,    // WebAssembly SIMD (a module built with it runs only where it exists)
    WV_DSP_ALL = ~0u,
};

// Variants for x86-64 processors are functions compiled for their
// instructions by attribute (no loader-chosen clones: sanitizer builds and
// clang build them the same way), most of them a portable body inlined.
#if defined(__x86_64__) && defined(__GNUC__)
#define WV_HAVE_AVX2_VARIANTS 1
#define WV_AVX2_TARGET "avx2,bmi,bmi2,popcnt,lzcnt,movbe"
#define WV_TARGET_AVX2 __attribute__((target(WV_AVX2_TARGET)))
#endif

// WebAssembly's SIMD variants live in files of their own (*_simd128.cpp),
// built only into modules compiled with -msimd128.
#if defined(__wasm_simd128__)
#define WV_HAVE_SIMD128_VARIANTS 1
// The page's module (decoding only, for engines with SIMD) leaves out the
// portable variants that its SIMD ones replace: a smaller download.
#if defined(WV_DECODE_ONLY)
#define WV_SIMD128_ONLY 1
#endif
#endif

template <typename Fn> struct wv_variant {
    const char *name;
    unsigned needs;
    Fn fn;
};

// A stage's variants, the reference first and the fastest last.
template <typename Fn> struct wv_variants {
    const wv_variant<Fn> *list;
    int count;

    // The last variant whose needs are all in flags.
    Fn pick(unsigned flags) const
    {
        Fn f = list[0].fn;
        for (int i = 1; i < count; i++)
            if ((list[i].needs & ~flags) == 0)
                f = list[i].fn;
        return f;
    }
};

// Code lengths of a block with `planes` >= 1: cum[i] = bits of the top i + 1 planes.
using wv_plane_costs_fn = void (*)(const int16_t *c, int n, int planes, int64_t *cum);
// One piece of a block coded plane by plane (top plane first into out),
// every plane begun from an empty run and k = 0, the guess that the join
// (wv_join_plane_pieces) corrects: after any event both runs are empty, so
// once the true k equals the guessed one after the same event the rest of
// the piece is the same.  The first wv_piece_log events are kept for that.
constexpr int wv_piece_log = 32;
struct wv_piece_plane {
    int64_t bits;           // flags and codes of the piece's events
    int events;             // its coefficients that become significant
    int tail_run;           // unsure coefficients after its last event (all of them without one)
    int k;                  // the run exponent after it
    int run[wv_piece_log];  // unsure coefficients before each logged event, since the one before
    uint8_t k_after[wv_piece_log];
    int64_t bits_after[wv_piece_log];
};
using wv_plane_pieces_fn = void (*)(const int16_t *c, int n, int planes, wv_piece_plane *out);
// out[i] = reconstruction error of in[i] quantised with step 2^q (q >= 1).
using wv_quantise_fn = void (*)(const int16_t *in, int32_t *out, size_t count, int q);
// The exact error estimate's sum of squares over rows y0 .. y1 - 1 and the
// first cols columns of a gw x gh grid, from the quantisation errors of its
// horizontal, vertical and diagonal details (row-major, from grid row first
// = max(y0 - 1, 0) to min(y1, gh - 1)): the double that adding the squared
// sample errors in the defining order to the running sum gives, so that a
// grid summed in stripes gives the sum of the whole.
using wv_error_sum_fn = double (*)(const int32_t *h, const int32_t *v, const int32_t *d, int gw, int gh, int first,
                                   int y0, int y1, int cols, double sum);
// The same two from errors held in 16 bits: where no error can pass
// wv_narrow_error_limit in magnitude (steps of at most 2^7, or details that
// small), every stencil value fits 16 bits and twice as many go in a vector.
constexpr int wv_narrow_error_limit = 170;
using wv_quantise16_fn = void (*)(const int16_t *in, int16_t *out, size_t count, int q);
using wv_error_sum16_fn = double (*)(const int16_t *h, const int16_t *v, const int16_t *d, int gw, int gh, int first,
                                     int y0, int y1, int cols, double sum);
// The details of grid rows first .. last of level n of a plane `width` wide
// (transformed in place): for cell (x, y), the samples at (2^n x + s, 2^n y),
// (2^n x, 2^n y + s) and (2^n x + s, 2^n y + s), s = 2^(n - 1), into h, v and
// d (gw a row, the first row at 0).
using wv_level_details_fn = void (*)(const int16_t *plane, int width, int n, int first, int last, int gw, int16_t *h,
                                     int16_t *v, int16_t *d);
// Writes one block code of n coefficients whose largest magnitude is
// max_magnitude, with step 2^quantiser; refinement is a scratch of
// (n + 31) / 32 words.  Returns the bits written.
using wv_encode_block_fn = int64_t (*)(const int16_t *c, int n, int max_magnitude, int quantiser, uint32_t *refinement,
                                       bit_file *f);
// One piece of a block's code, planes top .. quantiser, each begun from the
// run state (run, k) (the guess 0, 0 that wv_join_block_pieces corrects),
// into f: per plane where its code begins and ends, the held refinement bits
// after its last event (its tail), and the first wv_piece_log events.
struct wv_piece_event {
    int run;  // unsure coefficients before it, since the event before
    uint8_t sign, k_after;
    int64_t code_end, after;  // where its code ends, and its held bits after it
};
struct wv_coded_plane {
    int64_t start, end, tail_end;  // bits of f: code [start, end), tail [end, tail_end)
    int events, tail_run, k;       // k after the piece
    wv_piece_event log[wv_piece_log];
};
using wv_encode_piece_fn = void (*)(const int16_t *c, int n, int top, int quantiser, int run, int k,
                                    uint32_t *refinement, bit_file *f, wv_coded_plane *planes);
// A block's bitmaps (decoder_kernels.cpp) into work: returns its planes (0:
// every sample is 0) and sets the quantiser.
using wv_decode_bitmaps_fn = int (*)(int n, wv_bit_reader &in, uint64_t *work, int *quantiser);
// Samples 64 first .. 64 last - 1 (n at most) of a block from its bitmaps into c.
using wv_reconstruct_fn = void (*)(const uint64_t *magnitudes, const uint64_t *sign, int words, int n, int planes,
                                   int quantiser, int first, int last, int16_t *c);
// Decodes one block of n coefficients from f into c, with a scratch of
// wv_block_work_words(n) words (decoder_kernels.h).
using wv_decode_block_fn = void (*)(int16_t *c, int n, bit_file *f, uint64_t *work);
// The colour conversions of count samples of three rows that do not overlap.
using wv_colour_fn = void (*)(int count, int16_t *c0, int16_t *c1, int16_t *c2);
// One level's lifting (forward or inverse) of a contiguous row of 2 * pairs samples, with scratch
// for its even and odd halves (pairs each).
using wv_row_lift_fn = void (*)(int16_t *x, int pairs, int16_t *even, int16_t *odd);
// One level's vertical lifting (forward or inverse) of 2 * pairs rows of `width` samples, pitch apart
// (a strip of a wider plane, or all of it).
using wv_column_lift_fn = void (*)(int16_t *plane, int width, int pairs, ptrdiff_t pitch);

// The decoder's placement of quads, 2 x 2 cells with their details, each a
// 4 x 4 piece of the plane (pitch 2 gw): quad q's four cells take approx
// approx[cell[4q]], approx[cell[4q] + 1], approx[cell[4q] + gw] and
// approx[cell[4q] + gw + 1] (ordered: approx[4q .. 4q + 3]), their details
// details[12q .. 12q + 11] (horizontal, vertical, diagonal per cell), and
// the piece starts at out[place[4q]].
using wv_place_quads_fn = void (*)(const int16_t *approx, int ordered, const int16_t *details, const uint32_t *cell,
                                   const uint32_t *place, size_t quads, size_t gw, int16_t *out);

// Clamped 8-bit RGBA pixels of w x h samples from four planes (pitch apart
// rows): red, green, blue and alpha; a null alpha plane is opaque.  The same
// plane may be given more than once (grey).
using wv_rgba_fn = void (*)(const int16_t *const *planes, size_t pitch, int w, int h, uint8_t *out, size_t stride);

struct wv_dsp {
    unsigned flags;  // what the table was chosen for
    wv_plane_costs_fn plane_costs;
    wv_plane_pieces_fn plane_pieces;
    wv_quantise_fn quantisation_errors;
    wv_error_sum_fn error_sum;
    wv_quantise16_fn quantisation_errors16;
    wv_error_sum16_fn error_sum16;
    wv_level_details_fn level_details;
    wv_encode_block_fn encode_block;
    wv_encode_piece_fn encode_piece;
    wv_decode_block_fn decode_block;
    wv_decode_bitmaps_fn decode_bitmaps;
    wv_reconstruct_fn reconstruct;
    wv_colour_fn ycbcr_rows, rgb_rows;
    wv_row_lift_fn forward_row, inverse_row;
    wv_column_lift_fn forward_columns, inverse_columns;
    wv_rgba_fn rgba;
    wv_rgba_fn rgb_pixels;  // planes 0..2 only: clamped 8-bit RGB
    wv_place_quads_fn place_quads;
};

extern const wv_variants<wv_plane_costs_fn> wv_plane_costs_variants;
extern const wv_variants<wv_plane_pieces_fn> wv_plane_pieces_variants;
extern const wv_variants<wv_quantise_fn> wv_quantisation_errors_variants;
extern const wv_variants<wv_error_sum_fn> wv_error_sum_variants;
extern const wv_variants<wv_quantise16_fn> wv_quantisation_errors16_variants;
extern const wv_variants<wv_error_sum16_fn> wv_error_sum16_variants;
extern const wv_variants<wv_level_details_fn> wv_level_details_variants;
extern const wv_variants<wv_encode_block_fn> wv_encode_block_variants;
extern const wv_variants<wv_encode_piece_fn> wv_encode_piece_variants;
extern const wv_variants<wv_decode_block_fn> wv_decode_block_variants;
extern const wv_variants<wv_decode_bitmaps_fn> wv_decode_bitmaps_variants;
extern const wv_variants<wv_reconstruct_fn> wv_reconstruct_variants;
extern const wv_variants<wv_colour_fn> wv_ycbcr_rows_variants;
extern const wv_variants<wv_colour_fn> wv_rgb_rows_variants;
extern const wv_variants<wv_row_lift_fn> wv_forward_row_variants;
extern const wv_variants<wv_row_lift_fn> wv_inverse_row_variants;
extern const wv_variants<wv_column_lift_fn> wv_forward_columns_variants;
extern const wv_variants<wv_column_lift_fn> wv_inverse_columns_variants;
extern const wv_variants<wv_rgba_fn> wv_rgba_variants;
extern const wv_variants<wv_rgba_fn> wv_rgb_pixels_variants;
extern const wv_variants<wv_place_quads_fn> wv_place_quads_variants;

#if defined(WV_HAVE_SIMD128_VARIANTS)
void rgb_rows_simd128(int count, int16_t *c0, int16_t *c1, int16_t *c2);
void inverse_row_simd128(int16_t *x, int pairs, int16_t *even, int16_t *odd);
void inverse_columns_simd128(int16_t *plane, int width, int pairs, ptrdiff_t pitch);
void reconstruct_simd128(const uint64_t *magnitudes, const uint64_t *sign, int words, int n, int planes, int quantiser,
                         int first, int last, int16_t *c);
void rgba_simd128(const int16_t *const *planes, size_t pitch, int w, int h, uint8_t *out, size_t stride);
void rgb_pixels_simd128(const int16_t *const *planes, size_t pitch, int w, int h, uint8_t *out, size_t stride);
void place_quads_simd128(const int16_t *approx, int ordered, const int16_t *details, const uint32_t *cell,
                         const uint32_t *place, size_t quads, size_t gw, int16_t *out);
#endif

// The flags of this processor (WV_DSP_FAST always among them).
unsigned wv_cpu_flags();
// The table for the flags of both this processor and `mask` (0: the references).
wv_dsp wv_dsp_select(unsigned mask);
// The library's table: this processor's, narrowed by the environment; chosen
// on first use, read-only after.
const wv_dsp &wv_dsp_get();
// Limits the table wv_dsp_get makes to the kernels of mask; false once the
// table is made (the choice is the program's, before its first picture).
bool wv_dsp_choose(unsigned mask);

#endif
