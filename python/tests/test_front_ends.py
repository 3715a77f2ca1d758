"""One reading of the channels in every front end built here: the same 1..5
channel files through Pillow, decodeZel in Node, the Qt image plug-in and the
gdk-pixbuf loader give the pixels of zel.decode shown as 1 grey, 2 grey +
alpha, 3 RGB (YCbCr turned back), 4 RGBA, 5 and more the first three as RGB.
A front end that is not built is skipped."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import zel
import zel.pillow  # noqa: F401  (registers the format)
from conftest import synthetic

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(zel.__file__).resolve().parents[2]  # <build>/python/zel when run from a build


def _found(variable, fallback):
    path = Path(os.environ.get(variable) or fallback)
    return path if path.exists() else None


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """name -> (path, RGBA as shown): odd sizes, coded lossy (YCbCr for 3 and 4)."""
    folder = tmp_path_factory.mktemp("front-ends")
    out = {}
    for c in range(1, 6):
        pixels = synthetic(23, 37, c, seed=c)
        if c in (2, 4):  # alpha from fully clear to opaque
            alpha = pixels[..., -1].copy()
            alpha[:3] = 0
            alpha[-3:] = 255
            pixels[..., -1] = alpha
        stream = zel.encode(pixels, bits=2500 * c)
        assert zel.info(stream).ycbcr == (c in (3, 4))
        path = folder / f"c{c}.zel"
        path.write_bytes(stream)
        coded = zel.decode(stream).reshape(23, 37, c).astype(np.int64)
        grey = coded[..., :1].repeat(3, axis=2)
        colour = grey if c < 3 else coded[..., :3]
        alpha = coded[..., -1:] if c in (2, 4) else np.full((23, 37, 1), 255)
        out[f"{c} channels"] = (path, np.concatenate([colour, alpha], axis=2))
    return out


def premultiplied(rgba):
    rgba = rgba.astype(np.int64)
    colour = (rgba[..., :3] * rgba[..., 3:] + 127) // 255
    return np.concatenate([colour, rgba[..., 3:]], axis=2)


def agree(files, read, already_premultiplied=False):
    """Every file as the front end shows it equals the shared reading; colour
    is compared premultiplied (within 1, for the rounding of front ends that
    keep it so), alpha exactly."""
    wrong = []
    for name, (path, expected) in files.items():
        got = read(path).astype(np.int64)
        if got.shape != expected.shape:
            wrong.append(f"{name}: {got.shape} instead of {expected.shape}")
            continue
        got = got if already_premultiplied else premultiplied(got)
        want = premultiplied(expected)
        if not np.array_equal(got[..., 3], want[..., 3]):
            wrong.append(f"{name}: alpha differs")
        elif np.abs(got[..., :3] - want[..., :3]).max() > 1:
            y, x = np.argwhere(np.abs(got - want).max(axis=2) > 1)[0]
            wrong.append(f"{name}: pixel ({x}, {y}) is {got[y, x].tolist()}, "
                         f"expected {want[y, x].tolist()}")
    assert not wrong, "; ".join(wrong)


def test_pillow(files):
    def read(path):
        with Image.open(path) as im:
            return np.asarray(im.convert("RGBA"))
    agree(files, read)


def test_decodezel_in_node(files, tmp_path):
    node = shutil.which("node")
    wasm = _found("ZEL_WASM_DIR", BUILD / "web" / "dist")
    web = _found("ZEL_WEB_DIR", ROOT / "web")
    if not node or not wasm or not (wasm / "zel-wasm.wasm").exists() or not web:
        pytest.skip("no node or no WebAssembly build (web/build.sh)")
    script = tmp_path / "read.mjs"
    script.write_text(
        f"import {{ decodeZel }} from {(web / 'decode.js').as_uri()!r};\n"
        "import fs from 'node:fs';\n"
        "for (const name of process.argv.slice(2)) {\n"
        "  const r = await decodeZel(fs.readFileSync(name));\n"
        "  fs.writeFileSync(name + '.rgba', r.imageData.data);\n"
        "}\n")
    paths = [str(p) for p, _ in files.values()]
    # Node runs none of our native code: no sanitizer runtime preloaded into it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    r = subprocess.run([node, str(script), *paths], capture_output=True, text=True, timeout=120,
                       env={**env, "ZEL_WASM_DIR": str(wasm)})
    assert r.returncode == 0, r.stderr

    def read(path):
        return np.frombuffer(Path(str(path) + ".rgba").read_bytes(), np.uint8).reshape(23, 37, 4)
    agree(files, read)


def test_qt_plugin(files, tmp_path):
    helper = _found("ZEL_QT_PIXELS", BUILD / "python" / "zel_qt_pixels")
    if not helper:
        pytest.skip("no Qt plug-in built (Qt 6 not found)")
    env = dict(os.environ)
    env.setdefault("QT_PLUGIN_PATH", str(BUILD / "viewers" / "qt" / "plugins"))

    def read(path):
        out = tmp_path / (path.name + ".qt")
        r = subprocess.run([str(helper), str(path), str(out)], capture_output=True, text=True,
                           timeout=60, env=env)
        assert r.returncode == 0, r.stderr
        head, body = out.read_bytes().split(b"\n", 1)
        w, h = map(int, head.split())
        return np.frombuffer(body, np.uint8).reshape(h, w, 4)
    agree(files, read, already_premultiplied=True)


PIXBUF = r"""
import sys
import gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
for name in sys.argv[1:]:
    p = GdkPixbuf.Pixbuf.new_from_file(name)
    n, stride, w, h = p.get_n_channels(), p.get_rowstride(), p.get_width(), p.get_height()
    data = p.get_pixels()
    with open(name + ".pixbuf", "wb") as f:
        f.write(f"{w} {h} {n}\n".encode())
        for y in range(h):
            f.write(data[y * stride:y * stride + w * n])
