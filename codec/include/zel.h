/*
 * zel.h - ZEL pictures in one call: the image-level API of libwavelet.
 *
 * wavelet.h is the codec's low-level interface (padded planes of 16-bit
 * samples, the caller's colour bit, bit streams).  This header sits on top of
 * it and does what every program needs around it: padding to powers of two,
 * the colour flag, RGB <-> YCbCr, clamping, index lists shared by the channels,
 * and a status for every outcome.  A stream made here is byte for byte what
 * zeltool writes for the same planes and settings; a picture decoded here has
 * the pixels of zeltool's decoded channel files.
 *
 * Conventions
 *  - Every function is reentrant; the library keeps no global state.  One
 *    zel_decoder is used by one thread at a time.
 *  - Pictures are 1..16 interleaved 8-bit channels, 1..32768 pixels a side,
 *    rows `stride` bytes apart (stride >= width * channels).
 *  - Memory the library hands out (streams, pixels) is freed with zel_free or
 *    zel_picture_free.
 *  - The stream has no signature: its first bit is the colour flag, the magic
 *    "=z=" follows at bit 1 (see docs/format.md).
 *
 * Encoding a packed RGB picture to at most 20000 bytes:
 *
 *     zel_image pic = { width, height, 3, width * 3, pixels };
 *     zel_encode_options opt;
 *     zel_encode_options_init(&opt);
 *     opt.max_bytes = 20000;
 *     uint8_t *data; size_t size;
 *     if (zel_encode(&pic, &opt, &data, &size) == ZEL_OK) {
 *         fwrite(data, 1, size, out);
 *         zel_free(data);
 *     }
 *
 * Decoding, at half size:
 *
 *     zel_decode_options dopt;
 *     zel_decode_options_init(&dopt);
 *     dopt.reduction = 1;
 *     zel_picture out;
 *     zel_status s = zel_decode(data, size, &dopt, &out);
 *     if (s != ZEL_OK) fprintf(stderr, "%s\n", zel_status_text(s));
 *     else { ... out.pixels, out.stride ...; zel_picture_free(&out); }
 *
 * Incremental decoding, as a viewer receives a file:
 *
 *     zel_decoder *dec = zel_decoder_create(NULL);
 *     while ((n = receive(buf, sizeof buf)) > 0) {
 *         zel_decoder_append(dec, buf, n);
 *         if (zel_decoder_picture(dec, &out) == ZEL_OK) { show(&out); zel_picture_free(&out); }
 *     }
 *     zel_decoder_destroy(dec);
 */
#ifndef ZEL_H
#define ZEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(WV_BUILDING_LIBRARY)
#define ZEL_API __attribute__((visibility("default")))
#else
#define ZEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The project version, e.g. "2.7.0". */
ZEL_API const char *zel_version(void);

typedef enum zel_status {
    ZEL_OK = 0,
    ZEL_NEED_MORE_DATA,   /* the data ends inside the header */
    ZEL_INVALID_ARGUMENT, /* a null pointer, a size or option out of range */
    ZEL_INVALID_STREAM,   /* not a ZEL stream, or a header the encoder never writes */
    ZEL_TOO_LARGE,        /* above max_samples, or more than a record can hold */
    ZEL_OUT_OF_MEMORY,
    ZEL_CANNOT_MEET_TARGET, /* no allocation meets the budget, size or targets */
    ZEL_CANCELLED           /* the progress callback asked to stop */
} zel_status;

typedef enum zel_kernels {
    ZEL_KERNELS_BEST = 0, /* the fastest this processor runs (the default) */
    ZEL_KERNELS_PORTABLE, /* the fast ones every processor runs */
    ZEL_KERNELS_PLAIN     /* the plain references, for comparisons */
} zel_kernels;

/* Which kernels the library uses, for the whole program; streams and pixels
   are the same with every choice.  Only before the first encode or decode:
   afterwards, or for an unknown value, ZEL_INVALID_ARGUMENT and nothing
   changes.  The environment narrows the choice further, a seam for tests:
   ZEL_DSP=plain or portable, ZEL_CPU_MASK=<the kernel flags to allow>. */
ZEL_API zel_status zel_select_kernels(zel_kernels kernels);

