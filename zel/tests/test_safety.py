"""Hostile inputs cost little and are refused with a reason; outputs are
written like a careful tool; messages cannot drive the terminal."""
import os
import resource
import signal
import socket
import stat
import struct
import subprocess
import threading
import time
import zlib
from pathlib import Path

import numpy as np
import pytest

from conftest import ZEL, _chunk, pattern, run, write_png, write_pnm

MiB = 1 << 20


def sanitized():
    return b"__asan_init" in Path(ZEL).read_bytes()


# ------------------------------------------------------------- fixtures by hand

def png_header(w, h, depth=8, colour_type=0, idat=zlib.compress(b"\0" * 64)):
    """A PNG that claims w x h: libpng gets to its row buffers before the data runs out."""
    out = b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour_type, 0, 0, 0))
    return out + _chunk(b"IDAT", idat) + _chunk(b"IEND", b"")


def zeros_png(w, h):
    """A grey PNG of zeros, compressed to almost nothing."""
    z = zlib.compressobj(9)
    row = b"\0" * (w + 1)
    data = b"".join(z.compress(row) for _ in range(h)) + z.flush()
    return png_header(w, h, idat=data)


def jpeg_of_size(w, h):
    """A real JPEG whose frame header claims w x h."""
    from PIL import Image
    import io
    buf = io.BytesIO()
    Image.new("RGB", (8, 8), (10, 200, 30)).save(buf, "JPEG")
    data = bytearray(buf.getvalue())
    sof = data.index(b"\xff\xc0")
    data[sof + 5:sof + 9] = struct.pack(">HH", h, w)
    return bytes(data)


def tiff_of_size(w, h, spp=3):
    """An uncompressed little-endian TIFF whose directory claims w x h x spp and holds 16 bytes."""
    entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 2 if spp >= 3 else 1),
               (273, 4, 1, 8), (277, 3, 1, spp), (278, 4, 1, h), (279, 4, 1, 16)]
    ifd = 8 + 16
    head = b"II*\0" + struct.pack("<I", ifd) + b"\x80" * 16
    body = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        body += struct.pack("<HHI", tag, kind, count) + (struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value))
    return head + body + struct.pack("<I", 0)


def zel_header(channels, log_w, log_h, colour=0, real=None):
    """The header of planes 2^log_w x 2^log_h (7 bytes; 11 with a real size), nothing after it."""
    levels = max(min(log_w, log_h) - 1, 0)
    lowest = (1 << (log_w - levels)) * (1 << (log_h - levels))
    size = [(1, 1), (real[0] - 1, 16), (real[1] - 1, 16)] if real else [(0, 1)]
    fields = [(colour, 1), (0x3D7A3D, 24), (1, 4), (1, 4), *size, (channels - 1, 4), (log_w, 4), (log_h, 4),
              (levels, 4), (lowest.bit_length(), 5)]
    bits = "".join(format(v, f"0{n}b") for v, n in fields)
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


# ------------------------------------------------------------- bounded cost

def run_limited(args, address_space, stdin=None, cwd=None):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    return subprocess.run([ZEL, *map(str, args)], preexec_fn=limit, stdin=stdin, cwd=cwd,
                          capture_output=True, timeout=120)


@pytest.fixture(scope="module")
def baseline(tmp_path_factory):
    """The least address space in which zel encodes and decodes a tiny picture."""
    if sanitized():
        pytest.skip("address-space limits do not apply under AddressSanitizer")
    d = tmp_path_factory.mktemp("baseline")
    write_png(d / "tiny.png", pattern(8, 8, 3), 2, 8)
    lo, hi = 4 * MiB, 4096 * MiB

    def fits(n):
        e = run_limited(["encode", d / "tiny.png", "-o", d / "t.zel", "-j", "1"], n)
        p = run_limited(["decode", d / "t.zel", "-o", d / "t.png", "-j", "1"], n)
        return e.returncode == 0 and p.returncode == 0

    assert fits(hi), "zel does not run at all within 4 GiB"
    while hi - lo > MiB:
        mid = (lo + hi) // 2
        lo, hi = (lo, mid) if fits(mid) else (mid, hi)
    return hi


