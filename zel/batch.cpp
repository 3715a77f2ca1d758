// encode and decode over one or many files: outputs planned up front, files
// converted in parallel, one progress line over them all, every failure named
// and the others still done.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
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

namespace fs = std::filesystem;

// Turns a command line's inputs into finished outputs in two stages. First plan settles every
// output name and refuses the run when one clashes, before any conversion starts. Then run_all
// hands out the tasks by index to a pool of threads, where the lambda of run_encode or run_decode
// reads, converts and writes one file. The tasks no longer change by then, so the threads read
// them without a lock; what they change together is the Meter and the counters of run_all. An
// Error in one task is printed and counted while the others go on, and a failed task makes the
// result 1.
struct Task {
    std::string in, out;
    std::string format;  // decode: the output's format
};

std::string shown(const std::string &path) { return path == "-" ? "standard input" : path; }

std::string base_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string replace_extension(const std::string &path, const std::string &ext)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // In a path with a folder, the dot must lie past the first character of the file name. In
    // dir/photo.png the slash is at 3 and the dot at 9, giving dir/photo.zel; in a.b/photo the dot
    // belongs to the folder, so the extension is appended: a.b/photo.zel.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
        return path.substr(0, dot) + ext;
    return path + ext;
}

fs::path absolute_path(const std::string &path)
{
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    // Folds "." and ".." by text alone, which also works for an output that does not exist yet.
    // Symbolic links are not resolved, which is why plan compares device and inode numbers too.
    return (ec ? fs::path(path) : p).lexically_normal();
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow a link, so a symbolic link whose target is gone still counts as
    // existing.
    return ::lstat(path.c_str(), &st) == 0;
}

