// The bit stream record, visible to the codec's own stages (callers see an
// opaque handle).
#ifndef WAVELET_BITSTREAM_H
#define WAVELET_BITSTREAM_H

#include <cstdint>
#include <cstdio>
#include <cstring>

struct bit_file {
    std::FILE *file;      // file modes; null in memory mode
    uint8_t *buffer;      // staging buffer, caller's data ("rm") or output ("wm")
    int pos;              // current byte in buffer
    int capacity;         // size of buffer in bytes
    int fill;             // read modes: valid bytes in buffer
    int bit_count;        // read: remaining budget; write: bits written
    uint8_t bit_pos;      // read: mask of the next bit; write: free bits in cur_byte
    uint8_t cur_byte;     // read: byte at pos; write: byte being assembled
    char mode;            // 'R' or 'W'
    bool failed;          // a memory write buffer could not grow
};

// The bit rules, inline for the codec's own stages; the exported bit_read,
// bit_read1 and bit_write are thin wrappers around them.

void wv_bits_refill(bit_file *f);
void wv_bits_make_room(bit_file *f);

// Moves to the next byte once the current one is used up.
inline void wv_bits_next_byte(bit_file *f)
{
    f->bit_pos = 0x80;
    if (++f->pos >= f->fill)
        wv_bits_refill(f);
    f->cur_byte = f->buffer[f->pos];
}

// Every requested bit spends budget; past the budget or the data it is 0.
inline void wv_bits_spend(bit_file *f, int count)
{
    int64_t left = static_cast<int64_t>(f->bit_count) - count;
    f->bit_count = left < INT32_MIN ? INT32_MIN : static_cast<int>(left);
}

inline int wv_bits_get1(bit_file *f)
{
    const int budget = f->bit_count;
    wv_bits_spend(f, 1);
    if (budget <= 0 || f->pos >= f->fill)
        return 0;
    const int bit = (f->cur_byte & f->bit_pos) ? 1 : 0;
    f->bit_pos >>= 1;
    if (f->bit_pos == 0)
        wv_bits_next_byte(f);
    return bit;
}

// count is 1..32.
inline uint32_t wv_bits_get(bit_file *f, int count)
{
    uint32_t value = 0;
    while (count > 0) {
        if (f->bit_count <= 0 || f->pos >= f->fill) {
            wv_bits_spend(f, count);
            return count >= 32 ? 0 : value << count;
        }
        const int avail = __builtin_ctz(f->bit_pos) + 1;  // bits left in cur_byte
        int n = count < avail ? count : avail;
        if (n > f->bit_count)
            n = f->bit_count;
        value = (value << n) | ((static_cast<uint32_t>(f->cur_byte) >> (avail - n)) & ((1u << n) - 1));
        f->bit_count -= n;
        count -= n;
        if (n == avail)
            wv_bits_next_byte(f);
        else
            f->bit_pos = static_cast<uint8_t>(f->bit_pos >> n);
    }
    return value;
}

// Stores a completed byte; reserve is the number of free bytes kept after it
// (4 for bit_write, 0 for bit_write0), past which the file is flushed or the
// memory buffer grows.
inline void wv_bits_put_byte(bit_file *f, int reserve)
{
    const uint8_t byte = f->cur_byte;
    f->cur_byte = 0;
    f->bit_pos = 8;
    if (f->pos < f->capacity)
        f->buffer[f->pos++] = byte;
    else
        f->failed = true;  // only after a failed growth
    if (f->pos >= f->capacity - reserve && !f->failed)
        wv_bits_make_room(f);
}

// count is 1..32: the count low bits of value, highest first.
inline void wv_bits_put(bit_file *f, uint32_t value, int count)
{
    while (count > 0) {
        const int n = count < f->bit_pos ? count : f->bit_pos;
        count -= n;
        const uint32_t chunk = (value >> count) & ((1u << n) - 1);
        f->cur_byte = static_cast<uint8_t>((static_cast<uint32_t>(f->cur_byte) << n) | chunk);
        f->bit_count += n;
        f->bit_pos = static_cast<uint8_t>(f->bit_pos - n);
        if (f->bit_pos == 0)
            wv_bits_put_byte(f, 4);
    }
}

inline void wv_bits_put0(bit_file *f)
{
    f->cur_byte = static_cast<uint8_t>(f->cur_byte << 1);
    f->bit_count++;
    if (--f->bit_pos == 0)
        wv_bits_put_byte(f, 0);
}

#endif

// A read window for the decoder's hot loop: the bits that can be taken before
// the budget or the staging buffer runs out are read through a 64-bit cache;
// at the window's end the stream's own state is brought up to date (refilling
// as the bit rules do) and a new window opens.  Results are exactly those of
// wv_bits_get1 / wv_bits_get.  Call finish() before using the stream directly.
class wv_bit_reader {
public:
    explicit wv_bit_reader(bit_file *f) : f_(f) { open(); }

    __attribute__((always_inline)) int get1()
    {
        if (avail_ == 0)
            return slow1();
        if (cached_ == 0)
            load();
        const int bit = static_cast<int>(cache_ >> 63);
        cache_ <<= 1;
        cached_--;
        avail_--;
        consumed_++;
        return bit;
    }

