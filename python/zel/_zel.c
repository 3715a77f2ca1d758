/*
 * _zel: the image-level API of libwavelet (zel.h) for Python and numpy.
 *
 * The Python layer (zel/__init__.py) turns keyword options into the plain
 * arguments taken here; every check that protects memory is repeated here,
 * so calling this module directly cannot crash either.  The GIL is released
 * around every encode, decode and quality search: the library keeps no
 * global state, so Python threads code pictures in parallel.
 *
 * Multi-phase initialisation with the exception and the Decoder type in the
 * module's state: every interpreter that imports the module gets its own.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

/* Hides the NumPy interface deprecated since 1.7, so arrays are read through accessors such as
   PyArray_DIMS. It has an effect only when defined before the NumPy header is included. */
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "zel.h"

/* Both members are owned references. module_exec fills them, module_traverse shows them to the
   garbage collector and module_clear drops them. */
typedef struct {
    PyObject *error;       /* zel.Error */
    PyTypeObject *decoder; /* zel._zel.Decoder */
} module_state;

/* Works for module functions, whose self is the module. Decoder methods have an instance as self
   and go through PyType_GetModuleState with their defining class instead. */
static module_state *state_of(PyObject *module) { return (module_state *)PyModule_GetState(module); }

/* Raises zel.Error with a text and the status as .status. */
static PyObject *raise_error(module_state *st, zel_status status, PyObject *text)
{
    /* A null text means that building the message failed and left its own exception pending.
       Callers can therefore pass the result of PyUnicode_FromFormat straight in; the reference to
       text is consumed here. */
    if (!text)
        return NULL;
    PyObject *exc = PyObject_CallOneArg(st->error, text);
    Py_DECREF(text);
    if (!exc)
        return NULL;
    PyObject *code = PyLong_FromLong((long)status);
    /* If the status number cannot be made or attached, that failure stays pending in place of
       zel.Error. The caller gets NULL with an exception set either way. */
    if (code && PyObject_SetAttrString(exc, "status", code) == 0)
        PyErr_SetObject(st->error, exc);
    Py_XDECREF(code);
    Py_DECREF(exc);
    return NULL;
}

/* zel.Error with the library's text. */
static PyObject *raise_status(module_state *st, zel_status status)
{
    /* A shortage of memory surfaces as Python's own MemoryError, not as zel.Error, so it carries
       no .status. */
    if (status == ZEL_OUT_OF_MEMORY)
        return PyErr_NoMemory();
    return raise_error(st, status, PyUnicode_FromString(zel_status_text(status)));
}

/* The bytes of a bytes-like object.  A strided one (a memoryview of every
   other byte, say) is copied once rather than refused. */
static int get_bytes(PyObject *obj, Py_buffer *view)
{
    if (!PyObject_CheckBuffer(obj)) {
        PyErr_Format(PyExc_TypeError, "a bytes-like object expected, not %.100s", Py_TYPE(obj)->tp_name);
        return -1;
    }
    /* PyBUF_SIMPLE asks for one contiguous run of bytes. On success the caller owns the view and
       must call PyBuffer_Release on every path. */
    if (PyObject_GetBuffer(obj, view, PyBUF_SIMPLE) == 0)
        return 0;
    /* Only a BufferError, the refusal of this kind of view, leads to the copy below. Any other
       exception goes to the caller unchanged. */
    if (!PyErr_ExceptionMatches(PyExc_BufferError))
        return -1;
    PyErr_Clear();
    PyObject *mv = PyMemoryView_FromObject(obj);
    /* tobytes follows the strides: a view [::2] of the six bytes 0 to 5 becomes the three bytes 0,
       2, 4. A null mv skips the call and leaves its exception for the test below. */
    PyObject *copy = mv ? PyObject_CallMethod(mv, "tobytes", NULL) : NULL;
    Py_XDECREF(mv);
    if (!copy) {
        /* An object that refuses the memoryview too is reported as a wrong type; a MemoryError,
           for one, passes through untouched. */
        if (PyErr_ExceptionMatches(PyExc_BufferError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "the bytes of this %.100s cannot be read", Py_TYPE(obj)->tp_name);
        }
        return -1;
    }
    const int r = PyObject_GetBuffer(copy, view, PyBUF_SIMPLE);
    Py_DECREF(copy); /* the view keeps it */
    return r;
}

/* ------------------------------------------------------------------ */
/* Arrays in and out                                                    */
/* ------------------------------------------------------------------ */

/* A view of a uint8 array (H x W or H x W x C) as a zel_image.  Rows whose
   pixels lie packed are used where they are; any other layout (columns
   apart, negative strides, Fortran order) is copied once.  *keep holds the
   reference that keeps the pixels alive. */
