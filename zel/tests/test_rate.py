"""Rate and quality: sizes never exceeded, PSNR and MSE promises kept on the
returned picture as zel compare and an independent computation measure them."""
import re

import numpy as np
import pytest
from PIL import Image

from conftest import SHARED, decoded, mse, pattern, psnr, run


def pictures():
    out = [("grey 97x61", pattern(61, 97, 1)), ("rgb 130x200", pattern(200, 130, 3, seed=2)),
           ("rgba 64x64", pattern(64, 64, 4, seed=4))]
    for name in ("astronaut_512x512.png", "text_640x480.png"):
        path = SHARED / "images" / name
        if path.exists():
            out.append((name, np.asarray(Image.open(path))))
    return out


PICTURES = pictures()


@pytest.fixture(params=PICTURES, ids=[p[0] for p in PICTURES])
def picture(request, tmp_path):
    arr = request.param[1]
    src = tmp_path / "in.png"
    Image.fromarray(arr if arr.ndim == 2 or arr.shape[2] > 1 else arr[:, :, 0]).save(src)
    arr = arr[:, :, None] if arr.ndim == 2 else arr
    return src, arr


def compare_all(a, b):
    out = run("compare", a, b, check=0).stdout.decode()
    m = re.search(r"^\s*all\s+([0-9.]+)\s+(\S+)", out, re.M)
    return float(m.group(1)), float(m.group(2))


@pytest.mark.parametrize("size", ["400", "1000", "3k", "20000", "1KiB"])
def test_size_never_exceeded(picture, tmp_path, size):
    src, arr = picture
    limit = {"3k": 3000, "1KiB": 1024}.get(size) or int(size)
    out = tmp_path / "out.zel"
    run("encode", src, "--size", size, "-o", out, "-j", "2", check=0)
    assert out.stat().st_size <= limit
    lossless = tmp_path / "lossless.zel"
    run("encode", src, "--lossless", "-o", lossless, check=0)
    if lossless.stat().st_size > limit:
        assert out.stat().st_size >= 0.985 * limit  # the budget is used
    else:
        assert np.array_equal(decoded(out), decoded(lossless))
    assert decoded(out).shape == arr.shape


@pytest.mark.parametrize("effort,status", [("0", 0), ("9", 0), ("10", 2), ("x", 2)])
def test_effort_levels(picture, tmp_path, effort, status):
    src, _ = picture
    p = run("encode", src, "-e", effort, "--size", "2000", "-o", tmp_path / "o.zel", check=status)
    if status:
        assert b"-e " + effort.encode() + b": a whole number 0..9" in p.stderr


def test_bpp_counts_all_channels(picture, tmp_path):
    src, arr = picture
    out = tmp_path / "out.zel"
    run("encode", src, "--bpp", "0.75", "-o", out, check=0)
    assert out.stat().st_size * 8 / (arr.shape[0] * arr.shape[1]) <= 0.75


@pytest.mark.parametrize("target", [30, 38, 46])
def test_psnr_met_on_the_returned_picture(picture, tmp_path, target):
    src, arr = picture
    out = tmp_path / "out.zel"
    run("encode", src, "--psnr", target, "-o", out, "-j", "2", check=0)
    back = decoded(out)
    independent = psnr(arr, back)
    assert independent >= target
    mse_c, psnr_c = compare_all(src, out)
    assert psnr_c >= target and abs(psnr_c - independent) < 0.01
    assert abs(mse_c - mse(arr, back)) < 1e-3


def test_mse_met_and_default_is_psnr_40(picture, tmp_path):
    src, arr = picture
    out = tmp_path / "m.zel"
    run("encode", src, "--mse", "12.5", "-o", out, check=0)
    assert mse(arr, decoded(out)) <= 12.5
    run("encode", src, "-o", out, check=0)
    assert psnr(arr, decoded(out)) >= 40


def test_lossless_is_exact_without_colour_conversion(picture, tmp_path):
    src, arr = picture
    out = tmp_path / "l.zel"
    run("encode", src, "--lossless", "-o", out, check=0)
    assert np.array_equal(decoded(out), arr)
    assert "colour flag 0" in run("info", out, check=0).stdout.decode()


def block_bits(path):
    text = run("info", path, check=0).stdout.decode()
    return sum(int(v) for v in re.search(r"^\s*all\s+(.*)$", text, re.M).group(1).split())


def test_bits_is_the_blocks_budget(tmp_path):
    src = tmp_path / "in.png"
    Image.fromarray(pattern(100, 150, 3)).save(src)
    out = tmp_path / "b.zel"
    for bits in (2000, 30000):
        run("encode", src, "--bits", bits, "-o", out, check=0)
        assert block_bits(out) <= bits
        assert out.stat().st_size * 8 <= bits + 87 + 7


def test_channel_targets(tmp_path):
    src = tmp_path / "in.png"
    Image.fromarray(pattern(64, 80, 3)).save(src)
    coarse, fine = tmp_path / "c.zel", tmp_path / "f.zel"
    run("encode", src, "--channel-psnr", "30", "-o", coarse, check=0)
    run("encode", src, "--channel-psnr", "30,45,45", "-o", fine, check=0)
    assert fine.stat().st_size > coarse.stat().st_size
    run("encode", src, "--channel-mse", "4,4,4", "-o", fine, check=0)
    p = run("encode", src, "--channel-psnr", "30,40", "-o", fine, check=1)
    assert b"2 per-channel targets for 3 channels" in p.stderr


def test_threads_do_not_change_the_stream(tmp_path):
    src = tmp_path / "in.png"
    Image.fromarray(pattern(90, 70, 4)).save(src)
    a, b = tmp_path / "a.zel", tmp_path / "b.zel"
    run("encode", src, "--psnr", "41", "-j", "1", "-o", a, check=0)
    run("encode", src, "--psnr", "41", "-j", "4", "-o", b, check=0)
    assert a.read_bytes() == b.read_bytes()
