// Writes the benchmark picture as files both coders read: raw 8-bit planes
// for zeltool (r.raw, g.raw, b.raw, grey.raw) and PPM/PGM for other coders.
//   make_picture OUTDIR
#include <cstdio>
#include <string>
#include <vector>

#include "picture.h"
#include "zel_imageio/imageio.h"

namespace {

bool write_file(const std::string &name, const std::vector<unsigned char> &bytes)
{
    // Turns the library's exception into a result, so that main() can chain the writes with && and
    // print one message for a failure in any of them.
    try {
        imageio::write_file(name, bytes);
        return true;
    } catch (const imageio::Error &) {
        return false;
    }
}

// PGM for one channel, PPM for three.
bool write_pnm(const std::string &name, int width, int height, int channels, const std::vector<unsigned char> &pixels)
{
    // The shape describes only the dimensions and channels and carries no samples; those are
    // passed separately as a pointer, which saves copying the picture into an Image.
    const imageio::Image shape{width, height, channels, channels == 3, {}};
    try {
        imageio::write_file(name, imageio::write_pnm(shape, pixels.data(), "pnm", name));
        return true;
    } catch (const imageio::Error &) {
        return false;
    }
}

// Clamps before narrowing, because the planes are 16-bit: 300 becomes 255 instead of wrapping to
// 44.
unsigned char byte(int16_t v) { return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_picture OUTDIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const BenchPicture p = make_bench_picture(ZEL_SHARED_DIR);
    const size_t n = static_cast<size_t>(p.width) * p.height;
    std::vector<unsigned char> plane[3], grey(n), rgb(3 * n);
    // Fills the separate planes and the interleaved RGB buffer in one pass, so the raw files and
    // the PPM hold the same samples.
    for (int c = 0; c < 3; c++) {
        plane[c].resize(n);
        for (size_t i = 0; i < n; i++)
            plane[c][i] = rgb[3 * i + c] = byte(p.planes[c][i]);
    }
    // The luma the grey test pictures use.
    for (size_t i = 0; i < n; i++)
        grey[i] = static_cast<unsigned char>((299 * plane[0][i] + 587 * plane[1][i] + 114 * plane[2][i] + 500) / 1000);
    // The chain stops at the first failure; files written before it stay in the directory.
    bool ok = write_file(dir + "/r.raw", plane[0]) && write_file(dir + "/g.raw", plane[1]) &&
              write_file(dir + "/b.raw", plane[2]) && write_file(dir + "/grey.raw", grey) &&
              write_pnm(dir + "/rgb.ppm", p.width, p.height, 3, rgb) &&
              write_pnm(dir + "/grey.pgm", p.width, p.height, 1, grey);
    if (!ok) {
        std::fprintf(stderr, "make_picture: cannot write into %s\n", dir.c_str());
        return 1;
    }
    // On success a single line with width, height and origin goes to standard output. Errors go to
    // standard error, with exit code 2 for wrong usage and 1 for a failed write.
    std::printf("%d %d %s\n", p.width, p.height, p.source.c_str());
    return 0;
}
