// Bit streams over memory and files: bit order, budgets, buffer growth, ownership.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bitstream.h"
#include "bitstream.h"  // its guard covers all of it
#include "test_support.h"

namespace {

// The process id in the name keeps test runs that share a temp directory from overwriting each
// other's files. Within one run, each test must still pick its own name.
std::string temp_path(const std::string &name)
{
    return ::testing::TempDir() + "zel_bits_" + std::to_string(::getpid()) + "_" + name;
}

std::vector<unsigned char> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // Stream-buffer iterators copy raw bytes, with no whitespace skipped. A file that can't be
    // opened yields an empty vector, so the caller's comparison with the expected bytes fails.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::vector<unsigned char> &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A sequence of fields, and the bytes it must produce (most significant bit first).
struct Fields {
    std::vector<std::pair<uint32_t, int>> f;  // value, width (0..32)
    // Kept in step with bits: holds bits / 8 rounded up, with the unused low bits of the last byte
    // zero.
    std::vector<unsigned char> bytes;
    long bits = 0;

    // Packs one bit at a time without touching the library, so the tests have an independent model
    // to compare against. On an empty object, add(5, 3) gives 0xA0 and a following add(1, 1) turns
    // that byte into 0xB0.
    void add(uint32_t v, int width)
    {
        // Shifting a 32-bit value by 32 is undefined, so full-width fields skip the mask. Width 0
        // gets mask 0 and is stored as value 0, which is what a zero-width read returns.
        if (width < 32)
            v &= (1u << width) - 1u;
        // The masked value is stored, because a reader can only get back the low width bits.
        f.emplace_back(v, width);
        for (int i = width - 1; i >= 0; i--) {
            // A new byte starts only when a bit is about to go into it, so a total that is a
            // multiple of 8 leaves no spare trailing byte.
            if (bits % 8 == 0)
                bytes.push_back(0);
            if ((v >> i) & 1u)
                bytes.back() |= static_cast<unsigned char>(0x80 >> (bits % 8));
            bits++;
        }
    }
};

// The same seed gives the same fields on every platform, since the output of mt19937 is fixed by
// the standard. Widths average 16 bits, so count fields take roughly 2 * count bytes.
Fields mixed_fields(uint32_t seed, int count)
{
    std::mt19937 rng(seed);
    Fields fs;
    for (int i = 0; i < count; i++) {
        // Covers 0 to 32 inclusive. Drawing the width in its own statement fixes the order of the
        // two draws; as two arguments of one call their order would be unspecified.
        int width = static_cast<int>(rng() % 33);
        fs.add(rng(), width);
    }
    return fs;
}

void write_fields(const Fields &fs, bit_file *f)
{
    for (const auto &[v, width] : fs.f) {
        // Single zero bits take the bit_write0 path, so both write functions are interleaved on
        // one stream at varying bit offsets.
        if (width == 1 && v == 0)
            EXPECT_EQ(bit_write0(f), 1);
        else
            EXPECT_EQ(bit_write(v, width, f), width);
    }
}

// Mirrors write_fields by using bit_read1 for one-bit fields. ASSERT_EQ stops at the first
// mismatch, since later fields would be misaligned too, but it leaves only this helper: the
// calling test carries on and still closes its stream.
void expect_fields(const Fields &fs, bit_file *f)
{
    size_t i = 0;
    for (const auto &[v, width] : fs.f) {
        uint32_t got = width == 1 ? static_cast<uint32_t>(bit_read1(f)) : static_cast<uint32_t>(bit_read(width, f));
        ASSERT_EQ(got, v) << "field " << i << " of width " << width;
        i++;
    }
}

TEST(BitStream, MemoryWriteHandsBackBuffer)
{
    bit_file *f = bit_open(nullptr, "wm", 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(bit_write(5, 3, f), 3);
    EXPECT_EQ(bit_write(1, 1, f), 1);
    unsigned char *buf = nullptr;
    // The result counts bits written, not bytes: 101 followed by 1 is 4 bits, padded with zeros to
    // 1011 0000, or 0xB0. The caller then owns the buffer and releases it with free.
    EXPECT_EQ(bit_close(f, &buf), 4);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf[0], 0xB0);
    std::free(buf);
}

TEST(BitStream, MemoryWriteWithoutOutFreesBuffer)
{
    bit_file *f = bit_open(nullptr, "WM", 0);  // letters in either case
    ASSERT_NE(f, nullptr);
    // 6000 bytes in total, enough to make the default buffer grow before it is dropped.
    for (int i = 0; i < 3000; i++)
        bit_write(0xABCDu, 16, f);
    EXPECT_EQ(bit_close(f, nullptr), 48000);  // leak checkers see a missing free
}

TEST(BitStream, FileWritePadsLastByte)
{
    const std::string path = temp_path("13bits");
    bit_file *f = bit_open(path.c_str(), "wb", 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(bit_write(0x1FFF, 13, f), 13);
    EXPECT_EQ(bit_close(f, nullptr), 13);
    // Thirteen ones fill the first byte and five bits of the second; the three padding bits are
    // zero, hence 0xF8.
    EXPECT_EQ(read_file(path), (std::vector<unsigned char>{0xFF, 0xF8}));
    std::remove(path.c_str());
}

TEST(BitStream, MemoryReadBudget)
{
    unsigned char ff = 0xFF;
    bit_file *f = bit_open(&ff, "rm", 4);
    ASSERT_NE(f, nullptr);
    // Only four of the eight requested bits are within the budget. They stay in the high positions
    // and the rest read as zero, giving 1111 0000.
    EXPECT_EQ(bit_read(8, f), 0xF0);
    EXPECT_EQ(bit_close(f, nullptr), 0);

    unsigned char two[2] = {0xAB, 0xCD};
    f = bit_open(two, "rm", 16);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(bit_read(16, f), 0xABCD);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(bit_read1(f), 0);
    EXPECT_EQ(bit_read(32, f), 0);
    bit_close(f, nullptr);

    // The budget need not be whole bytes.
    f = bit_open(two, "rm", 12);
    ASSERT_NE(f, nullptr);
    // Twelve bits give 0xABC; the last four are past the budget, so the D nibble of the second
    // byte must not show up.
    EXPECT_EQ(bit_read(16, f), 0xABC0);
    bit_close(f, nullptr);
}

TEST(BitStream, ZeroAndNegativeCounts)
{
    unsigned char byte = 0xA5;
    bit_file *f = bit_open(&byte, "rm", 8);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(bit_read(0, f), 0);
    EXPECT_EQ(bit_read(-3, f), 0);
    EXPECT_EQ(bit_read(8, f), 0xA5);  // the budget was untouched
    bit_close(f, nullptr);

    f = bit_open(nullptr, "wm", 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(bit_write(0xFF, 0, f), 0);
    EXPECT_EQ(bit_write(0xFF, -2, f), 0);
    unsigned char *buf = nullptr;
    EXPECT_EQ(bit_close(f, &buf), 0);
    // No check that buf is set here: an empty stream may hand back null or a buffer, and free
    // accepts both.
    std::free(buf);
}

TEST(BitStream, OpenRefusals)
{
    unsigned char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(bit_open(nullptr, "rm", 32), nullptr);
    EXPECT_EQ(bit_open(data, "rm", 0), nullptr);
    // A memory read needs a positive bit count because the length can't be found from the pointer.
    // File reads differ: there 0 means the whole file.
    EXPECT_EQ(bit_open(data, "rm", -8), nullptr);
    EXPECT_EQ(bit_open(data, "xm", 32), nullptr);
    EXPECT_EQ(bit_open(nullptr, "xM", 32), nullptr);
    // The parent directory is absent, so opening fails for reading and for creating alike.
    const std::string missing = temp_path("does_not_exist/x.zel");
    EXPECT_EQ(bit_open(missing.c_str(), "rb", 0), nullptr);
    EXPECT_EQ(bit_open(missing.c_str(), "wb", 0), nullptr);
    EXPECT_EQ(bit_close(nullptr, nullptr), 0);

    bit_file *f = bit_open(data, "RM", 32);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(bit_read(32, f), 0x01020304);
    bit_close(f, nullptr);
}

TEST(BitStream, MixedFieldsRoundTripInMemory)
{
    const Fields fs = mixed_fields(7, 5000);
    zt::Stream s = zt::write_memory([&](bit_file *f) { write_fields(fs, f); });
    ASSERT_EQ(s.bits, fs.bits);
    ASSERT_EQ(s.bytes, fs.bytes);

    // The vector keeps ownership of the bytes, so it must outlive the stream, and the close below
    // passes null to leave them alone.
    bit_file *f = bit_open(s.bytes.data(), "rm", s.bits);
    ASSERT_NE(f, nullptr);
    expect_fields(fs, f);
    EXPECT_EQ(bit_read(32, f), 0);
    bit_close(f, nullptr);
}

// Whatever the initial size, the buffer grows without losing or overrunning
// anything (run under AddressSanitizer to see overruns).
TEST(BitStream, MemoryWriteGrowsFromAnyInitialSize)
{
    for (int initial : {0, 1, 7, 8, 9, 31, 33, 64, 100, 8000, 8192, -1, -8, -1000}) {
        SCOPED_TRACE(initial);
        // The offset keeps the seed positive even for -1000 and gives every initial size its own
        // data.
        const Fields fs = mixed_fields(static_cast<uint32_t>(initial + 5000), 3000);
        bit_file *f = bit_open(nullptr, "wm", initial);
        if (initial < 0 && !f)
            continue;  // refusing a negative size is fine too
        ASSERT_NE(f, nullptr);
        write_fields(fs, f);
        unsigned char *buf = nullptr;
        ASSERT_EQ(bit_close(f, &buf), fs.bits);
        ASSERT_NE(buf, nullptr);
        // Compares just the bytes the model produced, including the zero padding of the last one.
        EXPECT_EQ(std::memcmp(buf, fs.bytes.data(), fs.bytes.size()), 0);
        std::free(buf);
    }
}

// Byte-wise and bit-wise writes around the point where the default buffer
// grows (its 1020th byte) and where it doubles again.
TEST(BitStream, MemoryWriteAcrossGrowthPoints)
{
    // The counts straddle both growth points, 1020 and 2044 bytes, so the tail fields below start
    // just before, on or after them.
    for (int bytes : {1019, 1020, 1021, 1024, 2043, 2044, 2048, 4093}) {
        for (int tail : {0, 1, 7, 8, 31, 32}) {
            SCOPED_TRACE(std::to_string(bytes) + " bytes, then " + std::to_string(tail) + " bits");
            Fields fs;
            // add keeps the low 8 bits. The step of 37 is odd, so the pattern repeats only after
            // 256 bytes, and a byte dropped or doubled at a growth point shows in the comparison.
            for (int i = 0; i < bytes; i++)
                fs.add(static_cast<uint32_t>(i * 37 + 11), 8);
            // Four fields in a row shift the bit offset: with a tail of 31 they start at offsets
            // 0, 7, 6 and 5 within a byte, so growth is also met in mid-byte.
            for (int t = 0; t < 4; t++)
                fs.add(0xDEADBEEFu + t, tail);
            for (int flavour = 0; flavour < 2; flavour++) {
                bit_file *f = bit_open(nullptr, "wm", 0);
                ASSERT_NE(f, nullptr);
                if (flavour == 0) {
                    write_fields(fs, f);
                } else {
                    // The same bits, one at a time.
                    for (const auto &[v, width] : fs.f)
                        for (int i = width - 1; i >= 0; i--) {
                            if ((v >> i) & 1u)
                                bit_write(1, 1, f);
                            else
                                bit_write0(f);
                        }
                }
                unsigned char *buf = nullptr;
                ASSERT_EQ(bit_close(f, &buf), fs.bits);
                ASSERT_NE(buf, nullptr);
                EXPECT_EQ(std::memcmp(buf, fs.bytes.data(), fs.bytes.size()), 0) << flavour;
                std::free(buf);
            }
        }
    }
}

TEST(BitStream, FileRoundTripWithRefills)
{
    const std::string path = temp_path("mixed");
    const Fields fs = mixed_fields(11, 3000);  // about 6 KB: several staging buffers
    for (int initial : {0, 8, 100, 8000}) {
        SCOPED_TRACE(initial);
        bit_file *f = bit_open(path.c_str(), "wb", initial);
        ASSERT_NE(f, nullptr);
        write_fields(fs, f);
        EXPECT_EQ(bit_close(f, nullptr), fs.bits);
        // Must follow the close, because the last bytes sit in the staging buffer until then.
        // Comparing whole vectors also catches a file that is too long.
        ASSERT_EQ(read_file(path), fs.bytes);

        f = bit_open(path.c_str(), "rb", 0);  // 0: the whole file
        ASSERT_NE(f, nullptr);
        expect_fields(fs, f);
        // Up to seven of these bits may be padding in the last byte; the others lie beyond the end
        // of the file and must read as zero as well.
        for (int i = 0; i < 40; i++)
            ASSERT_EQ(bit_read1(f), 0);
        EXPECT_EQ(bit_close(f, nullptr), 0);
    }
    std::remove(path.c_str());
}

TEST(BitStream, FileReadBudget)
{
    const std::string path = temp_path("budget");
    std::vector<unsigned char> bytes(3000);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    write_file(path, bytes);

    bit_file *f = bit_open(path.c_str(), "rb", 12);
    ASSERT_NE(f, nullptr);
    // The bytes are 3 and 10, so 0x030A is cut after 12 bits to 0x0300.
    EXPECT_EQ(bit_read(16, f), (bytes[0] << 8 | (bytes[1] & 0xF0)));
    EXPECT_EQ(bit_read(32, f), 0);
    bit_close(f, nullptr);

    // A budget of 8000 bits buffers 1000 bytes: all of them read, then zeros.
    f = bit_open(path.c_str(), "rb", 8000);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(bit_read(8, f), bytes[i]) << i;
    EXPECT_EQ(bit_read(8, f), 0);
    bit_close(f, nullptr);

    // A budget that ends inside a byte.
    f = bit_open(path.c_str(), "rb", 1001 * 8 + 3);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 1001; i++)
        ASSERT_EQ(bit_read(8, f), bytes[i]) << i;
    // Only three budget bits are left for this byte. Its value is 0x62, so the read gives 0x60.
    EXPECT_EQ(bit_read(8, f), bytes[1001] & 0xE0);
    EXPECT_EQ(bit_read(8, f), 0);
    bit_close(f, nullptr);
    std::remove(path.c_str());
}

TEST(BitStream, NegativeSizesDoNotMisbehave)
{
    const std::string path = temp_path("negative");
    // All ones, so a zero read below can't have come from the file's contents.
    write_file(path, {0xFF, 0xFF, 0xFF});
    for (int bits : {-1, -8, -100000}) {
        SCOPED_TRACE(bits);
        bit_file *f = bit_open(path.c_str(), "rb", bits);
        if (f) {
            // A budget at or below zero reads as zeros.
            EXPECT_EQ(bit_read(8, f), 0);
            EXPECT_EQ(bit_close(f, nullptr), 0);
        }
        const Fields fs = mixed_fields(3, 2000);
        f = bit_open(path.c_str(), "wb", bits);
        if (f) {
            write_fields(fs, f);
            EXPECT_EQ(bit_close(f, nullptr), fs.bits);
            EXPECT_EQ(read_file(path), fs.bytes);
        }
        // The write stream has replaced the contents, so the ones are put back for the next size.
        write_file(path, {0xFF, 0xFF, 0xFF});
    }
    std::remove(path.c_str());
}

TEST(BitStream, ReadCloseFreesHandedBackData)
{
    // A buffer from a memory write stream goes back to the library at close.
    bit_file *w = bit_open(nullptr, "wm", 0);
    ASSERT_NE(w, nullptr);
    bit_write(0x12345678u, 32, w);
    unsigned char *buf = nullptr;
    ASSERT_EQ(bit_close(w, &buf), 32);
    bit_file *r = bit_open(buf, "rm", 32);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(bit_read(32, r), 0x12345678);
    // For a read stream the second argument is the data itself, not the address of a pointer as
    // for a write stream. Passing it gives up ownership, so it must be heap memory that nobody
    // else frees.
    EXPECT_EQ(bit_close(r, buf), 0);  // freed here; a leak checker sees otherwise

    // Without the data pointer the caller keeps it.
    auto *own = static_cast<unsigned char *>(std::malloc(4));
    std::memcpy(own, "\x01\x02\x03\x04", 4);
    r = bit_open(own, "rm", 32);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(bit_read(8, r), 1);
    EXPECT_EQ(bit_close(r, nullptr), 0);
    EXPECT_EQ(own[3], 4);  // still ours to read and free
    std::free(own);
}

// ---------------------------------------------------------------- failures, modes, sizes

TEST(BitStream, FailedFileWritesAreReportedAtClose)
{
    struct stat st;
    // The device accepts an open but fails each write with a disk-full error. The character-device
    // check avoids mistaking an ordinary file of that name for it.
    if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode))
        GTEST_SKIP() << "no /dev/full";
    // Bytes that stay in the staging buffer until the close, and bytes
    // flushed by the writes themselves.
    for (int bytes : {3, 100000}) {
        bit_file *f = bit_open("/dev/full", "wb", 0);
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < bytes; i++)
            bit_write(0xA5, 8, f);
        // A failed stream reports 0 instead of its bit count, so callers can detect the loss by
        // checking the result of the close alone.
        EXPECT_EQ(bit_close(f, nullptr), 0) << bytes << " bytes";
    }
    // The same written to a real file counts every bit.
    const std::string path = temp_path("counted");
    bit_file *f = bit_open(path.c_str(), "wb", 0);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 100000; i++)
        bit_write(0xA5, 8, f);
    EXPECT_EQ(bit_close(f, nullptr), 800000);
    std::remove(path.c_str());
}

