/* png_writer.cpp - a window's pixels as a PNG file, through the image library. */
#include "png_writer.h"

#include "zel_imageio/imageio.h"

namespace zelbrowser {

// Unpacks the window's pixels into separate red, green and blue bytes, lets the image library
// encode them as PNG and write the file, and turns an empty image or a library error into false.
bool write_png(const std::string &path, const pixels &image)
{
    if (image.width <= 0 || image.height <= 0)
        return false;
    imageio::Image rgb;
    rgb.width = image.width;
    rgb.height = image.height;
    rgb.channels = 3;
    rgb.colour = true;
    rgb.pixels.resize(static_cast<size_t>(image.width) * image.height * 3);
    // A value of 0xFF8040 becomes 255, 128, 64; bits above 23 are dropped.
    for (size_t i = 0; i < image.data.size(); i++) {
        rgb.pixels[3 * i + 0] = static_cast<unsigned char>(image.data[i] >> 16);
        rgb.pixels[3 * i + 1] = static_cast<unsigned char>(image.data[i] >> 8);
        rgb.pixels[3 * i + 2] = static_cast<unsigned char>(image.data[i]);
    }
    try {
        imageio::write_file(path, imageio::write_image(rgb, "png", path));
        return true;
    } catch (const imageio::Error &) {
        return false;
    }
}

}  // namespace zelbrowser
