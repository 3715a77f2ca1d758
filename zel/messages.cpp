// Messages and the progress line share standard error: one lock orders them,
// and the progress line is wiped before any message and redrawn by the next
// update.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "common.h"

namespace zel {

namespace {

std::mutex lock;
Verbosity level = Verbosity::normal;
bool progress_on = false;
bool line_shown = false;
int last_permille = -1;
std::string last_label;
std::chrono::steady_clock::time_point last_draw;

void wipe()
{
    if (line_shown) {
        std::fputs("\r\033[K", stderr);
        line_shown = false;
    }
}

void say(const std::string &text)
{
    const std::string safe = printable(text);
    std::lock_guard<std::mutex> g(lock);
    wipe();
    std::fprintf(stderr, "%s\n", safe.c_str());
    std::fflush(stderr);
    last_permille = -1;  // redraw on the next update
}

}  // namespace

void set_verbosity(Verbosity v) { level = v; }

Verbosity verbosity() { return level; }

void warn(const std::string &text)
{
    if (level != Verbosity::quiet)
        say("zel: warning: " + text);
}

void note(const std::string &text)
{
    if (level == Verbosity::verbose)
        say("zel: " + text);
}

void error_line(const std::string &text) { say("zel: " + text); }

void progress_enable(bool on) { progress_on = on; }

void progress_show(double fraction, const std::string &label)
{
    if (!progress_on)
        return;
    std::lock_guard<std::mutex> g(lock);
    const int permille = static_cast<int>(std::lround(std::fmin(std::fmax(fraction, 0.0), 1.0) * 1000));
    // A terminal line costs little, but not a redraw per thousandth: only a
    // new percentage or label, at most every 50 ms.
    const auto now = std::chrono::steady_clock::now();
    if (permille / 10 == last_permille / 10 && label == last_label)
        return;
    if (last_permille >= 0 && now - last_draw < std::chrono::milliseconds(50) && permille < 1000)
        return;
    last_draw = now;
    last_permille = permille;
    last_label = label;
    const int width = 30, filled = permille * width / 1000;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '.');
    std::string shown = label.size() > 40 ? "..." + label.substr(label.size() - 37) : label;
    shown = printable(shown);
    std::fprintf(stderr, "\r\033[K[%s] %3d%% %s", bar.c_str(), permille / 10, shown.c_str());
    std::fflush(stderr);
    line_shown = true;
}

void progress_clear()
{
    std::lock_guard<std::mutex> g(lock);
    wipe();
    std::fflush(stderr);
}

double psnr_of_mse(double mse) { return mse <= 0 ? INFINITY : 20.0 * std::log10(255.0 / std::sqrt(mse)); }

}  // namespace zel
