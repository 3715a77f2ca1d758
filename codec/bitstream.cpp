// Bit stream over a file or a memory block: fields of 1 to 32 bits, most
// significant bit first; reads past the budget or the data give 0 bits.
#include "bitstream.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

constexpr int default_capacity = 1024;
// The write path keeps four bytes in reserve; below eight that reserve would
// not exist, so small requests are rounded up.
constexpr int min_write_capacity = 8;
// A large read budget needs no staging buffer of its size: refills are
// invisible to the reader.
constexpr int max_read_staging = 1 << 16;

int64_t byte_size(int64_t bits)
{
    if (bits <= 0)
        return 0;
    return (bits + 7) / 8;
}

}  // namespace

void wv_bits_refill(bit_file *f)
{
    f->pos = 0;
    f->fill = 0;
    if (f->file)
        f->fill = static_cast<int64_t>(std::fread(f->buffer, 1, static_cast<size_t>(f->capacity), f->file));
}

// Makes room after a completed byte: the file is flushed, memory doubles.
void wv_bits_make_room(bit_file *f)
{
    if (f->file) {
        if (std::fwrite(f->buffer, 1, static_cast<size_t>(f->pos), f->file) != static_cast<size_t>(f->pos))
            f->failed = true;  // reported by bit_close; the bytes go on being counted
        f->pos = 0;
        return;
    }
    if (f->capacity > INT64_MAX / 4) {
        f->failed = true;
        return;
    }
    const int64_t capacity = f->capacity * 2;
    uint8_t *grown = static_cast<uint8_t *>(std::realloc(f->buffer, static_cast<size_t>(capacity)));
    if (!grown) {
        f->failed = true;
        return;
    }
    f->buffer = grown;
    f->capacity = capacity;
}

namespace {

// Memory: reading takes the caller's bytes in place; writing starts a buffer
// that grows as needed.
bool open_memory(bit_file *f, const void *source, int64_t bits)
{
    const int64_t bytes = byte_size(bits);
    if (f->mode == 'R') {
        if (!source || bits <= 0)
            return false;
        // Reading never writes through the buffer.
        f->buffer = static_cast<uint8_t *>(const_cast<void *>(source));
        f->capacity = f->fill = bytes;
        f->bit_count = bits;
        return true;
    }
    if (f->mode != 'W')
        return false;
    int64_t capacity = bytes ? bytes : default_capacity;
    if (capacity < min_write_capacity)
        capacity = min_write_capacity;
    f->buffer = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(capacity)));
    if (!f->buffer)
        return false;
    f->capacity = capacity;
    return true;
}

// A named file, through a staging buffer; the first one is read at once.
bool open_file(bit_file *f, const void *source, const char *mode, int64_t bits)
{
    if (!source)
        return false;
    // The file-open call takes its mode letters in lower case only.
    char file_mode[16];
    size_t i = 0;
    for (; mode[i] && i + 1 < sizeof file_mode; i++) {
        const char c = mode[i];
        file_mode[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    file_mode[i] = '\0';
    f->file = std::fopen(static_cast<const char *>(source), file_mode);
    if (!f->file)
        return false;
    int64_t capacity = bits > 0 ? byte_size(bits) : default_capacity;
    if (f->mode == 'R') {
        if (bits == 0 || capacity > max_read_staging)
            capacity = max_read_staging;
    } else {
        f->mode = 'W';
        if (capacity < min_write_capacity)
            capacity = min_write_capacity;
    }
    f->buffer = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(capacity), 1));
    if (!f->buffer) {
        std::fclose(f->file);
        return false;
    }
    f->capacity = capacity;
    if (f->mode == 'R') {
        f->fill = static_cast<int64_t>(std::fread(f->buffer, 1, static_cast<size_t>(capacity), f->file));
        // Without a budget the whole file is read: a budget only shortens a read.
        f->bit_count = bits != 0 ? bits : wv_unbounded_bits;
    }
    return true;
}

}  // namespace

bit_file *wv_bits_open(const void *source, const char *mode, int64_t bits)
{
    if (!mode || !mode[0])
        return nullptr;
    bit_file *f = static_cast<bit_file *>(std::calloc(1, sizeof(bit_file)));
    if (!f)
        return nullptr;
    f->mode = mode[0] >= 'a' && mode[0] <= 'z' ? static_cast<char>(mode[0] - 'a' + 'A') : mode[0];
    const bool memory = mode[1] == 'm' || mode[1] == 'M';
    if (!(memory ? open_memory(f, source, bits) : open_file(f, source, mode, bits))) {
        std::free(f);
        return nullptr;
    }
    f->pos = 0;
    if (f->mode == 'R') {
        f->bit_pos = 0x80;
        f->cur_byte = f->buffer[0];
    } else {
        f->bit_pos = 8;
        f->cur_byte = 0;
    }
    return f;
}