static int picture_of(PyObject *obj, zel_image *pic, PyArrayObject **keep)
{
    /* On success the caller owns *keep and must drop it once the pixels are no longer read,
       whether it is the caller's array or a copy. On failure an exception is set and there is
       nothing to drop. */
    if (!PyArray_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "a numpy array of uint8 expected");
        return -1;
    }
    PyArrayObject *a = (PyArrayObject *)obj;
    /* Other element types are refused, not converted, since a silent cast could wrap or truncate
       sample values. */
    if (PyArray_TYPE(a) != NPY_UINT8) {
        PyErr_SetString(PyExc_TypeError, "an array of uint8 expected");
        return -1;
    }
    const int nd = PyArray_NDIM(a);
    if (nd != 2 && nd != 3) {
        PyErr_SetString(PyExc_ValueError, "an array of H x W or H x W x C expected");
        return -1;
    }
    const npy_intp *dims = PyArray_DIMS(a);
    const npy_intp channels = nd == 3 ? dims[2] : 1;
    /* These bounds also make the narrowing to int below lossless: a packed row has at most 32768 *
       16 = 524288 bytes. Empty arrays are refused here as well. */
    if (dims[0] < 1 || dims[0] > 32768 || dims[1] < 1 || dims[1] > 32768 || channels < 1 || channels > 16) {
        PyErr_SetString(PyExc_ValueError, "pictures have 1..32768 pixels a side and 1..16 channels");
        return -1;
    }
    const npy_intp *st = PyArray_STRIDES(a);
    /* Rows may have gaps between them, but pixels within a row may not. A crop 100 wide from an
       RGB array 200 wide has strides (600, 3, 1): 3 equals the channels and 600 >= 300, so it is
       used in place. Taking every other column gives st[1] == 6 and leads to a copy, and so does a
       flipped array with its negative st[0]. */
    const int packed_rows = (nd == 2 ? st[1] == 1 : (st[2] == 1 && st[1] == channels)) && st[0] >= dims[1] * channels;
    if (packed_rows) {
        /* The extra reference lets the caller release *keep the same way in both branches. */
        Py_INCREF(a);
        *keep = a;
    } else {
        *keep = (PyArrayObject *)PyArray_NewCopy(a, NPY_CORDER);
        if (!*keep)
            return -1;
    }
    pic->width = (int)dims[1];
    pic->height = (int)dims[0];
    pic->channels = (int)channels;
    /* A fresh C-order copy has no gaps, so its stride is computed; an array used in place keeps
       its own, padding included. */
    pic->stride = packed_rows ? (ptrdiff_t)st[0] : (ptrdiff_t)(dims[1] * channels);
    /* Read from *keep and not from a, because after a copy the two point at different memory. */
    pic->pixels = PyArray_DATA(*keep);
    return 0;
}

/* The capsule's destructor, run when the last array that uses the pixels is gone. It puts the bare
   pointer back into an otherwise zeroed zel_picture so that the library frees what it allocated.
   The capsule name must equal the one given in array_of, or PyCapsule_GetPointer returns NULL. */
static void free_pixels(PyObject *capsule)
{
    zel_picture p;
    memset(&p, 0, sizeof p);
    p.pixels = (uint8_t *)PyCapsule_GetPointer(capsule, "zel.pixels");
    zel_picture_free(&p);
}

/* A decoded picture as an array that owns the library's pixels (no copy). */
static PyObject *array_of(zel_picture *pic)
{
    /* Takes over pic->pixels whatever the outcome, so callers must not free the picture
       afterwards. Until the capsule exists the pixels are freed directly; from then on dropping
       the capsule frees them. */
    npy_intp dims[3] = {pic->height, pic->width, pic->channels};
    PyObject *capsule = PyCapsule_New(pic->pixels, "zel.pixels", free_pixels);
    if (!capsule) {
        zel_picture_free(pic);
        return NULL;
    }
    /* The array made here does not own its data, hence the base object set below. One channel
       gives H x W, more give H x W x C, the two shapes that picture_of accepts. */
    PyObject *arr = PyArray_SimpleNewFromData(pic->channels == 1 ? 2 : 3, dims, NPY_UINT8, pic->pixels);
    if (!arr) {
        Py_DECREF(capsule);
        return NULL;
    }
    /* PyArray_SetBaseObject steals the reference to the capsule even when it fails, so only arr is
       dropped here; dropping the capsule too would free the pixels twice. */
    if (PyArray_SetBaseObject((PyArrayObject *)arr, capsule) < 0) {
        Py_DECREF(arr);
        return NULL;
    }
    return arr;
}

/* ------------------------------------------------------------------ */
/* Module functions                                                     */
/* ------------------------------------------------------------------ */

