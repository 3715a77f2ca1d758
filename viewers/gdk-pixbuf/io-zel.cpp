// gdk-pixbuf loader for ZEL pictures: incremental loading that shows the
// picture sharpening while data arrives, and saving.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "zel_viewer.h"

namespace {

struct Context {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;

    std::vector<uint8_t> data;  // all that arrived
    bool started = false;       // the header was complete and the pixbuf made
    zel_decode_options options{};
    GdkPixbuf *pixbuf = nullptr;
    bool skip = false;          // the caller asked for a size of 0: it only wanted the size
    uint64_t decoded_bits = 0;  // what the last picture shown was decoded from; 0: none yet
    gint64 shown_at = 0;        // when it was shown (microseconds, monotonic)
    double decode_seconds = 0;  // how long its decode took
    int64_t max_bytes = 0;      // the longest stream of the header's picture
    int header_bits = 0;

    ~Context()
    {
        if (pixbuf)
            g_object_unref(pixbuf);
    }
};

void set_error(GError **error, int code, const char *what, zel_status s)
{
    g_set_error(error, GDK_PIXBUF_ERROR, code, "ZEL image: %s (%s)", what, zel_status_text(s));
}

int error_code(zel_status s)
{
    return s == ZEL_OUT_OF_MEMORY || s == ZEL_TOO_LARGE ? GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY
                                                        : GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
}

// Decodes all that arrived straight into the pixbuf and shows it.
gboolean show(Context *c, GError **error)
{
    const gint64 start = g_get_monotonic_time();
    zel_picture shape;
    const zel_status s =
        zel_decode_into(c->data.data(), c->data.size(), &c->options, gdk_pixbuf_get_pixels(c->pixbuf),
                        gdk_pixbuf_get_rowstride(c->pixbuf), gdk_pixbuf_get_byte_length(c->pixbuf), &shape);
    c->shown_at = g_get_monotonic_time();
    c->decode_seconds = double(c->shown_at - start) / 1e6;
    c->decoded_bits = uint64_t(c->data.size()) * 8;
    if (s != ZEL_OK) {
        // The pixbuf was made for the header's shape: another one is a damaged header.
        set_error(error, error_code(s),
                  s == ZEL_INVALID_ARGUMENT ? "the picture's size differs from its header" : "cannot decode",
                  s == ZEL_INVALID_ARGUMENT ? ZEL_INVALID_STREAM : s);
        return FALSE;
    }
    if (c->updated_func)
        c->updated_func(c->pixbuf, 0, 0, shape.width, shape.height, c->user_data);
    return TRUE;
}

// The library's schedule, for a viewer that knows no block boundaries: a
// first picture soon after the header, later ones as the data grows and
// decoding takes at most a quarter of the time, and the last at the end.
bool due(const Context *c, bool finished)
{
    zel_schedule s;
    zel_schedule_init(&s);
    s.bytes = c->data.size();
    s.decoded_bits = c->decoded_bits;
    s.elapsed = double(g_get_monotonic_time() - c->shown_at) / 1e6;
    s.decode_seconds = c->decode_seconds;
    s.finished = finished ? 1 : 0;
    s.header_bits = c->header_bits;
    // A later answer ("in so many seconds") is asked again with the next data.
    return zel_decode_wait(&s) == 0;
}

// A file that goes on past any stream of its picture is refused, not held.
bool too_long(const Context *c, uint64_t bytes, GError **error)
{
    if (bytes <= static_cast<uint64_t>(c->max_bytes))
        return false;
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                "ZEL image: longer than %" G_GINT64_FORMAT " bytes, more than any stream of its picture takes",
                static_cast<gint64>(c->max_bytes));
    return true;
}

