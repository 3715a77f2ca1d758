// The real zeltool binary on small fixtures: command line, both runs and
// their messages, round trips, budgets and the decoder's controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tool_runner.h"
#include "zel_test_support.h"

namespace {

using args = std::vector<std::string>;

// Returns an empty string when no line end follows the banner, as when the run printed the banner
// alone. The reports are separated by carriage returns, so all of them sit in the one line
// returned. sizeof counts the closing zero of the array, hence the - 1 here and in the tests.
std::string progress_of(const std::string &out)
{
    // The progress line runs from the banner to the first line end after it.
    std::size_t start = sizeof banner - 1;
    std::size_t end = out.find('\n', start);
    return end == std::string::npos ? std::string() : out.substr(start, end - start);
}

// The "%i. emse: ..." lines of an encode run.
struct channel_line {
    double emse;
    int bits;
};
std::vector<channel_line> channel_lines(const std::string &out)
{
    // Text that does not match is skipped, so the progress line and messages may surround the
    // result lines. A result line in another format shows up as a missing entry, which is why the
    // tests check the number of entries before they use one.
    std::vector<channel_line> lines;
    // The channel number is matched but not kept: entry k is the k-th line printed, not the line
    // numbered k. ermse and epsnr are checked for their form alone.
    std::regex re(R"((\d+)\. emse: (\d+\.\d{3}) ermse: \d+\.\d{3} epsnr: \d+\.\d{3} bits: (\d+)\n)");
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
        lines.push_back({std::stod((*it)[2]), std::stoi((*it)[3])});
    return lines;
}

int count_of(const std::string &out, const std::string &what)
{
    int n = 0;
    // The search resumes one character after a hit, so overlapping occurrences count too: "aa" is
    // found twice in "aaa".
    for (std::size_t p = out.find(what); p != std::string::npos; p = out.find(what, p + 1))
        n++;
    return n;
}

// ---------------------------------------------------------------- command line

class CommandLine : public scratch_test {};

TEST_F(CommandLine, RefusesBadCommandLinesWithTheUsage)
{
    // One character more than the longest name taken; the next test passes 255.
    const std::string long_name(256, 'n');
    // Seventeen inputs make 34 arguments, one input more than a stream holds.
    args seventeen;
    for (int i = 0; i < 17; i++)
        seventeen.insert(seventeen.end(), {"-i", "a.raw"});
    const struct {
        args line;
        std::string before_usage;
    } cases[] = {
        {{}, ""},
        {{"-i"}, ""},
        {{"-i", "a.raw", "-o"}, ""},
        {{"-x", "1"}, "Unknown Param \"x\"...\n"},
        {{"-w", "4", "/wid", "3"}, "Unknown Param \"wid\"...\n"},
        {{"--width", "3"}, "Unknown Param \"-width\"...\n"},  // only one '-' is dropped
        {{"-o", long_name}, ""},
        {{"-i", long_name}, ""},
        {{"-d", long_name}, ""},
        {seventeen, ""},
    };
    for (const auto &c : cases) {
        // The whole output is compared, so a refused line may print the banner, at most one
        // complaint and the usage, but nothing of a run that had begun. In the case with /wid the
        // pair before it is valid and the line is still refused; it also shows that the beginning
        // of an option name does not stand for the option.
        tool_result r = run(c.line);
        EXPECT_EQ(r.status, 1) << c.line.size() << " arguments";
        EXPECT_EQ(r.out, banner + c.before_usage + usage) << c.line.size() << " arguments";
    }
    EXPECT_TRUE(other_files({}).empty());
}

TEST_F(CommandLine, NamesMatchInAnyCaseAfterOneDashOrSlash)
{
    write("a.raw", make_picture(6, 5, 1));
    // Without any input the run only shows the banner; a 255-character name is taken.
    for (const args &line : {args{"-w", "4", "-h", "4"}, args{"-o", std::string(255, 'n')}}) {
        tool_result r = run(line);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, banner);
    }
    // a.raw holds 6 x 5 = 30 bytes, far fewer than the default 512 x 512 needs. The single channel
    // line therefore proves that both sizes arrived, whatever the case and prefix of their names.
    tool_result r = run({"-WIDTH", "6", "/h", "5", "-I", "a.raw", "/OutPut", "a.zel"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(channel_lines(r.out).size(), 1u) << r.out;
    EXPECT_TRUE(exists("a.zel"));
}

// ---------------------------------------------------------------- input files

class InputFiles : public scratch_test {};

TEST_F(InputFiles, NamesEveryUnreadableInputAndStops)
{
    write("a.raw", make_picture(8, 8, 1));
    write("short.raw", bytes(8 * 8 - 1, 1));
    // a.raw is readable and goes unnamed, while both bad files are named in command line order.
    // The run thus looks at all its inputs before it stops, and writes no stream for the good one.
    tool_result r = run({"-w", "8", "-h", "8", "-i", "a.raw", "-i", "missing.raw", "-i", "short.raw", "-o", "x.zel"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, std::string(banner) + "could not open input channel \"missing.raw\"...\n"
                                           "could not open input channel \"short.raw\"...\n");
    EXPECT_FALSE(exists("x.zel"));

    // Sixteen inputs are the most a stream holds, and are taken.
    args sixteen{"-w", "8", "-h", "8"};
    for (int k = 0; k < 16; k++)
        sixteen.insert(sixteen.end(), {"-i", "m" + std::to_string(k)});
    tool_result all = run(sixteen);
    // Status 2 with sixteen messages, instead of status 1 with the usage, shows that the command
    // line passed and that the missing files ended the run.
    EXPECT_EQ(all.status, 2);
    EXPECT_EQ(count_of(all.out, "could not open input channel \"m"), 16);
}

TEST_F(InputFiles, NeedsExactlyOffsetPlusPictureBytes)
{
    // A 5 x 3 picture behind 7 skipped bytes needs 7 + 15 = 22 bytes. Files of 22 and 122 bytes
    // are taken, the surplus being ignored, and one of 21 bytes is refused.
    const struct {
        std::size_t size;
        bool accepted;
    } cases[] = {{7 + 5 * 3, true}, {7 + 5 * 3 + 100, true}, {7 + 5 * 3 - 1, false}};
    for (const auto &c : cases) {
        write("a.raw", bytes(c.size, 40));
        tool_result r = run({"-w", "5", "-h", "3", "-ofs", "7", "-i", "a.raw"});
        EXPECT_EQ(r.status, c.accepted ? 0 : 2);
        EXPECT_EQ(count_of(r.out, "could not open input channel \"a.raw\"...\n"), c.accepted ? 0 : 1)
            << c.size << " bytes";
        EXPECT_EQ(channel_lines(r.out).size(), c.accepted ? 1u : 0u) << c.size << " bytes";
    }
}

TEST_F(InputFiles, SizesNoStreamCanHoldAreRefused)
{
    write("a.raw", bytes(64, 1));
    // Width 0 needs no bytes and width -4 gives a negative count, so comparing the file length
    // with the picture size would not refuse them; the size itself has to be checked.
    for (const char *w : {"0", "-4", "32769"}) {
        tool_result r = run({"-w", w, "-h", "1", "-i", "a.raw"});
        EXPECT_EQ(r.status, 2) << w;
        EXPECT_EQ(r.out, std::string(banner) + "could not open input channel \"a.raw\"...\n") << w;
    }
}

// ---------------------------------------------------------------- encode and decode

class Runs : public scratch_test {
protected:
    // Encodes with the arguments, then decodes x.zel to out*.raw comparing with the
    // references; returns both outputs.
    std::pair<tool_result, tool_result> round_trip(const args &encode, const args &references)
    {
        // The encode must finish before the decode starts, because x.zel carries the stream from
        // one to the other. Its status is not checked here but left to the caller. A later call in
        // the same test replaces x.zel and the out files.
        args enc(encode);
        enc.insert(enc.end(), {"-o", "x.zel"});
        tool_result e = run(enc);
        args dec{"-d", "x.zel", "-o", "out.raw"};
        dec.insert(dec.end(), references.begin(), references.end());
        return {e, run(dec)};
    }
};

TEST_F(Runs, LosslessRoundTripsReproduceTheInputs)
{
    // Five of the sizes have a side that is not a power of two, so they go through padding and
    // cropping. 64 x 64 needs neither, and 1 x 1 is the smallest picture there can be.
    const struct {
        int width, height, channels;
    } cases[] = {{1, 1, 1}, {3, 2, 1}, {1, 8, 1}, {33, 1, 2}, {37, 23, 3}, {64, 64, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        args encode{"-w", std::to_string(c.width), "-h", std::to_string(c.height)}, refs;
        for (int k = 0; k < c.channels; k++) {
            std::string name = "c" + std::to_string(k) + ".raw";
            // Each channel gets its own seed, so channels that changed places would fail the
            // comparison of the files below.
            write(name, make_picture(c.width, c.height, 10 + k));
            encode.insert(encode.end(), {"-i", name});
            refs.insert(refs.end(), {"-i", name});
        }
        auto [e, d] = round_trip(encode, refs);
        ASSERT_EQ(e.status, 0);
        auto lines = channel_lines(e.out);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.channels)) << e.out;
        for (const auto &l : lines)
            EXPECT_EQ(l.emse, 0.0);
        // With no error the PSNR has no finite value; the tool prints 0.000 for it, on the
        // encoder's side as well as on the decoder's.
        EXPECT_EQ(count_of(e.out, "emse: 0.000 ermse: 0.000 epsnr: 0.000"), c.channels);

        // The complete output of the decode is built up and compared, which also rules out a
        // colour conversion message, since -y was not given.
        std::string want = std::string(banner) + "width: " + std::to_string(c.width) +
                           " height: " + std::to_string(c.height) + " channels: " + std::to_string(c.channels) + "\n";
        for (int k = 0; k < c.channels; k++)
            want += "mse: 0.000 rmse: 0.000 psnr: 0.000\n";
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.out, want);
        for (int k = 0; k < c.channels; k++)
            EXPECT_EQ(read("out" + std::to_string(k) + ".raw"), read("c" + std::to_string(k) + ".raw"));
    }
}

TEST_F(Runs, EncodeRunShowsProgressThenOneLinePerChannel)
{
    write("a.raw", make_picture(40, 30, 1));
    write("b.raw", make_picture(40, 30, 2));
    tool_result r = run({"-w", "40", "-h", "30", "-i", "a.raw", "-i", "b.raw", "-psnr", "35"});
    EXPECT_EQ(r.status, 0);
    std::string progress = progress_of(r.out);
    ASSERT_TRUE(std::regex_match(progress, std::regex(R"((\r\d\d\d?%)+)"))) << r.out;
    // Percentages never go back and run from 00 to 100.
    int last = -1;
    // p stands just behind a carriage return, and stoi stops at the percent sign. The break is
    // needed on the last report: find then gives npos, npos + 1 wraps to 0, and the loop would
    // start again from the front without end.
    for (std::size_t p = 1; p < progress.size(); p = progress.find('\r', p) + 1) {
        int v = std::stoi(progress.substr(p));
        EXPECT_GE(v, last);
        last = v;
        if (progress.find('\r', p) == std::string::npos)
            break;
    }
    EXPECT_EQ(progress.substr(0, 4), "\r00%");
    EXPECT_EQ(last, 100);
    std::regex lines(R"(0\. emse: 0\.000 ermse: 0\.000 epsnr: 0\.000 bits: \d+\n)"
                     R"(1\. emse: \d+\.\d{3} ermse: \d+\.\d{3} epsnr: \d+\.\d{3} bits: \d+\n)");
    // Matching everything behind the progress line means that nothing else may follow the two
    // channel lines.
    EXPECT_TRUE(std::regex_match(r.out.substr(r.out.find('\n', sizeof banner - 1) + 1), lines)) << r.out;
}

TEST_F(Runs, LaterOfMseAndPsnrWins)
{
    write("a.raw", make_picture(48, 40, 3));
    // The target comes after -i, so it applies to a.raw itself. File names are not part of the
    // output compared below, which lets runs with different output files be equal.
    auto encode = [&](const args &target, const std::string &file) {
        args line{"-w", "48", "-h", "40", "-i", "a.raw", "-o", file};
        line.insert(line.end(), target.begin(), target.end());
        return run(line);
    };
    // 40 dB allows an error of 255 / 10^2 = 2.55 per sample, squared 6.5. That is stricter than
    // -mse 10, so the two targets can be told apart by their results.
    const double psnr40 = std::pow(255.0 / std::pow(10.0, 40 * 0.05), 2);  // about 6.5
    tool_result mse_psnr = encode({"-mse", "10", "-psnr", "40"}, "a.zel");
    tool_result psnr = encode({"-psnr", "40"}, "b.zel");
    tool_result psnr_mse = encode({"-psnr", "40", "-mse", "10"}, "c.zel");
    tool_result mse = encode({"-mse", "10"}, "d.zel");
    // With both options given, the output and the file must equal those of the later option alone.
    // Comparing in both orders rules out that the stricter or the looser target wins regardless of
    // position.
    EXPECT_EQ(mse_psnr.out, psnr.out);
    EXPECT_EQ(read("a.zel"), read("b.zel"));
    EXPECT_EQ(psnr_mse.out, mse.out);
    EXPECT_EQ(read("c.zel"), read("d.zel"));
    EXPECT_NE(read("a.zel"), read("c.zel"));
    ASSERT_EQ(channel_lines(psnr.out).size(), 1u);
    ASSERT_EQ(channel_lines(mse.out).size(), 1u);
    EXPECT_LE(channel_lines(psnr.out)[0].emse, psnr40);
    EXPECT_GT(channel_lines(psnr.out)[0].emse, 0.0);
    EXPECT_LE(channel_lines(mse.out)[0].emse, 10.0);
    // An error between 6.5 and 10 shows that the encoder used the room the looser target gives,
    // and did not just stay below both limits.
    EXPECT_GT(channel_lines(mse.out)[0].emse, psnr40);
}

TEST_F(Runs, PerChannelOptionsApplyToTheCurrentInputAndLaterOnes)
{
    const bytes r = make_picture(20, 10, 1), g = make_picture(20, 10, 2), b = make_picture(20, 10, 3);
    bytes r54(54 + r.size(), 0xEE);  // a foreign header, then the picture
    std::copy(r.begin(), r.end(), r54.begin() + 54);
    write("r.raw", r54);  // behind a foreign header
    write("g.raw", g);
    write("b.raw", b);
    // -ofs 0 after g.raw applies to g.raw and b.raw; -ofs 54 before r.raw to all before it.
    auto [e, d] =
        round_trip({"-w", "20", "-h", "10", "-ofs", "54", "-i", "r.raw", "-i", "g.raw", "-ofs", "0", "-i", "b.raw"},
                   {"-ofs", "54", "-i", "r.raw", "-i", "g.raw", "-ofs", "0", "-i", "b.raw"});
    EXPECT_EQ(channel_lines(e.out).size(), 3u) << e.out;
    EXPECT_EQ(count_of(d.out, "mse: 0.000 rmse: 0.000 psnr: 0.000\n"), 3) << d.out;
    // The decoded files hold the bare 200 bytes of each picture. The offset is for reading inputs
    // and references; the foreign header is not put back in front of the output.
    EXPECT_EQ(read("out0.raw"), r);
    EXPECT_EQ(read("out1.raw"), g);
    EXPECT_EQ(read("out2.raw"), b);

    // Given after r.raw, -ofs 54 reaches g.raw, which is too short for it.
    tool_result late = run({"-w", "20", "-h", "10", "-i", "r.raw", "-ofs", "54", "-i", "g.raw"});
    EXPECT_EQ(late.out, std::string(banner) + "could not open input channel \"g.raw\"...\n");
}

TEST_F(Runs, OneReferenceServesEveryLaterChannel)
{
    for (int k = 0; k < 3; k++)
        write("c" + std::to_string(k) + ".raw", make_picture(16, 16, 20 + k));
    auto [e, d] =
        round_trip({"-w", "16", "-h", "16", "-i", "c0.raw", "-i", "c1.raw", "-i", "c2.raw"}, {"-i", "c1.raw"});
    // Channel 0 and 2 differ from c1.raw, channel 1 equals it.
    std::regex re(R"(mse: (\d+\.\d{3}) rmse: \d+\.\d{3} psnr: \d+\.\d{3}\n)");
    // The figures are kept as text, since what matters is whether the printed value is exactly
    // 0.000. Three entries from a single -i show that the name is carried on to channels without
    // one of their own.
    std::vector<std::string> mses;
    for (std::sregex_iterator it(d.out.begin(), d.out.end(), re), end; it != end; ++it)
        mses.push_back((*it)[1]);
    ASSERT_EQ(mses.size(), 3u) << d.out;
    EXPECT_NE(mses[0], "0.000");
    EXPECT_EQ(mses[1], "0.000");
    EXPECT_NE(mses[2], "0.000");
}

TEST_F(Runs, ColourFlagIsWrittenAlwaysButConvertsOnlyThreeChannels)
{
    const int w = 24, h = 17;
    for (int k = 0; k < 3; k++)
        write("c" + std::to_string(k) + ".raw", make_picture(w, h, 30 + k));
    const args size{"-w", std::to_string(w), "-h", std::to_string(h)};
    // The flag follows -y, with 7 counting as 1, while the conversion also needs three channels.
    // The last two cases therefore set the flag and must leave the samples alone.
    const struct {
        args inputs;
        const char *ycbcr;
        int flag;
        bool converts;
    } cases[] = {
        {{"-i", "c0.raw", "-i", "c1.raw", "-i", "c2.raw"}, "1", 1, true},
        {{"-i", "c0.raw", "-i", "c1.raw", "-i", "c2.raw"}, "0", 0, false},
        {{"-i", "c0.raw"}, "1", 1, false},
        {{"-i", "c0.raw", "-i", "c1.raw"}, "7", 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.inputs.size() / 2) + " inputs, -y " + c.ycbcr);
        args encode(size);
        encode.insert(encode.end(), c.inputs.begin(), c.inputs.end());
        encode.insert(encode.end(), {"-y", c.ycbcr});
        // The inputs serve again as references, so the decoder compares each channel with what
        // went into the encoder.
        auto [e, d] = round_trip(encode, c.inputs);
        EXPECT_EQ(count_of(e.out, "converting RGB -> YCbCr\n"), c.converts ? 1 : 0);
        // The message has to stand directly behind the banner, ahead of the progress reports.
        // Without a conversion the search must find nothing.
        EXPECT_EQ(e.out.find("converting"), c.converts ? sizeof banner - 1 : std::string::npos);
        bytes file = read("x.zel");
        ASSERT_FALSE(file.empty());
        // The colour flag is the top bit of the first byte of the stream.
        EXPECT_EQ(file[0] >> 7, c.flag);
        EXPECT_EQ(count_of(d.out, "converting YCbCr -> RGB\n"), c.converts ? 1 : 0);
        if (!c.converts) {
            // Lossless without conversion: every channel comes back unchanged.
            for (std::size_t k = 0; k < c.inputs.size() / 2; k++)
                EXPECT_EQ(read("out" + std::to_string(k) + ".raw"), read("c" + std::to_string(k) + ".raw"));
        } else {
            // The colour conversion pair loses a little, no more.
            std::regex re(R"(\nmse: (\d+\.\d{3}) )");
            // The line end in the pattern keeps the tail of "rmse:" from matching as well.
            // Counting the matches makes sure that the loop has checked three channels, as it
            // would pass silently if it found none.
            int n = 0;
            for (std::sregex_iterator it(d.out.begin(), d.out.end(), re), end; it != end; ++it, ++n)
                EXPECT_LT(std::stod((*it)[1]), 1.0);
            EXPECT_EQ(n, 3) << d.out;
        }
    }
}