static int read_targets(PyObject *seq, float *out, const char *name)
{
    /* out must have room for 16 floats. Channels without a value stay 0: [1.5, 2] gives 1.5, 2 and
       fourteen zeros, and None gives sixteen zeros. */
    memset(out, 0, 16 * sizeof *out);
    if (seq == Py_None)
        return 0;
    /* Gives a list or tuple whose items are borrowed below, so fast must be held until the loop
       ends and dropped on each way out. */
    PyObject *fast = PySequence_Fast(seq, "a sequence of numbers expected");
    if (!fast)
        return -1;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    if (n > 16) {
        Py_DECREF(fast);
        PyErr_Format(PyExc_ValueError, "%s: at most 16 values", name);
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        const double v = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(fast, i));
        /* -1.0 is both a possible value and the error mark of PyFloat_AsDouble. A real -1.0 has no
           exception pending and is refused by the range test that follows. */
        if (v == -1.0 && PyErr_Occurred()) {
            Py_DECREF(fast);
            return -1;
        }
        /* Written as a negation because comparisons with NaN are false, so NaN is refused too. The
           upper bound stops infinity and doubles too large for the cast to float. */
        if (!(v >= 0) || v > FLT_MAX) {
            Py_DECREF(fast);
            PyErr_Format(PyExc_ValueError, "%s: finite values of 0 or more expected", name);
            return -1;
        }
        out[i] = (float)v;
    }
    Py_DECREF(fast);
    return 0;
}

PyDoc_STRVAR(encode_doc, "encode(array, *, max_bytes=0, budget_bits=0, mse=None, psnr=None, colour=AUTO,\n"
                         "       approximate=False, threads=1, target_psnr=0, target_mse=0, quality=0,\n"
                         "       effort=-1)\n"
                         "--\n\n"
                         "zel_encode on a uint8 array, with zel_encode_options' fields; nothing set\n"
                         "is a lossless coding; effort < 0 takes the library's default.");

static PyObject *py_encode(PyObject *self, PyObject *args, PyObject *kw)
{
    /* The order must follow both the format string and the list of pointers passed to the parser. */
    static char *names[] = {"array",   "max_bytes",   "budget_bits", "mse",     "psnr",   "colour", "approximate",
                            "threads", "target_psnr", "target_mse",  "quality", "effort", NULL};
    PyObject *obj, *mse_seq = Py_None, *psnr_seq = Py_None;
    long long max_bytes = 0, budget_bits = 0;
    int colour = ZEL_COLOUR_AUTO, approximate = 0, threads = 1, quality = 0, effort = -1;
    double target_psnr = 0, target_mse = 0;
    /* Everything after $ can be given by keyword only, and p reduces any truth value to 0 or 1. L
       needs a long long behind its pointer, i an int and d a double; a mismatch would write past a
       variable. */
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|$LLOOipiddii", names, &obj, &max_bytes, &budget_bits, &mse_seq,
                                     &psnr_seq, &colour, &approximate, &threads, &target_psnr, &target_mse, &quality,
                                     &effort))
        return NULL;
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    /* read_targets fills the option arrays in place, after the init call, which would otherwise
       overwrite the values. */
    if (read_targets(mse_seq, opt.mse, "mse") < 0 || read_targets(psnr_seq, opt.psnr, "psnr") < 0)
        return NULL;
    /* The colour test relies on ZEL_COLOUR_AUTO and ZEL_COLOUR_NONE being the ends of the enum's
       range. NaN targets fail the negated comparisons and infinite ones fail isfinite. A negative
       effort passes, as it selects the default. */
    if (colour < ZEL_COLOUR_AUTO || colour > ZEL_COLOUR_NONE || threads < 1 || threads > 16 || max_bytes < 0 ||
        budget_bits < 0 || !(target_psnr >= 0) || !(target_mse >= 0) || !isfinite(target_psnr) ||
        !isfinite(target_mse) || quality < 0 || quality > 100 || effort > 9) {
        PyErr_SetString(PyExc_ValueError, "encode: option out of range");
        return NULL;
    }
    opt.max_bytes = max_bytes;
    opt.budget_bits = budget_bits;
    opt.colour = (zel_colour)colour;
    opt.approximate = approximate;
    opt.threads = threads;
    opt.target_psnr = target_psnr;
    opt.target_mse = target_mse;
    opt.quality = quality;
    /* For a negative effort the field keeps what zel_encode_options_init put there. */
    if (effort >= 0)
        opt.effort = effort;

    zel_image pic;
    PyArrayObject *keep = NULL;
    /* Done after the option checks, so a bad option costs no copy of the array and leaves no
       reference to drop. */
    if (picture_of(obj, &pic, &keep) < 0)
        return NULL;
    uint8_t *data = NULL;
    size_t size = 0;
    zel_status s;
    /* No Python call may stand between the two macros. keep holds the pixels through the encoding
       and is dropped once the GIL is back, ahead of the status tests, so each return below is
       covered. */
    Py_BEGIN_ALLOW_THREADS s = zel_encode(&pic, &opt, &data, &size);
    Py_END_ALLOW_THREADS Py_DECREF(keep);
    /* Single values were range-checked above, so this status is reported as a conflict between
       options, with ValueError and not zel.Error. */
    if (s == ZEL_INVALID_ARGUMENT) {
        PyErr_SetString(PyExc_ValueError, "encode: these options do not go together");
        return NULL;
    }
    if (s != ZEL_OK)
        return raise_status(state_of(self), s);
    /* The stream is copied into a bytes object, and the library's buffer is freed whether or not
       that worked. On failure result is NULL with its exception set. */
    PyObject *result = PyBytes_FromStringAndSize((const char *)data, (Py_ssize_t)size);
    zel_free(data);
    return result;
}

