// libpng's errors kept as a message for the caller, who longjmps back to its
// setjmp and throws; warnings are no concern of ours.
#pragma once

#include <cstdio>

#include <png.h>

namespace imageio {

struct PngMessage {
    char text[256] = "";
};

inline void png_on_error(png_structp png, png_const_charp text)
{
    PngMessage *m = static_cast<PngMessage *>(png_get_error_ptr(png));
    std::snprintf(m->text, sizeof m->text, "%s", text);
    png_longjmp(png, 1);
}

inline void png_on_warning(png_structp, png_const_charp) {}

}  // namespace imageio
