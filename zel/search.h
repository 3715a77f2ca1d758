// From a picture to a ZEL stream under the chosen rate or quality.
#pragma once

#include <functional>

#include "common.h"
#include "options.h"

namespace zel {

struct EncodeResult {
    std::vector<uint8_t> stream;
    double mse = -1;  // measured on the decoded picture, all channels; -1 = not measured
    int tries = 0;    // encodes made
};

// progress: 0..1 of this picture's work.  measure: decode and measure even
// when the mode does not need it (for --verbose).
EncodeResult encode_picture(const Image &image, const Options &opts, const std::string &name, int threads, bool measure,
                            const std::function<void(double)> &progress);

// Mean square error over all samples of two pictures of equal geometry.
double mse_all(const uint8_t *a, const uint8_t *b, size_t count);

}  // namespace zel
