#!/usr/bin/python3
"""Peak memory and time of hostile files: tiny files that promise huge
pictures, endless inputs, files far longer than any picture.  Each runs as a
whole program under an address-space cap (so that a program without limits
fails instead of taking the machine) and a timeout, beside the peers that read
the same files (cwebp and cjxl for the PNGs, djpeg for the JPEG).

    bench/bomb_peaks.py ZEL [LOADER.so]      [CAP_MIB (default 4096)]

ZEL is a zel binary; LOADER.so a gdk-pixbuf loader, run through
gdk-pixbuf-csource (which loads the whole picture).  Prints a Markdown table:
per input and program the exit status, the peak resident memory, the time and
the first line of its message.
"""
import os
import resource
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "zel" / "tests"))
from test_safety import jpeg_of_size, png_header, tiff_of_size, zel_header, zeros_png  # noqa: E402

zel = sys.argv[1]
loader = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2].endswith(".so") else None
cap = int(sys.argv[-1]) << 20 if sys.argv[-1].isdigit() else 4096 << 20
work = Path(tempfile.mkdtemp(prefix="bombs."))


def measured(args, stdin=None, env=None):
    """Status, peak RSS in MiB (/usr/bin/time), seconds and message of one run."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    stats = work / "time"
    with open(work / "err", "wb") as err:
        p = subprocess.run(["/usr/bin/time", "-f", "%M %e", "-o", str(stats), "timeout", "-s", "KILL", "60", *args],
                           stdin=stdin or subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                           preexec_fn=limit, env=env)
    kib, seconds = stats.read_text().split()[-2:]
    lines = (work / "err").read_bytes().decode(errors="replace").strip().splitlines()
    lines = [l for l in lines if not l.startswith("Command ")]
    text = lines[0].replace(str(work) + "/", "").replace("|", "/")[:72] if lines else ""
    return p.returncode, int(kib) / 1024, float(seconds), text


inputs = {
    "wide.png (2^31-1 x 1)": ("wide.png", png_header(2147483647, 1)),
    "giga.png (10^9 x 1)": ("giga.png", png_header(10 ** 9, 1)),
    "rgba16.png (2^31-1 x 1, RGBA16)": ("rgba16.png", png_header(2147483647, 1, 16, 6)),
    "zeros.png (11000^2 zeros), --max-pixels 100M": ("zeros.png", zeros_png(11000, 11000)),
    "big.jpg (30000^2 frame header)": ("big.jpg", jpeg_of_size(30000, 30000)),
    "big.tif (30000^2 x 3 directory)": ("big.tif", tiff_of_size(30000, 30000)),
    "short.tif (16000^2, 16 bytes)": ("short.tif", tiff_of_size(16000, 16000, 1)),
    "huge.pam (32768^2 x 16 header), --max-pixels 20000M": (
        "huge.pam", b"P7\nWIDTH 32768\nHEIGHT 32768\nDEPTH 16\nMAXVAL 255\nENDHDR\n"),
    "grey32k.zel (7 bytes: 32768^2 x 1)": ("grey32k.zel", zel_header(1, 15, 15)),
    "rgba16k.zel (7 bytes: 16384^2 x 4)": ("rgba16k.zel", zel_header(4, 14, 14)),
    "c16.zel (7 bytes: 32768^2 x 16)": ("c16.zel", zel_header(16, 15, 15)),
    "planes.zel (11 bytes: 3 x 4000 in 32768 x 4096 x 4 planes)": (
        "planes.zel", zel_header(4, 15, 12, real=(3, 4000))),
}
for name, data in inputs.values():
    (work / name).write_bytes(data)
sparse = work / "sparse.png"
with open(sparse, "wb") as f:
    f.write(png_header(8, 8))
    f.truncate(64 << 30)

rows = []


def row(what, program, args, stdin=None, env=None):
    code, mib, seconds, text = measured(args, stdin, env)
    rows.append(f"| {what} | {program} | {code} | {mib:.0f} | {seconds:.2f} | {text} |")


for label, (name, _) in inputs.items():
    path = str(work / name)
    extra = ["--max-pixels", "100M"] if "zeros" in name else ["--max-pixels", "20000M"] if "huge" in name else []
    if name.endswith(".zel"):
        row(label, "zel decode", [zel, "decode", path, "--format", "png", "-o", str(work / "out"), *extra])
    else:
        row(label, "zel encode", [zel, "encode", path, "-o", str(work / "out.zel"), *extra])
    if name.endswith(".png"):
        row(label, "cwebp", ["/usr/bin/cwebp", "-quiet", path, "-o", str(work / "out.webp")])
        row(label, "cjxl", ["/usr/bin/cjxl", "--quiet", path, str(work / "out.jxl")])
    if name.endswith(".jpg"):
        row(label, "djpeg", ["/usr/bin/djpeg", "-outfile", str(work / "out.ppm"), path])
with open("/dev/zero", "rb") as zero:
    row("standard input of /dev/zero", "zel encode", [zel, "encode", "-", "-o", str(work / "z.zel")], stdin=zero)
row("/dev/zero named", "zel encode", [zel, "encode", "/dev/zero", "-o", str(work / "z.zel")])
row("64 GiB sparse file after a PNG header, --max-pixels 1000", "zel encode",
    [zel, "encode", str(sparse), "-o", str(work / "s.zel"), "--max-pixels", "1000"])

if loader:
    cache = work / "loaders.cache"
    cache.write_bytes(subprocess.run([subprocess.run(["pkg-config", "--variable=gdk_pixbuf_query_loaders", "gdk-pixbuf-2.0"], capture_output=True, text=True).stdout.strip(), loader], capture_output=True).stdout)
    # The MIME type too: gdk-pixbuf finds a loader through it.
    mime = work / "share" / "mime"
    (mime / "packages").mkdir(parents=True)
    (mime / "packages" / "zel.xml").write_bytes(
        (Path(__file__).resolve().parent.parent / "viewers" / "mime" / "zel.xml").read_bytes())
    subprocess.run(["update-mime-database", str(mime)], check=True)
    env = dict(os.environ, GDK_PIXBUF_MODULE_FILE=str(cache), XDG_DATA_DIRS=f"{work / 'share'}:/usr/share")
    for label, (name, _) in inputs.items():
        if name.endswith(".zel"):
            row(label, "gdk-pixbuf loader", ["/usr/bin/gdk-pixbuf-csource", str(work / name)], env=env)

print(f"address space capped at {cap >> 20} MiB; time out 60 s\n")
print("| input | program | status | peak RSS MiB | s | message |")
print("|---|---|---|---|---|---|")
print("\n".join(rows))
os.unlink(sparse)
