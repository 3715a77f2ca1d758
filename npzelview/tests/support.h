/* support.h - ZEL files for the plug-in tests, made with the codec itself,
   and what the plug-in should show for them. */
#ifndef NPZELVIEW_TEST_SUPPORT_H
#define NPZELVIEW_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "browser.h"
#include "winlayer.h"
#include "zel_test_support.h"

namespace zt {

/* An image of equal-sized channels, real size only, row-major. */
using image = zel_test::image;

image constant_image(int width, int height, int channels, int16_t value);
/* Smooth gradients with some texture in every channel. */
image pattern_image(int width, int height, int channels, uint32_t seed);
/* Samples 0..255 at random: hard to compress, so files are long. */
image noise_image(int width, int height, int channels, uint32_t seed);
/* An RGB picture from a PNG, or an empty image when it cannot be read. */
image read_png(const std::string &path);

/* A ZEL file: the colour bit, then the stream.  budget_bits 0 codes every
   channel losslessly. */
std::vector<uint8_t> encode(const image &img, bool ycbcr_bit = false, int budget_bits = 0);

/* The picture the plug-in shows for data: decoded with the library, planes
   mapped to colours, top row first, 0x00RRGGBB. */
zelbrowser::pixels expected_picture(const std::vector<uint8_t> &data);

/* A fresh empty directory for one test. */
std::string temp_dir(const std::string &name);
std::vector<uint8_t> read_file(const std::string &path);

/* The test images shipped beside the repository, if there. */

}  // namespace zt

#endif
