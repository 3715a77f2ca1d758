"""ZEL pictures from Python: numpy arrays in, streams out, and back.

    >>> import numpy, zel
    >>> picture = numpy.zeros((480, 640, 3), numpy.uint8)
    >>> data = zel.encode(picture, psnr=40)          # bytes
    >>> back = zel.decode(data)                      # 480 x 640 x 3, uint8
    >>> half = zel.decode(data, reduction=1)         # 240 x 320 x 3
    >>> zel.info(data).channels
    3

The rate and quality options mean what they mean for the ``zel`` converter:
``size`` (the whole stream at most N bytes), ``bpp`` (bits per pixel, all
channels together), ``bits`` (the blocks' bits, header on top, as
``zeltool -bits``), ``psnr``/``mse`` measured on the picture the user gets back
(all samples), ``channel_psnr``/``channel_mse`` per channel as coded, and
``lossless``.  Without any of them, ``psnr=40``.

Encoding and decoding release the GIL: threads code pictures in parallel.
``import zel.pillow`` registers the format with Pillow; ``python -m zel.batch``
converts folder trees, on local processes or a Dask cluster.
"""

import math
import numbers
from collections import namedtuple

import numpy as _np

from . import _zel
from ._options import parse_size

__all__ = ["encode", "decode", "info", "Decoder", "Error", "Info", "library_version",
           "parse_size"]
__version__ = _zel.version()

Error = _zel.Error
Error.__module__ = "zel"

Info = namedtuple("Info", "width height channels ycbcr levels padded_width padded_height "
                  "header_bits")
Info.__doc__ = """The header of a ZEL stream.

width, height: the real size; channels: 1..16; ycbcr: channels 0..2 hold
Y, Cb, Cr; levels: transform levels (reductions 0..levels - 1 are real);
padded_width, padded_height: the coded planes' sizes; header_bits: 55 or 87."""


def library_version():
    """The version of the codec library inside this module."""
    return _zel.version()


_RATES = ("size", "bpp", "bits", "psnr", "mse", "channel_psnr", "channel_mse", "lossless")


def _as_picture(array):
    a = _np.asarray(array)
    if a.dtype != _np.uint8:
        raise TypeError(f"zel.encode: an array of uint8 expected, not {a.dtype}"
                        " (scale and convert with .astype(numpy.uint8))")
    if a.ndim not in (2, 3):
        raise ValueError(f"zel.encode: an array of H x W or H x W x C expected, not {a.ndim} "
                         f"dimension{'s' if a.ndim != 1 else ''} {a.shape}")
    h, w = a.shape[:2]
    c = a.shape[2] if a.ndim == 3 else 1
    if not (1 <= w <= 32768 and 1 <= h <= 32768):
        raise ValueError(f"zel.encode: a picture of {w} x {h} pixels; 1..32768 a side")
    if not 1 <= c <= 16:
        raise ValueError(f"zel.encode: {c} channels; 1..16")
    return a, w, h, c


def _whole(name, value, least=1):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"zel.encode: {name} must be a whole number, not {value!r}")
    if value < least:
        raise ValueError(f"zel.encode: {name} must be {least} or more, not {value}")
    return int(value)


def _real(name, value, positive=True):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"zel.encode: {name} must be a number, not {value!r}")
    v = float(value)
    if math.isnan(v) or (v <= 0 if positive else v < 0):
        raise ValueError(f"zel.encode: {name} must be {'above 0' if positive else '0 or more'},"
                         f" not {value}")
    return v


def _per_channel(name, value, channels):
    values = [value] if isinstance(value, numbers.Real) else list(value)
    if len(values) not in (1, channels):
        raise ValueError(f"zel.encode: {len(values)} values of {name} for {channels} channels "
                         "(give one for all, or one per channel)")
    values = [_real(name, v) for v in values]
    if any(math.isinf(v) for v in values):
        raise ValueError(f"zel.encode: {name} must be finite")
    return values * channels if len(values) == 1 else values


