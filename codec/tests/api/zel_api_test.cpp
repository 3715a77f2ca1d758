// The image-level API against zeltool, the program that defines what a
// stream and a decoded channel are: streams byte for byte, pixels sample for
// sample, over real pictures, odd sizes, rates, targets, prefixes and
// reductions.  Of the codec only the public header is used, as a client would
// (the test helpers write headers from the field table).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zel.h"
#include "zel_test_support.h"

namespace {

// A picture that owns its samples, rows directly after one another, so pixels holds width * height
// * channels bytes. A default one is empty, which is also what api_decode returns when there are
// no pixels.
struct Picture {
    int width = 0, height = 0, channels = 0;
    std::vector<uint8_t> pixels;  // packed, interleaved

    // The view borrows the vector's memory: it holds while this picture lives and its pixels are
    // not resized. The width is widened before the multiplication, so the stride is computed as
    // ptrdiff_t.
    zel_image view() const
    {
        return zel_image{width, height, channels, static_cast<ptrdiff_t>(width) * channels, pixels.data()};
    }
};

// Copies the helper's picture into the type used here, moving the pixels. On failure out is left
// as it was.
bool load_png(const std::string &path, int channels, Picture &out)
{
    zel_test::picture pic;
    if (!zel_test::load_png(path, channels, pic))
        return false;
    out.width = pic.width;
    out.height = pic.height;
    out.channels = pic.channels;
    out.pixels = std::move(pic.pixels);
    return true;
}

// A stream of a header alone: 16 planes of 2^log2_side squared.
std::vector<uint8_t> header_of_sixteen_planes(int log2_side)
{
    // Fields not set here keep the helper's defaults. For a side of 2^15 the result is 7 bytes
    // long, which the limit test checks before it decodes them.
    zel_test::header_fields h;
    h.channels = 16;
    h.log2_width = h.log2_height = log2_side;
    h.blocks = log2_side;  // as many as the encoder writes
    return zel_test::header_stream(h);
}

// A top-left crop with extra channels made from the picture (an alpha-like
// ramp, then copies with a twist), so that odd sizes and counts are covered.
Picture reshape(const Picture &in, int width, int height, int channels)
{
    // The channel count may grow or shrink. From three source channels to five, channels 0 to 2
    // are copied, 3 is a ramp from 0 to 255 across the row, and 4 is source channel 1 (4 % 3) with
    // its bits flipped by 4 * 37 = 148. The copies thus differ from their source without being
    // unrelated to it.
    Picture out{width, height, channels, std::vector<uint8_t>(size_t(width) * height * channels)};
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int c = 0; c < channels; c++) {
                // Sources smaller than the crop repeat.
                const uint8_t *src = &in.pixels[(size_t(y % in.height) * in.width + x % in.width) * in.channels];
                // For the ramp a width of 1 divides by 1 instead of 0 and gives 0. For the twisted
                // copies the cast keeps the low eight bits, as c * 37 passes 255 from c = 7 on.
                uint8_t v;
                if (c < in.channels)
                    v = src[c];
                else if (c == in.channels)
                    v = static_cast<uint8_t>((x * 255) / (width > 1 ? width - 1 : 1));
                else
                    v = static_cast<uint8_t>(src[c % in.channels] ^ (c * 37));
                out.pixels[(size_t(y) * width + x) * channels + c] = v;
            }
    return out;
}

// A directory of its own for one test, removed with its contents when the object goes. Pass it by
// reference, as the helpers here do: a copy would remove the same directory when it ends.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char name[] = "/tmp/zel_api_XXXXXX";
        path_ = mkdtemp(name) ? name : "";
    }
    ~TempDir()
    {
        // The path is empty when no directory could be made, and then there is nothing to remove.
        if (!path_.empty())
            std::system(("rm -rf '" + path_ + "'").c_str());
    }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A file that is missing or cannot be opened gives an empty vector. The callers build on that:
