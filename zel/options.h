// The command line of zel: commands, options in any position, numbers that
// must parse completely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zel.h"
#include "zel_imageio/imageio.h"

namespace zel {

enum class Command { none, encode, decode, info, compare };

enum class Rate { quality, psnr, mse, size, bpp, bits, lossless, channel_psnr, channel_mse };

struct Options {
    Command command = Command::none;
    std::vector<std::string> inputs;
    std::string output;  // "" = beside each input
    std::string format;  // decode: output format; "" = from the output's name
    // encode
    Rate rate = Rate::quality;
    bool rate_given = false;
    int quality = ZEL_DEFAULT_QUALITY;
    double value = 0;    // psnr, mse, bpp
    int64_t amount = 0;  // size (bytes), bits
    std::vector<double> channel_values;
    bool approx = false;
    int effort = ZEL_DEFAULT_EFFORT;
    int ycbcr = -1;  // -1 on for colour when lossy, 0 off, 1 on
    bool grey = false;
    bool keep_orientation = false;  // encode, compare: pixels as stored, EXIF ignored
    // decode
    int64_t decode_bits = 0;  // 0 = all
    int reduce = 0;
    // all
    int64_t max_pixels = ZEL_DEFAULT_MAX_SAMPLES;
    int jobs = 0;        // 0 = all cores
    bool force = false;  // replace outputs the user did not name; binary to a terminal
    bool quiet = false, verbose = false;
};

// Thrown for a bad command line (exit status 2).
struct UsageError {
    std::string text;
};

// Fills opts; returns false when the run is done (--help, --version).
bool parse_command_line(int argc, char **argv, Options &opts);

// Whole-number and size parsing, exposed for the stages that need them.
using imageio::parse_int;
// 20000, 20k, 20K, 20kB, 1.5M, 1.5MB, 20KiB, 1MiB; an optional space before the unit.
bool parse_size(const std::string &s, int64_t &out);
bool parse_real(const std::string &s, double &out);

}  // namespace zel
