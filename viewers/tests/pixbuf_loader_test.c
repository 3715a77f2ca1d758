/* The gdk-pixbuf loader against zel_decode, on files made by zeltool.
   Run with GDK_PIXBUF_MODULE_FILE on a cache that lists the built loader and
   XDG_DATA_DIRS on a MIME database with image/x-zel (CTest sets both). */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "zel.h"

static const char *workdir;

/* Declared ahead because test_bad_files() needs it before the bomb tests, where it is defined. */
static gsize bomb_header(guint8 out[11], int channels, int log_w, int log_h, int real_w, int real_h);

/* The value wraps modulo 256, which adds sharp edges to the ramps. For x = 10, y = 3, k = 1 it is
   50 + 9 + 60 + 9 * 4 = 155. make_zel() and picture() share it, k being the plane or the pixbuf
   channel. */
static unsigned char sample(int x, int y, int k)
{
    /* Smooth ramps with a texture, so that lossy coding has work to do. */
    return (unsigned char)((x * 5 + y * 3 + k * 60 + ((x ^ y) & 15) * 4) & 255);
}

/* Writes channels raw planes of w x h and codes them with zeltool; returns the
   .zel path (g_free it). */
static char *make_zel(const char *name, int w, int h, int channels, const char *const *extra)
{
    /* The array owns its strings and frees them at the end; hence the copies of literals and of
       out, which goes to the caller. */
    GPtrArray *argv = g_ptr_array_new_with_free_func(g_free);
    g_ptr_array_add(argv, g_strdup(ZELTOOL));
    g_ptr_array_add(argv, g_strdup("-w"));
    g_ptr_array_add(argv, g_strdup_printf("%d", w));
    g_ptr_array_add(argv, g_strdup("-h"));
    g_ptr_array_add(argv, g_strdup_printf("%d", h));
    /* One buffer serves the channels in turn, as each plane is on disk before the next is made. */
    unsigned char *plane = g_malloc((size_t)w * h);
    for (int k = 0; k < channels; k++) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                plane[y * w + x] = sample(x, y, k);
        char *raw = g_strdup_printf("%s/%s.%d.raw", workdir, name, k);
        g_assert_true(g_file_set_contents(raw, (const char *)plane, (gssize)w * h, NULL));
        g_ptr_array_add(argv, g_strdup("-i"));
        /* raw now belongs to argv. The -i arguments stand in channel order. */
        g_ptr_array_add(argv, raw);
    }
    g_free(plane);
    /* extra may be NULL; otherwise a NULL must end it. */
    for (; extra && *extra; extra++)
        g_ptr_array_add(argv, g_strdup(*extra));
    char *out = g_strdup_printf("%s/%s.zel", workdir, name);
    g_ptr_array_add(argv, g_strdup("-o"));
    g_ptr_array_add(argv, g_strdup(out));
    g_ptr_array_add(argv, NULL);
    int status = 0;
    GError *err = NULL;
    /* Waits for zeltool to exit. Both the start and the exit status are checked, so a failed run
       stops the test here and not at a later comparison. */
    g_assert_true(g_spawn_sync(NULL, (char **)argv->pdata, NULL, G_SPAWN_STDOUT_TO_DEV_NULL, NULL, NULL, NULL, NULL,
                               &status, &err));
    g_assert_no_error(err);
    g_assert_true(g_spawn_check_wait_status(status, NULL));
    g_ptr_array_free(argv, TRUE);
    return out;
}

/* The caller frees *data with g_free(). */
static void read_file(const char *path, guint8 **data, gsize *size)
{
    GError *err = NULL;
    g_assert_true(g_file_get_contents(path, (char **)data, size, &err));
    g_assert_no_error(err);
}

/* The pixbuf holds zel_decode's picture of data[0..size) at the reduction:
   grey as R = G = B, two channels as grey and alpha, four as RGBA. */