/* A short English text for a status ("invalid ZEL stream"); never NULL. */
ZEL_API const char *zel_status_text(zel_status status);

typedef struct zel_picture {
    int width, height; /* pixels, 1..32768 */
    int channels;      /* interleaved 8-bit channels, 1..16 */
    ptrdiff_t stride;  /* bytes from one row to the next, >= width * channels */
    uint8_t *pixels;
} zel_picture;

/* A picture to encode, which the library only reads: the fields of
   zel_picture with const pixels, so a read-only buffer (or a decoded
   zel_picture's pixels) is passed as it is. */
typedef struct zel_image {
    int width, height;
    int channels;
    ptrdiff_t stride;
    const uint8_t *pixels;
} zel_image;

/* Frees pixels that the library allocated and clears the record; NULL and an
   empty record do nothing. */
ZEL_API void zel_picture_free(zel_picture *picture);
/* Frees a stream returned by zel_encode; NULL does nothing. */
ZEL_API void zel_free(void *data);

/* ------------------------------------------------------------------ */
/* Encoding                                                             */
/* ------------------------------------------------------------------ */

typedef enum zel_colour {
    ZEL_COLOUR_AUTO = 0, /* YCbCr for 3 or 4 channels when coding is lossy;
                            none when it is lossless (no budget, size or target),
                            since the conversion is not exactly reversible */
    ZEL_COLOUR_YCBCR,    /* channels 0..2 are R, G, B, coded as Y, Cb, Cr */
    ZEL_COLOUR_NONE      /* every channel coded as it is */
} zel_colour;

/* Options records begin with their size, which zel_encode_options_init and
   zel_decode_options_init set from the caller's own sizeof (they are macros
   over the exported _sized functions, which bindings from other languages
   call with their record's size): a library with more fields reads a caller built
   against fewer correctly, the missing ones taking their defaults, and writes
   no byte beyond the caller's record.  Always start from _init; a size the
   library cannot read (0, or larger than its own) is ZEL_INVALID_ARGUMENT. */
typedef struct zel_encode_options {
    size_t size; /* sizeof(zel_encode_options), set by _init */
    /* Rate: at most one of budget_bits and max_bytes; neither, with no
       targets, codes without loss. */
    int64_t budget_bits; /* bits of all channels' blocks, as zeltool -bits;
                            the header (55 or 87 bits) comes on top */
    int64_t max_bytes;   /* the whole stream fits in this many bytes: the largest
                            budget that fits is used */
    /* Per-channel error targets as coded (after any YCbCr conversion), as
       zeltool -mse / -psnr; 0 = none.  psnr[k] wins over mse[k] when both are
       set.  With a budget they are the balancing offsets, as in zeltool. */
    float mse[16];
    float psnr[16];
    /* Quality of the picture as zel_decode gives it back: the smallest stream
       found whose MSE over all samples of all channels is at most target_mse,
       or whose PSNR is at least target_psnr (which wins when both are set).
       With alpha (2 or 4 channels) the colour (or grey) channels keep the
       promise and alpha keeps it on its own.  Searched with each try decoded
       and measured, on channels analysed once.  Excludes budget_bits,
       max_bytes and mse/psnr.  Where YCbCr rounds more than the target allows
       (ZEL_COLOUR_AUTO), effort 0 codes without loss, efforts 1..9 code the
       channels without YCbCr.  0 = none. */
    double target_psnr;
    double target_mse;
    zel_colour colour;
    int approximate; /* non-zero: the faster approximate error estimate */
    int threads;     /* channels analysed and coded on up to this many
                        threads (0 or 1: the caller's); threads beyond
                        one per channel transform, estimate and code
                        inside the channels.  The stream is the same */
    /* Called with the percentage done (0..100), rising, one call at a time
       (from the analysis threads when threads > 1); a non-zero return stops
       the encode with ZEL_CANCELLED.  NULL: none. */
    int (*progress)(void *progress_user, int percent);
    void *progress_user;
    /* Picture quality 1..100, the one knob of every writer: the promise of
       target_psnr = zel_quality_psnr(quality), 100 = without loss.  Excludes
       every other rate setting.  0 = not used. */
    int quality;
    /* How hard the encoder works for a smaller stream: 0 is the defined
       encoder (byte for byte what zeltool writes for the same settings);
       1..9 choose every detail coefficient's coded value and one trade-off
       of error against bits for all blocks of all channels, for budgets,
       sizes and picture targets (lossless coding and per-channel mse/psnr
       are the defined encoder's at every effort).  With a budget or size,
       efforts 1..9 fill it: at least 98.5 % of it whenever the lossless
       stream is larger, and the lossless stream where it fits
       (ZEL_COLOUR_AUTO drops YCbCr near lossless for that).  The levels
       differ in how hard the search for the trade-off works:
         1-2  4 search steps, a budget used to 98.5 %
         3-4  6 steps, 99 %, and the choices also fill the defined
              encoder's quantisers for 1.25 x the budget
         5-6  6 steps, 99 %, the defined quantisers for 1.25 and 1.1 x,
              and above 46 dB the colour channels without YCbCr compete
              (5 is the default: more effort stops paying here)
         7-8  10 steps, 99.5 %, the defined quantisers for 1.5 x too, a
              richer stream cut to the budget; candidates compared by
              decoding
         9    14 steps, 99.8 %
       No effort gives less than effort 0: where the defined encoder's
       stream (or, short of a budget, a richer one of its own cut to it) is
       the better picture at a budget, or the smaller stream that keeps a
       picture target, it is returned.  Every effort writes an ordinary
       stream that every decoder reads, the same bytes for any thread
       count. */
    int effort;
} zel_encode_options;

