/*
 * stream.cpp - receiving the ZEL stream and decoding what has arrived on a
 * background thread, again and again, so the picture sharpens as data comes.
 *
 * Two locks per instance, never held together: buffer_lock while the receive
 * buffer may move (a reallocation, or a decode reading it), picture_lock while
 * the picture's pixels are written or read.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "plugin.h"

namespace npzelview {

namespace {

// Collects a stream in a growing buffer and turns the bytes so far into a 32-bit picture.
// NPP_NewStream resets the record, NPP_Write appends data and reads the header once enough bits
// are there, and start_decode launches a thread when enough new data and time have passed.
// NPP_DestroyStream starts a last decode for whatever no earlier one covered. received_bits and
// decoded_bits carry the progress between the threads, and decoding tells the browser's thread
// whether a decode is under way.
constexpr int32_t WRITE_READY = 268435455;
// In bits, so 128 bytes. Each decode triples the step: 1024, 3072, 9216 and so on.
constexpr uint32_t FIRST_DECODE_STEP = 1024;

/* Seconds between progressive decodes: bigger pictures decode less often. */
int32_t decode_interval(const wv_header &h) { return 2 * h.channels * (h.width + h.height) / 3072; }

/* Headers we can show: the decoder's geometry (wv_header_consistent) within
   our size limit. */
bool small_enough(const wv_header &h)
{
    // Widened first, since the product can exceed 32 bits. One channel of 16384 x 8192 is exactly
    // the limit and still passes.
    return static_cast<int64_t>(h.channels) * h.width * h.height <= MAX_DECODED_SAMPLES;
}

void drop_buffer(plugin_instance *record)
{
    // A running decode reads the buffer under this lock, so the free waits until it has finished
    // reading.
    EnterCriticalSection(&record->buffer_lock);
    free(record->receive_buffer);
    record->receive_buffer = nullptr;
    record->buffer_size = 0;
    LeaveCriticalSection(&record->buffer_lock);
    record->received_bits.store(0);
}

// Decoded samples can fall outside 0 to 255; unclamped they would spill into the neighbouring
// colour's bits.
inline uint32_t clamp_sample(int16_t v) { return v < 0 ? 0u : v > 255 ? 255u : static_cast<uint32_t>(v); }

/* Packs the decoded planes into the picture, top image row last in memory. */
void fill_picture(plugin_instance *record, const wv_decoded_channels *d)
{
    const wv_header &h = record->header;
    // Missing channels repeat the last one there is: one channel gives grey, two use the second
    // for both green and blue.
    const int16_t *red = d->channel_samples[0];
    const int16_t *green = d->channel_samples[d->channels >= 2 ? 1 : 0];
    const int16_t *blue = d->channel_samples[d->channels >= 3 ? 2 : d->channels >= 2 ? 1 : 0];
    auto *pixels = static_cast<uint32_t *>(record->picture_bits);
    for (int y = 0; y < h.real_height; y++) {
        // The two strides differ: picture rows are real_width long, decoded rows are padded to
        // width. With real_height 50, image row 0 goes to memory row 49.
        uint32_t *row = pixels + static_cast<size_t>(h.real_height - 1 - y) * h.real_width;
        size_t at = static_cast<size_t>(y) * h.width;
        for (int x = 0; x < h.real_width; x++, at++)
            row[x] = clamp_sample(red[at]) << 16 | clamp_sample(green[at]) << 8 | clamp_sample(blue[at]);
    }
}

// The decode parses the header again from the buffer. The picture was sized from record->header,
// so other dimensions would make fill_picture run past its pixels or the planes.
bool same_geometry(const wv_decoded_channels *d, const wv_header &h)
{
    return d->channels == h.channels && d->width == h.width && d->height == h.height && d->real_width == h.real_width &&
           d->real_height == h.real_height && d->channel_samples;
}

}  // namespace

NPError NPP_NewStream(NPP instance, NPMIMEType, NPStream *stream, NPBool, uint16_t *stype)
{
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    plugin_instance *record = record_of(instance);
    if (!record)
        return NPERR_GENERIC_ERROR;
    const char *url = stream && stream->url ? stream->url : "";
    size_t n = strnlen(url, URL_SIZE - 1);
    memcpy(record->url, url, n);
    record->url[n] = '\0';
    if (stype)
        *stype = NP_NORMAL;
    // The thread must be gone before its buffer and picture are freed; that is also why no lock is
    // taken here.
    wait_for_decode(record);
    free(record->receive_buffer);
    record->receive_buffer = nullptr;
    record->buffer_size = 0;
    if (record->picture) {
        DeleteObject(record->picture);
        record->picture = nullptr;
        record->picture_bits = nullptr;
    }
    record->loaded = 0;
    record->expected_size = stream ? static_cast<int32_t>(stream->end) : 0;
    record->received_bits.store(0);
    record->decoded_bits.store(0);
    // Counting from now makes the first progressive decode wait out its interval as well.
    record->last_decode_time.store(time_seconds());
    record->header_ok = 0;
    record->too_large = 0;
    record->decode_step.store(FIRST_DECODE_STEP);
    record->stream_ended = 0;
    return NPERR_NO_ERROR;
}

