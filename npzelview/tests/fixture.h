/* fixture.h - a browser with the plug-in loaded and initialised. */
#ifndef NPZELVIEW_TEST_FIXTURE_H
#define NPZELVIEW_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "browser.h"
#include "support.h"
#include "testing.h"

/* Gives each test a newly loaded and initialised browser with a fixed clock, an empty clipboard
   and no pending failures, and clears the shared win state again afterwards. shown() takes an
   instance through create and deliver, and messages() reads back the texts the plug-in has put up. */
class PluginTest : public ::testing::Test {
protected:
    using browser = zelbrowser::browser;
    using instance = zelbrowser::browser::instance;

    void SetUp() override
    {
        win::clear_failures();
        empty_clipboard();
        /* Counted after the clipboard is emptied, so that a bitmap left there does not enter the
           baseline. */
        bitmaps_before = win::live_bitmaps();
        b = std::make_unique<browser>(NPZELVIEW_PATH);
        browser::set_time(1000000);
        ASSERT_EQ(b->initialize(), NPERR_NO_ERROR);
    }

    void TearDown() override
    {
        b.reset();
        win::clear_failures();
        empty_clipboard();
    }

    static void empty_clipboard()
    {
        if (win::OpenClipboard(nullptr)) {
            win::EmptyClipboard();
            win::CloseClipboard();
        }
    }

    /* An instance that has received the whole file and painted it. */
    instance *shown(const std::vector<uint8_t> &zel, uint16_t mode = NP_EMBED, int width = 0, int height = 0,
                    const zelbrowser::stream_options &options = {})
    {
        /* A width of 0 takes both sizes from the expected picture; a height passed with it is
           ignored. */
        if (!width) {
            zelbrowser::pixels p = zt::expected_picture(zel);
            width = p.width;
            height = p.height;
        }
        instance *inst = b->create(mode, width, height);
        b->deliver(inst, zel, options);
        return inst;
    }

    std::vector<std::string> messages() const
    {
        std::vector<std::string> texts;
        for (const auto &m : b->ui.messages)
            texts.push_back(m.text);
        return texts;
    }

    std::unique_ptr<browser> b;
    int bitmaps_before = 0;
};

#endif
