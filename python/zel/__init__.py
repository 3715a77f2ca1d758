"""ZEL pictures from Python: numpy arrays in, streams out, and back.

    >>> import numpy, zel
    >>> picture = numpy.zeros((480, 640, 3), numpy.uint8)
    >>> data = zel.encode(picture, quality=80)       # bytes
    >>> back = zel.decode(data)                      # 480 x 640 x 3, uint8
    >>> half = zel.decode(data, reduction=1)         # 240 x 320 x 3
    >>> zel.info(data).channels
    3

The rate and quality options mean what they mean for the ``zel`` converter:
``quality`` (1..100: the decoded picture keeps a PSNR of at least
10 + 0.4 x quality dB; 100 is lossless), ``size`` (the whole stream at most N
bytes), ``bpp`` (bits per pixel, all channels together), ``bits`` (the blocks'
bits, header on top, as ``zeltool -bits``), ``psnr``/``mse`` measured on the
picture the user gets back (all samples), ``channel_psnr``/``channel_mse`` per
channel as coded, and ``lossless``.  Without any of them, ``quality=75``
(40 dB).

Decoding refuses, from the header and before anything is allocated, a picture
of more than ``max_pixels`` samples (width x height x channels after the
reduction; ``DEFAULT_MAX_PIXELS`` = 2^28 unless given, None for no limit).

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
           "parse_size", "quality_psnr", "DEFAULT_QUALITY", "DEFAULT_MAX_PIXELS"]
__version__ = _zel.version()

Error = _zel.Error
Error.__module__ = "zel"

DEFAULT_QUALITY = _zel.DEFAULT_QUALITY
DEFAULT_MAX_PIXELS = _zel.DEFAULT_MAX_SAMPLES
# Large enough to mean "no limit", small enough for the library's 64-bit fields.
_UNBOUNDED = 2**62

Info = namedtuple("Info", "width height channels ycbcr levels padded_width padded_height "
                  "header_bits complete")
Info.__doc__ = """The header of a ZEL stream.

