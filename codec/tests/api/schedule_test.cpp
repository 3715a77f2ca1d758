// The progressive schedule against the table every client's test reads
// (testing/schedule_cases.tsv), and the record's growth.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "zel.h"

namespace {

// Sets the member a table column names, converting from double. An unknown name returns false, so
// a misspelt field fails its row instead of leaving a default unnoticed.
bool set_field(zel_schedule &s, const std::string &name, double v)
{
    if (name == "bytes")
        s.bytes = static_cast<uint64_t>(v);
    else if (name == "decoded_bits")
        s.decoded_bits = static_cast<uint64_t>(v);
    else if (name == "elapsed")
        s.elapsed = v;
    else if (name == "decode_seconds")
        s.decode_seconds = v;
    else if (name == "finished")
        s.finished = static_cast<int>(v);
    else if (name == "header_bits")
        s.header_bits = static_cast<int>(v);
    else if (name == "levels_whole")
        s.levels_whole = static_cast<int>(v);
    else if (name == "shown_levels_whole")
        s.shown_levels_whole = static_cast<int>(v);
    else if (name == "resized")
        s.resized = static_cast<int>(v);
    else if (name == "rest_seconds")
        s.rest_seconds = v;
    else if (name == "next_decode_seconds")
        s.next_decode_seconds = v;
    else
        return false;
    return true;
}

}  // namespace

TEST(ZelSchedule, TableOfCases)
{
    std::ifstream table(ZEL_SOURCE_DIR "/testing/schedule_cases.tsv");
    ASSERT_TRUE(table) << "testing/schedule_cases.tsv";
    std::string line;
    int rows = 0;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // A row is three columns parted by tabs: a label, the fields and the expected answer. The
        // last getline has no delimiter and takes the rest of the line. An empty field column is
        // allowed and tests the defaults.
        std::istringstream cols(line);
        std::string what, fields, want;
        ASSERT_TRUE(std::getline(cols, what, '\t') && std::getline(cols, fields, '\t') && std::getline(cols, want))
            << line;
        zel_schedule s;
        zel_schedule_init(&s);
        std::istringstream pairs(fields);
        // Fields are parted by blanks and written name=value, as in bytes=4096 finished=1. Fields
        // not named keep what init gave them.
        for (std::string pair; pairs >> pair;) {
            const size_t eq = pair.find('=');
            ASSERT_NE(eq, std::string::npos) << what;
            ASSERT_TRUE(set_field(s, pair.substr(0, eq), std::stod(pair.substr(eq + 1)))) << what << ": " << pair;
        }
        // The sign carries the answer: 0 means decode now, a negative value means no decode is
        // due, a positive one is the seconds to wait.
        const double wait = zel_decode_wait(&s);
        if (want == "now")
            EXPECT_EQ(wait, 0) << what;
        else if (want == "no")
            EXPECT_LT(wait, 0) << what;
        else {
            // rfind with position 0 asks whether the text starts with the word. The number begins
            // at character 6, so "later 0.25" expects a wait of 0.25.
            ASSERT_EQ(want.rfind("later ", 0), 0u) << what;
            EXPECT_NEAR(wait, std::stod(want.substr(6)), 1e-9) << what;
        }
        // The short form is the same rule for viewers that know no blocks.
        if (s.levels_whole < 0 && !s.resized && s.header_bits == 0 && s.rest_seconds == 0) {
            // The short form cannot be told of whole levels, resizing, header bits or remaining
            // time, so it is compared just where these are unset. It knows no waiting time either:
            // a positive wait must come out as not due.
            EXPECT_EQ(zel_decode_due(s.bytes, s.decoded_bits, s.elapsed, s.decode_seconds, s.finished), wait == 0)
                << what;
        }
        rows++;
    }
    // Without this a table holding nothing but remarks would pass, as the loop would check
    // nothing.
    EXPECT_GT(rows, 0) << "an empty table";
}

TEST(ZelSchedule, OlderCallersAndBadRecords)
{
    // A caller built when the record ended before `resized`: the fields it
    // has count, the newer ones keep their defaults whatever lies beyond.
    zel_schedule s;
    // Fills the record with a nonzero pattern, so that resized would read as set if the library
    // looked past the size given next.
    std::memset(&s, 0x7f, sizeof s);
    zel_schedule_init_sized(&s, offsetof(zel_schedule, resized));
    EXPECT_EQ(s.levels_whole, -1);
    s.bytes = 500;
    s.decoded_bits = 4000;
    EXPECT_LT(zel_decode_wait(&s), 0) << "resized beyond the caller's record was read";
    // A record due now, then too short and too long to be read.
    zel_schedule due;
    zel_schedule_init(&due);
    // 4096 bytes have arrived, no bits are decoded and the stream is finished, so a decode is due
    // at once. The loop below changes nothing but the size, so a different answer can come from
    // the size alone.
    due.bytes = 4096;
    due.finished = 1;
    EXPECT_EQ(zel_decode_wait(&due), 0);
    for (size_t size : {size_t{4}, sizeof due + 8}) {
        due.size = size;
        EXPECT_LT(zel_decode_wait(&due), 0) << "a record of " << size << " bytes was read";
    }
    EXPECT_LT(zel_decode_wait(nullptr), 0);
    // Passes if it returns: a null record must be tolerated by init too.
    zel_schedule_init_sized(nullptr, sizeof s);
}
