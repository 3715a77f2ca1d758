// Reading inputs within a bound, and writing outputs as a careful tool does:
// a regular file is replaced only once its new bytes are safely on disk,
// anything else (a device, a FIFO, a socket) is written in place.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common.h"

namespace zel {

namespace {

std::string reason() { return std::strerror(errno); }

// Read once before main, while no other thread can create files: umask()
// can only be read by setting it.
const mode_t process_umask = [] {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}();

// ---------------------------------------------------------------- temporary files

// Temporary files being written, for the signal handler to remove.  Fixed
// storage: the handler may only read memory that nobody frees.
constexpr int temp_slots = 256;
std::atomic<int> temp_state[temp_slots];  // 0 free, 1 being filled, 2 live
char temp_names[temp_slots][PATH_MAX];

extern "C" void on_fatal_signal(int sig)
{
    for (int i = 0; i < temp_slots; i++)
        if (temp_state[i].load() == 2)
            ::unlink(temp_names[i]);
    ::_exit(128 + sig);
}

void install_handlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old;
            if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
                continue;  // started with it ignored (nohup, a background job): keep that
            struct sigaction sa;
            std::memset(&sa, 0, sizeof sa);
            sa.sa_handler = on_fatal_signal;
            sigemptyset(&sa.sa_mask);
            ::sigaction(sig, &sa, nullptr);
        }
    });
}

// Holds a temporary file's name for the handler while it exists.
class TempGuard {
public:
    explicit TempGuard(const std::string &name)
    {
        if (name.size() >= PATH_MAX)
            return;
        for (int i = 0; i < temp_slots; i++) {
            int expected = 0;
            if (temp_state[i].compare_exchange_strong(expected, 1)) {
                std::memcpy(temp_names[i], name.c_str(), name.size() + 1);
                temp_state[i].store(2);
                slot = i;
                return;
            }
        }
    }
    ~TempGuard()
    {
        if (slot >= 0)
            temp_state[slot].store(0);
    }
    TempGuard(const TempGuard &) = delete;
    TempGuard &operator=(const TempGuard &) = delete;

private:
    int slot = -1;
};

// ---------------------------------------------------------------- reading

// Reads up to `limit` bytes more; false when the data goes on past it.
bool read_some(int fd, const std::string &name, std::vector<uint8_t> &out, uint64_t limit)
{
    uint8_t buf[1 << 16];
    uint64_t got = 0;
    while (got < limit) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - got));
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Error(name + ": cannot read: " + reason());
        }
        if (n == 0)
            return true;
        out.insert(out.end(), buf, buf + n);
        got += static_cast<uint64_t>(n);
    }
    // At the limit: one more byte tells whether there is more.
    uint8_t probe;
    ssize_t n;
    while ((n = ::read(fd, &probe, 1)) < 0 && errno == EINTR) {
    }
    if (n < 0)
        throw Error(name + ": cannot read: " + reason());
    if (n == 0)
        return true;
    out.push_back(probe);
    return false;
}

[[noreturn]] void too_long(const std::string &name, uint64_t limit, int64_t max_samples)
{
    const std::string within =
        max_samples < INT64_MAX ? " (at most " + std::to_string(max_samples) + " samples, --max-pixels)" : "";
    throw Error(name + ": longer than " + std::to_string(limit) +
                " bytes, more than any such file takes for the picture it can hold" + within + "; not read further");
}

std::vector<uint8_t> read_bounded(int fd, const std::string &name, const struct stat &st, int64_t max_samples)
{
    // The first bytes tell the format and so how long a file of it can be.
    std::vector<uint8_t> data;
    constexpr uint64_t head = 4096;
    if (read_some(fd, name, data, head))
        return data;
    const uint64_t limit = input_limit(data, name, max_samples);
    if (S_ISREG(st.st_mode)) {
        if (static_cast<uint64_t>(st.st_size) > limit)
            too_long(name, limit, max_samples);
        data.reserve(static_cast<size_t>(st.st_size));
    }
    if (data.size() > limit || !read_some(fd, name, data, limit - data.size()))
        too_long(name, limit, max_samples);
    return data;
}

// ---------------------------------------------------------------- writing

// Test seam: ZEL_TEST_SLOW_WRITE=MS sleeps MS milliseconds before each 4 KiB
// of a temporary file, so that a test can interrupt a write.
int slow_write_ms()
{
    static const int ms = [] {
        const char *v = std::getenv("ZEL_TEST_SLOW_WRITE");
        return v ? std::atoi(v) : 0;
    }();
    return ms;
}

bool write_all(int fd, const uint8_t *p, size_t n, bool seam = false)
{
    const int pause = seam ? slow_write_ms() : 0;
    while (n > 0) {
        size_t piece = n;
        if (pause > 0) {
            ::usleep(static_cast<useconds_t>(pause) * 1000);
            piece = std::min<size_t>(n, 4096);
        }
        const ssize_t w = ::write(fd, p, piece);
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

std::string parent_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a chain of symbolic links ends at, existing or not.
std::string link_target(const std::string &path)
{
    std::string p = path;
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return p;
        std::vector<char> buf(PATH_MAX);
        const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size() - 1);
        if (n < 0)
            return p;
        const std::string to(buf.data(), static_cast<size_t>(n));
        p = to[0] == '/' ? to : parent_of(p) + "/" + to;
    }
    errno = ELOOP;
    throw Error(path + ": cannot write: " + reason());
}

