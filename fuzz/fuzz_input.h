// Small helpers shared by the fuzz targets: a reader that turns the fuzzer's
// bytes into parameters, and a plain bit-by-bit model of a stream to check the
// library's bit reader and writer against.
#ifndef ZEL_FUZZ_INPUT_H
#define ZEL_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// The entry points every target defines (libFuzzer's or replay_main.cpp's
// main calls them); the plug-in target also sets itself up once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

// Takes parameters from the front of the input; past its end every value is 0.
class fuzz_input {
public:
    fuzz_input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t u16() { return static_cast<uint32_t>(byte()) << 8 | byte(); }
    uint32_t u32() { return u16() << 16 | u16(); }
    bool empty() const { return pos_ >= size_; }
    const uint8_t *rest() const { return data_ + (pos_ < size_ ? pos_ : size_); }
    size_t rest_size() const { return pos_ < size_ ? size_ - pos_ : 0; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// Bit i of a byte string, most significant bit of each byte first.
inline int bit_at(const uint8_t *data, size_t bytes, int64_t i)
{
    if (i < 0 || static_cast<uint64_t>(i) >= 8 * static_cast<uint64_t>(bytes))
        return 0;
    return (data[i / 8] >> (7 - i % 8)) & 1;
}

// What a read stream over `bytes` bytes with a budget of `budget` bits must
// deliver: the data's bits while both last, then zeros.
struct bit_model {
    const uint8_t *data;
    size_t bytes;
    int64_t budget;
    int64_t pos = 0;

    uint32_t read(int count)
    {
        uint32_t v = 0;
        for (int i = 0; i < count; i++) {
            const int bit = pos < budget ? bit_at(data, bytes, pos) : 0;
            pos++;
            if (i >= count - 32)
                v = v << 1 | static_cast<uint32_t>(bit);
        }
        return v;
    }
};

// Stops the process with a message a person can act on; the fuzzer records
// the input that got here.
#define FUZZ_CHECK(cond)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                              \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

#endif
