"""Converts a folder tree of pictures to ZEL, on this machine or a Dask cluster.

    python -m zel.batch SRC DST [--psnr 40 | --size 100k | ...] [-j N]
    python -m zel.batch SRC DST --scheduler tcp://host:8786

Every PNG, JPEG, TIFF and PNM/PAM under SRC (chosen by extension, read by
content) becomes DST/<same relative path>.zel; two pictures that would share a
name (photo.png, photo.jpg) keep their extension (photo.png.zel, photo.jpg.zel).  A picture whose ZEL
file exists and is newer than it is skipped, so an interrupted run is resumed
by running it again; outputs are written to a temporary file and renamed, so
none is ever half written.  A picture that fails is reported and counted and
the batch goes on.  Exit status: 0 all done, 1 some pictures failed, 2 a bad
command line or no cluster, 130 interrupted.

With --scheduler the same job runs on the workers of a Dask distributed
cluster, which must see SRC and DST under the same paths (a shared file
system) and have this package installed: start them from the environment that
has zel, `python -m distributed.cli.dask_worker tcp://host:8786`.  A worker
that is lost in the middle costs nothing: Dask gives its pictures to another.
"""

import argparse
import os
import re
import sys
import time
import uuid
from collections import namedtuple
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from pathlib import Path

# What the zel converter reads, by extension here (the content decides how).
EXTENSIONS = {".png", ".jpg", ".jpeg", ".jpe", ".tif", ".tiff", ".pbm", ".pgm", ".ppm", ".pnm",
              ".pam"}

Result = namedtuple("Result", "source target ok bytes_in bytes_out message")


# ---------------------------------------------------------------- the work

def convert_file(source, target, options):
    """Converts one picture; never raises for a bad picture (the Result says)."""
    import zel
    from zel._pictures import load_picture

    size_in = 0
    tmp = None
    try:
        size_in = os.path.getsize(source)
        data = zel.encode(load_picture(source), **options)
        target_dir = os.path.dirname(target)
        os.makedirs(target_dir, exist_ok=True)
        tmp = os.path.join(target_dir, f".{os.path.basename(target)}.{uuid.uuid4().hex[:12]}.tmp")
        with open(tmp, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())  # the new file whole before it replaces the old one
        os.replace(tmp, target)
        tmp = None
        return Result(source, target, True, size_in, len(data), "")
    except Exception as e:  # a bad picture is a result, not the end of the batch
        return Result(source, target, False, size_in, 0, f"{type(e).__name__}: {e}"
                      if not isinstance(e, (OSError, ValueError)) else str(e))
    finally:
        if tmp is not None:
            try:
                os.unlink(tmp)
            except OSError:
                pass


# ---------------------------------------------------------------- the plan

def plan(src, dst):
    """(source, target) of every picture under src, in a stable order.  Two
    pictures that would share a name (a.png, a.jpg) keep their extension
    (a.png.zel, a.jpg.zel)."""
    src, dst = Path(src), Path(dst)
    found = []
    for root, dirs, files in os.walk(src):
        dirs.sort()
        if Path(root).resolve() == dst.resolve():
            dirs[:] = []  # an output folder inside the input is not input
            continue
        for name in sorted(files):
            if Path(name).suffix.lower() in EXTENSIONS and not name.startswith("."):
                found.append(Path(root) / name)
    stems = {}
    for p in found:
        stems.setdefault(p.with_suffix(""), []).append(p)
    jobs = []
    for p in found:
        rel = p.relative_to(src)
        shared = len(stems[p.with_suffix("")]) > 1
        name = rel.name + ".zel" if shared else rel.with_suffix(".zel").name
        jobs.append((str(p), str(dst / rel.parent / name)))
    return jobs


def _temporary_names(target):
    name = re.escape(os.path.basename(target))
    return re.compile(rf"\.{name}\.[0-9a-f]{{12}}\.tmp")


def remove_leftovers(jobs):
    """Removes the temporary files that workers killed while writing left
    beside the targets (the batch's own names only)."""
    by_folder = {}
    for _, target in jobs:
        by_folder.setdefault(os.path.dirname(target), []).append(_temporary_names(target))
    for folder, patterns in by_folder.items():
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            if any(p.fullmatch(name) for p in patterns):
                try:
                    os.unlink(os.path.join(folder, name))
                except OSError:
                    pass


def is_done(source, target):
    try:
        return os.stat(target).st_mtime_ns >= os.stat(source).st_mtime_ns
    except OSError:
        return False


# ---------------------------------------------------------------- running

