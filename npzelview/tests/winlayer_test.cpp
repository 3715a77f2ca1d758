/* The window system on its own: the scaler against a box filter computed
   here with whole numbers, copies out of windows and bitmaps, and sizes it
   cannot hold. */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "browser.h"
#include "support.h"
#include "testing.h"
#include "winlayer.h"

namespace {

using namespace win;

/* A top-down picture of random colours; the top byte is noise the window
   system must ignore. */
std::vector<uint32_t> detailed_picture(int width, int height, uint32_t seed)
{
    // The generator yields full 32-bit words, so the top byte is filled too, and a fixed seed
    // gives the same picture on each run.
    std::mt19937 rng(seed);
    std::vector<uint32_t> p(static_cast<size_t>(width) * height);
    for (uint32_t &v : p)
        v = static_cast<uint32_t>(rng());
    return p;
}

// Channel 0 is red (shift 16), 1 green (shift 8) and 2 blue (shift 0).
int channel(uint32_t p, int c) { return static_cast<int>((p >> (16 - 8 * c)) & 0xFF); }

/* Overlap of destination sample d of dst with source sample i of src, in
   units of 1/dst of a source sample: both intervals scaled by dst * src. */
int64_t overlap(int d, int dst, int i, int src)
{
    // On the common scale, d covers d * src to (d + 1) * src and i covers i * dst to (i + 1) *
    // dst. With dst 7 and src 29, sample d = 0 covers 0..29: source samples 0 to 3 give 7 each and
    // sample 4, at 28..35, gives 1. The shares of one destination sample add up to src, here 29.
    const int64_t lo = std::max<int64_t>(int64_t(d) * src, int64_t(i) * dst);
    const int64_t hi = std::min<int64_t>(int64_t(d + 1) * src, int64_t(i + 1) * dst);
    return hi > lo ? hi - lo : 0;
}

// One scaling job. The tests keep the picture top-down and only stretched() turns it over, so the
// expected values need no case for bottom_up.
struct stretch_case {
    const char *name;
    int src_w, src_h;                    // the DIB
    int rect_x, rect_y, rect_w, rect_h;  // source rectangle, y from the top
    int dst_w, dst_h;
    int at_x, at_y;  // destination origin in the window
    bool bottom_up;
};

// The source rectangle must lie inside the DIB, because the tests index the picture with it
// directly. In clipped_at_edges the target spans columns -3..26 and rows -4..23 of a 24 x 24
// window, so it is cut at the left, top and right and ends exactly at the bottom.
const stretch_case stretch_cases[] = {
    {"shrink_whole", 37, 29, 0, 0, 37, 29, 10, 7, 0, 0, false},
    {"grow_bottom_up", 5, 4, 0, 0, 5, 4, 23, 17, 0, 0, true},
    {"part_bottom_up", 31, 27, 3, 2, 20, 15, 13, 11, 1, 2, true},
    {"shrink_x_grow_y", 40, 6, 0, 0, 40, 6, 9, 19, 0, 0, false},
    {"clipped_at_edges", 16, 16, 0, 0, 16, 16, 30, 28, -3, -4, false},
    {"same_size", 8, 8, 0, 0, 8, 8, 8, 8, 2, 2, true},
};

// GoogleTest finds this overload by the argument's type and prints the case name in messages
// instead of the raw bytes of the struct.
void PrintTo(const stretch_case &c, std::ostream *os) { *os << c.name; }

class Stretch : public ::testing::TestWithParam<stretch_case> {};

/* StretchDIBits of picture into a fresh white window of 24 x 24. */
HWND stretched(const stretch_case &c, const std::vector<uint32_t> &picture, int mode)
{
    // The DIB's memory: rows bottom-up when its height is positive.
    std::vector<uint32_t> memory(picture);
    // Picture row y moves to memory row src_h - 1 - y. A top-down case uses the copy as it is.
    if (c.bottom_up)
        for (int y = 0; y < c.src_h; y++)
            std::copy(picture.begin() + static_cast<ptrdiff_t>(y) * c.src_w,
                      picture.begin() + static_cast<ptrdiff_t>(y + 1) * c.src_w,
                      memory.begin() + static_cast<ptrdiff_t>(c.src_h - 1 - y) * c.src_w);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = c.src_w;
    info.bmiHeader.biHeight = c.bottom_up ? c.src_h : -c.src_h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    // A bottom-up DIB counts the source rectangle from its bottom row.
    const int src_y = c.bottom_up ? c.src_h - c.rect_y - c.rect_h : c.rect_y;

    HWND w = create_window("canvas", nullptr, 24, 24);
    HDC hdc = GetDC(w);
    // With the null pen the fill stops one short of the right and bottom edges, so 25 is passed to
    // cover all 24 columns and rows. The old pen goes back before the context is released.
    HGDIOBJ pen = SelectObject(hdc, GetStockObject(NULL_PEN));
    EXPECT_TRUE(Rectangle(hdc, 0, 0, 25, 25));  // white without a pen
    SelectObject(hdc, pen);
    SetStretchBltMode(hdc, mode);
    // The return value counts source rows, not the rows drawn, so it stays rect_h even for a
    // clipped target.
    EXPECT_EQ(StretchDIBits(hdc, c.at_x, c.at_y, c.dst_w, c.dst_h, c.rect_x, src_y, c.rect_w, c.rect_h, memory.data(),
                            &info, DIB_RGB_COLORS, SRCCOPY),
              c.rect_h);
    ReleaseDC(w, hdc);
    return w;
}

// Recomputes each window pixel from integer overlaps, so the scaler's floating-point sums are
// compared with exact ones. Pixels beyond the target must still be white, which also catches a
// drawing that is off by one.
TEST_P(Stretch, HalftoneIsTheBoxFilter)
{
    const stretch_case &c = GetParam();
    const std::vector<uint32_t> picture = detailed_picture(c.src_w, c.src_h, 17);
    HWND w = stretched(c, picture, HALFTONE);
    for (int y = 0; y < 24; y++) {
        for (int x = 0; x < 24; x++) {
            const int dx = x - c.at_x, dy = y - c.at_y;
            const uint32_t got = surface_pixel(w, x, y);
            if (dx < 0 || dy < 0 || dx >= c.dst_w || dy >= c.dst_h) {
                ASSERT_EQ(got, 0xFFFFFFu) << "drawn outside at " << x << "," << y;
                continue;
            }
            for (int ch = 0; ch < 3; ch++) {
                int64_t sum = 0, total = 0;
                for (int i = 0; i < c.rect_h; i++) {
                    const int64_t wy = overlap(dy, c.dst_h, i, c.rect_h);
                    // The loop is skipped when wy is 0, as such a row adds nothing. The weights of
                    // one pixel total rect_w * rect_h, for shrink_whole 37 * 29 = 1073, so total
                    // is never 0 below.
                    for (int k = 0; wy && k < c.rect_w; k++) {
                        const int64_t weight = wy * overlap(dx, c.dst_w, k, c.rect_w);
                        const uint32_t p = picture[static_cast<size_t>(c.rect_y + i) * c.src_w + c.rect_x + k];
                        sum += weight * channel(p, ch);
                        total += weight;
                    }
                }
                // Rounded to nearest; an exact half may go either way.
                const int64_t low = sum / total, rest = sum % total;
                const int value = channel(got, ch);
                // A true half may land on either side once the scaler has summed it in doubles, so
                // both neighbours pass. With sum 7 and total 2, both 3 and 4 are accepted.
                if (2 * rest == total)
                    ASSERT_TRUE(value == low || value == low + 1) << x << "," << y << " ch " << ch;
                else
                    ASSERT_EQ(value, low + (2 * rest > total)) << x << "," << y << " ch " << ch;
            }
        }
    }
    DestroyWindow(w);
}

TEST_P(Stretch, OtherModesTakeTheSampleUnderTheCentre)
{
    const stretch_case &c = GetParam();
    const std::vector<uint32_t> picture = detailed_picture(c.src_w, c.src_h, 5);
    HWND w = stretched(c, picture, COLORONCOLOR);
    // Only target pixels that fall inside the window are visited: with at_y -4 the loop starts at
    // dy = 4.
    for (int dy = std::max(0, -c.at_y); dy < c.dst_h && c.at_y + dy < 24; dy++) {
        for (int dx = std::max(0, -c.at_x); dx < c.dst_w && c.at_x + dx < 24; dx++) {
            // The centre of a destination pixel is mapped into the source and cut to a whole
            // index. For 40 columns shrunk to 9, dx = 0 gives 0.5 * 40 / 9 = 2.22, so column 2.
            const double cx = (dx + 0.5) * c.rect_w / c.dst_w, cy = (dy + 0.5) * c.rect_h / c.dst_h;
            const uint32_t p = picture[static_cast<size_t>(c.rect_y + static_cast<int>(cy)) * c.src_w + c.rect_x +
                                       static_cast<int>(cx)];
            ASSERT_EQ(surface_pixel(w, c.at_x + dx, c.at_y + dy), p & 0xFFFFFF) << dx << "," << dy;
        }
    }
    DestroyWindow(w);
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(WindowLayer, Stretch, ::testing::ValuesIn(stretch_cases),
                         [](const ::testing::TestParamInfo<stretch_case> &i) { return std::string(i.param.name); });

// Follows one picture through a DIB section, GetDIBits and BitBlt in both row orders. The picture
// read back must not depend on how the rows lie in memory.
TEST(WindowLayer, CopiesOutOfWindowsAndBitmapsAreWhatTheyHold)
{
    const int width = 9, height = 6;
    const std::vector<uint32_t> picture = detailed_picture(width, height, 3);
    for (bool bottom_up : {false, true}) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = bottom_up ? height : -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void *bits = nullptr;
        HBITMAP dib = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        ASSERT_TRUE(dib && bits);
        auto *rows = static_cast<uint32_t *>(bits);
        // bits points at the first row in memory, which is the bottom row of a bottom-up section.
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                rows[(bottom_up ? height - 1 - y : y) * width + x] = picture[y * width + x];

        const zelbrowser::pixels copy = zelbrowser::bitmap_pixels(dib);
        ASSERT_EQ(copy.width, width);
        ASSERT_EQ(copy.height, height);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                ASSERT_EQ(copy.at(x, y), bitmap_pixel(dib, x, y)) << bottom_up;
        // The loop above only shows that two readers agree; this ties them to the source picture
        // and to its top-left corner.
        EXPECT_EQ(copy.at(0, 0), picture[0] & 0xFFFFFF);
        // Asked for bottom-up, scan line 0 is the bottom row.
        BITMAPINFO up = info;
        up.bmiHeader.biHeight = height;
        std::vector<uint32_t> lines(static_cast<size_t>(width) * 2);
        ASSERT_EQ(GetDIBits(nullptr, dib, 1, 2, lines.data(), &up, DIB_RGB_COLORS), 2);
        for (int x = 0; x < width; x++) {
            ASSERT_EQ(lines[x], copy.at(x, height - 2));
            ASSERT_EQ(lines[width + x], copy.at(x, height - 3));
        }

        // Into a window at an offset, partly outside it, and out again.
        HWND w = create_window("canvas", nullptr, 7, 5);
        HDC screen = GetDC(w), memory = CreateCompatibleDC(screen);
        HGDIOBJ old = SelectObject(memory, dib);
        // At offset 2,1 the 9 x 6 picture reaches past the 7 x 5 window, so only 5 columns and 4
        // rows of it land there.
        EXPECT_TRUE(BitBlt(screen, 2, 1, width, height, memory, 0, 0, SRCCOPY));
        SelectObject(memory, old);
        DeleteDC(memory);
        ReleaseDC(w, screen);
        const zelbrowser::pixels shown = zelbrowser::window_pixels(w);
        ASSERT_EQ(shown.width, 7);
        ASSERT_EQ(shown.height, 5);
        // Pixels left of column 2 or above row 1 were not drawn and keep the 0 of a new window.
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 7; x++)
                ASSERT_EQ(shown.at(x, y), x < 2 || y < 1 ? 0u : picture[(y - 1) * width + x - 2] & 0xFFFFFF);
        DestroyWindow(w);
        DeleteObject(dib);
    }
}

