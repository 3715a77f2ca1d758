"""One reading of the channels in every front end built here: the same 1..5
channel files through Pillow, decodeZel in Node, the Qt image plug-in and the
gdk-pixbuf loader give the pixels of zel.decode shown as 1 grey, 2 grey +
alpha, 3 RGB (YCbCr turned back), 4 RGBA, 5 and more the first three as RGB.
And one plane rule: a header whose planes are larger than the picture needs is
refused by every front end with the same reason.  A front end that is not
built is skipped."""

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


def _with_real_size(stream, width, height):
    """The stream with the header's real size replaced (the planes kept)."""
    bits = "".join(f"{b:08b}" for b in stream)
    assert bits[33] == "1", "a header with the real size"
    bits = bits[:34] + f"{width - 1:016b}{height - 1:016b}" + bits[66:]
    return int(bits, 2).to_bytes(len(stream), "big")


@pytest.fixture(scope="module")
def loose(tmp_path_factory):
    """A file of 16 x 16 planes for 5 x 5 pixels (a valid 9 x 9 stream with the
    real size changed), which no encoder writes."""
    stream = zel.encode(synthetic(9, 9, 3, seed=9), bits=3000)
    path = tmp_path_factory.mktemp("planes") / "loose.zel"
    path.write_bytes(_with_real_size(stream, 5, 5))
    info = zel.info(path.read_bytes())  # inspection still reads it
    assert (info.width, info.padded_width) == (5, 16)
    return path


PLANES = "planes of 16 x 16 for a picture of 5 x 5"


def _python(path, out, request):
    with pytest.raises(zel.Error) as e:
        zel.decode(path.read_bytes())
    assert e.value.status == zel._zel.INVALID_STREAM
    return str(e.value)


def _python_incremental(path, out, request):
    d = zel.Decoder()
    with pytest.raises(zel.Error) as e:
        d.append(path.read_bytes())
    return str(e.value)


def _pillow(path, out, request):
    with pytest.raises(OSError) as e:
        with Image.open(path) as im:
            im.save(out)
    return str(e.value)