static void assert_equals_decode(GdkPixbuf *pb, const guint8 *data, gsize size, int reduction)
{
    zel_decode_options opt;
    zel_decode_options_init(&opt);
    /* Each step halves both sides: 160 x 120 at 2 gives the 40 x 30 used in test_incremental(). */
    opt.reduction = reduction;
    zel_picture pic;
    g_assert_cmpint(zel_decode(data, size, &opt, &pic), ==, ZEL_OK);
    g_assert_cmpint(gdk_pixbuf_get_width(pb), ==, pic.width);
    g_assert_cmpint(gdk_pixbuf_get_height(pb), ==, pic.height);
    const int alpha = pic.channels == 2 || pic.channels == 4;
    g_assert_cmpint(gdk_pixbuf_get_has_alpha(pb), ==, alpha);
    /* The two buffers have strides and channel counts of their own, so a pixel is addressed
       separately in each. */
    const int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
    const guint8 *px = gdk_pixbuf_read_pixels(pb);
    for (int y = 0; y < pic.height; y++)
        for (int x = 0; x < pic.width; x++) {
            const guint8 *s = pic.pixels + y * pic.stride + x * pic.channels;
            const guint8 *d = px + y * stride + x * n;
            /* Starts as opaque grey and is overwritten with what the picture has. Only n bytes are
               compared, so the fourth plays no part in a pixbuf without alpha. */
            guint8 want[4] = {s[0], s[0], s[0], 255};
            if (pic.channels >= 3)
                want[1] = s[1], want[2] = s[2];
            if (pic.channels == 2)
                want[3] = s[1];
            if (pic.channels == 4)
                want[3] = s[3];
            if (memcmp(d, want, (size_t)n) != 0)
                g_error("pixel %d,%d differs from zel_decode's", x, y);
        }
    zel_picture_free(&pic);
}

/* One picture for test_new_from_file(): the base name of its files, its size and channel count,
   and further zeltool arguments. */
typedef struct {
    const char *name;
    int w, h, channels;
    /* Must end in NULL, which leaves room for four arguments. */
    const char *extra[5];
} file_case;

static const file_case cases[] = {
    {"grey", 64, 48, 1, {NULL}},
    {"grey_odd_lossy", 37, 23, 1, {"-bits", "3000", NULL}},
    {"rgb_ycbcr_lossy", 45, 31, 3, {"-y", "1", "-bits", "8000", NULL}},
    {"rgb_lossless", 16, 9, 3, {NULL}},
    {"rgba", 33, 17, 4, {"-y", "1", "-bits", "9000", NULL}},
    {"grey_alpha", 20, 20, 2, {NULL}},
    {"one_pixel", 1, 1, 1, {NULL}},
    {"rgb_threads", 600, 450, 3, {"-y", "1", "-bits", "200000", NULL}}, /* large enough for threads */
};

/* Loads each case through gdk-pixbuf and compares it with a direct decode, then checks that the
   content alone is enough to recognise it. */
static void test_new_from_file(void)
{
    for (size_t i = 0; i < G_N_ELEMENTS(cases); i++) {
        const file_case *c = &cases[i];
        char *path = make_zel(c->name, c->w, c->h, c->channels, c->extra);
        guint8 *data;
        gsize size;
        read_file(path, &data, &size);
        /* The same pixels on one thread and on several. */
        GdkPixbuf *pb = NULL;
        /* Only the second round's pixbuf outlives the loop; the first is released before it is
           replaced. */
        for (int t = 0; t < 2; t++) {
            g_setenv("ZEL_VIEWER_THREADS", t ? "4" : "1", TRUE);
            GError *err = NULL;
            if (pb)
                g_object_unref(pb);
            pb = gdk_pixbuf_new_from_file(path, &err);
            g_assert_no_error(err);
            assert_equals_decode(pb, data, size, 0);
        }
        /* Unset, so that the thread count does not carry over into what follows. */
        g_unsetenv("ZEL_VIEWER_THREADS");

        /* Found by content too, without the file name's help. */
        char *bare = g_strdup_printf("%s/%s-noext", workdir, c->name);
        g_assert_true(g_file_set_contents(bare, (const char *)data, (gssize)size, NULL));
        int w = 0, h = 0;
        /* f belongs to gdk-pixbuf and is not freed, while the name taken from it below is a copy
           that is. */
        GdkPixbufFormat *f = gdk_pixbuf_get_file_info(bare, &w, &h);
        g_assert_nonnull(f);
        char *format = gdk_pixbuf_format_get_name(f);
        g_assert_cmpstr(format, ==, "zel");
        g_free(format);
        g_assert_cmpint(w, ==, c->w);
        g_assert_cmpint(h, ==, c->h);

        g_free(bare);
        g_free(data);
        g_object_unref(pb);
        g_free(path);
    }
}

