"""Picture files and Pillow images as the uint8 arrays ZEL codes, with the
converter's rules: 16-bit samples rounded to 8 bits, palettes expanded,
transparency as an alpha channel."""

import numpy

# The converter's rounding of 16-bit samples: round(v * 255 / 65535).
def reduce16(a):
    return ((a.astype(numpy.int64) * 255 + 32895) >> 16).astype(numpy.uint8)


def pixels_of(im):
    """The pixels of a Pillow image as an H x W or H x W x C uint8 array."""
    mode = im.mode
    if mode in ("I;16", "I;16B", "I;16L", "I;16N", "I"):
        a = numpy.asarray(im)
        if mode == "I" and a.size and (a.min() < 0 or a.max() > 65535):
            raise ValueError(f"32-bit samples ({a.min()}..{a.max()}) are not supported")
        return reduce16(a)
    if mode == "CMYK":
        raise ValueError("CMYK pictures are not supported; convert them to RGB first")
    if mode == "1":
        im = im.convert("L")
    elif mode in ("P", "PA"):
        im = im.convert("RGBA" if mode == "PA" or "transparency" in im.info else "RGB")
    elif mode in ("L", "RGB") and "transparency" in im.info:
        im = im.convert("LA" if mode == "L" else "RGBA")
    elif mode in ("RGBX", "YCbCr"):
        im = im.convert("RGB")
    elif mode in ("La", "RGBa"):  # premultiplied
        im = im.convert(mode[0] + "A" if mode == "La" else "RGBA")
    elif mode not in ("L", "LA", "RGB", "RGBA"):
        raise ValueError(f"pictures of mode {mode} are not supported")
    return numpy.asarray(im)


def _pam(data):
    """A PAM (P7) picture of 1..16 channels, which Pillow does not read."""
    end = data.find(b"ENDHDR\n")
    if end < 0:
        raise ValueError("the file ends early (truncated PAM header)")
    fields = {}
    for line in data[3:end].split(b"\n"):
        words = line.split(b"#", 1)[0].split()
        if not words:
            continue
        key, rest = words[0].decode("ascii", "replace"), words[1:]
        if key == "TUPLTYPE":
            continue
        if key not in ("WIDTH", "HEIGHT", "DEPTH", "MAXVAL") or len(rest) != 1 \
                or not rest[0].isdigit():
            raise ValueError(f"a damaged PAM header ({key[:20]!r})")
        fields[key] = int(rest[0])
    try:
        w, h, c, maxval = (fields[k] for k in ("WIDTH", "HEIGHT", "DEPTH", "MAXVAL"))
    except KeyError as e:
        raise ValueError(f"a damaged PAM header (no {e.args[0]})") from None
    if not (1 <= w <= 32768 and 1 <= h <= 32768 and 1 <= c <= 16 and 1 <= maxval <= 65535):
        raise ValueError(f"a PAM of {w} x {h} x {c}, maxval {maxval}: not a picture ZEL holds")
    dtype = ">u2" if maxval > 255 else "u1"
    count = w * h * c
    body = data[end + 7:]
    if len(body) < count * numpy.dtype(dtype).itemsize:
        raise ValueError("the file ends early (truncated PAM)")
    a = numpy.frombuffer(body, dtype, count).astype(numpy.int64).reshape(h, w, c)
    if a.max(initial=0) > maxval:
        raise ValueError("a sample above the maxval")
    if maxval != 255:
        a = (a * 255 + maxval // 2) // maxval
    a = a.astype(numpy.uint8)
    return a[:, :, 0] if c == 1 else a


def load_picture(path):
    """The pixels of a PNG, JPEG, TIFF or PNM/PAM file (read by content)."""
    import io

    from PIL import Image

    # Read once: the name may be a pipe.
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"P7\n"):
        return _pam(data)
    with Image.open(io.BytesIO(data)) as im:
        im.load()
        return pixels_of(im)