def encode(array, *, size=None, bpp=None, bits=None, psnr=None, mse=None, channel_psnr=None,
           channel_mse=None, lossless=False, ycbcr=None, approx=False, threads=1, effort=None):
    """Encodes an H x W or H x W x C uint8 array (any memory layout, 1..16
    channels) into a ZEL stream (bytes).

    One of: ``size`` (int, or a text such as "100k", "1.5M", "64Ki": the whole
    stream at most that many bytes), ``bpp`` (bits per pixel, all channels
    together), ``bits`` (bits of the blocks, the header on top), ``psnr`` /
    ``mse`` (dB / mean square error of the decoded picture against this one,
    over all samples; found by real encodes and decodes), ``channel_psnr`` /
    ``channel_mse`` (one value, or one per channel, as coded), ``lossless``.
    Default: ``psnr=40``.

    ``ycbcr``: None codes 3 or 4 channels as YCbCr when lossy; True forces it
    (3 channels or more), False turns it off.  ``approx``: the faster
    approximate error estimate.  ``threads``: channels analysed in parallel
    (the stream is the same).  ``effort``: 0 is zeltool's encoder, 1..9 search
    harder for the same size or quality; None the library's default.

    Raises TypeError / ValueError for bad arguments and zel.Error when the
    library refuses (its status text; .status the code).
    """
    a, w, h, c = _as_picture(array)
    given = [n for n, v in zip(_RATES, (size, bpp, bits, psnr, mse, channel_psnr, channel_mse,
                                        lossless or None)) if v is not None]
    if len(given) > 1:
        raise ValueError("zel.encode: choose one of " + ", ".join(_RATES) +
                         f"; got {', '.join(given)}")
    if not given:
        psnr = 40.0

    max_bytes = budget = 0
    mse_targets = psnr_targets = None
    goal = -1.0
    if size is not None:
        max_bytes = parse_size(size) if isinstance(size, str) else _whole("size", size)
    elif bpp is not None:
        x = _real("bpp", bpp)
        max_bytes = math.floor(x * w * h / 8) if math.isfinite(x) else 0
        if not 1 <= max_bytes <= 2**62:
            raise ValueError(f"zel.encode: bpp={bpp} gives no usable size for {w} x {h} pixels")
    elif bits is not None:
        budget = _whole("bits", bits)
    elif psnr is not None:
        p = _real("psnr", psnr)
        goal = 0.0 if math.isinf(p) else 65025.0 / 10 ** (p / 10)
    elif mse is not None:
        goal = _real("mse", mse, positive=False)
        if math.isinf(goal):
            raise ValueError("zel.encode: mse must be finite")
    elif channel_psnr is not None:
        psnr_targets = _per_channel("channel_psnr", channel_psnr, c)
    elif channel_mse is not None:
        mse_targets = _per_channel("channel_mse", channel_mse, c)

    if ycbcr and c < 3:
        raise ValueError(f"zel.encode: ycbcr=True needs 3 channels or more, the picture has {c}")
    if ycbcr and lossless:
        raise ValueError("zel.encode: lossless coding cannot use YCbCr "
                         "(the conversion is not exactly reversible)")
    lossy = not lossless and goal != 0.0
    if ycbcr is None:
        use_ycbcr = lossy and c in (3, 4)
    else:
        use_ycbcr = bool(ycbcr) and lossy
    colour = _zel.COLOUR_YCBCR if use_ycbcr else _zel.COLOUR_NONE

    t = _whole("threads", threads)
    e = -1 if effort is None else _whole("effort", effort, least=0)
    if e > 9:
        raise ValueError(f"zel.encode: effort must be 0..9, got {effort}")
    return _zel.encode(a, max_bytes, budget, mse_targets, psnr_targets, colour,
                       1 if approx else 0, min(t, 16), goal, e)


def _decode_args(bits, reduction, max_pixels, who):
    b = 0
    if bits is not None:
        if isinstance(bits, bool) or not isinstance(bits, numbers.Integral):
            raise TypeError(f"{who}: bits must be a whole number, not {bits!r}")
        if bits < 1:
            raise ValueError(f"{who}: bits must be 1 or more, not {bits}")
        b = int(bits)
    if isinstance(reduction, bool) or not isinstance(reduction, numbers.Integral):
        raise TypeError(f"{who}: reduction must be a whole number, not {reduction!r}")
    if not 0 <= reduction <= 30:
        raise ValueError(f"{who}: reduction must be 0..30, not {reduction}")
    m = 0
    if max_pixels is not None:
        if isinstance(max_pixels, bool) or not isinstance(max_pixels, numbers.Integral):
            raise TypeError(f"{who}: max_pixels must be a whole number, not {max_pixels!r}")
        if max_pixels < 1:
            raise ValueError(f"{who}: max_pixels must be 1 or more, not {max_pixels}")
        m = min(int(max_pixels), 2**62)
    return b, int(reduction), m


def decode(data, *, bits=None, reduction=0, max_pixels=None):
    """Decodes a ZEL stream, or any prefix of one, from a bytes-like object.

    Returns an H x W uint8 array for one channel, else H x W x C (RGB where
    the stream holds YCbCr).  ``bits``: decode only the first bits (the colour
    bit included).  ``reduction``: halve the size that many times (limited to
    what the stream has).  ``max_pixels``: refuse, from the header and before
    anything is allocated, a picture of more pixels (width x height after the
    reduction).  A bad stream raises zel.Error.
    """
    b, r, m = _decode_args(bits, reduction, max_pixels, "zel.decode")
    return _zel.decode(data, b, r, m)


def info(data):
    """The header of a ZEL stream (an Info named tuple); zel.Error when the
    data is not one, or ends inside the header."""
    return Info(*_zel.info(data))


class Decoder:
    """Incremental decoding, as a viewer receives a file.

        dec = zel.Decoder()
        for chunk in chunks:
            dec.append(chunk)
            picture = dec.picture()     # None until the header is complete

    ``picture()`` equals ``zel.decode`` of everything appended so far.
    ``info`` is the header (None before it).  One Decoder may be shared by
    threads (calls take turns).
    """

    def __init__(self, *, bits=None, reduction=0, max_pixels=None):
        b, r, m = _decode_args(bits, reduction, max_pixels, "zel.Decoder")
        self._dec = _zel.Decoder(b, r, m)

    def append(self, data):
        """Appends bytes; zel.Error as soon as the data cannot be a ZEL stream."""
        self._dec.append(data)

    def picture(self):
        """The picture of what has arrived, or None before the header is complete."""
        return self._dec.picture()

    @property
    def info(self):
        i = self._dec.info()
        return None if i is None else Info(*i)

    @property
    def size(self):
        """Bytes appended so far."""
        return self._dec.size()

    def __repr__(self):
        i = self.info
        what = "no header yet" if i is None else f"{i.width} x {i.height} x {i.channels}"
        return f"<zel.Decoder {what}, {self.size} bytes>"