static PyObject *info_tuple(const zel_info *i)
{
    /* A negative value means that completeness is not known and becomes None. Py_NewRef is needed
       because the N format below takes over a reference. */
    PyObject *complete = i->complete < 0 ? Py_NewRef(Py_None) : PyBool_FromLong(i->complete);
    /* N hands the two objects to the tuple without another increment, so they must not be released
       here. The order of the items is the one that info_doc promises. */
    return Py_BuildValue("(iiiNiiiiN)", i->width, i->height, i->channels, PyBool_FromLong(i->ycbcr), i->levels,
                         i->padded_width, i->padded_height, i->header_bits, complete);
}

/* Refuses a picture above max_samples (real width x height x channels after
   the reduction; 0: no limit) with a message that names the size and the
   option, before the decoder allocates anything. */
static int check_samples(module_state *st, const zel_info *info, int reduction, long long max_samples)
{
    /* Returns 0 when the picture may be decoded, and -1 with zel.Error set when it is too large.
       Negative limits count as none, like 0. */
    if (max_samples <= 0)
        return 0;
    const int most = info->levels > 0 ? info->levels - 1 : 0;
    /* The reduction is held to 0..levels - 1. With 5 levels a request of 9 counts as 4, so asking
       for more does not shrink the count further. */
    const int a = reduction < 0 ? 0 : reduction > most ? most : reduction;
    /* Each step of reduction halves both sides: 1000 x 600 x 3 at reduction 2 counts as 250 x 150
       x 3 = 112500 samples. long long is needed, since 32768 x 32768 alone exceeds 31 bits times
       one. */
    const long long w = info->width >> a, h = info->height >> a;
    const long long n = w * h * info->channels;
    if (n <= max_samples)
        return 0;
    raise_error(st, ZEL_TOO_LARGE,
                PyUnicode_FromFormat("a picture of %lld x %lld x %d = %lld samples is above "
                                     "max_pixels=%lld (pass a larger max_pixels, or None for "
                                     "no limit)",
                                     w, h, info->channels, n, max_samples));
    return -1;
}

/* zel.Error naming the reason when the header's planes are larger than the
   picture needs (the library's default refusal, which says only "invalid"). */
static int check_planes(module_state *st, const zel_info *info)
{
    /* Same convention as check_samples: 0 to go on, -1 with an exception set. info must come from
       a successful read of the header. */
    if (zel_planes_tight(info))
        return 0;
    raise_error(st, ZEL_INVALID_STREAM,
                PyUnicode_FromFormat("a damaged ZEL header (planes of %d x %d for a picture of %d x %d)",
                                     info->padded_width, info->padded_height, info->width, info->height));
    return -1;
}

static int decode_options(zel_decode_options *o, long long max_bits, int reduction, int threads)
{
    /* Shared by py_decode and Decoder_init. The defaults go in first, so the fields not assigned
       below keep the library's values. */
    zel_decode_options_init(o);
    if (max_bits < 0 || reduction < 0 || threads < 1) {
        PyErr_SetString(PyExc_ValueError, "bits and reduction must be 0 or more, threads 1 or more");
        return -1;
    }
    o->max_bits = max_bits;
    o->reduction = reduction;
    o->threads = threads;
    /* Checked here, against the real size, with the message above. */
    o->max_picture_samples = 0;
    return 0;
}

PyDoc_STRVAR(decode_doc, "decode(data, max_bits, reduction, max_samples, threads)\n--\n\n"
                         "zel_decode of a bytes-like object into a uint8 array.");

