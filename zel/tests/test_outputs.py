"""decode's formats, prefix and reduced decodes against the library itself,
pipes, batches with a broken file, info's walk and compare."""
import ctypes
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from conftest import LIBRARY, decoded, pattern, read_pam, run


@pytest.fixture
def rgb_zel(tmp_path):
    src = tmp_path / "in.png"
    arr = pattern(75, 110, 3)
    Image.fromarray(arr).save(src)
    out = tmp_path / "in.zel"
    run("encode", src, "--psnr", "42", "-o", out, check=0)
    return src, out


@pytest.mark.parametrize("name,reader", [
    ("o.png", "pil"), ("o.tiff", "pil"), ("o.TIF", "pil"), ("o.ppm", "pam"), ("o.pnm", "pam"),
    ("o.pam", "pam")])
def test_decode_formats_by_extension(rgb_zel, tmp_path, name, reader):
    _, z = rgb_zel
    ref = decoded(z)
    out = tmp_path / name
    run("decode", z, "-o", out, check=0)
    got = np.asarray(Image.open(out)) if reader == "pil" else read_pam(out)
    assert np.array_equal(got, ref)


def test_decode_default_name_and_many_channels(tmp_path):
    src = tmp_path / "multi.pam"
    arr = pattern(20, 30, 6)
    src.write_bytes(b"P7\nWIDTH 30\nHEIGHT 20\nDEPTH 6\nMAXVAL 255\nTUPLTYPE X\nENDHDR\n" + arr.tobytes())
    run("encode", src, "--lossless", check=0)
    z = tmp_path / "multi.zel"
    run("decode", z, check=0)  # more than 4 channels: TIFF beside the input
    assert (tmp_path / "multi.tiff").exists()
    p = run("decode", z, "-o", tmp_path / "x.png", check=1)
    assert b"PNG holds 1 to 4 channels" in p.stderr
    assert np.array_equal(decoded(z), arr)


class Picture(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("channels", ctypes.c_int),
                ("stride", ctypes.c_ssize_t), ("pixels", ctypes.POINTER(ctypes.c_uint8))]


class DecodeOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("max_bits", ctypes.c_int64), ("reduction", ctypes.c_int),
                ("max_samples", ctypes.c_int64), ("max_picture_samples", ctypes.c_int64), ("threads", ctypes.c_int)]


def loadable(path):
    # A sanitizer build's library cannot be loaded into a plain Python (and
    # may abort it), so try in a child first.
    probe = subprocess.run([sys.executable, "-c", "import ctypes, sys; ctypes.CDLL(sys.argv[1])", path],
                           capture_output=True)
    return probe.returncode == 0


def library_decode(data, max_bits, reduction):
    if not LIBRARY or not os.path.exists(LIBRARY) or not loadable(LIBRARY):
        pytest.skip("libwavelet.so is not built or not loadable here")
    lib = ctypes.CDLL(LIBRARY)
    pic, opt = Picture(), DecodeOptions()
    lib.zel_decode_options_init_sized(ctypes.byref(opt), ctypes.sizeof(opt))
    opt.max_bits, opt.reduction = max_bits, reduction
    assert lib.zel_decode(data, ctypes.c_size_t(len(data)), ctypes.byref(opt), ctypes.byref(pic)) == 0
    h, w, c, stride = pic.height, pic.width, pic.channels, pic.stride
    arr = np.ctypeslib.as_array(pic.pixels, shape=(h * stride,)).copy()
    lib.zel_picture_free(ctypes.byref(pic))
    return arr.reshape(h, stride)[:, : w * c].reshape(h, w, c)


@pytest.mark.parametrize("args,max_bits,reduction", [
    ((), 0, 0), (("--reduce", "1"), 0, 1), (("--reduce", "3"), 0, 3), (("--reduce", "15"), 0, 15),
    (("--bits", "3000"), 3000, 0), (("--bytes", "1k"), 8000, 0), (("--bytes", "900", "--reduce", "2"), 7200, 2),
    (("--bits", "100"), 100, 0)])
def test_prefix_and_reduced_decodes_equal_the_library(rgb_zel, args, max_bits, reduction):
    _, z = rgb_zel
    assert np.array_equal(decoded(z, *args), library_decode(z.read_bytes(), max_bits, reduction))


def test_prefix_inside_the_header_is_refused(rgb_zel, tmp_path):
    _, z = rgb_zel
    out = tmp_path / "prefix.png"
    p = run("decode", z, "--bits", "60", "-o", out, check=1)
    assert b"header" in p.stderr and not out.exists()


def test_pipes(rgb_zel):
    src, z = rgb_zel
    stream = run("encode", "-", "--psnr", "42", stdin=src.read_bytes(), check=0).stdout
    assert stream == z.read_bytes()
    png = run("decode", "-", "-o", "-", "--format", "png", stdin=stream, check=0).stdout
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    report = run("compare", "-", z, stdin=png, check=0)
    assert re.search(rb"all\s+0\.0000\s+inf", report.stdout)
    assert report.stderr == b""