/* What the loader's signals report during feed(). It must start zeroed, as the handlers count
   upwards and take the picture only when updates is 0. */
typedef struct {
    int prepared, updates, width, height;
    gsize fed;          /* bytes written so far */
    gsize fed_at_first; /* bytes written when the first update came */
    GdkPixbuf *first;   /* a copy of the picture at the first update */
} progress;

/* Counts the signal, which on_area_updated() expects exactly once before any pixels, and keeps the
   size announced. */
static void on_size_prepared(GdkPixbufLoader *l, int w, int h, gpointer user)
{
    (void)l;
    progress *p = user;
    p->prepared++;
    p->width = w;
    p->height = h;
}

/* Keeps the first picture and the byte count behind it, so that the test can decode the same bytes
   and compare. */
static void on_area_updated(GdkPixbufLoader *l, int x, int y, int w, int h, gpointer user)
{
    (void)x, (void)y, (void)w, (void)h;
    progress *p = user;
    g_assert_cmpint(p->prepared, ==, 1);
    if (p->updates++ == 0) {
        /* A copy, as the loader goes on painting into its own pixbuf. The test that holds the
           progress releases it. */
        p->first = gdk_pixbuf_copy(gdk_pixbuf_loader_get_pixbuf(l));
        p->fed_at_first = p->fed;
    }
}

/* Pushes data into l in steps of piece bytes, which must be above 0, and closes it. For 1000 bytes
   in pieces of 64, the sixteenth and last has 40. */
static GdkPixbuf *feed(GdkPixbufLoader *l, const guint8 *data, gsize size, gsize piece, progress *p)
{
    g_signal_connect(l, "size-prepared", G_CALLBACK(on_size_prepared), p);
    g_signal_connect(l, "area-updated", G_CALLBACK(on_area_updated), p);
    GError *err = NULL;
    for (gsize at = 0; at < size; at += piece) {
        const gsize n = MIN(piece, size - at);
        /* Set before the write, because area-updated fires inside it and must see a count that
           includes this piece. */
        p->fed = at + n;
        g_assert_true(gdk_pixbuf_loader_write(l, data + at, n, &err));
        g_assert_no_error(err);
    }
    g_assert_true(gdk_pixbuf_loader_close(l, &err));
    g_assert_no_error(err);
    /* The loader owns its pixbuf; the extra reference lets the caller drop loader and picture in
       either order. */
    return g_object_ref(gdk_pixbuf_loader_get_pixbuf(l));
}

/* Feeds one 160 x 120 picture in four ways: with the type named, with the type found by content,
   at a size that a reduction meets and at one that none does. */