int32_t NPP_WriteReady(NPP, NPStream *) { return WRITE_READY; }

int32_t NPP_Write(NPP instance, NPStream *, int32_t offset, int32_t length, void *data)
{
    plugin_instance *record = record_of(instance);
    if (!record || offset < 0 || length < 0 || (length > 0 && !data))
        return -1;
    const int64_t end = static_cast<int64_t>(offset) + length;
    if (end > MAX_STREAM_BYTES) {
        // Its length in bits would not fit the bit stream: as good as no memory.
        show_message(record, "Out of memory");
        drop_buffer(record);
        return -1;
    }

    // A known length is allocated at once: with 1000 expected, a first write of 400 bytes reserves
    // 1000, and later writes up to there move nothing. Without one the buffer grows to the end of
    // each write that passes it.
    int32_t wanted = record->receive_buffer ? record->buffer_size
                     : record->expected_size > 0 && record->expected_size <= MAX_STREAM_BYTES
                         ? record->expected_size
                         : static_cast<int32_t>(end);
    wanted = std::max(wanted, static_cast<int32_t>(end));
    if (wanted != record->buffer_size) {
        const int32_t old_size = record->buffer_size;
        EnterCriticalSection(&record->buffer_lock);
        auto *grown = static_cast<unsigned char *>(realloc(record->receive_buffer, wanted));
        if (grown) {
            record->receive_buffer = grown;
            record->buffer_size = wanted;
        }
        LeaveCriticalSection(&record->buffer_lock);
        // The lock is released first, so the message box does not hold up a decode and drop_buffer
        // can take it itself. A failed realloc leaves the old block allocated, and drop_buffer
        // frees it.
        if (!grown) {
            show_message(record, "Out of memory");
            drop_buffer(record);
            return -1;
        }
        // A write that skips ahead leaves a gap, which then reads as zeros.
        memset(grown + old_size, 0, wanted - old_size);
    }
    // Beyond every decode's snapshot, so no lock is needed for the copy.
    if (length > 0)
        memcpy(record->receive_buffer + offset, data, length);
    // Stored after the copy, so a decode that sees the new count also finds the bytes. The size
    // limit keeps this at 2147483640 or less, within an int.
    record->received_bits.store(8 * static_cast<uint32_t>(end));

    if (!record->header_ok)
        read_stream_header(record);

    const uint32_t received = record->received_bits.load();
    const uint32_t decoded = record->decoded_bits.load();
    // Three brakes on progressive decoding: enough new bits, enough seconds since the last start,
    // and no decode still running, so this call does not wait out a long one.
    if (record->hwnd.load() && record->header_ok && received - decoded >= record->decode_step.load() &&
        time_seconds() - record->last_decode_time.load() >= decode_interval(record->header) &&
        !record->decoding.load() && (received != decoded || !record->picture))
        start_decode(record);
    return length;
}

NPError NPP_DestroyStream(NPP instance, NPStream *, NPReason reason)
{
    plugin_instance *record = record_of(instance);
    if (!record)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (!record->header_ok)
        read_stream_header(record);
    if (reason == NPRES_DONE) {
        record->loaded = record->header_ok ? 1 : 0;
        if (record->too_large)
            show_message(record, "Image too large: %d x %d pixels in %d channels (the limit is %lld samples)",
                         record->header.real_width, record->header.real_height, record->header.channels,
                         static_cast<long long>(MAX_DECODED_SAMPLES));
        else if (!record->header_ok)
            show_message(record, "Invalid ZEL image");
    }
    // Set even when there is no window yet: subclass_window checks it and then starts the decode
    // that is skipped here.
    record->stream_ended = 1;
    if (record->hwnd.load() && record->received_bits.load() != record->decoded_bits.load()) {
        // A decode still running took its snapshot before the last data came. Waiting for it lets
        // one more cover the rest.
        wait_for_decode(record);
        if (record->header_ok && !record->decoding.load())
            start_decode(record);
    }
    return NPERR_NO_ERROR;
}