// zeltool_encode's result is checked for emptiness, a decoded channel for its size.
std::vector<uint8_t> read_file(const std::string &name)
{
    std::ifstream f(name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Replaces what the file held. Binary mode keeps each byte as it is on platforms that translate
// line ends.
void write_file(const std::string &name, const uint8_t *data, size_t size)
{
    std::ofstream f(name, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

// Runs a program and waits for it. No shell is involved, so file names need no quoting. The result
// is the exit code, or -1 if the program ended by a signal.
int run(const std::vector<std::string> &args)
{
    // The pointers lead into the strings of args, which stay alive until the program is started.
    // execv wants a list of non-const pointers ending in a null one, hence the cast and the last
    // push_back.
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child silences the tool's output. It leaves by _exit, so that the test program's
        // exit handlers and buffered output are not run a second time; 126 and 127 are the codes
        // shells use for a command that cannot be run or found.
        if (!std::freopen("/dev/null", "w", stdout))
            _exit(126);
        // execv does not search PATH, so the first argument has to be a path to the program. It
        // returns just when it has failed.
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// zeltool's settings for one encode, and the same as API options.
struct Rate {
    // Zero switches a setting off: with neither bits nor psnr the encode is lossless, which is
    // what an empty {} in the case list means.
    long long bits = 0;
    float psnr = 0.0f;  // every channel
    bool approx = false;
};

// Writes one raw file per channel, runs the tool on them and returns the stream it wrote. The exit
// code is not looked at: a failed run leaves no output file, and the caller sees an empty vector.
std::vector<uint8_t> zeltool_encode(const TempDir &dir, const Picture &pic, const Rate &rate, bool ycbcr)
{
    std::vector<std::string> args{ZELTOOL, "-w", std::to_string(pic.width), "-h", std::to_string(pic.height)};
    if (rate.approx)
        args.insert(args.end(), {"-a", "1"});
    if (rate.psnr > 0)
        args.insert(args.end(), {"-psnr", std::to_string(rate.psnr)});
    for (int c = 0; c < pic.channels; c++) {
        // Takes channel c out of the interleaved samples: in a picture of three channels, sample 2
        // of channel 1 is at 2 * 3 + 1 = 7.
        std::vector<uint8_t> plane(size_t(pic.width) * pic.height);
        for (size_t i = 0; i < plane.size(); i++)
            plane[i] = pic.pixels[i * pic.channels + c];
        const std::string name = dir.file("in" + std::to_string(c) + ".raw");
        write_file(name, plane.data(), plane.size());
        args.insert(args.end(), {"-i", name});
    }
    if (rate.bits > 0)
        args.insert(args.end(), {"-bits", std::to_string(rate.bits)});
    if (ycbcr)
        args.insert(args.end(), {"-y", "1"});
    const std::string out = dir.file("tool.zel");
    // An output left by an earlier call in the same directory must go first, or a failed run would
    // hand back the old stream.
    std::remove(out.c_str());
    args.insert(args.end(), {"-o", out});
    run(args);
    return read_file(out);
}

// zeltool's decoded channel files, interleaved.
Picture zeltool_decode(const TempDir &dir, const std::vector<uint8_t> &stream, long long bits, int reduction, int width,
                       int height, int channels)
{
    // Bits 0 asks for the whole stream. Width and height are what the caller expects after the
    // reduction; they are not read from the tool, so a wrong size shows as a channel file of the
    // wrong length.
    const std::string in = dir.file("dec.zel");
    write_file(in, stream.data(), stream.size());
    run({ZELTOOL, "-d", in, "-o", dir.file("dec.raw"), "-db", std::to_string(bits), "-dr", std::to_string(reduction)});
    Picture out{width, height, channels, std::vector<uint8_t>(size_t(width) * height * channels)};
    // The tool is given dec.raw and writes one file per channel, dec0.raw, dec1.raw and so on.
    // Each is removed once read, so that a later decode that writes nothing cannot pass with old
    // samples.
    for (int c = 0; c < channels; c++) {
        const std::string name = dir.file("dec" + std::to_string(c) + ".raw");
        const std::vector<uint8_t> plane = read_file(name);
        std::remove(name.c_str());
        EXPECT_EQ(plane.size(), size_t(width) * height) << "channel " << c;
        // Bounded by the file and by the picture: a channel of the wrong length is already
        // recorded as a failure above and must not be copied past the end of out.
        for (size_t i = 0; i < plane.size() && i < size_t(width) * height; i++)
            out.pixels[i * channels + c] = plane[i];
    }
    return out;
}

// The result of an encode; bytes stays empty unless the status is ZEL_OK.
struct Stream {
    std::vector<uint8_t> bytes;
    zel_status status = ZEL_OK;
};

// Copies the library's buffer into a vector and gives the buffer back with zel_free, on success
// and failure alike. Starting from null and 0 keeps the call harmless if nothing was returned.
Stream api_encode(const zel_image &pic, const zel_encode_options &opt)
{
    uint8_t *data = nullptr;
    size_t size = 0;
    Stream s;
    s.status = zel_encode(&pic, &opt, &data, &size);
    if (s.status == ZEL_OK)
        s.bytes.assign(data, data + size);
    zel_free(data);
    return s;
}

// Translates a Rate into the library's options, so that both encoders get the same request. The
// target goes into each channel the picture has; the entries beyond keep their defaults.
zel_encode_options options_for(const Rate &rate, int channels, zel_colour colour)
{
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    opt.effort = 0;  // zeltool's encoder
    opt.budget_bits = rate.bits;
    opt.approximate = rate.approx;
    opt.colour = colour;
    for (int c = 0; c < channels; c++)
        opt.psnr[c] = rate.psnr;
    return opt;
}

// Decodes the whole stream with the given limits and expects the given status. The status is
// checked with EXPECT, because a function that returns a value cannot use ASSERT; after a failure
// the caller gets an empty picture.
Picture api_decode(const std::vector<uint8_t> &stream, long long bits, int reduction, zel_status expect = ZEL_OK,
                   int threads = 0)
{
    zel_decode_options opt;
    zel_decode_options_init(&opt);
    opt.max_bits = bits;
    opt.reduction = reduction;
    opt.threads = threads;
    zel_picture out;
    EXPECT_EQ(zel_decode(stream.data(), stream.size(), &opt, &out), expect);
    Picture p;
    if (out.pixels) {
        p = Picture{out.width, out.height, out.channels,
                    std::vector<uint8_t>(out.pixels, out.pixels + out.stride * out.height)};
        // The copy above takes stride * height bytes as they lie, which is a packed picture just
        // when the stride has no padding. The comparisons of whole vectors in this file rest on
        // that.
        EXPECT_EQ(out.stride, static_cast<ptrdiff_t>(out.width) * out.channels);
    }
    zel_picture_free(&out);
    return p;
}

// One comparison with the tool. Width and height are the size coded, not the file's: reshape crops
// the image or repeats it to get there.
struct Case {
    const char *file;
    int width, height, channels;
    Rate rate;
    zel_colour colour;
};

class AgainstZeltool : public ::testing::TestWithParam<Case> {};

// Streams equal zeltool's byte for byte; every prefix and reduction decodes
// to zeltool's channel files.
TEST_P(AgainstZeltool, StreamsAndPixels)
{
    const Case &c = GetParam();
    Picture src;
    // Grey cases load one channel, all others three. Channels beyond those are made by reshape.
    ASSERT_TRUE(load_png(zel_test::test_image(c.file), c.channels == 1 ? 1 : 3, src));
    Picture pic = reshape(src, c.width, c.height, c.channels);
    TempDir dir;

    const zel_encode_options opt = options_for(c.rate, c.channels, c.colour);
    const bool lossy = c.rate.bits > 0 || c.rate.psnr > 0;
    // The rule behind the automatic colour choice, written out here because the tool must be told:
    // a lossy encode of three or four channels uses YCbCr, a lossless one or another channel count
    // does not. If the library chose differently, both the stream comparison and info.ycbcr below
    // would fail.
    const bool ycbcr =
        c.colour == ZEL_COLOUR_YCBCR || (c.colour == ZEL_COLOUR_AUTO && lossy && (c.channels == 3 || c.channels == 4));
    const std::vector<uint8_t> expected = zeltool_encode(dir, pic, c.rate, ycbcr);
    ASSERT_FALSE(expected.empty());
    const Stream got = api_encode(pic.view(), opt);
    ASSERT_EQ(got.status, ZEL_OK);
    EXPECT_EQ(got.bytes, expected);

    zel_info info;
    ASSERT_EQ(zel_read_info(got.bytes.data(), got.bytes.size(), &info), ZEL_OK);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.ycbcr, ycbcr ? 1 : 0);

    const long long total = static_cast<long long>(got.bytes.size()) * 8;
    // Decodes everything, a third, an odd length that mostly ends inside a byte, and 100 bits,
    // which is little more than a header. For the smallest streams a fraction can end inside the
    // header.
    for (long long bits : {0LL, total / 3, total / 17 + 61, 100LL}) {
        for (int reduction : {0, 1, 3}) {
            // At least one level always remains.
            const int a = info.levels >= 1 ? std::min(reduction, info.levels - 1) : 0;
            // Sides are halved by shifting and so rounded down: 333 wide at reduction 1 gives 166.
            // With a limited to levels - 1, a reduction of 3 asks for less on pictures with few
            // levels.
            const int w = c.width >> a, h = c.height >> a;
            // A prefix that ends inside the header has no size yet, so the library must ask for
            // more data.
            if (bits > 0 && bits < info.header_bits) {
                api_decode(got.bytes, bits, reduction, ZEL_NEED_MORE_DATA);
                continue;  // zeltool ends silently there
            }
            const Picture ours = api_decode(got.bytes, bits, reduction);
            const Picture tool = zeltool_decode(dir, got.bytes, bits, reduction, w, h, c.channels);
            // The sizes are settled before the pixels, so that a wrong reduction is reported as
            // such and not as a difference in samples.
            ASSERT_EQ(ours.width, w) << bits << " bits, reduction " << reduction;
            ASSERT_EQ(ours.height, h);
            EXPECT_TRUE(ours.pixels == tool.pixels) << bits << " bits, reduction " << reduction;
        }
    }
    // Neither a budget nor a target was given, so the full decode must return the source itself,
    // not just what the tool returns.
    if (!lossy) {
        const Picture back = api_decode(got.bytes, 0, 0);
        EXPECT_TRUE(back.pixels == pic.pixels) << "lossless by default";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, AgainstZeltool,
    ::testing::Values(Case{"camera_512x512_grey.png", 512, 512, 1, {}, ZEL_COLOUR_AUTO},
                      Case{"camera_512x512_grey.png", 333, 207, 1, {40000, 0, false}, ZEL_COLOUR_AUTO},
                      Case{"astronaut_512x512.png", 512, 512, 3, {200000, 0, false}, ZEL_COLOUR_AUTO},
                      Case{"seeding_640x480.png", 640, 480, 3, {0, 36.0f, false}, ZEL_COLOUR_AUTO},
                      Case{"text_640x480.png", 640, 480, 3, {}, ZEL_COLOUR_AUTO},
                      Case{"text_640x480.png", 301, 479, 4, {150000, 0, true}, ZEL_COLOUR_AUTO},
                      Case{"astronaut_512x512.png", 257, 130, 3, {0, 33.0f, true}, ZEL_COLOUR_NONE},
                      Case{"seeding_512x512.png", 200, 3, 5, {40000, 0, false}, ZEL_COLOUR_YCBCR},
                      Case{"camera_512x512_grey.png", 1, 1, 1, {}, ZEL_COLOUR_AUTO},
                      Case{"seeding_512x512.png", 2, 77, 3, {20000, 0, false}, ZEL_COLOUR_AUTO}),
    [](const ::testing::TestParamInfo<Case> &param) {
        // gtest wants names that are unique and made of letters, digits and underscores. This
        // gives 333x207x1_bits40000 or 257x130x3_psnr33_approx_rgb. The image file is not part of
        // the name, so two cases that differ in the file alone would clash.
        const Case &c = param.param;
        std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.channels);
        if (c.rate.bits)
            name += "_bits" + std::to_string(c.rate.bits);
        if (c.rate.psnr > 0)
            name += "_psnr" + std::to_string(int(c.rate.psnr));
        if (c.rate.approx)
            name += "_approx";
        return name + (c.colour == ZEL_COLOUR_NONE ? "_rgb" : c.colour == ZEL_COLOUR_YCBCR ? "_ycbcr" : "");
    });

// Ramps with noise of 0 to 23, wrapped at 256, which adds sharp edges: x = 100, y = 50, c = 1 with
// noise 10 is 360 and becomes 104. The generator's sequence is fixed by the C++ standard, so a
// seed gives the same picture on every platform.
Picture test_picture(int w, int h, int channels, uint32_t seed)
{
    std::mt19937 rng(seed);
    Picture p{w, h, channels, std::vector<uint8_t>(size_t(w) * h * channels)};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < channels; c++)
                p.pixels[(size_t(y) * w + x) * channels + c] =
                    static_cast<uint8_t>((x * (c + 1) + y * 3 + (rng() % 24)) & 255);
    return p;
}

// The largest budget that fits is used: never above max_bytes, and one more
// byte of room never makes a smaller file.
TEST(ZelEncode, MaxBytesIsNeverExceeded)
{
    Picture pic = test_picture(300, 200, 3, 7);
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    size_t previous = 0;
    // 5000 and 5001 are the pair one byte apart. 400000 is more than the 180000 samples of the
    // picture. The limits must stay in rising order, as each size is compared with the one before.
    for (long long max : {200LL, 1000LL, 5000LL, 5001LL, 20000LL, 400000LL}) {
        opt.max_bytes = max;
        const Stream s = api_encode(pic.view(), opt);
        ASSERT_EQ(s.status, ZEL_OK) << max;
        EXPECT_LE(s.bytes.size(), size_t(max));
        EXPECT_GE(s.bytes.size(), previous);
        previous = s.bytes.size();
    }
    opt.max_bytes = 12;  // the header and a bit: no lowest band fits
    EXPECT_EQ(api_encode(pic.view(), opt).status, ZEL_CANNOT_MEET_TARGET);
}

// Row padding is never read; the stride alone places the rows.
TEST(ZelEncode, StridesWithPaddingBytes)
{
    Picture pic = test_picture(97, 61, 3, 3);
    // Rows of 291 bytes lie 304 apart. The 13 bytes between them hold 0xEE, which would change the
    // stream if the encoder took them for samples.
    const size_t stride = 97 * 3 + 13;
    std::vector<uint8_t> padded(stride * 61, 0xEE);
    for (int y = 0; y < 61; y++)
        std::memcpy(&padded[y * stride], &pic.pixels[size_t(y) * 97 * 3], 97 * 3);
    zel_image wide{97, 61, 3, static_cast<ptrdiff_t>(stride), padded.data()};
    // Both the lossless and the budgeted encode are tried, each against the packed picture with
    // the same options.
    for (long long bits : {0LL, 9000LL}) {
        zel_encode_options opt;
        zel_encode_options_init(&opt);
        opt.budget_bits = bits;
        EXPECT_EQ(api_encode(wide, opt).bytes, api_encode(pic.view(), opt).bytes) << bits;
    }
}

// The input is only read: pixels on read-only pages code as the same pixels
// elsewhere (a write, e.g. a colour conversion in place, would fault).
TEST(ZelEncode, ReadOnlyPixels)
{
    const Picture pic = test_picture(61, 47, 4, 5);
    const size_t bytes = pic.pixels.size();
    // Protection works on whole pages, so the pixels get pages of their own; sealing the vector's
    // memory would also lock whatever shares its pages. The 11468 bytes are rounded up to full
    // pages by the system.
    void *page = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    std::memcpy(page, pic.pixels.data(), bytes);
    // Has to come after the copy, because from here on a write to these pages ends the process.
    ASSERT_EQ(mprotect(page, bytes, PROT_READ), 0);
    const zel_image sealed{pic.width, pic.height, pic.channels, static_cast<ptrdiff_t>(pic.width) * pic.channels,
                           static_cast<const uint8_t *>(page)};
    // Each mode changes default options through a lambda without captures, which converts to a
    // plain function pointer. The modes cover lossless, conversion to YCbCr on several threads,
    // and a quality promise at the lowest and highest effort.
    const struct {
        const char *what;
        void (*set)(zel_encode_options &);
    } modes[] = {
        {"lossless", [](zel_encode_options &) {}},
        {"YCbCr at a budget, 3 threads",
         [](zel_encode_options &o) {
             o.budget_bits = 20000;
             o.colour = ZEL_COLOUR_YCBCR;
             o.threads = 3;
         }},
        {"quality, effort 0", [](zel_encode_options &o) { o.quality = 60, o.effort = 0; }},
        {"quality, effort 9", [](zel_encode_options &o) { o.quality = 60, o.effort = 9; }},
    };
    for (const auto &m : modes) {
        zel_encode_options opt;
        zel_encode_options_init(&opt);
        m.set(opt);
        const Stream got = api_encode(sealed, opt);
        EXPECT_EQ(got.status, ZEL_OK) << m.what;
        // The reference is the same picture in ordinary memory, coded with the same options, so
        // the place of the pixels is the one difference.
        EXPECT_EQ(got.bytes, api_encode(pic.view(), opt).bytes) << m.what;
    }
    // Comes last because sealed points into this memory.
    munmap(page, bytes);
}

TEST(ZelEncode, ThreadsGiveTheSameStream)
{
    Picture pic = test_picture(200, 150, 7, 11);
    // Mode 0 is lossless, mode 1 shares a budget among seven channels, mode 2 gives each channel
    // its own target from 30 to 36 dB. The first stream uses the default thread setting. Sixteen
    // threads are more than there are channels.
    for (int mode = 0; mode < 3; mode++) {
        zel_encode_options opt;
        zel_encode_options_init(&opt);
        if (mode == 1)
            opt.budget_bits = 60000;
        if (mode == 2)
            for (int c = 0; c < 7; c++)
                opt.psnr[c] = 30.0f + c;
        const Stream one = api_encode(pic.view(), opt);
        opt.threads = 3;
        const Stream three = api_encode(pic.view(), opt);
        opt.threads = 16;
        const Stream sixteen = api_encode(pic.view(), opt);
        ASSERT_EQ(one.status, ZEL_OK);
        EXPECT_EQ(one.bytes, three.bytes) << mode;
        EXPECT_EQ(one.bytes, sixteen.bytes) << mode;
    }
    // Threads inside a channel: the transform in strips, the costs and
    // errors beside each other, every block coded apart.
    struct inner_case {
        // Pictures of few channels, mostly one, so that threads have to share the work within a
        // channel and not just take one channel each.
        int w, h, channels;
        long long bits;  // 0: lossless
        int approximate;
    };
    for (const inner_case &c :
         {inner_case{512, 512, 1, 200000, 0}, inner_case{512, 512, 1, 200000, 1}, inner_case{520, 300, 1, 0, 0},
          inner_case{600, 330, 1, 150000, 0}, inner_case{512, 256, 3, 150000, 0}}) {
        Picture grey = test_picture(c.w, c.h, c.channels, 4);
        zel_encode_options opt;
        zel_encode_options_init(&opt);
        opt.effort = 0;
        opt.budget_bits = c.bits;
        opt.approximate = c.approximate;
        // No thread count has been set for this first encode; the loop below then changes threads
        // alone, so a difference can come from nothing else.
        const Stream one = api_encode(grey.view(), opt);
        ASSERT_EQ(one.status, ZEL_OK);
        for (int threads : {2, 4, 7}) {
            opt.threads = threads;
            EXPECT_EQ(api_encode(grey.view(), opt).bytes, one.bytes)
                << c.w << "x" << c.h << "x" << c.channels << " bits " << c.bits << " threads " << threads;
        }
    }
}

// What the callback saw, and when it should cancel. 1000 lies above any percentage, so by default
// nothing is cancelled.
struct Progress {
    std::vector<int> seen;
    int stop_at = 1000;
};

// Records the percentage and answers nonzero to cancel. The vector has no lock, so the test
// depends on the library not calling back from two threads at once.
int on_progress(void *user, int percent)
{
    Progress *p = static_cast<Progress *>(user);
    p->seen.push_back(percent);
    return percent >= p->stop_at;
}

// The values have to start at 0, end at 100 and rise strictly, which forbids repeats as well as
// steps back, on one thread and on several.
TEST(ZelEncode, ProgressRisesToOneHundredAndCancels)
{
    Picture pic = test_picture(256, 256, 3, 5);
    for (int threads : {1, 3}) {
        Progress p;
        zel_encode_options opt;
        zel_encode_options_init(&opt);
        opt.budget_bits = 100000;
        opt.threads = threads;
        opt.progress = on_progress;
        opt.progress_user = &p;
        EXPECT_EQ(api_encode(pic.view(), opt).status, ZEL_OK);
        ASSERT_FALSE(p.seen.empty());
        EXPECT_EQ(p.seen.front(), 0);
        EXPECT_EQ(p.seen.back(), 100);
        for (size_t i = 1; i < p.seen.size(); i++)
            EXPECT_GT(p.seen[i], p.seen[i - 1]);

        // The same options with a second record that cancels from 20 % on. Some calls may still
        // follow the cancelling one, so the test asks just that the last value stays below 90.
        Progress stop;
        stop.stop_at = 20;
        opt.progress_user = &stop;
        EXPECT_EQ(api_encode(pic.view(), opt).status, ZEL_CANCELLED);
        EXPECT_LT(stop.seen.back(), 90) << "cancelled during the analysis";
    }
}

TEST(ZelEncode, RefusesBadArguments)
{
    Picture pic = test_picture(8, 8, 2, 1);
    // Deliberately not null and not 0, so that the checks in the loop show that a refused call
    // resets both outputs.
    uint8_t *data = reinterpret_cast<uint8_t *>(1);
    size_t size = 1;
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    zel_image p = pic.view();
    struct Bad {
        const char *what;
        void (*spoil)(zel_image &, zel_encode_options &);
    };
    // Each row breaks one rule in an otherwise valid request. The picture is 8 x 8 with two
    // channels: a row needs 16 bytes, so a stride of 15 is one short, and YCbCr has too few
    // channels. Budget, size, quality and targets are each fine alone but refused together.
    const Bad bad[] = {
        {"no pixels", [](zel_image &q, zel_encode_options &) { q.pixels = nullptr; }},
        {"width 0", [](zel_image &q, zel_encode_options &) { q.width = 0; }},
        {"width 32769", [](zel_image &q, zel_encode_options &) { q.width = 32769; }},
        {"17 channels", [](zel_image &q, zel_encode_options &) { q.channels = 17; }},
        {"short stride", [](zel_image &q, zel_encode_options &) { q.stride = 15; }},
        {"budget and size",
         [](zel_image &, zel_encode_options &o) {
             o.budget_bits = 9;
             o.max_bytes = 9;
         }},
        {"negative budget", [](zel_image &, zel_encode_options &o) { o.budget_bits = -1; }},
        {"YCbCr of two", [](zel_image &, zel_encode_options &o) { o.colour = ZEL_COLOUR_YCBCR; }},
        {"negative target", [](zel_image &, zel_encode_options &o) { o.psnr[1] = -3; }},
        {"colour 9", [](zel_image &, zel_encode_options &o) { o.colour = zel_colour(9); }},
        {"quality 101", [](zel_image &, zel_encode_options &o) { o.quality = 101; }},
        {"quality -1", [](zel_image &, zel_encode_options &o) { o.quality = -1; }},
        {"quality and size",
         [](zel_image &, zel_encode_options &o) {
             o.quality = 50;
             o.max_bytes = 99;
         }},
        {"quality and PSNR",
         [](zel_image &, zel_encode_options &o) {
             o.quality = 50;
             o.target_psnr = 30;
         }},
        {"quality and a channel's",
         [](zel_image &, zel_encode_options &o) {
             o.quality = 50;
             o.mse[1] = 4;
         }},
        {"effort 10", [](zel_image &, zel_encode_options &o) { o.effort = 10; }},
    };
    for (const Bad &b : bad) {
        // Fresh copies for each row, so that a fault from one does not carry over and hide whether
        // the next is caught.
        zel_image q = p;
        zel_encode_options o = opt;
        b.spoil(q, o);
        EXPECT_EQ(zel_encode(&q, &o, &data, &size), ZEL_INVALID_ARGUMENT) << b.what;
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0u);
    }
    // Without a place for the data the call is refused, and so it is without an image. Missing
    // options, in contrast, are accepted below.
    EXPECT_EQ(zel_encode(&p, &opt, nullptr, &size), ZEL_INVALID_ARGUMENT);
    EXPECT_EQ(zel_encode(nullptr, &opt, &data, &size), ZEL_INVALID_ARGUMENT);
    EXPECT_EQ(zel_encode(&p, nullptr, &data, &size), ZEL_OK) << "NULL options are the defaults";
    zel_free(data);
    // The largest size is no bound: the lossless stream.
    zel_encode_options huge = opt;
    // Eight times this value does not fit in 64 bits, so the limit cannot simply be turned into
    // bits. The result must equal the encode that has no limit.
    huge.max_bytes = INT64_MAX;
    EXPECT_EQ(api_encode(p, huge).bytes, api_encode(p, opt).bytes);
}

// Peak signal-to-noise ratio over all samples, with 65025 = 255 * 255 as the peak: a mean squared
// error of 6.5 gives about 40.0 dB. Equal pictures have no finite value and return 999, which
// callers use as the mark for lossless. Both pictures must have the same size, as the loop runs
// over a's samples.
double psnr_of(const Picture &a, const Picture &b)
{
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); i++) {
        const double d = double(a.pixels[i]) - double(b.pixels[i]);
        sum += d * d;
    }
    const double mse = sum / double(a.pixels.size());
    return mse > 0 ? 10 * std::log10(65025.0 / mse) : 999;
}