#define ZEL_DEFAULT_QUALITY 75 /* 40 dB */
#define ZEL_DEFAULT_EFFORT 5

/* Defaults: lossless, ZEL_COLOUR_AUTO, exact estimate, one thread, no
   progress, ZEL_DEFAULT_EFFORT. */
ZEL_API void zel_encode_options_init_sized(zel_encode_options *options, size_t size);
#define zel_encode_options_init(options) zel_encode_options_init_sized((options), sizeof *(options))

/* The PSNR in dB that quality 1..99 promises on the decoded picture:
   10 + 0.4 x quality (75: 40 dB, 90: 46 dB); 0 for 100 (without loss);
   -1 outside 1..100. */
ZEL_API double zel_quality_psnr(int quality);

/* The stream size that bpp bits per pixel (all channels together) give a
   width x height picture, as max_bytes: floor(bpp x width x height / 8);
   0 where that is below one byte, above 2^60 or not a number. */
ZEL_API int64_t zel_bpp_bytes(double bpp, int width, int height);

/* Whether zel_encode codes channels 0..2 as YCbCr with these options for a
   picture of this many channels (1 or 0; -1 for options it refuses to read).
   ZEL_COLOUR_AUTO: for 3 or 4 channels when the coding is lossy (a budget, a
   size, targets, a picture target or quality below 100).  A picture target
   that YCbCr's own rounding cannot keep is then coded without loss. */
ZEL_API int zel_codes_ycbcr(const zel_encode_options *options, int channels);

/*
 * Encodes a picture.  options NULL: the defaults.  On ZEL_OK
 * *data holds the stream (free it with zel_free) and *size its length in
 * bytes; on failure *data is NULL and *size 0.
 * Statuses: ZEL_INVALID_ARGUMENT (null pointers, sizes, stride, a negative
 * budget, budget and size both set, YCbCr with fewer than 3 channels, a
 * picture target beside another rate), ZEL_CANNOT_MEET_TARGET,
 * ZEL_OUT_OF_MEMORY, ZEL_CANCELLED.
 */
ZEL_API zel_status zel_encode(const zel_image *in, const zel_encode_options *options, uint8_t **data, size_t *size);

/* ------------------------------------------------------------------ */
/* Decoding                                                             */
/* ------------------------------------------------------------------ */

typedef struct zel_info {
    int width, height; /* the picture's real size */
    int channels;      /* 1..16 */
    int ycbcr;         /* the colour flag: channels 0..2 hold Y, Cb, Cr */
    int levels;        /* transform levels: reductions 0..levels - 1 are real */
    int padded_width;  /* the coded planes' sizes, powers of two */
    int padded_height;
    int header_bits; /* the colour bit and the header: 55 or 87 */
    int complete;    /* 1: every block of every channel is in the data;
                        0: the data ends inside a block (a cut file);
                        -1: not known, the call read the header only
                        (zel_read_info, zel_decoder_info) */
} zel_info;