static void test_incremental(void)
{
    static const char *const extra[] = {"-y", "1", NULL};
    char *path = make_zel("incremental", 160, 120, 3, extra);
    guint8 *data;
    gsize size;
    read_file(path, &data, &size);

    /* Named type: every 64-byte piece reaches the loader as it comes. */
    progress p = {0};
    GError *err = NULL;
    GdkPixbufLoader *l = gdk_pixbuf_loader_new_with_type("zel", &err);
    g_assert_no_error(err);
    GdkPixbuf *pb = feed(l, data, size, 64, &p);
    g_assert_cmpint(p.prepared, ==, 1);
    g_assert_cmpint(p.width, ==, 160);
    g_assert_cmpint(p.height, ==, 120);
    /* The library's schedule: a picture soon after the header, then as the
       data grows and time allows (not asserted), and the whole at the end. */
    g_assert_cmpint(p.updates, >=, 2);
    /* The first picture is the coarse decode of what had arrived. */
    g_assert_cmpuint(p.fed_at_first, <, size / 4);
    /* Only the bytes of that moment are decoded, which holds the early picture to exactly what had
       come in. */
    assert_equals_decode(p.first, data, p.fed_at_first, 0);
    assert_equals_decode(pb, data, size, 0);
    g_object_unref(p.first);
    g_object_unref(pb);
    g_object_unref(l);

    /* Found by content (gdk-pixbuf gathers the first kilobyte first). */
    progress q = {0};
    l = gdk_pixbuf_loader_new();
    pb = feed(l, data, size, 100, &q);
    g_assert_cmpint(q.updates, >, 1);
    assert_equals_decode(pb, data, size, 0);
    g_object_unref(q.first);
    g_object_unref(pb);
    g_object_unref(l);

    /* A size asked for is met by the reduced decode where one fits exactly. */
    progress r = {0};
    l = gdk_pixbuf_loader_new_with_type("zel", NULL);
    /* Set before the first write, so that it is known when the header arrives. */
    gdk_pixbuf_loader_set_size(l, 40, 30);
    pb = feed(l, data, size, 512, &r);
    /* 160 x 120 halved twice is 40 x 30, hence reduction 2. */
    assert_equals_decode(pb, data, size, 2);
    g_object_unref(pb);
    g_object_unref(l);

    /* Any other size: the smallest covering decode, scaled by gdk-pixbuf. */
    l = gdk_pixbuf_loader_new_with_type("zel", NULL);
    /* Halved once, the picture is 80 x 60 and covers this; halved twice, it is 40 x 30 and does
       not. There is no reference for the scaled pixels, so only the size is checked. */
    gdk_pixbuf_loader_set_size(l, 50, 37);
    progress s = {0};
    pb = feed(l, data, size, 4096, &s);
    g_assert_cmpint(gdk_pixbuf_get_width(pb), ==, 50);
    g_assert_cmpint(gdk_pixbuf_get_height(pb), ==, 37);
    g_object_unref(pb);
    g_object_unref(l);
    /* The last two runs do not assert that an update came, so first may still be NULL. */
    if (s.first)
        g_object_unref(s.first);
    if (r.first)
        g_object_unref(r.first);

    g_free(data);
    g_free(path);
}

/* Expects the bytes to be refused with an error on both ways in: as a file named .zel and through
   a loader of the named type. */
static void expect_load_error(const char *name, const guint8 *data, gsize size)
{
    char *path = g_strdup_printf("%s/%s.zel", workdir, name);
    g_assert_true(g_file_set_contents(path, (const char *)data, (gssize)size, NULL));
    GError *err = NULL;
    GdkPixbuf *pb = gdk_pixbuf_new_from_file(path, &err);
    g_assert_null(pb);
    g_assert_nonnull(err);
    if (g_test_verbose())
        g_printerr("%s: %s\n", name, err->message);
    /* This also sets err back to NULL, which GLib requires before it is passed on again. */
    g_clear_error(&err);

    /* The loader fails the same way, at the latest on close. */
    GdkPixbufLoader *l = gdk_pixbuf_loader_new_with_type("zel", NULL);
    gboolean ok = gdk_pixbuf_loader_write(l, data, size, &err);
    /* A failed write has already closed the loader, so closing is left for the case where the
       write was accepted. */
    if (ok)
        ok = gdk_pixbuf_loader_close(l, &err);
    g_assert_false(ok);
    g_assert_nonnull(err);
    g_error_free(err);
    g_object_unref(l);
    g_free(path);
}

/* Derives bad inputs from one good file, from plain text and from a made-up header. The 40-byte
   prefix among them is the one that has to load. */
