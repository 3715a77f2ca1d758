/* Painting the picture into the window, and printing it. */
#include "fixture.h"

namespace {

// Checks where the picture ends up on screen and on paper by comparing pixels in a simulated
// browser. Most tests show a uniformly black picture on a white ground, so expect_rect can verify
// position and size from two colours; the noise picture serves where decoding progress matters.
// The parameterised suites repeat one test body over window shapes and browser versions.
constexpr uint32_t WHITE = 0xFFFFFF;
constexpr uint32_t BLACK = 0x000000;

struct fit_case {
    const char *name;
    uint16_t mode;
    int picture_w, picture_h;
    int window_w, window_h;
    int x, y, w, h;  // where the picture lands
};

// GoogleTest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const fit_case &c, std::ostream *os) { *os << c.name; }

class Fit : public PluginTest, public ::testing::WithParamInterface<fit_case> {};

/* Counts the pixels that are not of colour inside and outside a rectangle. */
void expect_rect(const zelbrowser::pixels &p, int x, int y, int w, int h, uint32_t inside, uint32_t outside)
{
    // Counting first gives two numbers on failure instead of a message per pixel.
    int wrong_inside = 0, wrong_outside = 0;
    for (int j = 0; j < p.height; j++)
        for (int i = 0; i < p.width; i++) {
            // Right and bottom edges are exclusive. With w and h 0 no pixel is inside, so the
            // whole surface must have the outside colour.
            bool in = i >= x && i < x + w && j >= y && j < y + h;
            (in ? wrong_inside : wrong_outside) += p.at(i, j) != (in ? inside : outside);
        }
    EXPECT_EQ(wrong_inside, 0);
    EXPECT_EQ(wrong_outside, 0);
}

TEST_P(Fit, PictureLandsWhereItShould)
{
    const fit_case c = GetParam();
    const std::vector<uint8_t> file = zt::encode(zt::constant_image(c.picture_w, c.picture_h, 1, 0));
    instance *inst = shown(file, c.mode, c.window_w, c.window_h);
    expect_rect(zelbrowser::window_pixels(inst->hwnd), c.x, c.y, c.w, c.h, BLACK, WHITE);
}

// Full-page pictures shrink to fit, keep their shape and are centred: 800 x 600 in 400 x 400
// becomes 400 x 300 at y = (400 - 300) / 2 = 50. Small ones are not enlarged. For 1000 x 333 the
// height 133.2 and the offset 133.5 both drop to 133. Embedded pictures fill the window whatever
// their shape.
INSTANTIATE_TEST_SUITE_P(Geometry, Fit,
                         ::testing::Values(fit_case{"full_wide", NP_FULL, 800, 600, 400, 400, 0, 50, 400, 300},
                                           fit_case{"full_tall", NP_FULL, 300, 900, 400, 300, 150, 0, 100, 300},
                                           fit_case{"full_small", NP_FULL, 100, 50, 400, 300, 150, 125, 100, 50},
                                           fit_case{"full_truncated", NP_FULL, 1000, 333, 400, 400, 0, 133, 400, 133},
                                           fit_case{"embedded", NP_EMBED, 100, 50, 400, 300, 0, 0, 400, 300}),
                         [](const ::testing::TestParamInfo<fit_case> &c) { return std::string(c.param.name); });

using Display = PluginTest;

TEST_F(Display, ResizedWindowIsRepaintedToFit)
{
    instance *inst = shown(zt::encode(zt::constant_image(100, 50, 1, 0)), NP_EMBED, 400, 300);
    b->resize(inst, 120, 90);
    b->pump();
    expect_rect(zelbrowser::window_pixels(inst->hwnd), 0, 0, 120, 90, BLACK, WHITE);
}

TEST_F(Display, BrowserPaintsUntilTheFirstDecode)
{
    const std::vector<uint8_t> file = zt::encode(zt::noise_image(64, 64, 1, 3));
    instance *inst = b->create(NP_EMBED, 64, 64);
    b->open_stream(inst, "http://x/p.zel", 0);
    // 100 bytes are 800 bits: above the 87 a header may take, below the 1024 that the first decode
    // needs.
    b->write(inst, 0, file.data(), 100);  // header, but too little to decode
    b->pump();
    EXPECT_EQ(inst->browser_paints, 1);
    expect_rect(zelbrowser::window_pixels(inst->hwnd), 0, 0, 64, 64, browser::page_colour, 0);
    // Background erasing is ours as soon as the window is, and draws nothing.
    EXPECT_EQ(win::SendMessageA(inst->hwnd, win::WM_ERASEBKGND, 0, 0), 1);
    b->write(inst, 100, file.data() + 100, file.size() - 100);
    b->end_stream(inst, NPRES_DONE);
    // The decode asks for the repaint from its own thread, so it must have ended before the
    // messages are pumped.
    win::wait_for_threads();
    b->pump();
    EXPECT_EQ(inst->browser_paints, 1);
    EXPECT_EQ(zelbrowser::window_pixels(inst->hwnd).data, zt::expected_picture(file).data);
}

TEST_F(Display, RightButtonOpensTheMenuEvenWithoutAPicture)
{
    instance *inst = b->create(NP_EMBED, 64, 64);
    // No stream was opened, and each of the two messages is expected to bring up a menu of its
    // own.
    EXPECT_EQ(win::SendMessageA(inst->hwnd, win::WM_RBUTTONDOWN, 0, 0), 0);
    EXPECT_EQ(win::SendMessageA(inst->hwnd, win::WM_CONTEXTMENU, 0, 0), 0);
    EXPECT_EQ(b->ui.menus_shown.size(), 2u);
}

class Print : public PluginTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(Print, EmbeddedPictureFillsThePrintWindow)
{
    // The browser is started again so that NP_Initialize sees the version under test.
    b->shutdown();
    ASSERT_EQ(b->initialize(GetParam()), NPERR_NO_ERROR);
    instance *inst = shown(zt::encode(zt::constant_image(20, 10, 1, 0)));
    // The 20 x 10 picture is stretched to 100 x 60, so its proportions are not kept.
    expect_rect(b->print(inst, 300, 200, 50, 40, 100, 60), 50, 40, 100, 60, BLACK, WHITE);
}

// Minor versions 11, 10 and 9, all with major 0, which NP_Initialize accepts.
INSTANTIATE_TEST_SUITE_P(BrowserVersions, Print, ::testing::Values(0x000b, 0x000a, 0x0009));

TEST_F(Display, FullPagesAreLeftToTheBrowser)
{
    instance *inst = shown(zt::encode(zt::constant_image(20, 10, 1, 0)), NP_FULL, 50, 50);
    EXPECT_FALSE(b->print_full(inst));
}

TEST_F(Display, UnfinishedPicturesAreNotPrinted)
{
    const std::vector<uint8_t> file = zt::encode(zt::noise_image(64, 64, 1, 3));
    instance *broken = b->create(NP_EMBED, 64, 64);
    zelbrowser::stream_options o;
    // The stream breaks off halfway, so the header is known but the picture never completes.
    o.break_after = file.size() / 2;
    b->deliver(broken, file, o);
    // An empty rectangle: the whole page must stay white.
    expect_rect(b->print(broken, 80, 80, 0, 0, 64, 64), 0, 0, 0, 0, BLACK, WHITE);
    instance *empty = b->create(NP_EMBED, 64, 64);
    expect_rect(b->print(empty, 80, 80, 0, 0, 64, 64), 0, 0, 0, 0, BLACK, WHITE);
    EXPECT_TRUE(b->print_full(empty));  // not even looked at without a header
}

}  // namespace
