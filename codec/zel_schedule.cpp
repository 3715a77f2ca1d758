// The progressive schedule of every viewer that shows a stream as it
// arrives (the element, gdk-pixbuf): when a picture of the data so far is
// worth its decode.
#include <cstring>

#include "header_fields.h"
#include "internal.h"
#include "zel.h"

namespace {

// Decoding takes at most a quarter of a core: after a decode of t, 3t to wait.
constexpr double wait_per_decode = 3.0;
// Without block boundaries: a first picture once this much follows the header.
constexpr uint64_t first_bytes = 128;
// Later pictures once the data has grown by a quarter, and at least this much:
// each costs a whole decode, a few per file are enough.
constexpr uint64_t min_step_bytes = 4096;

// A caller built against a shorter record: its fields, the rest defaults.
// A longer one is refused, as the options records are: its newer fields
// would be ignored.
bool read_schedule(const zel_schedule *in, zel_schedule &out)
{
    return in && wv_read_sized(in, out, zel_schedule_init_sized);
}

// Whether the data has come far enough past the picture shown.
bool grown_enough(const zel_schedule &s)
{
    const uint64_t bits = s.bytes * 8;
    if (s.resized)
        return true;
    if (s.decoded_bits == 0) {
        if (s.levels_whole >= 0)
            return s.levels_whole >= 1;
        const uint64_t header = s.header_bits > 0 ? static_cast<uint64_t>(s.header_bits)
                                                  : static_cast<uint64_t>(1 + wv_header_length(true));
        return bits >= header + 8 * first_bytes;
    }
    if (s.levels_whole >= 0 && s.levels_whole > s.shown_levels_whole)
        return true;
    const uint64_t quarter = s.decoded_bits + s.decoded_bits / 4;
    const uint64_t step = s.decoded_bits + 8 * min_step_bytes;
    return bits >= (quarter > step ? quarter : step);
}

}  // namespace

extern "C" {

void zel_schedule_init_sized(zel_schedule *schedule, size_t size)
{
    zel_schedule d;
    std::memset(&d, 0, sizeof d);
    d.levels_whole = -1;
    wv_write_sized(schedule, size, d);
}

double zel_decode_wait(const zel_schedule *schedule)
{
    zel_schedule s;
    if (!read_schedule(schedule, s))
        return -1;
    if (s.bytes * 8 <= s.decoded_bits && !(s.resized && s.bytes > 0))
        return -1;
    if (s.finished)
        return 0;
    if (!grown_enough(s))
        return -1;
    if (s.decoded_bits > 0 && s.rest_seconds > 0 && s.next_decode_seconds > s.rest_seconds)
        return -1;
    const double wait = wait_per_decode * s.decode_seconds - s.elapsed;
    // (below a microsecond: rounding of the caller's clock, due now)
    return s.decoded_bits > 0 && wait > 1e-6 ? wait : 0;
}

int zel_decode_due(uint64_t bytes, uint64_t decoded_bits, double elapsed, double decode_seconds, int finished)
{
    zel_schedule s;
    zel_schedule_init(&s);
    s.bytes = bytes;
    s.decoded_bits = decoded_bits;
    s.elapsed = elapsed;
    s.decode_seconds = decode_seconds;
    s.finished = finished;
    return zel_decode_wait(&s) == 0;
}

}  // extern "C"