TEST_F(Runs, BudgetRunFitsTheBudgetPlusTheHeader)
{
    const int w = 50, h = 40;  // not powers of two: the 86-bit header
    for (int k = 0; k < 3; k++)
        write("c" + std::to_string(k) + ".raw", make_picture(w, h, 40 + k));
    for (int budget : {2000, 6000, 15000}) {
        SCOPED_TRACE(budget);
        tool_result r = run({"-w", std::to_string(w), "-h", std::to_string(h), "-bits", std::to_string(budget), "-i",
                             "c0.raw", "-i", "c1.raw", "-i", "c2.raw", "-o", "x.zel"});
        auto lines = channel_lines(r.out);
        ASSERT_EQ(lines.size(), 3u) << r.out;
        // The budget covers the block codes of all channels together, not of each one. The sum
        // must stay within it and yet pass half of it, so that a run which spends almost nothing
        // fails the test.
        int sum = 0;
        for (const auto &l : lines)
            sum += l.bits;
        EXPECT_LE(sum, budget);
        EXPECT_GT(sum, budget / 2);
        // Block codes, the colour bit and the header, rounded up to bytes.
        EXPECT_EQ(read("x.zel").size(), static_cast<std::size_t>((sum + 1 + 86 + 7) / 8));
    }
}

