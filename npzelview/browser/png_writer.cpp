/* png_writer.cpp - PNG output through libpng's simplified interface. */
#include "png_writer.h"

#include <png.h>

#include <vector>

namespace zelbrowser {

bool write_png(const std::string &path, const pixels &image) {
    // Checked before the multiplication below, where a negative size would turn into a huge
    // size_t.
    if (image.width <= 0 || image.height <= 0)
        return false;
    std::vector<unsigned char> rgb(static_cast<size_t>(image.width) * image.height * 3);
    // Each pixel holds red in bits 16 to 23, then green, then blue: 0x00123456 becomes 12 34 56.
    // The buffer fits only if data has exactly width * height entries.
    for (size_t i = 0; i < image.data.size(); i++) {
        rgb[3 * i + 0] = static_cast<unsigned char>(image.data[i] >> 16);
        rgb[3 * i + 1] = static_cast<unsigned char>(image.data[i] >> 8);
        rgb[3 * i + 2] = static_cast<unsigned char>(image.data[i]);
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    bool ok = png_image_write_to_file(&png, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
    png_image_free(&png);
    return ok;
}

}  // namespace zelbrowser
