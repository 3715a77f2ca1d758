// The converter's readers over arbitrary bytes: whatever they make of a file
// is a picture that comes back unchanged through PAM, TIFF and PNG (PNG up to
// four channels), each written by the converter's writers and read again.
#include <vector>

#include "common.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    // What a fuzzer can afford per input; the readers check it before allocating.
    constexpr int64_t limit = int64_t(1) << 22;
    const std::vector<uint8_t> file(data, data + size);
    zel::Image img;
    try {
        img = zel::read_picture(file, "input", limit, nullptr);
    } catch (const zel::Error &) {
        return 0;
    }
    FUZZ_CHECK(img.width >= 1 && img.height >= 1 && img.channels >= 1 && img.channels <= 16);
    FUZZ_CHECK(int64_t(img.width) * img.height * img.channels <= limit);
    FUZZ_CHECK(img.pixels.size() == size_t(img.width) * img.height * img.channels);

    for (const char *format : {"pam", "tiff", "png"}) {
        if (format[1] == 'n' && img.channels > 4)
            continue;
        // A writer or reader that refuses what the readers made is a fault:
        // the exception ends the run.
        const std::vector<uint8_t> out = zel::write_image(img, format, "output");
        zel::ReadNotes notes;
        const zel::Image back = zel::read_picture(out, "output", limit, &notes);
        FUZZ_CHECK(back.width == img.width && back.height == img.height);
        FUZZ_CHECK(back.channels == img.channels);
        FUZZ_CHECK(back.pixels == img.pixels);
    }
    return 0;
}
