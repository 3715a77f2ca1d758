// Internal operations of the codec, shared between its stages and its tests.
// Nothing here is exported from libwavelet.so.
#ifndef WAVELET_INTERNAL_H
#define WAVELET_INTERNAL_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp.h"
#include "wavelet.h"
#include "zel.h"

class wv_workers;

// Helpers of a hot loop, inlined into each of its variants (dsp.h) and so
// compiled for the variant's instructions.
#define WV_INLINE inline __attribute__((always_inline))

// Memory for buffers that grow with the picture; std::free releases it.  Large
// ones are asked for in huge pages where the system has them: touching a
// plane 4 KiB at a time for the first time can cost more than coding it.
void *wv_alloc_large(size_t bytes);

// Largest padded side the header can describe (4-bit log2).
constexpr int wv_max_side = 1 << 15;
constexpr int wv_max_channels = 16;
// A channel's blocks: the lowest band and its levels, at most the header's
// 4-bit count.
constexpr int wv_max_blocks = 16;
// The block code's 4-bit quantiser field, and the magnitudes its 4-bit plane
// count can hold.
constexpr int wv_max_quantiser = 15;
constexpr int wv_magnitude_limit = 1 << 15;
// The run code's exponent: each zero flag stands for 2^k not yet significant
// coefficients and raises k, up to this.
constexpr int wv_max_run_exponent = 30;
constexpr int wv_max_side_log2 = 15;
// Most memory the decoder takes for a picture, all of it counted (planes,
// bitmaps, placement): enough for one 32768 x 32768 plane.
constexpr uint64_t wv_max_decode_bytes = uint64_t(5) << 30;
constexpr int wv_bit_ceiling = 1 << 30;
// A cost table entry that does not fit the record's int: 2^31 - 1 bits or
// more, more than any budget.  No allocation chooses it, but for a block
// coded without loss (its only entry) the wide path does.
constexpr int wv_uncounted_bits = INT32_MAX;
// No limit on bits: the budget of a search for the fewest bits without one
// of its own, and of a read stream opened without one.
constexpr int64_t wv_unbounded_bits = INT64_MAX / 4;
constexpr float wv_error_ceiling = 65536.0f;

// Options records begin with their size and grow at their end (zel.h).  The
// caller's record as this library's: its fields as far as its size reaches,
// the defaults beyond; NULL gives the defaults, a size it cannot read false.
template <typename Options> bool wv_read_sized(const Options *caller, Options &own, void (*init)(Options *, size_t))
{
    init(&own, sizeof own);
    if (!caller)
        return true;
    if (caller->size < sizeof caller->size || caller->size > sizeof own)
        return false;
    std::memcpy(&own, caller, caller->size);
    own.size = sizeof own;
    return true;
}

// The defaults into a caller's record of `size` bytes, and nothing beyond it.
template <typename Options> void wv_write_sized(Options *out, size_t size, Options defaults)
{
    if (!out || size < sizeof out->size)
        return;
    defaults.size = size < sizeof defaults ? size : sizeof defaults;
    std::memcpy(out, &defaults, defaults.size);
}

// Padded size of a side: the smallest power of two not below n.
inline int wv_padded_size(int n) { return 1 << wv_log2i(n - 1); }

// Transform levels of a padded W x H plane.
inline int wv_levels(int width, int height)
{
    int l = wv_log2i(width < height ? width : height) - 2;
    return l < 0 ? 0 : l;
}

// 16-bit wrap of a 32-bit intermediate, as every stored value keeps its low bits.
inline int16_t wv_wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

// ---- bit stream (bitstream.cpp) ----
// bit_open and bit_close with 64-bit counts, for streams of 2^31 bits or
// more: "rm" takes data of any size, "wm" hands out any length; bits 0 in
// "rb" means no budget.  wv_bits_close returns 0 for a failed write stream.
bit_file *wv_bits_open(const void *source, const char *mode, int64_t bits);
int64_t wv_bits_close(bit_file *f, void *out);