int64_t wv_bits_close(bit_file *f, void *out)
{
    if (!f)
        return 0;
    int64_t result = 0;
    if (f->mode == 'W') {
        result = f->bit_count;
        if (f->bit_pos != 8 && f->bit_pos != 0) {
            uint8_t byte = static_cast<uint8_t>(f->cur_byte << f->bit_pos);
            if (f->pos < f->capacity)
                f->buffer[f->pos++] = byte;
            else
                f->failed = true;
        }
        if (f->file) {
            // A stream whose bytes did not all reach the file is no stream.
            if (f->pos > 0 &&
                std::fwrite(f->buffer, 1, static_cast<size_t>(f->pos), f->file) != static_cast<size_t>(f->pos))
                f->failed = true;
            if (std::fflush(f->file) != 0 || std::ferror(f->file))
                f->failed = true;
            if (std::fclose(f->file) != 0)
                f->failed = true;
            std::free(f->buffer);
            if (f->failed)
                result = 0;
        } else if (f->failed) {
            // A stream that lost bytes is no stream: report nothing written.
            std::free(f->buffer);
            if (out)
                *static_cast<uint8_t **>(out) = nullptr;
            result = 0;
        } else if (out) {
            *static_cast<uint8_t **>(out) = f->buffer;
        } else {
            std::free(f->buffer);
        }
    } else {
        if (f->file) {
            std::fclose(f->file);
            std::free(f->buffer);
        } else if (out && out == f->buffer) {
            std::free(f->buffer);
        }
    }
    std::free(f);
    return result;
}

extern "C" {

bit_file *bit_open(const void *source, const char *mode, int bits) { return wv_bits_open(source, mode, bits); }

int bit_read(int count, bit_file *f)
{
    if (!f || count <= 0 || f->mode != 'R')
        return 0;
    // Only the last 32 bits of a longer request fit the result; the rest is
    // still consumed.
    while (count > 32) {
        const int n = count - 32 > 32 ? 32 : count - 32;
        wv_bits_get(f, n);
        count -= n;
    }
    return static_cast<int>(wv_bits_get(f, count));
}

int bit_read1(bit_file *f)
{
    if (!f || f->mode != 'R')
        return 0;
    return wv_bits_get1(f);
}

int bit_write(unsigned value, int count, bit_file *f)
{
    if (!f || count <= 0 || f->mode != 'W')
        return 0;
    const int written = count;
    for (; count > 32; count--)
        wv_bits_put(f, 0, 1);  // bits above the value's width are 0
    wv_bits_put(f, value, count);
    return written;
}

int bit_write0(bit_file *f)
{
    if (!f || f->mode != 'W')
        return 0;
    wv_bits_put0(f);
    return 1;
}

int bit_close(bit_file *f, void *out)
{
    if (f && f->mode == 'W' && !f->file && f->bit_count > INT_MAX) {
        // The count cannot be reported, so neither can the buffer's length.
        f->failed = true;
    }
    const int64_t bits = wv_bits_close(f, out);
    return bits > INT_MAX ? 0 : static_cast<int>(bits);
}

}  // extern "C"

// ---- the decoder's read window ----

void wv_bit_reader::open()
{
    // An empty window: no read, not even of 0 bits, may load from it.
    c_ = {f_->buffer, 0, 0, -1};
    start_pos_ = 0;
    first_ = 0;
    if (f_->bit_count <= 0 || f_->pos >= f_->fill)
        return;
    start_pos_ = f_->pos;
    first_ = 7 - (31 - __builtin_clz(f_->bit_pos));  // bits of cur_byte used
    const int64_t bytes = f_->fill - f_->pos;
    const int64_t data = bytes * 8 - first_;
    const int64_t end = first_ + (data < f_->bit_count ? data : f_->bit_count);
    const int64_t loadable = (bytes - 8) * 8;
    c_ = {f_->buffer + start_pos_, first_, end, end < loadable ? end : loadable};
}

void wv_bit_reader::finish()
{
    if (c_.pos != first_) {
        wv_bits_spend(f_, c_.pos - first_);
        f_->pos = start_pos_ + (c_.pos >> 3);
        f_->bit_pos = static_cast<uint8_t>(0x80 >> (c_.pos & 7));
        if (f_->pos >= f_->fill)
            wv_bits_refill(f_);
        f_->cur_byte = f_->buffer[f_->pos];
    }
    if (zeros_) {
        wv_bits_spend(f_, zeros_);
        zeros_ = 0;
    }
    open();
}

wv_bit_reader::taken wv_bit_reader::take_slow(wv_bit_cursor c, int n)
{
    c_ = c;
    uint64_t v = 0;
    while (n > 0) {
        if (c_.pos < c_.end) {
            v = (v << 1) | static_cast<uint64_t>((c_.base[c_.pos >> 3] >> (7 - (c_.pos & 7))) & 1);
            c_.pos++;
            n--;
            continue;
        }
        finish();
        if (c_.pos == c_.end) {
            zeros_ += n;
            v = n >= 64 ? 0 : v << n;
            break;
        }
    }
    return {c_, v};
}