class Progress:
    """One line on a terminal; nothing otherwise."""

    def __init__(self, total, enabled):
        self.total, self.enabled = total, enabled and total > 0
        self.done = self.failed = 0
        self.start = time.monotonic()
        self.shown = 0.0

    def step(self, ok):
        self.done += 1
        self.failed += 0 if ok else 1
        now = time.monotonic()
        if self.enabled and (now - self.shown > 0.1 or self.done == self.total):
            self.shown = now
            rate = self.done / max(now - self.start, 1e-9)
            eta = (self.total - self.done) / rate if rate > 0 else 0
            width = 30
            fill = int(width * self.done / self.total)
            bar = "=" * fill + (">" if fill < width else "") + " " * (width - fill - 1)
            failed = f"  {self.failed} failed" if self.failed else ""
            sys.stderr.write(f"\rzel.batch [{bar}] {self.done}/{self.total}{failed}  "
                             f"{rate:.1f}/s  ETA {int(eta) // 60}:{int(eta) % 60:02d} ")
            sys.stderr.flush()

    def clear(self):
        if self.enabled:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def _bounded(submit, jobs, window, on_result, wait_some):
    """Keeps at most `window` pictures in flight, so a million files do not
    become a million futures at once."""
    pending = set()
    it = iter(jobs)
    exhausted = False
    while True:
        while not exhausted and len(pending) < window:
            job = next(it, None)
            if job is None:
                exhausted = True
            else:
                pending.add(submit(*job))
        if not pending:
            return
        finished, pending = wait_some(pending)
        for fut in finished:
            on_result(fut.result())


def run_local(jobs, options, workers, on_result):
    with ProcessPoolExecutor(max_workers=workers) as pool:
        try:
            _bounded(lambda s, t: pool.submit(convert_file, s, t, options), jobs, workers * 4,
                     on_result, lambda p: wait(p, return_when=FIRST_COMPLETED))
        except BaseException:
            pool.shutdown(wait=True, cancel_futures=True)
            raise


class WorkerError(Exception):
    """A cluster that cannot run the batch (one line for the user)."""


# Made from text so that it travels to the workers by value: a worker that
# lacks zel cannot unpickle anything of zel.batch, and this reports why.
_PROBE = """
def probe():
    try:
        import zel._zel
        return None
    except Exception as e:
        return f"{type(e).__name__}: {e}"
"""


def _probe():
    space = {"__name__": "__main__"}
    exec(_PROBE, space)
    return space["probe"]


def check_workers(client):
    """Every worker can import zel, or a WorkerError naming the first that cannot."""
    for worker, problem in sorted(client.run(_probe()).items()):
        if problem:
            raise WorkerError(f"the Dask worker {worker} cannot import zel ({problem}); start "
                              "workers from the environment that has zel: python -m "
                              f"distributed.cli.dask_worker {client.scheduler.address}")


def run_dask(jobs, options, address, on_result, timeout=30):
    from distributed import Client, wait as dask_wait

    with Client(address, timeout=f"{timeout}s") as client:
        check_workers(client)
        threads = sum(client.nthreads().values()) or 1

        def submit(s, t):
            return client.submit(convert_file, s, t, options, pure=False,
                                 key=f"zel-{uuid.uuid4().hex}")

        def wait_some(pending):
            done, rest = dask_wait(list(pending), return_when="FIRST_COMPLETED")
            for fut in done:
                if fut.status == "error" and isinstance(fut.exception(), ImportError):
                    # A worker without zel that joined after the check.
                    raise WorkerError(f"a Dask worker cannot import zel ({fut.exception()}); "
                                      "start workers from the environment that has zel")
            return done, set(rest)

        _bounded(submit, jobs, max(16, threads * 4), on_result, wait_some)


# ---------------------------------------------------------------- command line

def _parser():
    p = argparse.ArgumentParser(
        prog="python -m zel.batch", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Convert the PNG, JPEG, TIFF and PNM/PAM pictures of a folder tree to ZEL.",
        epilog="Sizes take units: k, kB = 1000, M, MB = 1000^2, KiB = 1024, MiB = 1024^2.\n"
               "Pictures already converted (a newer .zel exists) are skipped: run the same\n"
               "command again to resume; --force redoes them.  Without a rate, --quality 75\n"
               "(PSNR >= 10 + 0.4 x quality dB on the decoded picture; 100 lossless).")
    p.add_argument("src", metavar="SRC", help="folder of pictures")
    p.add_argument("dst", metavar="DST", help="folder for the .zel files (same tree)")
    rate = p.add_mutually_exclusive_group()
    rate.add_argument("-q", "--quality", type=int, metavar="Q",
                      help="1..100: PSNR >= 10 + 0.4 Q dB on the decoded picture, 100 lossless "
                           "(default 75)")
    rate.add_argument("--psnr", type=float, metavar="DB",
                      help="PSNR of the decoded picture, all channels")
    rate.add_argument("--mse", type=float, metavar="M", help="mean square error of the decoded picture")
    rate.add_argument("--size", metavar="N", help="each file at most N bytes (100k, 1.5M)")
    rate.add_argument("--bpp", type=float, metavar="X", help="bits per pixel, all channels together")
    rate.add_argument("--bits", type=int, metavar="N", help="bits of the blocks (as zeltool -bits)")
    rate.add_argument("--channel-psnr", metavar="P1,P2,...", help="per-channel PSNR as coded")
    rate.add_argument("--channel-mse", metavar="M1,M2,...", help="per-channel MSE as coded")
    rate.add_argument("--lossless", action="store_true", help="the pixels come back exactly")
    colour = p.add_mutually_exclusive_group()
    colour.add_argument("--ycbcr", dest="ycbcr", action="store_true", default=None,
                        help="code colour as YCbCr (the default for colour when lossy)")
    colour.add_argument("--no-ycbcr", dest="ycbcr", action="store_false")
    p.add_argument("--approx", action="store_true", help="the faster approximate error estimate")
    where = p.add_mutually_exclusive_group()
    where.add_argument("-j", "--jobs", type=int, metavar="N",
                       help="local worker processes (default: all cores)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on a Dask distributed cluster (e.g. tcp://host:8786)")
    p.add_argument("--connect-timeout", type=float, default=30, metavar="SECONDS",
                   help="how long to try reaching the scheduler (default 30)")
    p.add_argument("--force", action="store_true", help="convert again what is already done")
    p.add_argument("--quiet", action="store_true", help="only failures and errors")
    return p


