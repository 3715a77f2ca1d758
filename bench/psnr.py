#!/usr/bin/python3
"""PSNR of a decoded 8-bit picture against the original, over all samples.

    psnr.py [--size WxH] REFERENCE DECODED

Each picture is a PGM/PPM file (P5/P6, maxval 255) or a comma-separated list
of raw 8-bit planes of size WxH (zeltool's input and output).  A grey
reference against a colour picture (a peer that decodes grey to RGB) is
compared channel by channel with the grey.  Prints the PSNR in dB, "inf" when
the pictures are identical.
"""
import math
import sys

import numpy as np


def read_pnm(name):
    with open(name, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic not in (b"P5", b"P6") or maxval != 255:
        raise ValueError(f"{name}: not an 8-bit PGM or PPM file")
    channels = 1 if magic == b"P5" else 3
    count = width * height * channels
    samples = np.frombuffer(data, np.uint8, count, pos + 1)
    return samples.reshape(height, width, channels)


def read_planes(names, size):
    if not size:
        raise ValueError("raw planes need --size WxH")
    width, height = size
    planes = [np.fromfile(n, np.uint8, width * height) for n in names]
    for n, p in zip(names, planes):
        if p.size != width * height:
            raise ValueError(f"{n}: shorter than {width} x {height}")
    return np.stack([p.reshape(height, width) for p in planes], axis=-1)


def read(name, size):
    parts = name.split(",")
    if len(parts) == 1 and name.endswith((".pgm", ".ppm", ".pnm")):
        return read_pnm(name)
    return read_planes(parts, size)


def main(argv):
    size = None
    if len(argv) == 4 and argv[0] == "--size":
        w, h = argv[1].lower().split("x")
        size = (int(w), int(h))
        argv = argv[2:]
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    try:
        ref = read(argv[0], size).astype(np.int32)
        out = read(argv[1], size).astype(np.int32)
    except (OSError, ValueError) as e:
        sys.stderr.write(f"psnr.py: {e}\n")
        return 1
    if ref.shape[2] == 1 and out.shape[2] > 1:
        ref = np.repeat(ref, out.shape[2], axis=2)
    if ref.shape != out.shape:
        sys.stderr.write(f"psnr.py: {argv[0]} is {ref.shape}, {argv[1]} is {out.shape}\n")
        return 1
    mse = float(np.mean((ref - out) ** 2))
    print("inf" if mse == 0 else f"{10 * math.log10(255 * 255 / mse):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
