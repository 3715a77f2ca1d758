/*
 * encode - codes a PGM or PPM picture (8 bits per sample) as a ZEL stream.
 *
 *     encode input.ppm output.zel [bytes]
 *
 * With a size, the whole stream fits in that many bytes; without one (or 0)
 * the picture is coded without loss.  Colour pictures are coded as YCbCr
 * when the coding is lossy.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zel.h>

/* Skips blanks and # comments, then reads one decimal number of the header. */
static int read_number(FILE *f, long *value)
{
    int c = fgetc(f);
    for (;;) {
        while (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            c = fgetc(f);
        if (c != '#')
            break;
        while (c != '\n' && c != EOF)
            c = fgetc(f);
    }
    if (c < '0' || c > '9')
        return 0;
    *value = 0;
    while (c >= '0' && c <= '9') {
        if (*value > 1000000)
            return 0;
        *value = *value * 10 + (c - '0');
        c = fgetc(f);
    }
    /* One blank ends the number; after the last one the samples begin. */
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/* Loads a binary PGM (P5, grey) or PPM (P6, RGB) with a maximum value of 255. */
static int load_picture(const char *name, zel_picture *pic)
{
    FILE *f = fopen(name, "rb");
    char magic[2];
    long width, height, maxval;
    size_t size;

    if (!f) {
        fprintf(stderr, "encode: cannot open %s: %s\n", name, strerror(errno));
        return 0;
    }
    if (fread(magic, 1, 2, f) != 2 || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6')) {
        fprintf(stderr, "encode: %s is not a binary PGM or PPM picture\n", name);
        fclose(f);
        return 0;
    }
    if (!read_number(f, &width) || !read_number(f, &height) || !read_number(f, &maxval)) {
        fprintf(stderr, "encode: %s: damaged header\n", name);
        fclose(f);
        return 0;
    }
    if (maxval != 255 || width < 1 || height < 1 || width > 32768 || height > 32768) {
        fprintf(stderr, "encode: %s: only 8-bit pictures of 1 to 32768 pixels a side\n", name);
        fclose(f);
        return 0;
    }
    pic->width = (int)width;
    pic->height = (int)height;
    pic->channels = magic[1] == '5' ? 1 : 3;
    pic->stride = (ptrdiff_t)width * pic->channels;
    size = (size_t)pic->stride * (size_t)height;
    pic->pixels = malloc(size);
    if (!pic->pixels) {
        fprintf(stderr, "encode: %s: out of memory\n", name);
        fclose(f);
        return 0;
    }
    if (fread(pic->pixels, 1, size, f) != size) {
        fprintf(stderr, "encode: %s: the picture data is cut short\n", name);
        free(pic->pixels);
        fclose(f);
        return 0;
    }
    fclose(f);
    return 1;
}

int main(int argc, char **argv)
{
    zel_picture pic; /* owns the pixels it reads */
    zel_image in;
    zel_encode_options options;
    zel_status status;
    uint8_t *data;
    size_t size;
    FILE *out;
    char *end = NULL;

    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: encode input.pgm|input.ppm output.zel [bytes]\n"
                        "  bytes: the largest stream size; none or 0 codes without loss\n");
        return 2;
    }
    zel_encode_options_init(&options);
    if (argc == 4) {
        errno = 0;
        options.max_bytes = strtoll(argv[3], &end, 10);
        if (errno || *end || end == argv[3] || options.max_bytes < 0) {
            fprintf(stderr, "encode: the size must be a number of bytes, not \"%s\"\n", argv[3]);
            return 2;
        }
    }
    if (!load_picture(argv[1], &pic))
        return 1;

    in.width = pic.width;
    in.height = pic.height;
    in.channels = pic.channels;
    in.stride = pic.stride;
    in.pixels = pic.pixels;
    status = zel_encode(&in, &options, &data, &size);
    free(pic.pixels);
    if (status != ZEL_OK) {
        fprintf(stderr, "encode: %s: %s\n", argv[1], zel_status_text(status));
        return 1;
    }

    out = fopen(argv[2], "wb");
    if (!out) {
        fprintf(stderr, "encode: cannot create %s: %s\n", argv[2], strerror(errno));
        zel_free(data);
        return 1;
    }
    if (fwrite(data, 1, size, out) != size || fclose(out) != 0) {
        fprintf(stderr, "encode: cannot write %s: %s\n", argv[2], strerror(errno));
        zel_free(data);
        return 1;
    }
    printf("%s: %d x %d, %d channel%s, %lu bytes\n", argv[2], pic.width, pic.height, pic.channels,
           pic.channels == 1 ? "" : "s", (unsigned long)size);
    zel_free(data);
    return 0;
}
