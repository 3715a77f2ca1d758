/* The library's exports, its tables and the life of an instance. */
#include <cstring>

#include "fixture.h"

namespace {

using zelbrowser::browser;

// Loads the plug-in library through the test browser and checks it from outside: which symbols it
// exports, how it fills the browser's function table, and how an instance is created, given
// windows and destroyed. The plain tests look up the raw exports and call them in their own order,
// because the table handed to NP_GetEntryPoints is completed later by NP_Initialize. The Instances
// and SetWindow suites start from PluginTest, which has initialised the plug-in already. Window
// tests note the browser's window procedure first and compare it after each change.
TEST(Exports, OnlyTheBrowsersEntryPoints)
{
    browser b(NPZELVIEW_PATH);
    for (const char *name :
         {"NP_GetEntryPoints", "NP_Initialize", "NP_Shutdown", "NP_GetMIMEDescription", "NP_GetValue"})
        EXPECT_NE(b.symbol(name), nullptr) << name;
    // The codec and the plug-in's own routines stay inside.
    for (const char *name :
         {"wv_init_decode_channels", "wv_read_header", "bit_open", "bit_read", "show_message", "NPP_New"})
        EXPECT_EQ(b.symbol(name), nullptr) << name;
}

TEST(Exports, UnixBrowserLearnsTypesAndName)
{
    browser b(NPZELVIEW_PATH);
    auto mime = reinterpret_cast<NP_GetMIMEDescriptionFunc>(b.symbol("NP_GetMIMEDescription"));
    EXPECT_STREQ(mime(), "image/x-zel:zel:Zelimage (*.zel);image/zel:zel:Zelimage (*.zel)");
    auto value = reinterpret_cast<NP_GetValueFunc>(b.symbol("NP_GetValue"));
    const char *text = nullptr;
    ASSERT_EQ(value(nullptr, NPPVpluginNameString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "Zelview Plug-in");
    ASSERT_EQ(value(nullptr, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "Zelview Plug-in, Version 1.0.0");
    EXPECT_EQ(value(nullptr, NPPVpluginNameString, nullptr), NPERR_INVALID_PARAM);
}

TEST(EntryPoints, GetEntryPointsFillsTheTable)
{
    browser b(NPZELVIEW_PATH);
    auto get = reinterpret_cast<NP_GetEntryPointsFunc>(b.symbol("NP_GetEntryPoints"));
    EXPECT_EQ(get(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    NPPluginFuncs table{};
    // An arbitrary size: the call must succeed with it and leave it as it was, so the size is
    // neither checked nor filled in by the plug-in.
    table.size = 1234;
    ASSERT_EQ(get(&table), NPERR_NO_ERROR);
    EXPECT_EQ(table.version, 11);
    EXPECT_EQ(table.size, 1234);
    EXPECT_TRUE(table.newp && table.destroy && table.setwindow && table.newstream && table.destroystream &&
                table.asfile && table.writeready && table.write && table.print && table.event);
    // Left null at this stage; NP_Initialize supplies it once the browser's version is known to be
    // 9 or higher.
    EXPECT_EQ(table.urlnotify, nullptr);
    EXPECT_EQ(table.event(nullptr, nullptr), 0);
}

// A version the browser claims, major number in the high byte and minor in the low one, with the
// result expected. completes_table tells whether NP_Initialize then writes the urlnotify and
// javaClass slots of the table it got earlier.
struct version_case {
    uint16_t version;
    NPError result;
    bool completes_table;
};

void PrintTo(const version_case &c, std::ostream *os) { *os << "version 0x" << std::hex << c.version; }

class InitializeVersion : public ::testing::TestWithParam<version_case> {};

TEST_P(InitializeVersion, DecidesResultAndOptionalSlots)
{
    const version_case c = GetParam();
    browser b(NPZELVIEW_PATH);
    auto get = reinterpret_cast<NP_GetEntryPointsFunc>(b.symbol("NP_GetEntryPoints"));
    auto init = reinterpret_cast<NP_InitializeFunc>(b.symbol("NP_Initialize"));
    // Tried before any table is handed over; the refusal must not keep the real call below from
    // succeeding.
    EXPECT_EQ(init(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    NPPluginFuncs table{};
    table.size = sizeof table;
    int sentinel;
    // A non-null marker, used for its address alone. Starting from null, a slot that was cleared
    // could not be told from one left alone.
    table.javaClass = &sentinel;
    // Has to come before NP_Initialize, which is not given this table and can complete it only by
    // remembering the pointer.
    ASSERT_EQ(get(&table), NPERR_NO_ERROR);
    NPNetscapeFuncs funcs{};
    funcs.size = sizeof funcs;
    funcs.version = c.version;
    EXPECT_EQ(init(&funcs), c.result);
    // The two slots start out opposite, urlnotify null and javaClass set. With 0x0008 both stay
    // so; with 0x0009 urlnotify gets a function and javaClass becomes null.
    EXPECT_EQ(table.urlnotify != nullptr, c.completes_table);
    EXPECT_EQ(table.javaClass, c.completes_table ? nullptr : &sentinel);
    reinterpret_cast<NP_ShutdownFunc>(b.symbol("NP_Shutdown"))();
}

// 0x0100 is major version 1 and refused. 0x0008 and 0x0009 lie on either side of the step at which
// the extra slots are written, and 0x000b is 11, the version the plug-in reports in its own table.
INSTANTIATE_TEST_SUITE_P(Versions, InitializeVersion,
                         ::testing::Values(version_case{0x0100, NPERR_INCOMPATIBLE_VERSION_ERROR, false},
                                           version_case{0x0008, NPERR_NO_ERROR, false},
                                           version_case{0x0009, NPERR_NO_ERROR, true},
                                           version_case{0x000b, NPERR_NO_ERROR, true}));

TEST(EntryPoints, InitializeWithoutEntryPointsTableIsHarmless)
{
    browser b(NPZELVIEW_PATH);
    NPNetscapeFuncs funcs{};
    funcs.size = sizeof funcs;
    funcs.version = 11;
    auto init = reinterpret_cast<NP_InitializeFunc>(b.symbol("NP_Initialize"));
    EXPECT_EQ(init(&funcs), NPERR_NO_ERROR);
    reinterpret_cast<NP_ShutdownFunc>(b.symbol("NP_Shutdown"))();
}

using Instances = PluginTest;

TEST_F(Instances, NullInstancesAreRefused)
{
    EXPECT_EQ(b->plugin_funcs.newp(nullptr, nullptr, NP_EMBED, 0, nullptr, nullptr, nullptr),
              NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(b->plugin_funcs.destroy(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    // A real NPP whose pdata is null, as destroy leaves it, so the entry points must check pdata
    // as well as the pointer.
    NPP_t empty{};
    EXPECT_EQ(b->plugin_funcs.destroy(&empty, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(b->plugin_funcs.setwindow(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_NE(b->plugin_funcs.setwindow(&empty, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(b->plugin_funcs.newstream(nullptr, nullptr, nullptr, 0, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(b->plugin_funcs.newstream(&empty, nullptr, nullptr, 0, nullptr), NPERR_GENERIC_ERROR);
    // write returns a byte count, so failure is -1 and not an NPError.
    EXPECT_EQ(b->plugin_funcs.write(&empty, nullptr, 0, 1, const_cast<char *>("x")), -1);
    EXPECT_EQ(b->plugin_funcs.destroystream(&empty, nullptr, NPRES_DONE), NPERR_INVALID_INSTANCE_ERROR);
}

TEST_F(Instances, DestroyWithoutWindowOrStreamFreesEverything)
{
    instance *inst = b->create(NP_EMBED, 0, 0, false);
    ASSERT_NE(inst, nullptr);
    EXPECT_NE(inst->npp.pdata, nullptr);
    EXPECT_EQ(b->destroy(inst), NPERR_NO_ERROR);
    // The browser's record outlives the plug-in's data, so the cleared pointer can still be read.
    EXPECT_EQ(inst->npp.pdata, nullptr);
}

TEST_F(Instances, DestroyAfterAPictureFreesIt)
{
    instance *inst = shown(zt::encode(zt::pattern_image(20, 10, 3, 1)));
    // Proves that the picture holds a bitmap; without it the check after destroy could pass with
    // nothing to free.
    EXPECT_GT(win::live_bitmaps(), bitmaps_before);
    b->destroy(inst);
    EXPECT_EQ(win::live_bitmaps(), bitmaps_before);
}

TEST_F(Instances, WriteReadyIsAlwaysTheSame)
{
    instance *inst = b->create(NP_EMBED, 10, 10);
    EXPECT_EQ(b->plugin_funcs.writeready(&inst->npp, nullptr), 268435455);
    b->open_stream(inst, "http://x/a.zel", 0);
    EXPECT_EQ(b->plugin_funcs.writeready(&inst->npp, &inst->stream), 268435455);
    b->end_stream(inst, NPRES_DONE);
    EXPECT_EQ(b->plugin_funcs.writeready(&inst->npp, &inst->stream), 268435455);
}

using SetWindow = PluginTest;

TEST_F(SetWindow, SameWindowTwiceSubclassesOnceAndRepaintsTwice)
{
    instance *inst = b->create(NP_EMBED, 0, 0, false);
    win::HWND w = b->make_window(inst, 50, 40);
    const win::LONG_PTR browser_proc = win::GetWindowLongPtrA(w, win::GWLP_WNDPROC);
    b->set_window(inst, w);
    const win::LONG_PTR plugin_proc = win::GetWindowLongPtrA(w, win::GWLP_WNDPROC);
    EXPECT_NE(plugin_proc, browser_proc);
    EXPECT_NE(win::GetPropA(w, "pdata"), nullptr);
    // The current procedure is now the plug-in's own. Saving it as the one to restore would lose
    // the browser's for good.
    b->set_window(inst, w);
    EXPECT_EQ(win::GetWindowLongPtrA(w, win::GWLP_WNDPROC), plugin_proc);
    EXPECT_EQ(win::invalidations(w), 2);
    // Withdrawn: the browser's own procedure is back, not our own a second time.
    EXPECT_EQ(b->set_window(inst, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(win::GetWindowLongPtrA(w, win::GWLP_WNDPROC), browser_proc);
    EXPECT_EQ(win::GetPropA(w, "pdata"), nullptr);
}

TEST_F(SetWindow, AnotherWindowRestoresTheFirst)
{
    instance *inst = b->create(NP_EMBED, 0, 0, false);
    win::HWND first = b->make_window(inst, 50, 40);
    win::HWND second = b->make_window(inst, 60, 30);
    const win::LONG_PTR browser_proc = win::GetWindowLongPtrA(first, win::GWLP_WNDPROC);
    b->set_window(inst, first);
    b->set_window(inst, second);
    EXPECT_EQ(win::GetWindowLongPtrA(first, win::GWLP_WNDPROC), browser_proc);
    EXPECT_NE(win::GetWindowLongPtrA(second, win::GWLP_WNDPROC), browser_proc);
    // A record whose window field is null withdraws the window too.
    NPWindow none{};
    EXPECT_EQ(b->plugin_funcs.setwindow(&inst->npp, &none), NPERR_NO_ERROR);
    EXPECT_EQ(win::GetWindowLongPtrA(second, win::GWLP_WNDPROC), browser_proc);
}

TEST_F(SetWindow, NoWindowGivenToAnInstanceWithoutOneChangesNothing)
{
    instance *inst = b->create(NP_EMBED, 0, 0, false);
    win::HWND w = b->make_window(inst, 50, 40);
    const win::LONG_PTR browser_proc = win::GetWindowLongPtrA(w, win::GWLP_WNDPROC);
    NPWindow none{};
    EXPECT_EQ(b->plugin_funcs.setwindow(&inst->npp, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(b->plugin_funcs.setwindow(&inst->npp, &none), NPERR_NO_ERROR);
    EXPECT_EQ(win::GetWindowLongPtrA(w, win::GWLP_WNDPROC), browser_proc);
    EXPECT_EQ(win::invalidations(w), 0);
}

TEST_F(SetWindow, DestroyPutsTheBrowsersProcedureBack)
{
    instance *inst = b->create(NP_EMBED, 0, 0, false);
    win::HWND w = b->make_window(inst, 50, 40);
    const win::LONG_PTR browser_proc = win::GetWindowLongPtrA(w, win::GWLP_WNDPROC);
    b->set_window(inst, w);
    b->destroy(inst);
    // The window lives on after the instance, and a procedure left in it would work on freed data.
    EXPECT_EQ(win::GetWindowLongPtrA(w, win::GWLP_WNDPROC), browser_proc);
}

}  // namespace