def _options(args, p):
    from ._options import parse_size

    o = {}
    try:
        if args.quality is not None:
            o["quality"] = args.quality
        elif args.psnr is not None:
            o["psnr"] = args.psnr
        elif args.mse is not None:
            o["mse"] = args.mse
        elif args.size is not None:
            o["size"] = parse_size(args.size)
        elif args.bpp is not None:
            o["bpp"] = args.bpp
        elif args.bits is not None:
            o["bits"] = args.bits
        elif args.channel_psnr is not None:
            o["channel_psnr"] = [float(v) for v in args.channel_psnr.split(",")]
        elif args.channel_mse is not None:
            o["channel_mse"] = [float(v) for v in args.channel_mse.split(",")]
        elif args.lossless:
            o["lossless"] = True
    except ValueError as e:
        p.error(str(e))
    if args.ycbcr is not None:
        o["ycbcr"] = args.ycbcr
    if args.approx:
        o["approx"] = True
    # Check the settings once here rather than once per picture.
    import numpy
    import zel
    probe = numpy.zeros((8, 8, 3), numpy.uint8)
    try:
        zel.encode(probe, **{k: v for k, v in o.items()
                             if not (k.startswith("channel_") and len(v) != 1)})
    except (TypeError, ValueError) as e:
        p.error(str(e).replace("zel.encode: ", ""))
    except zel.Error:
        pass
    return o


def main(argv=None):
    p = _parser()
    args = p.parse_args(argv)
    options = _options(args, p)
    if args.jobs is not None and args.jobs < 1:
        p.error("-j: 1 or more workers")
    src, dst = Path(args.src), Path(args.dst)
    if not src.is_dir():
        p.error(f"{src}: not a folder")
    if dst.exists() and not dst.is_dir():
        p.error(f"{dst}: not a folder")

    jobs = plan(src, dst)
    todo = jobs if args.force else [j for j in jobs if not is_done(*j)]
    skipped = len(jobs) - len(todo)
    progress = Progress(len(todo), sys.stderr.isatty() and not args.quiet)
    totals = {"in": 0, "out": 0, "ok": 0}
    failures = []

    def on_result(r):
        if r.ok:
            totals["ok"] += 1
            totals["in"] += r.bytes_in
            totals["out"] += r.bytes_out
        else:
            progress.clear()
            failures.append(r)
            print(f"zel.batch: {r.source}: {r.message}", file=sys.stderr)
        progress.step(r.ok)

    start = time.monotonic()
    try:
        if args.scheduler:
            try:
                run_dask(todo, options, args.scheduler, on_result, args.connect_timeout)
            except OSError as e:  # no scheduler there
                progress.clear()
                print(f"zel.batch: cannot use the cluster at {args.scheduler}: {e}", file=sys.stderr)
                return 2
            except WorkerError as e:
                progress.clear()
                print(f"zel.batch: {e}", file=sys.stderr)
                return 2
        elif todo:
            run_local(todo, options, args.jobs or os.cpu_count() or 1, on_result)
    except KeyboardInterrupt:
        progress.clear()
        print(f"zel.batch: interrupted after {totals['ok']} pictures; run the same command "
              "again to resume", file=sys.stderr)
        return 130
    progress.clear()
    remove_leftovers(jobs)
    seconds = time.monotonic() - start
    if not args.quiet:
        ratio = f", {totals['out'] / totals['in']:.3f} of the input size" if totals["in"] else ""
        print(f"zel.batch: {totals['ok']} converted, {skipped} already done, {len(failures)} "
              f"failed in {seconds:.1f} s{ratio}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