static void test_bad_files(void)
{
    char *path = make_zel("bad_base", 40, 30, 3, NULL);
    guint8 *data;
    gsize size;
    read_file(path, &data, &size);

    /* Five bytes hold the whole magic, but even the shortest header takes 7. */
    expect_load_error("truncated_header", data, 5);
    guint8 *damaged = g_memdup2(data, size);
    /* The magic fills bits 1 to 24, so this byte lies wholly within it: 0xBD becomes 0xFD. */
    damaged[1] ^= 0x40; /* inside the magic */
    expect_load_error("damaged_magic", damaged, size);
    guint8 text[] = "GIF89a is not what this is\n";
    /* The 1 taken off is the string's closing NUL. */
    expect_load_error("not_zel", text, sizeof text - 1);

    /* A prefix past the header is a coarser picture, not an error. */
    g_assert_true(g_file_set_contents(path, (const char *)data, 40, NULL));
    GError *err = NULL;
    GdkPixbuf *pb = gdk_pixbuf_new_from_file(path, &err);
    g_assert_no_error(err);
    /* The reference is a decode of the same 40 bytes, not of the whole file. */
    assert_equals_decode(pb, data, 40, 0);
    g_object_unref(pb);

    /* A small picture in planes far larger than it needs. */
    guint8 planes[11];
    /* Planes of 8192 x 16384 in 16 channels, 2^31 samples, for a picture of 9 x 1023. The header
       is filled in while the arguments are evaluated, and its length becomes the size. */
    expect_load_error("oversized_planes", planes, bomb_header(planes, 16, 13, 14, 9, 1023));

    /* A stream followed by more than any stream of its picture takes. */
    guint8 *padded = g_malloc0(size + (2u << 20));
    /* The stream itself is intact; the 2 MiB of zeros after it are what must be refused. */
    memcpy(padded, data, size);
    expect_load_error("too_long", padded, size + (2u << 20));
    g_free(padded);

    /* An empty .zel file. */
    g_assert_true(g_file_set_contents(path, "", 0, NULL));
    g_assert_null(gdk_pixbuf_new_from_file(path, &err));
    g_assert_nonnull(err);
    g_clear_error(&err);

    g_free(damaged);
    g_free(data);
    g_free(path);
}

/* Peak signal-to-noise ratio in dB over the colour channels and, where there is one, alpha. Both
   pixbufs must have the same size and channel count, as those of a bound the loops for both. */
static double psnr_rgb(GdkPixbuf *a, GdkPixbuf *b)
{
    const int w = gdk_pixbuf_get_width(a), h = gdk_pixbuf_get_height(a), n = gdk_pixbuf_get_n_channels(a);
    const guint8 *pa = gdk_pixbuf_read_pixels(a), *pb = gdk_pixbuf_read_pixels(b);
    double sum = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w * n; x++) {
            /* Each buffer is stepped by its own stride, since the row padding may differ. */
            const double d = (double)pa[y * gdk_pixbuf_get_rowstride(a) + x] - pb[y * gdk_pixbuf_get_rowstride(b) + x];
            sum += d * d;
        }
    const double mse = sum / ((double)w * h * n);
    /* Equal pictures would mean a division by zero, so they give infinity, which test_save() looks
       for. A mean squared error of 1 gives 20 * log10(255), about 48.1 dB. */
    return mse == 0 ? INFINITY : 20 * log10(255 / sqrt(mse));
}

/* Fills an RGB or RGBA pixbuf from sample(), with k = 3 as alpha. The caller unrefs it. */
static GdkPixbuf *picture(int w, int h, gboolean alpha)
{
    GdkPixbuf *pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, w, h);
    const int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
    guint8 *px = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int k = 0; k < n; k++)
                px[y * stride + x * n + k] = sample(x, y, k);
    return pb;
}

/* Saves a picture without alpha and one with it under each kind of option and measures what comes
   back. The size of the first, lossless save is the yardstick for the lossy ones. */