/* Reads the header only.  ZEL_NEED_MORE_DATA when size ends inside it (and
   what there is could be a ZEL header), ZEL_INVALID_STREAM otherwise. */
ZEL_API zel_status zel_read_info(const uint8_t *data, size_t size, zel_info *info);

/* Where one block of one channel lies in a stream. */
typedef struct zel_block_layout {
    int block; /* 0: the lowest band; 1..: detail levels, coarsest first */
    int channel;
    int level;          /* the transform level of its details (1 the finest);
                           0 for the lowest band */
    int coefficients;   /* coded in the block */
    int planes;         /* bit planes of its largest magnitude (0: all 0) */
    int quantiser;      /* low planes the encoder dropped */
    int64_t bit_offset; /* its first bit, from the stream's first (the colour bit) */
    int64_t bits;       /* its code's length; for a cut block the bits there are */
    int whole;          /* 1: its whole code is in the data */
} zel_block_layout;

typedef struct zel_layout {
    zel_info info;            /* info.complete is 0 or 1 */
    int count;                /* info.channels x blocks per channel */
    zel_block_layout *blocks; /* count entries in stream order: block 0 of every
                                 channel, then block 1, ...; after the first cut
                                 block the rest start at the data's end with 0
                                 bits */
    int64_t end_bit;          /* where the last whole block ends */
    int64_t data_bits;        /* size x 8 */
} zel_layout;

/* Reads where every block of a stream, or of any prefix of one, begins and
   ends, without building a picture (the blocks are read as the decoder reads
   them).  Free the result with zel_layout_free.  Statuses as zel_read_info,
   and ZEL_OUT_OF_MEMORY; on failure *layout is cleared. */
ZEL_API zel_status zel_read_layout(const uint8_t *data, size_t size, zel_layout *layout);
/* Frees the blocks and clears the record; NULL does nothing. */
ZEL_API void zel_layout_free(zel_layout *layout);

typedef struct zel_decode_options {
    size_t size;                 /* sizeof(zel_decode_options), set by _init */
    int64_t max_bits;            /* decode only the first bits (colour bit included), as
                                    zeltool -db; 0 = all */
    int reduction;               /* halve the size this many times, as zeltool -dr
                                    (limited to what the stream has) */
    int64_t max_samples;         /* refuse pictures of more decoded samples (padded width
                                    x padded height x channels, after the reduction)
                                    with ZEL_TOO_LARGE before allocating; pictures
                                    whose decoding would take more than 5 GiB are
                                    refused in any case */
    int64_t max_picture_samples; /* refuse pictures of more samples (real
                            width x height x channels, after the reduction)
                            with ZEL_TOO_LARGE before allocating; 0 = no
                            limit */
    int threads;                 /* placement, inverse transform, colour and pixels in
                                    pieces on up to this many threads (0 or 1: the
                                    caller's only; one per 2^17 pixels at most); the
                                    blocks are read in order.  The pixels are the same
                                    for every count */
    int format;                  /* the pixels' layout: a zel_format, with
                                    ZEL_PREMULTIPLIED or'ed in where it has alpha;
                                    0 = ZEL_FORMAT_AS_CODED */
    int tight_planes;            /* non-zero (the default): refuse with
                                    ZEL_INVALID_STREAM a header whose planes are
                                    larger than the picture needs
                                    (zel_planes_tight), which no encoder writes
                                    and which can cost thousands of times what
                                    the picture holds.  0: such streams are read
                                    as the format allows */
    zel_info *info;              /* when not NULL, a successful zel_decode or
                                    zel_decode_into fills it as zel_read_info does,
                                    with complete from the decode's own read: 1 every
                                    block was whole in the bits decoded (the data, or
                                    max_bits of it), 0 the data ended inside one, -1
                                    not known (a reduction skipped the finest blocks
                                    and none before them was cut).  zel_decoder keeps
                                    no pointer: it ignores this field */
} zel_decode_options;

/* Layouts of decoded pixels.  The stream's channels are read as every viewer
   shows them: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA, 5..16 the first three
   as RGB (opaque). */