TEST_F(Runs, UnmeetableBudgetWritesNothing)
{
    write("a.raw", make_picture(32, 32, 5));
    tool_result r = run({"-w", "32", "-h", "32", "-bits", "30", "-i", "a.raw", "-o", "x.zel"});
    EXPECT_EQ(r.status, 2);
    // The analysis runs and reports its progress before the budget proves too small. The message
    // must then start on a line of its own and be the last thing printed.
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex(std::string(banner) + "(\r\\d\\d\\d?%)+\ncould not meet constraints\\.\\.\\.\n")))
        << r.out;
    EXPECT_FALSE(exists("x.zel"));
}

// ---------------------------------------------------------------- decoder controls

class DecodeControls : public Runs {};

TEST_F(DecodeControls, ReductionHalvesAndSkipsTheComparison)
{
    write("a.raw", make_picture(37, 23, 7));
    run({"-w", "37", "-h", "23", "-i", "a.raw", "-o", "x.zel"});
    // Halving drops the remainder: 37 becomes 18 and 23 becomes 11. The reference has the full
    // size, so although -i is given, no mse line may appear.
    tool_result r = run({"-d", "x.zel", "-dr", "1", "-i", "a.raw", "-o", "half.raw"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(banner) + "width: 18 height: 11 channels: 1\n");
    EXPECT_EQ(read("half0.raw").size(), 18u * 11u);
}

TEST_F(DecodeControls, BitBudgetReadsAPrefixOfTheFile)
{
    write("a.raw", make_picture(64, 48, 8));
    run({"-w", "64", "-h", "48", "-i", "a.raw", "-o", "x.zel"});
    const bytes file = read("x.zel");
    // With more than 200 bytes, half the file is at least 100, and each length tried below is a
    // true prefix.
    ASSERT_GT(file.size(), 200u);

    // A budget of 0 stands for no limit, so the whole file is read and the picture comes back
    // exactly.
    tool_result all = run({"-d", "x.zel", "-db", "0", "-o", "all.raw", "-i", "a.raw"});
    EXPECT_EQ(read("all0.raw"), read("a.raw"));
    EXPECT_EQ(count_of(all.out, "mse: 0.000 rmse: 0.000 psnr: 0.000\n"), 1);

    for (std::size_t keep : {std::size_t{12}, std::size_t{100}, file.size() / 2}) {
        SCOPED_TRACE(keep);
        write("cut.zel", bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keep)));
        // -db counts bits, hence the factor 8. Decoding with a budget must behave just as if the
        // file ended there, in the printed figures and in the samples. Even 12 bytes yield a
        // picture of full size, but no prefix reaches an error of zero.
        tool_result budget = run({"-d", "x.zel", "-db", std::to_string(keep * 8), "-o", "b.raw", "-i", "a.raw"});
        tool_result cut = run({"-d", "cut.zel", "-o", "c.raw", "-i", "a.raw"});
        EXPECT_EQ(budget.out, cut.out);
        EXPECT_EQ(read("b0.raw"), read("c0.raw"));
        EXPECT_EQ(read("b0.raw").size(), 64u * 48u);
        EXPECT_EQ(count_of(budget.out, "mse: 0.000"), 0) << budget.out;
    }
    // A budget that ends inside the header leaves no stream to decode.
    tool_result none = run({"-d", "x.zel", "-db", "40", "-o", "n.raw"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, std::string(banner) + "could not decode compressed image \"x.zel\"...\n");
    EXPECT_FALSE(exists("n0.raw"));
}

