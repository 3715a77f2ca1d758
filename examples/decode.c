/*
 * decode - decodes a ZEL file, or the first bytes of one, into a picture.
 *
 *     decode [-p bytes] [-r reduction] input.zel output.pnm
 *
 * -p decodes only the first bytes of the file (any prefix of a ZEL stream is
 * a complete, coarser picture); -r halves the size that many times.
 * One channel is written as PGM, three as PPM, other counts as PAM.
 */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zel.h>

/* Reads a whole file into memory. */
static uint8_t *read_file(const char *name, size_t *size)
{
    FILE *f = fopen(name, "rb");
    uint8_t *data = NULL;
    size_t used = 0, capacity = 0;

    if (!f) {
        fprintf(stderr, "decode: cannot open %s: %s\n", name, strerror(errno));
        return NULL;
    }
    for (;;) {
        if (used == capacity) {
            uint8_t *grown = realloc(data, capacity ? capacity * 2 : 65536);
            if (!grown) {
                fprintf(stderr, "decode: %s: out of memory\n", name);
                free(data);
                fclose(f);
                return NULL;
            }
            data = grown;
            capacity = capacity ? capacity * 2 : 65536;
        }
        used += fread(data + used, 1, capacity - used, f);
        if (used < capacity)
            break;
    }
    if (ferror(f)) {
        fprintf(stderr, "decode: cannot read %s: %s\n", name, strerror(errno));
        free(data);
        fclose(f);
        return NULL;
    }
    fclose(f);
    *size = used;
    return data;
}

/* Writes a picture as PGM (1 channel), PPM (3) or PAM (any other count). */
static int write_picture(const char *name, const zel_picture *pic)
{
    FILE *f = fopen(name, "wb");
    int y, ok;

    if (!f) {
        fprintf(stderr, "decode: cannot create %s: %s\n", name, strerror(errno));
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
        fprintf(stderr, "decode: cannot write %s: %s\n", name, strerror(errno));
    return ok;
}

static int usage(void)
{
    fprintf(stderr, "usage: decode [-p bytes] [-r reduction] input.zel output.pnm\n"
                    "  -p bytes      decode only the first bytes of the file (0: all)\n"
                    "  -r reduction  halve the size this many times\n");
    return 2;
}

int main(int argc, char **argv)
{
    zel_decode_options options;
    zel_picture pic;
    zel_status status;
    uint8_t *data;
    size_t size;
    int i = 1;

    zel_decode_options_init(&options);
    while (i + 1 < argc && argv[i][0] == '-') {
        char *end;
        long long value;
        errno = 0;
        value = strtoll(argv[i + 1], &end, 10);
        if (errno || *end || end == argv[i + 1] || value < 0) {
            fprintf(stderr, "decode: %s needs a number, not \"%s\"\n", argv[i], argv[i + 1]);
            return 2;
        }
        if (strcmp(argv[i], "-p") == 0 && value <= INT64_MAX / 8)
            options.max_bits = value * 8;
        else if (strcmp(argv[i], "-r") == 0 && value <= INT_MAX)
            options.reduction = (int)value;
        else
            return usage();
        i += 2;
    }
    if (argc - i != 2)
        return usage();

    data = read_file(argv[i], &size);
    if (!data)
        return 1;
    status = zel_decode(data, size, &options, &pic);
    free(data);
    if (status != ZEL_OK) {
        fprintf(stderr, "decode: %s: %s\n", argv[i], zel_status_text(status));
        return 1;
    }
    if (!write_picture(argv[i + 1], &pic)) {
        zel_picture_free(&pic);
        return 1;
    }
    printf("%s: %d x %d, %d channel%s\n", argv[i + 1], pic.width, pic.height, pic.channels,
           pic.channels == 1 ? "" : "s");
    zel_picture_free(&pic);
    return 0;
}
