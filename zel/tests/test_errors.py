"""Every error path: the message names the file and the reason, the exit
status is 1 for a failed file and 2 for a bad command line."""
import io
import os

import numpy as np
import pytest
from PIL import Image

from conftest import pattern, run


@pytest.fixture
def files(tmp_path):
    arr = pattern(40, 60, 3)
    png = tmp_path / "ok.png"
    Image.fromarray(arr).save(png)
    jpg = tmp_path / "ok.jpg"
    Image.fromarray(arr).save(jpg, quality=90)
    tif = tmp_path / "ok.tif"
    Image.fromarray(arr).save(tif)  # uncompressed strips, directory at the start
    f = {"png": png, "jpg": jpg, "tif": tif}
    for kind, path in list(f.items()):
        data = path.read_bytes()
        cut = tmp_path / f"cut.{kind}"
        cut.write_bytes(data[: len(data) * 2 // 3] if kind != "tif" else data[: len(data) // 2])
        f["cut_" + kind] = cut
    cmyk = tmp_path / "cmyk.jpg"
    Image.fromarray(arr).convert("CMYK").save(cmyk)
    f["cmyk"] = cmyk
    (tmp_path / "notes.txt").write_text("not a picture\n")
    (tmp_path / "empty.png").write_bytes(b"")
    (tmp_path / "dir").mkdir()
    (tmp_path / "plain").write_text("a file")
    z = tmp_path / "ok.zel"
    run("encode", png, "-o", z, check=0)
    f["zel"] = z
    return f


ERRORS = [
    # (arguments, status, words of the message); {name} expands to a fixture file
    (["encode", "{tmp}/missing.png"], 1, ["missing.png", "No such file"]),
    (["encode", "{tmp}/dir", "-o", "{tmp}/x.zel"], 1, ["dir", "is a directory"]),
    (["encode", "{tmp}/notes.txt", "-o", "{tmp}/x.zel"], 1, ["notes.txt", "unknown format"]),
    (["encode", "{tmp}/empty.png", "-o", "{tmp}/x.zel"], 1, ["empty.png", "empty"]),
    (["encode", "{cut_png}", "-o", "{tmp}/x.zel"], 1, ["cut.png", "ends early"]),
    (["encode", "{cut_jpg}", "-o", "{tmp}/x.zel"], 1, ["cut.jpg", "ends early"]),
    (["encode", "{cut_tif}", "-o", "{tmp}/x.zel"], 1, ["cut.tif", "TIFF"]),
    (["encode", "{cmyk}", "-o", "{tmp}/x.zel"], 1, ["cmyk.jpg", "CMYK"]),
    (["encode", "{png}", "-o", "{tmp}/no/such/dir/x.zel"], 1, ["x.zel", "cannot write"]),
    (["encode", "{png}", "-o", "{tmp}/plain/x.zel"], 1, ["x.zel", "cannot write"]),
    (["encode", "{png}", "--max-pixels", "7199", "-o", "{tmp}/x.zel"], 1, ["ok.png", "above the limit of 7199"]),
    # decoded samples count the picture given back: 60 x 40 x 3, halved: 30 x 20 x 3
    (["decode", "{zel}", "--max-pixels", "7199", "-o", "{tmp}/x.png"], 1, ["ok.zel", "60 x 40 x 3", "above the limit"]),
    (["decode", "{zel}", "--max-pixels", "1799", "--reduce", "1", "-o", "{tmp}/x.png"], 1, ["30 x 20 x 3", "after --reduce 1"]),
    (["decode", "{zel}", "--max-pixels", "1800", "--reduce", "1", "-o", "{tmp}/x.png"], 0, []),
    (["encode", "{png}", "-o", "{png}"], 1, ["ok.png", "also the output"]),
    (["decode", "{zel}", "-o", "{zel}"], 2, ["unknown output format"]),
    (["decode", "{zel}", "-o", "{zel}", "--format", "png"], 1, ["also the output"]),
    (["decode", "{png}", "-o", "{tmp}/x.png"], 1, ["ok.png", "not a ZEL file"]),
    (["info", "{png}"], 1, ["ok.png", "not a ZEL file"]),
    (["encode", "{png}", "--size", "10", "-o", "{tmp}/x.zel"], 1, ["fits in 10 bytes"]),
    # the command line
    (["encode", "{png}", "--bits", "100k"], 2, ["--bits 100k"]),
    (["encode", "{png}", "--size", "1.5.3"], 2, ["--size"]),
    (["encode", "{png}", "--size", "1.5"], 2, ["--size"]),
    (["encode", "{png}", "--psnr", "40x"], 2, ["--psnr"]),
    (["encode", "{png}", "--psnr", "30", "--size", "1k"], 2, ["choose one"]),
    (["encode", "{png}", "-q", "75", "--psnr", "40"], 2, ["choose one"]),
    (["encode", "{png}", "-q", "0"], 2, ["-q 0", "1..100"]),
    (["encode", "{png}", "--quality", "101"], 2, ["--quality 101", "1..100"]),
    (["encode", "{png}", "--quality=7.5"], 2, ["--quality 7.5"]),
    (["encode", "{png}", "-q", "100", "--ycbcr"], 2, ["--quality 100", "drop --ycbcr"]),
    (["encode", "{png}", "-q"], 2, ["-q needs a value"]),
    (["decode", "{zel}", "--keep-orientation"], 2, ["not an option of decode"]),
    (["encode", "{png}", "--frobnicate"], 2, ["unknown option --frobnicate"]),
    (["encode", "{png}", "--qualty", "80"], 2, ["unknown option --qualty (did you mean --quality?)"]),
    (["encode", "{png}", "--reduce", "1"], 2, ["not an option of encode"]),
    (["encode", "{png}", "--lossless", "--ycbcr"], 2, ["--lossless"]),
    (["encode", "{png}", "{jpg}", "-o", "{tmp}/one.zel"], 2, ["several inputs"]),
    (["decode", "{zel}", "-o", "-"], 2, ["--format"]),
    (["decode", "-"], 2, ["--format"]),
    (["encode", "{png}", "{jpg}", "-o", "-"], 2, ["several inputs"]),
    (["decode", "{zel}", "--format", "gif"], 2, ["--format gif"]),
    (["compare", "{png}"], 2, ["exactly two"]),
    (["convert", "{png}"], 2, ["unknown command"]),
    ([], 2, ["no command"]),
]


@pytest.mark.parametrize("args,status,words", ERRORS, ids=[" ".join(e[0])[:60] for e in ERRORS])
def test_error(files, tmp_path, args, status, words):
    subst = {k: str(v) for k, v in files.items()}
    subst["tmp"] = str(tmp_path)
    p = run(*[a.format(**subst) for a in args])
    err = p.stderr.decode()
    assert p.returncode == status, err
    for w in words:
        assert w in err, err
    assert p.stdout == b""
    if status:
        assert err.startswith("zel: ") and err.count("\n") == 1
    assert not (tmp_path / "x.zel").exists()
    leftovers = [n for n in os.listdir(tmp_path) if n.startswith(".")]
    assert leftovers == []


def test_options_anywhere_and_sizes_with_suffixes(files, tmp_path):
    out = tmp_path / "a.zel"
    run("--size", "1.5k", "encode", "-o", out, files["png"], check=0)
    assert out.stat().st_size <= 1500
    run("encode", files["png"], "--size=2KiB", "-o", out, check=0)
    assert 1500 < out.stat().st_size <= 2048


def test_metadata_warning_once_per_file(files, tmp_path):
    img = Image.open(files["png"])
    src = tmp_path / "icc.png"
    from PIL import ImageCms
    icc = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    img.save(src, icc_profile=icc, exif=b"Exif\0\0MM\0*\0\0\0\x08\0\0")
    p = run("encode", src, "-o", tmp_path / "icc.zel", check=0)
    err = p.stderr.decode()
    assert err.count("\n") == 1 and "ICC profile" in err and "EXIF" in err and "icc.png" in err
    assert run("encode", src, "--quiet", "-o", tmp_path / "icc.zel", check=0).stderr == b""