def _converter(path, out, request):
    converter = _found("ZEL_CONVERTER", BUILD / "zel" / "zel")
    if not converter:
        pytest.skip("no converter built")
    r = subprocess.run([str(converter), "decode", str(path), "-o", str(out)], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode != 0
    return r.stderr


def _node(path, out, request):
    node, wasm, web = _web()
    script = out.with_suffix(".mjs")
    script.write_text(
        f"import {{ decodeZel, loadZelDecoder }} from {(web / 'decode.js').as_uri()!r};\n"
        "import fs from 'node:fs';\n"
        "const bytes = fs.readFileSync(process.argv[2]);\n"
        "const said = [];\n"
        "try { await decodeZel(bytes); said.push('decodeZel read it'); }\n"
        "catch (e) { said.push(`decodeZel: ${e.message}`); }\n"
        "const stream = (await loadZelDecoder()).openStream();\n"
        "try { stream.append(bytes); said.push('a stream took it'); }\n"
        "catch (e) { said.push(`stream: ${e.message}`); } finally { stream.close(); }\n"
        "console.log(said.join('\\n'));\n")
    r = subprocess.run([node, str(script), str(path)], capture_output=True, text=True, timeout=120,
                       env={**_no_preload(), "ZEL_WASM_DIR": str(wasm)})
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 2 and all(PLANES in line for line in lines), r.stdout
    return r.stdout


def _qt(path, out, request):
    helper, env = _qt_helper()
    r = subprocess.run([str(helper), str(path), str(out)], capture_output=True, text=True,
                       timeout=60, env=env)
    assert r.returncode != 0
    return r.stderr


def _gdk_pixbuf(path, out, request):
    env = request.getfixturevalue("pixbuf_env")
    # The loader's outputs go beside the file it reads.
    path = Path(shutil.copy(path, out.parent / path.name))
    r = subprocess.run([sys.executable, "-c", PIXBUF, str(path)], capture_output=True, text=True,
                       timeout=120, env=env)
    assert r.returncode == 0, r.stderr
    error = Path(str(path) + ".error")
    assert not Path(str(path) + ".pixbuf").exists()
    return error.read_text() if error.exists() else "read"


# Front end -> (how it is run, whether it knows the file's name).
REFUSERS = {
    "python": (_python, False),
    "python incremental": (_python_incremental, False),
    "pillow": (_pillow, True),
    "converter": (_converter, True),
    "decodeZel and a stream in node": (_node, False),
    "qt": (_qt, True),
    "gdk-pixbuf": (_gdk_pixbuf, True),
}


@pytest.mark.parametrize("front_end", REFUSERS)
def test_larger_planes_are_refused_with_the_reason(front_end, loose, tmp_path, request):
    run, named = REFUSERS[front_end]
    out = tmp_path / "out.png"
    message = run(loose, out, request)
    assert not out.exists()
    assert PLANES in message, message
    if named:
        assert loose.name in message, message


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


def _no_preload():
    """The environment without LD_PRELOAD: Node runs none of our native code,
    so no sanitizer runtime is preloaded into it."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def _web():
    node = shutil.which("node")
    wasm = _found("ZEL_WASM_DIR", BUILD / "web" / "dist")
    web = _found("ZEL_WEB_DIR", ROOT / "web")
    if not node or not wasm or not (wasm / "zel-wasm.wasm").exists() or not web:
        pytest.skip("no node or no WebAssembly build (web/build.sh)")
    return node, wasm, web


def test_decodezel_in_node(files, tmp_path):
    node, wasm, web = _web()
    script = tmp_path / "read.mjs"
    script.write_text(
        f"import {{ decodeZel }} from {(web / 'decode.js').as_uri()!r};\n"
        "import fs from 'node:fs';\n"
        "for (const name of process.argv.slice(2)) {\n"
        "  const r = await decodeZel(fs.readFileSync(name));\n"
        "  fs.writeFileSync(name + '.rgba', r.imageData.data);\n"
        "}\n")
    paths = [str(p) for p, _ in files.values()]
    r = subprocess.run([node, str(script), *paths], capture_output=True, text=True, timeout=120,
                       env={**_no_preload(), "ZEL_WASM_DIR": str(wasm)})
    assert r.returncode == 0, r.stderr

    def read(path):
        return np.frombuffer(Path(str(path) + ".rgba").read_bytes(), np.uint8).reshape(23, 37, 4)
    agree(files, read)


def _qt_helper():
    helper = _found("ZEL_QT_PIXELS", BUILD / "python" / "zel_qt_pixels")
    if not helper:
        pytest.skip("no Qt plug-in built (Qt 6 not found)")
    env = dict(os.environ)
    env.setdefault("QT_PLUGIN_PATH", str(BUILD / "viewers" / "qt" / "plugins"))
    return helper, env


def test_qt_plugin(files, tmp_path):
    helper, env = _qt_helper()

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
from gi.repository import GLib
for name in sys.argv[1:]:
    try:
        p = GdkPixbuf.Pixbuf.new_from_file(name)
    except GLib.Error as e:
        with open(name + ".error", "w") as f:
            f.write(e.message)
        continue
    n, stride, w, h = p.get_n_channels(), p.get_rowstride(), p.get_width(), p.get_height()
    data = p.get_pixels()
    with open(name + ".pixbuf", "wb") as f:
        f.write(f"{w} {h} {n}\n".encode())
        for y in range(h):
            f.write(data[y * stride:y * stride + w * n])
"""


@pytest.fixture(scope="module")
def pixbuf_env(tmp_path_factory):
    """An environment in which gdk-pixbuf finds our loader and MIME type."""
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
    folder = tmp_path_factory.mktemp("pixbuf")
    cache = folder / "loaders.cache"
    r = subprocess.run([query, str(loader)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    cache.write_text(r.stdout)
    # gdk-pixbuf tells formats by their MIME type: ours, in a database of the test's own.
    packages = folder / "share" / "mime" / "packages"
    packages.mkdir(parents=True)
    shutil.copy(ROOT / "viewers" / "mime" / "zel.xml", packages)
    subprocess.run([mime, str(packages.parent)], check=True, capture_output=True, timeout=60)
    return {**os.environ, "GDK_PIXBUF_MODULE_FILE": str(cache),
            "XDG_DATA_DIRS": f"{folder / 'share'}:/usr/share"}


def test_gdk_pixbuf_loader(files, pixbuf_env):
    paths = [str(p) for p, _ in files.values()]
    r = subprocess.run([sys.executable, "-c", PIXBUF, *paths], capture_output=True, text=True,
                       timeout=120, env=pixbuf_env)
    assert r.returncode == 0, r.stderr

    def read(path):
        head, body = Path(str(path) + ".pixbuf").read_bytes().split(b"\n", 1)
        w, h, n = map(int, head.split())
        a = np.frombuffer(body, np.uint8).reshape(h, w, n)
        return a if n == 4 else np.concatenate([a, np.full((h, w, 1), 255, np.uint8)], axis=2)
    agree(files, read)
