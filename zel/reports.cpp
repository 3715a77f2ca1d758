// info and compare.  info prints the codec's layout of the stream: where
// every block of every channel begins and ends, and where a cut file stops.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "common.h"
#include "runs.h"
#include "zel.h"

namespace zel {

namespace {

// Names go by position, and ycbcr wins over colour when both are set. With three or more channels
// and neither flag, the names are c0, c1, c2; a fifth channel is c4 even in a colour picture.
std::string channel_name(int k, int channels, bool colour, bool ycbcr)
{
    static const char *rgb[] = {"R", "G", "B", "A"}, *yuv[] = {"Y", "Cb", "Cr", "A"};
    if ((colour || ycbcr) && k < 4 && channels >= 3)
        return (ycbcr ? yuv : rgb)[k];
    if (channels <= 2)
        return k == 0 ? "grey" : "alpha";
    std::string name = "c";
    name += std::to_string(k);
    return name;
}

// Bad input leaves by throwing Error, which run_info catches. A cut stream whose header and layout
// can be read is a normal result, so it returns 0 as well.
int info_one(const std::string &path)
{
    const std::string name = path == "-" ? "standard input" : path;
    // The sample limit is lifted here: only the header and the layout are read, no pixels are
    // decoded.
    const std::vector<uint8_t> data = read_input(path, INT64_MAX);
    zel_info zi;
    const zel_status s = zel_read_info(data.data(), data.size(), &zi);
    if (s == ZEL_NEED_MORE_DATA)
        throw Error(name + ": the ZEL file ends inside its header");
    if (s != ZEL_OK)
        throw Error(name + ": not a ZEL file");

    zel_layout layout;
    const zel_status ls = zel_read_layout(data.data(), data.size(), &layout);
    if (ls != ZEL_OK)
        throw Error(name + ": " + zel_status_text(ls));
    // Frees the layout on every way out from here, the early return at a cut included. It is set
    // up only after the status check, so a failed read is not freed.
    const std::unique_ptr<zel_layout, void (*)(zel_layout *)> owned(&layout, zel_layout_free);
    const int channels = zi.channels;
    // The layout has one entry per block and channel, channels side by side: 30 entries over 3
    // channels are 10 blocks, and block b of channel c is entry b * channels + c.
    const int blocks = layout.count / channels;

    std::printf("%s: %zu bytes (%zu bits)\n", printable(name).c_str(), data.size(), data.size() * 8);
    std::printf("  picture   %d x %d, padded %d x %d\n", zi.width, zi.height, zi.padded_width, zi.padded_height);
    std::printf("  channels  %d, colour flag %d (%s)\n", channels, zi.ycbcr, zi.ycbcr ? "Y, Cb, Cr" : "as coded");
    std::printf("  levels    %d, %d blocks per channel, header %d bits\n", zi.levels, blocks, zi.header_bits);
    if (layout.info.complete) {
        std::printf("  complete  yes, every block of every channel is whole\n");
    } else {
        int cut = 0;
        while (cut < layout.count && layout.blocks[cut].whole)
            cut++;
        std::printf("  complete  no, the file is cut: %d of %d blocks whole (it still decodes, "
                    "coarser)\n",
                    cut, layout.count);
    }
    std::printf("  %5s %6s %10s", "block", "level", "coeffs");
    // colour is passed as false, so three or more channels without the YCbCr flag show as c0, c1,
    // c2 and not as R, G, B.
    for (int c = 0; c < channels; c++)
        std::printf(" %10s", channel_name(c, channels, false, zi.ycbcr).c_str());
    std::printf("\n");
    std::vector<int64_t> totals(static_cast<size_t>(channels), 0);
    for (int blk = 0; blk < blocks; blk++) {
        const zel_block_layout *row = layout.blocks + blk * channels;
        const std::string level = blk == 0 ? "LL" : std::to_string(row->level);
        std::printf("  %5d %6s %10d", blk, level.c_str(), row->coefficients);
        for (int c = 0; c < channels; c++) {
            const zel_block_layout &e = row[c];
            // The table stops at the first entry that is not whole. The entries before it number
            // blk * channels + c: a cut in block 4, channel 1 of 3 gives 13, the same count as in
            // the "complete" line. The totals row is left out, since it would cover only part of
            // the stream.
            if (!e.whole) {
                std::printf(" %10s\n", "(cut)");
                std::printf("  the stream ends in block %d of channel %d (%s), after %" PRId64
                            " of its bits; %d block(s) of %d complete\n",
                            blk, c, channel_name(c, channels, false, zi.ycbcr).c_str(), e.bits, blk * channels + c,
                            layout.count);
                return 0;
            }
            totals[static_cast<size_t>(c)] += e.bits;
            std::printf(" %10" PRId64, e.bits);
        }
        std::printf("\n");
    }
    std::printf("  %5s %6s %10s", "all", "", "");
    for (int64_t t : totals)
        std::printf(" %10" PRId64, t);
    std::printf("\n");
    // Fewer than 8 spare bits only fill up the last byte; more are reported in whole bytes,
    // rounded down, so 100 bits show as 12 bytes.
    const int64_t rest = layout.data_bits - layout.end_bit;
    if (rest < 8)
        std::printf("  stream %" PRId64 " bits, then %" PRId64 " bits of padding\n", layout.end_bit, rest);
    else
        std::printf("  stream %" PRId64 " bits, then %" PRId64 " bytes that no block uses\n", layout.end_bit, rest / 8);
    return 0;
}

// Equal pictures have an MSE of 0, for which PSNR has no finite value.
std::string psnr_text(double mse)
{
    char t[64];
    if (mse <= 0)
        return "inf";
    std::snprintf(t, sizeof t, "%.2f dB", psnr_of_mse(mse));
    return t;
}

}  // namespace

// A file that fails is reported and counted, and the remaining inputs still run.
int run_info(const Options &opts)
{
    int failed = 0;
    for (const std::string &in : opts.inputs) {
        try {
            info_one(in);
        } catch (const Error &e) {
            // Puts out what was already printed for this file before its error line.
            std::fflush(stdout);
            error_line(e.what());
            failed++;
        }
        std::fflush(stdout);
    }
    return failed ? 1 : 0;
}

// Reads inputs[0] and inputs[1] unchecked, so the caller must have made sure there are two.
// Pictures of different shape give status 1, like an unreadable file.
int run_compare(const Options &opts)
{
    Image img[2];
    std::string names[2];
    for (int i = 0; i < 2; i++) {
        const std::string &p = opts.inputs[static_cast<size_t>(i)];
        names[i] = p == "-" ? "standard input" : p;
        try {
            ReadNotes notes;
            img[i] = read_picture(read_input(p, opts.max_pixels), names[i], opts.max_pixels, &notes);
            // Turning comes before the shape check, so a photo stored sideways can match an
            // upright copy.
            if (!opts.keep_orientation)
                apply_orientation(img[i], notes.orientation);
        } catch (const Error &e) {
            error_line(e.what());
            return 1;
        }
    }
    const Image &a = img[0], &b = img[1];
    if (a.width != b.width || a.height != b.height || a.channels != b.channels) {
        error_line(names[0] + " is " + std::to_string(a.width) + " x " + std::to_string(a.height) + " x " +
                   std::to_string(a.channels) + ", " + names[1] + " is " + std::to_string(b.width) + " x " +
                   std::to_string(b.height) + " x " + std::to_string(b.channels) + ": the sizes differ");
        return 1;
    }
    const int c = a.channels;
    const size_t n = static_cast<size_t>(a.width) * a.height;
    std::vector<uint64_t> sums(static_cast<size_t>(c), 0);
    for (size_t i = 0; i < n; i++)
        for (int k = 0; k < c; k++) {
            // Samples are interleaved: channel 1 of pixel 2 in a three-channel picture is at 2 * 3
            // + 1 = 7.
            const size_t at = i * static_cast<size_t>(c) + static_cast<size_t>(k);
            const int d = int(a.pixels[at]) - int(b.pixels[at]);
            // A squared difference is at most 255 * 255 = 65025, which fits an int; the sums stay
            // exact integers until the division.
            sums[static_cast<size_t>(k)] += static_cast<uint64_t>(d * d);
        }
    std::printf("%s vs %s: %d x %d, %d channel%s\n", names[0].c_str(), names[1].c_str(), a.width, a.height, c,
                c == 1 ? "" : "s");
    std::printf("  %-8s %12s %10s\n", "channel", "MSE", "PSNR");
    uint64_t all = 0;
    for (int k = 0; k < c; k++) {
        const double mse = static_cast<double>(sums[static_cast<size_t>(k)]) / static_cast<double>(n);
        all += sums[static_cast<size_t>(k)];
        // R, G, B are used only if both pictures are marked as colour.
        std::printf("  %-8s %12.4f %10s\n", channel_name(k, c, a.colour && b.colour, false).c_str(), mse,
                    psnr_text(mse).c_str());
    }
    // The overall PSNR comes from the pooled error, not from averaging the channels' PSNRs:
    // channel MSEs of 1, 1 and 4 give 2.
    const double mse = static_cast<double>(all) / static_cast<double>(n * static_cast<size_t>(c));
    std::printf("  %-8s %12.4f %10s\n", "all", mse, psnr_text(mse).c_str());
    return 0;
}

}  // namespace zel