static void test_save(void)
{
    for (int alpha = 0; alpha <= 1; alpha++) {
        GdkPixbuf *src = picture(71, 45, alpha);
        char *path = g_strdup_printf("%s/saved%d.zel", workdir, alpha);
        GError *err = NULL;

        /* quality 100: lossless. */
        g_assert_true(gdk_pixbuf_save(src, path, "zel", &err, "quality", "100", NULL));
        g_assert_no_error(err);
        GdkPixbuf *back = gdk_pixbuf_new_from_file(path, &err);
        g_assert_no_error(err);
        g_assert_cmpint(gdk_pixbuf_get_has_alpha(back), ==, alpha);
        /* Infinity means that no sample differs, alpha included. */
        g_assert_true(isinf(psnr_rgb(src, back)));
        g_object_unref(back);
        GStatBuf st;
        g_assert_cmpint(g_stat(path, &st), ==, 0);
        const goffset lossless = st.st_size;

        /* The library's quality promise on the picture as decoded: 10 + 0.4 q
           dB; without options, quality 75 (40 dB), the same bytes. */
        static const struct {
            /* NULL stands for a save without the option. */
            const char *quality;
            double db;
        } qualities[] = {{"90", 46}, {"75", 40}, {NULL, 40}, {"30", 22}};
        /* Holds the bytes of quality 75 for the NULL entry to compare with, so "75" has to come
           before NULL in the table. */
        gchar *at75 = NULL;
        gsize len75 = 0;
        for (size_t k = 0; k < G_N_ELEMENTS(qualities); k++) {
            gchar *buf;
            gsize len;
            if (qualities[k].quality)
                g_assert_true(
                    gdk_pixbuf_save_to_buffer(src, &buf, &len, "zel", &err, "quality", qualities[k].quality, NULL));
            else
                g_assert_true(gdk_pixbuf_save_to_buffer(src, &buf, &len, "zel", &err, NULL));
            g_assert_no_error(err);
            g_assert_cmpint((goffset)len, <, lossless);
            GdkPixbufLoader *l = gdk_pixbuf_loader_new_with_type("zel", NULL);
            g_assert_true(gdk_pixbuf_loader_write(l, (const guchar *)buf, len, NULL));
            g_assert_true(gdk_pixbuf_loader_close(l, NULL));
            /* The pixbuf is borrowed from l, so it is measured before l is released. */
            g_assert_cmpfloat(psnr_rgb(src, gdk_pixbuf_loader_get_pixbuf(l)), >=, qualities[k].db);
            g_object_unref(l);
            /* Here at75 takes over buf, which is freed after the loop; the other two branches free
               it at once. */
            if (qualities[k].quality && !strcmp(qualities[k].quality, "75")) {
                at75 = buf;
                len75 = len;
            } else if (!qualities[k].quality) {
                g_assert_cmpmem(buf, len, at75, len75);
                g_free(buf);
            } else {
                g_free(buf);
            }
        }
        g_free(at75);

        /* A PSNR target: smaller, and about as good as asked (the target is
           each coded channel's, Y, Cb and Cr; RGB comes out some dB below). */
        g_assert_true(gdk_pixbuf_save(src, path, "zel", &err, "psnr", "36", NULL));
        g_assert_no_error(err);
        back = gdk_pixbuf_new_from_file(path, &err);
        g_assert_no_error(err);
        const double q = psnr_rgb(src, back);
        /* The bounds are loose: 5 dB under the 36 asked for, and an upper one that only rules out
           a nearly lossless result. */
        g_assert_cmpfloat(q, >, 31);
        g_assert_cmpfloat(q, <, 60);
        g_assert_cmpint(g_stat(path, &st), ==, 0);
        g_assert_cmpint(st.st_size, <, lossless);
        g_object_unref(back);

        /* A size cap, alone and with a PSNR that would need more. */
        g_assert_true(gdk_pixbuf_save(src, path, "zel", &err, "size", "900", NULL));
        g_assert_no_error(err);
        g_assert_cmpint(g_stat(path, &st), ==, 0);
        g_assert_cmpint(st.st_size, <=, 900);
        /* Where the two conflict, the size cap wins. */
        g_assert_true(gdk_pixbuf_save(src, path, "zel", &err, "psnr", "50", "size", "900", NULL));
        g_assert_no_error(err);
        g_assert_cmpint(g_stat(path, &st), ==, 0);
        g_assert_cmpint(st.st_size, <=, 900);

        /* Through a buffer, as GTK programs save. */
        gchar *buf;
        gsize len;
        g_assert_true(gdk_pixbuf_save_to_buffer(src, &buf, &len, "zel", &err, "quality", "100", NULL));
        /* The same picture and quality must give the same length as the file did. */
        g_assert_cmpint((goffset)len, ==, lossless);
        g_free(buf);

        g_free(path);
        g_object_unref(src);
    }
}

