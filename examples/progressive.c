/*
 * progressive - shows how a ZEL picture sharpens as its file arrives.
 *
 *     progressive input.zel output-prefix
 *
 * Feeds the file to a zel_decoder 1 KB at a time, as a viewer receives it
 * over a network, and after every step writes the picture of everything
 * received so far: output-prefix001.pgm, output-prefix002.pgm, ... (.ppm for
 * three channels, .pam for other counts).
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zel.h>

#define STEP 1024

/* Writes a picture as PGM (1 channel), PPM (3) or PAM (any other count). */
static int write_picture(const char *name, const zel_picture *pic)
{
    FILE *f = fopen(name, "wb");
    int y, ok;

    if (!f) {
        fprintf(stderr, "progressive: cannot create %s: %s\n", name, strerror(errno));
        return 0;
    }
    if (pic->channels == 1 || pic->channels == 3)
        fprintf(f, "P%c\n%d %d\n255\n", pic->channels == 1 ? '5' : '6', pic->width, pic->height);
    else
        fprintf(f, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\n%sENDHDR\n", pic->width, pic->height, pic->channels,
                pic->channels == 4 ? "TUPLTYPE RGB_ALPHA\n" : "");
    for (y = 0; y < pic->height; y++)
        fwrite(pic->pixels + y * pic->stride, 1, (size_t)pic->width * pic->channels, f);
    ok = !ferror(f);
    if (fclose(f) != 0)
        ok = 0;
    if (!ok)
        fprintf(stderr, "progressive: cannot write %s: %s\n", name, strerror(errno));
    return ok;
}

int main(int argc, char **argv)
{
    FILE *in;
    zel_decoder *decoder;
    uint8_t chunk[STEP];
    size_t n;
    int step = 0, written = 0, failed = 0;

    if (argc != 3) {
        fprintf(stderr, "usage: progressive input.zel output-prefix\n"
                        "  writes the picture after every 1 KB of the file\n");
        return 2;
    }
    in = fopen(argv[1], "rb");
    if (!in) {
        fprintf(stderr, "progressive: cannot open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    decoder = zel_decoder_create(NULL);
    if (!decoder) {
        fprintf(stderr, "progressive: out of memory\n");
        fclose(in);
        return 1;
    }

    while (!failed && (n = fread(chunk, 1, sizeof chunk, in)) > 0) {
        zel_picture pic;
        zel_status status = zel_decoder_append(decoder, chunk, n);
        step++;
        if (status == ZEL_OK)
            status = zel_decoder_picture(decoder, &pic);
        if (status == ZEL_NEED_MORE_DATA)
            continue; /* the header is not complete yet */
        if (status != ZEL_OK) {
            fprintf(stderr, "progressive: %s: %s\n", argv[1], zel_status_text(status));
            failed = 1;
            break;
        }
        {
            char name[4096];
            const char *ext = pic.channels == 1 ? "pgm" : pic.channels == 3 ? "ppm" : "pam";
            snprintf(name, sizeof name, "%s%03d.%s", argv[2], step, ext);
            if (write_picture(name, &pic)) {
                printf("%s: %lu bytes, %d x %d\n", name, (unsigned long)zel_decoder_size(decoder), pic.width,
                       pic.height);
                written++;
            } else {
                failed = 1;
            }
        }
        zel_picture_free(&pic);
    }
    if (!failed && ferror(in)) {
        fprintf(stderr, "progressive: cannot read %s: %s\n", argv[1], strerror(errno));
        failed = 1;
    }
    if (!failed && written == 0) {
        fprintf(stderr, "progressive: %s: %s\n", argv[1], zel_status_text(ZEL_NEED_MORE_DATA));
        failed = 1;
    }
    fclose(in);
    zel_decoder_destroy(decoder);
    return failed ? 1 : 0;
}
