/* A program built against an earlier zel.h, whose options records had fewer
   fields and whose zel_encode took a zel_picture, against today's library:
   it must read them as they are, default what is not there and write nothing
   past them.  The declarations are those of that header, written out here in
   place of including today's. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef struct zel_picture {
    int width, height, channels;
    ptrdiff_t stride;
    uint8_t *pixels;
} zel_picture;

/* Without the fields added since: quality and effort; threads and format. */
typedef struct old_encode_options {
    size_t size;
    int64_t budget_bits, max_bytes;
    float mse[16], psnr[16];
    double target_psnr, target_mse;
    int colour, approximate, threads;
    int (*progress)(void *, int);
    void *progress_user;
} old_encode_options;

typedef struct old_decode_options {
    size_t size;
    int64_t max_bits;
    int reduction;
    int64_t max_samples, max_picture_samples;
} old_decode_options;

void zel_encode_options_init_sized(old_encode_options *options, size_t size);
void zel_decode_options_init_sized(old_decode_options *options, size_t size);
int zel_encode(const zel_picture *in, const old_encode_options *options, uint8_t **data, size_t *size);
int zel_decode(const uint8_t *data, size_t size, const old_decode_options *options, zel_picture *out);
void zel_picture_free(zel_picture *picture);
void zel_free(void *data);

/* Writes value into the n bits of data from bit `at` on (most significant first). */
static void put_bits(uint8_t *data, int at, int n, unsigned value)
{
    int k;
    for (k = 0; k < n; k++) {
        const int bit = at + k;
        const unsigned v = (value >> (n - 1 - k)) & 1u;
        data[bit / 8] = (uint8_t)((data[bit / 8] & ~(0x80u >> (bit % 8))) | (v << (7 - bit % 8)));
    }
}

#define CHECK(c)                                                                                                       \
    do {                                                                                                               \
        if (!(c)) {                                                                                                    \
            fprintf(stderr, "old_caller: %s (line %d)\n", #c, __LINE__);                                               \
            return 1;                                                                                                  \
        }                                                                                                              \
    } while (0)

/* Each record followed by bytes that today's fields would be: garbage that
   must be neither read nor written. */
struct guarded_encode {
    old_encode_options o;
    unsigned char after[64];
};
struct guarded_decode {
    old_decode_options o;
    unsigned char after[64];
};

int main(void)
{
    enum { W = 32, H = 24 };
    static uint8_t pixels[W * H * 3];
    struct guarded_encode e;
    struct guarded_decode d;
    unsigned char garbage[64];
    zel_picture pic, out;
    uint8_t *data = NULL;
    size_t size = 0, i;

    for (i = 0; i < sizeof pixels; i++)
        pixels[i] = (uint8_t)(i * 7 + (i / (W * 3)) * 13);
    memset(garbage, 0xFF, sizeof garbage);
    memcpy(e.after, garbage, sizeof garbage);
    memcpy(d.after, garbage, sizeof garbage);

    zel_encode_options_init_sized(&e.o, sizeof e.o);
    CHECK(e.o.size == sizeof e.o && e.o.threads == 1 && e.o.colour == 0);
    CHECK(memcmp(e.after, garbage, sizeof garbage) == 0);
    e.o.max_bytes = 600;
    pic.width = W;
    pic.height = H;
    pic.channels = 3;
    pic.stride = W * 3;
    pic.pixels = pixels;
    CHECK(zel_encode(&pic, &e.o, &data, &size) == 0);
    CHECK(size > 0 && size <= 600);

    zel_decode_options_init_sized(&d.o, sizeof d.o);
    CHECK(d.o.size == sizeof d.o && d.o.max_picture_samples == (int64_t)1 << 28);
    CHECK(memcmp(d.after, garbage, sizeof garbage) == 0);
    d.o.reduction = 1;
    CHECK(zel_decode(data, size, &d.o, &out) == 0);
    CHECK(out.width == W / 2 && out.height == H / 2 && out.channels == 3);
    zel_picture_free(&out);

    /* The record ends before tight_planes, so it gets the default: planes of
       32 x 32 for a picture told it is 32 x 16 are refused (the real height is
       the 16 bits after the header's first 50). */
    CHECK(size > 9 && (data[4] & 0x40) != 0); /* a header with the real size */
    put_bits(data, 50, 16, 16 - 1);
    d.o.reduction = 0;
    CHECK(zel_decode(data, size, &d.o, &out) == 3 && out.pixels == NULL);
    put_bits(data, 50, 16, H - 1);

    /* A record never initialised is refused, not read. */
    memset(&d.o, 0, sizeof d.o);
    CHECK(zel_decode(data, size, &d.o, &out) != 0 && out.pixels == NULL);
    zel_free(data);
    puts("old caller: fine");
    return 0;
}
