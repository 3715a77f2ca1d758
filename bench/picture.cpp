/*
 * Builds the picture that the benchmarks share. With PNG support it loads up to three 512 x 512
 * pictures and lays them out as a mirrored 4 x 4 mosaic; if none can be loaded, or PNG support is
 * not compiled in, it computes a pattern instead. Both ways fill the same three planes with values
 * from 0 to 255, and source records which one was taken, so that timings from different inputs are
 * not confused.
 */
#include "picture.h"

#include <cmath>
#include <cstdio>

#ifdef ZEL_HAVE_PNG
#include "zel_imageio/imageio.h"
#endif

namespace {

// side has to be a multiple of tile: the mosaic places side / tile = 4 tiles each way and would
// leave a border at zero otherwise.
constexpr int side = 2048;
constexpr int tile = 512;

#ifdef ZEL_HAVE_PNG
// An RGB picture of tile x tile samples, or nothing.
bool read_tile(const std::string &path, std::vector<unsigned char> &rgb)
{
    try {
        imageio::Image img = imageio::read_image(imageio::read_file(path), path, int64_t(tile) * tile * 4, nullptr);
        // The size must match exactly, because the mosaic loop indexes the samples without
        // checking bounds.
        if (img.width != tile || img.height != tile || img.channels != 3)
            return false;
        rgb = std::move(img.pixels);
        return true;
    } catch (const imageio::Error &) {
        return false;
    }
}
#endif

// Gradients, rings, stripes and noise: something between a photo and a chart.
void synthetic(BenchPicture &p)
{
    // A fixed seed makes the pattern identical on each run, so results can be compared. The
    // unsigned arithmetic below wraps by definition.
    uint32_t seed = 12345;
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++) {
            seed = seed * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, so the noise lies between -8 and 7.
            const int noise = static_cast<int>(seed >> 28) - 8;
            const double r = std::hypot(x - 900.0, y - 1100.0);
            const int base = static_cast<int>(128 + 60 * std::sin(r / 37.0) + (x - y) / 40);
            const int stripes = ((x / 64 + y / 96) % 2) * 30;
            for (int c = 0; c < 3; c++) {
                // The stripe term has a different sign per channel: -30 in red, none in green and
                // +30 in blue where a stripe is set. This makes the channels differ in more than
                // their brightness.
                int v = base + (c - 1) * stripes + noise + c * 10;
                p.planes[c][static_cast<size_t>(y) * side + x] = static_cast<int16_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
        }
}

}  // namespace

BenchPicture make_bench_picture(const std::string &shared_dir)
{
    BenchPicture p;
    p.width = p.height = side;
    for (auto &plane : p.planes)
        plane.assign(static_cast<size_t>(side) * side, 0);

#ifdef ZEL_HAVE_PNG
    const char *names[] = {"astronaut_512x512.png", "seeding_512x512.png", "text_512x512.png"};
    std::vector<std::vector<unsigned char>> tiles;
    for (const char *n : names) {
        std::vector<unsigned char> rgb;
        // A picture that cannot be read is skipped, and the mosaic is made from the others.
        if (read_tile(shared_dir + "/images/" + n, rgb))
            tiles.push_back(std::move(rgb));
    }
    if (!tiles.empty()) {
        // Mirroring every other tile keeps the seams continuous.
        for (int ty = 0; ty < side / tile; ty++)
            for (int tx = 0; tx < side / tile; tx++) {
                // The factor 2 shifts each row of tiles. With three pictures the first row is 0,
                // 1, 2, 0 and the second 2, 0, 1, 2, so equal tiles do not line up in columns.
                const auto &t = tiles[(tx + 2 * ty) % tiles.size()];
                for (int y = 0; y < tile; y++)
                    for (int x = 0; x < tile; x++) {
                        // Odd tiles are read backwards: the tile at tx = 1 begins with source
                        // column 511, the column on which tile 0 ended.
                        const int sx = tx % 2 ? tile - 1 - x : x;
                        const int sy = ty % 2 ? tile - 1 - y : y;
                        const size_t to = static_cast<size_t>(ty * tile + y) * side + tx * tile + x;
                        for (int c = 0; c < 3; c++)
                            p.planes[c][to] = t[(static_cast<size_t>(sy) * tile + sx) * 3 + c];
                    }
            }
        p.source = std::to_string(tiles.size()) + " pictures of " + shared_dir + "/images, tiled";
        return p;
    }
#else
    (void)shared_dir;
#endif
    synthetic(p);
    p.source = "synthetic";
    return p;
}