static PyObject *py_decode(PyObject *self, PyObject *args)
{
    module_state *st = state_of(self);
    PyObject *obj;
    long long max_bits, max_samples;
    int reduction, threads;
    if (!PyArg_ParseTuple(args, "OLiLi", &obj, &max_bits, &reduction, &max_samples, &threads))
        return NULL;
    zel_decode_options opt;
    /* Checked before the buffer is taken, so this return has nothing to release. */
    if (decode_options(&opt, max_bits, reduction, threads) < 0)
        return NULL;
    Py_buffer buf;
    if (get_bytes(obj, &buf) < 0)
        return NULL;
    zel_info info;
    zel_status s = zel_read_info((const uint8_t *)buf.buf, (size_t)buf.len, &info);
    /* The order matters: info is looked at only if the header was read, and both checks run before
       the decoder gets the data. */
    if (s != ZEL_OK || check_planes(st, &info) < 0 || check_samples(st, &info, reduction, max_samples) < 0) {
        PyBuffer_Release(&buf);
        /* If s is still ZEL_OK, one of the checks refused the picture and has already set its
           exception, so NULL alone is returned. */
        return s != ZEL_OK ? raise_status(st, s) : NULL;
    }
    zel_picture pic;
    /* The view is released only after the decoder has finished, since it keeps the bytes alive
       while other Python threads run. st was fetched earlier and stays valid. */
    Py_BEGIN_ALLOW_THREADS s = zel_decode((const uint8_t *)buf.buf, (size_t)buf.len, &opt, &pic);
    Py_END_ALLOW_THREADS PyBuffer_Release(&buf);
    if (s != ZEL_OK)
        return raise_status(st, s);
    return array_of(&pic);
}

PyDoc_STRVAR(info_doc, "info(data)\n--\n\n"
                       "The header of a stream: (width, height, channels, ycbcr, levels,\n"
                       "padded_width, padded_height, header_bits, complete); complete is\n"
                       "False when the data ends inside a block.");

static PyObject *py_info(PyObject *self, PyObject *obj)
{
    Py_buffer buf;
    if (get_bytes(obj, &buf) < 0)
        return NULL;
    /* The blocks' boundaries tell a cut file from a whole one. */
    zel_layout layout;
    zel_status s;
    /* Reads the block layout and not just the header, so the time taken can grow with the stream;
       this is why the GIL is released for it. */
    Py_BEGIN_ALLOW_THREADS s = zel_read_layout((const uint8_t *)buf.buf, (size_t)buf.len, &layout);
    Py_END_ALLOW_THREADS PyBuffer_Release(&buf);
    if (s != ZEL_OK)
        return raise_status(state_of(self), s);
    /* Copied by value so that the tuple can be built after the layout has been freed. */
    const zel_info info = layout.info;
    zel_layout_free(&layout);
    return info_tuple(&info);
}

PyDoc_STRVAR(check_planes_doc, "check_planes(data)\n--\n\n"
                               "zel.Error naming the reason when the header's planes are larger than\n"
                               "the picture needs; None otherwise (and before a whole header).");

static PyObject *py_check_planes(PyObject *self, PyObject *obj)
{
    Py_buffer buf;
    if (get_bytes(obj, &buf) < 0)
        return NULL;
    zel_info info;
    const zel_status s = zel_read_info((const uint8_t *)buf.buf, (size_t)buf.len, &info);
    PyBuffer_Release(&buf);
    /* Other failures to read the header are deliberately not raised: data too short for one gives
       None, just like a header with fitting planes. */
    if (s == ZEL_OK && check_planes(state_of(self), &info) < 0)
        return NULL;
    Py_RETURN_NONE;
}

PyDoc_STRVAR(quality_psnr_doc, "quality_psnr(quality)\n--\n\n"
                               "The PSNR in dB that a quality of 1..99 promises; 0 for 100.");

static PyObject *py_quality_psnr(PyObject *self, PyObject *arg)
{
    (void)self;
    const long q = PyLong_AsLong(arg);
    /* -1 doubles as the error mark, so a real -1 goes on to the range test. That test also comes
       before the cast to int, so large values are not cut down into the valid range. */
    if (q == -1 && PyErr_Occurred())
        return NULL;
    if (q < 1 || q > 100) {
        PyErr_SetString(PyExc_ValueError, "quality: 1..100");
        return NULL;
    }
    return PyFloat_FromDouble(zel_quality_psnr((int)q));
}

PyDoc_STRVAR(version_doc, "version()\n--\n\nThe library's version.");

static PyObject *py_version(PyObject *self, PyObject *args)
{
    (void)self;
    (void)args;
    return PyUnicode_FromString(zel_version());
}

PyDoc_STRVAR(bpp_bytes_doc, "bpp_bytes(bpp, width, height)\n--\n\n"
                            "The stream size that bpp bits per pixel give the picture; 0 for none.");

static PyObject *py_bpp_bytes(PyObject *self, PyObject *args)
{
    double bpp;
    int width, height;
    (void)self;
    if (!PyArg_ParseTuple(args, "dii", &bpp, &width, &height))
        return NULL;
    return PyLong_FromLongLong((long long)zel_bpp_bytes(bpp, width, height));
}

/* ------------------------------------------------------------------ */
/* Decoder                                                              */
/* ------------------------------------------------------------------ */

typedef struct {
    /* Null until __init__ succeeds, because tp_new returns zeroed memory. decoder_ready tests it
       before the methods use the decoder or the lock. */
    PyObject_HEAD zel_decoder *dec;
    PyThread_type_lock lock; /* one thread at a time, as the library asks */
    /* Kept beside the decoder because Decoder_picture needs both settings for check_samples before
       it asks for a picture. They change together with dec, under the lock. */
    int reduction;
    long long max_samples;
} DecoderObject;

