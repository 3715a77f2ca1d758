// The library as its other users call it: every writer's output read back
// unchanged, what a format cannot hold refused with the file's name, and
// files that are not there reported as such.
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zel_imageio/imageio.h"

namespace {

imageio::Image pattern(int width, int height, int channels, bool colour)
{
    imageio::Image img{width, height, channels, colour, {}};
    // The cast comes first so that the whole product is worked out in size_t instead of int.
    img.pixels.resize(static_cast<size_t>(width) * height * channels);
    // Values wrap modulo 256. Since i * 37 alone would repeat every 256 bytes, i / 11 shifts the
    // repeat: byte 0 is 0 but byte 256 is 23, so data moved by that distance still shows up.
    for (size_t i = 0; i < img.pixels.size(); i++)
        img.pixels[i] = static_cast<uint8_t>(i * 37 + i / 11);
    return img;
}

struct Trip {
    const char *format;
    int channels;
    bool colour;
    // Apart from letter case, this differs from format for pnm, which with three channels reads
    // back as PPM.
    const char *read_as;  // what the reader says it read
};

// f throws an Error whose text starts with "name: " and holds `says`.
template <class F> void expect_error(F f, const std::string &name, const std::string &says)
{
    try {
        f();
        // Reached when f returns normally; an exception of another type is not caught here and
        // fails the test through GoogleTest.
        ADD_FAILURE() << "no error; expected " << says;
    } catch (const imageio::Error &e) {
        const std::string text = e.what();
        // With a start position of 0, rfind can match at the very beginning or not at all, so this
        // is a prefix test.
        EXPECT_EQ(text.rfind(name + ": ", 0), 0u) << text;
        EXPECT_NE(text.find(says), std::string::npos) << text;
    }
}

// GoogleTest finds this through argument-dependent lookup, so it must stay in Trip's namespace;
// otherwise a failing case is shown as raw bytes.
void PrintTo(const Trip &t, std::ostream *os) { *os << t.format << " of " << t.channels << " channels"; }

class RoundTrip : public ::testing::TestWithParam<Trip> {};

TEST_P(RoundTrip, PixelsShapeAndColourComeBack)
{
    const Trip &t = GetParam();
    // Odd sides: rows that fill no byte, strip or filter boundary evenly.
    const imageio::Image img = pattern(7, 5, t.channels, t.colour);
    const std::vector<uint8_t> file = imageio::write_image(img, t.format, "out");
    imageio::ReadNotes notes;
    // The limit leaves ample room: the largest case, with 16 channels, has 7 * 5 * 16 = 560 pixel
    // bytes.
    const imageio::Image back = imageio::read_image(file, "out", 1 << 20, &notes);
    EXPECT_EQ(notes.format, t.read_as);
    EXPECT_EQ(back.width, 7);
    EXPECT_EQ(back.height, 5);
    EXPECT_EQ(back.channels, t.channels);
    EXPECT_EQ(back.colour, t.colour);
    EXPECT_EQ(back.pixels, img.pixels);
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip,
                         ::testing::Values(Trip{"png", 1, false, "PNG"}, Trip{"png", 2, false, "PNG"},
                                           Trip{"png", 3, true, "PNG"}, Trip{"png", 4, true, "PNG"},
                                           Trip{"tiff", 1, false, "TIFF"}, Trip{"tiff", 4, true, "TIFF"},
                                           Trip{"tiff", 5, false, "TIFF"}, Trip{"tiff", 16, false, "TIFF"},
                                           Trip{"pgm", 1, false, "PGM"}, Trip{"ppm", 3, true, "PPM"},
                                           Trip{"pnm", 3, true, "PPM"}, Trip{"pam", 2, false, "PAM"},
                                           Trip{"pam", 4, true, "PAM"}, Trip{"pam", 7, false, "PAM"}),
                         [](const ::testing::TestParamInfo<Trip> &i) {
                             // Test names must be unique, so a second Trip with the same format
                             // and channel count would clash even if its colour differed.
                             return std::string(i.param.format) + "_" + std::to_string(i.param.channels);
                         });

TEST(Writers, RefuseWhatTheFormatCannotHoldNamingTheFile)
{
    const struct {
        const char *format;
        int channels;
        const char *says;
    } cases[] = {
        {"png", 5, "PNG holds 1 to 4 channels"},
        {"pgm", 3, "PGM holds one channel"},
        {"ppm", 1, "PPM holds three channels"},
    };
    for (const auto &c : cases)
        expect_error([&] { imageio::write_image(pattern(2, 2, c.channels, false), c.format, "dir/pic.x"); },
                     "dir/pic.x", c.says);
}

TEST(Readers, RefuseWhatIsNoPictureOrTooLarge)
{
    const imageio::Image img = pattern(64, 64, 3, true);
    const std::vector<uint8_t> png = imageio::write_image(img, "png", "a.png");
    const struct {
        std::vector<uint8_t> data;
        // The picture has 64 * 64 * 3 = 12288 pixel bytes, so the last case sets the limit one
        // byte short and expects 12287 in the message.
        int64_t limit;
        const char *says;
    } cases[] = {
        {{}, 1 << 20, "an empty file"},
        {{'Z', 'E', 'L', '?'}, 1 << 20, "unknown format"},
        {std::vector<uint8_t>(png.begin(), png.begin() + png.size() / 2), 1 << 20, "ends early"},
        {png, 64 * 64 * 3 - 1, "above the limit of 12287"},
    };
    for (const auto &c : cases)
        expect_error([&] { imageio::read_image(c.data, "in.png", c.limit, nullptr); }, "in.png", c.says);
}

TEST(Files, WriteThenReadAndMissingOnesNamed)
{
    std::string dir = ::testing::TempDir() + "imageio_test.XXXXXX";
    // mkdtemp overwrites the six X's in place, hence the writable dir.data(). The fatal check ends
    // the test before a bad path is used.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/p.pgm";
    const std::vector<uint8_t> bytes = imageio::write_image(pattern(3, 2, 1, false), "pgm", path);
    imageio::write_file(path, bytes);
    EXPECT_EQ(imageio::read_file(path), bytes);
    // The file goes first because rmdir refuses a directory that is not empty; both removals also
    // set up the two failures below.
    EXPECT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(rmdir(dir.c_str()), 0);
    const char *missing = "No such file or directory";
    expect_error([&] { imageio::read_file(path); }, path, missing);
    expect_error([&] { imageio::write_file(path, {1}); }, path, missing);
}

}  // namespace