// /dev/stdout, /dev/fd/3 and the like: the descriptor we already hold.
int own_descriptor(const std::string &path)
{
    if (path == "/dev/stdout")
        return 1;
    if (path == "/dev/stderr")
        return 2;
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t n = std::strlen(prefix);
        if (path.compare(0, n, prefix) == 0 && path.size() > n && path.size() < n + 8 &&
            path.find_first_not_of("0123456789", n) == std::string::npos) {
            const int fd = std::atoi(path.c_str() + n);
            return ::fcntl(fd, F_GETFD) >= 0 ? fd : -1;
        }
    }
    return -1;
}

void write_in_place(const std::string &path, const struct stat &st, Bytes head, Bytes tail)
{
    int fd;
    if (S_ISSOCK(st.st_mode)) {
        sockaddr_un addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) {
            errno = ENAMETOOLONG;
            throw Error(path + ": cannot write: " + reason());
        }
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            fd = -1;
        }
    } else {
        fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0)
        throw Error(path + ": cannot open for writing: " + reason());
    bool ok = write_all(fd, head.data, head.size) && write_all(fd, tail.data, tail.size);
    std::string why = ok ? std::string() : reason();
    if (::close(fd) != 0 && ok) {
        ok = false;
        why = reason();
    }
    if (!ok)
        throw Error(path + ": cannot write: " + why);
}

void replace_file(const std::string &shown, const std::string &target, const struct stat *old, Bytes head, Bytes tail)
{
    const std::string dir = parent_of(target);
    const size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // Short enough beside any name the folder can hold.
    std::string temp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." +
                       base.substr(0, 200) + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    // A signal between making the file and registering it would leave it behind.
    install_handlers();
    sigset_t fatal, before;
    sigemptyset(&fatal);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&fatal, sig);
    pthread_sigmask(SIG_BLOCK, &fatal, &before);
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    const int made = errno;
    std::unique_ptr<TempGuard> guard;
    if (fd >= 0)
        guard = std::make_unique<TempGuard>(name.data());
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = made;
    if (fd < 0)
        throw Error(shown + ": cannot write in " + dir + ": " + reason());
    temp = name.data();
    auto fail = [&](const std::string &why) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw Error(shown + ": cannot write: " + why);
    };
    if (old) {
        // Keep the owner where we may (root replacing a user's file), then the mode.
        if (::fchown(fd, old->st_uid, old->st_gid) != 0) {
        }
        if (::fchmod(fd, old->st_mode & 07777) != 0)
            fail(reason());
    } else if (::fchmod(fd, 0666 & ~process_umask) != 0) {
        fail(reason());
    }
    if (!write_all(fd, head.data, head.size, true) || !write_all(fd, tail.data, tail.size, true) || ::fsync(fd) != 0)
        fail(reason());
    if (::close(fd) != 0) {
        const std::string why = reason();
        ::unlink(temp.c_str());
        throw Error(shown + ": cannot write: " + why);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const std::string why = reason();
        ::unlink(temp.c_str());
        throw Error(shown + ": cannot write: " + why);
    }
    // The new name is durable only once its folder is.
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        ::fsync(d);
        ::close(d);
    }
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

std::vector<uint8_t> read_input(const std::string &path, int64_t max_samples)
{
    if (path == "-") {
        struct stat st;
        if (::fstat(0, &st) != 0)
            throw Error("standard input: cannot read: " + reason());
        return read_bounded(0, "standard input", st, max_samples);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw Error(path + ": cannot open: " + reason());
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const std::string why = reason();
        ::close(fd);
        throw Error(path + ": cannot read: " + why);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw Error(path + ": is a directory, not a picture");
    }
    try {
        std::vector<uint8_t> data = read_bounded(fd, path, st, max_samples);
        ::close(fd);
        return data;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

void write_output(const std::string &path, const std::vector<uint8_t> &data)
{
    write_output(path, {data.data(), data.size()}, {nullptr, 0});
}

void write_output(const std::string &path, Bytes head, Bytes tail)
{
    const int own = path == "-" ? 1 : own_descriptor(path);
    if (own >= 0) {
        if (!write_all(own, head.data, head.size) || !write_all(own, tail.data, tail.size))
            throw Error((path == "-" ? std::string("standard output") : path) + ": cannot write: " + reason());
        return;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            throw Error(path + ": is a directory");
        if (!S_ISREG(st.st_mode)) {
            write_in_place(path, st, head, tail);
            return;
        }
        replace_file(path, link_target(path), &st, head, tail);
        return;
    }
    if (errno != ENOENT)
        throw Error(path + ": cannot write: " + reason());
    // A new file, or the missing target of a dangling link.
    replace_file(path, link_target(path), nullptr, head, tail);
}

}  // namespace zel