// The header is complete: ask for the size, set up the decoder and the pixbuf.
gboolean start(Context *c, const zel_info &info, GError **error)
{
    int w = info.width, h = info.height;
    if (c->size_func) {
        c->size_func(&w, &h, c->user_data);
        if (w == 0 || h == 0) {
            c->skip = true;
            return TRUE;
        }
    }
    // Pixbufs are RGB or RGBA, not premultiplied.
    zel_decode_options &opt = c->options;
    opt = zelview::decode_options(zelview::has_alpha(info.channels) ? ZEL_FORMAT_RGBA : ZEL_FORMAT_RGB);
    // The smallest decode that covers the size asked for; the caller scales the rest.
    opt.reduction = zelview::reduction_for(info, w, h);
    // Nothing is allocated for a picture above the library's limit.  A
    // caller that asked for a size gets the least reduction within it instead.
    const uint8_t *head = c->data.data();
    const size_t n = c->data.size();
    zel_picture shape;
    zel_status s = zel_decoded_shape(head, n, &opt, &shape);
    const bool asked = w != info.width || h != info.height;
    while (asked && s == ZEL_TOO_LARGE && opt.reduction < info.levels - 1) {
        opt.reduction++;
        s = zel_decoded_shape(head, n, &opt, &shape);
    }
    if (s == ZEL_TOO_LARGE) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    "ZEL image: %d x %d x %d samples, above the limit of %" G_GINT64_FORMAT
                    " samples a picture may have",
                    info.width >> opt.reduction, info.height >> opt.reduction, info.channels,
                    static_cast<gint64>(opt.max_picture_samples));
        return FALSE;
    }
    if (s != ZEL_OK) {
        set_error(error, error_code(s), "cannot read", s);
        return FALSE;
    }
    c->max_bytes = zelview::stream_bound(info);
    c->header_bits = info.header_bits;
    if (too_long(c, c->data.size(), error))
        return FALSE;
    c->pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, zelview::has_alpha(info.channels), 8, shape.width, shape.height);
    if (!c->pixbuf) {
        set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "no memory for the picture", ZEL_OUT_OF_MEMORY);
        return FALSE;
    }
    c->started = true;
    gdk_pixbuf_fill(c->pixbuf, 0);
    if (c->prepared_func)
        c->prepared_func(c->pixbuf, nullptr, c->user_data);
    return TRUE;
}

gpointer begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                    GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError **error)
{
    // The caller is C code, so a failed allocation is turned into a GError and a null context and
    // not left to throw.
    auto *c = new (std::nothrow) Context;
    if (!c) {
        set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "cannot start loading", ZEL_OUT_OF_MEMORY);
        return nullptr;
    }
    // These four members have no initialisers in Context and hold garbage until set here.
    c->size_func = size_func;
    c->prepared_func = prepared_func;
    c->updated_func = updated_func;
    c->user_data = user_data;
    return c;
}

gboolean load_increment(gpointer context, const guchar *buf, guint size, GError **error)
{
    auto *c = static_cast<Context *>(context);
    if (c->skip)
        return TRUE;
    if (c->started && too_long(c, uint64_t(c->data.size()) + size, error))
        return FALSE;
    try {
        c->data.insert(c->data.end(), buf, buf + size);
    } catch (const std::bad_alloc &) {
        set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "cannot hold the file", ZEL_OUT_OF_MEMORY);
        return FALSE;
    }
    if (!c->started) {
        zel_info info;
        const zel_status s = zel_read_info(c->data.data(), c->data.size(), &info);
        if (s == ZEL_NEED_MORE_DATA)
            return TRUE;
        if (s != ZEL_OK) {
            set_error(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "not a ZEL stream", s);
            return FALSE;
        }
        if (!zel_planes_tight(&info)) {
            set_error(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, zelview::planes_reason(info).c_str(), ZEL_INVALID_STREAM);
            return FALSE;
        }
        if (!start(c, info, error))
            return FALSE;
        if (c->skip) {
            std::vector<uint8_t>().swap(c->data);
            return TRUE;
        }
    }
    return due(c, false) ? show(c, error) : TRUE;
}

gboolean stop_load(gpointer context, GError **error)
{
    auto *c = static_cast<Context *>(context);
    gboolean ok = TRUE;
    if (c->skip) {
        // Only the size was wanted.
    } else if (!c->started) {
        zel_info info;
        const zel_status s =
            c->data.empty() ? ZEL_NEED_MORE_DATA : zel_read_info(c->data.data(), c->data.size(), &info);
        set_error(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                  s == ZEL_NEED_MORE_DATA ? "the file ends inside the header" : "not a ZEL stream", s);
        ok = FALSE;
    } else if (due(c, true)) {
        ok = show(c, error);
    }
    delete c;
    return ok;
}

bool parse_number(const char *text, double lo, double hi, double *out)
{
    char *end = nullptr;
    // strtod reports overflow only through errno and never clears it, so an old error would
    // otherwise reject a good number.
    errno = 0;
    const double v = std::strtod(text, &end);
    // The whole text must be a number: "42.5" passes, while "", "42x" and "1e999" fail. The range
    // test is written as a negation so that NaN, for which every comparison is false, is refused
    // as well. *out is left alone on failure.
    if (end == text || *end || errno || !(v >= lo && v <= hi))
        return false;
    *out = v;
    return true;
}