width, height: the real size; channels: 1..16; ycbcr: channels 0..2 hold
Y, Cb, Cr; levels: transform levels (reductions 0..levels - 1 are real);
padded_width, padded_height: the coded planes' sizes; header_bits: 55 or 87;
complete: False for a cut file (the data ends inside a block; it still
decodes, coarser), True when every block is whole, None where only the header
was read (Decoder.info)."""


def library_version():
    """The version of the codec library inside this module."""
    return _zel.version()


_RATES = ("quality", "size", "bpp", "bits", "psnr", "mse", "channel_psnr", "channel_mse",
          "lossless")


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


def _whole(name, value, least=1, who="zel.encode"):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{who}: {name} must be a whole number, not {value!r}")
    if value < least:
        raise ValueError(f"{who}: {name} must be {least} or more, not {value}")
    return min(int(value), _UNBOUNDED)


def _real(name, value, positive=True):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"zel.encode: {name} must be a number, not {value!r}")
    try:
        v = float(value)
    except OverflowError:  # an int beyond any float
        v = math.inf if value > 0 else -math.inf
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


def _quality(value, who):
    q = _whole("quality", value, who=who)
    if q > 100:
        raise ValueError(f"{who}: quality must be 1..100, not {value}")
    return q


def quality_psnr(quality):
    """The PSNR in dB that a quality of 1..99 promises on the decoded picture
    (10 + 0.4 x quality, the library's curve); 100 is lossless (inf)."""
    return _zel.quality_psnr(_quality(quality, "zel.quality_psnr")) or math.inf


def encode(array, *, quality=None, size=None, bpp=None, bits=None, psnr=None, mse=None,
           channel_psnr=None, channel_mse=None, lossless=False, ycbcr=None, approx=False,
           threads=1, effort=None):
    """Encodes an H x W or H x W x C uint8 array (any memory layout, 1..16
    channels) into a ZEL stream (bytes).

    One of: ``quality`` (1..100: PSNR >= 10 + 0.4 x quality dB on the decoded
    picture, 100 lossless), ``size`` (int, or a text such as "100k", "1.5M",
    "64KiB": the whole stream at most that many bytes), ``bpp`` (bits per
    pixel, all channels together), ``bits`` (bits of the blocks, the header on
    top), ``psnr`` / ``mse`` (dB / mean square error of the decoded picture
    against this one, over all samples; found by real encodes and decodes),
    ``channel_psnr`` / ``channel_mse`` (one value, or one per channel, as
    coded), ``lossless``.  Default: ``quality=75`` (40 dB).

    ``ycbcr``: None codes 3 or 4 channels as YCbCr when lossy; True forces it
    (3 channels or more), False turns it off.  ``approx``: the faster
    approximate error estimate.  ``threads``: channels analysed in parallel
    (the stream is the same).  ``effort``: 0 is zeltool's encoder, 1..9 search
    harder for the same size or quality; None the library's default.

    Raises TypeError / ValueError for bad arguments and zel.Error when the
    library refuses (its status text; .status the code).
    """
    a, w, h, c = _as_picture(array)
    given = [n for n, v in zip(_RATES, (quality, size, bpp, bits, psnr, mse, channel_psnr,
                                        channel_mse, lossless or None)) if v is not None]
    if len(given) > 1:
        raise ValueError("zel.encode: choose one of " + ", ".join(_RATES) +
                         f"; got {', '.join(given)}")
    if not given:
        quality = DEFAULT_QUALITY

    o = {}
    if quality is not None:
        q = _quality(quality, "zel.encode")
        if q == 100:
            lossless = True
        else:
            o["quality"] = q
    elif size is not None:
        n = parse_size(size) if isinstance(size, str) else _whole("size", size)
        if n < 1:
            raise ValueError(f"zel.encode: size must be 1 byte or more, not {size!r}")
        # The library counts bits in 64 bits; anything this large is no limit.
        o["max_bytes"] = min(n, 2**60)
    elif bpp is not None:
        x = _real("bpp", bpp)
        max_bytes = _zel.bpp_bytes(x, w, h) if math.isfinite(x) else 0
        if not 1 <= max_bytes <= _UNBOUNDED:
            raise ValueError(f"zel.encode: bpp={bpp} gives no usable size for {w} x {h} pixels")
        o["max_bytes"] = max_bytes
    elif bits is not None:
        o["budget_bits"] = _whole("bits", bits)
    elif psnr is not None:
        p = _real("psnr", psnr)
        if math.isinf(p):
            lossless = True
        else:
            o["target_psnr"] = p
    elif mse is not None:
        m = _real("mse", mse, positive=False)
        if math.isinf(m):
            raise ValueError("zel.encode: mse must be finite")
        if m == 0:
            lossless = True
        else:
            o["target_mse"] = m
    elif channel_psnr is not None:
        o["psnr"] = _per_channel("channel_psnr", channel_psnr, c)
    elif channel_mse is not None:
        o["mse"] = _per_channel("channel_mse", channel_mse, c)

    if ycbcr and c < 3:
        raise ValueError(f"zel.encode: ycbcr=True needs 3 channels or more, the picture has {c}")
    if ycbcr and lossless:
        raise ValueError("zel.encode: lossless coding cannot use YCbCr "
                         "(the conversion is not exactly reversible)")
    # Nothing set is the library's lossless coding; otherwise it chooses the colour.
    if lossless or ycbcr is False:
        o["colour"] = _zel.COLOUR_NONE
    elif ycbcr:
        o["colour"] = _zel.COLOUR_YCBCR
    o["approximate"] = bool(approx)
    o["threads"] = min(_whole("threads", threads), 16)
    if effort is not None:
        o["effort"] = _whole("effort", effort, least=0)
        if o["effort"] > 9:
            raise ValueError(f"zel.encode: effort must be 0..9, got {effort}")
    return _zel.encode(a, **o)


def _decode_args(bits, reduction, max_pixels, threads, who):
    b = 0 if bits is None else _whole("bits", bits, who=who)
    if isinstance(reduction, bool) or not isinstance(reduction, numbers.Integral):
        raise TypeError(f"{who}: reduction must be a whole number, not {reduction!r}")
    if not 0 <= reduction <= 30:
        raise ValueError(f"{who}: reduction must be 0..30, not {reduction}")
    m = 0 if max_pixels is None else _whole("max_pixels", max_pixels, who=who)
    # The library uses at most 64 in one decode.
    t = min(_whole("threads", threads, who=who), 64)
    return b, int(reduction), m, t


def decode(data, *, bits=None, reduction=0, max_pixels=DEFAULT_MAX_PIXELS, threads=1):
    """Decodes a ZEL stream, or any prefix of one, from a bytes-like object.

    Returns an H x W uint8 array for one channel, else H x W x C (RGB where
    the stream holds YCbCr).  ``bits``: decode only the first bits (the colour
    bit included).  ``reduction``: halve the size that many times (limited to
    what the stream has).  ``max_pixels``: refuse, from the header and before
    anything is allocated, a picture of more samples (width x height x
    channels after the reduction; default 2^28, None for no limit).
    ``threads``: the placement, inverse transform, colour and pixels in
    pieces on up to that many threads (the GIL released; the blocks are read
    in order); the pixels are the same for every count.  A bad stream, or one
    above the limit, raises zel.Error.
    """
    b, r, m, t = _decode_args(bits, reduction, max_pixels, threads, "zel.decode")
    return _zel.decode(data, b, r, m, t)


def info(data):
    """The header of a ZEL stream (an Info named tuple) and whether every block
    is whole; zel.Error when the data is not one, or ends inside the header."""
    return Info(*_zel.info(data))


class Decoder:
    """Incremental decoding, as a viewer receives a file.

        dec = zel.Decoder()
        for chunk in chunks:
            dec.append(chunk)
            picture = dec.picture()     # None until the header is complete

    ``picture()`` equals ``zel.decode`` of everything appended so far, with
    the same ``bits``, ``reduction``, ``max_pixels`` and ``threads``.  ``info`` is the
    header (None before it).  One Decoder may be shared by threads (calls take
    turns).
    """

    _dec = None  # until __init__, so that one made by __new__ alone says so

    def __init__(self, *, bits=None, reduction=0, max_pixels=DEFAULT_MAX_PIXELS, threads=1):
        b, r, m, t = _decode_args(bits, reduction, max_pixels, threads, "zel.Decoder")
        self._dec = _zel.Decoder(b, r, m, t)

    def _ready(self):
        if self._dec is None:
            raise TypeError("zel.Decoder: __init__ was not called")
        return self._dec

    def append(self, data):
        """Appends bytes; zel.Error as soon as the data cannot be a ZEL stream."""
        self._ready().append(data)

    def picture(self):
        """The picture of what has arrived, or None before the header is
        complete; zel.Error for a picture above max_pixels."""
        return self._ready().picture()

    @property
    def info(self):
        i = self._ready().info()
        return None if i is None else Info(*i)

    @property
    def size(self):
        """Bytes appended so far."""
        return self._ready().size()

    def __repr__(self):
        if self._dec is None:
            return "<zel.Decoder, not initialised>"
        i = self.info
        what = "no header yet" if i is None else f"{i.width} x {i.height} x {i.channels}"
        return f"<zel.Decoder {what}, {self.size} bytes>"