// ---- transform (transform.cpp) ----
// One-dimensional lifting over 2 * pairs samples at start + i * stride (pairs >= 2).
void wv_forward_pass(int16_t *start, ptrdiff_t stride, int pairs);
void wv_inverse_pass(int16_t *start, ptrdiff_t stride, int pairs);
// In-place transform of a W x H plane (pitch W) over `levels` levels; false
// (plane untouched) when the row scratch cannot be had.
// With workers, each level runs in bands of rows and strips of columns on
// them (the same values).
bool wv_forward_transform(int16_t *plane, int width, int height, int levels, const wv_dsp &dsp = wv_dsp_get(),
                          wv_workers *workers = nullptr);
bool wv_inverse_transform(int16_t *plane, int width, int height, int levels, const wv_dsp &dsp = wv_dsp_get(),
                          wv_workers *workers = nullptr);
// The inverse with the caller's scratch of wv_transform_work_size() samples
// (for workers of that many threads), for one scratch shared by several planes.
size_t wv_transform_work_size(int width, int height, int levels, int threads = 1);
void wv_inverse_transform_with(int16_t *plane, int width, int height, int levels, int16_t *work,
                               const wv_dsp &dsp = wv_dsp_get(), wv_workers *workers = nullptr);

// ---- coefficient layout (layout.cpp) ----
void wv_zorder_position(int i, int gw, int gh, int *x, int *y);
// wv_zorder_position as tables: each byte of a position number contributes
// fixed bits to x and y, so a lookup per byte replaces the bit-by-bit walk.
struct wv_zorder_tables {
    uint16_t x[4][256];
    uint16_t y[4][256];

    wv_zorder_tables(int gw, int gh);
    void position(uint32_t i, int *px, int *py) const
    {
        *px = x[0][i & 255] | x[1][(i >> 8) & 255] | x[2][(i >> 16) & 255] | x[3][i >> 24];
        *py = y[0][i & 255] | y[1][(i >> 8) & 255] | y[2][(i >> 16) & 255] | y[3][i >> 24];
    }
};
// List of level n for the W x H plane (real w x h) reduced r times; null on
// exhausted memory.
wv_index_list *wv_build_index_list(int width, int real_width, int height, int real_height, int n, int r);
// Array of `levels` lists, coarsest (level `levels`) first, for a plane reduced r times.
wv_index_list **wv_build_index_lists(int width, int real_width, int height, int real_height, int levels, int r);
void wv_free_index_lists(wv_index_list **lists, int count);
// One level's grid of cells (level n of a W x H plane, real w x h, reduced r
// times) in storage order: the cells with x <= ex and y <= ey first, in
// z-order, then the others row by row.  Only the first ones are coded.
struct wv_level_grid {
    int gw, gh, ex, ey;
    size_t cells() const { return static_cast<size_t>(gw) * static_cast<size_t>(gh); }
    size_t inside() const
    {
        return static_cast<size_t>(ex + 1 < gw ? ex + 1 : gw) * static_cast<size_t>(ey + 1 < gh ? ey + 1 : gh);
    }
};
wv_level_grid wv_grid_of_level(int width, int real_width, int height, int real_height, int n, int r);
// The decoder's placement without index lists: walks a level's cells in
// storage order, a piece at a time, into a compact plane of 2 gw x 2 gh
// samples (pitch 2 gw).  Cell (x, y) gets approx[y * gw + x] at (2x, 2y) and
// its three details (horizontal, vertical, diagonal) at (2x + 1, 2y),
// (2x, 2y + 1) and (2x + 1, 2y + 1).
class wv_level_walk {
public:
    explicit wv_level_walk(const wv_level_grid &g);
    // The next `count` cells, their details from details[0 .. 3 count) (0 for null).
    void place(const int16_t *approx, const int16_t *details, size_t count, int16_t *out);
    // The same with the approximations in storage order too: approx[0 .. count).
    void place_ordered(const int16_t *approx, const int16_t *details, size_t count, int16_t *out);
    // The next `count` cells' samples of a gw x gh plane, in storage order.
    void gather(const int16_t *plane, size_t count, int16_t *out);
    // The lowest band: value j of storage order at its cell (x, y) of a gw x gh plane.
    void place_values(const int16_t *values, int16_t *out);
    // Goes to cell `cells` of storage order (a multiple of 4), so that pieces
    // of a level can be placed apart: only with every cell inside (false
    // otherwise, and nothing moves).
    bool seek(size_t cells);

private:
    template <typename Cell> void walk(size_t count, Cell cell);
    template <typename Cell> void walk_inside(size_t count, size_t step, Cell cell);
    template <typename Run> void walk_runs(size_t count, Run run);
    template <bool Ordered> void place_cells(const int16_t *approx, const int16_t *details, size_t count, int16_t *out);
    wv_level_grid g_;
    wv_zorder_tables z_;
    // With every cell inside, a cell's offsets are linear in the bits of its
    // number: the lowest byte's share from these, the rest once per 256.
    uint32_t low_cell_[256];   // y * gw + x
    uint32_t low_place_[256];  // 2y * 2gw + 2x
    bool all_inside_, quads_;
    size_t done_ = 0;      // cells of storage order walked
    uint32_t zorder_ = 0;  // next z-order number to look at among the first cells
};
// Transformed plane -> storage order, and back (the decoder's placement).
void wv_gather_coefficients(const int16_t *plane, int width, int height, int levels, int ll_count,
                            wv_index_list *const *lists, int16_t *coefficients);