    // n is 1..32.
    __attribute__((always_inline)) uint32_t get(int n)
    {
        if (avail_ >= n) {
            if (cached_ < n)
                load();
            const uint32_t v = static_cast<uint32_t>(cache_ >> (64 - n));
            cache_ <<= n;
            cached_ -= n;
            avail_ -= n;
            consumed_ += n;
            return v;
        }
        return get_slow(n);
    }

    uint32_t get_slow(int n)
    {
        uint32_t v = 0;
        while (n-- > 0)
            v = (v << 1) | static_cast<uint32_t>(get1());
        return v;
    }

    void finish()
    {
        if (consumed_) {
            const int64_t offset = start_bit_ + consumed_;
            wv_bits_spend(f_, static_cast<int>(consumed_));
            f_->pos = start_pos_ + static_cast<int>(offset >> 3);
            f_->bit_pos = static_cast<uint8_t>(0x80 >> (offset & 7));
            if (f_->pos >= f_->fill)
                wv_bits_refill(f_);
            f_->cur_byte = f_->buffer[f_->pos];
            consumed_ = 0;
        }
        if (zeros_) {
            wv_bits_spend(f_, zeros_ > INT32_MAX ? INT32_MAX : static_cast<int>(zeros_));
            zeros_ = 0;
        }
    }

private:
    void open()
    {
        avail_ = 0;
        cached_ = 0;
        cache_ = 0;
        if (f_->bit_count <= 0 || f_->pos >= f_->fill)
            return;
        start_pos_ = f_->pos;
        start_bit_ = 7 - (31 - __builtin_clz(f_->bit_pos));  // bits of cur_byte used
        const int64_t data = static_cast<int64_t>(f_->fill - f_->pos) * 8 - start_bit_;
        avail_ = data < f_->bit_count ? data : f_->bit_count;
        cache_ = static_cast<uint64_t>(static_cast<uint8_t>(f_->buffer[f_->pos] << start_bit_)) << 56;
        cached_ = 8 - start_bit_;
        next_ = f_->buffer + f_->pos + 1;
        end_ = f_->buffer + f_->fill;
    }

    void load()
    {
        if (cached_ <= 56 && end_ - next_ >= 8) {
            // Eight bytes at once, of which the whole ones that fit are kept.
            uint64_t word;
            std::memcpy(&word, next_, sizeof word);
            word = __builtin_bswap64(word);
            const int bytes = (64 - cached_) >> 3;
            const int filled = cached_ + 8 * bytes;
            cache_ |= word >> cached_;
            if (filled < 64)
                cache_ &= ~0ULL << (64 - filled);
            next_ += bytes;
            cached_ = filled;
            return;
        }
        while (cached_ <= 56 && next_ < end_) {
            cache_ |= static_cast<uint64_t>(*next_++) << (56 - cached_);
            cached_ += 8;
        }
    }

    int slow1()
    {
        finish();
        open();
        if (avail_ == 0) {
            zeros_++;
            return 0;
        }
        return get1();
    }

    bit_file *f_;
    const uint8_t *next_ = nullptr;
    const uint8_t *end_ = nullptr;
    uint64_t cache_ = 0;
    int cached_ = 0;
    int64_t avail_ = 0;     // bits the window may still give
    int64_t consumed_ = 0;  // bits given since the window opened
    int64_t zeros_ = 0;     // bits asked for after the stream ran out
    int start_pos_ = 0;
    int start_bit_ = 0;
};

// A write accumulator for the encoder's hot loop: bits gather in a 64-bit word
// and leave as whole bytes under the same flush-or-grow rule as bit_write.
// Call finish() before using the stream directly.
class wv_bit_writer {
public:
    explicit wv_bit_writer(bit_file *f) : f_(f), acc_(f->cur_byte), held_(8 - f->bit_pos) {}

    // n is 1..32.
    void put(uint32_t value, int n)
    {
        if (held_ >= 32)
            drain();
        acc_ = (acc_ << n) | (value & (n == 32 ? ~0u : (1u << n) - 1));
        held_ += n;
        f_->bit_count += n;
    }
    void put0()
    {
        if (held_ >= 56)
            drain();
        acc_ <<= 1;
        held_++;
        f_->bit_count++;
    }
    void finish()
    {
        drain();
        f_->cur_byte = static_cast<uint8_t>(acc_ & ((1u << held_) - 1));
        f_->bit_pos = static_cast<uint8_t>(8 - held_);
    }

private:
    void drain()
    {
        while (held_ >= 8) {
            held_ -= 8;
            const uint8_t byte = static_cast<uint8_t>(acc_ >> held_);
            if (f_->pos < f_->capacity)
                f_->buffer[f_->pos++] = byte;
            else
                f_->failed = true;
            if (f_->pos >= f_->capacity - 4 && !f_->failed)
                wv_bits_make_room(f_);
        }
    }

    bit_file *f_;
    uint64_t acc_;
    int held_;  // bits in acc_ not yet stored
};
