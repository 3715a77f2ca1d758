// The command line of zel: commands, options in any position, numbers that
// must parse completely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel {

enum class Command { none, encode, decode, info, compare };

enum class Rate { psnr, mse, size, bpp, bits, lossless, channel_psnr, channel_mse };

struct Options {
    Command command = Command::none;
    std::vector<std::string> inputs;
    std::string output;   // "" = beside each input
    std::string format;   // decode: output format; "" = from the output's name
    // encode
    Rate rate = Rate::psnr;
    bool rate_given = false;
    double value = 40.0;            // psnr, mse, bpp
    int64_t amount = 0;             // size (bytes), bits
    std::vector<double> channel_values;
    bool approx = false;
    int ycbcr = -1;                 // -1 on for colour when lossy, 0 off, 1 on
    bool grey = false;
    // decode
    int64_t decode_bits = 0;        // 0 = all
    int reduce = 0;
    // all
    int64_t max_pixels = int64_t(1) << 27;
    int jobs = 0;                   // 0 = all cores
    bool quiet = false, verbose = false;
};

// Thrown for a bad command line (exit status 2).
struct UsageError {
    std::string text;
};

// Fills opts; returns false when the run is done (--help, --version).
bool parse_command_line(int argc, char **argv, Options &opts);

// Whole-number and size parsing, exposed for the stages that need them.
bool parse_int(const std::string &s, int64_t &out);
bool parse_size(const std::string &s, int64_t &out);  // 100k, 1.5M, 64Ki
bool parse_real(const std::string &s, double &out);

}  // namespace zel
