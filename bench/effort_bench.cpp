// The encoder's effort levels in process: for each picture, effort and rate,
// the stream's size, its share of the budget, the decoded picture's PSNR and
// the encode time (steady clock, best of --runs).  One line per encode, tab
// separated, for bench/effort_report.py.
//
//   effort_bench [--efforts 0,1,3,5,7,9] [--bpp 0.25,0.5,1,2] [--threads N]
//                [--runs N] [--psnr 30,35,40,45] [--tile2048] picture.png ...
//
// --tile2048 codes each picture tiled and mirrored to 2048 x 2048.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "zel.h"
#include "zel_test_support.h"

namespace {

// Splits at commas: "0.25,0.5" gives 0.25 and 0.5. An empty text gives an empty list, and an item
// that is not a number counts as 0, because atof reports no errors.
std::vector<double> list_of(const char *text)
{
    std::vector<double> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(std::atof(item.c_str()));
    return out;
}

// Mirrored tiles of p to size x size.
zel_test::picture tiled(const zel_test::picture &p, int size)
{
    zel_test::picture t;
    t.width = t.height = size;
    t.channels = p.channels;
    t.pixels.resize(static_cast<size_t>(size) * size * p.channels);
    for (int y = 0; y < size; y++) {
        // The pattern repeats every 2 * height rows, forwards and then backwards. With height 3,
        // rows 0 to 5 read 0, 1, 2, 2, 1, 0; row 4 gives 2 * 3 - 1 - 4 = 1. The edge row appears
        // twice, so seams have no jump. Width and height must not be 0.
        int sy = y % (2 * p.height);
        sy = sy < p.height ? sy : 2 * p.height - 1 - sy;
        for (int x = 0; x < size; x++) {
            int sx = x % (2 * p.width);
            sx = sx < p.width ? sx : 2 * p.width - 1 - sx;
            for (int k = 0; k < p.channels; k++)
                t.pixels[(static_cast<size_t>(y) * size + x) * p.channels + k] =
                    p.pixels[(static_cast<size_t>(sy) * p.width + sx) * p.channels + k];
        }
    }
    return t;
}

// One figure over the samples of all channels together. Both pictures must have the same size and
// the same packed, interleaved layout, since a single index walks both.
double psnr_of(const zel_test::picture &p, const zel_picture &back)
{
    double sum = 0;
    for (size_t i = 0; i < p.pixels.size(); i++) {
        const double d = double(p.pixels[i]) - back.pixels[i];
        sum += d * d;
    }
    const double mse = sum / double(p.pixels.size());
    // 65025 is 255 squared, so a mean squared error of 6.5025 gives 10 * log10(10000) = 40 dB.
    // Identical pictures would divide by zero and are reported as 99.
    return mse > 0 ? 10 * std::log10(65025.0 / mse) : 99.0;
}

}  // namespace

int main(int argc, char **argv)
{
    // psnrs starts empty, so only the bits-per-pixel rates run unless --psnr is given. Efforts are
    // doubles merely because list_of() returns them; they are cast to int before use.
    std::vector<double> efforts = {0, 1, 3, 5, 7, 9}, bpps = {0.25, 0.5, 1, 2}, psnrs;
    int threads = 1, runs = 1, tile = 0;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--efforts" && i + 1 < argc)
            efforts = list_of(argv[++i]);
        else if (a == "--bpp" && i + 1 < argc)
            bpps = list_of(argv[++i]);
        else if (a == "--psnr" && i + 1 < argc)
            psnrs = list_of(argv[++i]);
        else if (a == "--threads" && i + 1 < argc)
            threads = std::atoi(argv[++i]);
        else if (a == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (a == "--tile2048")
            tile = 2048;
        else
            files.push_back(a);
    }
    std::printf("picture\tchannels\teffort\tmode\trate\tbytes\tbudget_share\tpsnr\tms\n");
    for (const std::string &file : files) {
        zel_test::picture pic;
        // The whole path is searched, so a directory name containing "grey" also makes its
        // pictures load with one channel.
        const bool grey = file.find("grey") != std::string::npos;
        if (!zel_test::load_png(file, grey ? 1 : 3, pic)) {
            std::fprintf(stderr, "%s: cannot read\n", file.c_str());
            return 1;
        }
        if (tile)
            pic = tiled(pic, tile);
        // Only borrows the pixels, so pic has to stay unchanged while encodes use it. The rows are
        // packed, with a pitch of width * channels.
        const zel_image in = {pic.width, pic.height, pic.channels, pic.width * pic.channels, pic.pixels.data()};
        const std::string name = file.substr(file.find_last_of('/') + 1);
        struct rate {
            const char *mode;
            double value;
        };
        std::vector<rate> rates;
        for (double b : bpps)
            rates.push_back({"bpp", b});
        for (double p : psnrs)
            rates.push_back({"psnr", p});
        for (const rate &r : rates)
            for (double eff : efforts) {
                zel_encode_options o;
                zel_encode_options_init(&o);
                o.effort = static_cast<int>(eff);
                o.threads = threads;
                int64_t budget = 0;
                if (std::strcmp(r.mode, "bpp") == 0) {
                    // The rate is per pixel, not per sample, and the limit is in bytes: 0.5 on a
                    // 512 x 512 picture gives 262144 * 0.5 / 8 = 16384, whatever the number of
                    // channels.
                    budget = static_cast<int64_t>(r.value * pic.width * pic.height / 8);
                    o.max_bytes = budget;
                } else {
                    o.target_psnr = r.value;
                }
                double best = 1e30;
                uint8_t *data = nullptr;
                size_t size = 0;
                for (int run = 0; run < runs; run++) {
                    // Frees the stream of the previous run, so the last one survives the loop and
                    // is the one decoded below. The call lies outside the two clock readings.
                    zel_free(data);
                    const auto t0 = std::chrono::steady_clock::now();
                    const zel_status s = zel_encode(&in, &o, &data, &size);
                    const auto t1 = std::chrono::steady_clock::now();
                    if (s != ZEL_OK) {
                        std::fprintf(stderr, "%s: %s\n", name.c_str(), zel_status_text(s));
                        // A null pointer tells the code after the loop that there is nothing to
                        // decode, so this rate and effort get no output line and the next encode
                        // goes on.
                        data = nullptr;
                        break;
                    }
                    // The shortest run is kept because disturbances from the rest of the system
                    // only add time.
                    best = std::fmin(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
                }
                if (!data)
                    continue;
                zel_picture back;
                // Unlike a failed encode, a stream that does not decode ends the whole program.
                if (zel_decode(data, size, nullptr, &back) != ZEL_OK)
                    return 1;
                // The share is size over budget, so 16000 bytes of 16384 print as 0.9766. In psnr
                // mode the budget stays 0 and the column prints 0 instead of dividing by it.
                std::printf("%s\t%d\t%d\t%s\t%g\t%zu\t%.4f\t%.3f\t%.1f\n", name.c_str(), pic.channels, o.effort, r.mode,
                            r.value, size, budget ? double(size) / budget : 0.0, psnr_of(pic, back), best);
                // Output to a pipe is normally buffered in blocks; flushing lets a reader see each
                // line as soon as its encode is done.
                std::fflush(stdout);
                zel_picture_free(&back);
                zel_free(data);
            }
    }
    return 0;
}
