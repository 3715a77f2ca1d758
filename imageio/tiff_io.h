// libtiff over a block of memory, for reading and writing, with the messages
// of each handle kept in its own record (libtiff's global handlers are shared
// by every thread).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <tiffio.h>

namespace imageio {

struct TiffMemory {
    const uint8_t *in = nullptr;          // reading
    std::vector<uint8_t> *out = nullptr;  // writing
    uint64_t size = 0, pos = 0;
    std::string error;  // the first error libtiff reported
};

inline int tiff_on_error(TIFF *, void *user, const char *, const char *fmt, va_list ap)
{
    TiffMemory *m = static_cast<TiffMemory *>(user);
    if (m->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, ap);
        m->error = text;
    }
    return 1;
}

inline int tiff_on_warning(TIFF *, void *, const char *, const char *, va_list)
{
    return 1;  // unknown tags and the like are no concern of ours
}

inline tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t n)
{
    TiffMemory *m = static_cast<TiffMemory *>(h);
    if (m->pos >= m->size || n <= 0)
        return 0;
    uint64_t take = static_cast<uint64_t>(n);
    if (take > m->size - m->pos)
        take = m->size - m->pos;
    const uint8_t *src = m->in ? m->in + m->pos : m->out->data() + m->pos;
    std::memcpy(buf, src, take);
    m->pos += take;
    return static_cast<tsize_t>(take);
}

inline tsize_t tiff_write(thandle_t h, tdata_t buf, tsize_t n)
{
    TiffMemory *m = static_cast<TiffMemory *>(h);
    if (!m->out || n < 0)
        return -1;
    const uint64_t end = m->pos + static_cast<uint64_t>(n);
    if (end > m->out->size())
        m->out->resize(end);
    std::memcpy(m->out->data() + m->pos, buf, static_cast<size_t>(n));
    m->pos = end;
    if (end > m->size)
        m->size = end;
    return n;
}

inline toff_t tiff_seek(thandle_t h, toff_t off, int whence)
{
    TiffMemory *m = static_cast<TiffMemory *>(h);
    uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0;
    m->pos = base + off;
    return m->pos;
}

inline int tiff_close(thandle_t) { return 0; }

inline toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory *>(h)->size; }

inline int tiff_map(thandle_t, tdata_t *, toff_t *) { return 0; }

inline void tiff_unmap(thandle_t, tdata_t, toff_t) {}

// max_alloc: the largest single allocation libtiff may make (0: its default).
inline TIFF *tiff_open(TiffMemory &m, const char *mode, uint64_t max_alloc = 0)
{
    TIFFOpenOptions *o = TIFFOpenOptionsAlloc();
    if (!o)
        return nullptr;
    if (max_alloc > 0)
        TIFFOpenOptionsSetMaxSingleMemAlloc(o, static_cast<tmsize_t>(max_alloc));
    TIFFOpenOptionsSetErrorHandlerExtR(o, tiff_on_error, &m);
    TIFFOpenOptionsSetWarningHandlerExtR(o, tiff_on_warning, &m);
    TIFF *t = TIFFClientOpenExt("memory", mode, &m, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                                tiff_unmap, o);
    TIFFOpenOptionsFree(o);
    return t;
}

}  // namespace imageio
