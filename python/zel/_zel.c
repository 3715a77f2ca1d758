/*
 * _zel: the image-level API of libwavelet (zel.h) for Python and numpy.
 *
 * The Python layer (zel/__init__.py) turns keyword options into the plain
 * arguments taken here; every check that protects memory is repeated here,
 * so calling this module directly cannot crash either.  The GIL is released
 * around every encode, decode and quality search: the library keeps no
 * global state, so Python threads code pictures in parallel.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "zel.h"

static PyObject *zel_error; /* zel.Error */

/* Raises zel.Error with the library's text and the status as .status. */
static PyObject *raise_status(zel_status status)
{
    if (status == ZEL_OUT_OF_MEMORY)
        return PyErr_NoMemory();
    PyObject *exc = PyObject_CallFunction(zel_error, "s", zel_status_text(status));
    if (!exc)
        return NULL;
    PyObject *code = PyLong_FromLong((long)status);
    if (!code || PyObject_SetAttrString(exc, "status", code) < 0) {
        Py_XDECREF(code);
        Py_DECREF(exc);
        return NULL;
    }
    Py_DECREF(code);
    PyErr_SetObject(zel_error, exc);
    Py_DECREF(exc);
    return NULL;
}

/* ------------------------------------------------------------------ */
/* Arrays in and out                                                    */
/* ------------------------------------------------------------------ */

/* A view of a uint8 array (H x W or H x W x C) as a zel_picture.  Rows whose
   pixels lie packed are used where they are; any other layout (columns
   apart, negative strides, Fortran order) is copied once.  *keep holds the
   reference that keeps the pixels alive. */
static int picture_of(PyObject *obj, zel_picture *pic, PyArrayObject **keep)
{
    if (!PyArray_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "a numpy array of uint8 expected");
        return -1;
    }
    PyArrayObject *a = (PyArrayObject *)obj;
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
    if (dims[0] < 1 || dims[0] > 32768 || dims[1] < 1 || dims[1] > 32768 || channels < 1 ||
        channels > 16) {
        PyErr_SetString(PyExc_ValueError,
                        "pictures have 1..32768 pixels a side and 1..16 channels");
        return -1;
    }
    const npy_intp *st = PyArray_STRIDES(a);
    const int packed_rows = (nd == 2 ? st[1] == 1 : (st[2] == 1 && st[1] == channels)) &&
                            st[0] >= dims[1] * channels;
    if (packed_rows) {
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
    pic->stride = packed_rows ? (ptrdiff_t)st[0] : (ptrdiff_t)(dims[1] * channels);
    pic->pixels = (uint8_t *)PyArray_DATA(*keep);
    return 0;
}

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
    npy_intp dims[3] = {pic->height, pic->width, pic->channels};
    PyObject *capsule = PyCapsule_New(pic->pixels, "zel.pixels", free_pixels);
    if (!capsule) {
        zel_picture_free(pic);
        return NULL;
    }
    PyObject *arr = PyArray_SimpleNewFromData(pic->channels == 1 ? 2 : 3, dims, NPY_UINT8,
                                              pic->pixels);
    if (!arr) {
        Py_DECREF(capsule);
        return NULL;
    }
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
    memset(out, 0, 16 * sizeof *out);
    if (seq == Py_None)
        return 0;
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
        if (v == -1.0 && PyErr_Occurred()) {
            Py_DECREF(fast);
            return -1;
        }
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

PyDoc_STRVAR(encode_doc,
             "encode(array, max_bytes, budget_bits, mse, psnr, colour, approximate, threads, goal, effort)"
             "\n--\n\n"
             "zel_encode on a uint8 array; goal >= 0 searches for the smallest stream whose\n"
             "decoded picture has at most that mean square error (all samples);\n"
             "effort < 0 takes the library's default.");