gboolean save_to_callback(GdkPixbufSaveFunc save_func, gpointer user_data, GdkPixbuf *pixbuf, gchar **keys,
                          gchar **values, GError **error)
{
    zelview::SaveSettings settings;
    for (int i = 0; keys && keys[i]; i++) {
        double v;
        if (std::strcmp(keys[i], "psnr") == 0) {
            if (!parse_number(values[i], 0, 200, &v)) {
                g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                            "ZEL psnr must be a number of dB from 0 (lossless) up, not \"%s\"", values[i]);
                return FALSE;
            }
            settings.psnr = v;
        } else if (std::strcmp(keys[i], "quality") == 0) {
            if (!parse_number(values[i], 0, 100, &v) || v != static_cast<int>(v)) {
                g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                            "ZEL quality must be a whole number from 0 to 100, not \"%s\"", values[i]);
                return FALSE;
            }
            settings.quality = v < 1 ? 1 : static_cast<int>(v);
        } else if (std::strcmp(keys[i], "size") == 0) {
            if (!parse_number(values[i], 1, 9.0e15, &v) || v != static_cast<int64_t>(v)) {
                g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                            "ZEL size must be a whole number of bytes above 0, not \"%s\"", values[i]);
                return FALSE;
            }
            settings.max_bytes = static_cast<int64_t>(v);
        } else {
            g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                        "ZEL has no save option \"%s\" (psnr, quality and size do exist)", keys[i]);
            return FALSE;
        }
    }
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION,
                    "ZEL saves 8-bit RGB pictures only");
        return FALSE;
    }
    const zel_image pic = {gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
                           gdk_pixbuf_get_n_channels(pixbuf), gdk_pixbuf_get_rowstride(pixbuf),
                           gdk_pixbuf_read_pixels(pixbuf)};
    uint8_t *data = nullptr;
    size_t size = 0;
    const zel_status s = zelview::encode_for_saving(pic, settings, &data, &size);
    if (s != ZEL_OK) {
        set_error(error, s == ZEL_OUT_OF_MEMORY ? GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY : GDK_PIXBUF_ERROR_FAILED,
                  "cannot encode", s);
        return FALSE;
    }
    const gboolean ok = save_func(reinterpret_cast<const gchar *>(data), size, error, user_data);
    zel_free(data);
    return ok;
}

gboolean write_file(const gchar *buf, gsize count, GError **error, gpointer data)
{
    if (std::fwrite(buf, 1, count, static_cast<FILE *>(data)) == count)
        return TRUE;
    const int e = errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(e), "ZEL image: cannot write (%s)", g_strerror(e));
    return FALSE;
}

gboolean save(FILE *f, GdkPixbuf *pixbuf, gchar **keys, gchar **values, GError **error)
{
    // The FILE travels as user_data and comes back as write_file's last argument, so both ways of
    // saving share option parsing and encoding. The file is not closed here.
    return save_to_callback(write_file, f, pixbuf, keys, values, error);
}

gboolean is_save_option_supported(const gchar *key)
{
    return std::strcmp(key, "psnr") == 0 || std::strcmp(key, "quality") == 0 || std::strcmp(key, "size") == 0;
}

}  // namespace

extern "C" {

// gdk-pixbuf looks these two functions up by name in the loaded module, so they need C linkage and
// must be exported; the definitions below take both from these declarations.
G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info);

void fill_vtable(GdkPixbufModule *module)
{
    module->begin_load = begin_load;
    module->stop_load = stop_load;
    module->load_increment = load_increment;
    module->save = save;
    module->save_to_callback = save_to_callback;
    module->is_save_option_supported = is_save_option_supported;
}

void fill_info(GdkPixbufFormat *info)
{
    // No byte-aligned signature: the colour bit comes first and the magic
    // "=z=" follows at bit 1, so its bytes start with 0x1e or 0x9e, then 0xbd 0x1e.
    static GdkPixbufModulePattern signature[] = {
        {const_cast<gchar *>("\x1e\xbd\x1e"), nullptr, 80},
        {const_cast<gchar *>("\x9e\xbd\x1e"), nullptr, 80},
        {nullptr, nullptr, 0},
    };
    // info keeps pointers to these arrays after the function returns, so they must be static. Each
    // list ends with a null entry, which marks its end for the reader.
    static const gchar *mime_types[] = {"image/x-zel", "image/zel", nullptr};
    static const gchar *extensions[] = {"zel", nullptr};
    info->name = const_cast<gchar *>("zel");
    info->signature = signature;
    info->description = const_cast<gchar *>("ZEL progressive wavelet image");
    info->mime_types = const_cast<gchar **>(mime_types);
    info->extensions = const_cast<gchar **>(extensions);
    // The thread-safe flag relies on all loading state living in each load's own Context; keep new
    // state out of globals.
    info->flags = GDK_PIXBUF_FORMAT_WRITABLE | GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar *>("other");
}

}  // extern "C"
