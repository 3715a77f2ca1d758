// Shared pieces of the zel converter: the picture held between reading and
// writing, the error every stage throws, messages and the progress line.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zel.h"
#include "zel_imageio/imageio.h"

namespace zel {

// Pictures, files of other formats and message text come from the image I/O
// library.
using imageio::apply_orientation;
using imageio::Error;
using imageio::format_of_name;
using imageio::Image;
using imageio::orientation_text;
using imageio::printable;
using imageio::ReadNotes;
using imageio::write_image;

// Messages on standard error, one line at a time, safe from any thread; the
// progress line (a terminal only) is cleared before a message and redrawn.
enum class Verbosity { quiet, normal, verbose };
void set_verbosity(Verbosity v);
Verbosity verbosity();
void warn(const std::string &text);        // not with --quiet
void note(const std::string &text);        // --verbose only
void error_line(const std::string &text);  // always
// The one progress line: `fraction` 0..1 of the whole run and a label.
void progress_enable(bool on);  // on only when standard error is a terminal
void progress_show(double fraction, const std::string &label);
void progress_clear();

// Files and streams.  "-" is standard input or output.  Reads no more than
// the input's format can take for a picture of max_samples samples, and
// refuses longer inputs (and unknown formats) without reading them all.
std::vector<uint8_t> read_input(const std::string &path, int64_t max_samples);
// The longest input of the format its first bytes show; throws for none.
uint64_t input_limit(const std::vector<uint8_t> &head, const std::string &name, int64_t max_samples);
// A regular file (or a new name; a symbolic link's target) is replaced by a
// temporary file beside it, written, synced, given the old mode (new ones
// 0666 & ~umask) and renamed over it; SIGINT/SIGTERM remove the temporary
// file (exit 130/143).  Devices, FIFOs and sockets are written in place.
void write_output(const std::string &path, const std::vector<uint8_t> &data);
// The same for a file of two pieces written in turn (a header and pixels
// that stay where they are).
struct Bytes {
    const uint8_t *data;
    size_t size;
};
void write_output(const std::string &path, Bytes head, Bytes tail);
// True when both name the same existing file.
bool same_file(const std::string &a, const std::string &b);
bool is_directory(const std::string &path);

// Refuses a header whose planes are larger than its picture needs.
void check_zel_header(const zel_info &info, const std::string &name);

// A decoded ZEL picture as an Image (the pixels copied; the picture is freed).
Image image_of_decoded(zel_picture &pic, const zel_info &info);

// ZEL and every format of the image library.  max_samples: refuse larger
// pictures before allocating.
Image read_picture(const std::vector<uint8_t> &data, const std::string &name, int64_t max_samples, ReadNotes *notes);
// A decoded picture as a file: the whole file in `head`, or (PNM) its header
// there and the library's pixels after it, not copied.
struct DecodedFile {
    std::vector<uint8_t> head;
    std::unique_ptr<uint8_t, void (*)(void *)> pixels{nullptr, zel_free};
    size_t pixel_bytes = 0;
    size_t size() const { return head.size() + pixel_bytes; }
};
// A decoded picture in a format (the picture is given to the file or freed);
// shape gets its size and colour, without the pixels.
DecodedFile write_decoded(zel_picture &pic, const zel_info &info, const std::string &format, const std::string &name,
                          Image *shape);

// 20 log10(255 / sqrt(mse)); infinity for 0.
double psnr_of_mse(double mse);

}  // namespace zel