BOMBS = [
    # name, bytes, command, extra options, words of the message
    ("wide.png", png_header(2147483647, 1), "encode", [], "32768 a side"),
    ("giga.png", png_header(10 ** 9, 1), "encode", [], "32768 a side"),
    ("rgba16.png", png_header(2147483647, 1, 16, 6), "encode", [], "32768 a side"),
    ("square.png", png_header(46341, 46341), "encode", [], "32768 a side"),
    ("over_limit.png", png_header(32768, 32768, 8, 6), "encode", [], "--max-pixels"),
    ("zeros.png", zeros_png(11000, 11000), "encode", ["--max-pixels", "100M"], "--max-pixels"),
    ("big.jpg", jpeg_of_size(30000, 30000), "encode", [], "--max-pixels"),
    ("big.tif", tiff_of_size(30000, 30000), "encode", [], "--max-pixels"),
    ("big.pam", b"P7\nWIDTH 30000\nHEIGHT 30000\nDEPTH 3\nMAXVAL 255\nENDHDR\n", "encode", [], "--max-pixels"),
    # Within the limit, but the samples the header promises are not in the file.
    ("huge_limit.pam", b"P7\nWIDTH 32768\nHEIGHT 32768\nDEPTH 16\nMAXVAL 255\nENDHDR\n", "encode",
     ["--max-pixels", "20000M"], "ends early"),
    ("short.tif", tiff_of_size(16000, 16000, 1), "encode", [], "ends early"),
    ("grey32k.zel", zel_header(1, 15, 15), "decode", ["--format", "png"], "--max-pixels"),
    ("sixteen.zel", zel_header(16, 15, 15), "decode", ["--format", "tiff"], "--max-pixels"),
    ("rgba16k.zel", zel_header(4, 14, 14), "encode", [], "--max-pixels"),
    # A small picture in planes far larger than it needs.
    ("planes.zel", zel_header(16, 13, 14, real=(9, 1023)), "decode", ["--format", "tiff"], "damaged ZEL header"),
    ("planes_in.zel", zel_header(4, 15, 12, real=(3, 4000)), "encode", [], "damaged ZEL header"),
]


@pytest.mark.parametrize("name,data,command,extra,words", BOMBS, ids=[b[0] for b in BOMBS])
def test_bombs_are_refused_within_64_mib(baseline, tmp_path, name, data, command, extra, words):
    (tmp_path / name).write_bytes(data)
    p = run_limited([command, tmp_path / name, "-o", tmp_path / "out", "-j", "1", *extra], baseline + 64 * MiB)
    err = p.stderr.decode()
    assert p.returncode == 1, err
    assert name in err and words in err, err
    assert "out of memory" not in err
    assert not (tmp_path / "out").exists()


def test_endless_inputs_end_at_once(baseline, tmp_path):
    # Zeros are no format: refused after the first bytes, from a file or a pipe.
    p = run_limited(["encode", "/dev/zero", "-o", tmp_path / "z.zel"], baseline + 64 * MiB)
    assert p.returncode == 1 and b"/dev/zero: unknown format" in p.stderr
    with open("/dev/zero", "rb") as zero:
        p = run_limited(["encode", "-", "-o", tmp_path / "z.zel"], baseline + 64 * MiB, stdin=zero)
    assert p.returncode == 1 and b"standard input: unknown format" in p.stderr
    assert not (tmp_path / "z.zel").exists()


