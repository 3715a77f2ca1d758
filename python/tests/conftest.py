"""Fixtures: pictures made here, the real ones of ../shared when present,
and zeltool, the program that defines what a stream is."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import zel

SHARED = Path(os.environ.get("ZEL_SHARED", Path(__file__).resolve().parents[2] / ".." / "shared"))
IMAGES = SHARED / "images"
SIZE_CASES = Path(__file__).resolve().parents[2] / "testing" / "size_cases.tsv"


def synthetic(height, width, channels, seed=1):
    """Smooth shapes, edges and some noise: something a codec has to work on."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    planes = []
    for c in range(channels):
        f = 1 + c
        v = (128 + 90 * np.sin(x / (7.0 * f) + c) * np.cos(y / (5.0 + c))
             + 40 * ((x + 2 * y + 9 * c) % 37 < 12) + rng.normal(0, 6, (height, width)))
        planes.append(np.clip(v, 0, 255))
    a = np.stack(planes, axis=2).round().astype(np.uint8)
    return a[:, :, 0] if channels == 1 else a


def bomb_header(channels, log2_width, log2_height):
    """The 55-bit header of a picture of 2^log2_width x 2^log2_height x channels
    with no blocks after it: tiny, yet a decoder that believed it would
    allocate the whole picture."""
    for levels in range(16):
        lowest = ((1 << log2_width) >> levels) * ((1 << log2_height) >> levels)
        fields = [(0, 1), (0x3D7A3D, 24), (1, 4), (1, 4), (0, 1), (channels - 1, 4),
                  (log2_width, 4), (log2_height, 4), (levels, 4), (lowest.bit_length(), 5)]
        value = 0
        for v, width in fields:
            value = value << width | v
        data = (value << 1).to_bytes(7, "big")
        try:
            zel.info(data)
            return data
        except zel.Error:
            continue
    raise AssertionError("no block count makes a valid header")


def real_picture(name, mode="RGB"):
    path = IMAGES / name
    if not path.exists():
        pytest.skip(f"no {path}")
    from PIL import Image
    with Image.open(path) as im:
        return np.asarray(im.convert(mode))


def psnr_of(a, b):
    m = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if m == 0 else 10 * np.log10(255.0 ** 2 / m)


class Zeltool:
    def __init__(self, path, folder):
        self.path, self.folder = path, folder

    def run(self, *args):
        subprocess.run([self.path, *map(str, args)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=120)

    def encode(self, pic, bits=0, psnr=0.0, mse=0.0, approx=False, ycbcr=False):
        h, w = pic.shape[:2]
        planes = pic.reshape(h, w, -1)
        args = ["-w", w, "-h", h]
        if approx:
            args += ["-a", 1]
        if psnr:
            args += ["-psnr", repr(float(psnr))]
        if mse:
            args += ["-mse", repr(float(mse))]
        for c in range(planes.shape[2]):
            name = self.folder / f"in{c}.raw"
            name.write_bytes(np.ascontiguousarray(planes[:, :, c]).tobytes())
            args += ["-i", name]
        if bits:
            args += ["-bits", bits]
        if ycbcr:
            args += ["-y", 1]
        out = self.folder / "tool.zel"
        out.unlink(missing_ok=True)
        self.run(*args, "-o", out)
        return out.read_bytes()

    def decode(self, stream, bits=0, reduction=0):
        """zeltool's decoded channel files, interleaved as zel.decode returns them."""
        i = zel.info(stream)
        a = min(reduction, max(i.levels - 1, 0))
        w, h = i.width >> a, i.height >> a
        src = self.folder / "dec.zel"
        src.write_bytes(stream)
        self.run("-d", src, "-o", self.folder / "dec.raw", "-db", bits, "-dr", reduction)
        planes = []
        for c in range(i.channels):
            name = self.folder / f"dec{c}.raw"
            planes.append(np.frombuffer(name.read_bytes(), np.uint8).reshape(h, w))
            name.unlink()
        return planes[0] if i.channels == 1 else np.stack(planes, axis=2)


@pytest.fixture
def zeltool(tmp_path):
    path = os.environ.get("ZELTOOL")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("no zeltool (set ZELTOOL; the CTest test does)")
    return Zeltool(path, tmp_path)