// A file whose header names a real_width x real_height picture in a 64 x 64
// grid and whose blocks are all missing, so every sample decodes as 0.
bytes header_only_file(int real_width, int real_height)
{
    // The real size and the grid are separate fields of the header, so a caller can claim a
    // picture that fits into the grid, such as 5 x 5, or one that does not, such as 1000 x 1000.
    zel_test::header_fields h;
    h.real_width = real_width;
    h.real_height = real_height;
    h.log2_width = h.log2_height = 6;
    h.blocks = 6;
    h.ll_bits = 3;  // ll_count 4
    return zel_test::header_stream(h);
}

TEST_F(DecodeControls, UnreadableStreamsAreReportedAndWriteNothing)
{
    // A file that cannot be opened has its own message; one that opens but holds no usable stream
    // gets the other message below.
    tool_result missing = run({"-d", "missing.zel", "-o", "m.raw"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, std::string(banner) + "could not open compressed image \"missing.zel\"...\n");

    write("junk.zel", bytes{'n', 'o', 't', ' ', 'z', 'e', 'l', 0, 1, 2, 3, 4});
    write("empty.zel", bytes{});
    write("huge.zel", header_only_file(1000, 1000));  // claims more than its 64 x 64 planes
    for (const char *name : {"junk.zel", "empty.zel", "huge.zel"}) {
        tool_result r = run({"-d", name, "-o", "j.raw"});
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_EQ(r.out, std::string(banner) + "could not decode compressed image \"" + name + "\"...\n") << name;
    }
    // One look at the folder after all the runs covers the outputs m and j alike: neither may have
    // left a file.
    EXPECT_EQ(other_files({"junk.zel", "empty.zel", "huge.zel"}), std::vector<std::string>{});
}

TEST_F(DecodeControls, ComparesAgainstReferencesPaddedLessThanTheStream)
{
    // A 5 x 5 reference pads to 8 x 8, but the stream's planes are 64 wide.
    write("x.zel", header_only_file(5, 5));
    write("ref.raw", bytes(25, 10));
    // Each sample decodes as 0 against 10 in the reference, so the mse is 10 * 10 = 100 and the
    // psnr is 20 * log10(255 / 10) = 28.131. These figures come out only if each plane is walked
    // with its own row length, 8 for the reference and 64 for the stream.
    tool_result r = run({"-d", "x.zel", "-i", "ref.raw", "-o", "o.raw"});
    EXPECT_EQ(r.out, std::string(banner) + "width: 5 height: 5 channels: 1\n"
                                           "mse: 100.000 rmse: 10.000 psnr: 28.131\n");
    EXPECT_EQ(read("o0.raw"), bytes(25, 0));
}

// ---------------------------------------------------------------- failures

// Runs that fail end with status 2 and say why; what they could not finish
// is not left behind.
class Failures : public Runs {};

TEST_F(Failures, OutputsThatCannotBeCreatedOrWritten)
{
    write("a.raw", make_picture(64, 64, 3));
    // The first path fails when the file is created. /dev/full can be opened on Linux but fails
    // once data is written to it, which leads to the other message.
    const struct {
        const char *output;
        std::string message;
    } cases[] = {
        {"no/such/dir/x.zel", "could not create compressed image \"no/such/dir/x.zel\"...\n"},
        {"/dev/full", "could not write compressed image \"/dev/full\"...\n"},
    };
    for (const auto &c : cases) {
        tool_result r = run({"-w", "64", "-h", "64", "-i", "a.raw", "-o", c.output});
        EXPECT_EQ(r.status, 2) << c.output;
        // The channel line is already there when the output fails, so the encoding is complete
        // before the file is opened. The message has to come last.
        ASSERT_EQ(channel_lines(r.out).size(), 1u) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - c.message.size()), c.message) << r.out;
    }

    // A decoded channel that cannot be written is named; the others still are.
    ASSERT_EQ(run({"-w", "64", "-h", "64", "-i", "a.raw", "-o", "x.zel"}).status, 0);
    // The comparison works on the decoded samples in memory and so still runs when the file could
    // not be written. The status reports the failure all the same.
    tool_result d = run({"-d", "x.zel", "-o", "no/such/dir/o.raw", "-i", "a.raw"});
    EXPECT_EQ(d.status, 2);
    EXPECT_EQ(d.out, std::string(banner) + "width: 64 height: 64 channels: 1\n"
                                           "could not write decoded channel \"no/such/dir/o0.raw\"...\n"
                                           "mse: 0.000 rmse: 0.000 psnr: 0.000\n");
}

