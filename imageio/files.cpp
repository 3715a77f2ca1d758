// Whole files in and out, for the programs that read a picture by name and
// have no limits or standard streams of their own to mind.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "zel_imageio/imageio.h"

namespace imageio {

namespace {

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

[[noreturn]] void fail(const std::string &path, const char *what, int err)
{
    throw Error(printable(path) + ": " + what + ": " + std::strerror(err));
}

}  // namespace

std::vector<uint8_t> read_file(const std::string &path)
{
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f)
        fail(path, "cannot open", errno);
    std::vector<uint8_t> data;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0)
        data.insert(data.end(), buf, buf + n);
    if (std::ferror(f.get()))
        fail(path, "cannot read", errno ? errno : EIO);
    return data;
}

void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
    if (!f)
        fail(path, "cannot write", errno);
    if (std::fwrite(data.data(), 1, data.size(), f.get()) != data.size() || std::fflush(f.get()) != 0)
        fail(path, "cannot write", errno ? errno : EIO);
    std::FILE *raw = f.release();
    if (std::fclose(raw) != 0)
        fail(path, "cannot write", errno);
}

}  // namespace imageio
