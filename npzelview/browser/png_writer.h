/* png_writer.h - a window's pixels as a PNG file. */
#ifndef ZELBROWSER_PNG_WRITER_H
#define ZELBROWSER_PNG_WRITER_H

#include <string>

#include "browser.h"

namespace zelbrowser {

/* Writes 8-bit RGB; false when the file cannot be written. */
bool write_png(const std::string &path, const pixels &image);

}  // namespace zelbrowser

#endif
