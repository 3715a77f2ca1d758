// info and compare.  info walks the stream block by block: the codec's API
// decodes whole pictures only, and asking it for ever longer prefixes would
// cost a decode per block, so the block code is read here, without building
// any coefficient, just far enough to know where each block ends.
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "common.h"
#include "runs.h"
#include "zel.h"

namespace zel {

namespace {

// Bits of a byte buffer, most significant first; reading past the end gives
// 0 bits and is remembered.
struct Bits {
    const uint8_t *d;
    uint64_t total, pos = 0;

    unsigned read(int n)
    {
        unsigned v = 0;
        for (int i = 0; i < n; i++, pos++) {
            const unsigned bit = pos < total ? (d[pos >> 3] >> (7 - (pos & 7))) & 1u : 0u;
            v = v << 1 | bit;
        }
        return v;
    }
    void skip(uint64_t n) { pos += n; }
    bool past() const { return pos > total; }
};

// Walks one block code of n coefficients; the significance of each
// coefficient is all that decides where the refinement bits are.
void walk_block(Bits &b, int64_t n, std::vector<uint64_t> &sig)
{
    if (n == 0)
        return;
    const int planes = static_cast<int>(b.read(4));
    if (planes == 0)
        return;
    b.read(4);  // the quantiser changes values, not lengths
    sig.assign(static_cast<size_t>((n + 63) / 64), 0);
    int k = 0;
    int64_t unset = n;
    auto is_set = [&](int64_t j) { return (sig[static_cast<size_t>(j >> 6)] >> (j & 63)) & 1; };
    for (int p = 0; p < planes && !b.past(); p++) {
        int64_t j = 0, left = unset, skip = 0;
        while (left > 0 && !b.past()) {
            if (b.read(1)) {
                const int64_t v = b.read(k + 1);
                const int64_t q = std::min<int64_t>((v >> 1) + 1, left);
                left -= q;
                unset--;
                skip += q;
                k = std::max(k - 1, 0);
                // Pass `skip` coefficients not yet significant; the significant
                // ones passed on the way each carry one refinement bit.
                uint64_t refine = 0;
                while (skip > 0 && j < n) {
                    if ((j & 63) == 0 && j + 64 <= n) {
                        const uint64_t w = sig[static_cast<size_t>(j >> 6)];
                        const int zeros = 64 - std::popcount(w);
                        if (zeros < skip) {
                            skip -= zeros;
                            refine += static_cast<uint64_t>(std::popcount(w));
                            j += 64;
                            continue;
                        }
                    }
                    if (is_set(j))
                        refine++;
                    else
                        skip--;
                    j++;
                }
                if (j > 0 && j <= n)
                    sig[static_cast<size_t>((j - 1) >> 6)] |= uint64_t(1) << ((j - 1) & 63);
                b.skip(refine);
            } else {
                skip += int64_t(1) << k;
                left -= int64_t(1) << k;
                if (left < 0) {
                    k = std::max(k - 1, 0);
                    break;
                }
                k = std::min(k + 1, 30);
            }
        }
        // The rest of the plane: a refinement bit for every significant one.
        uint64_t refine = 0;
        for (; j < n && (j & 63); j++)
            refine += is_set(j);
        for (; j + 64 <= n; j += 64)
            refine += static_cast<uint64_t>(std::popcount(sig[static_cast<size_t>(j >> 6)]));
        for (; j < n; j++)
            refine += is_set(j);
        b.skip(refine);
    }
}

int bit_length(int64_t v)
{
    int n = 0;
    while (v > 0) {
        n++;
        v >>= 1;
    }
    return n;
}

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

int info_one(const std::string &path)
{
    const std::string name = path == "-" ? "standard input" : path;
    const std::vector<uint8_t> data = read_input(path, INT64_MAX);
    zel_info zi;
    const zel_status s = zel_read_info(data.data(), data.size(), &zi);
    if (s == ZEL_NEED_MORE_DATA)
        throw Error(name + ": the ZEL file ends inside its header");
    if (s != ZEL_OK)
        throw Error(name + ": not a ZEL file");

    Bits b{data.data(), static_cast<uint64_t>(data.size()) * 8};
    const int ycbcr = static_cast<int>(b.read(1));
    b.read(24 + 8);
    const bool sized = b.read(1);
    int64_t rw = 0, rh = 0;
    if (sized) {
        rw = b.read(16) + 1;
        rh = b.read(16) + 1;
    }
    const int channels = static_cast<int>(b.read(4)) + 1;
    const int64_t W = int64_t(1) << b.read(4), H = int64_t(1) << b.read(4);
    if (!sized) {
        rw = W;
        rh = H;
    }
    const int blocks = static_cast<int>(b.read(4)) + 1;
    const unsigned llbits = b.read(5);
    const int64_t ll = llbits ? int64_t(1) << (llbits - 1) : 0;
    const int levels = std::max(bit_length(std::min(W, H)) - 2, 0);

    std::printf("%s: %zu bytes (%zu bits)\n", name.c_str(), data.size(), data.size() * 8);
    std::printf("  picture   %" PRId64 " x %" PRId64 ", padded %" PRId64 " x %" PRId64 "\n", rw, rh, W, H);
    std::printf("  channels  %d, colour flag %d (%s)\n", channels, ycbcr,
                ycbcr ? "Y, Cb, Cr" : "as coded");
    std::printf("  levels    %d, %d blocks per channel, header %d bits\n", zi.levels, blocks,
                zi.header_bits);
    if (blocks > levels + 1) {
        std::printf("  the header's %d blocks do not fit its %d levels; the blocks are not walked\n",
                    blocks, levels);
        return 0;
    }
    std::printf("  %5s %6s %10s", "block", "level", "coeffs");
    for (int c = 0; c < channels; c++)
        std::printf(" %10s", channel_name(c, channels, false, ycbcr).c_str());
    std::printf("\n");
    std::vector<uint64_t> sig;
    std::vector<uint64_t> totals(static_cast<size_t>(channels), 0);
    for (int blk = 0; blk < blocks; blk++) {
        int64_t n = ll;
        std::string level = "LL";
        if (blk > 0) {
            const int lv = levels - blk + 1;
            const int64_t gw = W >> lv, gh = H >> lv;
            const int64_t ex = gw - ((W - rw) >> lv), ey = gh - ((H - rh) >> lv);
            n = 3 * std::min(ex + 1, gw) * std::min(ey + 1, gh);
            level = std::to_string(lv);
        }
        std::printf("  %5d %6s %10" PRId64, blk, level.c_str(), n);
        for (int c = 0; c < channels; c++) {
            const uint64_t start = b.pos;
            walk_block(b, n, sig);
            if (b.past()) {
                std::printf(" %10s\n", "(cut)");
                std::printf("  the stream ends in block %d of channel %d (%s), after %" PRIu64
                            " of its bits; %d block(s) of %d complete\n",
                            blk, c, channel_name(c, channels, false, ycbcr).c_str(), b.total - start,
                            blk * channels + c, blocks * channels);
                return 0;
            }
            totals[static_cast<size_t>(c)] += b.pos - start;
            std::printf(" %10" PRIu64, b.pos - start);
        }
        std::printf("\n");
    }
    std::printf("  %5s %6s %10s", "all", "", "");
    for (uint64_t t : totals)
        std::printf(" %10" PRIu64, t);
    std::printf("\n");
    const uint64_t rest = b.total - b.pos;
    if (rest < 8)
        std::printf("  stream %" PRIu64 " bits, then %" PRIu64 " bits of padding\n", b.pos, rest);
    else
        std::printf("  stream %" PRIu64 " bits, then %" PRIu64 " bytes that no block uses\n",
                    b.pos, rest / 8);
    return 0;
}

std::string psnr_text(double mse)
{
    char t[64];
    if (mse <= 0)
        return "inf";
    std::snprintf(t, sizeof t, "%.2f dB", psnr_of_mse(mse));
    return t;
}

}  // namespace

int run_info(const Options &opts)
{
    int failed = 0;
    for (const std::string &in : opts.inputs) {
        try {
            info_one(in);
        } catch (const Error &e) {
            std::fflush(stdout);
            error_line(e.what());
            failed++;
        }
        std::fflush(stdout);
    }
    return failed ? 1 : 0;
}

int run_compare(const Options &opts)
{
    Image img[2];
    std::string names[2];
    for (int i = 0; i < 2; i++) {
        const std::string &p = opts.inputs[static_cast<size_t>(i)];
        names[i] = p == "-" ? "standard input" : p;
        try {
            img[i] = read_image(read_input(p, opts.max_pixels), names[i], opts.max_pixels, nullptr);
        } catch (const Error &e) {
            error_line(e.what());
            return 1;
        }
    }
    const Image &a = img[0], &b = img[1];
    if (a.width != b.width || a.height != b.height || a.channels != b.channels) {
        error_line(names[0] + " is " + std::to_string(a.width) + " x " + std::to_string(a.height) +
                   " x " + std::to_string(a.channels) + ", " + names[1] + " is " +
                   std::to_string(b.width) + " x " + std::to_string(b.height) + " x " +
                   std::to_string(b.channels) + ": the sizes differ");
        return 1;
    }
    const int c = a.channels;
    const size_t n = static_cast<size_t>(a.width) * a.height;
    std::vector<uint64_t> sums(static_cast<size_t>(c), 0);
    for (size_t i = 0; i < n; i++)
        for (int k = 0; k < c; k++) {
            const size_t at = i * static_cast<size_t>(c) + static_cast<size_t>(k);
            const int d = int(a.pixels[at]) - int(b.pixels[at]);
            sums[static_cast<size_t>(k)] += static_cast<uint64_t>(d * d);
        }
    std::printf("%s vs %s: %d x %d, %d channel%s\n", names[0].c_str(), names[1].c_str(), a.width,
                a.height, c, c == 1 ? "" : "s");
    std::printf("  %-8s %12s %10s\n", "channel", "MSE", "PSNR");
    uint64_t all = 0;
    for (int k = 0; k < c; k++) {
        const double mse = static_cast<double>(sums[static_cast<size_t>(k)]) / static_cast<double>(n);
        all += sums[static_cast<size_t>(k)];
        std::printf("  %-8s %12.4f %10s\n", channel_name(k, c, a.colour && b.colour, false).c_str(),
                    mse, psnr_text(mse).c_str());
    }
    const double mse = static_cast<double>(all) / static_cast<double>(n * static_cast<size_t>(c));
    std::printf("  %-8s %12.4f %10s\n", "all", mse, psnr_text(mse).c_str());
    return 0;
}

}  // namespace zel