// A quality promise about the picture the user gets back is kept, measured
// here independently, and not overpaid: close above the promise, unless the
// stream is lossless; the stream does not depend on the threads.
TEST(ZelEncode, PictureQualityIsMeasuredOnTheDecodedPicture)
{
    // Just one of psnr and mse is set in each row; the other is 0, which means no promise.
    struct Target {
        const char *file;
        int channels;
        double psnr, mse;
    };
    for (const Target &t : {Target{"astronaut_512x512.png", 3, 38, 0}, Target{"text_640x480.png", 3, 30, 0},
                            Target{"seeding_640x480.png", 4, 0, 6.5}, Target{"camera_512x512_grey.png", 1, 44, 0},
                            Target{"astronaut_512x512.png", 3, 62, 0}})
        for (int effort : {0, ZEL_DEFAULT_EFFORT}) {
            Picture src;
            ASSERT_TRUE(load_png(zel_test::test_image(t.file), t.channels == 1 ? 1 : 3, src));
            // Cropping makes the sides odd, such as 509 x 511, so the coded planes are larger than
            // the picture. The promise must hold for the picture, not for its padding.
            Picture pic = reshape(src, src.width - 3, src.height - 1, t.channels);
            zel_encode_options opt;
            zel_encode_options_init(&opt);
            opt.effort = effort;
            opt.target_psnr = t.psnr;
            opt.target_mse = t.mse;
            const Stream s = api_encode(pic.view(), opt);
            ASSERT_EQ(s.status, ZEL_OK) << t.file;
            // Turns an error target into decibels, so that one comparison serves both kinds: 6.5
            // becomes about 40.0.
            const double goal = t.psnr > 0 ? t.psnr : 10 * std::log10(65025.0 / t.mse);
            const double got = psnr_of(pic, api_decode(s.bytes, 0, 0));
            EXPECT_GE(got, goal) << t.file;
            // A lossless stream is far above any goal, so the upper bound applies to lossy results
            // alone.
            if (got < 999) {
                EXPECT_LT(got, goal + 1.5) << t.file << ": a smaller stream would do";
            }
            zel_info info;
            ASSERT_EQ(zel_read_info(s.bytes.data(), s.bytes.size(), &info), ZEL_OK);
            // At effort 0 YCbCr is expected exactly when the result is lossy and has three or more
            // channels. The other effort may choose freely while lossy, so there just the lossless
            // case is checked.
            if (effort == 0) {
                EXPECT_EQ(info.ycbcr, got < 999 && t.channels >= 3) << "YCbCr only where it is not lossless";
            } else if (got >= 999) {
                EXPECT_EQ(info.ycbcr, 0) << "lossless is without YCbCr";
            }
            // The options otherwise stay as they were, so this stream must equal the first one
            // byte for byte.
            opt.threads = 4;
            EXPECT_EQ(api_encode(pic.view(), opt).bytes, s.bytes) << t.file;
        }
    Picture pic = test_picture(64, 64, 3, 1);
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    // 70 dB allows a mean squared error of 65025 / 10^7, about 0.0065. With the colour forced, the
    // encoder cannot fall back on a lossless stream without conversion and has to report failure.
    opt.target_psnr = 70;
    opt.colour = ZEL_COLOUR_YCBCR;  // its rounding alone is above 70 dB's error
    EXPECT_EQ(api_encode(pic.view(), opt).status, ZEL_CANNOT_MEET_TARGET);
    // Cases 0 to 2 put a second promise beside a valid target: a size, a budget, one channel's
    // target. Case 3 is a negative target alone. The options are set up anew in each pass, so the
    // cases do not add up.
    for (int bad = 0; bad < 4; bad++) {
        zel_encode_options_init(&opt);
        opt.target_psnr = bad == 3 ? -1 : 40;
        if (bad == 0)
            opt.max_bytes = 1000;
        if (bad == 1)
            opt.budget_bits = 1000;
        if (bad == 2)
            opt.psnr[0] = 30;
        EXPECT_EQ(api_encode(pic.view(), opt).status, ZEL_INVALID_ARGUMENT) << bad;
    }
}

