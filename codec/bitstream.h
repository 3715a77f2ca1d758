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

#endif