static PyObject *py_encode(PyObject *self, PyObject *args)
{
    (void)self;
    PyObject *obj, *mse_seq, *psnr_seq;
    long long max_bytes, budget_bits;
    int colour, approximate, threads, effort;
    double goal;
    if (!PyArg_ParseTuple(args, "OLLOOiiidi", &obj, &max_bytes, &budget_bits, &mse_seq, &psnr_seq,
                          &colour, &approximate, &threads, &goal, &effort))
        return NULL;
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    if (read_targets(mse_seq, opt.mse, "mse") < 0 || read_targets(psnr_seq, opt.psnr, "psnr") < 0)
        return NULL;
    if (colour < ZEL_COLOUR_AUTO || colour > ZEL_COLOUR_NONE || threads < 1 || threads > 16 ||
        max_bytes < 0 || budget_bits < 0 || isnan(goal) || effort > 9) {
        PyErr_SetString(PyExc_ValueError, "encode: option out of range");
        return NULL;
    }
    opt.max_bytes = max_bytes;
    opt.budget_bits = budget_bits;
    opt.colour = (zel_colour)colour;
    opt.approximate = approximate != 0;
    opt.threads = threads;
    if (effort >= 0)
        opt.effort = effort;
    /* The library searches the smallest stream whose decoded picture keeps
       the promise; a promise of no error at all is a lossless coding. */
    if (goal > 0)
        opt.target_mse = goal;
    else if (goal == 0)
        opt.colour = ZEL_COLOUR_NONE;

    zel_picture pic;
    PyArrayObject *keep = NULL;
    if (picture_of(obj, &pic, &keep) < 0)
        return NULL;
    uint8_t *data = NULL;
    size_t size = 0;
    zel_status s;
    Py_BEGIN_ALLOW_THREADS
    s = zel_encode(&pic, &opt, &data, &size);
    Py_END_ALLOW_THREADS
    Py_DECREF(keep);
    if (s != ZEL_OK)
        return raise_status(s);
    PyObject *result = PyBytes_FromStringAndSize((const char *)data, (Py_ssize_t)size);
    zel_free(data);
    return result;
}

static PyObject *info_tuple(const zel_info *i)
{
    return Py_BuildValue("(iiiNiiii)", i->width, i->height, i->channels, PyBool_FromLong(i->ycbcr),
                         i->levels, i->padded_width, i->padded_height, i->header_bits);
}

/* The picture's size after a reduction, as the decoder will make it. */
static void reduced_size(const zel_info *i, int reduction, long long *w, long long *h)
{
    const int most = i->levels > 0 ? i->levels - 1 : 0;
    const int a = reduction < 0 ? 0 : reduction > most ? most : reduction;
    *w = i->width >> a;
    *h = i->height >> a;
}

static void raise_too_many(long long w, long long h, long long max_pixels)
{
    PyObject *exc = PyObject_CallFunction(
        zel_error, "N",
        PyUnicode_FromFormat("a picture of %lld x %lld pixels is above max_pixels (%lld)", w, h,
                             max_pixels));
    if (!exc)
        return;
    PyObject *code = PyLong_FromLong(ZEL_TOO_LARGE);
    if (code && PyObject_SetAttrString(exc, "status", code) == 0)
        PyErr_SetObject(zel_error, exc);
    Py_XDECREF(code);
    Py_DECREF(exc);
}

/* Refuses, from the header, a picture above max_pixels (0: no limit). */
static int check_pixels(const uint8_t *data, size_t size, int reduction, long long max_pixels)
{
    if (max_pixels <= 0)
        return 0;
    zel_info info;
    const zel_status s = zel_read_info(data, size, &info);
    if (s != ZEL_OK) {
        raise_status(s);
        return -1;
    }
    long long w, h;
    reduced_size(&info, reduction, &w, &h);
    if (w * h > max_pixels) {
        raise_too_many(w, h, max_pixels);
        return -1;
    }
    return 0;
}

static int decode_options(zel_decode_options *o, long long max_bits, int reduction)
{
    zel_decode_options_init(o);
    if (max_bits < 0 || reduction < 0) {
        PyErr_SetString(PyExc_ValueError, "bits and reduction must be 0 or more");
        return -1;
    }
    o->max_bits = max_bits;
    o->reduction = reduction;
    return 0;
}

PyDoc_STRVAR(decode_doc, "decode(data, max_bits, reduction, max_pixels)\n--\n\n"
                         "zel_decode of a bytes-like object into a uint8 array.");

