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

// Length of the valid UTF-8 sequence at p (none of the C1 controls, which
// some terminals obey as escapes), or 0.
size_t utf8_length(const unsigned char *p, size_t n)
{
    const unsigned c = p[0];
    size_t len;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (p[i] & 0x3f);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp <= 0x9f)
        return 0;
    return len;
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

std::string printable(const std::string &text, size_t max)
{
    std::string out;
    out.reserve(std::min(text.size(), max) + 8);
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        std::string piece;
        size_t used = 1;
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7f) {
            piece.assign(1, static_cast<char>(c));
        } else if (c == '\n') {
            piece = "\\n";
        } else if (c == '\t') {
            piece = "\\t";
        } else if (c == '\r') {
            piece = "\\r";
        } else if (const size_t len = c >= 0x80 ? utf8_length(p + i, n - i) : 0) {
            piece.assign(text, i, len);
            used = len;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            piece = hex;
        }
        if (out.size() + piece.size() > max) {
            out += "...";
            break;
        }
        out += piece;
        i += used;
    }
    return out;
}

void set_verbosity(Verbosity v)
{
    level = v;
}

Verbosity verbosity()
{
    return level;
}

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

void error_line(const std::string &text)
{
    say("zel: " + text);
}

void progress_enable(bool on)
{
    progress_on = on;
}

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

double psnr_of_mse(double mse)
{
    return mse <= 0 ? INFINITY : 20.0 * std::log10(255.0 / std::sqrt(mse));
}

}  // namespace zel
