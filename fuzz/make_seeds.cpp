// Writes the seed corpora of the fuzz targets: small crops of real pictures,
// encoded at several budgets, and hand-made edge streams.
//
//     fuzz_make_seeds IMAGES_DIR fuzz/corpus
//
// The output is kept in the repository, so this runs only when the seeds are
// to change.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zel_test_support.h"

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

namespace {

using zel_test::picture;

// Planes of a w x h crop at (x0, y0), padded as the programs pad them.
std::vector<std::vector<int16_t>> crop(const picture &pic, int x0, int y0, int w, int h)
{
    std::vector<std::vector<int16_t>> planes;
    for (const auto &real : zel_test::planes_of(pic, x0, y0, w, h).channels)
        planes.push_back(zel_test::padded_plane(real, w, h));
    return planes;
}

// A ZEL stream of the crop, behind the colour flag when flag >= 0 (with 1,
// in YCbCr).
bytes encode(const picture &pic, int x0, int y0, int w, int h, int budget, float mse, int flag)
{
    zel_test::encode_options o;
    o.budget_bits = budget;
    o.mse = mse;
    o.colour_flag = flag;
    o.to_ycbcr = flag == 1;
    return zel_test::encode(zel_test::planes_of(pic, x0, y0, w, h), o);
}

// A header with no block data: fields as the encoder writes them.
bytes header(int flag, int channels, int lw, int lh, int rw, int rh, int blocks, int llbits,
             unsigned magic = zel_test::magic, int fa = 1, int fb = 1)
{
    zel_test::header_fields h;
    h.magic = magic;
    h.format_a = fa;
    h.format_b = fb;
    if (rw != (1 << lw) || rh != (1 << lh)) {
        h.real_width = rw;
        h.real_height = rh;
    }
    h.channels = channels;
    h.log2_width = lw;
    h.log2_height = lh;
    h.blocks = blocks;
    h.ll_bits = llbits;
    return zel_test::header_stream(h, flag);
}

void save(const fs::path &dir, const std::string &name, const bytes &prefix, const bytes &body)
{
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char *>(prefix.data()), static_cast<std::streamsize>(prefix.size()));
    out.write(reinterpret_cast<const char *>(body.data()), static_cast<std::streamsize>(body.size()));
}

