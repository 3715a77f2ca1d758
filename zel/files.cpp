// Reading inputs whole and writing outputs through a temporary file beside
// the target, renamed into place only once complete.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"

namespace zel {

namespace {

std::string reason()
{
    return std::strerror(errno);
}

// Appends to out until read returns 0, so it also serves pipes, whose length is not known
// beforehand. The descriptor stays open, on a throw too; closing it is the caller's job.
void read_all(int fd, const std::string &name, std::vector<uint8_t> &out)
{
    uint8_t buf[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Error(name + ": cannot read: " + reason());
        }
        if (n == 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
}

// One write may take fewer bytes than asked, so p and n advance by what was accepted until nothing
// is left. When this returns false, errno still holds the cause, which the callers read through
// reason().
bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

bool is_directory(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool same_file(const std::string &a, const std::string &b)
{
    if (a == "-" || b == "-")
        return false;
    struct stat sa, sb;
    // Device and inode together identify a file, so two spellings or links of one file match. If
    // either path cannot be examined, for instance an output not yet created, the answer is false.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::vector<uint8_t> read_input(const std::string &path)
{
    std::vector<uint8_t> data;
    if (path == "-") {
        read_all(0, "standard input", data);
        return data;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Error(path + ": cannot open: " + reason());
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw Error(path + ": is a directory, not a picture");
    }
    // The descriptor is a plain int without a destructor, so a throw from read_all has to close it
    // here.
    try {
        if (S_ISREG(st.st_mode))
            data.reserve(static_cast<size_t>(st.st_size));
        read_all(fd, path, data);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return data;
}

void write_output(const std::string &path, const std::vector<uint8_t> &data)
{
    if (path == "-") {
        if (!write_all(1, data.data(), data.size()))
            throw Error("standard output: cannot write: " + reason());
        return;
    }
    if (is_directory(path))
        throw Error(path + ": is a directory");
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // "out/a.png" gives "out/.a.png.XXXXXX". Staying in the target's directory keeps both names on
    // one file system, which rename needs.
    std::string temp = (slash == std::string::npos ? std::string() : dir) + "." + base + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        throw Error(path + ": cannot write in " + dir + ": " + reason());
    temp = name.data();
    // mkstemp creates the file for its owner alone; this gives it the mode an ordinary new file
    // would get, e.g. 0666 & ~022 = 0644. The mask can be read only by setting it, hence two
    // calls.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    bool ok = write_all(fd, data.data(), data.size());
    // Taken before close and unlink, either of which could overwrite errno.
    const std::string why = ok ? std::string() : reason();
    if (::close(fd) != 0 && ok) {
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        throw Error(path + ": cannot write: " + (why.empty() ? reason() : why));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string r = reason();
        ::unlink(temp.c_str());
        throw Error(path + ": cannot write: " + r);
    }
}

}  // namespace zel
