"""What `cmake --install` adds for other tools, installed into a temporary
prefix: file(1)'s magic (`file -m`) and ImageMagick's delegates
(MAGICK_CONFIGURE_PATH), each run as users run them."""
import os
import shutil
import subprocess

import numpy as np
import pytest
from PIL import Image

from conftest import pattern, psnr

BUILD = os.environ.get("ZEL_BUILD_DIR", "")
CMAKE = os.environ.get("ZEL_CMAKE", "cmake")


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    if not BUILD or not shutil.which(CMAKE):
        pytest.skip("needs the build folder and cmake")
    where = tmp_path_factory.mktemp("prefix")
    # The programs and the libwavelet.so they run on.
    for component in ("tools", "runtime"):
        subprocess.run([CMAKE, "--install", BUILD, "--prefix", where, "--component", component],
                       check=True, capture_output=True, timeout=300)
    return where


def header(width, height, channels, colour=0, padded=None):
    """The first bytes of a ZEL file of that geometry (the blocks do not
    matter to file(1))."""
    pw, ph = padded or (1 << (width - 1).bit_length(), 1 << (height - 1).bit_length())
    sized = (pw, ph) != (width, height)
    fields = [(colour, 1), (0x3D7A3D, 24), (1, 4), (1, 4), (int(sized), 1)]
    if sized:
        fields += [(width - 1, 16), (height - 1, 16)]
    fields += [(channels - 1, 4), (pw.bit_length() - 1, 4), (ph.bit_length() - 1, 4), (0, 4), (1, 5)]
    bits = "".join(format(v, f"0{n}b") for v, n in fields)
    bits += "0" * (-len(bits) % 8) + "0" * 64
    return int(bits, 2).to_bytes(len(bits) // 8, "big")


def described(n):
    return f"{n} channel" + ("s" if n > 1 else "")


GEOMETRIES = [(1, 1, 1), (32768, 32768, 16), (32768, 1, 2), (4096, 2048, 4),  # powers of two
              (60, 40, 3), (32767, 32768, 1), (1, 32767, 16), (10000, 9999, 5), (12345, 678, 4),
              (100, 1000, 1), (999, 10, 2), (3, 32768, 3), (1025, 1023, 7)]


def test_file_names_every_geometry(prefix, tmp_path):
    if not shutil.which("file"):
        pytest.skip("file(1) is not installed")
    magic = prefix / "share" / "file" / "magic" / "zel"
    paths, want = [], []
    for i, (w, h, c) in enumerate(GEOMETRIES):
        p = tmp_path / f"h{i}.zel"
        p.write_bytes(header(w, h, c, colour=i % 2))
        paths.append(p)
        want.append(f"ZEL image data, {w} x {h}, {described(c)}")
    # and two real files, one of them YCbCr
    for name, arr in (("grey.png", pattern(37, 53, 1)[:, :, 0]), ("rgb.png", pattern(20, 64, 3))):
        Image.fromarray(arr).save(tmp_path / name)
        out = tmp_path / (name + ".zel")
        subprocess.run([prefix / "bin" / "zel", "encode", tmp_path / name, "-o", out], check=True)
        paths.append(out)
        h, w = arr.shape[:2]
        want.append(f"ZEL image data, {w} x {h}, {described(1 if arr.ndim == 2 else 3)}")
    # not ZEL: a PNG, and the fixed bits with the second format number wrong
    Image.fromarray(pattern(8, 8, 3)).save(tmp_path / "not.png")
    wrong = bytearray(header(60, 40, 3))
    wrong[4] &= 0x7F
    (tmp_path / "wrong.zel").write_bytes(bytes(wrong))
    paths += [tmp_path / "not.png", tmp_path / "wrong.zel"]
    want += ["data", "data"]
    out = subprocess.run(["file", "-b", "-m", magic, *paths], capture_output=True, check=True,
                         timeout=60).stdout.decode().splitlines()
    assert out == want
    mime = subprocess.run(["file", "-b", "--mime-type", "-m", magic, paths[0]], capture_output=True,
                          check=True).stdout.decode().strip()
    assert mime == "image/x-zel"


def convert_program():
    # Debian's ImageMagick 6 by its own name first; `convert` may be another program's wrapper.
    for name in ("convert-im6.q16", "convert-im6", "convert"):
        if shutil.which(name):
            return name
    pytest.skip("ImageMagick is not installed")


def test_imagemagick_converts_both_ways(prefix, tmp_path):
    convert = convert_program()
    env = dict(os.environ, MAGICK_CONFIGURE_PATH=str(prefix / "share" / "ImageMagick-6"))
    zel = prefix / "bin" / "zel"
    src = tmp_path / "x.png"
    arr = pattern(40, 60, 3)
    Image.fromarray(arr).save(src)

    def im(*args):
        p = subprocess.run([convert, *map(str, args)], env=env, capture_output=True, timeout=300)
        assert p.returncode == 0, p.stderr.decode()

    im(src, tmp_path / "x.zel")
    info = subprocess.run([zel, "info", tmp_path / "x.zel"], capture_output=True, check=True)
    assert b"picture   60 x 40" in info.stdout and b"complete  yes" in info.stdout
    ours = subprocess.run([zel, "decode", tmp_path / "x.zel", "--format", "pam", "-o", "-"],
                          capture_output=True, check=True).stdout
    back = np.frombuffer(ours[ours.index(b"ENDHDR\n") + 7:], np.uint8).reshape(40, 60, 3)
    assert psnr(back, arr) >= 40  # the default quality, 75

    im(tmp_path / "x.zel", tmp_path / "back.png")
    assert np.array_equal(np.asarray(Image.open(tmp_path / "back.png").convert("RGB")), back)
    im(tmp_path / "x.zel", "-resize", "50%", tmp_path / "half.ppm")
    assert Image.open(tmp_path / "half.ppm").size == (30, 20)
