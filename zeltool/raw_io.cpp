/*
 * Moves 8-bit samples between headerless files and 16-bit planes. Reading pads each side to a
 * power of two by repeating the edge samples; writing clamps the samples and leaves the padding
 * out. Reader and callers must agree on the row pitch, which is padded_size(width) for a plane
 * read here. Failures come back as null or false, and the callers print the messages and discard
 * unfinished outputs.
 */
#include "raw_io.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>

#include "wavelet.h"

plane_ptr new_plane(std::size_t samples)
{
    if (samples > SIZE_MAX / sizeof(int16_t))
        return nullptr;
    const std::size_t bytes = samples * sizeof(int16_t);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Touching a large plane 4 KiB at a time for the first time costs more
    // than reading it; whole huge pages are asked for (advice only).
    constexpr std::size_t huge = std::size_t(2) << 20;
    // 2 MiB is reached at 1024 x 1024 samples. Memory from posix_memalign is released with free,
    // so plane_free serves both branches.
    if (bytes >= huge) {
        void *p = nullptr;
        if (posix_memalign(&p, huge, bytes) != 0)
            return nullptr;
        // The length is rounded down to whole huge pages: of 5 MiB, the first 4 are advised.
        madvise(p, bytes / huge * huge, MADV_HUGEPAGE);
        return plane_ptr(static_cast<int16_t *>(p));
    }
#endif
    return plane_ptr(static_cast<int16_t *>(std::malloc(bytes)));
}

bool same_file(const std::string &a, const std::string &b)
{
    if (a == b)
        return true;
    struct stat sa, sb;
    // stat follows links, so a symbolic or hard link counts as the same file. A name that does not
    // exist yet differs from every other name.
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The n - 1 keeps exact powers as they are: 512 stays 512, while 513 becomes 1024.
int padded_size(int n) { return 1 << wv_log2i(n - 1); }

namespace {

struct file_closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

}  // namespace

void discard_output(const std::string &name)
{
    struct stat st;
    if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        std::remove(name.c_str());
}

plane_ptr read_raw_channel(const char *name, int offset, int width, int height, read_failure *why)
{
    read_failure unused;
    if (!why)
        why = &unused;
    *why = read_failure::file;
    // These limits also bound the plane: at most 32768 x 32768, or 2^30 samples.
    if (!name || width < 1 || width > max_side || height < 1 || height > max_side || offset < 0)
        return nullptr;
    file_ptr f(std::fopen(name, "rb"));
    if (!f)
        return nullptr;

    const std::size_t pw = static_cast<std::size_t>(padded_size(width));
    const std::size_t ph = static_cast<std::size_t>(padded_size(height));
    plane_ptr plane = new_plane(pw * ph);
    std::vector<unsigned char> row;
    try {
        row.resize(static_cast<std::size_t>(width));
    } catch (const std::bad_alloc &) {
        // Dropping the plane lets the one check below report both kinds of exhausted memory.
        plane.reset();
    }
    if (!plane) {
        *why = read_failure::memory;
        return nullptr;
    }

    // Seeking past the end can succeed; the short read below then refuses the file.
    if (std::fseek(f.get(), offset, SEEK_SET) != 0)
        return nullptr;
    for (int y = 0; y < height; y++) {
        // A short file is refused as a whole, never used in part.
        if (std::fread(row.data(), 1, row.size(), f.get()) != row.size())
            return nullptr;
        int16_t *out = plane.get() + static_cast<std::size_t>(y) * pw;
        for (int x = 0; x < width; x++)
            out[x] = row[static_cast<std::size_t>(x)];
        // A width of 300 gives a pitch of 512, so columns 300 to 511 repeat column 299.
        for (std::size_t x = static_cast<std::size_t>(width); x < pw; x++)
            out[x] = out[width - 1];
    }
    const int16_t *last = plane.get() + static_cast<std::size_t>(height - 1) * pw;
    // The last row is already padded to the right, so copying it whole fills the corner too.
    for (std::size_t y = static_cast<std::size_t>(height); y < ph; y++)
        std::copy(last, last + pw, plane.get() + y * pw);
    *why = read_failure::none;
    return plane;
}

bool write_raw_channel(const char *name, const int16_t *plane, int pitch, int width, int height)
{
    file_ptr f(std::fopen(name, "wb"));
    if (!f)
        return false;
    // An empty picture leaves an empty file, and the division by w below never sees zero.
    if (width <= 0 || height <= 0)
        return std::fclose(f.release()) == 0;
    // Rows leave in chunks of about 256 KiB: a write per 4 KiB costs more
    // than the clamping.
    const std::size_t w = static_cast<std::size_t>(width);
    // A width of 512 gives 512 rows a chunk; a row longer than 256 KiB still goes out alone.
    const std::size_t rows = std::max<std::size_t>(1, (std::size_t(1) << 18) / w);
    std::vector<unsigned char> chunk(rows * w);
    for (int y = 0; y < height;) {
        const std::size_t take = std::min<std::size_t>(rows, static_cast<std::size_t>(height - y));
        for (std::size_t r = 0; r < take; r++, y++) {
            const int16_t *in = plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(pitch);
            unsigned char *out = chunk.data() + r * w;
            for (std::size_t x = 0; x < w; x++) {
                const int v = in[x];
                // Without the clamp the cast would wrap, turning 260 into 4.
                out[x] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
        if (std::fwrite(chunk.data(), 1, take * w, f.get()) != take * w)
            return false;
    }
    // Buffered bytes may fail to reach the file until it is closed, so this result counts. The
    // release keeps file_ptr from closing it twice.
    return std::fclose(f.release()) == 0;
}

raw_output_names::raw_output_names(const std::string &pattern)
{
    std::size_t dot = pattern.rfind('.');
    if (dot == std::string::npos) {
        base_ = pattern;
    } else {
        base_ = pattern.substr(0, dot);
        extension_ = pattern.substr(dot + 1);
    }
}

// The dot is added even without an extension, so "out" gives "out0.".
std::string raw_output_names::name(int channel) const { return base_ + std::to_string(channel) + "." + extension_; }
