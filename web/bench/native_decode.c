/* The native side of the web benchmark: zel_decode of one file, timed over
   several runs on one thread.  Prints "native <best ms> <median ms>". */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "zel.h"

/* Reads the whole file into memory, then decodes it again and again, keeping one time per run; the
   sorted times give the two numbers printed. Only zel_decode runs between the two clock readings,
   so loading the file and freeing the picture are not counted. */
static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    /* Compares instead of subtracting: a difference of 0.4 ms would become 0 as an int. */
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: native_decode FILE.zel [RUNS]\n");
        return 2;
    }
    int runs = argc > 2 ? atoi(argv[2]) : 10;
    /* Text without a number reads as 0 and also gets 10 runs; the upper bound is the length of
       times. */
    if (runs < 1 || runs > 1000)
        runs = 10;
    FILE *f = fopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "native_decode: cannot open %s\n", argv[1]);
        return 1;
    }
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char *data = malloc(size > 0 ? (size_t)size : 1);
    if (!data || fread(data, 1, (size_t)size, f) != (size_t)size) {
        fprintf(stderr, "native_decode: cannot read %s\n", argv[1]);
        return 1;
    }
    fclose(f);
    double times[1000];
    zel_decode_options opt;
    zel_decode_options_init(&opt);
    opt.threads = 1; /* as the web module decodes */
    for (int i = 0; i < runs; i++) {
        zel_picture pic;
        double t0 = now_ms();
        zel_status s = zel_decode(data, (size_t)size, &opt, &pic);
        times[i] = now_ms() - t0;
        if (s != ZEL_OK) {
            fprintf(stderr, "native_decode: %s: %s\n", argv[1], zel_status_text(s));
            return 1;
        }
        zel_picture_free(&pic);
    }
    qsort(times, (size_t)runs, sizeof times[0], by_value);
    /* An even count takes the upper of the two middle times: times[5] for 10 runs. */
    printf("native %.2f %.2f\n", times[0], times[runs / 2]);
    free(data);
    return 0;
}
