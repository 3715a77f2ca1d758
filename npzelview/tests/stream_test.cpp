/* Receiving streams and the progressive decode schedule. */
#include <algorithm>
#include <random>
#include <thread>

#include "fixture.h"
#include "wavelet.h"
#include "zel_test_support.h"

namespace {

using zelbrowser::stream_options;

// Feeds streams to an instance block by block and checks when decodes start, that one runs at a
// time, and what picture and saved file result when a stream completes, breaks off, starts over or
// loses its instance. deliver sends a file as stream_options say and logs the byte counts at which
// decodes began; zt::expected_picture gives the pixels to compare with. Tests that need a decode
// caught in progress send blocks by hand: close the gate, write, call wait_held until the decode
// is stopped there, then open the gate or let the plug-in's own wait open it.
constexpr win::UINT SAVE = 40001;

/* One channel on 256 x 256 planes: no time interval between decodes. */
std::vector<uint8_t> small_noise_file()
{
    static const std::vector<uint8_t> file = zt::encode(zt::noise_image(256, 256, 1, 7));
    return file;
}

/* Three channels on 512 x 512 planes: decodes at least 2 s apart. */
std::vector<uint8_t> large_colour_file()
{
    static const std::vector<uint8_t> file = zt::encode(zt::pattern_image(512, 512, 3, 3), true, 400000);
    return file;
}

using Stream = PluginTest;

TEST_F(Stream, AsksForANormalStreamAndKeepsTheUrl)
{
    instance *inst = b->create(NP_EMBED, 10, 10);
    uint16_t stype = 0;
    std::string url(3000, 'u');  // longer than the record keeps
    EXPECT_EQ(b->open_stream(inst, url, 0, &stype), NPERR_NO_ERROR);
    EXPECT_EQ(stype, NP_NORMAL);
    // 40008 is the menu's copy location command, which brings out the URL the plug-in kept.
    b->command(inst, 40008);
    ASSERT_TRUE(win::OpenClipboard(nullptr));
    win::HANDLE text = win::GetClipboardData(win::CF_TEXT);
    ASSERT_NE(text, nullptr);
    // Of the 3000 characters the first 2047 are kept; the rest is cut off without an error.
    EXPECT_EQ(std::string(static_cast<const char *>(win::GlobalLock(text))), url.substr(0, 2047));
    win::CloseClipboard();
}

TEST_F(Stream, HeaderIsRecognisedFromElevenBytesOn)
{
    // Even a header of 55 bits is only looked at once 87 bits are in.
    const std::vector<uint8_t> file = small_noise_file();
    // 10 bytes are 80 bits, short of 87; 11 bytes are 88. The second stream counts as loaded
    // although the rest of the file is missing, since it ends normally after a valid header.
    struct {
        size_t bytes;
        bool valid;
    } cases[] = {{10, false}, {11, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        b->ui.messages.clear();
        instance *inst = b->create(NP_EMBED, 16, 16);
        b->deliver(inst, std::vector<uint8_t>(file.begin(), file.begin() + c.bytes));
        EXPECT_EQ(messages(), c.valid ? std::vector<std::string>{} : std::vector<std::string>{"Invalid ZEL image"});
        // Only a loaded image can be saved.
        b->command(inst, SAVE);
        EXPECT_EQ(b->ui.save_requests.size(), c.valid ? 1u : 0u);
        b->ui.save_requests.clear();
        b->destroy(inst);
    }
}

TEST_F(Stream, InvalidDataIsReportedAtTheEnd)
{
    std::vector<uint8_t> junk(5000, 0x5A);
    instance *inst = b->create(NP_EMBED, 40, 30);
    zelbrowser::stream_log log = b->deliver(inst, junk);
    EXPECT_EQ(messages(), std::vector<std::string>{"Invalid ZEL image"});
    // No header was recognised, so not even the final decode runs.
    EXPECT_TRUE(log.decode_starts.empty());
    EXPECT_EQ(inst->frames, inst->browser_paints);  // nothing of ours drawn
    b->ui.messages.clear();
    b->command(inst, SAVE);
    EXPECT_EQ(messages(), std::vector<std::string>{"Image not loaded -- can't save"});
}

TEST_F(Stream, TinyCompleteStreamIsStillTooShort)
{
    const std::vector<uint8_t> file = zt::encode(zt::constant_image(1, 1, 1, 9));
    // Guards the premise: from 11 bytes on, the header would be accepted.
    ASSERT_LE(file.size(), 10u);
    instance *inst = b->create(NP_EMBED, 4, 4);
    b->deliver(inst, file);
    EXPECT_EQ(messages(), std::vector<std::string>{"Invalid ZEL image"});
}

TEST_F(Stream, FirstDecodeAfter1024BitsThenEachNeedsThreeTimesMore)
{
    const std::vector<uint8_t> file = small_noise_file();
    instance *inst = b->create(NP_EMBED, 256, 256);
    stream_options o;
    // 16 bytes are 128 bits, so each threshold falls on the end of a block and decodes start at
    // exact byte counts.
    o.block = 16;
    zelbrowser::stream_log log = b->deliver(inst, file, o);

    std::vector<size_t> expected;
    size_t snapshot_bits = 0;
    // The wait triples each time: 1024 bits, then 3072, 9216 and 27648 more, counted from the data
    // the last decode took. In bytes from the start that gives 128, 512, 1664 and 5120, as far as
    // the file reaches.
    for (uint64_t step = 1024; snapshot_bits + step <= 8 * file.size(); step *= 3) {
        snapshot_bits += step;  // a multiple of the block length here
        expected.push_back(snapshot_bits / 8);
    }
    expected.push_back(file.size());  // the final decode
    EXPECT_EQ(log.decode_starts, expected);
    EXPECT_EQ(zelbrowser::window_pixels(inst->hwnd).data, zt::expected_picture(file).data);
}

TEST_F(Stream, IntervalGrowsWithChannelsAndPlaneSize)
{
    const std::vector<uint8_t> file = large_colour_file();
    // The fourth decode below starts at 11264 bytes, so the file has to be longer than that.
    ASSERT_GT(file.size(), 12000u);
    {
        SCOPED_TRACE("clock standing still: only the final decode");
        instance *inst = b->create(NP_EMBED, 64, 64);
        zelbrowser::stream_log log = b->deliver(inst, file);
        EXPECT_EQ(log.decode_starts, std::vector<size_t>{file.size()});
        b->destroy(inst);
    }
    {
        SCOPED_TRACE("one second per block of 1024 bytes");
        instance *inst = b->create(NP_EMBED, 64, 64);
        stream_options o;
        o.clock_step = 1;
        zelbrowser::stream_log log = b->deliver(inst, file, o);
        // 2 s after the start, then 2 s after each decode began, and from the
        // fourth on 27648 new bits are needed as well.
        ASSERT_GE(log.decode_starts.size(), 4u);
        // The blocks arrive at 0, 1, 2 and more seconds, so 2 s is reached with the third, at 3072
        // bytes. After 7168 the next decode needs 27648 bits, or 3456 bytes, which makes 10624;
        // the first block end past that is 11264.
        EXPECT_EQ(std::vector<size_t>(log.decode_starts.begin(), log.decode_starts.begin() + 4),
                  (std::vector<size_t>{3072, 5120, 7168, 11264}));
    }
}

TEST_F(Stream, NoDecodeStartsWhileOneRuns)
{
    const std::vector<uint8_t> file = small_noise_file();
    instance *inst = b->create(NP_EMBED, 256, 256);
    b->open_stream(inst, "http://x/n.zel", 0);
    const int before = win::threads_created();
    // Closed before the write, so that the decode started by it is still running when more data
    // comes in.
    b->ui.close_gate();
    // 1024 bits, just enough for the first decode.
    b->write(inst, 0, file.data(), 128);
    b->ui.wait_held(1);
    b->write(inst, 128, file.data() + 128, 4000);  // enough for several decodes
    EXPECT_EQ(win::threads_created(), before + 1);
    b->ui.open_gate();
    win::wait_for_threads();
    // That decode took all 4128 bytes; the next needs 3072 bits beyond them.
    b->write(inst, 4128, file.data() + 4128, 383);
    win::wait_for_threads();
    EXPECT_EQ(win::threads_created(), before + 1);
    // 3072 bits are 384 bytes: 383 were one too few, and this byte starts the decode.
    b->write(inst, 4511, file.data() + 4511, 1);
    win::wait_for_threads();
    EXPECT_EQ(win::threads_created(), before + 2);
    b->end_stream(inst, NPRES_DONE);
}

TEST_F(Stream, BrokenOffStreamShowsWhatCameButIsNotLoaded)
{
    const std::vector<uint8_t> file = small_noise_file();
    instance *inst = b->create(NP_EMBED, 256, 256);
    stream_options o;
    o.block = 4096;
    o.break_after = file.size() / 2;
    zelbrowser::stream_log log = b->deliver(inst, file, o);
    EXPECT_TRUE(messages().empty());
    ASSERT_FALSE(log.decode_starts.empty());
    EXPECT_EQ(log.decode_starts.back(), o.break_after);  // the final decode ran
    // Half a file decodes to a picture of its own, not to an error; that is the reference here.
    std::vector<uint8_t> prefix(file.begin(), file.begin() + o.break_after);
    EXPECT_EQ(zelbrowser::window_pixels(inst->hwnd).data, zt::expected_picture(prefix).data);
    b->command(inst, SAVE);
    b->command(inst, 40002);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Image not loaded -- can't save", "No image to copy"}));
}

TEST_F(Stream, WithoutAWindowNothingIsDecodedButTheImageLoads)
{
    const std::vector<uint8_t> file = zt::encode(zt::pattern_image(30, 20, 3, 2));
    instance *inst = b->create(NP_EMBED, 0, 0, false);
    zelbrowser::stream_log log = b->deliver(inst, file);
    EXPECT_TRUE(log.decode_starts.empty());
    EXPECT_TRUE(messages().empty());
    // A window given afterwards gets the picture all the same.
    b->set_window(inst, b->make_window(inst, 30, 20));
    // The decode runs on a thread and leaves a repaint behind, so wait for the thread first and
    // then pump, or the window would be read too early.
    win::wait_for_threads();
    b->pump();
    EXPECT_EQ(zelbrowser::window_pixels(inst->hwnd).data, zt::expected_picture(file).data);
}

struct delivery {
    // Becomes the test's name and part of a directory name, so letters, digits and underscores
    // only.
    const char *name;
    size_t block;
    // Sizes of successive blocks, used by the uneven case in place of one fixed size.
    std::vector<size_t> blocks;
    bool announce;
    // The announced length need not be true: short_length says 200, and the bytes kept must still
    // equal the file.
    uint32_t announced;
};

void PrintTo(const delivery &d, std::ostream *os) { *os << d.name; }

class SameEveryWay : public PluginTest, public ::testing::WithParamInterface<delivery> {};

TEST_P(SameEveryWay, FinalPictureDoesNotDependOnTheBlocks)
{
    const delivery d = GetParam();
    static const std::vector<uint8_t> file = zt::encode(zt::pattern_image(61, 47, 3, 5), true);
    stream_options o;
    o.block = d.block;
    o.blocks = d.blocks;
    o.announce_length = d.announce;
    o.announced = d.announced;
    instance *inst = shown(file, NP_EMBED, 61, 47, o);
    EXPECT_EQ(zelbrowser::window_pixels(inst->hwnd).data, zt::expected_picture(file).data);
    // And the bytes kept are the bytes sent.
    const std::string dir = zt::temp_dir(std::string("same-") + d.name);
    b->ui.save_answers.push_back({dir + "/copy.zel", 1});
    b->command(inst, SAVE);
    EXPECT_EQ(zt::read_file(dir + "/copy.zel"), file);
}

INSTANTIATE_TEST_SUITE_P(Deliveries, SameEveryWay,
                         ::testing::Values(delivery{"one_block", 1 << 20, {}, true, 0},
                                           delivery{"bytes", 1, {}, true, 0},
                                           delivery{"uneven", 0, {1, 7, 300, 2, 1000, 13}, true, 0},
                                           delivery{"no_length", 100, {}, false, 0},
                                           delivery{"short_length", 100, {}, true, 200}),
                         [](const ::testing::TestParamInfo<delivery> &d) { return std::string(d.param.name); });

TEST_F(Stream, RealPictureSharpensAsItArrives)
{
    zt::image img = zt::read_png(zel_test::test_image("seeding_640x480.png"));
    ASSERT_EQ(img.width, 640);
    // The colour flag does not make encode convert the samples, so they are turned into YCbCr
    // here, in place.
    for (size_t i = 0; i < img.channels[0].size(); i++)
        wv_rgb_to_ycbcr(1, &img.channels[0][i], &img.channels[1][i], &img.channels[2][i]);
    const std::vector<uint8_t> file = zt::encode(img, true, 640 * 480);
    instance *inst = b->create(NP_EMBED, 640, 480);
    stream_options o;
    o.block = 2048;
    o.clock_step = 1;
    std::vector<zelbrowser::pixels> frames;
    // Takes a copy of the window at each repaint, so that the intermediate pictures can be
    // compared after delivery.
    b->on_repaint = [&](instance &i, int) { frames.push_back(zelbrowser::window_pixels(i.hwnd)); };
    b->deliver(inst, file, o);
    ASSERT_GE(frames.size(), 3u);
    const zelbrowser::pixels want = zt::expected_picture(file);
    EXPECT_EQ(frames.back().data, want.data);
    // Each picture is closer to the final one than the one before.
    auto error = [&](const zelbrowser::pixels &p) {
        // Sum of squared differences over the three colour bytes of each pixel. A byte of 10 where
        // 12 is wanted adds 4.
        double sum = 0;
        for (size_t k = 0; k < p.data.size(); k++)
            for (int s = 0; s < 24; s += 8) {
                double d = double((p.data[k] >> s) & 255) - double((want.data[k] >> s) & 255);
                sum += d * d;
            }
        return sum;
    };
    // Equal errors are allowed, and the step from the first frame to the second is not checked.
    for (size_t k = 2; k < frames.size(); k++)
        EXPECT_LE(error(frames[k]), error(frames[k - 1])) << "frame " << k;
}

struct colour_case {
    int channels;
    bool ycbcr;
};

void PrintTo(const colour_case &c, std::ostream *os) { *os << c.channels << " channels, colour bit " << c.ycbcr; }

class ColourMapping : public PluginTest, public ::testing::WithParamInterface<colour_case> {};

TEST_P(ColourMapping, PlanesFeedColoursAndAreClamped)
{
    const colour_case c = GetParam();
    zt::image img{4, 2, {}};
    // -5, 300 and -40 lie outside 0 to 255, so a missing clamp would show.
    const int16_t values[3][8] = {
        {-5, 300, 10, 20, 30, 40, 50, 60}, {100, 0, 255, 1, 2, 3, 4, 5}, {7, 77, 177, 250, -40, 90, 60, 30}};
    for (int i = 0; i < c.channels; i++)
        img.channels.emplace_back(values[i], values[i] + 8);
    const std::vector<uint8_t> file = zt::encode(img, c.ycbcr);
    instance *inst = shown(file);
    const zelbrowser::pixels p = zelbrowser::window_pixels(inst->hwnd);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 4; x++) {
            int i = y * 4 + x;
            // The comparisons serve as plane numbers, false being 0 and true 1. One channel feeds
            // all three colours; with two, the second gives green and blue. Sample 1 with two
            // channels is 300 and 0, which clamps to 0xFF0000.
            int16_t r = values[0][i], g = values[c.channels >= 2][i],
                    bl = values[c.channels >= 3 ? 2 : c.channels >= 2][i];
            // Done before clamping, on the samples as stored; the colour bit has no effect with
            // fewer than three channels.
            if (c.ycbcr && c.channels >= 3)
                wv_ycbcr_to_rgb(1, &r, &g, &bl);
            auto clamp = [](int v) { return static_cast<uint32_t>(std::clamp(v, 0, 255)); };
            EXPECT_EQ(p.at(x, y), clamp(r) << 16 | clamp(g) << 8 | clamp(bl)) << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(Channels, ColourMapping,
                         ::testing::Values(colour_case{1, false}, colour_case{1, true}, colour_case{2, false},
                                           colour_case{2, true}, colour_case{3, false}, colour_case{3, true}));

TEST_F(Stream, NewStreamDuringADecodeStartsOver)
{
    const std::vector<uint8_t> first = small_noise_file();
    const std::vector<uint8_t> second = zt::encode(zt::pattern_image(256, 256, 1, 9));
    instance *inst = b->create(NP_EMBED, 256, 256);
    b->open_stream(inst, "http://x/first.zel", 0);
    b->ui.close_gate();
    // 2000 bytes are well past the 128 that start a first decode.
    b->write(inst, 0, first.data(), 2000);
    b->ui.wait_held(1);
    // Waits for that decode (the wait opens the gate), then drops it all.
    b->deliver(inst, second);
    EXPECT_EQ(zelbrowser::window_pixels(inst->hwnd).data, zt::expected_picture(second).data);
    const std::string dir = zt::temp_dir("restart");
    b->ui.save_answers.push_back({dir + "/x.zel", 1});
    b->command(inst, SAVE);
    // Nothing of the first stream's 2000 bytes may be left in what is saved.
    EXPECT_EQ(zt::read_file(dir + "/x.zel"), second);
}

TEST_F(Stream, DestroyWaitsForTheDecode)
{
    const std::vector<uint8_t> file = small_noise_file();
    instance *inst = b->create(NP_EMBED, 256, 256);
    // Kept apart from the record, because the window is still examined after the instance is
    // destroyed.
    win::HWND w = inst->hwnd;
    b->open_stream(inst, "http://x/n.zel", 0);
    b->ui.close_gate();
    b->write(inst, 0, file.data(), file.size());
    b->ui.wait_held(1);
    const int invalidated = win::invalidations(w);
    // The decode runs only once NPP_Destroy waits for it.
    EXPECT_EQ(b->destroy(inst), NPERR_NO_ERROR);
    EXPECT_EQ(win::invalidations(w), invalidated);  // the window was no longer ours
    EXPECT_EQ(win::live_bitmaps(), bitmaps_before);
}

TEST_F(Stream, DestroyWhileDecodesRunFreely)
{
    const std::vector<uint8_t> file = large_colour_file();
    for (int round = 0; round < 3; round++) {
        instance *inst = b->create(NP_EMBED, 100, 100);
        stream_options o;
        o.block = 4096;
        // 3 s per block is more than the 2 s the decodes must be apart, so the clock does not hold
        // them back.
        o.clock_step = 3;
        // Makes deliver return without waiting for the threads, so destroy can meet a decode at
        // any stage.
        o.settle = false;
        b->deliver(inst, file, o);
        EXPECT_EQ(b->destroy(inst), NPERR_NO_ERROR);
    }
    win::wait_for_threads();
    EXPECT_EQ(win::live_bitmaps(), bitmaps_before);
}

TEST_F(Stream, PictureCreationFailureIsRetriedWithTheNextBlock)
{
    const std::vector<uint8_t> file = small_noise_file();
    instance *inst = b->create(NP_EMBED, 256, 256);
    win::fail_next(win::failure::create_dib_section);
    stream_options o;
    o.block = 128;
    zelbrowser::stream_log log = b->deliver(inst, file, o);
    ASSERT_FALSE(log.decode_starts.empty());
    // The attempt at 128 bytes failed and the next block tried again. Had the failure counted as a
    // decode, the next would have had to wait for 3072 more bits, until 512 bytes.
    EXPECT_EQ(log.decode_starts.front(), 256u);
    EXPECT_TRUE(messages().empty());
}

TEST_F(Stream, ThreadCreationFailureDoesNotStopLaterDecodes)
{
    const std::vector<uint8_t> file = small_noise_file();
    instance *inst = b->create(NP_EMBED, 256, 256);
    win::fail_next(win::failure::create_thread);
    stream_options o;
    o.block = 128;
    zelbrowser::stream_log log = b->deliver(inst, file, o);
    ASSERT_FALSE(log.decode_starts.empty());
    // The failed start must not raise the threshold, nor leave the instance marked as decoding,
    // which would block later decodes.
    EXPECT_EQ(log.decode_starts.front(), 256u);
    EXPECT_EQ(zelbrowser::window_pixels(inst->hwnd).data, zt::expected_picture(file).data);
}

TEST_F(Stream, BlocksBeyondWhatABitStreamCanHoldAreRefused)
{
    instance *inst = b->create(NP_EMBED, 16, 16);
    b->open_stream(inst, "http://x/huge.zel", 0);
    const uint8_t byte = 0;
    // One byte at this offset would make 268435456 bytes, or 2147483648 bits, one more than a
    // signed 32-bit count can hold.
    EXPECT_EQ(b->write(inst, 268435455, &byte, 1), -1);
    EXPECT_EQ(messages(), std::vector<std::string>{"Out of memory"});
    EXPECT_EQ(b->plugin_funcs.write(&inst->npp, &inst->stream, -1, 1, const_cast<uint8_t *>(&byte)), -1);
    // A huge announced length is not allocated up front, and the stream works.
    const std::vector<uint8_t> file = zt::encode(zt::pattern_image(20, 20, 1, 4));
    stream_options o;
    o.announced = 0x7FFFFFF0u;
    b->ui.messages.clear();
    b->deliver(inst, file, o);
    EXPECT_TRUE(messages().empty());
    // The window stays 16 x 16, 256 pixels, whatever the size of the picture.
    EXPECT_EQ(zelbrowser::window_pixels(inst->hwnd).data.size(), 256u);
}

TEST_F(Stream, OversizedPicturesAreNotDecoded)
{
    // A header for 16 channels of 32768 x 32768 samples, nothing else.
    zel_test::header_fields h;
    // 16 * 32768 * 32768 is 17179869184 samples, 128 times the limit named in the message below.
    // Calculated in 32 bits the product would wrap to 0 and seem to fit.
    h.channels = 16;
    h.log2_width = h.log2_height = 15;
    h.blocks = 15;
    h.ll_bits = 3;  // a lowest band of 2 x 2, as the encoder writes it
    const std::vector<uint8_t> data = zel_test::header_stream(h, 0, 8 * 32);
    instance *inst = b->create(NP_EMBED, 16, 16);
    zelbrowser::stream_log log = b->deliver(inst, data);
    EXPECT_TRUE(log.decode_starts.empty());
    EXPECT_EQ(messages(), std::vector<std::string>{"Image too large: 32768 x 32768 pixels in 16 channels (the limit is "
                                                   "134217728 samples)"});
}

}  // namespace