// The lowest band and the first `details` detail levels (coarsest first) of
// that storage order into out; returns where the next level would begin.
int16_t *wv_gather_levels(const int16_t *plane, int width, int height, int levels, int ll_count,
                          wv_index_list *const *lists, int details, int16_t *out);
void wv_scatter_coefficients(const int16_t *coefficients, int width, int height, int levels, int ll_count,
                             wv_index_list *const *lists, int16_t *plane);

// ---- pixels (pixels.cpp) ----
// n planes of w x h samples (rows pitch apart) into interleaved pixels (rows
// stride bytes apart), each sample clamped to 0..255; the _c form is the
// plain reference.
// zel_decode with ZEL_FORMAT_RGBA, whatever the options' format (the web
// module's call).
zel_status wv_decode_rgba(const uint8_t *data, size_t size, const zel_decode_options *options, zel_picture *out);
void wv_interleave_clamped(const int16_t *const *planes, int n, size_t pitch, int w, int h, uint8_t *out,
                           size_t stride);
void wv_interleave_clamped_c(const int16_t *const *planes, int n, size_t pitch, int w, int h, uint8_t *out,
                             size_t stride);

// ---- pixel layouts (zel_formats.cpp) ----
// Bytes per pixel of a zel_format (ZEL_PREMULTIPLIED allowed where there is
// alpha) for a stream of n channels; 0 for a format that does not exist.
int wv_format_channels(int format, int channels);
// Rows y0 .. y1 - 1 of n decoded planes (RGB already) into pixels of the
// format, rows stride bytes apart from out.
void wv_emit_rows(const int16_t *const *planes, int n, size_t pitch, int w, int y0, int y1, int format, uint8_t *out,
                  size_t stride, const wv_dsp &dsp = wv_dsp_get());

// ---- analysis (analysis.cpp) ----
// What a channel's cost tables hold: no dropped planes at all, errors summed
// exactly from the transformed plane, or the quantisation formula's guess.
// zeltool's mode number (> 0, 0, < 0) names the same three.
enum class wv_estimate { lossless, exact, approximate };
inline wv_estimate wv_estimate_of_mode(int mode)
{
    return mode > 0 ? wv_estimate::lossless : mode == 0 ? wv_estimate::exact : wv_estimate::approximate;
}
// wv_init_channel; with cancelled non-null, a non-zero result of progress
// stops the analysis: null, and *cancelled set.
// With workers, the transform runs in strips on them, and the blocks' code
// lengths and exact errors (tasks per level and group of quantisers) beside each
// other; progress is then reported once they are known.  The same channel
// for any number of them.  scratch: a plane of the padded size from
// wv_alloc_large (it may be samples itself) that the analysis takes and frees,
// transforming in it instead of in a fresh copy.
wv_channel *wv_analyse_channel(int real_width, int real_height, const int16_t *samples, wv_estimate estimate,
                               wv_index_list ***shared_slot, wv_progress_fn progress, void *user, bool *cancelled,
                               wv_workers *workers = nullptr, int16_t *scratch = nullptr);