TEST(WindowLayer, RefusesSizesItCannotHold)
{
    // The count is compared at the end, so a refused request that still left a bitmap registered
    // would show.
    const int bitmaps = live_bitmaps();
    EXPECT_EQ(create_window("huge", nullptr, INT_MAX, INT_MAX), nullptr);
    // Twice INT_MAX does not fit in 32 bits, so the size check has to multiply in 64.
    EXPECT_EQ(create_window("wide", nullptr, INT_MAX, 2), nullptr);
    // 2^15 * 2^14 is 2^29 pixels, twice the limit of 2^28, though each side is modest.
    EXPECT_EQ(CreateBitmap(1 << 15, 1 << 14, 1, 32, nullptr), nullptr);

    HWND w = create_window("small", nullptr, 3, 2);
    ASSERT_NE(w, nullptr);
    // A refused resize must leave both the size and the surface alone; the 3 x 2 window still
    // holds 6 pixels afterwards.
    EXPECT_FALSE(MoveWindow(w, 0, 0, INT_MAX, INT_MAX, TRUE));
    RECT r{};
    ASSERT_TRUE(GetClientRect(w, &r));
    EXPECT_EQ(r.right, 3);  // unchanged
    EXPECT_EQ(r.bottom, 2);
    EXPECT_EQ(zelbrowser::window_pixels(w).data.size(), 6u);
    DestroyWindow(w);
    EXPECT_EQ(live_bitmaps(), bitmaps);
}

TEST(WindowLayer, BrowserRefusesAWindowItCannotHave)
{
    const std::string dir = zt::temp_dir("huge_window");
    const std::string log = dir + "/log.txt";
    // Both output streams go to the log, so the message is found whichever one carries it.
    const std::string command = std::string(ZELBROWSE_PATH) + " --window 2147483647x2147483647 " + ZEL_SOURCE_DIR +
                                "/README.md > " + log + " 2>&1";
    const int status = std::system(command.c_str());
    // The wait status must show a normal exit before its exit code means anything; a crash would
    // end by signal instead.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::vector<uint8_t> text = zt::read_file(log);
    EXPECT_NE(std::string(text.begin(), text.end()).find("cannot make a window of 2147483647 x 2147483647 pixels"),
              std::string::npos);
}

}  // namespace