/* Must be called with the GIL held and a lock allocated. The first attempt does not block, so an
   uncontended call never gives up the GIL. Otherwise the wait has to release it: the holder may be
   inside a library call and needs the GIL back before it can unlock, so waiting with it held would
   deadlock. The lock is not recursive. */
static void lock_decoder(DecoderObject *d)
{
    if (!PyThread_acquire_lock(d->lock, NOWAIT_LOCK)) {
        Py_BEGIN_ALLOW_THREADS PyThread_acquire_lock(d->lock, WAIT_LOCK);
        Py_END_ALLOW_THREADS
    }
}

static int Decoder_init(DecoderObject *self, PyObject *args, PyObject *kw)
{
    static char *names[] = {"max_bits", "reduction", "max_samples", "threads", NULL};
    long long max_bits = 0, max_samples = 0;
    int reduction = 0, threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|LiLi", names, &max_bits, &reduction, &max_samples, &threads))
        return -1;
    zel_decode_options opt;
    if (decode_options(&opt, max_bits, reduction, threads) < 0)
        return -1;
    /* Python code may call __init__ again on the same object. The existing lock is then reused, as
       another thread may hold it or be waiting for it. */
    if (!self->lock) {
        self->lock = PyThread_allocate_lock();
        if (!self->lock) {
            PyErr_NoMemory();
            return -1;
        }
    }
    lock_decoder(self);
    /* The new decoder is made before the old one goes, so if this fails a second __init__ leaves
       the earlier decoder and its settings as they were. After success the bytes appended earlier
       are gone. */
    zel_decoder *fresh = zel_decoder_create(&opt);
    if (fresh) {
        zel_decoder_destroy(self->dec);
        self->dec = fresh;
        self->reduction = reduction;
        self->max_samples = max_samples;
    }
    /* Released before the error is raised, so both outcomes leave the lock free. */
    PyThread_release_lock(self->lock);
    if (!fresh) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

static void Decoder_dealloc(DecoderObject *self)
{
    /* Read before tp_free, after which self must not be touched. No locking is needed, as no
       reference to the object is left. */
    PyTypeObject *type = Py_TYPE(self);
    zel_decoder_destroy(self->dec);
    /* The lock is null when the object was created but __init__ never got as far as allocating it. */
    if (self->lock)
        PyThread_free_lock(self->lock);
    type->tp_free((PyObject *)self);
    Py_DECREF(type); /* instances of heap types hold their type */
}

static int decoder_ready(DecoderObject *self)
{
    /* Returns 1 or 0 with TypeError set, unlike the helpers that return -1. It catches a subclass
       whose __init__ does not call the base one. A decoder is stored only after the lock exists,
       so passing this test also means that the lock can be taken. */
    if (!self->dec) {
        PyErr_SetString(PyExc_TypeError, "Decoder.__init__ was not called");
        return 0;
    }
    return 1;
}

static PyObject *Decoder_append(DecoderObject *self, PyTypeObject *cls, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames)
{
    if (nargs != 1 || kwnames) {
        PyErr_SetString(PyExc_TypeError, "append(data) takes one bytes-like object");
        return NULL;
    }
    Py_buffer buf;
    /* The bytes are fetched before the lock is taken. Fetching them can run Python code, and if
       that code used this same decoder it would wait forever for a lock its own thread held. */
    if (!decoder_ready(self) || get_bytes(args[0], &buf) < 0)
        return NULL;
    lock_decoder(self);
    zel_status s;
    zel_info info;
    Py_BEGIN_ALLOW_THREADS s = zel_decoder_append(self->dec, (const uint8_t *)buf.buf, (size_t)buf.len);
    /* After a refused stream, the header is read under the same lock, so that no other thread's
       append comes between. header is true only if the header itself could be read, and only then
       is info filled. */
    Py_END_ALLOW_THREADS const int header = s == ZEL_INVALID_STREAM && zel_decoder_info(self->dec, &info) == ZEL_OK;
    PyThread_release_lock(self->lock);
    PyBuffer_Release(&buf);
    module_state *st = (module_state *)PyType_GetModuleState(cls);
    /* Oversized planes get the message with the sizes. If the planes fit, the stream was refused
       for another reason and the general status text below applies. */
    if (header && check_planes(st, &info) < 0)
        return NULL;
    if (s != ZEL_OK)
        return raise_status(st, s);
    Py_RETURN_NONE;
}

static PyObject *Decoder_info(DecoderObject *self, PyTypeObject *cls, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames)
{
    (void)args;
    if (nargs || kwnames) {
        PyErr_SetString(PyExc_TypeError, "info() takes no arguments");
        return NULL;
    }
    if (!decoder_ready(self))
        return NULL;
    zel_info info;
    /* The lock covers only the copy into the local info; the tuple is built from that copy after
       the release. */
    lock_decoder(self);
    const zel_status s = zel_decoder_info(self->dec, &info);
    PyThread_release_lock(self->lock);
    /* An incomplete header is normal while data is still arriving, so it gives None and not an
       exception. */
    if (s == ZEL_NEED_MORE_DATA)
        Py_RETURN_NONE;
    if (s != ZEL_OK)
        return raise_status((module_state *)PyType_GetModuleState(cls), s);
    return info_tuple(&info);
}

static PyObject *Decoder_picture(DecoderObject *self, PyTypeObject *cls, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames)
{
    (void)args;
    if (nargs || kwnames) {
        PyErr_SetString(PyExc_TypeError, "picture() takes no arguments");
        return NULL;
    }
    if (!decoder_ready(self))
        return NULL;
    module_state *st = (module_state *)PyType_GetModuleState(cls);
    lock_decoder(self);
    zel_info info;
    zel_status s = zel_decoder_info(self->dec, &info);
    /* Checked for each call before any decoding, with the limits read under the lock because
       __init__ may replace them. This early return has to unlock by itself. */
    if (s == ZEL_OK && check_samples(st, &info, self->reduction, self->max_samples) < 0) {
        PyThread_release_lock(self->lock);
        return NULL;
    }
    zel_picture pic;
    /* Skipped if the header was not available; s then keeps that status for the tests after the
       unlock, and pic is not read. */
    if (s == ZEL_OK) {
        /* The GIL is released but the decoder's lock stays held, so other Python threads run while
           a second call on this object waits. */
        Py_BEGIN_ALLOW_THREADS s = zel_decoder_picture(self->dec, &pic);
        Py_END_ALLOW_THREADS
    }
    PyThread_release_lock(self->lock);
    if (s == ZEL_NEED_MORE_DATA)
        Py_RETURN_NONE;
    if (s != ZEL_OK)
        return raise_status(st, s);
    /* pic owns its pixels and passes them to the array, so it needs no lock here. */
    return array_of(&pic);
}

/* Raises no zel.Error and so needs no module state; plain METH_NOARGS is enough where the other
   methods ask for their defining class. */
static PyObject *Decoder_size(DecoderObject *self, PyObject *args)
{
    (void)args;
    if (!decoder_ready(self))
        return NULL;
    lock_decoder(self);
    const size_t n = zel_decoder_size(self->dec);
    PyThread_release_lock(self->lock);
    return PyLong_FromSize_t(n);
}

/* With these flags a method also receives the class that defines it, which leads to the module
   state even when self is an instance of a Python subclass. Arguments arrive as a bare array with
   count and keyword names, so each method checks them itself. */
#define DEFINING_CLASS METH_METHOD | METH_FASTCALL | METH_KEYWORDS

/* The casts hide the real signatures from the compiler, so each function's parameters must match
   its flags by hand; a mismatch would show only when the method is called. */
static PyMethodDef Decoder_methods[] = {
    {"append", (PyCFunction)(void (*)(void))Decoder_append, DEFINING_CLASS, "Appends bytes (copied)."},
    {"info", (PyCFunction)(void (*)(void))Decoder_info, DEFINING_CLASS, "The header tuple, or None before it."},
    {"picture", (PyCFunction)(void (*)(void))Decoder_picture, DEFINING_CLASS,
     "The picture of what was appended so far, or None before the header is complete."},
    {"size", (PyCFunction)Decoder_size, METH_NOARGS, "Bytes appended so far."},
    {NULL, NULL, 0, NULL},
};

/* PyType_GenericNew matters beyond creation: it zeroes the object, and the null tests on dec and
   lock depend on that. */
static PyType_Slot Decoder_slots[] = {
    {Py_tp_dealloc, (void *)Decoder_dealloc},
    {Py_tp_init, (void *)Decoder_init},
    {Py_tp_new, (void *)PyType_GenericNew},
    {Py_tp_methods, Decoder_methods},
    {Py_tp_doc, (void *)"Decoder(max_bits=0, reduction=0, max_samples=0): zel_decoder"},
    {0, NULL},
};

/* Py_TPFLAGS_BASETYPE permits subclasses in Python. The type does not take part in garbage
   collection: its fields hold no Python objects, so an instance of this type cannot form a cycle
   through them. */
static PyType_Spec Decoder_spec = {
    .name = "zel._zel.Decoder",
    .basicsize = sizeof(DecoderObject),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .slots = Decoder_slots,
};

/* ------------------------------------------------------------------ */
/* The module                                                           */
/* ------------------------------------------------------------------ */

static PyMethodDef module_methods[] = {
    {"encode", (PyCFunction)(void (*)(void))py_encode, METH_VARARGS | METH_KEYWORDS, encode_doc},
    {"decode", py_decode, METH_VARARGS, decode_doc},
    {"info", py_info, METH_O, info_doc},
    {"check_planes", py_check_planes, METH_O, check_planes_doc},
    {"quality_psnr", py_quality_psnr, METH_O, quality_psnr_doc},
    {"version", py_version, METH_NOARGS, version_doc},
    {"bpp_bytes", py_bpp_bytes, METH_VARARGS, bpp_bytes_doc},
    {NULL, NULL, 0, NULL},
};

static int module_exec(PyObject *m)
{
    /* Loads NumPy's table of C functions. The PyArray calls in this module go through that table,
       so this must succeed before any of them runs. */
    if (_import_array() < 0)
        return -1;
    module_state *st = state_of(m);
    st->error = PyErr_NewExceptionWithDoc(
        "zel.Error", "A stream the library refuses; .status is the library's status code.", NULL, NULL);
    /* PyModule_AddObjectRef takes a reference of its own, so the state and the module's attribute
       each hold one. On failure the state keeps what it has, and module_free drops it along with
       the module. */
    if (!st->error || PyModule_AddObjectRef(m, "Error", st->error) < 0)
        return -1;
    /* Passing m ties the type to this module instance, which is what makes PyType_GetModuleState
       work in the Decoder methods. */
    st->decoder = (PyTypeObject *)PyType_FromModuleAndSpec(m, &Decoder_spec, NULL);
    if (!st->decoder || PyModule_AddObjectRef(m, "Decoder", (PyObject *)st->decoder) < 0)
        return -1;
    /* long long holds the enum values and the larger limits alike. The names become module
       attributes, so renaming one changes what Python code sees. */
    static const struct {
        const char *name;
        long long value;
    } constants[] = {
        {"OK", ZEL_OK},
        {"NEED_MORE_DATA", ZEL_NEED_MORE_DATA},
        {"INVALID_ARGUMENT", ZEL_INVALID_ARGUMENT},
        {"INVALID_STREAM", ZEL_INVALID_STREAM},
        {"TOO_LARGE", ZEL_TOO_LARGE},
        {"OUT_OF_MEMORY", ZEL_OUT_OF_MEMORY},
        {"CANNOT_MEET_TARGET", ZEL_CANNOT_MEET_TARGET},
        {"CANCELLED", ZEL_CANCELLED},
        {"COLOUR_AUTO", ZEL_COLOUR_AUTO},
        {"COLOUR_YCBCR", ZEL_COLOUR_YCBCR},
        {"COLOUR_NONE", ZEL_COLOUR_NONE},
        {"DEFAULT_QUALITY", ZEL_DEFAULT_QUALITY},
        {"DEFAULT_MAX_SAMPLES", ZEL_DEFAULT_MAX_SAMPLES},
    };
    for (size_t i = 0; i < sizeof constants / sizeof constants[0]; i++) {
        PyObject *v = PyLong_FromLongLong(constants[i].value);
        if (!v || PyModule_AddObjectRef(m, constants[i].name, v) < 0) {
            /* v may be null here if creating the number failed, hence the X form; after a success
               the module holds its own reference and the local one is dropped. */
            Py_XDECREF(v);
            return -1;
        }
        Py_DECREF(v);
    }
    return 0;
}

/* Reports the state's references to the garbage collector, so that cycles such as module to type
   and back to module can be found. A new Python object in module_state must be added here and in
   module_clear. */
static int module_traverse(PyObject *m, visitproc visit, void *arg)
{
    module_state *st = state_of(m);
    Py_VISIT(st->error);
    Py_VISIT(st->decoder);
    return 0;
}

/* Py_CLEAR sets each pointer to null, so it does no harm that the collector may call this first
   and module_free calls it again. */
static int module_clear(PyObject *m)
{
    module_state *st = state_of(m);
    Py_CLEAR(st->error);
    Py_CLEAR(st->decoder);
    return 0;
}

/* Adapts module_clear to the void pointer that m_free receives, so the references are dropped even
   if the collector never cleared the module. */
static void module_free(void *m) { module_clear((PyObject *)m); }

/* Having an exec slot selects multi-phase initialisation: the import system creates the module
   first and then runs module_exec on it. */
static PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, (void *)module_exec},
    {0, NULL},
};

/* The positive m_size makes Python allocate a separate module_state for each module object, which
   is what state_of returns. */
static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,          .m_name = "zel._zel",        .m_doc = "The image-level API of libwavelet.",
    .m_size = sizeof(module_state), .m_methods = module_methods, .m_slots = module_slots,
    .m_traverse = module_traverse,  .m_clear = module_clear,     .m_free = module_free,
};

PyMODINIT_FUNC PyInit__zel(void);

/* Only hands over the definition; no module exists yet at this point, so work that needs one
   belongs in module_exec. */
PyMODINIT_FUNC PyInit__zel(void) { return PyModuleDef_Init(&module_def); }
