"""No file is lost: names zel makes itself never replace a file, a batch
names every output before any work, a run that cannot be done writes
nothing, binary data never goes to a terminal unforced.  The batch names and
the size grammar are tables shared with the Python package."""
import hashlib
import io
import os
import pty
import subprocess
from pathlib import Path

import pytest
from PIL import Image

from conftest import ZEL, pattern, run

TESTING = Path(__file__).resolve().parents[2] / "testing"


def table(name):
    rows = []
    for line in (TESTING / name).read_text().splitlines():
        if line and not line.startswith("#"):
            rows.append(line.split("\t"))
    return rows


def png_bytes(seed=1):
    out = io.BytesIO()
    Image.fromarray(pattern(12, 16, 3, seed)).save(out, format="PNG")
    return out.getvalue()


def snapshot(root):
    """Every file below root with the hash of its bytes."""
    return {str(p.relative_to(root)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(Path(root).rglob("*")) if p.is_file()}


BATCHES = table("batch_names.tsv")


@pytest.mark.parametrize("inputs,outputs", BATCHES, ids=[r[0] for r in BATCHES])
@pytest.mark.parametrize("into_dir", [True, False], ids=["into DIR", "beside"])
def test_batch_names(tmp_path, inputs, outputs, into_dir):
    src = tmp_path / "src"
    names = inputs.split()
    for i, name in enumerate(names):
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_bytes(png_bytes(i))
    sources = snapshot(src)
    out = tmp_path / "out" if into_dir else src
    where = ["-o", f"{out}/"] if into_dir else []
    args = ["encode", *[src / n for n in names], *where, "-j", "2"]
    run(*args, check=0)
    made = {k: v for k, v in snapshot(out).items() if k not in sources}
    assert sorted(made) == sorted(outputs.split())
    assert {k: snapshot(src)[k] for k in sources} == sources  # the inputs keep their bytes
    # Again: every name is there now, so nothing is done and each is named.
    before = snapshot(tmp_path)
    p = run(*args, check=1)
    err = p.stderr.decode()
    for name in outputs.split():
        assert f"{name}: exists; not replaced" in err
    assert "--force" in err and "-o" in err
    assert snapshot(tmp_path) == before
    run(*args, "--force", check=0)


def test_a_big_rerun_names_a_few(tmp_path):
    names = []
    for i in range(25):
        names.append(tmp_path / f"p{i:02}.png")
        names[-1].write_bytes(png_bytes(i))
        (tmp_path / f"p{i:02}.zel").write_bytes(b"kept")
    before = snapshot(tmp_path)
    err = run("encode", *names, check=1).stderr.decode().splitlines()
    assert len(err) == 21 and "p00.zel: exists" in err[0] and "and 5 more" in err[-1]
    assert snapshot(tmp_path) == before


@pytest.fixture
def photo(tmp_path):
    """photo.png beside its ZEL file, as after `zel encode photo.png`."""
    (tmp_path / "photo.png").write_bytes(png_bytes())
    run("encode", tmp_path / "photo.png", check=0)
    return tmp_path


# (arguments, status, words of the message, files that must keep their bytes)
RUNS = [
    (["decode", "photo.zel"], 1, ["photo.png: exists; not replaced", "-o", "--force"], ["photo.png"]),
    (["encode", "photo.png"], 1, ["photo.zel: exists; not replaced"], ["photo.zel"]),
    (["encode", "photo.png", "-o", "d/"], 0, [], ["photo.png", "photo.zel"]),
    (["decode", "photo.zel", "-o", "photo.png"], 0, [], []),  # named: replaced as cp does
    (["decode", "photo.zel", "--force"], 0, [], []),
    (["decode", "photo.zel", "-f", "--format", "pam"], 0, [], ["photo.png"]),
    # nothing at all is written when one input is not there ("-q 80" of old)
    (["encode", "photo.png", "80", "-o", "d/"], 1, ["80: cannot open"], ["photo.png"]),
    (["encode", "photo.png", "--quiet", "80", "-o", "d/"], 1, ["80: cannot open"], []),
    (["encode", "photo.png", "-x", "80", "-o", "d/"], 2, ["unknown option -x"], []),
    (["encode", "photo.png", "./photo.png", "-o", "d/"], 2, ["would both be written to"], []),
    # an input is never replaced, even with --force: photo.png's name is photo.png.zel here
    (["encode", "photo.png", "photo.jpg", "photo.png.zel", "--force"], 1,
     ["photo.png.zel: is also an input"], ["photo.png.zel"]),
]


@pytest.mark.parametrize("args,status,words,kept", RUNS, ids=[" ".join(r[0]) for r in RUNS])
def test_runs_that_would_lose_a_file(photo, args, status, words, kept):
    (photo / "photo.jpg").write_bytes(png_bytes(2))
    (photo / "photo.png.zel").write_bytes((photo / "photo.zel").read_bytes())
    before = snapshot(photo)
    p = subprocess.run([ZEL, *args], cwd=photo, capture_output=True, timeout=300)
    err = p.stderr.decode()
    assert p.returncode == status, err
    for w in words:
        assert w in err, err
    after = snapshot(photo)
    for name in kept:
        assert after[name] == before[name], name
    if status:
        assert after == before  # nothing written, not even the folder d/
    else:
        assert after != before


def run_on_terminal(*args, stdin=b""):
    """Runs zel with standard output on a pseudo-terminal; returns the status,
    what reached the terminal and standard error."""
    master, slave = pty.openpty()
    try:
        p = subprocess.run([ZEL, *map(str, args)], input=stdin, stdout=slave,
                           stderr=subprocess.PIPE, timeout=300)
        os.close(slave)
        slave = -1
        seen = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal is closed and drained
                break
            if not chunk:
                break
            seen += chunk
        return p.returncode, seen, p.stderr.decode()
    finally:
        if slave >= 0:
            os.close(slave)
        os.close(master)


@pytest.mark.parametrize("args", [["encode", "-"], ["decode", "-", "--format", "png"]],
                         ids=["encode", "decode"])
def test_binary_to_a_terminal_only_when_forced(photo, args):
    data = (photo / ("photo.png" if args[0] == "encode" else "photo.zel")).read_bytes()
    status, seen, err = run_on_terminal(*args, stdin=data)
    assert status == 1 and seen == b""
    assert "standard output is a terminal" in err and "--force" in err
    status, seen, err = run_on_terminal(*args, "--force", stdin=data)
    assert status == 0 and len(seen) > 100, err


def test_size_grammar(tmp_path):
    # A header of 32768 x 32768 x 16 samples: --max-pixels below it is
    # refused with the parsed limit in the message, before any pixel is read.
    big = tmp_path / "big.pam"
    big.write_bytes(b"P7\nWIDTH 32768\nHEIGHT 32768\nDEPTH 16\nMAXVAL 255\nTUPLTYPE X\nENDHDR\n")
    samples = 32768 * 32768 * 16
    for text, want in table("size_cases.tsv"):
        p = run("encode", big, "--max-pixels", text, "-o", tmp_path / "x.zel")
        err = p.stderr.decode()
        if want == "error" or want == "0":
            assert p.returncode == 2 and f"--max-pixels {text}:" in err, (text, err)
        elif int(want) < samples:
            assert p.returncode == 1 and f"above the limit of {want} (--max-pixels)" in err, (text, err)
        else:
            assert p.returncode == 1 and "--max-pixels" not in err, (text, err)
        assert not (tmp_path / "x.zel").exists()


def test_names_of_a_pipe_are_planned_without_reading_it(photo, tmp_path):
    # Planning peeks at a ZEL file's header for its format; a FIFO's bytes
    # must all be left for the decode.
    fifo = tmp_path / "piped.zel"
    os.mkfifo(fifo)
    data = (photo / "photo.zel").read_bytes()
    writer = subprocess.Popen(["sh", "-c", 'cat "$1" > "$2"', "sh", photo / "photo.zel", fifo])
    try:
        run("decode", fifo, "-o", f"{tmp_path}/out/", check=0)
    finally:
        if writer.poll() is None:  # zel never opened it
            writer.kill()
        writer.wait(timeout=60)
    ref = run("decode", "-", "--format", "png", "-o", "-", stdin=data, check=0).stdout
    assert (tmp_path / "out" / "piped.png").read_bytes() == ref
