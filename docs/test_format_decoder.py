"""docs/format.md against the library: streams of many shapes, decoded by the
library (the decode example) and by format_decoder.py, written from the
document alone, must give the same pixels, or fail alike.

    test_format_decoder.py ENCODE DECODE ZELTOOL SHARED_DIR
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import format_decoder  # noqa: E402

encode, decode, zeltool, shared = sys.argv[1:5]
tmp = tempfile.mkdtemp()
failures = []


def path(name):
    return os.path.join(tmp, name)


def pattern(w, h, c, seed):
    """Smooth ramps with an edge and some texture: every block gets planes."""
    out = bytearray()
    for y in range(h):
        for x in range(w):
            for k in range(c):
                v = (x * 255 // max(w - 1, 1) + y * (k + 1) * 37 + (x * y * (seed + k)) % 23) & 255
                out.append(v if (x + seed) % 11 else 255 - v)
    return bytes(out)


def write_pnm(name, w, h, c, px):
    with open(path(name), "wb") as f:
        f.write(b"P%d\n%d %d\n255\n" % (5 if c == 1 else 6, w, h))
        f.write(px)


def zeltool_stream(name, w, h, c, extra, seed=1):
    """Codes c planes with zeltool (for channel counts the PNM example lacks)."""
    px = pattern(w, h, c, seed)
    args = [zeltool, "-w", str(w), "-h", str(h), "-o", path(name)] + extra
    for k in range(c):
        raw = path("%s.%d.raw" % (name, k))
        with open(raw, "wb") as f:
            f.write(px[k::c])
        args += ["-i", raw]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return name


def example_stream(name, picture, size=None):
    args = [encode, path(picture), path(name)] + ([str(size)] if size else [])
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return name


def library(stream, prefix_bytes, reduction):
    out = path("lib.pnm")
    if os.path.exists(out):
        os.remove(out)
    r = subprocess.run([decode, "-p", str(prefix_bytes), "-r", str(reduction), path(stream), out],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if r.returncode:
        return None
    data = open(out, "rb").read()
    # The pixels follow the header's last line (PGM/PPM: 3 lines; PAM: ENDHDR).
    if data.startswith(b"P7"):
        return data[data.index(b"ENDHDR\n") + 7:]
    return data.split(b"\n", 3)[3]


def check(label, stream, prefix_bytes=0, reduction=0):
    data = open(path(stream), "rb").read()
    if prefix_bytes:
        data = data[:prefix_bytes]
    try:
        mine = format_decoder.decode(data, None, reduction)[3]
    except ValueError:
        mine = None
    theirs = library(stream, prefix_bytes, reduction)
    if mine != theirs:
        failures.append("%s (prefix %d, reduction %d): %s" % (
            label, prefix_bytes, reduction,
            "only one of them decodes" if mine is None or theirs is None else "pixels differ"))


# A real photograph where ../shared is there, else the pattern.
w, h = 201, 133
rgb = None
try:
    from PIL import Image
    photo = os.path.join(shared, "images", "seeding_640x480.png")
    if os.path.exists(photo):
        rgb = Image.open(photo).convert("RGB").crop((300, 200, 300 + w, 200 + h)).tobytes()
except ImportError:
    pass
if rgb is None:
    rgb = pattern(w, h, 3, 5)
write_pnm("photo.ppm", w, h, 3, rgb)
write_pnm("photo.pgm", w, h, 1, bytes(rgb[0::3]))

lossy = example_stream("lossy.zel", "photo.ppm", 4000)
size = os.path.getsize(path(lossy))
cases = [
    ("grey, lossless", example_stream("grey.zel", "photo.pgm"), 0, 0),
    ("colour, lossless (no YCbCr)", example_stream("rgb.zel", "photo.ppm"), 0, 0),
    ("colour as YCbCr at a size", lossy, 0, 0),
    ("inside the header", lossy, 6, 0),
    ("header only", lossy, 11, 0),
    ("inside block 0", lossy, 40, 0),
    ("a prefix", lossy, size // 3, 0),
    ("one byte short", lossy, size - 1, 0),
    ("half size", lossy, 0, 1),
    ("reduction beyond the levels", lossy, 0, 99),
    ("prefix and reduction", lossy, size // 2, 2),
]
for (cw, ch) in [(1, 1), (2, 2), (3, 2), (2, 64), (64, 2), (4, 4), (5, 3), (8, 5), (33, 17)]:
    name = "g%dx%d.zel" % (cw, ch)
    cases.append(("grey %d x %d lossless" % (cw, ch), zeltool_stream(name, cw, ch, 1, []), 0, 0))
    if min(cw, ch) >= 4:
        name = "q%dx%d.zel" % (cw, ch)
        cases.append(("grey %d x %d to a budget" % (cw, ch),
                      zeltool_stream(name, cw, ch, 1, ["-bits", str(4 * cw * ch)]), 0, 0))
cases += [
    ("RGBA as YCbCr + alpha", zeltool_stream("rgba.zel", 37, 29, 4, ["-y", "1", "-bits", "9000"]), 0, 0),
    ("two channels with the colour flag", zeltool_stream("two.zel", 20, 12, 2, ["-y", "1"]), 0, 0),
    ("sixteen channels", zeltool_stream("many.zel", 9, 7, 16, ["-bits", "4000"]), 0, 1),
    ("tall, targets", zeltool_stream("tall.zel", 16, 100, 1, ["-psnr", "35"]), 0, 0),
]
for label, stream, prefix_bytes, reduction in cases:
    check(label, stream, prefix_bytes, reduction)

for f in failures:
    print("FAIL:", f)
print("%d cases, %d failed" % (len(cases), len(failures)))
sys.exit(1 if failures else 0)