/* Each of these has to be refused as a bad option, not rounded, clamped or ignored. */
static void test_save_bad_options(void)
{
    GdkPixbuf *src = picture(8, 8, FALSE);
    /* For each known key, values that do not parse or are out of range; at the end, a key the
       saver does not know. */
    static const char *const bad[][2] = {
        {"psnr", "abc"},    {"psnr", "-1"},     {"size", "0"},   {"size", "12.5"},
        {"quality", "101"}, {"quality", "7.5"}, {"colour", "1"},
    };
    for (size_t i = 0; i < G_N_ELEMENTS(bad); i++) {
        gchar *buf = NULL;
        gsize len = 0;
        GError *err = NULL;
        g_assert_false(gdk_pixbuf_save_to_buffer(src, &buf, &len, "zel", &err, bad[i][0], bad[i][1], NULL));
        g_assert_error(err, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION);
        g_error_free(err);
    }
    g_object_unref(src);
}

/* The header of planes 2^log_w x 2^log_h and nothing else: 7 bytes, or 11
   with a real size (real_w > 0).  Returns its length. */
static gsize bomb_header(guint8 out[11], int channels, int log_w, int log_h, int real_w, int real_h)
{
    /* Leaves the smaller side 2 samples at the lowest level. Log sizes 15 and 15 give 14 levels
       and a lowest of 2 * 2 = 4; 13 and 14 give 12 levels and 2 * 4 = 8. */
    const int levels = (log_w < log_h ? log_w : log_h) - 1;
    const unsigned lowest = (1u << (log_w - levels)) * (1u << (log_h - levels));
    int lowest_bits = 0;
    /* Counts the bits needed to write lowest: 4 takes 3, 8 takes 4. */
    while ((lowest >> lowest_bits) != 0)
        lowest_bits++;
    /* Value and width of each field, in stream order. Without a real size the two 16-bit fields
       get width 0, so their wrapped 0 - 1 is not written. Real sizes and channels are stored less
       one, so 16 channels fit into 4 bits as 15. The widths add up to 55 bits, or 87 with a real
       size. */
    const struct {
        unsigned value;
        int bits;
    } fields[] = {{0, 1},
                  {0x3D7A3D, 24},
                  {1, 4},
                  {1, 4},
                  {real_w > 0, 1},
                  {(unsigned)real_w - 1, real_w > 0 ? 16 : 0},
                  {(unsigned)real_h - 1, real_w > 0 ? 16 : 0},
                  {(unsigned)channels - 1, 4},
                  {(unsigned)log_w, 4},
                  {(unsigned)log_h, 4},
                  {(unsigned)levels, 4},
                  {(unsigned)lowest_bits, 5}};
    /* The loop only sets bits, so the buffer has to start at zero; this also leaves the padding
       after the last field clear. */
    memset(out, 0, 11);
    int pos = 0;
    /* Highest bit first, filling each byte from the top: position 10 falls in byte 1 under the
       mask 0x20. */
    for (size_t i = 0; i < G_N_ELEMENTS(fields); i++)
        for (int b = fields[i].bits - 1; b >= 0; b--, pos++)
            if ((fields[i].value >> b) & 1)
                out[pos / 8] |= (guint8)(0x80 >> (pos % 8));
    /* Rounds up to whole bytes: 55 bits give 7, 87 give 11. */
    return (gsize)(pos + 7) / 8;
}

/* The process's virtual size in bytes from Linux's /proc, the quantity that RLIMIT_AS restricts. */
static gsize address_space(void)
{
    gchar *status = NULL;
    g_assert_true(g_file_get_contents("/proc/self/status", &status, NULL, NULL));
    const char *line = strstr(status, "VmSize:");
    g_assert_nonnull(line);
    /* 7 is the length of "VmSize:". The parser skips the blanks after it, and the figure is in
       KiB. */
    const gsize kib = g_ascii_strtoull(line + 7, NULL, 10);
    g_free(status);
    return kib * 1024;
}

/* Headers of 2^30, 2^30 and 2^34 samples, against a limit of 2^28. Parent and child share this
   table: the one writes the files, the other loads them. */