typedef enum zel_format {
    ZEL_FORMAT_AS_CODED = 0, /* every channel of the stream, RGB where YCbCr was coded */
    ZEL_FORMAT_GREY,         /* 1 byte; colour by its luma, (19595 R + 38470 G +
                                7471 B + 32768) >> 16 */
    ZEL_FORMAT_GREY_ALPHA,   /* 2 bytes */
    ZEL_FORMAT_RGB,          /* 3 bytes; grey repeated */
    ZEL_FORMAT_RGBA,         /* 4 bytes; alpha 255 where the stream has none */
    ZEL_FORMAT_BGRA          /* 4 bytes, as Cairo, Qt and Windows keep them in memory */
} zel_format;
/* Or'ed into a format with alpha: colour multiplied by alpha,
   (c x a + 127) / 255. */
#define ZEL_PREMULTIPLIED 0x100

/* The default of max_picture_samples, shared by every front end: 2^28
   samples, e.g. 16384 x 16384 grey or 9459 x 9459 RGB. */
#define ZEL_DEFAULT_MAX_SAMPLES (INT64_C(1) << 28)

/* 1 when the header's planes are the smallest powers of two that hold the
   picture, as every encoder makes them; 0 otherwise (and for NULL). */
ZEL_API int zel_planes_tight(const zel_info *info);

/* Defaults: all bits, full size, ZEL_DEFAULT_MAX_SAMPLES and the library's
   limit, tight planes.  A record shorter than this library's (an older
   caller) gets these defaults for the fields it lacks. */
ZEL_API void zel_decode_options_init_sized(zel_decode_options *options, size_t size);
#define zel_decode_options_init(options) zel_decode_options_init_sized((options), sizeof *(options))

/*
 * Decodes a stream (or any prefix of one) into a new interleaved picture of
 * the real size after the reduction (stride = width * channels of the
 * format): YCbCr turned back into RGB where flagged, samples clamped to
 * 0..255.  options NULL: the defaults.  Free the pixels with
 * zel_picture_free.  On failure *out is cleared.  An unknown format is
 * ZEL_INVALID_ARGUMENT; a stream that the decoder cannot read is
 * ZEL_INVALID_STREAM, memory it cannot have ZEL_OUT_OF_MEMORY.
 */
ZEL_API zel_status zel_decode(const uint8_t *data, size_t size, const zel_decode_options *options, zel_picture *out);

/* The picture zel_decode would give with these options, from the header
   alone: width, height, channels (of the format) and stride = width x
   channels; pixels NULL.  The checks and statuses of zel_decode before it
   decodes. */
ZEL_API zel_status zel_decoded_shape(const uint8_t *data, size_t size, const zel_decode_options *options,
                                     zel_picture *shape);

/* zel_decode into the caller's memory: buffer_size bytes at pixels, rows stride
   bytes apart (stride >= width x channels of zel_decoded_shape).
   ZEL_INVALID_ARGUMENT, with nothing written, when the picture does not fit;
   otherwise every pixel of the picture is written and nothing else.  shape,
   when not NULL, receives what zel_decoded_shape gives (pixels NULL: the
   memory stays the caller's). */
ZEL_API zel_status zel_decode_into(const uint8_t *data, size_t size, const zel_decode_options *options, uint8_t *pixels,
                                   ptrdiff_t stride, size_t buffer_size, zel_picture *shape);

/* Incremental decoding: bytes are appended as they arrive; a picture can be
   asked for at any time and equals zel_decode of what was appended so far. */
typedef struct zel_decoder zel_decoder;

/* options NULL: the defaults (copied).  NULL on exhausted memory or options
   of a size the library cannot read. */
ZEL_API zel_decoder *zel_decoder_create(const zel_decode_options *options);
/* Appends bytes (copied).  ZEL_INVALID_STREAM as soon as the data can no
   longer be a ZEL stream (or, unless tight_planes is 0, its header has larger
   planes); ZEL_OUT_OF_MEMORY. */