"""


def test_gdk_pixbuf_loader(files, tmp_path):
    loader = _found("ZEL_PIXBUF_LOADER",
                    BUILD / "viewers" / "gdk-pixbuf" / "loaders" / "libpixbufloader-zel.so")
    if not loader:
        pytest.skip("no gdk-pixbuf loader built")
    try:
        query = subprocess.run(["pkg-config", "--variable=gdk_pixbuf_query_loaders",
                                "gdk-pixbuf-2.0"], capture_output=True, text=True).stdout.strip()
    except OSError:
        query = ""
    probe = subprocess.run([sys.executable, "-c", "import gi; gi.require_version('GdkPixbuf', "
                            "'2.0'); from gi.repository import GdkPixbuf"], capture_output=True)
    mime = shutil.which("update-mime-database")
    if not query or not Path(query).exists() or probe.returncode or not mime:
        pytest.skip("no gdk-pixbuf-query-loaders, update-mime-database or GdkPixbuf for Python")
    cache = tmp_path / "loaders.cache"
    r = subprocess.run([query, str(loader)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    cache.write_text(r.stdout)
    # gdk-pixbuf tells formats by their MIME type: ours, in a database of the test's own.
    packages = tmp_path / "share" / "mime" / "packages"
    packages.mkdir(parents=True)
    shutil.copy(ROOT / "viewers" / "mime" / "zel.xml", packages)
    subprocess.run([mime, str(packages.parent)], check=True, capture_output=True, timeout=60)
    env = {**os.environ, "GDK_PIXBUF_MODULE_FILE": str(cache),
           "XDG_DATA_DIRS": f"{tmp_path / 'share'}:/usr/share"}
    paths = [str(p) for p, _ in files.values()]
    r = subprocess.run([sys.executable, "-c", PIXBUF, *paths], capture_output=True, text=True,
                       timeout=120, env=env)
    assert r.returncode == 0, r.stderr

    def read(path):
        head, body = Path(str(path) + ".pixbuf").read_bytes().split(b"\n", 1)
        w, h, n = map(int, head.split())
        a = np.frombuffer(body, np.uint8).reshape(h, w, n)
        return a if n == 4 else np.concatenate([a, np.full((h, w, 1), 255, np.uint8)], axis=2)
    agree(files, read)