void read_stream_header(plugin_instance *record)
{
    const uint32_t bits = record->received_bits.load();
    // 87 bits take 11 bytes. A finished stream shorter than that is never parsed and is reported
    // as invalid.
    if (!record->receive_buffer || bits < MAX_HEADER_BITS)
        return;
    bit_file *f = bit_open(record->receive_buffer, "rm", static_cast<int>(bits));
    if (!f)
        return;
    // The colour bit comes before the header proper, so it has to be read first.
    record->ycbcr = bit_read(1, f);
    wv_header h;
    const bool read = wv_read_header(&h, f) && wv_header_consistent(h);
    if (read && !small_enough(h)) {
        // The header is kept for the size message alone; header_ok stays 0, so nothing gets
        // decoded.
        record->too_large = 1;
        record->header = h;
    }
    if (read && small_enough(h)) {
        record->header = h;
        BITMAPINFOHEADER &bi = record->bitmap_info.bmiHeader;
        bi = BITMAPINFOHEADER{};
        bi.biSize = sizeof(BITMAPINFOHEADER);
        bi.biWidth = h.real_width;
        bi.biHeight = h.real_height;  // positive: rows bottom-up
        bi.biPlanes = 1;
        bi.biBitCount = 32;
        bi.biCompression = BI_RGB;
        bi.biSizeImage = static_cast<DWORD>(h.real_width) * h.real_height * 4;
        record->bitmap_info.bmiColors[0] = RGBQUAD{};
        record->header_ok = 1;
    }
    bit_close(f, nullptr);
}

void start_decode(plugin_instance *record)
{
    // Created once per stream and refined by later decodes. After a failure it stays null, and the
    // next call tries again.
    if (!record->picture) {
        record->picture =
            CreateDIBSection(nullptr, &record->bitmap_info, DIB_RGB_COLORS, &record->picture_bits, nullptr, 0);
        if (!record->picture)
            return;
    }
    if (!record->picture_bits)
        return;
    wait_for_decode(record);
    // Raised before the thread exists. Raised afterwards, it could overwrite the 0 of a thread
    // that had already finished and block further decodes.
    record->decoding.store(1);
    record->decode_thread = CreateThread(nullptr, 0, decode_thread_proc, record, 0, nullptr);
    if (!record->decode_thread)
        record->decoding.store(0);  // no thread will lower it
}

DWORD decode_thread_proc(void *param)
{
    auto *record = static_cast<plugin_instance *>(param);
    if (record->header_ok && record->received_bits.load() != record->decoded_bits.load() && record->picture) {
        record->last_decode_time.store(time_seconds());
        const uint32_t step = record->decode_step.load();
        // Stops at UINT32_MAX where tripling would wrap round to a small step.
        record->decode_step.store(step > UINT32_MAX / 3 ? UINT32_MAX : 3 * step);

        EnterCriticalSection(&record->buffer_lock);
        // Taken under the lock, so count and buffer belong together. Data arriving later stays
        // outside this decode and leaves received_bits ahead of decoded_bits.
        const uint32_t snapshot = record->received_bits.load();
        record->decoded_bits.store(snapshot);
        wv_decoded_channels *decoded = nullptr;
        int colour = 0;
        bit_file *f = bit_open(record->receive_buffer, "rm", static_cast<int>(snapshot));
        if (f) {
            colour = bit_read(1, f);
            decoded = wv_init_decode_channels(0, f);
            bit_close(f, nullptr);
        }
        LeaveCriticalSection(&record->buffer_lock);

        if (decoded && same_geometry(decoded, record->header)) {
            // Works on the thread's own planes, before picture_lock is taken, so painting is not
            // held up by the conversion.
            if (colour == 1 && decoded->channels >= 3) {
                for (int y = 0; y < decoded->real_height; y++) {
                    const size_t row = static_cast<size_t>(y) * decoded->width;
                    wv_ycbcr_to_rgb(decoded->width, decoded->channel_samples[0] + row,
                                    decoded->channel_samples[1] + row, decoded->channel_samples[2] + row);
                }
            }
            EnterCriticalSection(&record->picture_lock);
            // Pending GDI drawing has to be finished before a DIB section's memory is touched
            // directly.
            GdiFlush();
            fill_picture(record, decoded);
            LeaveCriticalSection(&record->picture_lock);
        }
        wv_done_decode_channels(decoded);

        // Loaded afresh, because the window may have gone or changed during the decode.
        if (HWND hwnd = record->hwnd.load())
            InvalidateRect(hwnd, nullptr, FALSE);
    }
    // Lowered last and on every path, also when there was nothing to decode; a flag left up would
    // stop further decodes.
    record->decoding.store(0);
    return 0;
}

}  // namespace npzelview
