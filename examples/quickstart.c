/*
 * quickstart - the image-level API in one page: codes a picture made in
 * memory to at most 3000 bytes, reads the header back, decodes the stream at
 * half size, and decodes its first half incrementally, as a viewer would.
 */
#include <stdio.h>
#include <stdlib.h>

#include <zel.h>

int main(void)
{
    enum { W = 320, H = 200 };
    zel_image pic;
    zel_picture half, early;
    uint8_t *rgb;
    zel_encode_options eopt;
    zel_decode_options dopt;
    zel_info info;
    zel_decoder *decoder;
    zel_status s;
    uint8_t *data;
    size_t size;
    int x, y;

    /* A packed RGB picture: a colour gradient with a pattern. */
    pic.width = W;
    pic.height = H;
    pic.channels = 3;
    pic.stride = W * 3;
    pic.pixels = rgb = malloc((size_t)W * H * 3);
    if (!rgb)
        return 1;
    for (y = 0; y < H; y++)
        for (x = 0; x < W; x++) {
            uint8_t *p = rgb + y * pic.stride + x * 3;
            p[0] = (uint8_t)(x * 255 / (W - 1));
            p[1] = (uint8_t)(y * 255 / (H - 1));
            p[2] = (uint8_t)(((x / 16 + y / 16) & 1) ? 200 : 40);
        }

    /* Encoding: the whole stream fits in 3000 bytes. */
    zel_encode_options_init(&eopt);
    eopt.max_bytes = 3000;
    s = zel_encode(&pic, &eopt, &data, &size);
    free(rgb);
    if (s != ZEL_OK) {
        fprintf(stderr, "quickstart: encode: %s\n", zel_status_text(s));
        return 1;
    }

    /* The header alone. */
    s = zel_read_info(data, size, &info);
    if (s != ZEL_OK) {
        fprintf(stderr, "quickstart: read_info: %s\n", zel_status_text(s));
        zel_free(data);
        return 1;
    }
    printf("zel %s: %d x %d, %d channels%s, %lu bytes\n", zel_version(), info.width, info.height, info.channels,
           info.ycbcr ? " as YCbCr" : "", (unsigned long)size);

    /* Decoding at half size. */
    zel_decode_options_init(&dopt);
    dopt.reduction = 1;
    s = zel_decode(data, size, &dopt, &half);
    if (s != ZEL_OK) {
        fprintf(stderr, "quickstart: decode: %s\n", zel_status_text(s));
        zel_free(data);
        return 1;
    }
    printf("half size: %d x %d\n", half.width, half.height);
    zel_picture_free(&half);

    /* Incremental decoding: the picture of the first half of the stream. */
    decoder = zel_decoder_create(NULL);
    if (!decoder) {
        zel_free(data);
        return 1;
    }
    s = zel_decoder_append(decoder, data, size / 2);
    if (s == ZEL_OK)
        s = zel_decoder_picture(decoder, &early);
    if (s != ZEL_OK) {
        fprintf(stderr, "quickstart: decoder: %s\n", zel_status_text(s));
        zel_decoder_destroy(decoder);
        zel_free(data);
        return 1;
    }
    printf("from %lu bytes: %d x %d\n", (unsigned long)zel_decoder_size(decoder), early.width, early.height);
    zel_picture_free(&early);
    zel_decoder_destroy(decoder);
    zel_free(data);
    return 0;
}
