// Helpers shared by the codec tests: padded planes, owning handles, and
// memory round trips through the public interface.
#ifndef ZEL_TEST_SUPPORT_H
#define ZEL_TEST_SUPPORT_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "wavelet.h"
#include "zel_test_support.h"

namespace zt {

// A padded plane as callers hand it to wv_init_channel.
struct Plane {
    int w = 0, h = 0;  // real size
    int W = 0, H = 0;  // padded size
    std::vector<int16_t> s;

    int16_t &at(int x, int y) { return s[static_cast<size_t>(y) * W + x]; }
    int16_t at(int x, int y) const { return s[static_cast<size_t>(y) * W + x]; }
};

inline Plane blank_plane(int w, int h)
{
    Plane p;
    p.w = w;
    p.h = h;
    p.W = wv_padded_size(w);
    p.H = wv_padded_size(h);
    p.s.assign(static_cast<size_t>(p.W) * p.H, 0);
    return p;
}

// Repeats the last real column to the right and the last real row downwards.
inline void pad_by_repeat(Plane &p) { zel_test::pad_in_place(p.s.data(), p.w, p.h, static_cast<size_t>(p.W), p.H); }

// Random samples lo..hi over the real area, padded by repetition.
inline Plane random_plane(int w, int h, uint32_t seed, int lo = 0, int hi = 255)
{
    Plane p = blank_plane(w, h);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            p.at(x, y) = static_cast<int16_t>(d(rng));
    pad_by_repeat(p);
    return p;
}

// Smooth picture with some texture, so that lossy coding has something to keep.
inline Plane smooth_plane(int w, int h, uint32_t seed)
{
    Plane p = blank_plane(w, h);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-6, 6);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int v = 128 + (x * 97) / (w + 1) - (y * 61) / (h + 1) + ((x / 7 + y / 5) % 2) * 20 + noise(rng);
            p.at(x, y) = static_cast<int16_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    pad_by_repeat(p);
    return p;
}

struct ChannelDeleter {
    void operator()(wv_channel *c) const { wv_done_channel(c, 0); }
};
struct SettingsDeleter {
    void operator()(wv_channel_settings *s) const { wv_done_channel_settings(s); }
};
struct DecodedDeleter {
    void operator()(wv_decoded_channels *d) const { wv_done_decode_channels(d); }
};
using SettingsPtr = std::unique_ptr<wv_channel_settings, SettingsDeleter>;
using DecodedPtr = std::unique_ptr<wv_decoded_channels, DecodedDeleter>;

// The channels of one image, sharing one index-list array as the programs do.
class Analysed {
public:
    Analysed() = default;
    Analysed(const std::vector<Plane> &planes, int mode) { add(planes, mode); }
    Analysed(const Analysed &) = delete;
    Analysed &operator=(const Analysed &) = delete;
    ~Analysed() { clear(); }

    bool add(const std::vector<Plane> &planes, int mode)
    {
        for (const Plane &p : planes) {
            wv_channel *c = wv_init_channel(p.w, p.h, p.s.data(), mode, &lists_, nullptr, nullptr);
            if (!c)
                return false;
            channels_.push_back(c);
        }
        return true;
    }
    void clear()
    {
        // Lists go with the first channel, after the others.
        for (size_t i = channels_.size(); i-- > 0;)
            wv_done_channel(channels_[i], i == 0);
        channels_.clear();
        lists_ = nullptr;
    }
    size_t size() const { return channels_.size(); }
    wv_channel *operator[](size_t i) const { return channels_[i]; }

private:
    std::vector<wv_channel *> channels_;
    wv_index_list **lists_ = nullptr;
};

// Settings of all channels, freed together.
struct SettingsSet {
    std::vector<wv_channel_settings *> s;
    explicit SettingsSet(size_t n) : s(n, nullptr) {}
    SettingsSet(const SettingsSet &) = delete;
    SettingsSet &operator=(const SettingsSet &) = delete;
    ~SettingsSet()
    {
        for (auto *p : s)
            wv_done_channel_settings(p);
    }
    wv_channel_settings **data() { return s.data(); }
};

struct Stream {
    std::vector<unsigned char> bytes;
    int bits = 0;  // colour flag included
};

// Runs a "wm" stream through fn and returns what it wrote.
template <class Fn> Stream write_memory(Fn fn, int initial_bits = 0)
{
    Stream out;
    bit_file *f = bit_open(nullptr, "wm", initial_bits);
    if (!f)
        return out;
    fn(f);
    unsigned char *buf = nullptr;
    out.bits = bit_close(f, &buf);
    if (buf) {
        out.bytes.assign(buf, buf + (out.bits + 7) / 8);
        std::free(buf);
    }
    return out;
}

// The bits of a stream as '0'/'1' text, first bit first.
inline std::string bit_text(const Stream &s, int from = 0, int count = -1)
{
    if (count < 0)
        count = s.bits - from;
    std::string t;
    for (int i = from; i < from + count; i++)
        t += (s.bytes[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return t;
}

// Analyses, allocates (budget or targets) and encodes planes, colour flag first.
// Returns an empty stream if any stage refuses.
inline Stream encode_planes(const std::vector<Plane> &planes, int mode, int max_bits, float target,
                            float tolerance = 0.0f, int colour_flag = 0)
{
    Analysed ch(planes, mode);
    if (ch.size() != planes.size())
        return {};
    std::vector<wv_channel_request> req(planes.size());
    for (size_t i = 0; i < planes.size(); i++) {
        req[i] = wv_channel_request{};
        req[i].channel = ch[i];
        req[i].target = target;
    }
    SettingsSet set(planes.size());
    if (wv_init_multi_channels(max_bits, tolerance, static_cast<int>(planes.size()), req.data(), set.data()) < 1)
        return {};
    int written = 0;
    Stream s = write_memory([&](bit_file *f) {
        bit_write(colour_flag, 1, f);
        written = wv_encode_channels(static_cast<int>(planes.size()), set.data(), f);
    });
    if (written < 1)
        return {};
    return s;
}

// Decodes a stream with a read budget in bits (colour flag included).
inline DecodedPtr decode_stream(const Stream &s, int budget_bits, int reduction, int *flag = nullptr)
{
    if (budget_bits <= 0 || s.bytes.empty())
        return nullptr;
    // "rm" reads the caller's data in place; give it its own copy.
    std::vector<unsigned char> data(s.bytes);
    data.resize((budget_bits + 7) / 8 > static_cast<int>(data.size()) ? (budget_bits + 7) / 8 : data.size(), 0);
    bit_file *f = bit_open(data.data(), "rm", budget_bits);
    if (!f)
        return nullptr;
    int c = bit_read1(f);
    if (flag)
        *flag = c;
    DecodedPtr d(wv_init_decode_channels(reduction, f));
    bit_close(f, nullptr);
    return d;
}

inline DecodedPtr decode_stream(const Stream &s, int reduction = 0) { return decode_stream(s, s.bits, reduction); }

}  // namespace zt

#endif
