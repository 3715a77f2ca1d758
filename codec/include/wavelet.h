/*
 * wavelet.h - the ZEL codec library.
 *
 * ZEL is a progressive wavelet image format: every channel is transformed by a
 * reversible integer 5/3 lifting transform, its coefficients are coded bit-plane
 * by bit-plane, coarse levels first, so any prefix of a stream decodes to a
 * complete, coarser picture.
 *
 * Conventions
 *  - Plain C functions on plain records; every init has its done, and every
 *    done accepts NULL.
 *  - Failure is a NULL record or a result of 0; nothing is printed or raised.
 *  - Samples are signed 16-bit.  Planes handed to wv_init_channel and returned
 *    by the decoder have power-of-two padded sizes (1 << wv_log2i(n - 1)),
 *    row-major with the padded width as pitch; the image lies top-left.
 *  - Errors are mean square errors in sample units.
 *  - The library keeps no global state and takes no locks; one record or
 *    bit_file is used by one thread at a time.
 *
 * Encoding, in short:
 *
 *     wv_index_list **lists = NULL;
 *     wv_channel *ch[3];
 *     wv_channel_request req[3];
 *     wv_channel_settings *set[3];
 *     for (i = 0; i < 3; i++) {
 *         ch[i] = wv_init_channel(w, h, plane[i], 0, i ? &lists : NULL, NULL, NULL);
 *         if (i == 0) lists = ch[0]->index_lists;
 *         req[i].channel = ch[i]; req[i].target = 0.0f;
 *     }
 *     if (wv_init_multi_channels(budget_bits, 0.0f, 3, req, set) > 0) {
 *         bit_file *f = bit_open("out.zel", "wb", 0);
 *         if (f) {
 *             bit_write(0, 1, f);            -- colour flag, the caller's bit
 *             wv_encode_channels(3, set, f);
 *             bit_close(f, NULL);
 *         }
 *     }
 *     for (i = 0; i < 3; i++) { wv_done_channel_settings(set[i]); }
 *     for (i = 0; i < 3; i++) { wv_done_channel(ch[i], i == 0); }
 *
 * Decoding:
 *
 *     bit_file *f = bit_open("out.zel", "rb", 0);     -- 0: no bit budget
 *     int ycbcr = bit_read1(f);
 *     wv_decoded_channels *d = wv_init_decode_channels(0, f);
 *     ... d->channel_samples[i], d->width (pitch), d->real_width ...
 *     wv_done_decode_channels(d);
 *     bit_close(f, NULL);
 */
#ifndef WAVELET_H
#define WAVELET_H

#include <stdint.h>

#if defined(WV_BUILDING_LIBRARY)
#define WV_API __attribute__((visibility("default")))
#else
#define WV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Bit stream                                                           */
/* ------------------------------------------------------------------ */

/* Opaque handle of a bit stream over a file or a memory block. */
typedef struct bit_file bit_file;

/*
 * Opens a bit stream.  mode is "rb" (read a file), "wb" (write a file),
 * "rm" (read memory) or "wm" (write memory), letters in either case.
 *  - "rb": source is a file name; bits is the read budget (0: none, the
 *          whole file is read).
 *  - "rm": source is the caller's data, not copied, valid until bit_close;
 *          bits is both the budget and the data size (rounded up to bytes);
 *          refused unless source is non-null and bits > 0.
 *  - "wb": source is a file name; "wm": source is ignored (pass NULL);
 *          bits is the initial buffer size (0: 1024 bytes).
 * Reads past the budget or the data give 0 bits.  Returns NULL on failure.
 */
WV_API bit_file *bit_open(const void *source, const char *mode, int bits);

/* Reads count (0..32) bits, first bit most significant.  count <= 0 gives 0. */
WV_API int bit_read(int count, bit_file *f);
/* Reads one bit: 0 or 1. */
WV_API int bit_read1(bit_file *f);
/* Appends the count (0..32) low bits of value, highest first; returns count
   (0 when count <= 0). */
