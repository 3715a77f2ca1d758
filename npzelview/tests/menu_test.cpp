/* The context menu: saving, copying, viewing and the about box. */
#include <unistd.h>

#include <cstring>
#include <regex>

#include "fixture.h"

namespace {

// Runs the context menu's commands by number on an instance and checks their effects: menus, file
// dialogs, about boxes and messages collected in b->ui, pages asked for in get_url_calls, files on
// disk and the clipboard. A test that saves queues the answer to the file dialog before the
// command, since the command runs the dialog to its end; with no answer queued the dialog counts
// as cancelled. Clipboard tests open the clipboard after the command and close it again. The last
// test runs the whole browser program instead.
constexpr win::UINT SAVE = 40001, COPY_IMAGE = 40002, ABOUT = 40004, VIEW = 40007, COPY_LOCATION = 40008;
// Must match the URL a stream gets when stream_options names none, as tests here rely on that
// default.
const std::string URL = "http://www.example.com/images/picture.zel";

std::vector<uint8_t> colour_file()
{
    // Encoded once and handed out as copies. The image is 61 x 47 with three channels, and the
    // true flag marks it as YCbCr, which the about box reports.
    static const std::vector<uint8_t> file = zt::encode(zt::pattern_image(61, 47, 3, 5), true);
    return file;
}

using Menu = PluginTest;

TEST_F(Menu, OffersItsCommandsInOrder)
{
    instance *inst = b->create(NP_EMBED, 10, 10);
    // 0 picks no entry, so the menu is shown and recorded without running a command.
    b->command(inst, 0);
    ASSERT_EQ(b->ui.menus_shown.size(), 1u);
    const std::vector<std::pair<win::UINT, std::string>> items = {{SAVE, "&Save Image As..."},
                                                                  {COPY_IMAGE, "&Copy Image"},
                                                                  {COPY_LOCATION, "Cop&y Image Location"},
                                                                  {VIEW, "&View Image"},
                                                                  {ABOUT, "&About Zelview..."}};
    EXPECT_EQ(b->ui.menus_shown[0], items);
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(b->ui.save_requests.empty());
}

TEST_F(Menu, NoMenuAfterShutdown)
{
    instance *inst = b->create(NP_EMBED, 10, 10);
    // The instance is still alive here; only the library has been shut down, and the menu goes
    // with it.
    b->shutdown();
    b->command(inst, SAVE);
    EXPECT_TRUE(b->ui.menus_shown.empty());
}

TEST_F(Menu, SaveDialogIsFilledIn)
{
    instance *inst = shown(colour_file());
    b->command(inst, SAVE);  // cancelled
    ASSERT_EQ(b->ui.save_requests.size(), 1u);
    const auto &r = b->ui.save_requests[0];
    EXPECT_EQ(r.proposed, "picture.zel");
    EXPECT_EQ(r.title, "Save Image As...");
    EXPECT_EQ(r.filter, (std::vector<std::string>{"Zelimage (*.zel)", "*.zel", "Bitmaps (*.bmp)", "*.bmp"}));
    EXPECT_EQ(r.filter_index, 1u);
    EXPECT_EQ(r.flags, 2054u);
    EXPECT_EQ(r.default_extension, "zel");
    // The count includes the terminating NUL, which is why the longest name proposed in
    // DefaultName has 259 characters.
    EXPECT_EQ(r.max_file, 260u);
    EXPECT_TRUE(messages().empty());
}

struct name_case {
    std::string url;
    std::string proposed;
};

void PrintTo(const name_case &c, std::ostream *os) { *os << '"' << c.url << '"'; }

class DefaultName : public PluginTest, public ::testing::WithParamInterface<name_case> {};

TEST_P(DefaultName, ComesFromTheUrl)
{
    zelbrowser::stream_options o;
    o.url = GetParam().url;
    instance *inst = shown(colour_file(), NP_EMBED, 0, 0, o);
    b->command(inst, SAVE);
    ASSERT_EQ(b->ui.save_requests.size(), 1u);
    EXPECT_EQ(b->ui.save_requests[0].proposed, GetParam().proposed);
}

// In these cases the name is what follows the last '/', '=' or ':', and it is proposed only if it
// ends in .zel, in capitals or not; pic.zel?x=1 does not and gives nothing. The last URL ends in
// 300 letters and .zel: it passes that test at full length and is then cut to 259 letters, losing
// the extension.
INSTANTIATE_TEST_SUITE_P(
    Urls, DefaultName,
    ::testing::Values(name_case{"http://h/dir/pic.zel", "pic.zel"}, name_case{"http://h/dir/PIC.ZEL", "PIC.ZEL"},
                      name_case{"http://h/get?file=pic.zel", "pic.zel"}, name_case{"file:pic.zel", "pic.zel"},
                      name_case{"http://h/dir/pic.zel?x=1", ""}, name_case{"http://h/dir.old/pic", ""},
                      name_case{"", ""},
                      name_case{"http://h/" + std::string(300, 'a') + ".zel", std::string(259, 'a')}));

struct save_case {
    const char *typed;
    // One-based place in the dialog's filter list: 1 is Zelimage, 2 is Bitmaps.
    unsigned filter;
    // The name expected on disk, which differs from the typed one when an extension is added: b
    // becomes b.zel.
    const char *written;
    bool bmp;
};

void PrintTo(const save_case &c, std::ostream *os) { *os << c.typed << " with filter " << c.filter; }

class SaveAs : public PluginTest, public ::testing::WithParamInterface<save_case> {};

TEST_P(SaveAs, TheNamesExtensionDecidesTheFormat)
{
    const save_case c = GetParam();
    const std::vector<uint8_t> file = colour_file();
    instance *inst = shown(file);
    const std::string dir = zt::temp_dir(std::string("save-") + c.written);
    b->ui.save_answers.push_back({dir + "/" + c.typed, c.filter});
    b->command(inst, SAVE);
    EXPECT_TRUE(messages().empty());
    const std::vector<uint8_t> saved = zt::read_file(dir + "/" + c.written);
    if (c.bmp) {
        // 54 bytes of headers and 61 * 47 pixels of 4 bytes, 11522 in all. Rows of 32-bit pixels
        // need no padding.
        ASSERT_EQ(saved.size(), 54u + 61 * 47 * 4);
        EXPECT_EQ(saved[0], 'B');
        EXPECT_EQ(saved[1], 'M');
    } else {
        EXPECT_EQ(saved, file);  // exactly as received
    }
}

// The filter does not overrule a typed extension: C.BMP is a bitmap under filter 1 and e.zel stays
// a Zelimage under filter 2.
INSTANTIATE_TEST_SUITE_P(Names, SaveAs,
                         ::testing::Values(save_case{"a.zel", 1, "a.zel", false}, save_case{"b", 1, "b.zel", false},
                                           save_case{"C.BMP", 1, "C.BMP", true}, save_case{"d.bmp", 2, "d.bmp", true},
                                           save_case{"e.zel", 2, "e.zel", false}));

TEST_F(Menu, BitmapOfThreeByTwoPixels)
{
    // One list per channel, top row first: the top row is pure red, pure green and then 10, 11,
    // 12. The values differ enough to show a mix-up of channels, rows or columns.
    zt::image img{3, 2, {{255, 0, 10, 20, 30, 40}, {0, 255, 11, 21, 31, 41}, {0, 0, 12, 22, 32, 42}}};
    instance *inst = shown(zt::encode(img));
    const std::string dir = zt::temp_dir("bmp3x2");
    b->ui.save_answers.push_back({dir + "/p.bmp", 2});
    b->command(inst, SAVE);
    // Of 78 bytes, 54 are headers and 24 are pixels, 3 * 2 * 4. The bottom left pixel, red 20,
    // green 21, blue 22, comes first and is written as 22, 21, 20, 0.
    const std::vector<uint8_t> want = {
        'B', 'M', 78,  0, 0,  0,   0,  0, 0,  0,  54, 0, 0, 0,         // file header
        40,  0,   0,   0, 3,  0,   0,  0, 2,  0,  0,  0, 1, 0, 32, 0,  // size, width, height, planes, bits
        0,   0,   0,   0, 24, 0,   0,  0, 0,  0,  0,  0, 0, 0, 0,  0,  // BI_RGB, image size, resolution
        0,   0,   0,   0, 0,  0,   0,  0,                              // colours used, important
        22,  21,  20,  0, 32, 31,  30, 0, 42, 41, 40, 0,               // bottom row first, blue green red
        0,   0,   255, 0, 0,  255, 0,  0, 12, 11, 10, 0};
    EXPECT_EQ(zt::read_file(dir + "/p.bmp"), want);
}

TEST_F(Menu, UnwritableFilesAreReportedLiterally)
{
    instance *inst = shown(colour_file());
    // The directory does not exist, so opening fails. The % sequences would be read as conversions
    // if the message, or the path in it, were used as a format string.
    for (const char *name : {"/nonexistent-npzelview/%s%n%d.zel", "/nonexistent-npzelview/x.bmp"}) {
        b->ui.save_answers.push_back({name, 1});
        b->command(inst, SAVE);
    }
    EXPECT_EQ(messages(), (std::vector<std::string>{"Could not save file '/nonexistent-npzelview/%s%n%d.zel'",
                                                    "Could not save file '/nonexistent-npzelview/x.bmp'"}));
}

TEST_F(Menu, FailedWritesAreReported)
{
    instance *inst = shown(colour_file());
    const std::string dir = zt::temp_dir("full");
    for (const char *name : {"/x.zel", "/x.bmp"}) {
        // /dev/full can be opened but refuses what is written to it, so the failure comes after
        // the open, perhaps as late as the flush on closing. The link lends it a name with the
        // extension that picks the format.
        ASSERT_EQ(symlink("/dev/full", (dir + name).c_str()), 0);
        b->ui.save_answers.push_back({dir + name, 1});
        b->command(inst, SAVE);
    }
    EXPECT_EQ(messages(), (std::vector<std::string>{"Could not save file '" + dir + "/x.zel'",
                                                    "Could not save file '" + dir + "/x.bmp'"}));
}

TEST_F(Menu, DuringTheDownloadOnlyTheLocationIsThere)
{
    const std::vector<uint8_t> file = colour_file();
    instance *inst = b->create(NP_EMBED, 61, 47);
    zelbrowser::stream_options o;
    // Leaves the stream open after half the bytes, so the URL is known but the image is not
    // loaded.
    o.end = false;
    o.break_after = file.size() / 2;
    b->deliver(inst, file, o);
    b->command(inst, SAVE);
    b->command(inst, COPY_IMAGE);
    b->command(inst, COPY_LOCATION);
    b->command(inst, VIEW);
    b->command(inst, ABOUT);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Image not loaded -- can't save", "No image to copy"}));
    EXPECT_EQ(b->get_url_calls, (std::vector<std::pair<std::string, std::string>>{{URL, "_self"}}));
    ASSERT_EQ(b->ui.dialogs.size(), 1u);
    // The size, dimension and channel lines are absent until the image has loaded.
    EXPECT_EQ(b->ui.dialogs[0].texts[1000], "URL:\t" + URL +
                                                "\r\nBrowser:\tzelbrowse/1.0 (test browser)\r\n"
                                                "Browser API:\t0.11\r\nPlug-in API:\t0.11\r\n");
    b->end_stream(inst, NPRES_DONE);
}

TEST_F(Menu, WithoutAUrlThereIsNoLink)
{
    zelbrowser::stream_options o;
    o.url = "";
    instance *inst = shown(colour_file(), NP_EMBED, 0, 0, o);
    b->command(inst, COPY_LOCATION);
    b->command(inst, VIEW);
    EXPECT_EQ(messages(), std::vector<std::string>{"No link to copy"});
    EXPECT_TRUE(b->get_url_calls.empty());
}

TEST_F(Menu, CopyImagePutsTheUprightPictureOnTheClipboard)
{
    instance *inst = shown(colour_file());
    b->command(inst, COPY_IMAGE);
    EXPECT_TRUE(messages().empty());
    ASSERT_TRUE(win::OpenClipboard(nullptr));
    auto bitmap = static_cast<win::HBITMAP>(win::GetClipboardData(win::CF_BITMAP));
    ASSERT_NE(bitmap, nullptr);
    // The window has the picture's own size, so both hold the same pixels, and a picture copied
    // upside down would differ.
    EXPECT_EQ(zelbrowser::bitmap_pixels(bitmap).data, zelbrowser::window_pixels(inst->hwnd).data);
    win::CloseClipboard();
}

TEST_F(Menu, CopyLocationPutsTheUrlWithItsNul)
{
    instance *inst = shown(colour_file());
    b->command(inst, COPY_LOCATION);
    ASSERT_TRUE(win::OpenClipboard(nullptr));
    win::HANDLE text = win::GetClipboardData(win::CF_TEXT);
    ASSERT_NE(text, nullptr);
    // Exact size: 41 characters and the NUL, 42 bytes.
    ASSERT_EQ(win::GlobalSize(text), URL.size() + 1);
    EXPECT_EQ(std::memcmp(win::GlobalLock(text), URL.c_str(), URL.size() + 1), 0);
    win::GlobalUnlock(text);
    win::CloseClipboard();
}

struct clipboard_case {
    win::UINT command;
    int fail;  // -1: someone else holds the clipboard
    const char *message;
};

void PrintTo(const clipboard_case &c, std::ostream *os) { *os << c.command << ": " << c.message; }

class ClipboardFailure : public PluginTest, public ::testing::WithParamInterface<clipboard_case> {};

TEST_P(ClipboardFailure, IsReportedAndLeavesTheClipboardClosed)
{
    const clipboard_case c = GetParam();
    instance *inst = shown(colour_file());
    // Counted with the picture already shown, so a later surplus can come only from the copy made
    // by the command.
    const int bitmaps = win::live_bitmaps();
    if (c.fail < 0)
        ASSERT_TRUE(win::OpenClipboard(nullptr));
    else
        win::fail_next(static_cast<win::failure>(c.fail));
    b->command(inst, c.command);
    // Has to be released before the checks below, which open the clipboard to see that the plug-in
    // closed it.
    if (c.fail < 0)
        win::CloseClipboard();
    EXPECT_EQ(messages(), std::vector<std::string>{c.message});
    EXPECT_TRUE(win::OpenClipboard(nullptr));
    EXPECT_EQ(win::GetClipboardData(win::CF_BITMAP), nullptr);
    EXPECT_EQ(win::GetClipboardData(win::CF_TEXT), nullptr);
    win::CloseClipboard();
    EXPECT_EQ(win::live_bitmaps(), bitmaps);  // the copy was not leaked
}

constexpr int EMPTY = static_cast<int>(win::failure::empty_clipboard);
constexpr int SET = static_cast<int>(win::failure::set_clipboard_data);
constexpr int ALLOC = static_cast<int>(win::failure::global_alloc);

// ALLOC is paired only with the location, whose text needs a global memory block; the image goes
// over as a bitmap handle.
INSTANTIATE_TEST_SUITE_P(Failures, ClipboardFailure,
                         ::testing::Values(clipboard_case{COPY_IMAGE, -1, "Can't open the clipboard"},
                                           clipboard_case{COPY_IMAGE, EMPTY, "Can't clear the clipboard"},
                                           clipboard_case{COPY_IMAGE, SET, "Can't set clipboard data"},
                                           clipboard_case{COPY_LOCATION, -1, "Can't open the clipboard"},
                                           clipboard_case{COPY_LOCATION, EMPTY, "Can't clear the clipboard"},
                                           clipboard_case{COPY_LOCATION, ALLOC, "Can't allocate memory for clipboard"},
                                           clipboard_case{COPY_LOCATION, SET, "Can't set clipboard data"}));

TEST_F(Menu, AboutBoxTellsAboutImageBrowserAndPlugin)
{
    const std::vector<uint8_t> file = colour_file();
    instance *inst = shown(file);
    b->command(inst, ABOUT);
    ASSERT_EQ(b->ui.dialogs.size(), 1u);
    const auto &d = b->ui.dialogs[0];
    EXPECT_EQ(d.caption, "About");
    EXPECT_EQ(d.tab_stops.at(1000), std::vector<int>{60});
    // The date is matched by shape: three-letter month, one space, a day of one or two digits, and
    // the year.
    EXPECT_TRUE(std::regex_search(
        d.texts.at(1002), std::regex("^Zelview Plug-in, Version 1\\.0\\.0\r\n[A-Z][a-z]{2} [0-9]{1,2} [0-9]{4}\r\n")))
        << d.texts.at(1002);
    EXPECT_EQ(d.texts.at(1000), "URL:\t" + URL + "\r\nSize:\t" + std::to_string(file.size()) +
                                    " bytes\r\nDimensions:\t61 x 47 pixels\r\n# of channels:\t3\r\n"
                                    "YCbCr:\t1\r\nBrowser:\tzelbrowse/1.0 (test browser)\r\n"
                                    "Browser API:\t0.11\r\nPlug-in API:\t0.11\r\n");
    // Escape closes it as well.
    b->ui.dialog_button = win::IDCANCEL;
    b->command(inst, ABOUT);
    EXPECT_EQ(b->ui.dialogs.size(), 2u);
}

TEST_F(Menu, ViewImageOpensTheImagesOwnUrl)
{
    instance *inst = shown(colour_file());
    b->command(inst, VIEW);
    EXPECT_EQ(b->get_url_calls, (std::vector<std::pair<std::string, std::string>>{{URL, "_self"}}));
}

TEST(Demo, BrowserWritesFramesAndSavesTheFile)
{
    const std::string dir = zt::temp_dir("demo");
    const std::vector<uint8_t> file = zt::encode(zt::pattern_image(64, 32, 3, 8), true);
    {
        FILE *f = fopen((dir + "/in.zel").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(file.data(), 1, file.size(), f);
        fclose(f);
    }
    // The shell splits this line, so the directory name must be free of spaces. The about text
    // goes to standard output and ends up in log.txt.
    const std::string command = std::string(ZELBROWSE_PATH) + " --clock-step 1 --block 200 --frames " + dir +
                                "/frame --save " + dir + "/out.zel --about " + dir + "/in.zel > " + dir + "/log.txt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(zt::read_file(dir + "/out.zel"), file);
    EXPECT_FALSE(zt::read_file(dir + "/frame-001.png").empty());
    const std::vector<uint8_t> log = zt::read_file(dir + "/log.txt");
    EXPECT_NE(std::string(log.begin(), log.end()).find("Dimensions:\t64 x 32 pixels"), std::string::npos);
}

}  // namespace