// The quality knob is the PSNR promise of its curve, and 100 is lossless.
TEST(ZelEncode, QualityIsThePsnrPromise)
{
    EXPECT_DOUBLE_EQ(zel_quality_psnr(ZEL_DEFAULT_QUALITY), 40.0);
    EXPECT_DOUBLE_EQ(zel_quality_psnr(1), 10.4);
    EXPECT_DOUBLE_EQ(zel_quality_psnr(99), 49.6);
    EXPECT_EQ(zel_quality_psnr(100), 0.0);
    EXPECT_LT(zel_quality_psnr(0), 0.0);
    EXPECT_LT(zel_quality_psnr(101), 0.0);
    Picture pic = test_picture(77, 50, 3, 3);
    for (int q : {30, 75, 95}) {
        zel_encode_options opt;
        zel_encode_options_init(&opt);
        opt.quality = q;
        const Stream by_quality = api_encode(pic.view(), opt);
        ASSERT_EQ(by_quality.status, ZEL_OK) << q;
        // The quality must be cleared before the target is set, because the two together are
        // refused.
        opt.quality = 0;
        opt.target_psnr = zel_quality_psnr(q);
        EXPECT_EQ(by_quality.bytes, api_encode(pic.view(), opt).bytes) << q;
        // Equal streams alone would not show that the promise holds, so the decoded picture is
        // measured too.
        EXPECT_GE(psnr_of(pic, api_decode(by_quality.bytes, 0, 0)), zel_quality_psnr(q)) << q;
    }
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    opt.quality = 100;
    const Stream lossless = api_encode(pic.view(), opt);
    ASSERT_EQ(lossless.status, ZEL_OK);
    EXPECT_EQ(api_decode(lossless.bytes, 0, 0).pixels, pic.pixels);
}

// A block starts with a 4-bit plane count, so 3 bits cannot hold even an empty one. The encoder
// must say so and not return a stream above the budget.
TEST(ZelEncode, TargetsThatCannotBeMet)
{
    Picture pic = test_picture(64, 64, 1, 2);
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    opt.budget_bits = 3;  // below the lowest band's cost
    EXPECT_EQ(api_encode(pic.view(), opt).status, ZEL_CANNOT_MEET_TARGET);
}

// A stream made with the default options from a fixed picture; 0 bits means lossless. Tests below
// rely on sizes and offsets they read from the result, not on fixed ones, apart from the header.
std::vector<uint8_t> sample_stream(int w, int h, int channels, long long bits)
{
    Picture pic = test_picture(w, h, channels, 9);
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    opt.budget_bits = bits;
    const Stream s = api_encode(pic.view(), opt);
    EXPECT_EQ(s.status, ZEL_OK);
    return s.bytes;
}

