// The bit stream record, visible to the codec's own stages (callers see an
// opaque handle).
#ifndef WAVELET_BITSTREAM_H
#define WAVELET_BITSTREAM_H

#include <cstdint>
#include <cstdio>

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
