"""The Python binding against the native call, and zel.batch throughput.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench_python.py --build build

1. zel.encode / zel.decode of a 2048 x 2048 RGB picture (the astronaut
   scaled up) against zel_encode / zel_decode called from C on the same
   pixels and budget, best of N runs each: the binding's overhead.
2. python -m zel.batch on 48 pictures (512 x 512 and 640 x 480) with 1, 2
   and 4 local worker processes, and on a Dask LocalCluster of 1, 2 and 4
   worker processes: pictures per second.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from PIL import Image

import zel

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
IMAGES = ROOT / ".." / "shared" / "images"


def best_of(runs, f):
    best = 1e9
    for _ in range(runs):
        t = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t)
    return best


def overhead(build, runs, work):
    src = Image.open(IMAGES / "astronaut_512x512.png").convert("RGB")
    pic = np.asarray(src.resize((2048, 2048), Image.LANCZOS))
    raw = work / "pic.raw"
    raw.write_bytes(pic.tobytes())
    helper = work / "native_bench"
    subprocess.run(["gcc", "-O2", "-o", helper, HERE / "native_bench.c",
                    f"-I{ROOT / 'codec' / 'include'}", build / "codec" / "libwavelet_static.a",
                    "-lstdc++", "-lpthread", "-lm"], check=True)
    budget = 2048 * 2048  # one bit per pixel
    out = subprocess.run([helper, raw, "2048", "2048", "3", str(budget), str(runs)],
                         capture_output=True, text=True, check=True).stdout.split()
    n_enc, n_dec, n_size = float(out[0]), float(out[1]), int(out[2])
    data = zel.encode(pic, bits=budget)
    assert len(data) == n_size
    p_enc = best_of(runs, lambda: zel.encode(pic, bits=budget))
    p_dec = best_of(runs, lambda: zel.decode(data))
    view = pic[:, ::-1]  # a layout that must be copied first
    p_enc_view = best_of(runs, lambda: zel.encode(view, bits=budget))
    p_psnr = best_of(1, lambda: zel.encode(pic, psnr=40))
    print(f"2048 x 2048 RGB, {budget} bits ({n_size} bytes), best of {runs}:")
    print(f"  encode  native {n_enc * 1e3:8.1f} ms   Python {p_enc * 1e3:8.1f} ms   "
          f"ratio {p_enc / n_enc:.3f}")
    print(f"  decode  native {n_dec * 1e3:8.1f} ms   Python {p_dec * 1e3:8.1f} ms   "
          f"ratio {p_dec / n_dec:.3f}")
    print(f"  encode of a mirrored view (copied first): {p_enc_view * 1e3:.1f} ms, "
          f"ratio {p_enc_view / n_enc:.3f}")
    print(f"  encode psnr=40 (search, real encodes + decodes): {p_psnr * 1e3:.1f} ms, "
          f"{p_psnr / n_enc:.1f} x one encode")


def make_tree(src, count):
    names = sorted(IMAGES.glob("*.png"))
    for k in range(count):
        folder = src / f"{k // 16:02d}"
        folder.mkdir(parents=True, exist_ok=True)
        # each picture a little different, so nothing is coded twice
        im = Image.open(names[k % len(names)]).rotate(90 * (k // len(names) % 4))
        im.save(folder / f"p{k:03d}.png")


def batch(count, workers, work):
    src = work / "tree"
    make_tree(src, count)
    env = dict(os.environ)
    rows = []
    for n in workers:
        dst = work / f"local{n}"
        t = time.perf_counter()
        subprocess.run([sys.executable, "-m", "zel.batch", src, dst, "--psnr", "40", "-j", str(n),
                        "-q"], check=True, env=env)
        rows.append(("local processes", n, time.perf_counter() - t))
    try:
        import distributed
    except ImportError:
        distributed = None
    if distributed:
        for n in workers:
            dst = work / f"dask{n}"
            with distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                          dashboard_address=None) as cluster:
                t = time.perf_counter()
                subprocess.run([sys.executable, "-m", "zel.batch", src, dst, "--psnr", "40",
                                "--scheduler", cluster.scheduler_address, "-q"], check=True,
                               env=env)
                rows.append(("Dask LocalCluster", n, time.perf_counter() - t))
            assert all((work / f"local{workers[0]}" / p.relative_to(dst)).read_bytes()
                       == p.read_bytes() for p in dst.rglob("*.zel"))
    print(f"zel.batch, {count} pictures of 512 x 512 / 640 x 480, --psnr 40 (whole command):")
    base = {}
    for kind, n, s in rows:
        base.setdefault(kind, s)
        print(f"  {kind:18s} {n} worker{'s' if n > 1 else ' '}  {s:6.2f} s  "
              f"{count / s:6.1f} pictures/s  speed-up {base[kind] / s:.2f}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", type=Path, default=ROOT / "build")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--pictures", type=int, default=48)
    args = p.parse_args()
    if not (IMAGES / "astronaut_512x512.png").exists():
        sys.exit(f"bench_python: the pictures of {IMAGES} are needed")
    work = Path(tempfile.mkdtemp(prefix="zel-pybench-"))
    try:
        overhead(args.build.resolve(), args.runs, work)
        batch(args.pictures, [1, 2, 4], work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
