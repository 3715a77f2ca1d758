// Runs the real zeltool binary in a scratch folder and captures what it prints.
#ifndef ZELTOOL_TESTS_TOOL_RUNNER_H
#define ZELTOOL_TESTS_TOOL_RUNNER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

struct tool_result {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;  // standard output
};

// Runs `prefix` (e.g. a valgrind command) + zeltool + args with cwd as the
// working folder; standard error is discarded.
tool_result run_tool(const std::string &cwd, const std::vector<std::string> &args,
                     const std::vector<std::string> &prefix = {});

// A picture with smooth parts, edges and a little noise, reproducible by seed.
bytes make_picture(int width, int height, unsigned seed);

inline constexpr char banner[] = "\nzeltool 2.6a\n\n";
inline constexpr char usage[] = "-input      [-i]     string (\"\")  -- greyscale channels\n"
                                "-offset     [-ofs]   int    (0)   -- skip bytes of (raw) input\n"
                                "-approx     [-a]     int    (0)   -- use (faster) approximate error estimation\n"
                                "-maxmse     [-mse]   float  (0.0) -- mean square error\n"
                                "-minpsnr    [-psnr]  float  (0.0) -- peak signal-noise ratio\n"
                                "-width      [-w]     int    (512) -- must be a power of 2\n"
                                "-height     [-h]     int    (512) -- must be a power of 2\n"
                                "-maxbits    [-bits]  int    (0)   -- quantitization target\n"
                                "-ycbcr      [-y]     int    (0)   -- enable RGB -> YCbCr conversion\n"
                                "-output     [-o]     string (\"\")  -- greyscale raw or zel\n"
                                "-decompress [-d]     string (\"\")  -- decompress to output\n"
                                "-decompbits [-db]    int    (0)   -- bits to use for decompression\n"
                                "-decompred  [-dr]    int    (0)   -- size reduction (halve dimensions x times)\n"
                                "\n";

// A test with its own scratch folder.
class scratch_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    void write(const std::string &name, const bytes &data) const;
    bytes read(const std::string &name) const;
    bool exists(const std::string &name) const;
    // Files of the folder other than the given ones.
    std::vector<std::string> other_files(const std::vector<std::string> &known) const;
    tool_result run(const std::vector<std::string> &args) const { return run_tool(dir_, args); }

    std::string dir_;
};

#endif