static PyObject *py_decode(PyObject *self, PyObject *args)
{
    (void)self;
    Py_buffer buf;
    long long max_bits, max_pixels;
    int reduction;
    if (!PyArg_ParseTuple(args, "y*LiL", &buf, &max_bits, &reduction, &max_pixels))
        return NULL;
    zel_decode_options opt;
    if (decode_options(&opt, max_bits, reduction) < 0 ||
        check_pixels((const uint8_t *)buf.buf, (size_t)buf.len, reduction, max_pixels) < 0) {
        PyBuffer_Release(&buf);
        return NULL;
    }
    zel_picture pic;
    zel_status s;
    Py_BEGIN_ALLOW_THREADS
    s = zel_decode((const uint8_t *)buf.buf, (size_t)buf.len, &opt, &pic);
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&buf);
    if (s != ZEL_OK)
        return raise_status(s);
    return array_of(&pic);
}

PyDoc_STRVAR(info_doc, "info(data)\n--\n\n"
                       "The header of a stream: (width, height, channels, ycbcr, levels,\n"
                       "padded_width, padded_height, header_bits).");

static PyObject *py_info(PyObject *self, PyObject *args)
{
    (void)self;
    Py_buffer buf;
    if (!PyArg_ParseTuple(args, "y*", &buf))
        return NULL;
    zel_info info;
    const zel_status s = zel_read_info((const uint8_t *)buf.buf, (size_t)buf.len, &info);
    PyBuffer_Release(&buf);
    if (s != ZEL_OK)
        return raise_status(s);
    return info_tuple(&info);
}

PyDoc_STRVAR(version_doc, "version()\n--\n\nThe library's version.");

static PyObject *py_version(PyObject *self, PyObject *args)
{
    (void)self;
    (void)args;
    return PyUnicode_FromString(zel_version());
}

/* ------------------------------------------------------------------ */
/* Decoder                                                              */
/* ------------------------------------------------------------------ */

typedef struct {
    PyObject_HEAD
    zel_decoder *dec;
    PyThread_type_lock lock; /* one thread at a time, as the library asks */
    int reduction;
    long long max_pixels;
} DecoderObject;

static void lock_decoder(DecoderObject *d)
{
    if (!PyThread_acquire_lock(d->lock, NOWAIT_LOCK)) {
        Py_BEGIN_ALLOW_THREADS
        PyThread_acquire_lock(d->lock, WAIT_LOCK);
        Py_END_ALLOW_THREADS
    }
}

