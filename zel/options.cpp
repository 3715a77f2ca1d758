/*
 * Turns the command line into an Options and holds the help texts. parse_command_line first splits
 * argv into options, looked up in option_table, and positional words; it then settles the command,
 * answers --help and --version, and only after that checks the values and stores them. The order
 * matters because options may stand before the command that decides whether they are allowed.
 * Mistakes leave through usage(), which throws UsageError, so a caller must not use an Options
 * after a throw. The number parsers report failure by returning false and leave the wording to the
 * caller.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include "zel.h"

#ifndef ZEL_PROJECT_VERSION
// Used when the build defines no version, so print_version still has a string to print.
#define ZEL_PROJECT_VERSION "unknown"
#endif

namespace zel {

namespace {

// One bit per command, so a table row can name several: ENC | DEC is 3, and ALL is 1 + 2 + 4 + 8.
enum : unsigned { ENC = 1, DEC = 2, INFO = 4, CMP = 8, ALL = 15 };

// A row says how an option is spelled and who accepts it; the meaning of its value lives in
// parse_command_line.
struct OptionInfo {
    const char *name;  // long form
    char short_name;   // 0 = none
    // True requires a value, attached or as the next argument; false makes an attached value an
    // error.
    bool value;
    // Mask of the commands that accept the option, tested against command_bit.
    unsigned commands;
};

// A new row also needs a branch in parse_command_line, since the chain of names there has no final
// else and would accept the option without effect. Whether an option takes a value is decided
// before the command is known, so it must be the same for every command that shares the name, as
// with --bits.
const OptionInfo option_table[] = {
    {"help", 'h', false, ALL},
    {"version", 0, false, ALL},
    {"quiet", 0, false, ALL},
    {"verbose", 'v', false, ALL},
    {"force", 'f', false, ENC | DEC},
    {"jobs", 'j', true, ENC | DEC},
    {"output", 'o', true, ENC | DEC},
    {"max-pixels", 0, true, ENC | DEC | CMP},
    {"quality", 'q', true, ENC},
    {"psnr", 0, true, ENC},
    {"mse", 0, true, ENC},
    {"size", 0, true, ENC},
    {"bpp", 0, true, ENC},
    {"bits", 0, true, ENC | DEC},
    {"lossless", 0, false, ENC},
    {"channel-psnr", 0, true, ENC},
    {"channel-mse", 0, true, ENC},
    {"approx", 0, false, ENC},
    {"ycbcr", 0, false, ENC},
    {"effort", 'e', true, ENC},
    {"no-ycbcr", 0, false, ENC},
    {"grey", 0, false, ENC},
    {"keep-orientation", 0, false, ENC | CMP},
    {"format", 0, true, DEC},
    {"bytes", 0, true, DEC},
    {"reduce", 0, true, DEC},
};

// The spelling put into error messages; the words must match those parse_command_line compares
// with the first positional argument.
const char *command_name(Command c)
{
    switch (c) {
    case Command::encode: return "encode";
    case Command::decode: return "decode";
    case Command::info: return "info";
    case Command::compare: return "compare";
    default: return "zel";
    }
}

// Gives the single bit to test against OptionInfo::commands.
unsigned command_bit(Command c)
{
    switch (c) {
    case Command::encode: return ENC;
    case Command::decode: return DEC;
    case Command::info: return INFO;
    case Command::compare: return CMP;
    default: return ALL;
    }
}

// Shown when --help comes without a command.
const char *general_help = "Usage: zel COMMAND [OPTIONS] FILE...\n"
                           "\n"
                           "Converts pictures to and from ZEL, the progressive wavelet format.\n"
                           "\n"
                           "Commands:\n"
                           "  encode IN... [-o OUT]     PNG, JPEG, TIFF or PNM to ZEL (default quality 75)\n"
                           "  decode IN.zel... [-o OUT] ZEL to PNG, PGM/PPM/PAM or TIFF\n"
                           "  info FILE.zel...          header and bits of every block of every channel\n"
                           "  compare A B               MSE and PSNR per channel and over all\n"
                           "\n"
                           "Options of every command:\n"
                           "  -h, --help                this text; `zel COMMAND --help` for a command\n"
                           "  --version                 the versions of zel and its libraries\n"
                           "  --quiet                   no warnings, no progress\n"
                           "  -v, --verbose             say more about each file\n"
                           "\n"
                           "Inputs are recognised by their first bytes, never by their names; `-` is\n"
                           "standard input or output.  An output named by zel itself (no -o, or -o DIR/)\n"
                           "never replaces an existing file unless --force is given; -o FILE replaces\n"
                           "FILE as cp does.  Exit status: 0 all done, 1 some file failed (the others\n"
                           "are still done) or nothing was done to keep a file, 2 a bad command line.\n";

const char *encode_help = "Usage: zel encode IN... [-o OUT | -o DIR/] [OPTIONS]\n"
                          "\n"
                          "Codes PNG (every colour type and depth), JPEG (grey, colour), TIFF (8 or\n"
                          "16 bits, 1 to 16 samples, contiguous or planar) and PGM/PPM/PAM pictures as\n"
                          "ZEL.  Without -o the output is IN with the extension .zel; with several\n"
                          "inputs -o names a directory (ending in /) and the files are coded in\n"
                          "parallel.  Inputs that would share an output name keep their extension\n"
                          "(photo.png.zel, photo.jpg.zel); inputs from several folders keep their\n"
                          "paths below the folder they share.  EXIF orientation is applied.\n"
                          "\n"
                          "Rate or quality (one of them; default --quality 75):\n"
                          "  -q, --quality Q           1..100: the decoded picture's PSNR is at least\n"
                          "                            10 + 0.4 Q dB (75: 40 dB, 90: 46 dB); 100 codes\n"
                          "                            without loss\n"
                          "  --psnr P                  PSNR of the decoded picture (RGB, all channels)\n"
                          "                            at least P dB, as `zel compare` measures it;\n"
                          "                            with alpha, of the colour and of alpha alone\n"
                          "  --mse M                   MSE of the decoded picture at most M\n"
                          "  --size N                  the whole file at most N bytes\n"
                          "  --bpp X                   at most X bits per pixel, all channels together\n"
                          "                            (file bits / (width * height))\n"
                          "  --bits N                  N bits for the blocks of all channels, header\n"
                          "                            on top (as zeltool -bits); a whole number\n"
                          "  --lossless                the pixels come back exactly (no colour\n"
                          "                            conversion)\n"
                          "  --channel-psnr P1,P2,...  PSNR per channel as coded (after YCbCr); one\n"
                          "                            value applies to every channel\n"
                          "  --channel-mse M1,M2,...   MSE per channel as coded\n"
                          "\n"
                          "Coding:\n"
                          "  --ycbcr, --no-ycbcr       colour conversion of R, G, B (on for colour\n"
                          "                            pictures when the coding is lossy)\n"
                          "  --grey                    code the Rec. 601 luma of a colour picture\n"
                          "  -e, --effort N            0..9: 0 is the defined encoder (zeltool's\n"
                          "                            streams), higher searches harder for a smaller\n"
                          "                            file at the same size or quality (default 5)\n"
                          "  --approx                  faster, approximate error estimates\n"
                          "  --keep-orientation        code the pixels as stored, ignoring the EXIF\n"
                          "                            orientation\n"
                          "  -j, --jobs N              threads and parallel files (default all cores)\n"
                          "  --max-pixels N            refuse pictures of more than N samples\n"
                          "                            (width x height x channels; default 268435456)\n"
                          "  -o, --output OUT          output file, `-` standard output, or DIR/\n"
                          "  -f, --force               replace existing files zel names itself, and\n"
                          "                            write to standard output on a terminal\n"
                          "\n"
                          "Sizes: 20000, 20k or 20kB (1000), 20KiB (1024), 1.5M or 1.5MB (10^6),\n"
                          "1MiB (2^20), with an optional space before the unit.\n";

// The names listed for --format repeat the check in parse_command_line, which also takes "tif" and
// capitals.
const char *decode_help = "Usage: zel decode IN.zel... [-o OUT | -o DIR/] [OPTIONS]\n"
                          "\n"
                          "Decodes ZEL files.  The output format follows the output's extension\n"
                          "(.png, .pgm, .ppm, .pnm, .pam, .tif, .tiff) or --format; without -o the\n"
                          "output is IN with the extension .png (.tiff above 4 channels).\n"
                          "\n"
                          "  --format F                png, pgm, ppm, pnm, pam or tiff (needed for -o -)\n"
                          "  --bits N                  decode only the first N bits of the file\n"
                          "  --bytes N                 decode only the first N bytes (suffixes as sizes)\n"
                          "  --reduce N                halve the size N times\n"
                          "  --max-pixels N            refuse pictures of more than N decoded samples\n"
                          "                            (width x height x channels, after --reduce;\n"
                          "                            default 268435456 = 2^28) before allocating\n"
                          "  -j, --jobs N              parallel files (default all cores)\n"
                          "  -o, --output OUT          output file, `-` standard output, or DIR/\n"
                          "  -f, --force               replace existing files zel names itself, and\n"
                          "                            write to standard output on a terminal\n"
                          "\n"
                          "PNG holds 1 to 4 channels, PGM 1, PPM 3, PAM and TIFF any number.\n";

const char *info_help = "Usage: zel info FILE.zel...\n"
                        "\n"
                        "Prints the real and padded size, the channels, the colour flag, the levels\n"
                        "and, found by walking the stream, the bits of every block of every channel.\n"
                        "It says whether the file is complete; a cut one (a download that stopped)\n"
                        "is shown as far as it goes, and still decodes to a coarser picture.\n";

const char *compare_help = "Usage: zel compare A B [--max-pixels N] [--keep-orientation]\n"
                           "\n"
                           "Reads two pictures (any supported format, ZEL included) and prints the MSE\n"
                           "and PSNR of every channel and over all channels.  Exit status 1 when their\n"
                           "sizes or channel counts differ.\n";

// The default case makes a plain `zel --help` work, as no command has been set by then.
const char *help_of(Command c)
{
    switch (c) {
    case Command::encode: return encode_help;
    case Command::decode: return decode_help;
    case Command::info: return info_help;
    case Command::compare: return compare_help;
    default: return general_help;
    }
}

// Throws rather than prints, so code after a call can rely on the condition it tested; main shows
// the text and returns 2.
[[noreturn]] void usage(const std::string &text) { throw UsageError{text}; }

// Takes the name without its dashes and wants an exact match, so "qual" does not find "quality".
// The pointer leads into the static table and stays valid for the whole run.
const OptionInfo *find_long(const std::string &name)
{
    for (const OptionInfo &s : option_table)
        if (name == s.name)
            return &s;
    return nullptr;
}

// Rows without a short form hold 0, which cannot match here: the caller passes the second
// character of a C string at least two long.
const OptionInfo *find_short(char c)
{
    for (const OptionInfo &s : option_table)
        if (s.short_name == c)
            return &s;
    return nullptr;
}

// " (did you mean --quality?)" for a long option one or two typos away.
std::string suggestion(const std::string &name)
{
    // Edit distance: the fewest insertions, deletions and replacements turning a into b, so
    // "qualty" to "quality" is 1. One row is enough, as step i needs nothing older than step i -
    // 1.
    auto distance = [](const std::string &a, const std::string &b) {
        // After step i, row[j] is the distance from the first i characters of a to the first j of
        // b. The starting row is for an empty a, which takes j insertions.
        std::vector<size_t> row(b.size() + 1);
        for (size_t j = 0; j <= b.size(); j++)
            row[j] = j;
        for (size_t i = 1; i <= a.size(); i++) {
            // The value for i - 1 and j - 1, saved before row[0] is overwritten.
            size_t diagonal = row[0];
            row[0] = i;
            for (size_t j = 1; j <= b.size(); j++) {
                // Still the value of the previous step; it becomes the diagonal for the next j, so
                // it must be kept before the assignment below.
                const size_t up = row[j];
                // The three choices are dropping a[i - 1] (row[j], not yet updated), inserting b[j
                // - 1] (row[j - 1], already updated), and keeping or replacing a character, where
                // the comparison adds 0 or 1.
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
                diagonal = up;
            }
        }
        return row[b.size()];
    };
    const OptionInfo *best = nullptr;
    // With the strict comparison below, a start of 3 admits distances up to 2, and a tie goes to
    // the earlier row of the table.
    size_t best_distance = 3;
    for (const OptionInfo &o : option_table) {
        const size_t d = distance(name, o.name);
        if (d < best_distance) {
            best = &o;
            best_distance = d;
        }
    }
    // Two edits are as many as a two-letter name has letters, so a match would say little; names
    // that short get no hint.
    return best && name.size() > 2 ? std::string(" (did you mean --") + best->name + "?)" : "";
}

// Splits at commas and parses each piece: "40,38.5" gives 40 and 38.5. An empty piece, as in
// "40,,38" or after a trailing comma, fails in parse_real. After a failure `out` may hold the
// values parsed so far.
bool parse_list(const std::string &s, std::vector<double> &out)
{
    out.clear();
    size_t start = 0;
    while (true) {
        const size_t comma = s.find(',', start);
        double v;
        if (!parse_real(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start), v))
            return false;
        out.push_back(v);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    // The upper bound is tested at the end, so a list of 17 good numbers is parsed in full and
    // then refused.
    return !out.empty() && out.size() <= 16;
}

void print_version()
{
    // libtiff's text is "LIBTIFF, Version 4.5.0\nCopyright ..."; keep the number.
    std::string tiff = TIFFGetVersion();
    tiff = tiff.substr(0, tiff.find('\n'));
    // If the text lacks this word, the whole first line is printed instead; 8 below is the length
    // of "Version " with its space.
    const size_t at = tiff.find("Version ");
    if (at != std::string::npos)
        tiff = tiff.substr(at + 8);
    // libjpeg-turbo packs its version in one number, major * 1000000 + minor * 1000 + patch, so
    // 2001005 prints as 2.1.5. It comes from the header used in the build, whereas libpng and
    // libtiff are asked at run time.
    std::printf("zel %s (libwavelet %s; libpng %s, libjpeg-turbo %d.%d.%d, libtiff %s)\n", ZEL_PROJECT_VERSION,
                zel_version(), png_get_libpng_ver(nullptr), LIBJPEG_TURBO_VERSION_NUMBER / 1000000,
                LIBJPEG_TURBO_VERSION_NUMBER / 1000 % 1000, LIBJPEG_TURBO_VERSION_NUMBER % 1000, tiff.c_str());
}

}  // namespace

// Accepts a finite number that fills the whole string; `out` is left alone on failure. Negative
// numbers and zero pass, so callers check the range.
bool parse_real(const std::string &s, double &out)
{
    // strtod skips leading white space and would let " 5" through; an empty string would give 0
    // with nothing left over.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0])))
        return false;
    // strtod sets errno on a range error but does not clear it, so an old value would look like a
    // failure.
    errno = 0;
    char *end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // A leftover character refuses "40dB", errno refuses 1e999, and isfinite refuses "inf" and
    // "nan", which strtod reads as numbers.
    if (errno || *end || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

// For "1.5M" the digits give 15, the one fraction digit a divisor of 10, and 15 * 1000000 / 10 is
// 1500000. A sign is refused because the text must start with a digit. Zero passes, so callers
// test for n < 1.
bool parse_size(const std::string &s, int64_t &out)
{
    // digits [. digits] [space] [unit], computed exactly in integers: a
    // double would round 1.1MiB and let fractions of a byte through.
    size_t i = 0;
    // False past the end as well, which is what stops the loops over digits at the end of the
    // string.
    auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    std::string whole, fraction;
    while (digit(i))
        whole += s[i++];
    if (whole.empty())
        return false;
    if (i < s.size() && s[i] == '.') {
        i++;
        while (digit(i))
            fraction += s[i++];
        // A point needs digits after it: "5." is refused.
        if (fraction.empty())
            return false;
    }
    std::string unit = s.substr(i);
    // Removes a single space: "20 k" is 20000, while "20  k" keeps a space that matches no unit,
    // and a space with nothing after it is refused.
    if (!unit.empty() && unit[0] == ' ') {
        unit.erase(0, 1);
        if (unit.empty())
            return false;
    }
    // Matching is exact in case, so "kB" is known and "KB" is not. The empty name serves a plain
    // number of bytes.
    static const struct {
        const char *name;
        int64_t scale;
    } units[] = {{"", 1},       {"k", 1000},    {"K", 1000},     {"kB", 1000},
                 {"KiB", 1024}, {"M", 1000000}, {"MB", 1000000}, {"MiB", 1 << 20}};
    // No unit has scale 0, so 0 left after the loop means an unknown unit.
    int64_t scale = 0;
    for (const auto &u : units)
        if (unit == u.name)
            scale = u.scale;
    if (!scale)
        return false;
    // value = (whole * 10^f + fraction) * scale / 10^f, which must be whole.
    using wide = unsigned __int128;
    // 128 bits leave room for the steps below; the final result must still fit in int64_t.
    const wide limit = static_cast<wide>(INT64_MAX);
    wide number = 0, ten = 1;
    // Whole and fraction digits form one integer, so "1.25" becomes 125. Checking after every
    // digit keeps long input from wrapping; the factor 1000 lets the integer exceed the limit for
    // a while, since the fraction's power of ten is divided out later.
    for (char c : whole + fraction) {
        number = number * 10 + static_cast<unsigned>(c - '0');
        if (number > limit * 1000)
            return false;
    }
    // Builds 10 to the number of fraction digits. The limit allows 18 of them; a 19th is refused
    // even if it is a zero.
    for (size_t k = 0; k < fraction.size(); k++) {
        ten *= 10;
        if (ten > limit)
            return false;
    }
    // Cannot overflow: number is below 2^73 and the largest scale is 2^20, so the product stays
    // below 2^93 or so, well within 128 bits.
    const wide bytes = number * static_cast<wide>(scale);
    // "1.5k" gives 15000 / 10 = 1500 exactly; "1.0005k" gives 10005000 / 10000, which leaves a
    // remainder and is refused.
    if (bytes % ten || bytes / ten > limit)
        return false;  // a fraction of a byte is a typo, not a size
    out = static_cast<int64_t>(bytes / ten);
    return true;
}

// Returns true with opts filled in, or false once help or the version has been printed and nothing
// is left to do. Options are collected first and interpreted later, so `zel -q 90 encode a.png`
// works like `zel encode -q 90 a.png`.
bool parse_command_line(int argc, char **argv, Options &opts)
{
    // An option waiting for the second pass. `shown` keeps the spelling typed, -q or --quality,
    // for use in messages.
    struct Given {
        const OptionInfo *option;
        std::string shown, value;
    };
    std::vector<Given> given;
    std::vector<std::string> positional;
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // A lone "-" is a file name here, standing for standard input, and an empty argument is
        // positional too. After "--" everything is, which is how a file named "-x" can be given.
        if (options_end || arg == "-" || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        const OptionInfo *option = nullptr;
        std::string shown, value;
        bool has_value = false;
        if (arg[1] == '-') {
            // "--size=20k" splits into "--size" and "20k" at the first '=', so a value may contain
            // more of them. Without one, substr takes the whole argument.
            const size_t eq = arg.find('=');
            shown = arg.substr(0, eq);
            option = find_long(shown.substr(2));
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                has_value = true;
            }
        } else {
            // "-q90" splits into "-q" and "90".
            shown = arg.substr(0, 2);
            option = find_short(arg[1]);
            if (arg.size() > 2) {
                // Flags cannot be bundled: in "-vf" the rest would be a value, and -v takes none.
                if (!option || !option->value)
                    usage("unknown option " + arg);
                value = arg.substr(2);
                has_value = true;
            }
        }
        if (!option)
            usage("unknown option " + shown + (arg[1] == '-' ? suggestion(shown.substr(2)) : std::string()));
        if (option->value && !has_value) {
            if (i + 1 >= argc)
                usage(shown + " needs a value");
            // The next argument is taken whatever it looks like, so "-o -" works and "-o -v" names
            // a file "-v". Moving i on keeps the value from being read again as an argument.
            value = argv[++i];
        } else if (!option->value && has_value) {
            usage(shown + " takes no value");
        }
        given.push_back({option, shown, value});
    }

    size_t first = 0;
    if (!positional.empty()) {
        // The first positional word must be the command; a file name placed before it is reported
        // as an unknown command.
        const std::string &c = positional[0];
        if (c == "encode")
            opts.command = Command::encode;
        else if (c == "decode")
            opts.command = Command::decode;
        else if (c == "info")
            opts.command = Command::info;
        else if (c == "compare")
            opts.command = Command::compare;
        else
            usage("unknown command '" + c + "' (encode, decode, info or compare)");
        first = 1;
    }
    // Runs before the values are checked, so `zel encode -q 500 --help` still prints help. Unknown
    // options and missing values have already been refused above. If both --help and --version are
    // given, the first one wins.
    for (const Given &g : given) {
        if (!std::strcmp(g.option->name, "help")) {
            std::fputs(help_of(opts.command), stdout);
            return false;
        }
        if (!std::strcmp(g.option->name, "version")) {
            print_version();
            return false;
        }
    }
    // Tested after the loop above because --help and --version need no command.
    if (opts.command == Command::none)
        usage("no command given (encode, decode, info or compare); see zel --help");
    opts.inputs.assign(positional.begin() + static_cast<long>(first), positional.end());

    const std::string cmd = command_name(opts.command);
    // Options apply in the order typed, so a repeated --jobs or --output keeps its last value;
    // rates and decode limits refuse a repeat instead.
    for (const Given &g : given) {
        const std::string name = g.option->name;
        const std::string &v = g.value;
        // For example --reduce has mask DEC = 2, and encode has bit 1, so 2 & 1 is 0 and the
        // option is refused.
        if (!(g.option->commands & command_bit(opts.command)))
            usage(g.shown + " is not an option of " + cmd);
        // Does not return, because usage throws. The branches below depend on that: after a failed
        // parse, n or x may hold no value.
        auto bad = [&](const char *what) { usage(g.shown + " " + v + ": " + what); };
        // Lets one rate through. The flag is needed because it also catches the same option twice,
        // so "-q 80 -q 90" is refused rather than the last one winning.
        auto set_rate = [&](Rate r) {
            if (opts.rate_given)
                usage("choose one of --quality, --psnr, --mse, --size, --bpp, --bits, "
                      "--lossless, --channel-psnr and --channel-mse");
            opts.rate = r;
            opts.rate_given = true;
        };
        int64_t n;
        double x;
        if (name == "quiet")
            opts.quiet = true;
        else if (name == "force")
            opts.force = true;
        else if (name == "keep-orientation")
            opts.keep_orientation = true;
        else if (name == "quality") {
            if (!parse_int(v, n) || n < 1 || n > 100)
                bad("a quality 1..100 expected (100 codes without loss)");
            set_rate(Rate::quality);
            opts.quality = static_cast<int>(n);
        } else if (name == "verbose")
            opts.verbose = true;
        else if (name == "output") {
            if (v.empty())
                bad("an empty name");
            opts.output = v;
        } else if (name == "effort") {
            // The range is tested on the 64-bit number, before the cast to int could cut it down
            // to something that looks valid.
            if (!parse_int(v, n) || n < 0 || n > 9)
                bad("a whole number 0..9 expected");
            opts.effort = static_cast<int>(n);
        } else if (name == "jobs") {
            if (!parse_int(v, n) || n < 1 || n > 1024)
                bad("a whole number 1..1024 expected");
            opts.jobs = static_cast<int>(n);
        } else if (name == "max-pixels") {
            if (!parse_size(v, n) || n < 1)
                bad("a positive whole number expected (e.g. 100000000, 100M, 64MiB)");
            opts.max_pixels = n;
        } else if (name == "psnr" || name == "mse") {
            // Both store into opts.value, and opts.rate tells which is meant; the upper bound of
            // 200 holds for PSNR alone.
            const bool psnr = name == "psnr";
            if (!parse_real(v, x) || x <= 0 || (psnr && x > 200))
                bad(psnr ? "a PSNR in dB above 0 expected" : "an MSE above 0 expected");
            set_rate(psnr ? Rate::psnr : Rate::mse);
            opts.value = x;
        } else if (name == "size") {
            if (!parse_size(v, n) || n < 1)
                bad("a size in bytes expected (e.g. 20000, 20k, 1.5M, 20KiB)");
            set_rate(Rate::size);
            opts.amount = n;
        } else if (name == "bpp") {
            if (!parse_real(v, x) || x <= 0)
                bad("bits per pixel above 0 expected");
            set_rate(Rate::bpp);
            opts.value = x;
        } else if (name == "bits") {
            if (!parse_int(v, n) || n < 1)
                bad("a positive whole number of bits expected");
            // The same option means two things: for encode it is a rate, for decode the length of
            // the prefix to read.
            if (opts.command == Command::encode) {
                set_rate(Rate::bits);
                opts.amount = n;
            } else {
                // Zero stands for not given, which works because n is at least 1 here. --bits and
                // --bytes share the field, so a second use of either is refused.
                if (opts.decode_bits)
                    usage("give --bits or --bytes once");
                opts.decode_bits = n;
            }
        } else if (name == "bytes") {
            // The bound keeps n * 8 within int64_t: the largest n allowed is 2^60 - 1, giving 2^63
            // - 8 bits.
            if (!parse_size(v, n) || n < 1 || n > (INT64_MAX >> 3))
                bad("a size in bytes expected (e.g. 20000, 20k, 1.5M, 20KiB)");
            if (opts.decode_bits)
                usage("give --bits or --bytes once");
            opts.decode_bits = n * 8;
        } else if (name == "lossless") {
            set_rate(Rate::lossless);
        } else if (name == "channel-psnr" || name == "channel-mse") {
            const bool psnr = name == "channel-psnr";
            // Fills opts.channel_values directly. The count is not compared with a picture's
            // channels, since no picture has been read yet.
            if (!parse_list(v, opts.channel_values))
                bad("1 to 16 numbers separated by commas expected");
            // parse_real has already refused NaN, which would slip through both comparisons.
            for (double c : opts.channel_values)
                if (c <= 0 || (psnr && c > 200))
                    bad("every value must be above 0");
            set_rate(psnr ? Rate::channel_psnr : Rate::channel_mse);
        } else if (name == "approx")
            opts.approx = true;
        else if (name == "ycbcr" || name == "no-ycbcr") {
            // opts.ycbcr has three states: negative for not given, 0 for off, 1 for on. Repeating
            // one choice is harmless; the opposite one is an error.
            const int want = name == "ycbcr" ? 1 : 0;
            if (opts.ycbcr >= 0 && opts.ycbcr != want)
                usage("--ycbcr and --no-ycbcr together");
            opts.ycbcr = want;
        } else if (name == "grey")
            opts.grey = true;
        else if (name == "format") {
            std::string f;
            // tolower needs a value in the range of unsigned char; a plain char may be negative
            // for bytes above 127.
            for (char c : v)
                f += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Stores one spelling for both, so "TIF" and "tiff" give the same opts.format.
            if (f == "tif")
                f = "tiff";
            if (f != "png" && f != "pgm" && f != "ppm" && f != "pnm" && f != "pam" && f != "tiff")
                bad("png, pgm, ppm, pnm, pam or tiff expected");
            opts.format = f;
        } else if (name == "reduce") {
            if (!parse_int(v, n) || n < 0 || n > 15)
                bad("a whole number 0..15 expected");
            opts.reduce = static_cast<int>(n);
        }
    }
    // Conflicts between options are checked after the loop, when the order they were typed in no
    // longer matters.
    if (opts.quiet && opts.verbose)
        usage("--quiet and --verbose together");
    // Quality 100 counts as lossless here, and opts.quality matters only while the rate is
    // quality. Only an explicit --ycbcr clashes; leaving it out or giving --no-ycbcr passes.
    if ((opts.rate == Rate::lossless || (opts.rate == Rate::quality && opts.quality == 100)) && opts.ycbcr == 1)
        usage(std::string(opts.rate == Rate::lossless ? "--lossless" : "--quality 100") +
              " codes without colour conversion (it is not exactly reversible); drop --ycbcr");
    if (opts.grey && opts.ycbcr == 1)
        usage("--grey and --ycbcr together");

    // Checks the number of files, so a run starts with at least one input, or with exactly two for
    // compare.
    switch (opts.command) {
    case Command::encode:
    case Command::decode:
    case Command::info:
        if (opts.inputs.empty())
            usage(cmd + " needs at least one input file; see zel " + cmd + " --help");
        break;
    case Command::compare:
        if (opts.inputs.size() != 2)
            usage("compare needs exactly two files");
        break;
    default: break;
    }
    return true;
}

}  // namespace zel
