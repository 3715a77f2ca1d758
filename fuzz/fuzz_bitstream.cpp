// The bit stream: reads of mixed widths over arbitrary data and budgets, and
// writes of mixed widths to memory and to files, read back and compared with a
// plain bit-by-bit model.  The first byte picks the case.
#include <string>
#include <unistd.h>

#include "fuzz_input.h"
#include "wavelet.h"

namespace {

struct field {
    int width;  // -2..32; 33 is a single bit_write0 / bit_read1
    uint32_t value;
};

uint32_t low_bits(uint32_t v, int n) { return n >= 32 ? v : v & ((1u << n) - 1); }

// Memory read of the data after the opcodes, with a budget of its own.
void read_memory(fuzz_input &in)
{
    int budget = static_cast<int>(in.u16()) - 8;  // a few non-positive budgets too
    const size_t ops = in.byte();
    std::vector<int> widths;
    for (size_t i = 0; i < ops; i++)
        widths.push_back(in.byte() % 36 - 2);
    const uint8_t *data = in.rest();
    const size_t bytes = in.rest_size();
    if (budget == -8)
        budget = static_cast<int>(8 * bytes);
    if (budget > static_cast<int>(8 * bytes))
        budget = static_cast<int>(8 * bytes);  // "rm" takes the budget as the data size

    bit_file *f = bit_open(bytes ? data : nullptr, "rm", budget);
    if (!bytes || budget <= 0) {
        FUZZ_CHECK(f == nullptr);
        return;
    }
    FUZZ_CHECK(f != nullptr);
    bit_model m{data, bytes, budget};
    for (int w : widths) {
        if (w == 33) {
            FUZZ_CHECK(bit_read1(f) == static_cast<int>(m.read(1)));
        } else if (w <= 0) {
            FUZZ_CHECK(bit_read(w, f) == 0);
        } else {
            FUZZ_CHECK(static_cast<uint32_t>(bit_read(w, f)) == m.read(w));
        }
    }
    FUZZ_CHECK(bit_close(f, nullptr) == 0);
}

std::vector<field> parse_writes(fuzz_input &in, std::vector<uint8_t> &bits)
{
    std::vector<field> fields;
    while (!in.empty() && bits.size() < (size_t(1) << 22)) {
        const uint8_t code = in.byte();
        if (code == 0xFE) {
            // A long run of one field: streams large enough to grow the
            // memory buffer and to flush and refill the file's staging buffer.
            const int repeat = static_cast<int>(in.u16() % 20000);  // up to 80 KB
            const int w = in.byte() % 33;
            const uint32_t v = in.u32();
            for (int r = 0; r < repeat; r++)
                fields.push_back({w, v});
            for (int r = 0; r < repeat; r++)
                for (int i = w - 1; i >= 0; i--)
                    bits.push_back((v >> i) & 1);
            continue;
        }
        field fl{code % 36 - 2, 0};
        if (fl.width > 0 && fl.width <= 32)
            fl.value = in.u32();
        fields.push_back(fl);
        if (fl.width == 33)
            bits.push_back(0);
        for (int i = fl.width - 1; i >= 0 && fl.width <= 32; i--)
            bits.push_back((fl.value >> i) & 1);
    }
    return fields;
}

void write_fields(const std::vector<field> &fields, bit_file *f)
{
    for (const field &fl : fields) {
        if (fl.width == 33)
            FUZZ_CHECK(bit_write0(f) == 1);
        else
            FUZZ_CHECK(bit_write(fl.value, fl.width, f) == (fl.width > 0 ? fl.width : 0));
    }
}

std::vector<uint8_t> packed(const std::vector<uint8_t> &bits)
{
    std::vector<uint8_t> bytes((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); i++)
        bytes[i / 8] |= static_cast<uint8_t>(bits[i] << (7 - i % 8));
    return bytes;
}

// Reads the fields back with the widths they were written with.
void read_back(const std::vector<field> &fields, size_t total, bit_file *f)
{
    size_t done = 0;
    for (const field &fl : fields) {
        if (fl.width == 33) {
            FUZZ_CHECK(bit_read1(f) == 0);
            done++;
        } else if (fl.width <= 0) {
            FUZZ_CHECK(bit_read(fl.width, f) == 0);
        } else {
            const uint32_t got = static_cast<uint32_t>(bit_read(fl.width, f));
            FUZZ_CHECK(got == low_bits(fl.value, fl.width));
            done += static_cast<size_t>(fl.width);
        }
    }
    FUZZ_CHECK(done == total);
    // Past the end every bit is 0.
    FUZZ_CHECK(bit_read(32, f) == 0 && bit_read1(f) == 0);
}

void write_memory(fuzz_input &in)
{
    const int initial = static_cast<int>(in.u16()) % 4096;  // bits: tiny buffers too
    std::vector<uint8_t> bits;
    const std::vector<field> fields = parse_writes(in, bits);

    bit_file *f = bit_open(nullptr, "wm", initial);
    FUZZ_CHECK(f != nullptr);
    write_fields(fields, f);
    uint8_t *out = nullptr;
    FUZZ_CHECK(bit_close(f, &out) == static_cast<int>(bits.size()));
    FUZZ_CHECK(out != nullptr);
    const std::vector<uint8_t> expect = packed(bits);
    for (size_t i = 0; i < expect.size(); i++)
        FUZZ_CHECK(out[i] == expect[i]);

    if (bits.empty()) {
        FUZZ_CHECK(bit_open(out, "rm", 0) == nullptr);
        std::free(out);
        return;
    }
    bit_file *r = bit_open(out, "rm", static_cast<int>(bits.size()));
    FUZZ_CHECK(r != nullptr);
    read_back(fields, bits.size(), r);
    bit_close(r, out);  // hands the buffer back to the library, which frees it
}

void write_file(fuzz_input &in)
{
    const int initial = static_cast<int>(in.u16()) % 4096;
    const int budget = static_cast<int>(in.u32() & 0x3FFFFF);  // 0: whole file
    std::vector<uint8_t> bits;
    const std::vector<field> fields = parse_writes(in, bits);
    const std::string name = "/tmp/zel-fuzz-bits-" + std::to_string(getpid());

    bit_file *f = bit_open(name.c_str(), "wb", initial);
    FUZZ_CHECK(f != nullptr);
    write_fields(fields, f);
    FUZZ_CHECK(bit_close(f, nullptr) == static_cast<int>(bits.size()));

    const std::vector<uint8_t> expect = packed(bits);
    std::FILE *raw = std::fopen(name.c_str(), "rb");
    FUZZ_CHECK(raw != nullptr);
    std::vector<uint8_t> file(expect.size() + 1);
    FUZZ_CHECK(std::fread(file.data(), 1, file.size(), raw) == expect.size());
    std::fclose(raw);
    file.resize(expect.size());
    FUZZ_CHECK(file == expect);

    // Read back whole, then behind the budget.
    bit_file *r = bit_open(name.c_str(), "rb", 0);
    FUZZ_CHECK(r != nullptr);
    read_back(fields, bits.size(), r);
    bit_close(r, nullptr);

    r = bit_open(name.c_str(), "rb", budget);
    FUZZ_CHECK(r != nullptr);
    bit_model m{expect.data(), expect.size(), budget ? budget : int64_t(1) << 30};
    for (const field &fl : fields) {
        if (fl.width == 33)
            FUZZ_CHECK(bit_read1(r) == static_cast<int>(m.read(1)));
        else if (fl.width > 0)
            FUZZ_CHECK(static_cast<uint32_t>(bit_read(fl.width, r)) == m.read(fl.width));
    }
    bit_close(r, nullptr);
    std::remove(name.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    switch (in.byte() % 3) {
    case 0: read_memory(in); break;
    case 1: write_memory(in); break;
    default: write_file(in); break;
    }
    return 0;
}