static const struct {
    const char *name;
    int channels, log_w, log_h;
} bombs[] = {{"bomb_grey_32k", 1, 15, 15}, {"bomb_rgba_16k", 4, 14, 14}, {"bomb_16ch_32k", 16, 15, 15}};

/* A header promising gigabytes is refused before any pixbuf, within 64 MiB of
   the process's address space; asked for a thumbnail, it is decoded small. */
static void test_bombs(void)
{
#if defined(__SANITIZE_ADDRESS__)
    g_test_skip("address-space limits do not apply under AddressSanitizer");
    return;
#endif
    for (size_t i = 0; i < G_N_ELEMENTS(bombs); i++) {
        guint8 head[11];
        /* Without a real size the file is just these 7 bytes. */
        const gsize n = bomb_header(head, bombs[i].channels, bombs[i].log_w, bombs[i].log_h, 0, 0);
        char *path = g_strdup_printf("%s/%s.zel", workdir, bombs[i].name);
        g_assert_true(g_file_set_contents(path, (const char *)head, (gssize)n, NULL));
        g_free(path);
    }
    /* A child process takes the address-space limit, since setting it here would bind the rest of
       this process too. */
    g_test_trap_subprocess("/zel-pixbuf/bombs/subprocess", 0, G_TEST_SUBPROCESS_INHERIT_STDERR);
    g_test_trap_assert_passed();
}

/* Runs in the child that test_bombs() starts once the files are written. */
static void test_bombs_subprocess(void)
{
    /* The loader and its module in place first, then the limit. */
    char *tiny = make_zel("tiny", 4, 4, 1, NULL);
    /* Loading the module maps memory of its own, which must not count against the 64 MiB. */
    GdkPixbuf *warm = gdk_pixbuf_new_from_file(tiny, NULL);
    g_assert_nonnull(warm);
    g_object_unref(warm);
    g_free(tiny);
    /* Counted from what is mapped already. At one byte a sample the smallest bomb would need 1
       GiB, so an attempt to allocate it whole cannot succeed. */
    const rlim_t limit = address_space() + 64 * 1024 * 1024;
    const struct rlimit rl = {limit, limit};
    g_assert_cmpint(setrlimit(RLIMIT_AS, &rl), ==, 0);
    for (size_t i = 0; i < G_N_ELEMENTS(bombs); i++) {
        char *path = g_strdup_printf("%s/%s.zel", workdir, bombs[i].name);
        GError *err = NULL;
        g_assert_null(gdk_pixbuf_new_from_file(path, &err));
        g_assert_error(err, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY);
        /* The text shows that the sample limit made the refusal; an allocation that failed under
           the rlimit could carry the same error code. */
        g_assert_nonnull(strstr(err->message, "above the limit of 268435456 samples"));
        g_clear_error(&err);
        /* The rlimit still holds, so this succeeds only if the picture is reduced before its
           memory is taken. The bombs are square, so both sides may reach 200. */
        GdkPixbuf *small = gdk_pixbuf_new_from_file_at_size(path, 200, 200, &err);
        g_assert_no_error(err);
        g_assert_cmpint(gdk_pixbuf_get_width(small), ==, 200);
        g_object_unref(small);
        g_free(path);
    }
}

int main(int argc, char **argv)
{
    g_test_init(&argc, &argv, NULL);
    /* Set before g_test_run(), as the tests build their paths from it. The child process passes
       through here too and so finds the same directory. */
    workdir = TEST_DIR;
    g_mkdir_with_parents(workdir, 0755);
    g_test_add_func("/zel-pixbuf/new-from-file", test_new_from_file);
    g_test_add_func("/zel-pixbuf/incremental", test_incremental);
    g_test_add_func("/zel-pixbuf/bad-files", test_bad_files);
    g_test_add_func("/zel-pixbuf/save", test_save);
    g_test_add_func("/zel-pixbuf/save-bad-options", test_save_bad_options);
    g_test_add_func("/zel-pixbuf/bombs", test_bombs);
    /* GLib leaves out a path with a "subprocess" part unless it is asked for by name, so an
       ordinary run does not put itself under the limit. */
    g_test_add_func("/zel-pixbuf/bombs/subprocess", test_bombs_subprocess);
    return g_test_run();
}