TEST(ZelInfo, HeadersWholeCutAndForeign)
{
    // The two header forms. Sides of 100 x 60 are padded to 128 x 64 and the real size is stored
    // too, which makes 87 bits; a 64 x 64 picture fills its planes and needs 55.
    const std::vector<uint8_t> sized = sample_stream(100, 60, 3, 5000);
    const std::vector<uint8_t> square = sample_stream(64, 64, 1, 0);
    zel_info info;
    ASSERT_EQ(zel_read_info(sized.data(), sized.size(), &info), ZEL_OK);
    EXPECT_EQ(info.width, 100);
    EXPECT_EQ(info.height, 60);
    EXPECT_EQ(info.padded_width, 128);
    EXPECT_EQ(info.padded_height, 64);
    EXPECT_EQ(info.levels, 5);
    EXPECT_EQ(info.header_bits, 87);
    // 87 bits need 11 bytes, so 0 to 10 bytes are too few. In the same way 55 bits need 7 bytes,
    // and 6 are refused below.
    for (size_t n = 0; n < 11; n++)
        EXPECT_EQ(zel_read_info(sized.data(), n, &info), ZEL_NEED_MORE_DATA) << n;
    ASSERT_EQ(zel_read_info(square.data(), 7, &info), ZEL_OK);
    EXPECT_EQ(info.header_bits, 55);
    EXPECT_EQ(zel_read_info(square.data(), 6, &info), ZEL_NEED_MORE_DATA);

    const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0};
    EXPECT_EQ(zel_read_info(png, sizeof png, &info), ZEL_INVALID_STREAM);
    // Two bytes that cannot begin a stream are invalid at once; asking for more data would keep a
    // client waiting for nothing.
    EXPECT_EQ(zel_read_info(png, 2, &info), ZEL_INVALID_STREAM) << "a wrong magic is seen early";
    std::vector<uint8_t> bad = square;
    bad[3] ^= 0x10;  // format number 3
    EXPECT_EQ(zel_read_info(bad.data(), bad.size(), &info), ZEL_INVALID_STREAM);
    // Starts again from the good stream, so that each damaged header has a single changed bit and
    // is refused for that alone.
    bad = square;
    bad[5] ^= 0x08;  // the padded height no longer matches the lowest band
    EXPECT_EQ(zel_read_info(bad.data(), bad.size(), &info), ZEL_INVALID_STREAM);
    EXPECT_EQ(zel_read_info(square.data(), square.size(), nullptr), ZEL_INVALID_ARGUMENT);
}

// A real size of at most half the padded one is never written, but the
// format allows it: zel_read_info reads it, and so does a decode that turns
// tight_planes off; no reduction leaves a side of no pixels.
TEST(ZelInfo, SmallPicturesInLargePlanesAreRead)
{
    zel_test::header_fields h;  // 16 x 16 planes, four blocks
    h.real_width = 1;
    h.real_height = 5;
    // The header is followed by 64 zero bits, more than the 16 that four empty blocks need, so the
    // stream counts as whole.
    const std::vector<uint8_t> s = zel_test::header_stream(h, 0, 64);
    zel_info info;
    ASSERT_EQ(zel_read_info(s.data(), s.size(), &info), ZEL_OK);
    EXPECT_EQ(info.width, 1);
    for (int reduction : {0, 1, 2}) {
        zel_decode_options opt;
        zel_decode_options_init(&opt);
        opt.tight_planes = 0;
        opt.reduction = reduction;
        zel_picture out;
        ASSERT_EQ(zel_decode(s.data(), s.size(), &opt, &out), ZEL_OK) << reduction;
        EXPECT_EQ(out.width, 1);
        // The height goes 5, 2, 1. The width would become 0 at the first halving and is held at 1.
        EXPECT_EQ(out.height, std::max(1, 5 >> reduction));
        zel_picture_free(&out);
    }
}

// Planes larger than the picture needs are refused by default, by every
// decoding call (options NULL too), and only such planes.
TEST(ZelInfo, TightPlanesRefuseLargerPlanes)
{
    struct {
        int w, h;
        bool tight;
    } cases[] = {{16, 16, true}, {9, 9, true}, {9, 8, false}, {8, 16, false}, {1, 5, false}};
    for (const auto &c : cases) {
        zel_test::header_fields h;  // 16 x 16 planes
        h.real_width = c.w;
        h.real_height = c.h;
        const std::vector<uint8_t> s = zel_test::header_stream(h, 0, 64);
        zel_info info;
        // Reading the header succeeds for loose planes too, so that a client can learn the size
        // and decide for itself; the calls below are the ones that refuse.
        ASSERT_EQ(zel_read_info(s.data(), s.size(), &info), ZEL_OK);
        EXPECT_EQ(zel_planes_tight(&info), c.tight ? 1 : 0) << c.w << " x " << c.h;
        zel_decode_options opt;
        zel_decode_options_init(&opt);
        const zel_status want = c.tight ? ZEL_OK : ZEL_INVALID_STREAM;
        zel_picture out;
        EXPECT_EQ(zel_decode(s.data(), s.size(), &opt, &out), want) << c.w << " x " << c.h;
        zel_picture_free(&out);
        EXPECT_EQ(zel_decode(s.data(), s.size(), nullptr, &out), want);
        zel_picture_free(&out);
        // The shape query and the incremental decoder must refuse as the decode does. The decoder
        // already does so at append, before a picture is asked for.
        EXPECT_EQ(zel_decoded_shape(s.data(), s.size(), &opt, &out), want);
        zel_decoder *dec = zel_decoder_create(nullptr);
        EXPECT_EQ(zel_decoder_append(dec, s.data(), s.size()), want);
        zel_decoder_destroy(dec);
    }
    EXPECT_EQ(zel_planes_tight(nullptr), 0);
}

// One pixel of a format from the channels as coded, by the rule every
// viewer uses (1 grey, 2 grey + alpha, 3 RGB, 4 RGBA, more: RGB).
std::vector<uint8_t> expected_pixel(const uint8_t *c, int n, int format)
{
    // Streams with fewer than three channels repeat the first one as red, green and blue. Alpha
    // comes from the second of two or the fourth of four channels and is otherwise 255, so a
    // fourth of six is not taken for alpha.
    const int rgb[3] = {c[0], c[n >= 3 ? 1 : 0], c[n >= 3 ? 2 : 0]};
    const int alpha = n == 2 ? c[1] : n == 4 ? c[3] : 255;
    // The weights add up to 65536, so white stays 255, and 32768 rounds to the nearest value. Pure
    // red gives (19595 * 255 + 32768) >> 16 = 76.
    const int grey = n >= 3 ? (19595 * rgb[0] + 38470 * rgb[1] + 7471 * rgb[2] + 32768) >> 16 : c[0];
    std::vector<int> v;
    switch (format & ~ZEL_PREMULTIPLIED) {
    case ZEL_FORMAT_GREY: v = {grey}; break;
    case ZEL_FORMAT_GREY_ALPHA: v = {grey, alpha}; break;
    case ZEL_FORMAT_RGB: v = {rgb[0], rgb[1], rgb[2]}; break;
    case ZEL_FORMAT_RGBA: v = {rgb[0], rgb[1], rgb[2], alpha}; break;
    case ZEL_FORMAT_BGRA: v = {rgb[2], rgb[1], rgb[0], alpha}; break;
    }
    // Alpha is the last entry, so the loop stops before it and scales the colours alone. Adding
    // 127 rounds to the nearest: 200 at alpha 128 is (25600 + 127) / 255 = 100.
    if (format & ZEL_PREMULTIPLIED)
        for (size_t k = 0; k + 1 < v.size(); k++)
            v[k] = (v[k] * alpha + 127) / 255;
    return std::vector<uint8_t>(v.begin(), v.end());
}

// Every layout, from every kind of stream, pixel for pixel against the
// channels as coded; into the caller's memory with padding rows that stay
// untouched, and refused when the memory is short.
TEST(ZelDecode, PixelLayoutsAndCallersMemory)
{
    const int formats[] = {ZEL_FORMAT_GREY,
                           ZEL_FORMAT_GREY_ALPHA,
                           ZEL_FORMAT_RGB,
                           ZEL_FORMAT_RGBA,
                           ZEL_FORMAT_BGRA,
                           ZEL_FORMAT_GREY_ALPHA | ZEL_PREMULTIPLIED,
                           ZEL_FORMAT_RGBA | ZEL_PREMULTIPLIED,
                           ZEL_FORMAT_BGRA | ZEL_PREMULTIPLIED};
    for (int n : {1, 2, 3, 4, 6}) {
        const std::vector<uint8_t> s = sample_stream(37, 21, n, 6000);
        zel_decode_options opt;
        zel_decode_options_init(&opt);
        opt.reduction = 1;
        zel_picture coded;
        // Decoded in the default format, the channels as coded. This is the reference from which
        // expected_pixel derives each layout, at the same reduction, so just the conversion is
        // under test.
        ASSERT_EQ(zel_decode(s.data(), s.size(), &opt, &coded), ZEL_OK);
        for (int format : formats) {
            SCOPED_TRACE(std::to_string(n) + " channels, format " + std::to_string(format));
            opt.format = format;
            zel_picture shape, got;
            // The shape has to foretell what the decode returns, size and channels, without any
            // pixels, so that a caller can provide memory beforehand.
            ASSERT_EQ(zel_decoded_shape(s.data(), s.size(), &opt, &shape), ZEL_OK);
            ASSERT_EQ(zel_decode(s.data(), s.size(), &opt, &got), ZEL_OK);
            EXPECT_EQ(shape.width, coded.width);
            EXPECT_EQ(shape.height, coded.height);
            EXPECT_EQ(shape.channels, got.channels);
            EXPECT_EQ(shape.pixels, nullptr);
            const ptrdiff_t stride = shape.stride + 5;
            std::vector<uint8_t> mine(static_cast<size_t>(stride) * shape.height, 0xAB);
            // The last row's five bytes of padding need not exist, so the smallest sufficient size
            // is the buffer's less 5. In RGB the rows are 54 bytes, 59 apart, and there are 10: 9
            // * 59 + 54 = 585 of 590. One byte less must be refused.
            EXPECT_EQ(zel_decode_into(s.data(), s.size(), &opt, mine.data(), stride, mine.size() - 6, nullptr),
                      ZEL_INVALID_ARGUMENT);
            EXPECT_EQ(mine[0], 0xAB) << "nothing written when it does not fit";
            ASSERT_EQ(zel_decode_into(s.data(), s.size(), &opt, mine.data(), stride, mine.size() - 5, nullptr), ZEL_OK);
            for (int y = 0; y < got.height; y++) {
                for (int x = 0; x < got.width; x++) {
                    const std::vector<uint8_t> want =
                        expected_pixel(coded.pixels + y * coded.stride + x * n, n, format);
                    ASSERT_EQ(std::vector<uint8_t>(got.pixels + y * got.stride + x * got.channels,
                                                   got.pixels + y * got.stride + (x + 1) * got.channels),
                              want)
                        << x << "," << y;
                    // The caller's memory must hold the same pixel, at the caller's stride.
                    ASSERT_EQ(0, std::memcmp(mine.data() + y * stride + x * got.channels, want.data(), want.size()));
                }
                // Looks at the bytes between rows. The last row is left out because its padding
                // lies outside the size that was passed.
                for (ptrdiff_t k = shape.stride; k < stride && y + 1 < got.height; k++)
                    ASSERT_EQ(mine[static_cast<size_t>(y * stride + k)], 0xAB) << "padding of row " << y;
            }
            zel_picture_free(&got);
        }
        zel_picture_free(&coded);
    }
    const std::vector<uint8_t> s = sample_stream(8, 8, 3, 0);
    zel_decode_options opt;
    zel_decode_options_init(&opt);
    zel_picture out;
    // Refused are a number past the last layout, a negative one, premultiplied RGB, which has no
    // alpha to multiply by, and the flag without a layout.
    for (int bad : {ZEL_FORMAT_BGRA + 1, -1, ZEL_FORMAT_RGB | ZEL_PREMULTIPLIED, ZEL_PREMULTIPLIED}) {
        opt.format = bad;
        EXPECT_EQ(zel_decode(s.data(), s.size(), &opt, &out), ZEL_INVALID_ARGUMENT) << bad;
    }
}

