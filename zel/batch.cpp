// encode and decode over one or many files: outputs planned up front, files
// converted in parallel, one progress line over them all, every failure named
// and the others still done.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common.h"
#include "runs.h"
#include "search.h"
#include "zel.h"

namespace zel {

namespace {

struct Task {
    std::string in, out;  // out "" = decided once the input is read (decode)
};

std::string shown(const std::string &path)
{
    return path == "-" ? "standard input" : path;
}

std::string base_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string replace_extension(const std::string &path, const std::string &ext)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
        return path.substr(0, dot) + ext;
    return path + ext;
}

// Output names, or a usage error for a combination that cannot work.
std::vector<Task> plan(const Options &opts, const char *ext)
{
    const std::string &o = opts.output;
    const bool to_dir = !o.empty() && o != "-" && (o.back() == '/' || is_directory(o));
    if (to_dir && !is_directory(o))
        ::mkdir(o.c_str(), 0777);  // one level, as asked for; a failure shows on each file
    if (opts.inputs.size() > 1 && !o.empty() && !to_dir)
        throw UsageError{"several inputs need -o DIR/ (a directory) or no -o"};
    size_t to_stdout = 0;
    for (const std::string &in : opts.inputs)
        to_stdout += o == "-" || (o.empty() && in == "-");
    if (to_stdout > 1)
        throw UsageError{"only one output can go to standard output"};
    if (to_stdout && isatty(1))
        throw UsageError{"standard output is a terminal; redirect it or name an output with -o"};
    std::vector<Task> tasks;
    for (const std::string &in : opts.inputs) {
        Task t{in, ""};
        if (o == "-" || (o.empty() && in == "-"))
            t.out = "-";
        else if (to_dir) {
            if (in == "-")
                throw UsageError{"standard input needs an output name (-o FILE or -o -)"};
            t.out = o + (o.back() == '/' ? "" : "/") + (ext ? replace_extension(base_name(in), ext) : "");
        } else if (!o.empty()) {
            t.out = o;
        } else if (ext) {
            t.out = replace_extension(in, ext);
        }
        tasks.push_back(t);
    }
    return tasks;
}

// The progress of every file, shown as one line.
struct Meter {
    std::mutex lock;
    std::vector<double> done;
    std::atomic<int> finished{0};
    std::string single;

    explicit Meter(size_t n, const std::string &label) : done(n, 0.0), single(label) {}

