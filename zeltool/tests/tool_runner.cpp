/*
 * Runs the tool as a child process, collects its standard output through a pipe and returns it
 * with the exit status. Around that it gives each test a temporary folder: SetUp creates it, the
 * file helpers and the child work inside it, and TearDown deletes it with its contents. The
 * folder's path is the state they share, and it stays empty if the creation failed. Test pictures
 * are computed from a seed, so a failing case can be repeated exactly.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

tool_result run_tool(const std::string &cwd, const std::vector<std::string> &args,
                     const std::vector<std::string> &prefix)
{
    std::vector<std::string> all(prefix);
    all.push_back(ZELTOOL_PATH);
    all.insert(all.end(), args.begin(), args.end());
    // These pointers lead into the strings of all, which must not change from here on.
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    tool_result result;
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0)
        return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fd[1], 1);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        close(pipe_fd[0]);
        close(pipe_fd[1]);
        // _exit skips the clean-up handlers and buffers inherited from the test process. A failed
        // chdir or exec shows up as status 127.
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // While the parent holds this end open, the read loop below never sees the end of the output.
    close(pipe_fd[1]);
    char buffer[4096];
    ssize_t n;
    // Reading comes before waiting, as a child facing a full pipe would block and never exit.
    while ((n = ::read(pipe_fd[0], buffer, sizeof buffer)) > 0)
        result.out.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fd[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

bytes make_picture(int width, int height, unsigned seed)
{
    bytes b(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    unsigned state = seed * 2654435761u + 1;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            state = state * 1664525u + 1013904223u;
            double v = 128 + 60 * std::sin((x + seed) / 5.0) + 40 * std::cos(y / 7.0);
            if ((x / 8 + y / 8 + seed) % 3 == 0)
                v = 255 - v / 2;  // blocks with hard edges
            // The top four bits give 0 to 15, so the noise lies between -8 and 7.
            v += static_cast<int>(state >> 28) - 8;
            b[static_cast<std::size_t>(y) * width + x] = static_cast<uint8_t>(std::clamp(static_cast<int>(v), 0, 255));
        }
    return b;
}

void scratch_test::SetUp()
{
    std::string templ = (std::filesystem::temp_directory_path() / "zeltool-test-XXXXXX").string();
    // mkdtemp fills in the name in place, so the path is taken over afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
}

void scratch_test::TearDown()
{
    if (!dir_.empty())
        std::filesystem::remove_all(dir_);
}

void scratch_test::write(const std::string &name, const bytes &data) const
{
    std::ofstream f(path(name), std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

bytes scratch_test::read(const std::string &name) const
{
    // A file that cannot be opened yields no bytes, just like an empty one.
    std::ifstream f(path(name), std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool scratch_test::exists(const std::string &name) const { return std::filesystem::exists(path(name)); }

std::vector<std::string> scratch_test::other_files(const std::vector<std::string> &known) const
{
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::directory_iterator(dir_)) {
        std::string name = e.path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end())
            found.push_back(name);
    }
    // The directory is listed in no fixed order.
    std::sort(found.begin(), found.end());
    return found;
}
