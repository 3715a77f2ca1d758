/*
 * lowlevel - the same work as encode and decode, on the low-level wavelet.h:
 * codes a grey PGM picture to a bit budget, writes the stream, decodes it
 * back from memory and prints the error.
 *
 *     lowlevel input.pgm output.zel bits
 *
 * bits is the budget of the coded blocks (the header comes on top); 0 codes
 * without loss.  zel.h does all of this, colour and incremental decoding
 * included, in one call each; wavelet.h leaves padding, the colour bit and
 * clamping to the caller.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <wavelet.h>

/* Loads a binary PGM (P5, maxval 255) into a plane padded to powers of two
   by repeating the last column and row, as the codec expects. */
static int16_t *load_pgm(const char *name, int *width, int *height)
{
    FILE *f = fopen(name, "rb");
    int w, h, maxval, x, y, pw, ph;
    int16_t *plane;
    unsigned char *row;

    if (!f) {
        fprintf(stderr, "lowlevel: cannot open %s: %s\n", name, strerror(errno));
        return NULL;
    }
    if (fscanf(f, "P5 %d %d %d", &w, &h, &maxval) != 3 || fgetc(f) == EOF || maxval != 255 || w < 1 || h < 1 ||
        w > 32768 || h > 32768) {
        fprintf(stderr, "lowlevel: %s is not an 8-bit binary PGM picture (without comments)\n", name);
        fclose(f);
        return NULL;
    }
    pw = 1 << wv_log2i(w - 1);
    ph = 1 << wv_log2i(h - 1);
    plane = malloc((size_t)pw * ph * sizeof *plane);
    row = malloc((size_t)w);
    if (!plane || !row) {
        fprintf(stderr, "lowlevel: %s: out of memory\n", name);
        free(plane);
        free(row);
        fclose(f);
        return NULL;
    }
    for (y = 0; y < h; y++) {
        if (fread(row, 1, (size_t)w, f) != (size_t)w) {
            fprintf(stderr, "lowlevel: %s: the picture data is cut short\n", name);
            free(plane);
            free(row);
            fclose(f);
            return NULL;
        }
        for (x = 0; x < pw; x++)
            plane[(size_t)y * pw + x] = row[x < w ? x : w - 1];
    }
    for (; y < ph; y++)
        memcpy(plane + (size_t)y * pw, plane + (size_t)(h - 1) * pw, (size_t)pw * sizeof *plane);
    free(row);
    fclose(f);
    *width = w;
    *height = h;
    return plane;
}

int main(int argc, char **argv)
{
    int width, height, budget, bits, ok = 0;
    int16_t *plane;
    wv_channel *channel;
    wv_channel_request request;
    wv_channel_settings *settings = NULL;
    bit_file *f;
    unsigned char *stream = NULL;
    char *end;

    if (argc != 4) {
        fprintf(stderr, "usage: lowlevel input.pgm output.zel bits\n"
                        "  bits: the budget of the coded blocks; 0 codes without loss\n");
        return 2;
    }
    budget = (int)strtol(argv[3], &end, 10);
    if (*end || end == argv[3] || budget < 0) {
        fprintf(stderr, "lowlevel: the budget must be a number of bits, not \"%s\"\n", argv[3]);
        return 2;
    }
    plane = load_pgm(argv[1], &width, &height);
    if (!plane)
        return 1;

    /* Analysis (mode 1: lossless, no error tables; 0: exact error estimates),
       then the quantiser of every block. */
    channel = wv_init_channel(width, height, plane, budget > 0 ? 0 : 1, NULL, NULL, NULL);
    if (!channel) {
        fprintf(stderr, "lowlevel: %s: the picture cannot be analysed\n", argv[1]);
        free(plane);
        return 1;
    }
    request.channel = channel;
    request.target = 0.0f;
    if (wv_init_multi_channels(budget, 0.0f, 1, &request, &settings) <= 0) {
        fprintf(stderr, "lowlevel: %s: no coding meets the budget\n", argv[1]);
        goto done;
    }

    /* The colour bit (0: grey) and the stream, into memory. */
    f = bit_open(NULL, "wm", 0);
    if (!f) {
        fprintf(stderr, "lowlevel: out of memory\n");
        goto done;
    }
    bit_write(0, 1, f);
    if (!wv_encode_channels(1, &settings, f)) {
        fprintf(stderr, "lowlevel: %s: the encoder refused the picture\n", argv[1]);
        bit_close(f, NULL);
        goto done;
    }
    bits = bit_close(f, &stream);
    {
        FILE *out = fopen(argv[2], "wb");
        size_t bytes = ((size_t)bits + 7) / 8;
        if (!out || fwrite(stream, 1, bytes, out) != bytes || fclose(out) != 0) {
            fprintf(stderr, "lowlevel: cannot write %s: %s\n", argv[2], strerror(errno));
            free(stream);
            goto done;
        }
        printf("%s: %d x %d, %d bits\n", argv[2], width, height, bits);
    }

    /* Decoding the stream back from memory; closing the read stream frees
       the buffer that the write stream handed out. */
    f = bit_open(stream, "rm", bits);
    if (!f) {
        free(stream);
        goto done;
    }
    bit_read1(f); /* the colour bit */
    {
        wv_decoded_channels *decoded = wv_init_decode_channels(0, f);
        if (decoded) {
            float mse = 0.0f;
            double psnr = wv_calc_psnr(plane, decoded->channel_samples[0], width, height, decoded->width, &mse);
            if (mse == 0.0f)
                printf("decoded: lossless\n");
            else
                printf("decoded: mse %.3f, psnr %.2f dB\n", mse, psnr);
            wv_done_decode_channels(decoded);
            ok = 1;
        } else {
            fprintf(stderr, "lowlevel: the stream does not decode\n");
        }
    }
    bit_close(f, stream);

done:
    wv_done_channel_settings(settings);
    wv_done_channel(channel, 1);
    free(plane);
    return ok ? 0 : 1;
}
