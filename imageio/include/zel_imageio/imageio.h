// Picture files in memory: PNG (libpng), JPEG (libjpeg-turbo), TIFF (libtiff)
// and PGM/PPM/PAM read and written, EXIF orientation (libexif).  Shared by the
// converter, the benchmarks, the tests and the test browser; the codec knows
// nothing of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace imageio {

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
    std::string format;                // "PNG", "JPEG", "TIFF", "PGM", ..., "ZEL"
    std::vector<std::string> dropped;  // metadata a ZEL stream cannot hold
    bool reduced16 = false;            // 16-bit samples rounded to 8
    bool rescaled = false;             // a PNM maxval other than 255 scaled to 8 bits
    int64_t zel_bytes = 0;             // ZEL inputs: the stream's size
    int orientation = 1;               // EXIF/TIFF orientation 1..8 of the pixels as read
};

// The format the first bytes show.
enum class Kind { none, png, jpeg, tiff, pnm_text, pnm };
Kind kind_of(const uint8_t *data, size_t size);

// Reads a PNG, JPEG, TIFF or PNM file; max_samples: refuse larger pictures
// before allocating.  Pictures hold 1..16 channels, at most 32768 a side.
Image read_image(const std::vector<uint8_t> &data, const std::string &name, int64_t max_samples, ReadNotes *notes);
// The longest file of a kind that a picture of max_samples samples can take
// (0 for Kind::none).
uint64_t input_limit(Kind kind, int64_t max_samples);
// max_samples as a count that cannot overflow what is computed from it.
uint64_t capped_samples(int64_t max_samples);

// Output formats: "png", "pgm", "ppm", "pnm", "pam", "tiff"; "" when unknown.
std::string format_of_name(const std::string &path);
std::vector<uint8_t> write_image(const Image &image, const std::string &format, const std::string &name);
// PGM/PPM/PAM ("pnm": the one that fits) of `pixels` in the shape of `shape`
// (its own pixels unused), so that a picture owned elsewhere is not copied.
std::vector<uint8_t> write_pnm(const Image &shape, const uint8_t *pixels, std::string format, const std::string &name);
// The header alone, which the pixels (width x height x channels bytes) follow.
std::string pnm_header(const Image &shape, std::string format, const std::string &name);

// The EXIF orientation tag of an APP1 payload ("Exif\0\0" first) or of the
// TIFF part alone (PNG eXIf); 0 when there is none.
int exif_orientation(const uint8_t *data, size_t size, bool app1_header);
// Turns the pixels as stored upright for an orientation 1..8.
void apply_orientation(Image &img, int orientation);
const char *orientation_text(int orientation);

// A whole file, or an Error naming it and the reason.
std::vector<uint8_t> read_file(const std::string &path);
// Creates or truncates the file and writes data; an Error naming it when any
// of that fails.
void write_file(const std::string &path, const std::vector<uint8_t> &data);

// Text that came from outside (names, header fields, library messages) as it
// may reach a terminal: control characters and broken UTF-8 escaped (\n,
// \x1b), cut to at most `max` bytes with "..." after.  Every message passes
// through it; pieces of files are cut shorter where they are built.
std::string printable(const std::string &text, size_t max = 4096);
// A whole decimal number, nothing before or after it.
bool parse_int(const std::string &s, int64_t &out);

}  // namespace imageio
