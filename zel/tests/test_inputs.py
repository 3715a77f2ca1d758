"""Every input kind comes back exactly with --lossless: PNG of every colour
type and depth, JPEG, TIFF of 1 to 16 samples in either layout, PNM/PAM."""
import subprocess

import numpy as np
import pytest
from PIL import Image

from conftest import MAKE_TIFF, decoded, pattern, round16, run, write_png, write_pnm

H, W = 37, 53  # not powers of two: padding and the real size are exercised


def lossless(tmp_path, src, *extra):
    out = tmp_path / "out.zel"
    p = run("encode", src, "--lossless", "-o", out, *extra, check=0)
    return decoded(out), p.stderr.decode()


def png_cases():
    g = pattern(H, W, 1)
    rgb = pattern(H, W, 3)
    rgba = pattern(H, W, 4)
    idx = (pattern(H, W, 1, seed=3) // 32).astype(np.uint8)  # 8 palette entries
    pal = pattern(1, 8, 3, seed=5)[0]
    cases = []
    for depth in (1, 2, 4):
        v = (g.astype(int) >> (8 - depth))
        cases.append((f"grey{depth}", dict(samples=v, colour_type=0, depth=depth),
                      (v * (255 // (2 ** depth - 1))).astype(np.uint8)))
    cases.append(("grey8", dict(samples=g, colour_type=0, depth=8), g))
    g16 = g.astype(int) * 257 + 100
    cases.append(("grey16", dict(samples=g16, colour_type=0, depth=16), round16(g16)))
    key = int(g[0, 0, 0])
    cases.append(("grey8+tRNS", dict(samples=g, colour_type=0, depth=8, trns=bytes([0, key])),
                  np.concatenate([g, np.where(g == key, 0, 255).astype(np.uint8)], axis=-1)))
    ga = rgba[:, :, :2]
    cases.append(("grey+alpha8", dict(samples=ga, colour_type=4, depth=8), ga))
    cases.append(("grey+alpha16", dict(samples=ga.astype(int) * 256 + 3, colour_type=4, depth=16),
                  round16(ga.astype(int) * 256 + 3)))
    cases.append(("rgb8", dict(samples=rgb, colour_type=2, depth=8), rgb))
    rgb16 = rgb.astype(int) * 256 + 128
    cases.append(("rgb16", dict(samples=rgb16, colour_type=2, depth=16), round16(rgb16)))
    cases.append(("rgba8", dict(samples=rgba, colour_type=6, depth=8), rgba))
    cases.append(("rgba16", dict(samples=rgba.astype(int) * 257, colour_type=6, depth=16), rgba))
    alpha = np.array([0, 40, 255, 255, 128, 255, 255, 7], dtype=np.uint8)
    for depth in (4, 8):
        cases.append((f"palette{depth}", dict(samples=idx, colour_type=3, depth=depth, palette=pal),
                      pal[idx[:, :, 0]]))
    cases.append(("palette8+tRNS", dict(samples=idx, colour_type=3, depth=8, palette=pal,
                                        trns=bytes(alpha[:6])),
                  np.concatenate([pal[idx[:, :, 0]], np.concatenate([alpha[:6], [255, 255]])[idx]], axis=-1)))
    return cases


@pytest.mark.parametrize("name,png_kind,expected", png_cases(), ids=[c[0] for c in png_cases()])
def test_png_every_colour_type(tmp_path, name, png_kind, expected):
    src = tmp_path / "in.png"
    write_png(src, **png_kind)
    got, err = lossless(tmp_path, src)
    assert got.shape == expected.shape
    assert np.array_equal(got, expected)
    # 16 bits are reduced with rounding, and said once.
    assert err.count("16-bit") == (1 if png_kind["depth"] == 16 else 0), err


@pytest.mark.parametrize("mode", ["L", "RGB"])
def test_jpeg(tmp_path, mode):
    img = Image.fromarray(pattern(H, W, 3)).convert(mode)
    src = tmp_path / "in.jpg"
    exif = Image.Exif()
    exif[0x010F] = "maker"
    img.save(src, quality=85, exif=exif.tobytes())
    expected = np.asarray(Image.open(src))
    expected = expected[:, :, None] if expected.ndim == 2 else expected
    got, err = lossless(tmp_path, src)
    assert np.array_equal(got, expected)
    assert "EXIF" in err and err.count("dropped") == 1
    _, err = lossless(tmp_path, src, "--quiet")
    assert err == ""


def tiff_pattern(h, w, spp, bits):
    y, x, s = np.mgrid[0:h, 0:w, 0:spp]
    v = (x * 7 + y * 13 + s * 41 + (x * y) % 17) & 0xFF
    return v.astype(np.uint8) if bits == 8 else round16(v * 256 + (x * (s + 1)) % 256)


@pytest.mark.parametrize("spp,planar,bits,tiled,photo", [
    (1, 0, 8, 0, "grey"), (3, 0, 8, 0, "rgb"), (3, 1, 8, 0, "rgb"), (4, 1, 16, 0, "rgb"),
    (2, 0, 16, 1, "grey"), (5, 0, 8, 1, "grey"), (7, 1, 8, 1, "grey"), (16, 1, 8, 0, "grey"),
    (16, 0, 8, 0, "grey")])
def test_tiff_samples_and_layouts(tmp_path, spp, planar, bits, tiled, photo):
    src = tmp_path / "in.tif"
    subprocess.run([str(a) for a in (MAKE_TIFF, src, W, H, spp, planar, bits, tiled, photo)], check=True)
    got, _ = lossless(tmp_path, src)
    assert np.array_equal(got, tiff_pattern(H, W, spp, bits))


def test_tiff_compressed_by_pillow(tmp_path):
    rgb = pattern(H, W, 3)
    src = tmp_path / "in.tiff"
    Image.fromarray(rgb).save(src, compression="tiff_adobe_deflate")
    got, _ = lossless(tmp_path, src)
    assert np.array_equal(got, rgb)


@pytest.mark.parametrize("kind,channels,maxval,tupltype", [
    ("P5", 1, 255, None), ("P6", 3, 255, None), ("P2", 1, 255, None), ("P3", 3, 255, None),
    ("P5", 1, 65535, None), ("P5", 1, 15, None), ("P7", 2, 255, "GRAYSCALE_ALPHA"),
    ("P7", 4, 255, "RGB_ALPHA"), ("P7", 6, 255, "MULTISPECTRAL"), ("P4", 1, 1, None)])
def test_pnm(tmp_path, kind, channels, maxval, tupltype):
    v = pattern(H, W, channels).astype(np.int64)
    if maxval == 65535:
        v = v * 257 + 77
    elif maxval != 255:
        v = v * maxval // 255
    src = tmp_path / "in.pnm"
    write_pnm(src, v, kind, maxval, tupltype)
    if kind == "P4":
        expected = np.where(v == 1, 0, 255).astype(np.uint8)  # 1 is black
    else:
        expected = ((v * 255 + maxval // 2) // maxval).astype(np.uint8)
    got, _ = lossless(tmp_path, src)
    assert np.array_equal(got, expected)


def test_format_by_content_not_name(tmp_path):
    rgb = pattern(H, W, 3)
    src = tmp_path / "really_a_png.jpg"
    Image.fromarray(rgb).save(src, format="PNG")
    got, _ = lossless(tmp_path, src)
    assert np.array_equal(got, rgb)


def test_grey_is_rec601_luma_and_keeps_alpha(tmp_path):
    rgba = pattern(H, W, 4)
    src = tmp_path / "in.png"
    Image.fromarray(rgba).save(src)
    got, _ = lossless(tmp_path, src, "--grey")
    r, g, b = (rgba[:, :, k].astype(int) for k in range(3))
    luma = ((299 * r + 587 * g + 114 * b + 500) // 1000).astype(np.uint8)
    assert np.array_equal(got[:, :, 0], luma)
    assert np.array_equal(got[:, :, 1], rgba[:, :, 3])


def exif_with(orientation):
    ex = Image.Exif()
    ex[0x0112] = orientation
    return ex.tobytes()


def as_array(im):
    a = np.asarray(im)
    return a[:, :, None] if a.ndim == 2 else a


T = Image.Transpose
TURNS = {2: T.FLIP_LEFT_RIGHT, 3: T.ROTATE_180, 4: T.FLIP_TOP_BOTTOM, 5: T.TRANSPOSE,
         6: T.ROTATE_270, 7: T.TRANSVERSE, 8: T.ROTATE_90}

# (format, Pillow mode, orientations); "1" is bilevel TIFF, read through libtiff's RGBA path
ORIENTED = [("PNG", "RGB", range(1, 9)), ("TIFF", "RGB", (3, 6, 7)), ("TIFF", "1", (5, 8)),
            ("JPEG", "RGB", (2, 6))]


@pytest.mark.parametrize("fmt,mode,orientation",
                         [(f, m, o) for f, m, os_ in ORIENTED for o in os_],
                         ids=[f"{f}-{m}-{o}" for f, m, os_ in ORIENTED for o in os_])
def test_exif_orientation_applied(tmp_path, fmt, mode, orientation):
    src = tmp_path / f"in.{fmt.lower()}"
    stored = Image.fromarray(pattern(24, 36, 3)).convert(mode)
    if fmt == "TIFF":
        stored.save(src, tiffinfo={0x0112: orientation})
    else:
        stored.save(src, exif=exif_with(orientation), **({"quality": 95} if fmt == "JPEG" else {}))
    if fmt == "JPEG":  # the decoded pixels, as stored
        with Image.open(src) as im:
            stored = im.convert("RGB")
    # Pillow's own table of what each orientation means (its TIFF reader
    # turns some of them itself, so the expected picture is made here).
    upright = stored.transpose(TURNS[orientation]) if orientation > 1 else stored
    got, err = lossless(tmp_path, src, "--verbose")
    assert np.array_equal(got, as_array(upright.convert("L" if mode == "1" else mode)))
    turned = f"EXIF orientation {orientation}"
    assert (turned in err) == (orientation > 1) and err.count(turned) <= 1
    kept, err = lossless(tmp_path, src, "--keep-orientation", "--verbose")
    assert np.array_equal(kept, as_array(stored.convert("L" if mode == "1" else mode)))
    assert "EXIF orientation" not in err


def test_compare_sees_the_upright_picture(tmp_path):
    src = tmp_path / "side.png"
    Image.fromarray(pattern(24, 36, 3)).save(src, exif=exif_with(6))
    run("encode", src, "--lossless", "-o", tmp_path / "side.zel", check=0)
    assert b"inf" in run("compare", src, tmp_path / "side.zel", check=0).stdout
    p = run("compare", src, tmp_path / "side.zel", "--keep-orientation", check=1)
    assert b"36 x 24" in p.stderr and b"24 x 36" in p.stderr