// ---- analysis kernels (analysis_kernels.cpp) ----
// Largest absolute value of n coefficients.
int wv_max_magnitude(const int16_t *c, int n);
// Code lengths of a block with `planes` >= 1: cum[i] = bits of the top i + 1
// planes (by the table's plane_costs).
void wv_plane_costs(const int16_t *c, int n, int planes, int64_t *cum, const wv_dsp &dsp = wv_dsp_get());
// The same lengths in pieces: starts[0] = 0 < starts[1] < .. < starts[count]
// = n, each a multiple of 64 but the last, pieces[p * planes ..] what
// wv_plane_pieces gave for piece p; the lengths equal wv_plane_costs'.
void wv_plane_pieces(const int16_t *c, int n, int planes, wv_piece_plane *out, const wv_dsp &dsp = wv_dsp_get());
void wv_join_plane_pieces(const int16_t *c, const int *starts, int count, int planes, const wv_piece_plane *pieces,
                          int64_t *cum);
// Exact error estimate of quantising level n's details with step 2^q, read from
// the transformed plane (W x H, real w x h).  wv_dsp_select(0) gives the
// reference sum in the defining order, which every table must equal.
double wv_exact_error(const int16_t *plane, int width, int real_width, int height, int real_height, int n, int q,
                      const wv_dsp &dsp = wv_dsp_get());
// The same for q = 1 .. max_q at once into out[0 .. max_q] (out[0] = 0);
// false on exhausted memory.
bool wv_exact_errors(const int16_t *plane, int width, int real_width, int height, int real_height, int n, int max_q,
                     double *out, const wv_dsp &dsp = wv_dsp_get());
// The same for q = lo .. hi only, into out[lo .. hi]: each quantiser's sum
// is that of wv_exact_errors whatever the range it is found in.
bool wv_exact_errors_range(const int16_t *plane, int width, int real_width, int height, int real_height, int n, int lo,
                           int hi, double *out, const wv_dsp &dsp = wv_dsp_get());
// The same in parts, for threads: the walk of level n is in this many stripes;
// a part's raw sums for q = lo .. hi over stripes [from, to) into
// sums[0 .. hi - lo]; and the parts' sums (part after part) joined into
// out[lo .. hi], equal to wv_exact_errors_range's.  False on exhausted memory.
int wv_exact_error_stripes(int width, int real_width, int height, int real_height, int n);
bool wv_exact_error_part(const int16_t *plane, int width, int real_width, int height, int real_height, int n, int lo,
                         int hi, int from, int to, double *sums, const wv_dsp &dsp = wv_dsp_get());
bool wv_exact_errors_join(const int16_t *plane, int width, int real_width, int height, int real_height, int n, int lo,
                          int hi, const double *parts, int count, double *out, const wv_dsp &dsp = wv_dsp_get());
// (e^2 + 2) / 12 for e = 2^q, by the formula of the approximate estimate.
double wv_approx_error(int q);

// ---- allocation (allocation.cpp) ----
// Totals are counted in 64 bits.  A channel of more than 2^31 - 1 bits is
// refused where its count must fit the settings' int; with wide it is placed,
// its settings' count then saturated (read it with wv_settings_bits).
enum class wv_bit_count { int_only, wide };
// Returns the channel's bits, 0 on failure.
int64_t wv_allocate_channel(wv_channel *channel, int64_t bits, float target, wv_channel_settings **out,
                            wv_bit_count width = wv_bit_count::int_only);
// The same with the skipping of subtrees that cannot change a choice switched
// on or off (off is the plain search, the reference of the skip).
int64_t wv_allocate_channel_with(wv_channel *channel, int64_t bits, float target, wv_channel_settings **out,
                                 bool skipping, wv_bit_count width = wv_bit_count::int_only);
// wv_init_multi_channels with a 64-bit budget and total.
int64_t wv_allocate_channels(int64_t max_bits, float tolerance, int count, wv_channel_request *requests,
                             wv_channel_settings **out, wv_bit_count width);
// The bits of a channel's settings, summed over its blocks.
int64_t wv_settings_bits(const wv_channel_settings *settings);

