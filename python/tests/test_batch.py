"""python -m zel.batch on a small tree: local processes and a Dask
LocalCluster give identical files; a second run redoes nothing; a broken
picture is counted and the rest is done; a lost worker costs nothing and a
worker without zel is named."""

import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import zel
from conftest import synthetic
from zel.batch import plan

DEEP = synthetic(24, 36, 1).astype(np.int64) * 250 + 99  # 16-bit samples
NAMES = Path(__file__).resolve().parents[2] / "testing" / "batch_names.tsv"


def pam(pixels):
    h, w, c = pixels.shape
    return (f"P7\nWIDTH {w}\nHEIGHT {h}\nDEPTH {c}\nMAXVAL 255\nTUPLTYPE GRAYSCALE\n"
            "ENDHDR\n").encode() + pixels.tobytes()


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    src = tmp_path_factory.mktemp("src")
    (src / "a" / "b").mkdir(parents=True)
    pictures = {
        "rgb.png": Image.fromarray(synthetic(60, 80, 3)),
        "grey.png": Image.fromarray(synthetic(50, 40, 1)),
        "a/alpha.png": Image.fromarray(synthetic(30, 30, 4), "RGBA"),
        "a/photo.jpg": Image.fromarray(synthetic(64, 64, 3, seed=3)),
        "a/b/scan.tif": Image.fromarray(synthetic(40, 70, 3, seed=4)),
        "a/b/same.png": Image.fromarray(synthetic(20, 20, 3, seed=5)),
        "a/b/same.jpg": Image.fromarray(synthetic(20, 20, 3, seed=6)),
        "a/palette.png": Image.fromarray(synthetic(32, 32, 3, seed=7)).quantize(16),
    }
    for name, im in pictures.items():
        im.save(src / name)
    (src / "a" / "deep.pgm").write_bytes(b"P5 36 24 65535\n" + DEEP.astype(">u2").tobytes())
    (src / "a" / "b" / "five.pam").write_bytes(pam(synthetic(20, 28, 5)))
    (src / "notes.txt").write_text("not a picture")
    good = (src / "rgb.png").read_bytes()
    (src / "a" / "broken.png").write_bytes(good[: len(good) // 2])
    return src


EXPECTED = {"rgb.zel", "grey.zel", "a/alpha.zel", "a/photo.zel", "a/b/scan.zel",
            "a/b/same.png.zel", "a/b/same.jpg.zel", "a/palette.zel", "a/deep.zel",
            "a/b/five.zel"}


def run_batch(*args):
    return subprocess.run([sys.executable, "-m", "zel.batch", *map(str, args)],
                          capture_output=True, text=True, timeout=300)


def outputs(dst):
    return {str(p.relative_to(dst)): p.read_bytes() for p in sorted(dst.rglob("*")) if p.is_file()}


@pytest.fixture(scope="module")
def local_run(tree, tmp_path_factory):
    dst = tmp_path_factory.mktemp("local")
    r = run_batch(tree, dst, "--psnr", 36, "-j", 2)
    return dst, r


def test_local_processes_convert_the_tree(tree, local_run):
    dst, r = local_run
    assert r.returncode == 1, r.stderr  # the broken picture
    assert "broken.png" in r.stderr and "7 converted" not in r.stderr
    assert "10 converted, 0 already done, 1 failed" in r.stderr
    files = outputs(dst)
    assert set(files) == EXPECTED
    src = np.asarray(Image.open(tree / "rgb.png"))
    assert files["rgb.zel"] == zel.encode(src, psnr=36)
    assert zel.info(files["a/alpha.zel"]).channels == 4
    assert zel.info(files["a/palette.zel"]).channels == 3
    # PNM as the converter reads it: 16-bit rounded to 8, PAM of any depth.
    assert files["a/deep.zel"] == zel.encode(((DEEP * 255 + 32895) >> 16).astype(np.uint8),
                                             psnr=36)
    assert files["a/b/five.zel"] == zel.encode(synthetic(20, 28, 5), psnr=36)


def test_a_second_run_redoes_nothing(tree, local_run):
    dst, _ = local_run
    before = {p: os.stat(p).st_mtime_ns for p in dst.rglob("*.zel")}
    r = run_batch(tree, dst, "--psnr", 36, "-j", 2)
    assert "0 converted, 10 already done, 1 failed" in r.stderr
    assert {p: os.stat(p).st_mtime_ns for p in dst.rglob("*.zel")} == before


def test_an_interrupted_run_resumes(tree, tmp_path, local_run):
    dst = tmp_path / "out"
    (dst / "a").mkdir(parents=True)
    (dst / "a" / ".alpha.zel.deadbeef.tmp").write_bytes(b"half")  # what a kill leaves
    first = run_batch(tree, dst, "--psnr", 36, "-j", 1)
    (dst / "rgb.zel").unlink()
    (dst / "a" / "photo.zel").unlink()
    r = run_batch(tree, dst, "--psnr", 36, "-j", 1)
    assert "2 converted, 8 already done, 1 failed" in r.stderr, (first.stderr, r.stderr)
    got = {k: v for k, v in outputs(dst).items() if not k.endswith(".tmp")}
    assert got == outputs(local_run[0])


def test_dask_cluster_gives_identical_files(tree, tmp_path, local_run):
    distributed = pytest.importorskip("distributed")
    dst = tmp_path / "dask"
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            assert len(client.scheduler_info()["workers"]) == 2
        r = run_batch(tree, dst, "--psnr", 36, "--scheduler", cluster.scheduler_address)
    assert r.returncode == 1 and "10 converted, 0 already done, 1 failed" in r.stderr, r.stderr
    assert outputs(dst) == outputs(local_run[0])


@pytest.mark.parametrize("args,words", [
    (["--psnr", "30", "--size", "1k"], "not allowed with"),
    (["--size", "12q"], "size"),
    (["--psnr", "-3"], "psnr"),
    (["-j", "0"], "1 or more"),
])
def test_bad_command_lines_exit_2(tree, tmp_path, args, words):
    r = run_batch(tree, tmp_path / "x", *args)
    assert r.returncode == 2 and words in r.stderr, r.stderr
    assert not (tmp_path / "x").exists()


def test_missing_folder_and_no_scheduler(tmp_path, tree):
    r = run_batch(tmp_path / "nothing", tmp_path / "x")
    assert r.returncode == 2 and "not a folder" in r.stderr
    r = run_batch(tree, tmp_path / "y", "--scheduler", "tcp://127.0.0.1:9",
                  "--connect-timeout", "2")
    assert r.returncode == 2 and "cannot use the cluster" in r.stderr


@pytest.mark.parametrize("inputs,names", [
    line.split("\t") for line in NAMES.read_text().splitlines()
    if line and not line.startswith("#")])
def test_output_names_follow_the_shared_table(tmp_path, inputs, names):
    src = tmp_path / "src"
    for name in inputs.split():
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_bytes(b"")  # names are planned before anything is read
    got = {s: os.path.relpath(t, tmp_path / "out") for s, t in plan(src, tmp_path / "out")}
    assert [got[str(src / name)] for name in inputs.split()] == names.split()


# ---------------------------------------------------------------- faults on a cluster

def _holders(path):
    """The processes that have path open."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") == str(path) for fd in fds):
                found.append(int(pid))
        except OSError:
            continue
    return found


def _alive(pid):
    """Running, not a zombie (whose files are closed)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _open_for_writing(fifo, deadline):
    """Waits (at most until deadline) for a reader to open the FIFO."""
    while time.monotonic() < deadline:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:  # no reader yet
            time.sleep(0.02)
    raise TimeoutError(f"nobody opened {fifo}")


def test_a_worker_killed_mid_batch_costs_nothing(tmp_path):
    """One picture is a FIFO: the worker reading it is killed while the batch
    waits on it, and the picture becomes an ordinary file; Dask gives it to
    another worker.  Every picture is done, no temporary file is left, exit 0."""
    distributed = pytest.importorskip("distributed")
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    for k in range(4):
        Image.fromarray(synthetic(24, 32, 3, seed=k)).save(src / f"p{k}.png")
    slow = synthetic(20, 20, 1, seed=9)
    os.mkfifo(src / "slow.pgm")
    dst.mkdir()
    (dst / ".p1.zel.0123456789ab.tmp").write_bytes(b"half")  # what a kill while writing leaves
    killed, errors = [], []

    def feed():
        try:
            deadline = time.monotonic() + 120
            fd = _open_for_writing(src / "slow.pgm", deadline)
            # The reader's descriptor shows once its open() returns, which
            # can be a moment after ours succeeded.
            while not killed and time.monotonic() < deadline:
                killed.extend(p for p in _holders(src / "slow.pgm") if p != os.getpid())
                time.sleep(0.01)
            for pid in killed:
                os.kill(pid, signal.SIGKILL)
            # The picture where the retry will read it, as an ordinary file.
            (src / "slow.tmp").write_bytes(b"P5 20 20 255\n" + slow.tobytes())
            os.replace(src / "slow.tmp", src / "slow.pgm")
            # Our end stays open until the reader is gone, so that it never
            # reads an end of file and reports a broken picture instead of dying.
            while any(_alive(pid) for pid in killed) and time.monotonic() < deadline:
                time.sleep(0.02)
            os.close(fd)
        except BaseException as e:  # reported by the test
            errors.append(e)

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        r = run_batch(src, dst, "--psnr", 36, "--scheduler", cluster.scheduler_address)
        feeder.join(timeout=60)
    assert not errors, errors
    assert len(killed) == 1
    assert r.returncode == 0, r.stderr
    assert "5 converted, 0 already done, 0 failed" in r.stderr, r.stderr
    assert sorted(p.name for p in dst.iterdir()) == [f"p{k}.zel" for k in range(4)] + ["slow.zel"]
    assert (dst / "slow.zel").read_bytes() == zel.encode(slow, psnr=36)


def test_a_worker_without_zel_is_named_in_one_line(tmp_path, tree):
    distributed = pytest.importorskip("distributed")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    with distributed.LocalCluster(n_workers=0, processes=True,
                                  dashboard_address=None) as cluster:
        worker = subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", cluster.scheduler_address,
             "--nthreads", "1", "--no-dashboard", "--no-nanny"],
            env=env, cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            with distributed.Client(cluster) as client:
                client.wait_for_workers(1, timeout=60)
                address = next(iter(client.scheduler_info()["workers"]))
            r = run_batch(tree, tmp_path / "out", "--scheduler", cluster.scheduler_address)
        finally:
            worker.terminate()
            worker.wait(timeout=60)
    assert r.returncode == 2
    lines = r.stderr.strip().splitlines()
    assert len(lines) == 1, r.stderr
    assert f"the Dask worker {address} cannot import zel" in lines[0]
    assert "ModuleNotFoundError" in lines[0] and "dask_worker" in lines[0]
    assert not (tmp_path / "out").exists()