WV_API int bit_write(unsigned value, int count, bit_file *f);
/* Appends one 0 bit; returns 1. */
WV_API int bit_write0(bit_file *f);

/*
 * Closes a stream and frees the handle; NULL gives 0.
 *  - write streams return the number of bits written; a "wm" stream stores its
 *    buffer to *(unsigned char **)out when out is non-null (the caller then
 *    owns it and frees it with free(); its length is (bits + 7) / 8 bytes), or
 *    frees it when out is NULL.
 *  - 0 reports a failed write stream: a "wb" stream whose writes, flush or
 *    close failed (a full disk, a lost connection: the file is incomplete),
 *    a "wm" buffer that could not grow (*out is then NULL), or a count of
 *    2^31 bits or more, which the result cannot hold (a "wm" buffer is then
 *    freed and *out NULL).
 *  - read streams return 0; an "rm" stream frees its data when out equals the
 *    data pointer itself (a buffer handed out by a "wm" stream can so be
 *    handed back).
 */
WV_API int bit_close(bit_file *f, void *out);

/* ------------------------------------------------------------------ */
/* Utilities                                                            */
/* ------------------------------------------------------------------ */

/* Number of significant bits of n; 0 for n <= 0. */
WV_API int wv_log2i(int n);
/* 20 log10(255 / sqrt(mse)), or 0 when mse <= 0. */
WV_API double wv_mse_to_psnr(float mse);
/* (255 / 10^(psnr / 20))^2, or 65025 when psnr <= 0. */
WV_API double wv_psnr_to_mse(float psnr);
/* PSNR of two planes over width x height samples with a shared pitch; 0 when
   they are equal.  Stores the MSE to *mse when mse is non-null. */
WV_API double wv_calc_psnr(const int16_t *a, const int16_t *b, int width, int height, int pitch, float *mse);
/* Converts count samples of three channels in place (R,G,B <-> Y,Cb,Cr).
   Returns count, or 0 (and changes nothing) for count <= 0 or a NULL row. */
WV_API int wv_rgb_to_ycbcr(int count, int16_t *c0, int16_t *c1, int16_t *c2);
WV_API int wv_ycbcr_to_rgb(int count, int16_t *c0, int16_t *c1, int16_t *c2);

/* ------------------------------------------------------------------ */
/* Channel analysis                                                     */
/* ------------------------------------------------------------------ */

/* One transform level's grid positions inside the real image, in storage
   order: element 0 is their count N, elements 1.. are plane offsets (the N
   inside positions first, then the rest of the grid). */
typedef int wv_index_list;

/* Analysis progress: called with the entry just made, the last entry number
   and the caller's user value.  The result is ignored. */
typedef int (*wv_progress_fn)(int step, int last_step, void *user);

typedef struct wv_cost {
    int bits;    /* exact length of the block code with q planes dropped */
    float error; /* estimated mean square error caused by dropping them */
} wv_cost;

typedef struct wv_block {
    int max_magnitude; /* largest |coefficient| of the block */
    int planes;        /* bit length of max_magnitude */
    int max_quantiser; /* largest number of planes the block may drop */
    int count;         /* coefficients coded for the block */
    int start;         /* index of its first coefficient */
    int best_bits;     /* work fields of the allocation */
    float best_error;
    int quantiser;
    wv_cost *costs; /* max_quantiser + 1 entries */
} wv_block;

typedef struct wv_channel {
    int width; /* padded width, a power of two */
    int real_width;
    int height; /* padded height */
    int real_height;
    int size;                    /* width * height */
    int levels;                  /* transform levels */
    int16_t *coefficients;       /* size coefficients in storage order */
    wv_index_list **index_lists; /* levels lists, coarsest first; shared */
    int bit_budget;              /* work fields of the allocation */
    float error_target;
    float best_error;
    int ll_count;    /* coefficients of the lowest band */
    int block_count; /* levels + 1 */
    wv_block *blocks;
} wv_channel;

