#!/usr/bin/python3
"""Bjontegaard size ratios from rate points.

Reads tab-separated lines `picture  coder  bytes  psnr` (a header line is
skipped) and prints, for every coder against the reference coder, the ratio
of sizes at equal PSNR: exp of the mean difference of log size over the PSNR
range both cover (cubic fits of log size against PSNR), per picture and as
the geometric mean.  Below 1: smaller than the reference.

    bench/bjontegaard.py points.tsv --reference "effort 0"
"""
import argparse
import collections
import math
import sys

import numpy as np


def bd_ratio(ref, test):
    """ref, test: lists of (bytes, psnr); None when the PSNR ranges miss."""
    if len(ref) < 2 or len(test) < 2:
        return None
    r = sorted(ref, key=lambda p: p[1])
    t = sorted(test, key=lambda p: p[1])
    lo = max(r[0][1], t[0][1])
    hi = min(r[-1][1], t[-1][1])
    if hi <= lo:
        return None
    def integral(points):
        x = np.array([p[1] for p in points])
        y = np.log(np.array([p[0] for p in points], dtype=float))
        deg = min(3, len(points) - 1)
        poly = np.polyint(np.polyfit(x, y, deg))
        return (np.polyval(poly, hi) - np.polyval(poly, lo)) / (hi - lo)
    return math.exp(integral(t) - integral(r))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("points")
    ap.add_argument("--reference", required=True)
    args = ap.parse_args()
    data = collections.defaultdict(lambda: collections.defaultdict(list))
    with open(args.points) as f:
        for line in f:
            cols = line.rstrip("\n").split("\t")
            if len(cols) < 4 or cols[2] == "bytes":
                continue
            try:
                size, quality = float(cols[2]), float(cols[3])
            except ValueError:
                size = quality = math.nan
            if not (math.isfinite(size) and math.isfinite(quality)):
                print(f"skipped: {line.strip()}", file=sys.stderr)
                continue
            data[cols[1]][cols[0]].append((size, quality))
    if args.reference not in data:
        sys.exit(f"no points of {args.reference!r}")
    ref = data[args.reference]
    print("| coder | " + " | ".join(sorted(ref)) + " | mean |")
    print("|---" * (len(ref) + 2) + "|")
    for coder in sorted(data):
        if coder == args.reference:
            continue
        ratios = []
        cells = []
        for pic in sorted(ref):
            r = bd_ratio(ref[pic], data[coder].get(pic, []))
            cells.append(f"{r:.3f}" if r else "-")
            if r:
                ratios.append(r)
        mean = math.exp(sum(map(math.log, ratios)) / len(ratios)) if ratios else float("nan")
        print(f"| {coder} / {args.reference} | " + " | ".join(cells) + f" | {mean:.3f} |")


if __name__ == "__main__":
    main()