ZEL_API zel_status zel_decoder_append(zel_decoder *decoder, const uint8_t *data, size_t size);
/* The header, once enough has arrived (ZEL_NEED_MORE_DATA before). */
ZEL_API zel_status zel_decoder_info(zel_decoder *decoder, zel_info *info);
/* The picture of everything appended so far; as zel_decode.  Blocks that
   were whole at an earlier picture (or zel_decoder_advance) are not decoded
   again: a picture costs the blocks that arrived since, placement and the
   inverse transform.  The kept blocks take about the memory of a picture's
   planes again; with threads > 1, max_bits, or a picture whose kept blocks
   would pass the decoder's memory budget, it is zel_decode. */
ZEL_API zel_status zel_decoder_picture(zel_decoder *decoder, zel_picture *out);
/* Options for the pictures from now on (a reduction, a format; info is not
   kept, as at zel_decoder_create); the blocks decoded so far stay.
   ZEL_INVALID_ARGUMENT for options of a size the library cannot read. */
ZEL_API zel_status zel_decoder_set_options(zel_decoder *decoder, const zel_decode_options *options);
/* Decodes ahead of the next picture the blocks whole in what has arrived
   (at the options' reduction), so that the picture at the end of a
   download costs little more than its last blocks.  A block that turns out
   cut is tried again when more data has come, going on from where the last
   try found the data's end (its bit planes only).  The statuses of
   zel_decode's checks (ZEL_NEED_MORE_DATA before the header is in). */
ZEL_API zel_status zel_decoder_advance(zel_decoder *decoder);
/* Bytes appended so far. */
ZEL_API size_t zel_decoder_size(const zel_decoder *decoder);
/* NULL does nothing. */
ZEL_API void zel_decoder_destroy(zel_decoder *decoder);

/* The progressive schedule, one rule for every viewer that shows a stream as
   it arrives.  A viewer fills in what it knows and asks zel_decode_wait:
   - a first picture once the lowest band of every channel is in (from the
     layout, zel_read_layout), or where the blocks are not known once 128
     bytes follow the header;
   - then one whenever a level's blocks are whole in every channel, and
     inside a long block whenever the data has grown by a quarter (at least
     4096 bytes);
   - decoding takes at most a quarter of a core: after a decode that took t
     the next waits 3t (not asked of the first and the last picture);
   - a decode that would take longer than the rest of the stream needs to
     arrive is left out (the last picture comes sooner);
   - the last picture when the stream has ended, whatever it costs. */
typedef struct zel_schedule {
    size_t size;                /* sizeof(zel_schedule), set by _init */
    uint64_t bytes;             /* bytes received that the next picture would use */
    uint64_t decoded_bits;      /* bits of the picture shown; 0: none yet */
    double elapsed;             /* seconds since the decode of that picture ended */
    double decode_seconds;      /* how long that decode took */
    int finished;               /* the stream has ended (or stopped): the last picture */
    int header_bits;            /* zel_info.header_bits; 0: the longest a header has */
    int levels_whole;           /* leading blocks whole in every channel; -1: not known */
    int shown_levels_whole;     /* the same when the picture shown was decoded */
    int resized;                /* the picture shown no longer fits (a larger size is
                                   wanted): due whatever has arrived, cost allowing */
    double rest_seconds;        /* how long the rest of the stream needs; 0: not known */
    double next_decode_seconds; /* how long the next decode should take; 0: not known */
} zel_schedule;

/* Nothing shown, nothing known: every field 0 but levels_whole = -1. */
ZEL_API void zel_schedule_init_sized(zel_schedule *schedule, size_t size);
#define zel_schedule_init(schedule) zel_schedule_init_sized((schedule), sizeof *(schedule))

/* When the next picture is due: 0 now, more than 0 in that many seconds (ask
   again then), less than 0 not yet (ask again when more data has come).  A
   NULL schedule or one of a size the library cannot read is never due. */
ZEL_API double zel_decode_wait(const zel_schedule *schedule);

/* zel_decode_wait() == 0 for a viewer that knows no blocks: 1 when a
   picture is due now.  `bytes` received, the last picture of the first
   `decoded_bits` bits (0: none yet) ended `elapsed` seconds ago after a
   decode of `decode_seconds`. */
ZEL_API int zel_decode_due(uint64_t bytes, uint64_t decoded_bits, double elapsed, double decode_seconds, int finished);

#ifdef __cplusplus
}
#endif

#endif
