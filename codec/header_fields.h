// The stream header's fields in stream order (after the caller's colour bit),
// with their widths: the one table that the encoder, both header readers and
// the tests' header writer follow.
#ifndef WV_HEADER_FIELDS_H
#define WV_HEADER_FIELDS_H

#include <cstdint>

constexpr uint32_t wv_zel_magic = 0x3D7A3D;
// Both format numbers of every stream this library writes and reads.
constexpr unsigned wv_zel_format = 1;

enum wv_header_field {
    wv_field_magic,
    wv_field_format_a,
    wv_field_format_b,
    wv_field_sized,        // 1: the real size follows
    wv_field_real_width,   // real width - 1, only when sized
    wv_field_real_height,  // real height - 1, only when sized
    wv_field_channels,     // channel count - 1
    wv_field_log2_width,   // of the padded plane
    wv_field_log2_height,
    wv_field_blocks,   // block count - 1
    wv_field_ll_bits,  // bit length of the lowest band's count
    wv_field_count
};

struct wv_header_field_info {
    const char *name;
    int bits;
};

constexpr wv_header_field_info wv_header_fields[wv_field_count] = {
    {"magic", 24},   {"format_a", 4},   {"format_b", 4},    {"sized", 1},  {"real_width", 16}, {"real_height", 16},
    {"channels", 4}, {"log2_width", 4}, {"log2_height", 4}, {"blocks", 4}, {"ll_bits", 5},
};

constexpr int wv_field_bits(wv_header_field field) { return wv_header_fields[field].bits; }

// Whether a field is in a header with or without the real size.
constexpr bool wv_field_present(wv_header_field field, bool sized)
{
    return sized || (field != wv_field_real_width && field != wv_field_real_height);
}

// Length of the header in bits: 54 without the real size, 86 with it.
constexpr int wv_header_length(bool sized)
{
    int bits = 0;
    for (int i = 0; i < wv_field_count; i++)
        if (wv_field_present(static_cast<wv_header_field>(i), sized))
            bits += wv_header_fields[i].bits;
    return bits;
}

static_assert(wv_header_length(false) == 54 && wv_header_length(true) == 86, "header layout");

#endif