// ---- block code (encoder.cpp / decoder.cpp) ----
// wv_encode_channels with a 64-bit count (0 when refused); codes blocks of
// any length.
int64_t wv_encode_channels_wide(int count, wv_channel_settings **settings, bit_file *f);
// A block coded in pieces beside each other (the table's encode_piece, the
// guess 0, 0 for every plane's run state) and joined: every piece's code
// and planes, starts as for wv_join_plane_pieces.  Writes the block's code,
// the same as wv_encode_block's; refinement is a scratch for the longest
// piece.  Returns its bits, -1 on exhausted memory.
constexpr int wv_max_pieces = 32;
struct wv_block_piece {
    uint8_t *bytes;  // the piece's code
    wv_coded_plane planes[16];
};
// One piece's code, planes top .. quantiser (top: the block's planes - 1).
void wv_encode_piece(const int16_t *c, int n, int top, int quantiser, uint32_t *refinement, bit_file *f,
                     wv_coded_plane *planes, const wv_dsp &dsp = wv_dsp_get());
int64_t wv_join_block_pieces(const int16_t *c, const int *starts, int count, int max_magnitude, int quantiser,
                             const wv_block_piece *pieces, uint32_t *refinement, bit_file *f);
// Whether wv_encode_channels would accept these settings.
bool wv_encodable(int count, wv_channel_settings **settings);
// Writes the stream header of count channels that wv_encode_channels accepts;
// returns its bits.
int wv_write_header(int count, wv_channel_settings **settings, bit_file *f);
// Writes one block code (by the table's encode_block); refinement is a
// scratch of (n + 31) / 32 words.  Returns the bits written.
int64_t wv_encode_block(const int16_t *c, int n, int max_magnitude, int quantiser, uint32_t *refinement, bit_file *f,
                        const wv_dsp &dsp = wv_dsp_get());
// Decodes one block of n coefficients into c (by the table's decode_block);
// false, nothing read, when its scratch cannot be had.
bool wv_decode_block(int16_t *c, int n, bit_file *f, const wv_dsp &dsp = wv_dsp_get());
// The reference of every block decoder: the code read a coefficient at a time.
void wv_decode_block_c(int16_t *c, int n, bit_file *f);
// The one reader of stream headers (after the colour bit), for the decoder,
// zel_read_info and the plug-in.  need_more_data: the stream's budget or data
// ends inside the header (the fields then hold what zeros make of it; a
// wrong magic or format number is invalid as soon as it is seen);
// inconsistent: fields the decoder reads but a geometry the encoder never
// writes (the decoder refuses it).  header_bits may be null.
enum class wv_header_status { ok, need_more_data, invalid, inconsistent };
wv_header_status wv_take_header(bit_file *f, wv_header *h, int *header_bits);
// The format numbers and the lowest band's count: what wv_read_header checks.
bool wv_header_fields_valid(const wv_header &h);
// The geometry the encoder writes: as many blocks as levels and one more, the
// lowest band of the planes' size, real sides within the padded ones.
bool wv_header_consistent(const wv_header &h);
// Why wv_decode_channels gave no channels.
enum class wv_decode_status { ok, invalid_stream, too_large, out_of_memory };
// The reduction the decoder applies to a request (limited to what the stream has).
int wv_decode_reduction(const wv_header &h, int reduction);
// Bytes wv_init_decode_channels may take for a picture (at most
// wv_max_decode_bytes, or it refuses it); the second form for a header
// read elsewhere (its ll_count follows from the sizes).
uint64_t wv_decode_memory(const wv_header &h, int reduction);
uint64_t wv_decode_memory(int channels, int width, int real_width, int height, int real_height, int block_count,
                          int reduction);
// wv_init_decode_channels with the placement and the inverse transform in
// pieces on workers (null: none); the same planes for any number of them.
// *status (when not null) says why no channels came.  The scratch is taken
// from spare_bytes at spare where it fits: memory the caller writes only
// after the decode (its pixels), so that fresh pages are touched once.
wv_decoded_channels *wv_decode_channels(int reduction, bit_file *f, wv_workers *workers,
                                        wv_decode_status *status = nullptr, void *spare = nullptr,
                                        size_t spare_bytes = 0);

#endif