// The policies that front ends ask the library for instead of restating.
TEST(ZelPolicy, ColourRuleAndBitsPerPixel)
{
    // Each rule names a request, a channel count and whether the encoder would use YCbCr. No
    // picture is needed, so a front end can show the answer before it encodes.
    struct Rule {
        const char *what;
        void (*set)(zel_encode_options &);
        int channels, ycbcr;
    } rules[] = {
        {"lossless RGB", [](zel_encode_options &) {}, 3, 0},
        {"size, RGB", [](zel_encode_options &o) { o.max_bytes = 1000; }, 3, 1},
        {"size, RGBA", [](zel_encode_options &o) { o.max_bytes = 1000; }, 4, 1},
        {"size, grey", [](zel_encode_options &o) { o.max_bytes = 1000; }, 1, 0},
        {"size, 5 channels", [](zel_encode_options &o) { o.max_bytes = 1000; }, 5, 0},
        {"quality 75", [](zel_encode_options &o) { o.quality = 75; }, 3, 1},
        {"quality 100", [](zel_encode_options &o) { o.quality = 100; }, 3, 0},
        {"a channel target", [](zel_encode_options &o) { o.psnr[1] = 30; }, 3, 1},
        {"forced, lossless", [](zel_encode_options &o) { o.colour = ZEL_COLOUR_YCBCR; }, 3, 1},
        {"refused, sized",
         [](zel_encode_options &o) {
             o.colour = ZEL_COLOUR_NONE;
             o.target_psnr = 40;
         },
         3, 0},
    };
    for (const Rule &c : rules) {
        zel_encode_options o;
        zel_encode_options_init(&o);
        c.set(o);
        EXPECT_EQ(zel_codes_ycbcr(&o, c.channels), c.ycbcr) << c.what;
    }
    EXPECT_EQ(zel_codes_ycbcr(nullptr, 3), 0);
    zel_encode_options bad;
    // A record of zeros was not set up by init. The answer is -1, kept apart from 0 and 1, so a
    // caller must not treat the result as a plain truth value.
    std::memset(&bad, 0, sizeof bad);
    EXPECT_EQ(zel_codes_ycbcr(&bad, 3), -1);

    // Half a bit for each of 262144 pixels is 131072 bits or 16384 bytes. Results below one byte
    // and inputs without a meaning, such as infinity, NaN, a negative rate or an empty side, all
    // give 0.
    EXPECT_EQ(zel_bpp_bytes(0.5, 512, 512), 16384);
    EXPECT_EQ(zel_bpp_bytes(0.1, 3, 3), 0) << "below one byte";
    EXPECT_EQ(zel_bpp_bytes(HUGE_VAL, 8, 8), 0);
    EXPECT_EQ(zel_bpp_bytes(std::nan(""), 8, 8), 0);
    EXPECT_EQ(zel_bpp_bytes(-2, 8, 8), 0);
    EXPECT_EQ(zel_bpp_bytes(1, 0, 8), 0);
}

// Frees the layout when the scope ends, also when an ASSERT leaves the test early. The layout
// starts zeroed, so the destructor has a defined value even if no read took place.
struct LayoutOwner {
    zel_layout layout{};
    ~LayoutOwner() { zel_layout_free(&layout); }
};

// Whole streams are contiguous blocks from the header to the last byte; every
// prefix keeps the whole blocks' entries and cuts the next one where it ends.
TEST(ZelLayout, WholeStreamsAndEveryPrefix)
{
    struct Shape {
        int w, h, channels;
        long long bits;
    } shapes[] = {{64, 64, 1, 0}, {100, 60, 3, 5000}, {37, 5, 4, 2000}, {3, 2, 2, 0}};
    for (const Shape &c : shapes) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.channels));
        const std::vector<uint8_t> s = sample_stream(c.w, c.h, c.channels, c.bits);
        LayoutOwner full;
        ASSERT_EQ(zel_read_layout(s.data(), s.size(), &full.layout), ZEL_OK);
        const zel_layout &l = full.layout;
        EXPECT_EQ(l.info.complete, 1);
        // Each channel has its lowest band and one block per level: three channels with 5 levels
        // make 18 entries.
        EXPECT_EQ(l.count, c.channels * (l.info.levels + 1));
        int64_t at = l.info.header_bits, blocks_bits = 0;
        for (int i = 0; i < l.count; i++) {
            const zel_block_layout &e = l.blocks[i];
            // Blocks run from coarse to fine, and within a block the channels follow one another:
            // with three channels, entry 4 is block 1 of channel 1.
            EXPECT_EQ(e.block, i / c.channels);
            EXPECT_EQ(e.channel, i % c.channels);
            // Levels count the other way from blocks. With 5 levels, block 1 is level 5 and block
            // 5, the finest, is level 1; the lowest band is given level 0.
            EXPECT_EQ(e.level, e.block == 0 ? 0 : l.info.levels + 1 - e.block);
            // Each block must begin where the one before ended, the first right after the header.
            // at carries that position along and ends as the expected end_bit.
            EXPECT_EQ(e.bit_offset, at);
            EXPECT_TRUE(e.whole);
            at += e.bits;
            blocks_bits += e.bits;
        }
        EXPECT_EQ(l.end_bit, at);
        EXPECT_EQ((l.end_bit + 7) / 8, static_cast<int64_t>(s.size())) << "no byte left over";
        // The budget is for the blocks; the header's bits come on top.
        if (c.bits > 0) {
            EXPECT_LE(blocks_bits, c.bits);
        }

        // Starts at the first length that holds the whole header, for example (87 + 7) / 8 = 11
        // bytes, since shorter prefixes have no layout.
        for (size_t n = static_cast<size_t>(l.info.header_bits + 7) / 8; n < s.size(); n++) {
            LayoutOwner cut;
            ASSERT_EQ(zel_read_layout(s.data(), n, &cut.layout), ZEL_OK) << n;
            const int64_t data_bits = static_cast<int64_t>(n) * 8;
            EXPECT_EQ(cut.layout.info.complete, 0) << n;
            int i = 0;
            // Walks over the blocks that end within the prefix; one that ends exactly at its last
            // bit still counts as whole. Their entries must be the same as in the full layout. i
            // is then the block that is cut.
            for (; i < l.count && l.blocks[i].bit_offset + l.blocks[i].bits <= data_bits; i++) {
                EXPECT_EQ(cut.layout.blocks[i].bits, l.blocks[i].bits);
                EXPECT_EQ(cut.layout.blocks[i].quantiser, l.blocks[i].quantiser);
                EXPECT_EQ(cut.layout.blocks[i].planes, l.blocks[i].planes);
            }
            // A prefix at least one byte short always cuts some block, because the full stream has
            // no spare byte. The check also guards the array accesses below.
            ASSERT_LT(i, l.count) << n;
            EXPECT_FALSE(cut.layout.blocks[i].whole) << n;
            // The cut block gets the bits that are there, which can be 0 when the prefix ends
            // right at its start. end_bit stays at that start, the end of the last whole block.
            EXPECT_EQ(cut.layout.blocks[i].bits, data_bits - l.blocks[i].bit_offset) << n;
            EXPECT_EQ(cut.layout.end_bit, l.blocks[i].bit_offset) << n;
            for (int j = i + 1; j < l.count; j++)
                EXPECT_EQ(cut.layout.blocks[j].bits, 0);
        }
    }
}