// A ZEL input's default output format: PNG up to 4 channels, TIFF above.
// Only the header of a regular file is read (a pipe's bytes would be gone);
// a file that is no ZEL stream fails at its turn.
std::string default_decode_format(const std::string &in)
{
    uint8_t head[16];
    size_t n = 0;
    struct stat st;
    if (::stat(in.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "png";
    if (FILE *f = std::fopen(in.c_str(), "rb")) {
        n = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
    }
    zel_info info;
    // A file that could not be opened leaves n at 0, and the channel count is read only after the
    // header parsed; everything else ends as PNG.
    if (n && zel_read_info(head, n, &info) == ZEL_OK && info.channels > 4)
        return "tiff";
    return "png";
}

// Output names, decided before any work so that a run that would lose a
// file does nothing at all.  Names zel makes itself follow one rule, shared
// with the Python batch: two inputs of one folder and one stem keep their
// extension (photo.png.zel, photo.jpg.zel), and into -o DIR/ each input
// keeps its path below the folder all inputs share.  Returns false after
// naming every problem (exit status 1); throws UsageError for a bad line.
bool plan(const Options &opts, bool decode, std::vector<Task> &tasks)
{
    const std::string &o = opts.output;
    // A trailing slash asks for a directory even when there is none yet; the end of plan makes it.
    const bool to_dir = !o.empty() && o != "-" && (o.back() == '/' || is_directory(o));
    if (opts.inputs.size() > 1 && !o.empty() && !to_dir)
        throw UsageError{"several inputs need -o DIR/ (a directory) or no -o"};
    size_t to_stdout = 0;
    for (const std::string &in : opts.inputs) {
        to_stdout += o == "-" || (o.empty() && in == "-");
        if (to_dir && in == "-")
            throw UsageError{"standard input needs an output name (-o FILE or -o -)"};
    }
    // Several inputs with -o - were already refused above, so this catches "-" given twice as an
    // input without -o.
    if (to_stdout > 1)
        throw UsageError{"only one output can go to standard output"};

    bool ok = true;
    for (const std::string &in : opts.inputs) {
        struct stat st;
        // Only a missing file or folder stops the whole run. Another failure, such as a lack of
        // permission, is left to that file's own turn. The loop goes on after a miss, so one run
        // names all the missing inputs.
        if (in != "-" && ::stat(in.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            error_line(in + ": cannot open: " + std::strerror(errno));
            ok = false;
        }
    }
    if (!ok)
        return false;
    if (to_stdout && isatty(1) && !opts.force) {
        error_line(std::string("standard output is a terminal; not writing ") +
                   (decode ? "a picture" : "a ZEL stream") +
                   " to it (redirect it, name an output with -o, or give --force)");
        return false;
    }

    // abs, opts.inputs and tasks use the same index from here on; the checks below look up one by
    // the position in another.
    std::vector<fs::path> abs;
    for (const std::string &in : opts.inputs)
        abs.push_back(absolute_path(in));
    // The folder every input lies in, for the relative paths below -o DIR/.
    fs::path common;
    // Narrows the first input's folder to the part it shares with each other one. /a/b/x.png and
    // /a/c/y.png leave /a, so the outputs are DIR/b/x.zel and DIR/c/y.zel. Comparing whole path
    // components keeps /ab and /abc apart, which a comparison of characters would not. A single
    // input leaves its own folder, and so only its name below DIR.
    if (to_dir) {
        common = abs[0].parent_path();
        for (const fs::path &p : abs) {
            const fs::path parent = p.parent_path();
            fs::path shared;
            auto a = common.begin(), b = parent.begin();
            for (; a != common.end() && b != parent.end() && *a == *b; ++a, ++b)
                shared /= *a;
            common = shared;
        }
    }
    // Counts inputs by full path without extension, so the same stem in two folders is no clash.
    // An input given twice also counts 2; both then get the same output name and are refused
    // below.
    std::map<std::string, int> stems;
    for (const fs::path &p : abs)
        stems[replace_extension(p.string(), "")]++;

    const bool named = !o.empty() && !to_dir;  // the user typed the output's name
    tasks.clear();
    for (size_t i = 0; i < opts.inputs.size(); i++) {
        const std::string &in = opts.inputs[i];
        Task t{in, "", opts.format};
        // The stream's header decides only where the name is made here. A typed name gives the
        // format further down, through format_of_name, and for standard output run_decode has
        // already insisted on --format.
        if (decode && t.format.empty() && !named && o != "-" && in != "-")
            t.format = default_decode_format(in);
        const std::string ext = decode ? "." + t.format : ".zel";
        const bool keep_ext = stems[replace_extension(abs[i].string(), "")] > 1;
        auto renamed = [&](const std::string &path) { return keep_ext ? path + ext : replace_extension(path, ext); };
        if (o == "-" || (o.empty() && in == "-"))
            t.out = "-";
        else if (named)
            t.out = o;
        else if (to_dir)
            t.out = o + (o.back() == '/' ? "" : "/") + renamed(abs[i].lexically_relative(common).string());
        else
            t.out = renamed(in);
        // Has to follow the choice of t.out, since the format is taken from its extension.
        if (decode && t.format.empty())
            t.format = format_of_name(t.out);
        tasks.push_back(t);
    }

    size_t existing = 0;
    std::map<std::string, size_t> outputs, input_names;
    // Inputs are known by normalised path and by device and inode. The path needs nothing from the
    // disk; the numbers find an input reached under another name, such as a hard link. With
    // duplicates, emplace keeps the first index.
    std::map<std::pair<dev_t, ino_t>, size_t> input_ids;
    for (size_t i = 0; i < tasks.size(); i++) {
        struct stat st;
        if (tasks[i].in == "-")
            continue;
        input_names.emplace(abs[i].string(), i);
        if (::stat(tasks[i].in.c_str(), &st) == 0)
            input_ids.emplace(std::make_pair(st.st_dev, st.st_ino), i);
    }
    for (size_t i = 0; i < tasks.size(); i++) {
        const Task &t = tasks[i];
        if (t.out == "-")
            continue;
        const std::string key = absolute_path(t.out).string();
        // An input is never replaced, not even with --force.
        size_t k = tasks.size();
        struct stat st;
        if (const auto by_name = input_names.find(key); by_name != input_names.end())
            k = by_name->second;
        else if (::stat(t.out.c_str(), &st) == 0)
            if (const auto by_id = input_ids.find({st.st_dev, st.st_ino}); by_id != input_ids.end())
                k = by_id->second;
        // k still at tasks.size() means that no input matched. Otherwise k == i tells a file
        // written onto itself from one that would overwrite another task's input.
        if (k < tasks.size()) {
            error_line(k == i ? t.in + ": the input is also the output; choose another -o"
                              : t.out + ": is also an input of this run; choose another -o");
            ok = false;
            // Skips the two checks below, so that one output gets one message.
            continue;
        }
        // emplace does not replace an entry, so on a clash seen.first still points to the earlier
        // task, which the message names first.
        const auto seen = outputs.emplace(key, i);
        if (!seen.second)
            throw UsageError{tasks[seen.first->second].in + " and " + t.in + " would both be written to " + t.out};
        // A name the user typed may replace a file without --force; names made here may not.
        if (!named && !opts.force && exists(t.out)) {
            // A rerun of a big batch names a few, not thousands.
            if (existing++ < 20)
                error_line(t.out + ": exists; not replaced (name the output with -o, or give "
                                   "--force to replace it)");
            ok = false;
        }
    }
    // With 25 existing outputs, 20 were named above and this line reports the other 5.
    if (existing > 20)
        error_line("and " + std::to_string(existing - 20) +
                   " more outputs that exist; nothing "
                   "was written (--force replaces them)");
    if (!ok)
        return false;

    if (to_dir) {
        // Folders below DIR as the relative paths need them; DIR itself one
        // level only, as asked for.  A failure shows on each file it hits.
        if (!is_directory(o))
            ::mkdir(o.c_str(), 0777);
        std::error_code ec;
        for (const Task &t : tasks) {
            const fs::path parent = fs::path(t.out).parent_path();
            // Without the test of o, a DIR that mkdir could not make for lack of its parent would
            // be created here, parents included. The error code keeps a failure from throwing; it
            // is not looked at.
            if (is_directory(o) && !parent.empty() && !is_directory(parent.string()))
                fs::create_directories(parent, ec);
        }
    }
    return true;
}

// The progress of every file, shown as one line.
struct Meter {
    // Guards done alone. finished is atomic because the workers raise it without taking the lock.
    std::mutex lock;
    // One fraction from 0 to 1 for each task, sized once in the constructor, so that an index
    // stays valid while threads run.
    std::vector<double> done;
    std::atomic<int> finished{0};
    std::string single;

    explicit Meter(size_t n, const std::string &label) : done(n, 0.0), single(label) {}

    // Stores the fraction of file i and shows the mean of all. Four files at 1, 1, 0.5 and 0 add
    // up to 2.5, shown as 0.625. progress_show is called after the lock is released, so several
    // threads may be in it at once.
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
        const std::string label =
            n == 1 ? single : std::to_string(finished.load()) + "/" + std::to_string(n) + " files";
        progress_show(total / static_cast<double>(n), label);
    }
};

// Runs work(i) for every task on `workers` threads; returns the failures.
template <class F> int run_all(size_t n, int workers, F work)
{
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    auto loop = [&] {
        // The atomic increment gives each index to exactly one thread. A thread that finishes
        // early simply takes the next, so long and short files even out.
        for (size_t i; (i = next++) < n;) {
            try {
                work(i);
            } catch (const Error &e) {
                // Caught inside the loop, so the thread goes on to its next file. An exception of
                // a type not caught here would end the program on leaving a pool thread, so work
                // has to report its failures as Error.
                error_line(e.what());
                failed++;
            } catch (const std::bad_alloc &) {
                error_line("out of memory");
                failed++;
            }
        }
    };
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread is a worker too; with one worker no thread is
    // created.
    for (int t = 1; t < workers; t++)
        pool.emplace_back(loop);
    loop();
    // The threads hold references to next, failed and work, so all must end before this function
    // returns. Joining first also means that no worker draws the progress line again after it is
    // cleared.
    for (std::thread &t : pool)
        t.join();
    progress_clear();
    return failed.load();
}

// Shares the cores between files first and threads within a file second. 8 cores and 3 files give
// 3 workers of 8 / 3 = 2 threads; 100 files give 8 workers of 1 thread. hardware_concurrency may
// return 0, which is raised to 1.
int worker_count(const Options &opts, size_t files, int *threads_each)
{
    const int cores = opts.jobs > 0 ? opts.jobs : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    const int workers = static_cast<int>(std::min<size_t>(static_cast<size_t>(cores), files));
    *threads_each = std::max(1, cores / std::max(workers, 1));
    return std::max(workers, 1);
}

void check_not_input(const Task &t)
{
    // plan made a like check before any work, but files may have changed by the time this one has
    // its turn. Here a match fails only this task.
    if (t.out != "-" && t.in != "-" && (t.in == t.out || same_file(t.in, t.out)))
        throw Error(t.in + ": the input is also the output; choose another -o");
}

void tell_dropped(const std::string &name, const ReadNotes &notes)
{
    // Dropped parts and lost bit depth are warnings; scaling is only a note.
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

// A download that stopped decodes too, coarser: say so, since the picture
// alone does not show it.  complete is the decode's own finding; only a cut
// file, or one it could not tell, is walked for the count of whole blocks.
void warn_if_cut(const std::string &name, const std::vector<uint8_t> &data, int complete)
{
    if (complete == 1)
        return;
    zel_layout layout;
    if (zel_read_layout(data.data(), data.size(), &layout) != ZEL_OK)
        return;
    if (!layout.info.complete) {
        int whole = 0;
        // Counts the leading run and stops at the first block that is not whole: flags 1, 1, 0
        // give 2 of 3.
        while (whole < layout.count && layout.blocks[whole].whole)
            whole++;
        warn(name + ": the file is cut (" + std::to_string(whole) + " of " + std::to_string(layout.count) +
             " blocks whole); decoded as far as it goes, coarser");
    }
    zel_layout_free(&layout);
}

// Rec. 601 luma in integers, as the project's grey test pictures are made.
void to_grey(Image &img)
{
    // Needs at least 3 channels, which run_encode makes sure of. Three colours become one, so 3
    // channels become 1 and 4 become 2.
    const int c = img.channels, out_c = c - 2;
    const size_t n = static_cast<size_t>(img.width) * img.height;
    std::vector<uint8_t> grey(n * static_cast<size_t>(out_c));
    for (size_t i = 0; i < n; i++) {
        const uint8_t *p = img.pixels.data() + i * static_cast<size_t>(c);
        uint8_t *q = grey.data() + i * static_cast<size_t>(out_c);
        // The weights add up to 1000 and the 500 rounds to nearest. Pure red gives (299 * 255 +
        // 500) / 1000 = 76, and white gives exactly 255, so the cast cannot overflow.
        q[0] = static_cast<uint8_t>((299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000);
        // Channels after the colours move down by two and keep their values: channel 3 becomes
        // channel 1.
        for (int k = 3; k < c; k++)
            q[k - 2] = p[k];
    }
    // Pixels, channel count and colour flag must change together, since later steps index the
    // samples by the channel count.
    img.pixels.swap(grey);
    img.channels = out_c;
    img.colour = false;
}

std::string describe(const Image &img)
{
    return std::to_string(img.width) + " x " + std::to_string(img.height) + " x " + std::to_string(img.channels);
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
    std::vector<Task> tasks;
    if (!plan(opts, false, tasks))
        return 1;
    int threads = 1;
    const int workers = worker_count(opts, tasks.size(), &threads);
    Meter meter(tasks.size(), tasks.size() == 1 ? base_name(shown(tasks[0].in)) : "");
    const int failed = run_all(tasks.size(), workers, [&](size_t i) {
        const Task &t = tasks[i];
        const std::string name = shown(t.in);
        check_not_input(t);
        const std::vector<uint8_t> data = read_input(t.in, opts.max_pixels);
        ReadNotes notes;
        Image img = read_picture(data, name, opts.max_pixels, &notes);
        tell_dropped(name, notes);
        // Values up to 1 leave the picture as stored. The turn comes before the encoding and the
        // report, so both see the turned width and height.
        if (notes.orientation > 1 && !opts.keep_orientation) {
            apply_orientation(img, notes.orientation);
            note(name + ": EXIF orientation " + std::to_string(notes.orientation) + ": " +
                 orientation_text(notes.orientation) +
                 " to stand upright (--keep-orientation "
                 "codes it as stored)");
        }
        if (opts.grey) {
            // This test also protects to_grey, which reads three samples per pixel. A picture with
            // three channels whose colour flag is unset passes unchanged.
            if (img.colour && img.channels >= 3)
                to_grey(img);
            else
                note(name + ": already grey");
        }
        const EncodeResult r = encode_picture(img, opts, name, threads, verbosity() == Verbosity::verbose,
                                              [&](double f) { meter.update(i, f); });
        write_output(t.out, r.stream);
        // Raised before the update, so the label drawn by it already counts this file.
        meter.finished++;
        meter.update(i, 1.0);
        // Bits per pixel, not per sample: 30000 bytes for 400 x 300 is 240000 / 120000 = 2.000,
        // whatever the channel count.
        const double bpp = 8.0 * static_cast<double>(r.stream.size()) / (static_cast<double>(img.width) * img.height);
        std::string what = name + ": " + notes.format + " " + describe(img) + " -> " +
                           (t.out == "-" ? "standard output" : t.out) + ": " + std::to_string(r.stream.size()) +
                           " bytes, " + fixed(bpp, 3) + " bpp";
        // A negative mse leaves PSNR out of the line, and 0 is written as inf without calling
        // psnr_of_mse.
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
    // The same condition as plan's count for standard output, tested earlier because no file name
    // would supply a format there.
    bool piped = opts.output == "-";
    for (const std::string &in : opts.inputs)
        piped |= opts.output.empty() && in == "-";
    if (piped && opts.format.empty())
        throw UsageError{"writing to standard output needs --format (png, pgm, ppm, pnm, pam or tiff)"};
    // An unknown extension is refused here, before an input is read or decoded.
    if (!opts.output.empty() && opts.output != "-" && opts.output.back() != '/' && !is_directory(opts.output) &&
        opts.format.empty() && format_of_name(opts.output).empty())
        throw UsageError{opts.output + ": unknown output format; name it .png, .pgm, .ppm, .pnm, "
                                       ".pam or .tiff, or give --format"};
    std::vector<Task> tasks;
    if (!plan(opts, true, tasks))
        return 1;
    int threads = 1;
    const int workers = worker_count(opts, tasks.size(), &threads);
    Meter meter(tasks.size(), tasks.size() == 1 ? base_name(shown(tasks[0].in)) : "");
    const int failed = run_all(tasks.size(), workers, [&](size_t i) {
        const Task &t = tasks[i];
        const std::string &format = t.format;
        const std::string name = shown(t.in);
        const std::vector<uint8_t> data = read_input(t.in, opts.max_pixels);
        zel_info info;
        const zel_status hs = zel_read_info(data.data(), data.size(), &info);
        // Tested before the general case, so that a file cut within its header is not reported as
        // some other kind of file.
        if (hs == ZEL_NEED_MORE_DATA)
            throw Error(name + ": the ZEL file ends inside its header");
        if (hs != ZEL_OK)
            throw Error(name + ": not a ZEL file");
        check_zel_header(info, name);
        check_not_input(t);
        // 0.1 and 0.7 are fixed marks around the decode; no progress callback is set here.
        meter.update(i, 0.1);
        zel_decode_options dopt;
        zel_decode_options_init(&dopt);
        dopt.max_bits = opts.decode_bits;
        dopt.reduction = opts.reduce;
        dopt.max_picture_samples = opts.max_pixels;
        dopt.threads = threads;
        zel_info decoded;
        // info comes from the header alone, while decoded is filled by the decode itself and
        // supplies the complete value that warn_if_cut needs.
        dopt.info = &decoded;
        zel_picture pic;
        const zel_status s = zel_decode(data.data(), data.size(), &dopt, &pic);
        // Rebuilds the reduced size for the message. With 5 levels, --reduce 9 is clamped to 4,
        // and a width of 4000 is shown as 4000 >> 4 = 250.
        if (s == ZEL_TOO_LARGE) {
            // The library counts the samples of the picture it would give.
            const int a = std::clamp(opts.reduce, 0, std::max(info.levels - 1, 0));
            throw Error(name + ": " + std::to_string(info.width >> a) + " x " + std::to_string(info.height >> a) +
                        " x " + std::to_string(info.channels) + " decoded samples" +
                        (a ? " after --reduce " + std::to_string(a) : "") + ", above the limit of " +
                        std::to_string(opts.max_pixels) + " (--max-pixels)");
        }
        if (s != ZEL_OK)
            throw Error(name + ": " + zel_status_text(s));
        // With a bit limit the user asked for a partial decode, so a coarser picture needs no
        // warning.
        if (!opts.decode_bits && verbosity() != Verbosity::quiet)
            warn_if_cut(name, data, decoded.complete);
        meter.update(i, 0.7);
        Image img;
        const DecodedFile out = write_decoded(pic, info, format, t.out == "-" ? "standard output" : t.out, &img);
        // Head and pixels are passed as two pieces that out still owns; it has to live until the
        // write returns.
        write_output(t.out, {out.head.data(), out.head.size()}, {out.pixels.get(), out.pixel_bytes});
        meter.finished++;
        meter.update(i, 1.0);
        note(name + ": " + describe(img) + " -> " + (t.out == "-" ? "standard output" : t.out) + " (" + format + ", " +
             std::to_string(out.size()) + " bytes)");
    });
    return failed ? 1 : 0;
}

}  // namespace zel
