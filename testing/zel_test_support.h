// Helpers shared by the tests of every folder and by the fuzz seed maker:
// ZEL headers written from the codec's field table, PNG pictures, padding,
// and encoding and decoding through the library's low-level interface.
#ifndef ZEL_TEST_SUPPORT_H_
#define ZEL_TEST_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "header_fields.h"

namespace zel_test {

constexpr uint32_t magic = wv_zel_magic;

// Bits most significant first, as a ZEL stream holds them; the last byte is
// filled with zeros.
struct bit_writer {
    std::vector<uint8_t> bytes;
    int64_t bits = 0;

    // The low `count` bits of value (count 0 .. 32).
    void put(uint32_t value, int count);
};

// The fields of a header in stream order.  Sides are given as log2 (a
// 512-wide plane has log2_width 9), counts as they are (written less one
// where the stream stores them so).  The default is one 16 x 16 channel in
// four blocks.
struct header_fields {
    uint32_t magic = wv_zel_magic;
    int format_a = wv_zel_format, format_b = wv_zel_format;
    int real_width = 0, real_height = 0;  // 0: no real size (the size flag is 0)
    int channels = 1;
    int log2_width = 4, log2_height = 4;
    int blocks = 4;
    int ll_bits = 3;  // bit length of the lowest band's count
};

void write_header(const header_fields &h, bit_writer &out);

// The colour flag (none when it is negative), the header, then `zero_bits`
// zero bits.
std::vector<uint8_t> header_stream(const header_fields &h, int colour_flag = 0, int zero_bits = 0);

// Side of the padded plane: the smallest power of two not below n.
int padded_size(int n);

// An image of equal-sized channels, real samples only, row-major.
struct image {
    int width = 0, height = 0;
    std::vector<std::vector<int16_t>> channels;
};

// 8-bit pixels, interleaved, rows packed.
struct picture {
    int width = 0, height = 0, channels = 0;
    std::vector<uint8_t> pixels;
};

// The path of a test picture: ../shared/images/name when it is there, else
// the repository's own picture of the same kind (data/: camera_512x512.png
// for names with "grey", scene_640x480.png, 640 x 480 RGB, for the rest), so
// that a clone on its own runs every test.
std::string test_image(const std::string &name);

// A PNG as grey (channels 1) or RGB (3); false if it cannot be read or the
// tests are built without libpng.
bool load_png(const std::string &path, int channels, picture &out);
// The picture's w x h crop at (x0, y0), one plane per channel.
image planes_of(const picture &pic, int x0 = 0, int y0 = 0, int w = -1, int h = -1);

// Repeats the last real column to the right and the last real row downwards
// in a plane `stride` samples wide and `rows` high.
void pad_in_place(int16_t *plane, int w, int h, size_t stride, int rows);
// A padded plane of a w x h channel.
std::vector<int16_t> padded_plane(const std::vector<int16_t> &real, int w, int h);

struct encode_options {
    int budget_bits = 0;    // 0: no budget
    float mse = 0.0f;       // per channel; with no budget and no target, lossless
    int colour_flag = 0;    // the stream's first bit; negative: none
    bool to_ycbcr = false;  // convert the first three channels before analysis
};

// A ZEL stream of the image as the programs write it; empty if the codec
// refuses.
std::vector<uint8_t> encode(const image &img, const encode_options &options = {});

// A decoded stream: padded planes as the decoder returns them.
struct decoded {
    int colour_flag = 0;
    int width = 0, height = 0;  // padded
    int real_width = 0, real_height = 0;
    std::vector<std::vector<int16_t>> channels;
};

// Decodes data (colour flag first) within a budget in bits (negative: all);
// false where the decoder refuses.
bool decode(const std::vector<uint8_t> &data, decoded &out, int reduction = 0, int budget_bits = -1);

}  // namespace zel_test

#endif
