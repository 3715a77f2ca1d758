/* The public headers compile as plain C99, zel.h on its own (it comes
   first), and every export links from C. */
#include "zel.h"

#include <stdlib.h>
#include <string.h>

#include "wavelet.h"

/* C lets a function pointer be converted to another function pointer type and back, so one array
   type can hold exports with different signatures. Nothing is called through it. */
typedef void (*any_fn)(void);

/* Every export, by its C name. */
static const any_fn exports[] = {
    (any_fn)bit_open,
    (any_fn)bit_read,
    (any_fn)bit_read1,
    (any_fn)bit_write,
    (any_fn)bit_write0,
    (any_fn)bit_close,
    (any_fn)wv_log2i,
    (any_fn)wv_mse_to_psnr,
    (any_fn)wv_psnr_to_mse,
    (any_fn)wv_calc_psnr,
    (any_fn)wv_rgb_to_ycbcr,
    (any_fn)wv_ycbcr_to_rgb,
    (any_fn)wv_init_channel,
    (any_fn)wv_done_channel,
    (any_fn)wv_init_multi_channels,
    (any_fn)wv_done_channel_settings,
    (any_fn)wv_encode_channels,
    (any_fn)wv_read_header,
    (any_fn)wv_init_decode_channels,
    (any_fn)wv_done_decode_channels,
};

/* Returns a different code for the step that failed, 1 to 10, and 0 when the whole run held, so
   the exit status alone tells where it stopped. */
int main(void)
{
    enum { W = 8, H = 8 };
    int16_t plane[W * H];
    wv_channel *ch;
    wv_channel_request req;
    wv_channel_settings *set = NULL;
    bit_file *f;
    unsigned char *buf = NULL;
    wv_decoded_channels *d;
    wv_header header;
    int bits, i, ok = 1;

    /* Storing the addresses already makes the linker resolve each name; the loop makes the table
       used at run time as well. */
    for (i = 0; i < (int)(sizeof exports / sizeof exports[0]); i++)
        if (!exports[i])
            return 1;

    /* Gives a repeatable pattern within 0..255: sample 7 is 259 % 256 = 3. */
    for (i = 0; i < W * H; i++)
        plane[i] = (int16_t)((i * 37) % 256);
    ch = wv_init_channel(W, H, plane, 1, NULL, NULL, NULL);
    if (!ch)
        return 2;
    memset(&req, 0, sizeof req);
    req.channel = ch;
    req.target = 0.0f;
    if (wv_init_multi_channels(0, 0.0f, 1, &req, &set) < 1)
        return 3;

    f = bit_open(NULL, "wm", 0);
    if (!f)
        return 4;
    /* One zero bit goes in front of the coded channels, so the header starts at bit 1. Both
       readers below have to consume that bit first. */
    bit_write(0, 1, f);
    if (wv_encode_channels(1, &set, f) < 1)
        return 5;
    bits = bit_close(f, &buf);

    f = bit_open(buf, "rm", bits);
    if (!f || bit_read1(f) != 0 || !wv_read_header(&header, f) || header.width != W)
        return 6;
    bit_close(f, NULL);

    /* The header pass moved its own reader on, so decoding opens the same buffer again from the
       first bit. */
    f = bit_open(buf, "rm", bits);
    bit_read(1, f);
    d = wv_init_decode_channels(0, f);
    bit_close(f, buf); /* hands the buffer back */
    if (!d)
        return 7;
    /* Compared before the releases below, while the decoded samples still exist. */
    ok = d->width == W && d->height == H && memcmp(d->channel_samples[0], plane, sizeof plane) == 0;

    wv_done_decode_channels(d);
    wv_done_channel_settings(set);
    wv_done_channel(ch, 1);
    if (!ok)
        return 8;

    /* Read-only pixels go to the encoder as they are, without a cast. */
    {
        static const uint8_t grey[W * H] = {1, 2, 3, 250};
        const zel_image in = {W, H, 1, W, grey};
        zel_picture out;
        uint8_t *data = NULL;
        size_t size = 0;
        if (zel_encode(&in, NULL, &data, &size) != ZEL_OK)
            return 9;
        ok = zel_decode(data, size, NULL, &out) == ZEL_OK && memcmp(out.pixels, grey, sizeof grey) == 0;
        zel_free(data);
        zel_picture_free(&out);
    }
    return ok ? 0 : 10;
}
