// Text for messages: pieces of files and names made safe for a terminal, and
// strict numbers.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "zel_imageio/imageio.h"

namespace imageio {

namespace {

// Length of the valid UTF-8 sequence at p (none of the C1 controls, which
// some terminals obey as escapes), or 0.
size_t utf8_length(const unsigned char *p, size_t n)
{
    // Reads p[0] before looking at n, so the caller must pass at least one byte; printable does,
    // as its loop keeps i below n.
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
    // Must come before the loop, which reads up to p[len - 1].
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (p[i] & 0x3f);
    }
    // Smallest code point for each length, which rejects overlong forms: e0 80 80 decodes to 0,
    // below 0x800.
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp <= 0x9f)
        return 0;
    return len;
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
        // Input bytes consumed, counted apart from the piece's length: a newline uses one byte but
        // prints two.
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
        // Pieces go in whole, so no escape or UTF-8 sequence is cut. The dots come on top of max:
        // "abc\n" with max 4 gives "abc...".
        if (out.size() + piece.size() > max) {
            out += "...";
            break;
        }
        out += piece;
        i += used;
    }
    return out;
}

bool parse_int(const std::string &s, int64_t &out)
{
    // strtoll would skip leading white space by itself, so it is refused here.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0])))
        return false;
    // strtoll sets errno on overflow but does not clear it on success.
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    // Refuses overflow and trailing text such as "12x"; out keeps its old value on failure.
    if (errno || *end)
        return false;
    out = v;
    return true;
}

}  // namespace imageio
