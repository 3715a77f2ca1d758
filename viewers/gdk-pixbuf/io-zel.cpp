// gdk-pixbuf loader for ZEL pictures: incremental loading that shows the
// picture sharpening while data arrives, and saving.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

    std::vector<uint8_t> head;  // what arrived before the header was complete
    zel_decoder *decoder = nullptr;
    GdkPixbuf *pixbuf = nullptr;
    int channels = 0;
    bool skip = false;   // the caller asked for a size of 0: it only wanted the size
    bool shown = false;  // a decode has filled the pixbuf
    size_t decoded = 0;  // bytes the last decode saw
    // New bytes before the next decode while data arrives: 128 first, three
    // times more each time, so that all decodes together cost about one and a
    // half of the last and a slow source still sees the picture sharpen.
    size_t step = 128;
    int64_t max_bytes = 0;  // the longest stream of the header's picture

    ~Context()
    {
        zel_decoder_destroy(decoder);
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

// Decodes all that arrived and shows it.
gboolean show(Context *c, GError **error)
{
    zel_picture pic;
    const zel_status s = zel_decoder_picture(c->decoder, &pic);
    c->decoded = zel_decoder_size(c->decoder);
    if (s != ZEL_OK) {
        set_error(error, error_code(s), "cannot decode", s);
        return FALSE;
    }
    const int w = gdk_pixbuf_get_width(c->pixbuf), h = gdk_pixbuf_get_height(c->pixbuf);
    if (pic.width != w || pic.height != h) {
        zel_picture_free(&pic);
        set_error(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "the picture's size differs from its header",
                  ZEL_INVALID_STREAM);
        return FALSE;
    }
    guchar *pixels = gdk_pixbuf_get_pixels(c->pixbuf);
    const int rowstride = gdk_pixbuf_get_rowstride(c->pixbuf);
    const int out_channels = gdk_pixbuf_get_n_channels(c->pixbuf);
    for (int y = 0; y < h; y++)
        zelview::row_to_rgb(pic.pixels + y * pic.stride, w, pic.channels, pixels + y * rowstride, out_channels);
    zel_picture_free(&pic);
    c->shown = true;
    if (c->updated_func)
        c->updated_func(c->pixbuf, 0, 0, w, h, c->user_data);
    return TRUE;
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
    zel_decode_options opt;
    zel_decode_options_init(&opt);
    // The smallest decode that covers the size asked for; the caller scales the rest.
    opt.reduction = zelview::reduction_for(info, w, h);
    // Nothing is allocated for a picture above the limit.  A caller that
    // asked for a size gets the least reduction within the limit instead.
    const int64_t limit = opt.max_picture_samples;
    const bool asked = w != info.width || h != info.height;
    while (asked && limit > 0 && zelview::picture_samples(info, opt.reduction) > limit &&
           opt.reduction < info.levels - 1)
        opt.reduction++;
    if (limit > 0 && zelview::picture_samples(info, opt.reduction) > limit) {
        g_set_error(
            error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
            "ZEL image: %d x %d x %d samples, above the limit of %" G_GINT64_FORMAT " samples a picture may have",
            info.width >> opt.reduction, info.height >> opt.reduction, info.channels, static_cast<gint64>(limit));
        return FALSE;
    }
    c->decoder = zel_decoder_create(&opt);
    if (!c->decoder) {
        set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "cannot start decoding", ZEL_OUT_OF_MEMORY);
        return FALSE;
    }
    c->max_bytes = zelview::stream_bound(info);
    if (too_long(c, c->head.size(), error))
        return FALSE;
    const zel_status s = zel_decoder_append(c->decoder, c->head.data(), c->head.size());
    std::vector<uint8_t>().swap(c->head);
    if (s != ZEL_OK) {
        set_error(error, error_code(s), "cannot read", s);
        return FALSE;
    }
    const int pw = info.width >> opt.reduction, ph = info.height >> opt.reduction;
    c->channels = info.channels;
    c->pixbuf =
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, zelview::has_alpha(info.channels), 8, pw > 0 ? pw : 1, ph > 0 ? ph : 1);
    if (!c->pixbuf) {
        set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "no memory for the picture", ZEL_OUT_OF_MEMORY);
        return FALSE;
    }
    gdk_pixbuf_fill(c->pixbuf, 0);
    if (c->prepared_func)
        c->prepared_func(c->pixbuf, nullptr, c->user_data);
    return TRUE;
}

gpointer begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                    GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError **error)
{
    auto *c = new (std::nothrow) Context;
    if (!c) {
        set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "cannot start loading", ZEL_OUT_OF_MEMORY);
        return nullptr;
    }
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
    if (!c->decoder) {
        c->head.insert(c->head.end(), buf, buf + size);
        zel_info info;
        const zel_status s = zel_read_info(c->head.data(), c->head.size(), &info);
        if (s == ZEL_NEED_MORE_DATA)
            return TRUE;
        if (s != ZEL_OK || !zelview::planes_fit(info)) {
            set_error(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                      s != ZEL_OK ? "not a ZEL stream" : "a damaged header (planes larger than the picture needs)",
                      s != ZEL_OK ? s : ZEL_INVALID_STREAM);
            return FALSE;
        }
        if (!start(c, info, error))
            return FALSE;
        if (c->skip)
            return TRUE;
    } else {
        if (too_long(c, zel_decoder_size(c->decoder) + size, error))
            return FALSE;
        const zel_status s = zel_decoder_append(c->decoder, buf, size);
        if (s != ZEL_OK) {
            set_error(error, error_code(s), "cannot read", s);
            return FALSE;
        }
    }
    if (zel_decoder_size(c->decoder) - c->decoded >= c->step) {
        c->step *= 3;
        return show(c, error);
    }
    return TRUE;
}

gboolean stop_load(gpointer context, GError **error)
{
    auto *c = static_cast<Context *>(context);
    gboolean ok = TRUE;
    if (c->skip) {
        // Only the size was wanted.
    } else if (!c->decoder) {
        zel_info info;
        const zel_status s =
            c->head.empty() ? ZEL_NEED_MORE_DATA : zel_read_info(c->head.data(), c->head.size(), &info);
        set_error(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                  s == ZEL_NEED_MORE_DATA ? "the file ends inside the header" : "not a ZEL stream", s);
        ok = FALSE;
    } else if (!c->shown || zel_decoder_size(c->decoder) != c->decoded) {
        ok = show(c, error);
    }
    delete c;
    return ok;
}

bool parse_number(const char *text, double lo, double hi, double *out)
{
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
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
    return save_to_callback(write_file, f, pixbuf, keys, values, error);
}

gboolean is_save_option_supported(const gchar *key)
{
    return std::strcmp(key, "psnr") == 0 || std::strcmp(key, "quality") == 0 || std::strcmp(key, "size") == 0;
}

}  // namespace

extern "C" {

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
    static const gchar *mime_types[] = {"image/x-zel", "image/zel", nullptr};
    static const gchar *extensions[] = {"zel", nullptr};
    info->name = const_cast<gchar *>("zel");
    info->signature = signature;
    info->description = const_cast<gchar *>("ZEL progressive wavelet image");
    info->mime_types = const_cast<gchar **>(mime_types);
    info->extensions = const_cast<gchar **>(extensions);
    info->flags = GDK_PIXBUF_FORMAT_WRITABLE | GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar *>("other");
}

}  // extern "C"