/*
 * Analyses one padded plane (read only, copied).  mode > 0: no error tables
 * (lossless coding only); 0: exact error estimates; < 0: approximate ones.
 * shared_slot: NULL, or the address of the image's index-list array pointer:
 * used as it is when it holds an array, else filled with the new lists.
 * Returns NULL for a size below 1, a NULL plane, a padded side above 32768 or
 * exhausted memory.
 */
WV_API wv_channel *wv_init_channel(int real_width, int real_height, const int16_t *samples, int mode,
                                   wv_index_list ***shared_slot, wv_progress_fn progress, void *user);
/* Frees a channel; a non-zero free_lists also frees its (shared) index lists. */
WV_API void wv_done_channel(wv_channel *channel, int free_lists);

/* ------------------------------------------------------------------ */
/* Rate allocation                                                      */
/* ------------------------------------------------------------------ */

typedef struct wv_channel_request {
    wv_channel *channel; /* filled by the caller */
    float target;        /* target mode: largest MSE; budget mode: offset */
    int allotted;        /* budget mode bookkeeping, written by the library */
    int spare;
    int used;
} wv_channel_request;

typedef struct wv_block_setting {
    int planes;    /* the block's plane count */
    int quantiser; /* low planes dropped */
    int bits;      /* the block's code length with that quantiser */
} wv_block_setting;

typedef struct wv_channel_settings {
    wv_channel *channel; /* not owned */
    int bits;
    int ll_count;
    float error;
    int block_count;
    wv_block_setting *blocks;
} wv_channel_settings;

/*
 * Chooses every block's quantiser.  max_bits > 0: share this budget over all
 * channels (tolerance ends the balancing; target is each channel's offset);
 * max_bits <= 0: each channel the fewest bits within its target MSE.
 * count is 1..16; out receives count settings pointers (NULL where none).
 * Returns the total bits of the settings placed, 0 on failure.
 */
WV_API int wv_init_multi_channels(int max_bits, float tolerance, int count, wv_channel_request *requests,
                                  wv_channel_settings **out);
WV_API void wv_done_channel_settings(wv_channel_settings *settings);

/* ------------------------------------------------------------------ */
/* Encoder and decoder                                                  */
/* ------------------------------------------------------------------ */

/* Writes the ZEL stream of count (1..16) channels of equal geometry, after
   the caller's colour bit.  Returns the bits written, header included; 0 and
   nothing written when refused: a bad count, NULL settings or channels,
   channels whose sizes or block counts differ, or coefficients the format
   cannot hold (a magnitude of 2^15 or more, a quantiser above 15; samples
   far outside 8 bits lead there). */
WV_API int wv_encode_channels(int count, wv_channel_settings **settings, bit_file *f);

typedef struct wv_header {
    int channels;
    int width; /* padded; the pitch of decoded planes */
    int height;
    int real_width;
    int real_height;
    int block_count;
    int ll_count;
    int format_a;
    int format_b;
} wv_header;

typedef struct wv_decoded_channels {
    int channels;
    int width;
    int height;
    int real_width;
    int real_height;
    int block_count;
    int ll_count;
    int format_a;
    int format_b;
    int16_t **channel_samples; /* channels planes of width x height samples */
} wv_decoded_channels;

/* Reads a stream header (after the colour flag).  Returns header, or NULL. */
WV_API wv_header *wv_read_header(wv_header *header, bit_file *f);
/* Decodes a whole stream, halving the size reduction times.  Returns NULL for
   an invalid or inconsistent header, for pictures whose decoded planes would
   hold more than 2^30 samples in all (after the reduction), or for exhausted
   memory. */
WV_API wv_decoded_channels *wv_init_decode_channels(int reduction, bit_file *f);
WV_API void wv_done_decode_channels(wv_decoded_channels *channels);

#ifdef __cplusplus
}
#endif

#endif