// The decoder target's prefix: reduction, then a 24-bit budget (0: all).
bytes decoder_prefix(int reduction, int budget)
{
    return {static_cast<uint8_t>(static_cast<int8_t>(reduction)), static_cast<uint8_t>(budget >> 16),
            static_cast<uint8_t>(budget >> 8), static_cast<uint8_t>(budget)};
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IMAGES_DIR CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const fs::path images(argv[1]), corpus(argv[2]);
    const fs::path dec = corpus / "decoder", hdr = corpus / "header", enc = corpus / "encoder",
                   bits = corpus / "bitstream", plug = corpus / "plugin";
    std::vector<std::pair<std::string, bytes>> for_plugin;

    struct source {
        const char *file;
        bool grey;
        int x, y;  // crop origin
    };
    const source sources[] = {
        {"camera_512x512_grey.png", true, 200, 140},
        {"astronaut_512x512.png", false, 180, 60},
        {"text_640x480.png", false, 40, 40},
        {"seeding_512x512_grey.png", true, 300, 300},
    };
    int made = 0;
    for (const source &s : sources) {
        picture pic;
        if (!zel_test::load_png(images / s.file, s.grey ? 1 : 3, pic)) {
            std::fprintf(stderr, "cannot read %s\n", (images / s.file).c_str());
            return 1;
        }
        const std::string stem = fs::path(s.file).stem().string();
        struct size {
            int w, h;
        };
        for (const size sz : {size{32, 32}, size{40, 24}, size{17, 9}}) {
            const std::string tag = stem + "_" + std::to_string(sz.w) + "x" + std::to_string(sz.h);
            const int flag = pic.channels == 3 ? 1 : 0;
            const bytes lossless = encode(pic, s.x, s.y, sz.w, sz.h, 0, 0.0f, flag);
            const bytes half = encode(pic, s.x, s.y, sz.w, sz.h, sz.w * sz.h * pic.channels, 0.0f, flag);
            const bytes target = encode(pic, s.x, s.y, sz.w, sz.h, 0, 20.0f, flag);
            save(dec, tag + "_lossless", decoder_prefix(0, 0), lossless);
            save(dec, tag + "_1bpp", decoder_prefix(0, 0), half);
            save(dec, tag + "_mse20_reduced", decoder_prefix(1, 0), target);
            save(dec, tag + "_cut", decoder_prefix(0, static_cast<int>(lossless.size() * 8 / 3)), lossless);
            save(hdr, tag, {0, 0}, encode(pic, s.x, s.y, sz.w, sz.h, 0, 20.0f, -1));
            made += 5;
            if (sz.w == 40)
                for_plugin.emplace_back(tag, half);
        }
        // Encoder seeds: the target's own input layout (see fuzz_encoder.cpp),
        // lossless, with error targets and with a budget.
        const auto small = crop(pic, s.x, s.y, 24, 16);
        for (int kind = 0; kind < 3; kind++) {
            const uint8_t channels = static_cast<uint8_t>(pic.channels - 1);
            const uint8_t mode = kind == 0 ? 2 : (kind == 1 ? 1 : 0);  // mode + 1
            uint8_t shape = static_cast<uint8_t>(channels | mode << 2);
            if (pic.channels == 3)
                shape |= 0x40;
            bytes in{shape};
            if (kind == 2) {
                in[0] |= 0x80;
                in.push_back(0);
                in.push_back(120);  // 960 bits
            }
            for (int c = 0; c < 4; c++)
                in.push_back(kind == 1 ? 40 : 0);  // MSE 10
            in.push_back(23);
            in.push_back(15);
            for (int y = 0; y < 16; y++)
                for (int c = 0; c < pic.channels; c++)
                    for (int x = 0; x < 24; x++)
                        in.push_back(static_cast<uint8_t>(small[c][static_cast<size_t>(y) * 32 + x]));
            save(enc, stem + "_24x16_" + std::to_string(kind), {}, in);
            made++;
        }
    }

    // Hand-made edge streams, for the decoder (behind its prefix and the
    // colour flag) and for the header reader.
    struct edge {
        const char *name;
        bytes stream;  // with the colour flag
    };
    const edge edges[] = {
        {"one_sample", header(0, 1, 0, 0, 1, 1, 1, 1)},
        {"two_by_two", header(0, 1, 1, 1, 2, 2, 1, 3)},
        {"one_row", header(0, 1, 6, 0, 64, 1, 1, 7)},
        {"one_column", header(0, 2, 0, 7, 1, 100, 1, 1)},
        {"sixteen_channels", header(1, 16, 3, 3, 8, 8, 2, 3)},
        {"real_above_padded", header(0, 1, 3, 3, 9, 8, 2, 3)},
        {"too_many_blocks", header(0, 1, 5, 5, 32, 32, 16, 3)},
        {"wrong_ll_count", header(0, 1, 5, 5, 32, 32, 4, 9)},
        {"ll_count_zero", header(0, 1, 5, 5, 32, 32, 4, 0)},
        {"format_two", header(0, 1, 5, 5, 32, 32, 4, 3, zel_test::magic, 2, 1)},
        {"wrong_magic", header(0, 1, 5, 5, 32, 32, 4, 3, zel_test::magic + 1)},
        // A consistent header, so that the memory budget is what refuses it.
        {"huge_16x32768x32768", header(1, 16, 15, 15, 32768, 32768, 14, 5)},
        {"huge_cut_in_header", [] {
             bytes b = header(1, 16, 15, 15, 30000, 20000, 15, 3);
             b.resize(6);
             return b;
         }()},
    };
    for (const edge &e : edges) {
        save(dec, std::string("edge_") + e.name, decoder_prefix(0, 0), e.stream);
        made++;
    }
    save(dec, "edge_two_by_two_all_ones", decoder_prefix(0, 0), [&] {
        bytes b = header(0, 1, 1, 1, 2, 2, 1, 3);
        b.resize(b.size() + 16, 0xFF);
        return b;
    }());
    save(dec, "edge_reduction_huge", decoder_prefix(100, 0), header(0, 3, 9, 9, 512, 512, 8, 3));
    save(dec, "edge_reduction_negative", decoder_prefix(-1, 0), header(0, 1, 4, 4, 16, 16, 3, 3));
    for (const edge &e :
         {edge{"sized", header(-1, 3, 10, 9, 640, 480, 9, 4)}, edge{"plain", header(-1, 1, 9, 9, 512, 512, 8, 3)},
          edge{"format_two", header(-1, 1, 9, 9, 512, 512, 8, 3, zel_test::magic, 2, 1)}}) {
        save(hdr, std::string("edge_") + e.name, {0, 0}, e.stream);
        save(hdr, std::string("edge_") + e.name + "_budget_60", {0, 60}, e.stream);
        made += 2;
    }

    // Plug-in seeds (see fuzz_plugin.cpp): window, announced length and
    // pumping after every block; blocks of varied sizes in several orders.
    int order = 0;
    for (const auto &[name, stream] : for_plugin) {
        const uint8_t flags = static_cast<uint8_t>(0x01 | 0x10 | 0x40 | 0x80 | (order % 4) << 2);
        save(plug, name, {flags, static_cast<uint8_t>(order % 3), 3, 4, 20, 9}, stream);
        order++;
        made++;
    }
    save(plug, "edge_too_short", {0x51, 0, 1, 2}, bytes(10, 0x9e));
    save(plug, "edge_huge_header", {0x51, 0, 0}, header(1, 16, 15, 15, 32768, 32768, 14, 5));
    save(plug, "edge_no_window", {0x10, 0, 0}, header(0, 1, 3, 3, 8, 8, 2, 3));
    made += 3;

    // Bit stream seeds: one per case of the target (see fuzz_bitstream.cpp).
    save(bits, "read_mixed_widths", {}, {0, 0x01, 0x00, 6, 3, 10, 34, 35, 1, 0, 0xA5, 0x5A, 0xFF, 0x00, 0x81, 0x7E});
    save(bits, "write_memory_small_buffer", {},
         {1, 0x00, 0x10, 5, 0, 0, 0, 5, 3, 0, 0, 0, 1, 35, 34, 0xFF, 0xFF, 0xFF, 0xFF, 15, 0x12, 0x34, 0x56, 0x78});
    save(bits, "write_memory_growth", {}, {1, 0, 0, 0xFE, 0x01, 0x00, 32, 0xDE, 0xAD, 0xBE, 0xEF, 9, 0, 0, 1, 0xFF});
    save(bits, "write_file_refill", {},
         {2, 0, 0, 0, 0, 0, 0, 0xFE, 0x50, 0x00, 32, 0x01, 0x23, 0x45, 0x67, 7, 0, 0, 0, 0x55});
    save(bits, "write_file_budget", {}, {2, 0, 8, 0, 0, 0, 77, 20, 0x00, 0x0F, 0xF0, 0x0F, 35, 3, 1, 2, 3, 4});
    made += 5;
    std::printf("%d seeds written to %s\n", made, corpus.c_str());
    return 0;
}