static int Decoder_init(DecoderObject *self, PyObject *args, PyObject *kw)
{
    static char *names[] = {"max_bits", "reduction", "max_pixels", NULL};
    long long max_bits = 0, max_pixels = 0;
    int reduction = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|LiL", names, &max_bits, &reduction, &max_pixels))
        return -1;
    zel_decode_options opt;
    if (decode_options(&opt, max_bits, reduction) < 0)
        return -1;
    if (!self->lock) {
        self->lock = PyThread_allocate_lock();
        if (!self->lock) {
            PyErr_NoMemory();
            return -1;
        }
    }
    lock_decoder(self);
    zel_decoder *fresh = zel_decoder_create(&opt);
    if (fresh) {
        zel_decoder_destroy(self->dec);
        self->dec = fresh;
        self->reduction = reduction;
        self->max_pixels = max_pixels;
    }
    PyThread_release_lock(self->lock);
    if (!fresh) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

static void Decoder_dealloc(DecoderObject *self)
{
    zel_decoder_destroy(self->dec);
    if (self->lock)
        PyThread_free_lock(self->lock);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

static int decoder_ready(DecoderObject *self)
{
    if (!self->dec) {
        PyErr_SetString(PyExc_RuntimeError, "Decoder.__init__ was not called");
        return 0;
    }
    return 1;
}

static PyObject *Decoder_append(DecoderObject *self, PyObject *args)
{
    Py_buffer buf;
    if (!decoder_ready(self) || !PyArg_ParseTuple(args, "y*", &buf))
        return NULL;
    lock_decoder(self);
    zel_status s;
    Py_BEGIN_ALLOW_THREADS
    s = zel_decoder_append(self->dec, (const uint8_t *)buf.buf, (size_t)buf.len);
    Py_END_ALLOW_THREADS
    PyThread_release_lock(self->lock);
    PyBuffer_Release(&buf);
    if (s != ZEL_OK)
        return raise_status(s);
    Py_RETURN_NONE;
}

static PyObject *Decoder_info(DecoderObject *self, PyObject *args)
{
    (void)args;
    if (!decoder_ready(self))
        return NULL;
    zel_info info;
    lock_decoder(self);
    const zel_status s = zel_decoder_info(self->dec, &info);
    PyThread_release_lock(self->lock);
    if (s == ZEL_NEED_MORE_DATA)
        Py_RETURN_NONE;
    if (s != ZEL_OK)
        return raise_status(s);
    return info_tuple(&info);
}

static PyObject *Decoder_picture(DecoderObject *self, PyObject *args)
{
    (void)args;
    if (!decoder_ready(self))
        return NULL;
    lock_decoder(self);
    zel_info info;
    zel_status s = zel_decoder_info(self->dec, &info);
    if (s == ZEL_OK && self->max_pixels > 0) {
        long long w, h;
        reduced_size(&info, self->reduction, &w, &h);
        if (w * h > self->max_pixels) {
            PyThread_release_lock(self->lock);
            raise_too_many(w, h, self->max_pixels);
            return NULL;
        }
    }
    zel_picture pic;
    if (s == ZEL_OK) {
        Py_BEGIN_ALLOW_THREADS
        s = zel_decoder_picture(self->dec, &pic);
        Py_END_ALLOW_THREADS
    }
    PyThread_release_lock(self->lock);
    if (s == ZEL_NEED_MORE_DATA)
        Py_RETURN_NONE;
    if (s != ZEL_OK)
        return raise_status(s);
    return array_of(&pic);
}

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

static PyMethodDef Decoder_methods[] = {
    {"append", (PyCFunction)Decoder_append, METH_VARARGS, "Appends bytes (copied)."},
    {"info", (PyCFunction)Decoder_info, METH_NOARGS, "The header tuple, or None before it."},
    {"picture", (PyCFunction)Decoder_picture, METH_NOARGS,
     "The picture of what was appended so far, or None before the header is complete."},
    {"size", (PyCFunction)Decoder_size, METH_NOARGS, "Bytes appended so far."},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject DecoderType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "zel._zel.Decoder",
    .tp_basicsize = sizeof(DecoderObject),
    .tp_dealloc = (destructor)Decoder_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Decoder(max_bits=0, reduction=0, max_pixels=0): zel_decoder",
    .tp_methods = Decoder_methods,
    .tp_init = (initproc)Decoder_init,
    .tp_new = PyType_GenericNew,
};

static PyMethodDef module_methods[] = {
    {"encode", py_encode, METH_VARARGS, encode_doc},
    {"decode", py_decode, METH_VARARGS, decode_doc},
    {"info", py_info, METH_VARARGS, info_doc},
    {"version", py_version, METH_NOARGS, version_doc},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "zel._zel", "The image-level API of libwavelet.", -1, module_methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__zel(void);

PyMODINIT_FUNC PyInit__zel(void)
{
    import_array();
    if (PyType_Ready(&DecoderType) < 0)
        return NULL;
    PyObject *m = PyModule_Create(&module_def);
    if (!m)
        return NULL;
    zel_error = PyErr_NewExceptionWithDoc(
        "zel.Error", "A stream the library refuses; .status is the library's status code.", NULL,
        NULL);
    if (!zel_error || PyModule_AddObjectRef(m, "Error", zel_error) < 0 ||
        PyModule_AddObjectRef(m, "Decoder", (PyObject *)&DecoderType) < 0)
        goto fail;
    static const struct {
        const char *name;
        int value;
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
    };
    for (size_t i = 0; i < sizeof constants / sizeof constants[0]; i++)
        if (PyModule_AddIntConstant(m, constants[i].name, constants[i].value) < 0)
            goto fail;
    return m;
fail:
    Py_DECREF(m);
    return NULL;
}
