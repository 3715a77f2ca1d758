/* zel_select_kernels: the program's choice before its first picture, refused
   after it; the plain references give the default kernels' stream. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zel.h"

/* Returns 1 from the enclosing function on failure, so it fits only functions returning int. */
#define CHECK(c)                                                                                                       \
    do {                                                                                                               \
        if (!(c)) {                                                                                                    \
            fprintf(stderr, "kernels: %s (line %d)\n", #c, __LINE__);                                                  \
            return 1;                                                                                                  \
        }                                                                                                              \
    } while (0)

int main(int argc, char **argv)
{
    enum { W = 64, H = 48 };
    static uint8_t pixels[W * H * 3];
    zel_image pic = {W, H, 3, W * 3, pixels};
    zel_encode_options opt;
    uint8_t *data = NULL;
    size_t size = 0, i;
    unsigned long sum = 0;

    /* A fixed formula gives each run the same picture: i = 97 gives 3007 ^ 1 = 3006, stored as
       190. */
    for (i = 0; i < sizeof pixels; i++)
        pixels[i] = (uint8_t)((i * 31) ^ (i / 97));
    /* An unknown value is refused without using up the choice, since the selection below must
       still succeed. */
    CHECK(zel_select_kernels((zel_kernels)7) == ZEL_INVALID_ARGUMENT);
    if (argc > 1 && strcmp(argv[1], "plain") == 0)
        CHECK(zel_select_kernels(ZEL_KERNELS_PLAIN) == ZEL_OK);
    zel_encode_options_init(&opt);
    opt.max_bytes = 1500;
    CHECK(zel_encode(&pic, &opt, &data, &size) == ZEL_OK);
    /* The encode above has settled the kernels, so even a valid value is now refused. */
    CHECK(zel_select_kernels(ZEL_KERNELS_BEST) == ZEL_INVALID_ARGUMENT);
    /* Order matters: bytes 1, 2 give 33 but 2, 1 give 63. Overflow wraps at the width of unsigned
       long. */
    for (i = 0; i < size; i++)
        sum = sum * 31 + data[i];
    zel_free(data);
    printf("%zu %lu\n", size, sum);
    return 0;
}