// The decoder tells a cut file from its own read, as the layout does: every
// prefix of small streams, a large one on threads (the finest blocks read
// ahead), a prefix by max_bits, and reductions, which skip the finest blocks.
TEST(ZelDecode, CompleteAgreesWithTheLayout)
{
    const auto decoded_complete = [](const std::vector<uint8_t> &s, size_t n, int threads, int reduction,
                                     long long max_bits) {
        zel_info info;
        // No real answer is 7, so a decode that leaves the field alone cannot pass by chance.
        info.complete = 7;
        zel_decode_options opt;
        zel_decode_options_init(&opt);
        opt.threads = threads;
        opt.reduction = reduction;
        opt.max_bits = max_bits;
        opt.info = &info;
        zel_picture out;
        EXPECT_EQ(zel_decode(s.data(), n, &opt, &out), ZEL_OK);
        zel_picture_free(&out);
        return info.complete;
    };
    const auto layout_complete = [](const std::vector<uint8_t> &s, size_t n) {
        LayoutOwner l;
        EXPECT_EQ(zel_read_layout(s.data(), n, &l.layout), ZEL_OK);
        return l.layout.info.complete;
    };
    // Both streams have their header within 11 bytes, 87 bits for the first and 55 for the second,
    // so each prefix from there on decodes and has a layout.
    for (const std::vector<uint8_t> &s : {sample_stream(37, 5, 4, 2000), sample_stream(64, 64, 1, 0)})
        for (size_t n = 11; n <= s.size(); n++)
            EXPECT_EQ(decoded_complete(s, n, 1, 0, 0), layout_complete(s, n)) << n;

    const std::vector<uint8_t> big = sample_stream(512, 512, 3, 300000);
    LayoutOwner whole;
    ASSERT_EQ(zel_read_layout(big.data(), big.size(), &whole.layout), ZEL_OK);
    const zel_layout &l = whole.layout;
    const int64_t finest = l.blocks[l.count - 3].bit_offset;  // first channel's finest block
    // The expected answer is 1 for a whole stream, 0 for a cut that the decoder met, and -1 where
    // a reduction left blocks unread and it cannot tell.
    struct cut_case {
        size_t bytes;
        int reduction;
        long long max_bits;
        int complete;
    } cases[] = {
        {big.size(), 0, 0, 1},
        {big.size() - 1, 0, 0, 0},
        {static_cast<size_t>(finest / 8 + 100), 0, 0, 0},
        {static_cast<size_t>((l.end_bit - 1) / 8), 0, 0, 0},  // the last bit missing
        {big.size(), 0, finest + 800, 0},
        {big.size(), 0, l.end_bit, 1},
        {big.size(), 1, 0, -1},                                      // the finest blocks are not read
        {static_cast<size_t>(finest / 8 + 100), 1, 0, -1},           // and it is they that are cut
        {static_cast<size_t>(l.blocks[3].bit_offset / 8), 1, 0, 0},  // a coarse block cut
    };
    // Each case runs on one thread and on four, because reading the finest blocks ahead must not
    // change the answer.
    for (const cut_case &c : cases)
        for (int threads : {1, 4})
            EXPECT_EQ(decoded_complete(big, c.bytes, threads, c.reduction, c.max_bits), c.complete)
                << c.bytes << " bytes, reduction " << c.reduction << ", max_bits " << c.max_bits << ", threads "
                << threads;

    // zel_decode_into reports it too; the incremental decoder keeps no pointer.
    zel_info info{};
    zel_decode_options opt;
    zel_decode_options_init(&opt);
    opt.info = &info;
    std::vector<uint8_t> pixels(512 * 512 * 3);
    ASSERT_EQ(zel_decode_into(big.data(), big.size() - 1, &opt, pixels.data(), 512 * 3, pixels.size(), nullptr),
              ZEL_OK);
    EXPECT_EQ(info.complete, 0);
    EXPECT_EQ(info.width, 512);
    // Set back to the mark before the decoder is created with the same options. It must still be 7
    // at the end, after a full picture has been decoded.
    info.complete = 7;
    zel_decoder *dec = zel_decoder_create(&opt);
    ASSERT_NE(dec, nullptr);
    ASSERT_EQ(zel_decoder_append(dec, big.data(), big.size()), ZEL_OK);
    zel_picture out;
    ASSERT_EQ(zel_decoder_picture(dec, &out), ZEL_OK);
    zel_picture_free(&out);
    zel_decoder_destroy(dec);
    EXPECT_EQ(info.complete, 7);
}

// A header followed by zero bits: every block is its 4-bit plane count 0,
// and the data's end cuts the third one after one bit.
TEST(ZelLayout, EmptyBlocksAndStatuses)
{
    zel_test::header_fields h;  // 16 x 16, four blocks
    // 55 header bits and 16 zero bits make 71 bits, so the stream is 9 bytes long.
    const std::vector<uint8_t> s = zel_test::header_stream(h, 0, 16);
    LayoutOwner whole, cut;
    ASSERT_EQ(zel_read_layout(s.data(), s.size(), &whole.layout), ZEL_OK);
    ASSERT_EQ(whole.layout.count, 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(whole.layout.blocks[i].bits, 4);
        EXPECT_EQ(whole.layout.blocks[i].planes, 0);
    }
    EXPECT_EQ(whole.layout.end_bit, 55 + 16);
    // 8 bytes are 64 bits. After the header's 55 the first two blocks take 8, which leaves a
    // single bit for the third.
    ASSERT_EQ(zel_read_layout(s.data(), 8, &cut.layout), ZEL_OK);
    EXPECT_EQ(cut.layout.info.complete, 0);
    EXPECT_TRUE(cut.layout.blocks[1].whole);
    EXPECT_FALSE(cut.layout.blocks[2].whole);
    EXPECT_EQ(cut.layout.blocks[2].bits, 1);

    zel_layout l;
    // l is not initialised before the call, so the null pointer checked next must come from the
    // failed read itself.
    EXPECT_EQ(zel_read_layout(s.data(), 6, &l), ZEL_NEED_MORE_DATA);
    EXPECT_EQ(l.blocks, nullptr);
    const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0};
    EXPECT_EQ(zel_read_layout(png, sizeof png, &l), ZEL_INVALID_STREAM);
    EXPECT_EQ(zel_read_layout(s.data(), s.size(), nullptr), ZEL_INVALID_ARGUMENT);
    zel_info info;
    ASSERT_EQ(zel_read_info(s.data(), s.size(), &info), ZEL_OK);
    EXPECT_EQ(info.complete, -1) << "the header alone does not know";
    zel_layout_free(nullptr);
}

TEST(ZelDecode, StatusesAndLimits)
{
    // The picture is 300 x 200 with two channels, in planes of 512 x 256. The two sample limits
    // below differ in which of these sizes they count.
    const std::vector<uint8_t> s = sample_stream(300, 200, 2, 0);
    zel_picture out;
    zel_decode_options opt;
    zel_decode_options_init(&opt);
    EXPECT_EQ(zel_decode(s.data(), 5, &opt, &out), ZEL_NEED_MORE_DATA);
    EXPECT_EQ(out.pixels, nullptr);
    opt.max_bits = 60;  // inside the header
    EXPECT_EQ(zel_decode(s.data(), s.size(), &opt, &out), ZEL_NEED_MORE_DATA);
    opt.max_bits = 0;
    // One less than the 262144 samples of the padded planes. At reduction 1 a quarter remains,
    // 65536, and the same limit is kept.
    opt.max_samples = 2 * 512 * 256 - 1;
    EXPECT_EQ(zel_decode(s.data(), s.size(), &opt, &out), ZEL_TOO_LARGE);
    opt.reduction = 1;  // a quarter of the samples
    EXPECT_EQ(zel_decode(s.data(), s.size(), &opt, &out), ZEL_OK);
    EXPECT_EQ(out.width, 150);
    EXPECT_EQ(out.height, 100);
    zel_picture_free(&out);
    EXPECT_EQ(out.pixels, nullptr);
    // The default limit counts the real picture's samples, after the reduction.
    zel_decode_options_init(&opt);
    EXPECT_EQ(opt.max_picture_samples, ZEL_DEFAULT_MAX_SAMPLES);
    // One less than the picture's 120000 samples; the exact number passes next. At reduction 1 the
    // limit may go down to 150 * 100 * 2 = 30000.
    opt.max_picture_samples = 2 * 300 * 200 - 1;
    EXPECT_EQ(zel_decode(s.data(), s.size(), &opt, &out), ZEL_TOO_LARGE);
    opt.max_picture_samples = 2 * 300 * 200;
    ASSERT_EQ(zel_decode(s.data(), s.size(), &opt, &out), ZEL_OK);
    zel_picture_free(&out);
    opt.max_picture_samples = 2 * 150 * 100;
    opt.reduction = 1;
    ASSERT_EQ(zel_decode(s.data(), s.size(), &opt, &out), ZEL_OK);
    zel_picture_free(&out);
    opt.max_picture_samples = -1;
    EXPECT_EQ(zel_decode(s.data(), s.size(), &opt, &out), ZEL_INVALID_ARGUMENT);
    // The invalid limit is cleared first, so that the next refusal is due to max_bits alone. 0
    // means no limit here.
    opt.max_picture_samples = 0;
    opt.max_bits = -1;
    EXPECT_EQ(zel_decode(s.data(), s.size(), &opt, &out), ZEL_INVALID_ARGUMENT);
    EXPECT_EQ(zel_decode(s.data(), s.size(), nullptr, nullptr), ZEL_INVALID_ARGUMENT);
    // No data at all is a stream that has not arrived yet, not a bad argument, even with a null
    // pointer.
    EXPECT_EQ(zel_decode(nullptr, 0, nullptr, &out), ZEL_NEED_MORE_DATA);

    // Seven bytes announcing 16 planes of 32768 x 32768: refused before allocating.
    const std::vector<uint8_t> bomb = header_of_sixteen_planes(15);
    // The size shows that nothing follows the header. It announces 2^34 samples, and yet reading
    // the header alone succeeds; the limit belongs to the decode.
    ASSERT_EQ(bomb.size(), 7u);
    zel_info info;
    ASSERT_EQ(zel_read_info(bomb.data(), bomb.size(), &info), ZEL_OK);
    EXPECT_EQ(info.channels, 16);
    EXPECT_EQ(zel_decode(bomb.data(), bomb.size(), nullptr, &out), ZEL_TOO_LARGE);
    EXPECT_NE(std::string(zel_status_text(ZEL_TOO_LARGE)), zel_status_text(ZEL_OK));
    EXPECT_STREQ(zel_status_text(zel_status(99)), "unknown status");
}

