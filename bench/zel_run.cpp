// One zel.h encode or decode as a whole program, for the thread and size
// series of speed.sh: binary PGM/PPM in, ZEL out, and back, nothing else
// (no file syncing, no other formats), so that the library's cost is what
// the run takes.
//   zel_run encode IN.pnm OUT.zel BITS THREADS EFFORT   (BITS 0: lossless)
//   zel_run decode IN.zel OUT.pnm THREADS
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zel.h"

namespace {

// The whole file, read once into room sized for it (and the terminator the
// header scan adds): growing the vector as it arrives copied the picture
// several times, a cost of the run that is not the library's.
bool read_file(const char *name, std::vector<uint8_t> &out)
{
    std::FILE *f = std::fopen(name, "rb");
    if (!f)
        return false;
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        size = std::ftell(f);
    std::rewind(f);
    if (size > 0)
        out.reserve(static_cast<size_t>(size) + 1);
    uint8_t buf[1 << 16];
    if (size > 0) {
        out.resize(static_cast<size_t>(size));
        out.resize(std::fread(out.data(), 1, out.size(), f));
    }
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        out.insert(out.end(), buf, buf + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool write_file(const char *name, const std::string &head, const uint8_t *data, size_t size)
{
    std::FILE *f = std::fopen(name, "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size() && std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

int fail(const std::string &what)
{
    std::fprintf(stderr, "zel_run: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "encode" && argc == 7) || (mode == "decode" && argc == 5))) {
        std::fprintf(stderr, "usage: zel_run encode IN.pnm OUT.zel BITS THREADS EFFORT\n"
                             "       zel_run decode IN.zel OUT.pnm THREADS\n");
        return 2;
    }
    std::vector<uint8_t> in;
    if (!read_file(argv[2], in))
        return fail(std::string(argv[2]) + ": cannot read");
    if (mode == "encode") {
        int w = 0, h = 0, maxval = 0, used = 0;
        char kind = 0;
        in.push_back(0);
        if (std::sscanf(reinterpret_cast<const char *>(in.data()), "P%c %d %d %d%n", &kind, &w, &h, &maxval, &used) !=
                4 ||
            (kind != '5' && kind != '6') || maxval != 255 || w < 1 || h < 1)
            return fail(std::string(argv[2]) + ": not an 8-bit binary PGM or PPM");
        const int channels = kind == '5' ? 1 : 3;
        const size_t bytes = static_cast<size_t>(w) * h * channels;
        if (in.size() - 1 < static_cast<size_t>(used) + 1 + bytes)
            return fail(std::string(argv[2]) + ": the pixels end early");
        zel_image pic{w, h, channels, static_cast<ptrdiff_t>(w) * channels, in.data() + used + 1};
        zel_encode_options opt;
        zel_encode_options_init(&opt);
        opt.budget_bits = std::atoll(argv[4]);
        opt.threads = std::atoi(argv[5]);
        opt.effort = std::atoi(argv[6]);
        uint8_t *data = nullptr;
        size_t size = 0;
        const zel_status s = zel_encode(&pic, &opt, &data, &size);
        if (s != ZEL_OK)
            return fail(std::string(argv[2]) + ": " + zel_status_text(s));
        const bool ok = write_file(argv[3], "", data, size);
        zel_free(data);
        return ok ? 0 : fail(std::string(argv[3]) + ": cannot write");
    }
    zel_decode_options opt;
    zel_decode_options_init(&opt);
    opt.threads = std::atoi(argv[4]);
    opt.max_picture_samples = 0;
    zel_picture pic;
    const zel_status s = zel_decode(in.data(), in.size(), &opt, &pic);
    if (s != ZEL_OK)
        return fail(std::string(argv[2]) + ": " + zel_status_text(s));
    if (pic.channels != 1 && pic.channels != 3)
        return fail(std::string(argv[2]) + ": PGM and PPM hold 1 or 3 channels");
    const std::string head = std::string(pic.channels == 1 ? "P5\n" : "P6\n") + std::to_string(pic.width) + " " +
                             std::to_string(pic.height) + "\n255\n";
    const bool ok = write_file(argv[3], head, pic.pixels, static_cast<size_t>(pic.stride) * pic.height);
    zel_picture_free(&pic);
    return ok ? 0 : fail(std::string(argv[3]) + ": cannot write");
}
