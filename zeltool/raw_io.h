// Raw channel files: headerless 8-bit grey rows, optionally behind a foreign header.
#ifndef ZELTOOL_RAW_IO_H
#define ZELTOOL_RAW_IO_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

// Largest side a ZEL stream can describe.
constexpr int max_side = 32768;

// Padded size of a side: the smallest power of two not below n.
int padded_size(int n);

// A plane of samples; large ones in huge pages where the system has them.
struct plane_free {
    void operator()(int16_t *p) const { std::free(p); }
};
using plane_ptr = std::unique_ptr<int16_t[], plane_free>;
// Null when memory is exhausted; the samples are not initialised.
plane_ptr new_plane(std::size_t samples);

// Why a raw channel could not be read.
enum class read_failure { none, file, memory };

// Reads width x height samples after `offset` bytes into a padded plane
// (pitch padded_size(width)), repeating the last column to the right and the
// last row downwards. Null when the file cannot be opened or holds fewer than
// offset + width * height bytes, for a negative offset, for a side outside
// 1..max_side (why: file), or when memory is exhausted (why: memory).
plane_ptr read_raw_channel(const char *name, int offset, int width, int height, read_failure *why = nullptr);

// Whether two names lead to the same file (the same name, or the same file
// through another path).
bool same_file(const std::string &a, const std::string &b);

// Removes an output that could not be finished, if it is a plain file (never
// a device such as /dev/full).
void discard_output(const std::string &name);

// Writes the top-left width x height samples of a plane with the given pitch,
// clamped to 0..255. False when the file cannot be created or written.
bool write_raw_channel(const char *name, const int16_t *plane, int pitch, int width, int height);

// Names of decoded channel files: "out.raw" gives out0.raw, out1.raw, ...;
// the split at the last dot is purely textual.
class raw_output_names {
public:
    explicit raw_output_names(const std::string &pattern);
    std::string name(int channel) const;

private:
    std::string base_;
    std::string extension_;
};

#endif
