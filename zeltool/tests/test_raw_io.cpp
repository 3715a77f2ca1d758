// Raw channel files, output names and the progress figure, tested on the
// program's own modules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raw_io.h"
#include "runs.h"
#include "tool_runner.h"

namespace {

class RawFiles : public scratch_test {};

TEST_F(RawFiles, PadsRowsToTheRightAndTheLastRowDownwards)
{
    write("a.raw", {1, 2, 3, 4, 5, 6});
    auto p = read_raw_channel(path("a.raw").c_str(), 0, 3, 2);  // 3 x 2 into 4 x 2
    ASSERT_TRUE(p);
    // A 3-wide row grows to 4 by repeating its last sample: 1 2 3 becomes 1 2 3 3. Two rows are a
    // power of two already.
    EXPECT_EQ(std::vector<int16_t>(p.get(), p.get() + 8), (std::vector<int16_t>{1, 2, 3, 3, 4, 5, 6, 6}));

    write("b.raw", {9, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 250, 255});
    p = read_raw_channel(path("b.raw").c_str(), 4, 4, 3);  // 4 x 3 into 4 x 4, after 4 bytes
    ASSERT_TRUE(p);
    // The width fits, so here the last row is repeated to make four. 250 and 255 must stay
    // positive in the 16-bit samples, which means the bytes are read as unsigned.
    EXPECT_EQ(std::vector<int16_t>(p.get(), p.get() + 16),
              (std::vector<int16_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 250, 255, 10, 11, 250, 255}));
}

TEST_F(RawFiles, RefusesShortFilesAndImpossibleSizes)
{
    // A 4 x 3 picture behind 5 bytes needs 17 bytes; one byte less is refused.
    write("exact.raw", bytes(5 + 12, 7));
    write("short.raw", bytes(5 + 12 - 1, 7));
    EXPECT_TRUE(read_raw_channel(path("exact.raw").c_str(), 5, 4, 3));
    EXPECT_FALSE(read_raw_channel(path("short.raw").c_str(), 5, 4, 3));
    EXPECT_FALSE(read_raw_channel(path("exact.raw").c_str(), 40, 4, 3));  // offset past the end
    EXPECT_FALSE(read_raw_channel(path("exact.raw").c_str(), -1, 4, 3));
    EXPECT_FALSE(read_raw_channel(path("missing.raw").c_str(), 0, 1, 1));
    // A picture of 0 x 3 needs no bytes and one of 4 x -2 a negative number, so the file is long
    // enough for both and the sizes themselves must be refused.
    EXPECT_FALSE(read_raw_channel(path("exact.raw").c_str(), 0, 0, 3));
    EXPECT_FALSE(read_raw_channel(path("exact.raw").c_str(), 0, 4, -2));
    EXPECT_FALSE(read_raw_channel(path("exact.raw").c_str(), 0, 32769, 1));
}

TEST_F(RawFiles, WritesTheRealPartClamped)
{
    // Two rows of a plane with pitch 4; only the first three columns are the picture.
    const int16_t plane[] = {-3, 0, 255, 77, 300, 128, -32768, 77};
    ASSERT_TRUE(write_raw_channel(path("o.raw").c_str(), plane, 4, 3, 2));
    // The two 77s are padding and must not appear. -3 and -32768 become 0, and 300 becomes 255.
    EXPECT_EQ(read("o.raw"), (bytes{0, 0, 255, 255, 128, 0}));
    EXPECT_FALSE(write_raw_channel(path("no/such/dir.raw").c_str(), plane, 4, 3, 2));
}

TEST(RawOutputNames, SplitAtTheLastDot)
{
    // The last dot of the whole pattern counts, even inside a folder name, as in old0.dir/pic. A
    // pattern without a dot gets one after the number.
    const struct {
        const char *pattern;
        int channel;
        const char *name;
    } cases[] = {
        {"out.raw", 0, "out0.raw"}, {"out.raw", 12, "out12.raw"},
        {"out", 1, "out1."},        {"old.dir/pic", 0, "old0.dir/pic"},
        {"a.b.c", 2, "a.b2.c"},     {"x.", 0, "x0."},
        {".raw", 3, "3.raw"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(raw_output_names(c.pattern).name(c.channel), c.name) << c.pattern;
}

TEST(Progress, SharesThePercentageOverTheChannels)
{
    // Three channels get a whole share of 33 each, 100 / 3 rounded down. Channel 1 thus runs from
    // 33 to 66, and the last one ends at 99 instead of 100.
    EXPECT_EQ(progress_percent(0, 99, progress_user(3, 1)), 33);
    EXPECT_EQ(progress_percent(99, 99, progress_user(3, 1)), 66);
    EXPECT_EQ(progress_percent(99, 99, progress_user(3, 2)), 99);
    EXPECT_EQ(progress_percent(8, 8, progress_user(1, 0)), 100);
    // With a last step of 0 there is no ratio to form, so nothing is shown.
    EXPECT_EQ(progress_percent(0, 0, progress_user(1, 0)), -1);  // a single table entry
}

}  // namespace
