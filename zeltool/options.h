// Command line of zeltool: the settings of one run and how arguments fill them.
#ifndef ZELTOOL_OPTIONS_H
#define ZELTOOL_OPTIONS_H

#include <cstdint>
#include <memory>
#include <string>

#include "raw_io.h"

constexpr int max_inputs = 16;
// Longest text value a setting holds; longer ones are refused, never cut.
constexpr std::size_t max_text = 255;

struct input_channel {
    std::string name;
    float max_mse = 0.0f;  // 0: no error target
    int offset = 0;
    int approx = 0;
    plane_ptr samples;
};

struct run_settings {
    std::string decompress;
    bool decode = false;
    int decomp_bits = 0;
    int decomp_red = 0;
    int width = 512;
    int height = 512;
    int ycbcr = 0;
    int max_bits = 0;
    std::string output;
    int input_count = 0;
    input_channel inputs[max_inputs];
};

enum class parse_result {
    ok,
    usage,    // wrong argument count, a text too long, too many inputs
    unknown,  // an option name that matches nothing
};

// Fills settings from argv[1..argc-1]. On parse_result::unknown, *bad_name
// points to the offending name with its leading '-' or '/' dropped.
parse_result parse_command_line(int argc, char **argv, run_settings &settings, const char **bad_name);

void print_banner();
void print_usage();

#endif