def test_inputs_longer_than_the_limit_allows_are_not_read(baseline, tmp_path):
    # A real header, then far more than a picture of the limit can take: a
    # sparse file is refused by its size, an endless pipe once past it.
    sparse = tmp_path / "sparse.png"
    with open(sparse, "wb") as f:
        f.write(png_header(8, 8))
        f.truncate(64 << 30)
    p = run_limited(["encode", sparse, "-o", tmp_path / "s.zel", "--max-pixels", "1000"], baseline + 64 * MiB)
    assert p.returncode == 1 and b"sparse.png: longer than" in p.stderr, p.stderr
    assert b"--max-pixels" in p.stderr
    # A ZEL header bounds its stream by itself, for info too (which has no limit of its own).
    with open(tmp_path / "sparse.zel", "wb") as f:
        f.write(zel_header(1, 4, 4))
        f.truncate(64 << 30)
    for args in (["info"], ["decode", "-o", tmp_path / "s.png"]):
        p = run_limited([args[0], tmp_path / "sparse.zel", *args[1:]], baseline + 64 * MiB)
        assert p.returncode == 1 and b"sparse.zel: longer than" in p.stderr, p.stderr

    proc = subprocess.Popen([ZEL, "encode", "-", "-o", tmp_path / "p.zel", "--max-pixels", "1000"],
                            stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    sent = 0
    try:
        proc.stdin.write(png_header(8, 8))
        while sent < (1 << 30):
            proc.stdin.write(b"\0" * MiB)
            sent += MiB
    except BrokenPipeError:
        pass
    err = proc.stderr.read()
    assert proc.wait(timeout=60) == 1
    assert b"standard input: longer than" in err
    assert sent < 64 * MiB  # it stopped reading near its limit, not at the end


# ------------------------------------------------------------- outputs

@pytest.fixture
def picture(tmp_path):
    write_png(tmp_path / "in.png", pattern(48, 48, 3), 2, 8)
    run("encode", tmp_path / "in.png", "-o", tmp_path / "in.zel", check=0)
    return tmp_path / "in.zel"


def png_bytes(zel):
    return run("decode", zel, "--format", "png", "-o", "-", check=0).stdout


def test_replacing_keeps_the_mode_and_new_files_follow_the_umask(picture, tmp_path):
    old = tmp_path / "old.png"
    old.write_bytes(b"old")
    old.chmod(0o600)
    run("decode", picture, "-o", old, check=0)
    assert stat.S_IMODE(old.stat().st_mode) == 0o600
    assert old.read_bytes() == png_bytes(picture)

    p = subprocess.run([ZEL, "decode", picture, "-o", tmp_path / "new.png"],
                       preexec_fn=lambda: os.umask(0o027), capture_output=True)
    assert p.returncode == 0, p.stderr
    assert stat.S_IMODE((tmp_path / "new.png").stat().st_mode) == 0o640
    assert sorted(f.name for f in tmp_path.iterdir()) == ["in.png", "in.zel", "new.png", "old.png"]

    # The longest name the folder takes is written too (its temporary name is shorter).
    longest = tmp_path / ("n" * 251 + ".png")
    run("decode", picture, "-o", longest, check=0)
    assert longest.read_bytes() == png_bytes(picture)


def test_symlinks_are_followed(picture, tmp_path):
    target = tmp_path / "real.png"
    target.write_bytes(b"old")
    target.chmod(0o640)
    (tmp_path / "link.png").symlink_to("real.png")
    (tmp_path / "dangling.png").symlink_to("sub/made.png")
    (tmp_path / "sub").mkdir()
    for out in ("link.png", "dangling.png"):
        run("decode", picture, "-o", tmp_path / out, check=0)
        assert (tmp_path / out).is_symlink()
    assert target.read_bytes() == png_bytes(picture)
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert (tmp_path / "sub" / "made.png").read_bytes() == png_bytes(picture)


def test_devices_fifos_and_sockets_are_written_in_place(picture, tmp_path):
    want = png_bytes(picture)
    # /dev/null and /dev/stdout as they are
    run("decode", picture, "--format", "png", "-o", "/dev/null", check=0)
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    assert run("decode", picture, "--format", "png", "-o", "/dev/stdout", check=0).stdout == want
    p = run("decode", picture, "--format", "png", "-o", "/dev/full", check=1)
    assert b"/dev/full: cannot write: No space left on device" in p.stderr

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()))
    reader.start()
    run("decode", picture, "--format", "png", "-o", fifo, check=0)
    reader.join(timeout=60)
    assert got == [want] and stat.S_ISFIFO(fifo.stat().st_mode)

    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(str(tmp_path / "sock"))
    server.listen(1)
    received = []

    def accept():
        conn, _ = server.accept()
        chunks = []
        while data := conn.recv(65536):
            chunks.append(data)
        received.append(b"".join(chunks))
        conn.close()
    t = threading.Thread(target=accept)
    t.start()
    run("decode", picture, "--format", "png", "-o", tmp_path / "sock", check=0)
    t.join(timeout=60)
    server.close()
    assert received == [want] and stat.S_ISSOCK((tmp_path / "sock").stat().st_mode)

    if os.geteuid() == 0:
        os.mknod(tmp_path / "fakenull", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        run("decode", picture, "--format", "png", "-o", tmp_path / "fakenull", check=0)
        assert stat.S_ISCHR((tmp_path / "fakenull").stat().st_mode)


@pytest.mark.parametrize("sig,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_signal_during_a_write_removes_the_temporary_file(picture, tmp_path, sig, status):
    out = tmp_path / "out.png"
    out.write_bytes(b"old")
    env = dict(os.environ, ZEL_TEST_SLOW_WRITE="100")
    proc = subprocess.Popen([ZEL, "decode", picture, "-o", out], env=env, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while not [f for f in tmp_path.iterdir() if f.name.startswith(".out.png.")]:
        assert proc.poll() is None and time.monotonic() < deadline, "no temporary file appeared"
        time.sleep(0.01)
    proc.send_signal(sig)
    assert proc.wait(timeout=60) == status
    assert sorted(f.name for f in tmp_path.iterdir()) == ["in.png", "in.zel", "out.png"]
    assert out.read_bytes() == b"old"


def test_a_batch_reports_a_bad_input_and_a_full_disk_and_writes_the_rest(tmp_path):
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("no private mount namespace here (needs root) for a full tmpfs")
    good = []
    for i in range(6):
        write_png(tmp_path / f"g{i}.png", pattern(40, 40, 3, seed=i), 2, 8)
        good.append(tmp_path / f"g{i}.png")
    broken = tmp_path / "broken.png"
    broken.write_bytes((tmp_path / "g0.png").read_bytes()[:60])
    full = tmp_path / "full"
    full.mkdir()
    write_png(tmp_path / "f.png", pattern(40, 40, 3, seed=9), 2, 8)
    # Outputs go beside their inputs; one input sits on a tmpfs filled to the brim.
    # The listing of the full folder afterwards: no temporary file left there.
    script = ('mount -t tmpfs -o size=64k tmpfs "$1" && cp "$2" "$1/f.png" && '
              '{ head -c 1M /dev/zero > "$1/filler" 2>/dev/null; true; } && dir=$1 && shift 2 && '
              '{ "$@"; status=$?; ls -A "$dir"; exit $status; }')
    p = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", full, tmp_path / "f.png", ZEL, "encode",
                        *good[:3], full / "f.png", broken, *good[3:], "-j", "8"], capture_output=True, timeout=300)
    err = p.stderr.decode()
    assert p.returncode == 1, err
    assert "broken.png:" in err and "full/f.zel: cannot write: No space left on device" in err, err
    assert p.stdout.split() == [b"f.png", b"filler"]
    for g in good:
        assert run("info", g.with_suffix(".zel")).returncode == 0
    assert not broken.with_suffix(".zel").exists()


# ------------------------------------------------------------- messages

ESC = b"\x1b"


@pytest.mark.parametrize("name,content", [
    ("key.pam", b"P7\nWIDTH 2\n\x1b]0;owned\x07\x1b[2J" + b"K" * (4 << 20) + b" 1\nENDHDR\n"),
    ("value.pam", b"P7\nWIDTH \x1b[2J" + b"9" * 100000 + b"\nENDHDR\n"),
    ("café\x1b[2J\n.png", None),
    ("\x9b31m\xc2\x9b.png", b"not a picture at all"),
], ids=["pam key", "pam value", "name", "c1 controls"])
def test_input_reaches_the_terminal_escaped_and_short(tmp_path, name, content):
    path = os.path.join(os.fsencode(tmp_path), name.encode("latin-1") if "\x9b" in name else name.encode())
    if content is not None:
        with open(path, "wb") as f:
            f.write(content)
    p = subprocess.run([os.fsencode(ZEL), b"encode", path, b"-o", os.fsencode(tmp_path / "x.zel")],
                       capture_output=True, timeout=60)
    assert p.returncode == 1
    assert ESC not in p.stderr and b"\x9b" not in p.stderr and b"\xc2\x9b" not in p.stderr
    assert p.stderr.count(b"\n") == 1 and len(p.stderr) < 600, p.stderr[:300]
    assert b"\\x1b" in p.stderr or b"\\x9b" in p.stderr
    if "é" in name:  # text that is only not ASCII stays as it is
        assert "café\\x1b[2J\\n.png".encode() in p.stderr, p.stderr


def test_command_line_text_is_escaped_too(tmp_path):
    p = subprocess.run([ZEL, "encode", "--\x1b]0;owned\x07", "x.png"], capture_output=True, timeout=60)
    assert p.returncode == 2 and ESC not in p.stderr and b"\\x1b]0;owned\\x07" in p.stderr, p.stderr
