// The bit stream record, visible to the codec's own stages (callers see an
// opaque handle).
#ifndef WAVELET_BITSTREAM_H
#define WAVELET_BITSTREAM_H

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

#include "internal.h"

// Counts are 64-bit: a stream may hold more than 2^31 bits, and a read
// stream without a budget reads its whole file.
struct bit_file {
    std::FILE *file;    // file modes; null in memory mode
    uint8_t *buffer;    // staging buffer, caller's data ("rm") or output ("wm")
    int64_t pos;        // current byte in buffer
    int64_t capacity;   // size of buffer in bytes
    int64_t fill;       // read modes: valid bytes in buffer
    int64_t bit_count;  // read: remaining budget; write: bits written
    uint8_t bit_pos;    // read: mask of the next bit; write: free bits in cur_byte
    uint8_t cur_byte;   // read: byte at pos; write: byte being assembled
    char mode;          // 'R' or 'W'
    bool failed;        // a memory buffer could not grow, or a file write failed
};

// A read stream opened without a budget has wv_unbounded_bits (internal.h):
// more than any file holds.

// wv_bits_open and wv_bits_close, the 64-bit bit_open and bit_close, are
// declared in internal.h.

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
// (A 64-bit budget cannot run down to its floor: that takes 2^62 requests.)
inline void wv_bits_spend(bit_file *f, int64_t count) { f->bit_count -= count; }

inline int wv_bits_get1(bit_file *f)
{
    const int64_t budget = f->bit_count;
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
            n = static_cast<int>(f->bit_count);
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

// A read window for the decoder's hot loop: the bits that can be taken before
// the budget or the staging buffer runs out are read straight from the buffer
// by bit position, eight bytes at a time where eight bytes remain; at the
// window's end the stream's own state is brought up to date (refilling as the
// bit rules do) and a new window opens.  Results are exactly those of
// wv_bits_get1 / wv_bits_get.
//
// The hot loop keeps the window's cursor in local variables (wv_read* below)
// and comes back to the reader only for the slow cases, by value, so that no
// store of the loop can be taken for a write to the cursor.
struct wv_bit_cursor {
    const uint8_t *base;  // the window's first byte
    int64_t pos;          // next bit, from base's first bit
    int64_t end;          // the window's end: budget or data
    int64_t fast_end;     // end of the bits readable eight bytes at a time
};

class wv_bit_reader {
public:
    explicit wv_bit_reader(bit_file *f) : f_(f) { open(); }

    wv_bit_cursor cursor() const { return c_; }
    void resume(const wv_bit_cursor &c) { c_ = c; }

    struct taken {
        wv_bit_cursor cursor;
        uint64_t value;
    };
    // n (0..64) bits bit by bit, across windows; once the stream is spent the
    // rest reads 0.
    taken take_slow(wv_bit_cursor c, int n);

    // Brings the stream up to date; call before using it directly.
    void finish();

private:
    void open();

    bit_file *f_;
    wv_bit_cursor c_ = {nullptr, 0, 0, -1};
    int64_t first_ = 0;  // pos when the window opened
    int64_t zeros_ = 0;  // bits asked for after the stream ran out
    int64_t start_pos_ = 0;
};

// 57 or more bits from bit pos of base on, highest first (eight bytes must be
// there to load).
__attribute__((always_inline)) inline uint64_t wv_window_at(const uint8_t *base, int64_t pos)
{
#if defined(__wasm_simd128__)
    // WebAssembly has no byte swap: one byte shuffle in place of a dozen shifts.
    const v128_t v = wasm_v128_load64_zero(base + (pos >> 3));
    const v128_t swapped = wasm_i8x16_shuffle(v, v, 7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11, 12, 13, 14, 15);
    return static_cast<uint64_t>(wasm_i64x2_extract_lane(swapped, 0)) << (pos & 7);
#else
    uint64_t word;
    std::memcpy(&word, base + (pos >> 3), sizeof word);
    return __builtin_bswap64(word) << (pos & 7);
#endif
}

// The same from the cursor on (only before fast_end).
__attribute__((always_inline)) inline uint64_t wv_window(const wv_bit_cursor &c) { return wv_window_at(c.base, c.pos); }

__attribute__((always_inline)) inline int wv_read1(wv_bit_cursor &c, wv_bit_reader &r)
{
    if (c.pos < c.end) {
        const int bit = (c.base[c.pos >> 3] >> (7 - (c.pos & 7))) & 1;
        c.pos++;
        return bit;
    }
    const wv_bit_reader::taken t = r.take_slow(c, 1);
    c = t.cursor;
    return static_cast<int>(t.value);
}

// n is 1..32.
__attribute__((always_inline)) inline uint32_t wv_read(wv_bit_cursor &c, wv_bit_reader &r, int n)
{
    if (c.pos + n <= c.fast_end) {
        const uint32_t v = static_cast<uint32_t>(wv_window(c) >> (64 - n));
        c.pos += n;
        return v;
    }
    const wv_bit_reader::taken t = r.take_slow(c, n);
    c = t.cursor;
    return static_cast<uint32_t>(t.value);
}

// n is 0..64; a block's refinement bits for one word are taken at once.
__attribute__((always_inline)) inline uint64_t wv_read_upto64(wv_bit_cursor &c, wv_bit_reader &r, int n)
{
    if (c.pos + n <= c.fast_end) {
        if (n <= 57) {
            const uint64_t v = (wv_window(c) >> 1) >> (63 - n);  // 0 for n = 0
            c.pos += n;
            return v;
        }
        const int first = n - 32;
        const uint64_t high = wv_window(c) >> (64 - first);
        c.pos += first;
        const int rest = n - first;
        const uint64_t low = (wv_window(c) >> 1) >> (63 - rest);
        c.pos += rest;
        return high << rest | low;
    }
    const wv_bit_reader::taken t = r.take_slow(c, n);
    c = t.cursor;
    return t.value;
}

// The next bits, highest first; `valid` of them may be taken by advancing pos.
__attribute__((always_inline)) inline uint64_t wv_peek(const wv_bit_cursor &c, int &valid)
{
    const int64_t room = c.fast_end - c.pos;
    if (room <= 0) {
        valid = 0;
        return 0;
    }
    valid = room < 57 ? static_cast<int>(room) : 57;
    return wv_window(c);
}

// A write accumulator for the encoder's hot loop: bits gather in a 64-bit word
// and leave as whole bytes under the same flush-or-grow rule as bit_write.
// Call finish() before using the stream directly.
class wv_bit_writer {
public:
    explicit wv_bit_writer(bit_file *f) : f_(f), acc_(f->cur_byte), held_(8 - f->bit_pos) {}

    // n is 0..32.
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

#endif
