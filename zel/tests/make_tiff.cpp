// Writes TIFF fixtures of any sample count, layout and depth with libtiff,
// filled with a pattern the tests compute as well:
//   make_tiff OUT WIDTH HEIGHT SAMPLES PLANAR(0|1) BITS(8|16) TILED(0|1) PHOTOMETRIC(grey|rgb)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tiffio.h>

// The 8-bit value wraps at 256. The 16-bit value puts it in the high byte and a column and channel
// ramp in the low byte, so a reader that drops or swaps bytes shows up. For x 3, y 2, s 1: 21 + 26
// + 41 + 6 = 94, and in 16 bits 94 * 256 + 6 = 24070.
static unsigned sample(unsigned x, unsigned y, unsigned s, int bits)
{
    const unsigned v = (x * 7 + y * 13 + s * 41 + (x * y) % 17) & 0xff;
    return bits == 8 ? v : v * 256 + (x * (s + 1)) % 256;
}

int main(int argc, char **argv)
{
    if (argc != 9) {
        std::fprintf(stderr, "usage: make_tiff OUT W H SAMPLES PLANAR BITS TILED grey|rgb\n");
        return 2;
    }
    const unsigned w = std::atoi(argv[2]), h = std::atoi(argv[3]);
    const int spp = std::atoi(argv[4]), planar = std::atoi(argv[5]), bits = std::atoi(argv[6]),
              tiled = std::atoi(argv[7]);
    // Any word other than rgb means grey.
    const bool rgb = !std::strcmp(argv[8], "rgb");
    TIFF *t = TIFFOpen(argv[1], "w");
    if (!t)
        return 1;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // Samples beyond the colour ones have to be declared as extra: 5 samples with rgb leave 2.
    const int colours = rgb ? 3 : 1;
    if (spp > colours) {
        std::vector<uint16_t> extra(spp - colours, EXTRASAMPLE_UNSPECIFIED);
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, spp - colours, extra.data());
    }
    // Interleaved data is one pass with all samples side by side; planar data is one pass per
    // sample with a single value per pixel. Four samples give per 4 and planes 1, or per 1 and
    // planes 4.
    const int per = planar ? 1 : spp, planes = planar ? spp : 1, bytes = bits / 8;
    // The position counts samples, not bytes. 16-bit values go in host byte order, which is what
    // libtiff expects in its buffers.
    auto put = [&](std::vector<uint8_t> &buf, size_t at, unsigned v) {
        if (bytes == 1)
            buf[at] = static_cast<uint8_t>(v);
        else
            reinterpret_cast<uint16_t *>(buf.data())[at] = static_cast<uint16_t>(v);
    };
    if (tiled) {
        // TIFF requires tile sides to be multiples of 16.
        const unsigned tw = 16, th = 16;
        TIFFSetField(t, TIFFTAG_TILEWIDTH, tw);
        TIFFSetField(t, TIFFTAG_TILELENGTH, th);
        std::vector<uint8_t> buf(static_cast<size_t>(tw) * th * per * bytes);
        for (int p = 0; p < planes; p++)
            for (unsigned ty = 0; ty < h; ty += th)
                for (unsigned tx = 0; tx < w; tx += tw) {
                    // Tiles at the right and bottom edges are still written whole, so the buffer
                    // is cleared to keep the previous tile out of the padding. At width 20 the
                    // second tile has 4 picture columns and 12 of zeros.
                    std::fill(buf.begin(), buf.end(), 0);
                    for (unsigned y = 0; y < th && ty + y < h; y++)
                        for (unsigned x = 0; x < tw && tx + x < w; x++)
                            for (int s = 0; s < per; s++)
                                put(buf, (static_cast<size_t>(y) * tw + x) * per + s,
                                    sample(tx + x, ty + y, planar ? p : s, bits));
                    if (TIFFWriteTile(t, buf.data(), tx, ty, 0, p) < 0)
                        return 1;
                }
    } else {
        // A height of 10 gives strips of 4, 4 and 2 rows, so readers meet a short last strip.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
        std::vector<uint8_t> buf(static_cast<size_t>(w) * per * bytes);
        for (int p = 0; p < planes; p++)
            for (unsigned y = 0; y < h; y++) {
                for (unsigned x = 0; x < w; x++)
                    for (int s = 0; s < per; s++)
                        put(buf, static_cast<size_t>(x) * per + s, sample(x, y, planar ? p : s, bits));
                if (TIFFWriteScanline(t, buf.data(), y, p) < 0)
                    return 1;
            }
    }
    TIFFClose(t);
    return 0;
}
