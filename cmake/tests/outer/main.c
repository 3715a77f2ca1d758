/* Codes a small picture and decodes it back through the library of the
   enclosing build. */
#include <stdio.h>
#include <string.h>

#include <zel.h>

int main(void)
{
    uint8_t pixels[37 * 23 * 3];
    zel_image pic = {37, 23, 3, 37 * 3, pixels};
    zel_picture out;
    uint8_t *data;
    size_t size, i;

    for (i = 0; i < sizeof pixels; i++)
        pixels[i] = (uint8_t)(i * 7 + i / 111);
    if (zel_encode(&pic, NULL, &data, &size) != ZEL_OK)
        return 1;
    if (zel_decode(data, size, NULL, &out) != ZEL_OK)
        return 1;
    zel_free(data);
    if (out.width != 37 || out.height != 23 || out.channels != 3 || memcmp(out.pixels, pixels, sizeof pixels) != 0)
        return 1;
    zel_picture_free(&out);
    printf("zel %s: %lu bytes, lossless\n", zel_version(), (unsigned long)size);
    return 0;
}
