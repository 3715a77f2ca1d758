// Shared pieces of the zel converter: the picture held between reading and
// writing, the error every stage throws, messages and the progress line.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "zel.h"

namespace zel {

// 8-bit interleaved samples, rows packed (stride = width * channels).
struct Image {
    int width = 0, height = 0, channels = 0;
    bool colour = false;  // channels 0..2 are R, G, B (alpha or more may follow)
    std::vector<uint8_t> pixels;
};

// A failure of one file; the text names the file and the reason.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a reader tells about its input besides the pixels.
struct ReadNotes {
    std::string format;             // "PNG", "JPEG", "TIFF", "PGM", ..., "ZEL"
    std::vector<std::string> dropped;  // metadata a ZEL stream cannot hold
    bool reduced16 = false;         // 16-bit samples rounded to 8
    bool rescaled = false;          // a PNM maxval other than 255 scaled to 8 bits
    int64_t zel_bytes = 0;          // ZEL inputs: the stream's size
    int orientation = 1;            // EXIF/TIFF orientation 1..8 of the pixels as read
};

// The EXIF orientation tag of an APP1 payload ("Exif\0\0" first) or of the
// TIFF part alone (PNG eXIf); 0 when there is none.
int exif_orientation(const uint8_t *data, size_t size, bool app1_header);
// Turns the pixels as stored upright for an orientation 1..8.
void apply_orientation(Image &img, int orientation);
const char *orientation_text(int orientation);

// Messages on standard error, one line at a time, safe from any thread; the
// progress line (a terminal only) is cleared before a message and redrawn.
enum class Verbosity { quiet, normal, verbose };
void set_verbosity(Verbosity v);
Verbosity verbosity();
void warn(const std::string &text);     // not with --quiet
void note(const std::string &text);     // --verbose only
void error_line(const std::string &text);  // always
// Text that came from outside (names, header fields, library messages) as it
// may reach a terminal: control characters and broken UTF-8 escaped (\n,
// \x1b), cut to at most `max` bytes with "..." after.  Every message passes
// through it; pieces of files are cut shorter where they are built.
std::string printable(const std::string &text, size_t max = 4096);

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
// True when both name the same existing file.
bool same_file(const std::string &a, const std::string &b);
bool is_directory(const std::string &path);

// Refuses a header whose planes are larger than its picture needs.
void check_zel_header(const zel_info &info, const std::string &name);

// A decoded ZEL picture as an Image (the pixels copied; the picture is freed).
Image image_of_decoded(zel_picture &pic, const zel_info &info);

// Readers and writers.  max_samples: refuse larger pictures before allocating.
Image read_image(const std::vector<uint8_t> &data, const std::string &name, int64_t max_samples,
                 ReadNotes *notes);
// Output formats: "png", "pgm", "ppm", "pnm", "pam", "tiff"; "" when unknown.
std::string format_of_name(const std::string &path);
std::vector<uint8_t> write_image(const Image &image, const std::string &format,
                                 const std::string &name);
// A decoded picture in a format (the picture is freed); shape gets its size
// and colour, without the pixels.
std::vector<uint8_t> write_decoded(zel_picture &pic, const zel_info &info, const std::string &format,
                                   const std::string &name, Image *shape);

// 20 log10(255 / sqrt(mse)); infinity for 0.
double psnr_of_mse(double mse);

}  // namespace zel