TEST_F(Failures, ADecodeNeverOverwritesItsOwnReference)
{
    for (int k = 0; k < 2; k++)
        write("ref" + std::to_string(k) + ".raw", make_picture(20, 10, 30 + k));
    // The budget of 900 bits makes the stream lossy. An overwritten reference would then differ
    // from its old content, whereas a lossless decode would write the same bytes and hide it.
    ASSERT_EQ(run({"-w", "20", "-h", "10", "-bits", "900", "-i", "ref0.raw", "-i", "ref1.raw", "-o", "x.zel"}).status,
              0);
    const bytes before = read("ref0.raw");
    // Channel k is written to ref plus k, so -o ref.raw aims at ref0.raw and ref1.raw. In the
    // first case both clash and the first is named. In the second ref9.raw does not exist, yet the
    // clash is what gets reported.
    const struct {
        args line;
        std::string culprit;  // empty: accepted
    } cases[] = {
        {{"-d", "x.zel", "-o", "ref.raw", "-i", "ref0.raw", "-i", "ref1.raw"}, "ref0.raw"},
        // Channel 1 would replace the reference of channel 0.
        {{"-d", "x.zel", "-o", "ref.raw", "-i", "ref1.raw", "-i", "ref9.raw"}, "ref1.raw"},
        // The same file under another name.
        {{"-d", "x.zel", "-o", "./ref.raw", "-i", "ref0.raw"}, "./ref0.raw"},
        // At a reduction nothing is compared, and the user asked for the files.
        {{"-d", "x.zel", "-dr", "1", "-o", "half.raw", "-i", "half0.raw"}, ""},
    };
    for (const auto &c : cases) {
        tool_result r = run(c.line);
        if (c.culprit.empty()) {
            EXPECT_EQ(r.status, 0);
            continue;
        }
        EXPECT_EQ(r.status, 2) << c.culprit;
        // The name printed is the output's, as built from -o, even where the reference was spelled
        // differently. No size line comes before it, so the run stops ahead of writing any
        // channel.
        EXPECT_EQ(r.out, std::string(banner) + "decoded channel \"" + c.culprit +
                             "\" would overwrite its reference input...\n");
        EXPECT_EQ(read("ref0.raw"), before);
    }
    // half0.raw and half1.raw come from the accepted run. Anything else would be left over from a
    // refused one.
    EXPECT_EQ(other_files({"ref0.raw", "ref1.raw", "x.zel", "half0.raw", "half1.raw"}), std::vector<std::string>{});
}

// Every path's memory, failures and successes, is checked under valgrind or
// the leak sanitizer by fuzz/zeltool_failures.sh (test fuzz.zeltool_failures).

}  // namespace
