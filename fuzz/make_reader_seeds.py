"""Writes the seed corpus of fuzz_readers: tiny pictures of every kind the
converter reads (fuzz/corpus/readers).  Needs Pillow and numpy, and the built
zel and zel_make_tiff:

    /usr/bin/python3 fuzz/make_reader_seeds.py build/zel/zel build/zel/tests/zel_make_tiff
"""
import io
import subprocess
import sys
from pathlib import Path

import numpy as np
from PIL import Image

zel, make_tiff = sys.argv[1], sys.argv[2]
out = Path(__file__).resolve().parent / "corpus" / "readers"
out.mkdir(parents=True, exist_ok=True)
rng = np.random.default_rng(7)


def pixels(h, w, c):
    y, x = np.mgrid[0:h, 0:w]
    planes = [(x * 37 + y * 11 + k * 60 + rng.integers(0, 9, (h, w))) % 256 for k in range(c)]
    return np.stack(planes, -1).astype(np.uint8)


def save(name, image, fmt, **kw):
    buf = io.BytesIO()
    image.save(buf, fmt, **kw)
    (out / name).write_bytes(buf.getvalue())


exif_rotated = Image.Exif()
exif_rotated[0x0112] = 6
save("grey.png", Image.fromarray(pixels(6, 9, 1)[..., 0]), "PNG")
save("grey16.png", Image.fromarray((pixels(5, 7, 1)[..., 0].astype(np.uint16) * 257), "I;16"), "PNG")
save("grey_alpha.png", Image.fromarray(pixels(6, 5, 2), "LA"), "PNG")
save("rgb.png", Image.fromarray(pixels(5, 8, 3)), "PNG")
save("rgba_rotated.png", Image.fromarray(pixels(4, 7, 4)), "PNG", exif=exif_rotated)
save("palette_trns.png", Image.fromarray(pixels(6, 6, 3)).quantize(5), "PNG", transparency=2)
save("bits.png", Image.fromarray(pixels(7, 11, 1)[..., 0] > 128), "PNG")
save("grey.jpg", Image.fromarray(pixels(8, 8, 1)[..., 0]), "JPEG", quality=60)
save("rgb420.jpg", Image.fromarray(pixels(16, 16, 3)), "JPEG", quality=50)
save("progressive_rotated.jpg", Image.fromarray(pixels(9, 13, 3)), "JPEG", progressive=True, exif=exif_rotated)
save("palette.tif", Image.fromarray(pixels(5, 6, 3)).quantize(4), "TIFF")
save("bilevel.tif", Image.fromarray(pixels(5, 9, 1)[..., 0] > 100), "TIFF")
save("rgb_lzw.tif", Image.fromarray(pixels(6, 7, 3)), "TIFF", compression="tiff_lzw")
for name, args in [("grey_strips.tif", "9 5 1 0 8 0 grey"), ("rgb16_tiled.tif", "20 18 3 0 16 1 rgb"),
                   ("planes5_separate.tif", "6 4 5 1 8 0 grey")]:
    subprocess.run([make_tiff, str(out / name), *args.split()], check=True)
p = pixels(3, 4, 3)
(out / "ascii.pbm").write_bytes(b"P1\n4 3\n" + b" ".join(b"%d" % (v > 128) for v in p[..., 0].ravel()) + b"\n")
(out / "ascii.pgm").write_bytes(b"P2\n4 3\n255\n" + b" ".join(b"%d" % v for v in p[..., 0].ravel()) + b"\n")
(out / "ascii.ppm").write_bytes(b"P3\n# a comment\n4 3\n255\n" + b" ".join(b"%d" % v for v in p.ravel()) + b"\n")
(out / "raw.pbm").write_bytes(b"P4\n9 2\n" + bytes([0xa5, 0x80, 0x3c, 0x00]))
(out / "maxval1000.pgm").write_bytes(b"P5\n3 2\n1000\n" + (np.arange(6) * 199).astype(">u2").tobytes())
(out / "raw.ppm").write_bytes(b"P6\n4 3\n255\n" + p.tobytes())
(out / "rgba.pam").write_bytes(b"P7\nWIDTH 3\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" +
                               pixels(2, 3, 4).tobytes())
(out / "planes7.pam").write_bytes(b"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 7\nMAXVAL 255\nENDHDR\n" + pixels(2, 2, 7).tobytes())
for name, extra in [("rgb.zel", ["--psnr", "30"]), ("grey_lossless.zel", ["--lossless"])]:
    src = out / "rgb.png" if name.startswith("rgb") else out / "grey.png"
    subprocess.run([zel, "encode", src, "-o", out / name, *extra], check=True)
