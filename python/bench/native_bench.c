/* The native side of the Python benchmark: zel_encode and zel_decode of a
   raw interleaved picture, timed in-process, best of N runs.
   native_bench RAW WIDTH HEIGHT CHANNELS BUDGET_BITS RUNS -> "encode_s decode_s bytes" */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "zel.h"

static double now(void)
{
    /* The monotonic clock is not moved when the system time is set, so the difference of two
       readings is a true duration. */
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

int main(int argc, char **argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: native_bench RAW WIDTH HEIGHT CHANNELS BUDGET_BITS RUNS\n");
        return 2;
    }
    const int w = atoi(argv[2]), h = atoi(argv[3]), c = atoi(argv[4]), runs = atoi(argv[6]);
    /* Widening w first makes the whole product size_t, so large pictures are not multiplied in
       int. */
    const size_t n = (size_t)w * h * c;
    uint8_t *pixels = malloc(n);
    FILE *f = fopen(argv[1], "rb");
    /* A file shorter than n bytes is refused; bytes beyond n are not read. */
    if (!pixels || !f || fread(pixels, 1, n, f) != n) {
        fprintf(stderr, "native_bench: cannot read %s\n", argv[1]);
        return 1;
    }
    fclose(f);
    zel_image pic = {w, h, c, (ptrdiff_t)w * c, pixels};
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    opt.budget_bits = atoll(argv[5]);
    /* Start values above a real run's time, so the first run replaces them: 0.52, 0.48 and 0.50
       seconds leave 0.48. */
    double best_enc = 1e9, best_dec = 1e9;
    size_t size = 0;
    for (int r = 0; r < runs; r++) {
        uint8_t *data;
        double t = now();
        if (zel_encode(&pic, &opt, &data, &size) != ZEL_OK)
            return 1;
        t = now() - t;
        best_enc = t < best_enc ? t : best_enc;
        zel_picture out;
        t = now();
        if (zel_decode(data, size, NULL, &out) != ZEL_OK)
            return 1;
        t = now() - t;
        best_dec = t < best_dec ? t : best_dec;
        /* Freed after both timings were taken, so the cost of freeing is not in the figures. */
        zel_picture_free(&out);
        zel_free(data);
    }
    printf("%.6f %.6f %zu\n", best_enc, best_dec, size);
    free(pixels);
    return 0;
}