def test_batch_with_a_broken_file(tmp_path):
    names = []
    for i in range(5):
        p = tmp_path / f"p{i}.png"
        Image.fromarray(pattern(40 + i, 50, 3, seed=i)).save(p)
        names.append(p)
    broken = tmp_path / "broken.png"
    broken.write_bytes(names[0].read_bytes()[:100])
    out = tmp_path / "out"
    out.mkdir()
    p = run("encode", *names[:2], broken, *names[2:], "-o", f"{out}/", "-j", "3", check=1)
    err = p.stderr.decode()
    assert "broken.png" in err and "ends early" in err
    assert sorted(os.listdir(out)) == [f"p{i}.zel" for i in range(5)]
    assert p.stdout == b""
    # decoding the batch back, in parallel, into another folder
    back = tmp_path / "back"
    back.mkdir()
    run("decode", *sorted(out.glob("*.zel")), "-o", back, check=0)
    assert sorted(os.listdir(back)) == [f"p{i}.png" for i in range(5)]


def test_failure_leaves_no_half_file(tmp_path):
    target = tmp_path / "keep.zel"
    target.write_bytes(b"old")
    bad = tmp_path / "bad.png"
    bad.write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 30)
    run("encode", bad, "-o", target, check=1)
    assert target.read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["bad.png", "keep.zel"]


def test_info_walks_every_block(rgb_zel, tmp_path):
    _, z = rgb_zel
    text = run("info", z, check=0).stdout.decode()
    assert "picture   110 x 75, padded 128 x 128" in text
    assert "channels  3, colour flag 1" in text
    assert "complete  yes" in text
    header = int(re.search(r"header (\d+) bits", text).group(1))
    totals = [int(v) for v in re.search(r"^\s*all\s+(.*)$", text, re.M).group(1).split()]
    padding = int(re.search(r"then (\d+) bits of padding", text).group(1))
    assert header + sum(totals) + padding == z.stat().st_size * 8
    assert padding < 8
    rows = re.findall(r"^\s+(\d+)\s+(LL|\d+)\s+(\d+)((?:\s+\d+){3})$", text, re.M)
    assert len(rows) == 7  # 6 levels and the lowest band
    assert [sum(int(r[3].split()[k]) for r in rows) for k in range(3)] == totals

    cut = tmp_path / "cut.zel"
    data = z.read_bytes()
    cut.write_bytes(data[: len(data) // 2])
    text = run("info", cut, check=0).stdout.decode()
    m = re.search(r"the stream ends in block (\d+) of channel (\d+)", text)
    assert m and 0 < int(m.group(1)) < 7
    whole = re.search(r"complete  no, the file is cut: (\d+) of 21 blocks whole", text)
    assert whole and int(whole.group(1)) == int(m.group(1)) * 3 + int(m.group(2))


def test_compare_sizes_differ(rgb_zel, tmp_path):
    src, _ = rgb_zel
    other = tmp_path / "other.png"
    Image.fromarray(pattern(75, 111, 3)).save(other)
    p = run("compare", src, other, check=1)
    assert b"the sizes differ" in p.stderr and p.stdout == b""


def test_help_version_and_quiet_streams(rgb_zel):
    assert b"Usage: zel COMMAND" in run("--help", check=0).stdout
    assert b"--size N" in run("encode", "--help", check=0).stdout
    assert b"KiB (1024)" in run("encode", "--help", check=0).stdout
    v = run("--version", check=0).stdout.decode()
    assert re.match(r"zel \d+\.\d+\.\d+ \(libwavelet \d+\.\d+\.\d+", v)
    src, z = rgb_zel
    p = run("encode", src, "-o", z, check=0)
    assert p.stdout == b"" and p.stderr == b""  # no progress line when not a terminal


def test_a_cut_file_decodes_with_a_warning(rgb_zel, tmp_path):
    _, z = rgb_zel
    cut = tmp_path / "cut.zel"
    data = z.read_bytes()
    cut.write_bytes(data[: len(data) // 2])
    p = run("decode", cut, "-o", tmp_path / "a.png", check=0)
    assert re.search(rb"cut\.zel: the file is cut \(\d+ of 21 blocks whole\)", p.stderr)
    # asked for a prefix, or quiet: nothing to say
    assert run("decode", z, "--bytes", len(data) // 2, "-o", tmp_path / "b.png", check=0).stderr == b""
    assert run("decode", cut, "--quiet", "-o", tmp_path / "c.png", check=0).stderr == b""
    assert np.array_equal(np.asarray(Image.open(tmp_path / "a.png")), np.asarray(Image.open(tmp_path / "b.png")))
    # whole: nothing to say; cut only in the finest blocks, which --reduce does not read: still told
    assert run("decode", z, "-o", tmp_path / "d.png", check=0).stderr == b""
    cut.write_bytes(data[:-1])
    p = run("decode", cut, "--reduce", "1", "-o", tmp_path / "e.png", check=0)
    assert p.returncode == 0 and re.search(rb"cut\.zel: the file is cut \(20 of 21 blocks whole\)", p.stderr)