TEST(BitStream, FileModeLettersInEitherCase)
{
    const std::string path = temp_path("modes");
    for (const auto &m : {std::pair<const char *, const char *>{"wb", "rb"}, {"WB", "RB"}, {"Wb", "rB"}}) {
        SCOPED_TRACE(std::string(m.first) + " " + m.second);
        bit_file *w = bit_open(path.c_str(), m.first, 0);
        ASSERT_NE(w, nullptr);
        bit_write(0x1ABC, 13, w);
        EXPECT_EQ(bit_close(w, nullptr), 13);
        bit_file *r = bit_open(path.c_str(), m.second, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(bit_read(13, r), 0x1ABC);
        EXPECT_EQ(bit_close(r, nullptr), 0);
    }
    std::remove(path.c_str());
}

// A read stream without a budget reads the whole file, however long: here a
// sparse file of 2^30 zero bits, then a marker.
TEST(BitStream, ReadWithoutBudgetReachesTheEndOfLargeFiles)
{
    const std::string path = temp_path("sparse");
    std::FILE *out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const long zeros = 1L << 27;
    // Seeking past the end and then writing leaves a hole that reads as zeros, so 128 MiB of file
    // takes little disk space where sparse files are supported.
    ASSERT_EQ(std::fseek(out, zeros, SEEK_SET), 0);
    const unsigned char marker[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(std::fwrite(marker, 1, 4, out), 4u);
    ASSERT_EQ(std::fclose(out), 0);

    bit_file *f = bit_open(path.c_str(), "rb", 0);
    ASSERT_NE(f, nullptr);
    // The words are ORed together and checked once after the loop, which avoids 2^25 separate
    // assertions.
    unsigned any = 0;
    for (long i = 0; i < zeros / 4; i++)
        any |= static_cast<unsigned>(bit_read(32, f));
    EXPECT_EQ(any, 0u);
    EXPECT_EQ(static_cast<unsigned>(bit_read(32, f)), 0xDEADBEEFu);
    EXPECT_EQ(bit_read(8, f), 0);  // the end of the file
    bit_close(f, nullptr);

    // A budget still shortens the read.
    f = bit_open(path.c_str(), "rb", 1 << 30);
    // The budget is exactly the 2^30 zero bits, so it ends right before the marker. The next read
    // must give 0, not 0xDEADBEEF.
    ASSERT_NE(f, nullptr);
    for (long i = 0; i < zeros / 4; i++)
        bit_read(32, f);
    EXPECT_EQ(bit_read(32, f), 0);
    bit_close(f, nullptr);
    std::remove(path.c_str());
}

// The codec's own memory streams count past 2^31 bits: here 2^31 + 64 bits
// of untouched (zero) pages with a marker at the end.
TEST(BitStream, WideMemoryStreamsReadPast2To31Bits)
{
    const size_t bytes = (size_t(1) << 28) + 8;
    // Untouched anonymous pages read as zeros, and MAP_NORESERVE asks for no swap to be set aside,
    // so the test needs address space more than memory.
    void *map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED)
        GTEST_SKIP() << "no address space for 256 MiB";
    unsigned char *data = static_cast<unsigned char *>(map);
    const unsigned char marker[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23, 0x45, 0x67};
    std::memcpy(data + bytes - 8, marker, 8);

    // The size is widened before the multiplication, as 2^31 + 64 doesn't fit in a 32-bit int. The
    // stream opened this way is read with the ordinary bit_read.
    bit_file *f = wv_bits_open(data, "rm", static_cast<int64_t>(bytes) * 8);
    ASSERT_NE(f, nullptr);
    unsigned any = 0;
    for (size_t i = 0; i < (bytes - 8) / 4; i++)
        any |= static_cast<unsigned>(bit_read(32, f));
    EXPECT_EQ(any, 0u);
    EXPECT_EQ(static_cast<unsigned>(bit_read(32, f)), 0xDEADBEEFu);
    EXPECT_EQ(static_cast<unsigned>(bit_read(32, f)), 0x01234567u);
    EXPECT_EQ(bit_read(1, f), 0);  // the budget is spent
    // Null leaves the data with the test. It comes from mmap, so it must be released with munmap
    // and never handed over to be freed.
    EXPECT_EQ(wv_bits_close(f, nullptr), 0);
    munmap(map, bytes);
}

}  // namespace
