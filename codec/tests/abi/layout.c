/* The sizes of the public records, one line each, for the ABI check. */
#include <stddef.h>
#include <stdio.h>

#include "wavelet.h"
#include "zel.h"

#define SIZE(t) printf("sizeof %s %zu\n", #t, sizeof(t))

int main(void)
{
    SIZE(zel_picture);
    SIZE(zel_image);
    SIZE(zel_encode_options);
    SIZE(zel_info);
    SIZE(zel_block_layout);
    SIZE(zel_layout);
    SIZE(zel_decode_options);
    SIZE(zel_schedule);
    SIZE(wv_cost);
    SIZE(wv_block);
    SIZE(wv_channel);
    SIZE(wv_channel_request);
    SIZE(wv_block_setting);
    SIZE(wv_channel_settings);
    SIZE(wv_header);
    SIZE(wv_decoded_channels);
    printf("offsetof zel_encode_options.size %zu\n", offsetof(zel_encode_options, size));
    printf("offsetof zel_decode_options.size %zu\n", offsetof(zel_decode_options, size));
    /* zel_encode once took a zel_picture: the input record keeps its layout. */
    printf("offsetof zel_picture.pixels %zu\n", offsetof(zel_picture, pixels));
    printf("offsetof zel_image.pixels %zu\n", offsetof(zel_image, pixels));
    printf("offsetof zel_schedule.size %zu\n", offsetof(zel_schedule, size));
    return 0;
}
