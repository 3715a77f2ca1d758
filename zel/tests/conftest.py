"""Helpers of the zel tests: running the binary, writing fixtures by hand
(PNG of every colour type and depth, PNM), reading what zel writes."""
import os
import struct
import subprocess
import zlib
from pathlib import Path

import numpy as np
import pytest

ZEL = os.environ.get("ZEL", "zel")
MAKE_TIFF = os.environ.get("ZEL_MAKE_TIFF", "zel_make_tiff")
LIBRARY = os.environ.get("ZEL_LIBRARY", "")
SHARED = Path(os.environ.get("ZEL_SHARED", "/nonexistent"))


def run(*args, stdin=None, check=None):
    """Runs zel; check = expected exit status (asserted)."""
    p = subprocess.run([ZEL, *map(str, args)], input=stdin, capture_output=True, timeout=300)
    if check is not None:
        assert p.returncode == check, (args, p.returncode, p.stderr.decode())
    return p


def shared_image(name):
    path = SHARED / "images" / name
    if not path.exists():
        pytest.skip("../shared/images is not there")
    return path


def pattern(h, w, c, seed=1):
    """A picture with smooth parts, edges and noise (codes neither trivially nor randomly)."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    planes = []
    for k in range(c):
        v = 128 + 90 * np.sin(x / (7.0 + 3 * k)) * np.cos(y / (11.0 + k)) + ((x // 16 + y // 16) % 2) * 30
        v = v + rng.normal(0, 6, (h, w))
        planes.append(np.clip(np.rint(v), 0, 255))
    return np.stack(planes, axis=-1).astype(np.uint8)


# ------------------------------------------------------------- PNG by hand

def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png(path, samples, colour_type, depth, palette=None, trns=None, interlace=False):
    """samples: (h, w, c) integer array of the values as stored (indices for palettes)."""
    h, w = samples.shape[:2]
    c = samples.shape[2]
    rows = []
    for y in range(h):
        row = samples[y].reshape(-1).astype(np.int64)
        if depth == 16:
            raw = b"".join(struct.pack(">H", int(v)) for v in row)
        elif depth == 8:
            raw = bytes(int(v) for v in row)
        else:
            per = 8 // depth
            raw = bytearray()
            for i in range(0, len(row), per):
                byte = 0
                for j in range(per):
                    v = int(row[i + j]) if i + j < len(row) else 0
                    byte |= v << (8 - depth * (j + 1))
                raw.append(byte)
            raw = bytes(raw)
        rows.append(raw)
    if interlace:
        raise NotImplementedError
    data = b"".join(b"\0" + r for r in rows)
    out = b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour_type, 0, 0, 0))
    if palette is not None:
        out += _chunk(b"PLTE", bytes(np.asarray(palette, dtype=np.uint8).reshape(-1)))
    if trns is not None:
        out += _chunk(b"tRNS", trns)
    out += _chunk(b"IDAT", zlib.compress(data)) + _chunk(b"IEND", b"")
    Path(path).write_bytes(out)


def round16(v):
    return ((np.asarray(v, dtype=np.int64) * 255 + 32895) >> 16).astype(np.uint8)


# ------------------------------------------------------------- PNM

def write_pnm(path, samples, kind, maxval=255, tupltype=None):
    h, w, c = samples.shape
    if kind in ("P5", "P6"):
        head = f"{kind}\n# a comment\n{w} {h}\n{maxval}\n".encode()
    elif kind == "P7":
        head = f"P7\nWIDTH {w}\nHEIGHT {h}\nDEPTH {c}\nMAXVAL {maxval}\nTUPLTYPE {tupltype}\nENDHDR\n".encode()
    elif kind in ("P2", "P3"):
        text = " ".join(str(int(v)) for v in samples.reshape(-1))
        Path(path).write_bytes(f"{kind}\n{w} {h}\n{maxval}\n{text}\n".encode())
        return
    elif kind == "P4":
        rows = np.packbits(samples[:, :, 0].astype(np.uint8), axis=1)
        Path(path).write_bytes(f"P4\n{w} {h}\n".encode() + rows.tobytes())
        return
    dtype = ">u2" if maxval > 255 else np.uint8
    Path(path).write_bytes(head + samples.astype(dtype).tobytes())


def read_pam(path_or_bytes):
    """Reads the P5/P6/P7 files zel writes: (h, w, c) uint8."""
    data = path_or_bytes if isinstance(path_or_bytes, bytes) else Path(path_or_bytes).read_bytes()
    if data[:2] == b"P7":
        end = data.index(b"ENDHDR\n") + 7
        fields = dict(line.split(" ", 1) for line in data[3:end - 7].decode().splitlines() if " " in line)
        w, h, c = int(fields["WIDTH"]), int(fields["HEIGHT"]), int(fields["DEPTH"])
        assert fields["MAXVAL"] == "255"
        return np.frombuffer(data[end:], np.uint8).reshape(h, w, c)
    parts = data.split(maxsplit=4)
    w, h, maxval = int(parts[1]), int(parts[2]), int(parts[3])
    assert maxval == 255
    c = 1 if parts[0] == b"P5" else 3
    return np.frombuffer(parts[4], np.uint8)[: w * h * c].reshape(h, w, c)


def decoded(path, *extra):
    """Decodes a ZEL file with zel to PAM and returns the samples."""
    p = run("decode", path, "--format", "pam", "-o", "-", *extra, check=0)
    return read_pam(p.stdout)


def mse(a, b):
    return float(np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2))


def psnr(a, b):
    m = mse(a, b)
    return float("inf") if m == 0 else 10 * np.log10(255.0 ** 2 / m)