    void update(size_t i, double f)
    {
        double total;
        {
            std::lock_guard<std::mutex> g(lock);
            done[i] = f;
            total = 0;
            for (double d : done)
                total += d;
        }
        const size_t n = done.size();
        const std::string label = n == 1 ? single
                                         : std::to_string(finished.load()) + "/" +
                                               std::to_string(n) + " files";
        progress_show(total / static_cast<double>(n), label);
    }
};

// Runs work(i) for every task on `workers` threads; returns the failures.
template <class F>
int run_all(size_t n, int workers, F work)
{
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    auto loop = [&] {
        for (size_t i; (i = next++) < n;) {
            try {
                work(i);
            } catch (const Error &e) {
                error_line(e.what());
                failed++;
            } catch (const std::bad_alloc &) {
                error_line("out of memory");
                failed++;
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < workers; t++)
        pool.emplace_back(loop);
    loop();
    for (std::thread &t : pool)
        t.join();
    progress_clear();
    return failed.load();
}

int worker_count(const Options &opts, size_t files, int *threads_each)
{
    const int cores = opts.jobs > 0 ? opts.jobs
                                    : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    const int workers = static_cast<int>(std::min<size_t>(static_cast<size_t>(cores), files));
    *threads_each = std::max(1, cores / std::max(workers, 1));
    return std::max(workers, 1);
}

void check_not_input(const Task &t)
{
    if (t.out != "-" && t.in != "-" && (t.in == t.out || same_file(t.in, t.out)))
        throw Error(t.in + ": the input is also the output; choose another -o");
}

void tell_dropped(const std::string &name, const ReadNotes &notes)
{
    if (!notes.dropped.empty()) {
        std::string list;
        for (size_t i = 0; i < notes.dropped.size(); i++)
            list += (i ? ", " : "") + notes.dropped[i];
        warn(name + ": " + list + " dropped (a ZEL stream cannot hold them)");
    }
    if (notes.reduced16)
        warn(name + ": 16-bit samples reduced to 8 bits with rounding");
    if (notes.rescaled)
        note(name + ": samples scaled to 0..255 from the file's maximum value");
}

// Rec. 601 luma in integers, as the project's grey test pictures are made.
void to_grey(Image &img)
{
    const int c = img.channels, out_c = c - 2;
    const size_t n = static_cast<size_t>(img.width) * img.height;
    std::vector<uint8_t> grey(n * static_cast<size_t>(out_c));
    for (size_t i = 0; i < n; i++) {
        const uint8_t *p = img.pixels.data() + i * static_cast<size_t>(c);
        uint8_t *q = grey.data() + i * static_cast<size_t>(out_c);
        q[0] = static_cast<uint8_t>((299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000);
        for (int k = 3; k < c; k++)
            q[k - 2] = p[k];
    }
    img.pixels.swap(grey);
    img.channels = out_c;
    img.colour = false;
}

std::string describe(const Image &img)
{
    return std::to_string(img.width) + " x " + std::to_string(img.height) + " x " +
           std::to_string(img.channels);
}


std::string fixed(double v, int digits)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

}  // namespace

int run_encode(const Options &opts)
{
    const std::vector<Task> tasks = plan(opts, ".zel");
    int threads = 1;
    const int workers = worker_count(opts, tasks.size(), &threads);
    Meter meter(tasks.size(), tasks.size() == 1 ? base_name(shown(tasks[0].in)) : "");
    const int failed = run_all(tasks.size(), workers, [&](size_t i) {
        const Task &t = tasks[i];
        const std::string name = shown(t.in);
        check_not_input(t);
        const std::vector<uint8_t> data = read_input(t.in, opts.max_pixels);
        ReadNotes notes;
        Image img = read_image(data, name, opts.max_pixels, &notes);
        tell_dropped(name, notes);
        if (opts.grey) {
            if (img.colour && img.channels >= 3)
                to_grey(img);
            else
                note(name + ": already grey");
        }
        const EncodeResult r = encode_picture(img, opts, name, threads,
                                              verbosity() == Verbosity::verbose,
                                              [&](double f) { meter.update(i, f); });
        write_output(t.out, r.stream);
        meter.finished++;
        meter.update(i, 1.0);
        const double bpp = 8.0 * static_cast<double>(r.stream.size()) /
                           (static_cast<double>(img.width) * img.height);
        std::string what = name + ": " + notes.format + " " + describe(img) + " -> " +
                           (t.out == "-" ? "standard output" : t.out) + ": " +
                           std::to_string(r.stream.size()) + " bytes, " + fixed(bpp, 3) + " bpp";
        if (r.mse >= 0)
            what += ", PSNR " + (r.mse > 0 ? fixed(psnr_of_mse(r.mse), 2) + " dB" : std::string("inf (lossless)"));
        if (r.tries > 1)
            what += " (" + std::to_string(r.tries) + " tries)";
        note(what);
    });
    return failed ? 1 : 0;
}

int run_decode(const Options &opts)
{
    bool piped = opts.output == "-";
    for (const std::string &in : opts.inputs)
        piped |= opts.output.empty() && in == "-";
    if (piped && opts.format.empty())
        throw UsageError{"writing to standard output needs --format (png, pgm, ppm, pnm, pam or tiff)"};
    if (!opts.output.empty() && opts.output != "-" && opts.output.back() != '/' &&
        !is_directory(opts.output) && opts.format.empty() && format_of_name(opts.output).empty())
        throw UsageError{opts.output + ": unknown output format; name it .png, .pgm, .ppm, .pnm, "
                                       ".pam or .tiff, or give --format"};
    std::vector<Task> tasks = plan(opts, nullptr);
    const bool default_names = opts.output.empty() || (opts.output != "-" && tasks.size() >= 1 &&
                                                       (opts.output.back() == '/' || is_directory(opts.output)));
    int threads = 1;
    const int workers = worker_count(opts, tasks.size(), &threads);
    Meter meter(tasks.size(), tasks.size() == 1 ? base_name(shown(tasks[0].in)) : "");
    const int failed = run_all(tasks.size(), workers, [&](size_t i) {
        Task t = tasks[i];
        const std::string name = shown(t.in);
        const std::vector<uint8_t> data = read_input(t.in, opts.max_pixels);
        zel_info info;
        const zel_status hs = zel_read_info(data.data(), data.size(), &info);
        if (hs == ZEL_NEED_MORE_DATA)
            throw Error(name + ": the ZEL file ends inside its header");
        if (hs != ZEL_OK)
            throw Error(name + ": not a ZEL file");
        std::string format = opts.format;
        if (t.out != "-" && (default_names || t.out.empty())) {
            if (format.empty())
                format = info.channels > 4 ? "tiff" : "png";
            const std::string ext = "." + format;
            const std::string file = replace_extension(opts.output.empty() ? t.in : base_name(t.in), ext);
            t.out = opts.output.empty() ? file
                                        : opts.output + (opts.output.back() == '/' ? "" : "/") + file;
        } else if (format.empty()) {
            format = format_of_name(t.out);
        }
        check_not_input(t);
        meter.update(i, 0.1);
        zel_decode_options dopt;
        zel_decode_options_init(&dopt);
        dopt.max_bits = opts.decode_bits;
        dopt.reduction = opts.reduce;
        dopt.max_samples = opts.max_pixels;
        zel_picture pic;
        const zel_status s = zel_decode(data.data(), data.size(), &dopt, &pic);
        if (s == ZEL_TOO_LARGE) {
            const int a = std::clamp(opts.reduce, 0, std::max(info.levels - 1, 0));
            throw Error(name + ": " + std::to_string(info.padded_width >> a) + " x " +
                        std::to_string(info.padded_height >> a) + " x " +
                        std::to_string(info.channels) + " decoded samples, above the limit of " +
                        std::to_string(opts.max_pixels) + " (--max-pixels)");
        }
        if (s != ZEL_OK)
            throw Error(name + ": " + zel_status_text(s));
        Image img = image_of_decoded(pic, info);
        meter.update(i, 0.7);
        const std::vector<uint8_t> out = write_image(img, format, t.out == "-" ? "standard output" : t.out);
        write_output(t.out, out);
        meter.finished++;
        meter.update(i, 1.0);
        note(name + ": " + describe(img) + " -> " + (t.out == "-" ? "standard output" : t.out) +
             " (" + format + ", " + std::to_string(out.size()) + " bytes)");
    });
    return failed ? 1 : 0;
}

}  // namespace zel