// The picture after every append equals zel_decode of that prefix.
TEST(ZelDecoder, RandomChunksEqualPrefixDecodes)
{
    const std::vector<uint8_t> s = sample_stream(120, 90, 3, 30000);
    std::mt19937 rng(4);
    // The round is also the reduction. Round 0 feeds 1 to 9 bytes at a time, so early chunks end
    // inside the header; the others feed up to 700, which can bring several blocks at once.
    for (int round = 0; round < 3; round++) {
        zel_decode_options opt;
        zel_decode_options_init(&opt);
        opt.reduction = round;
        zel_decoder *dec = zel_decoder_create(&opt);
        ASSERT_NE(dec, nullptr);
        zel_info info;
        // Before any bytes the decoder has no header to report, and says so with the same status
        // as for a short one.
        EXPECT_EQ(zel_decoder_info(dec, &info), ZEL_NEED_MORE_DATA);
        size_t at = 0;
        while (at < s.size()) {
            const size_t n = std::min<size_t>(s.size() - at, 1 + rng() % (round == 0 ? 9 : 700));
            ASSERT_EQ(zel_decoder_append(dec, s.data() + at, n), ZEL_OK);
            at += n;
            EXPECT_EQ(zel_decoder_size(dec), at);
            zel_picture got, want;
            const zel_status a = zel_decoder_picture(dec, &got);
            const zel_status b = zel_decode(s.data(), at, &opt, &want);
            // The statuses must agree too, so the decoder may not offer a picture before
            // zel_decode would, nor later.
            ASSERT_EQ(a, b) << at;
            if (a == ZEL_OK) {
                EXPECT_EQ(zel_decoder_info(dec, &info), ZEL_OK);
                ASSERT_EQ(got.height * got.stride, want.height * want.stride);
                EXPECT_EQ(std::memcmp(got.pixels, want.pixels, size_t(got.height * got.stride)), 0) << at;
            }
            zel_picture_free(&got);
            zel_picture_free(&want);
        }
        zel_decoder_destroy(dec);
    }
    zel_decoder *dec = zel_decoder_create(nullptr);
    const uint8_t junk[] = {'G', 'I', 'F', '8'};
    // A foreign beginning is refused as it is appended, without waiting for a whole header.
    EXPECT_EQ(zel_decoder_append(dec, junk, sizeof junk), ZEL_INVALID_STREAM);
    EXPECT_EQ(zel_decoder_append(nullptr, junk, 1), ZEL_INVALID_ARGUMENT);
    zel_decoder_destroy(dec);
    zel_decoder_destroy(nullptr);
}

// Decoders share nothing: pictures decoded on several threads at once are
// those of one thread.
TEST(ZelDecode, ThreadsDecodeInParallel)
{
    const std::vector<uint8_t> s = sample_stream(256, 256, 3, 80000);
    // Decoded before the threads start and just read by them afterwards.
    const Picture want = api_decode(s, 0, 0);
    std::vector<std::thread> pool;
    // int rather than bool, because vector<bool> packs its entries into shared words, and threads
    // writing neighbouring ones would disturb each other. Here each thread has an element of its
    // own.
    std::vector<int> same(6, 0);
    for (int t = 0; t < 6; t++)
        pool.emplace_back([&, t] {
            // gtest checks are kept out of the threads: each one notes its result in same, and the
            // test looks at them after all have been joined.
            zel_picture out;
            if (zel_decode(s.data(), s.size(), nullptr, &out) == ZEL_OK)
                same[t] = std::memcmp(out.pixels, want.pixels.data(), want.pixels.size()) == 0;
            zel_picture_free(&out);
        });
    for (std::thread &t : pool)
        t.join();
    for (int t = 0; t < 6; t++)
        EXPECT_TRUE(same[t]) << t;
}

// One decode on several threads: the pixels of one thread, for pictures that
// fill their planes (placed in pieces) and padded ones (placed in order),
// whole, cut inside the finest block, and reduced.
TEST(ZelDecode, ThreadCountsGiveThePixelsOfOne)
{
    struct decode_case {
        int w, h, channels;
        long long bits;      // budget of the encode (0: lossless)
        long long max_bits;  // prefix decoded (0: all)
        int reduction;
    };
    const decode_case cases[] = {
        {512, 512, 3, 300000, 0, 0},       // YCbCr, every cell inside
        {512, 512, 3, 300000, 200000, 0},  // the finest block cut
        {512, 256, 1, 0, 0, 0},            // lossless grey
        {512, 512, 1, 200000, 150000, 0},  // grey, cut inside its finest block
        {2048, 2048, 1, 4000000, 0, 0},    // grey, bands in steps that give back their bitmaps
        {300, 520, 4, 200000, 0, 0},       // padded: cells outside the picture
        {1024, 512, 3, 600000, 0, 1},      // reduced (still large enough for threads)
        {512, 512, 2, 200000, 0, 0},       // grey + alpha: the first waits in the last's plane
        {512, 256, 5, 150000, 100000, 0},  // more channels than bitmaps' buffers, cut
    };
    // Every case is coded once and then decoded with different thread counts, so the encoder
    // cannot be the cause of a difference.
    for (const decode_case &c : cases) {
        Picture pic = test_picture(c.w, c.h, c.channels, 5);
        zel_encode_options opt;
        zel_encode_options_init(&opt);
        opt.budget_bits = c.bits;
        const Stream s = api_encode(pic.view(), opt);
        ASSERT_EQ(s.status, ZEL_OK);
        const Picture one = api_decode(s.bytes, c.max_bits, c.reduction, ZEL_OK, 1);
        // Without this, failed decodes would compare as equal empty pictures.
        ASSERT_FALSE(one.pixels.empty());
        for (int threads : {2, 3, 4, 16}) {
            const Picture got = api_decode(s.bytes, c.max_bits, c.reduction, ZEL_OK, threads);
            EXPECT_TRUE(got.width == one.width && got.height == one.height && got.pixels == one.pixels)
                << c.w << "x" << c.h << "x" << c.channels << " bits " << c.max_bits << " reduction " << c.reduction
                << " threads " << threads;
        }
    }
    // A negative thread count is refused and gives no pixels.
    EXPECT_EQ(api_decode(sample_stream(64, 64, 1, 0), 0, 0, ZEL_INVALID_ARGUMENT, -1).pixels.size(), 0u);
}

// Exhausted memory is a status, not a crash: a header within the library's
// limit whose planes cannot be had in a process held to 256 MiB.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(ZelDecode, ExhaustedMemoryIsReported)
{
    // 16 planes of 8192 x 8192: 2^30 samples, the most the library decodes
    // when the caller lifts the default limit.
    const std::vector<uint8_t> header = header_of_sixteen_planes(13);
    // The header is valid, so a failure below comes from the memory and not from the stream.
    zel_info info;
    ASSERT_EQ(zel_read_info(header.data(), header.size(), &info), ZEL_OK);
    // EXPECT_EXIT runs this in a child process, so the limit ends with it and does not touch the
    // other tests. The status is handed back as the exit code, 0 for the expected one.
    const auto decode_in_little_memory = [&header] {
        const rlimit limit{256u << 20, 256u << 20};
        // Limits address space, so a large allocation fails when it is asked for and not when its
        // pages are first used. 2^30 samples need 1 GiB even at one byte each, four times the 256
        // MiB allowed.
        setrlimit(RLIMIT_AS, &limit);
        zel_decode_options opt;
        zel_decode_options_init(&opt);
        // Lifts the default limit, which would otherwise refuse the picture as too large before
        // any memory is asked for.
        opt.max_picture_samples = 0;
        zel_picture out;
        std::exit(zel_decode(header.data(), header.size(), &opt, &out) == ZEL_OUT_OF_MEMORY ? 0 : 1);
    };
    EXPECT_EXIT(decode_in_little_memory(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(Zel, VersionIsTheProjects) { EXPECT_STREQ(zel_version(), ZEL_PROJECT_VERSION); }

}  // namespace
