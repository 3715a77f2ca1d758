// The benchmark picture: three 8-bit channels of 2048 x 2048 samples.
#ifndef ZEL_BENCH_PICTURE_H
#define ZEL_BENCH_PICTURE_H

#include <cstdint>
#include <string>
#include <vector>

struct BenchPicture {
    int width = 0, height = 0;
    std::vector<int16_t> planes[3];  // R, G, B; pitch = width
    std::string source;              // what it was made from
};

// Tiles and mirrors the 512 x 512 colour pictures of <shared>/images into
// 2048 x 2048; falls back to a synthetic picture when they cannot be read.
BenchPicture make_bench_picture(const std::string &shared_dir);

#endif
