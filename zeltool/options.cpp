/*
 * Turns the command line into a run_settings by reading it as strict name/value pairs from left to
 * right. Each name is looked up in one table, and the matching case stores its value. Order
 * matters for the per-channel settings: an input claims the next slot, and values after it go to
 * that slot and the ones behind it. Parsing stops at the first error, with the earlier pairs
 * already stored.
 */
#include "options.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "wavelet.h"

namespace {

const char usage_text[] = "-input      [-i]     string (\"\")  -- greyscale channels\n"
                          "-offset     [-ofs]   int    (0)   -- skip bytes of (raw) input\n"
                          "-approx     [-a]     int    (0)   -- use (faster) approximate error estimation\n"
                          "-maxmse     [-mse]   float  (0.0) -- mean square error\n"
                          "-minpsnr    [-psnr]  float  (0.0) -- peak signal-noise ratio\n"
                          "-width      [-w]     int    (512) -- must be a power of 2\n"
                          "-height     [-h]     int    (512) -- must be a power of 2\n"
                          "-maxbits    [-bits]  int    (0)   -- quantitization target\n"
                          "-ycbcr      [-y]     int    (0)   -- enable RGB -> YCbCr conversion\n"
                          "-output     [-o]     string (\"\")  -- greyscale raw or zel\n"
                          "-decompress [-d]     string (\"\")  -- decompress to output\n"
                          "-decompbits [-db]    int    (0)   -- bits to use for decompression\n"
                          "-decompred  [-dr]    int    (0)   -- size reduction (halve dimensions x times)\n"
                          "\n";

enum class option {
    input,
    offset,
    approx,
    maxmse,
    minpsnr,
    width,
    height,
    maxbits,
    ycbcr,
    output,
    decompress,
    decompbits,
    decompred,
};

struct option_name {
    const char *long_name;
    const char *short_name;
    option id;
};

// Long and short names share one case-blind name space, and the first match wins, so a new row
// must not reuse a name from another. A new option also needs its case in parse_command_line and
// its line in usage_text.
const option_name option_table[] = {
    {"input", "i", option::input},           {"offset", "ofs", option::offset},
    {"approx", "a", option::approx},         {"maxmse", "mse", option::maxmse},
    {"minpsnr", "psnr", option::minpsnr},    {"width", "w", option::width},
    {"height", "h", option::height},         {"maxbits", "bits", option::maxbits},
    {"ycbcr", "y", option::ycbcr},           {"output", "o", option::output},
    {"decompress", "d", option::decompress}, {"decompbits", "db", option::decompbits},
    {"decompred", "dr", option::decompred},
};

const option_name *find_option(const char *name)
{
    for (const option_name &o : option_table)
        if (strcasecmp(name, o.long_name) == 0 || strcasecmp(name, o.short_name) == 0)
            return &o;
    return nullptr;
}

// A text of 255 characters is stored; one of 256 is refused and leaves the field as it was.
bool store_text(std::string &field, const char *value)
{
    std::string text(value);
    if (text.size() > max_text)
        return false;
    field = std::move(text);
    return true;
}

}  // namespace

void print_banner() { std::fputs("\nzeltool 2.6a\n\n", stdout); }

void print_usage() { std::fputs(usage_text, stdout); }

parse_result parse_command_line(int argc, char **argv, run_settings &s, const char **bad_name)
{
    // An option without its value leaves an odd number of arguments, so "-i a -w" is refused here
    // before anything is stored.
    if (argc < 3 || (argc - 1) % 2 != 0)
        return parse_result::usage;

    // Per-channel options before the first input apply to all channels.
    int current = 0;
    for (int a = 1; a + 1 < argc; a += 2) {
        const char *name = argv[a];
        const char *value = argv[a + 1];
        // One mark at most is dropped, and it may be absent: "-w" and "w" both match, while "--w"
        // leaves "-w", which is unknown.
        if (*name == '-' || *name == '/')
            name++;
        const option_name *o = find_option(name);
        if (!o) {
            if (bad_name)
                *bad_name = name;
            return parse_result::unknown;
        }
        switch (o->id) {
        case option::input:
            if (s.input_count >= max_inputs || std::string(value).size() > max_text)
                return parse_result::usage;
            // Later slots default to this name: in decode mode channels
            // without their own reference compare with the last one named.
            for (int k = s.input_count; k < max_inputs; k++)
                s.inputs[k].name = value;
            current = s.input_count++;
            break;
        case option::offset:
            // Separate offsets let channels share one file: with 256 x 256 planes, "-i p -i p -ofs
            // 65536" reads slot 0 from byte 0 and slot 1 from byte 65536.
            for (int k = current; k < max_inputs; k++)
                s.inputs[k].offset = std::atoi(value);
            break;
        case option::approx:
            for (int k = current; k < max_inputs; k++)
                s.inputs[k].approx = std::atoi(value);
            break;
        case option::maxmse:
            // With "-mse 4 -i a -i b -mse 2", slot 0 keeps 4 and slots 1 to 15 end with 2.
            for (int k = current; k < max_inputs; k++)
                s.inputs[k].max_mse = static_cast<float>(std::atof(value));
            break;
        case option::minpsnr: {
            // Stored in the same field as maxmse, so the later of the two options holds for a
            // slot.
            float mse = static_cast<float>(wv_psnr_to_mse(static_cast<float>(std::atof(value))));
            for (int k = current; k < max_inputs; k++)
                s.inputs[k].max_mse = mse;
            break;
        }
        // Text that is no number becomes 0, a side that read_raw_channel refuses when encoding.
        case option::width: s.width = std::atoi(value); break;
        case option::height: s.height = std::atoi(value); break;
        case option::maxbits: s.max_bits = std::atoi(value); break;
        // Matters for encoding only; decode_run overwrites it with the first bit of the stream.
        case option::ycbcr: s.ycbcr = std::atoi(value); break;
        case option::output:
            if (!store_text(s.output, value))
                return parse_result::usage;
            break;
        case option::decompress:
            if (!store_text(s.decompress, value))
                return parse_result::usage;
            // main picks the run by this flag and not by the text, so even an empty value selects
            // decoding.
            s.decode = true;
            break;
        case option::decompbits: s.decomp_bits = std::atoi(value); break;
        case option::decompred: s.decomp_red = std::atoi(value); break;
        }
    }
    return parse_result::ok;
}
