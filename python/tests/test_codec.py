"""zel.encode / decode / info / Decoder against zeltool and the promises of
their documentation."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import zel
from conftest import SIZE_CASES, bomb_header, psnr_of, real_picture, synthetic

# (shape, zel.encode keywords, zeltool settings)
AGAINST_ZELTOOL = [
    ((48, 64, 1), dict(lossless=True), dict()),
    ((61, 97, 1), dict(bits=3000), dict(bits=3000)),
    ((128, 128, 3), dict(bits=20000), dict(bits=20000, ycbcr=True)),
    ((50, 80, 3), dict(channel_psnr=34), dict(psnr=34.0, ycbcr=True)),
    ((50, 80, 3), dict(channel_mse=30, ycbcr=False), dict(mse=30.0)),
    ((64, 64, 4), dict(bits=15000, approx=True), dict(bits=15000, approx=True, ycbcr=True)),
    ((30, 40, 5), dict(channel_psnr=31.5), dict(psnr=31.5)),
    ((33, 70, 3), dict(lossless=True), dict()),
    ((16, 16, 16), dict(bits=4000), dict(bits=4000)),
]


@pytest.mark.parametrize("shape,options,tool", AGAINST_ZELTOOL,
                         ids=[f"{s[1]}x{s[0]}x{s[2]}-{'-'.join(o)}" for s, o, _ in AGAINST_ZELTOOL])
def test_streams_and_pixels_equal_zeltool(zeltool, shape, options, tool):
    pic = synthetic(*shape) if shape[2] > 1 else synthetic(shape[0], shape[1], 1)
    stream = zel.encode(pic, effort=0, **options)
    assert stream == zeltool.encode(pic, **tool)
    assert zel.info(stream).ycbcr == bool(tool.get("ycbcr"))
    total = len(stream) * 8
    for bits in (None, total // 3, total // 17 + 61):
        for reduction in (0, 1, 3):
            ours = zel.decode(stream, bits=bits, reduction=reduction)
            theirs = zeltool.decode(stream, bits=bits or 0, reduction=reduction)
            np.testing.assert_array_equal(ours, theirs, err_msg=f"bits {bits}, reduction {reduction}")
    if options.get("lossless"):
        np.testing.assert_array_equal(zel.decode(stream), pic)


def test_threads_give_the_same_stream(zeltool):
    pic = synthetic(96, 72, 4)
    one = zel.encode(pic, bits=30000)
    assert zel.encode(pic, bits=30000, threads=4) == one
    assert zel.encode(pic, bits=30000, threads=99) == one


# ---------------------------------------------------------------- rates


@pytest.mark.parametrize("shape", [(128, 128, 3), (77, 131, 1), (64, 48, 4)])
@pytest.mark.parametrize("size", [300, 2000, "3k", "4KiB"])
def test_size_is_never_exceeded(shape, size):
    pic = synthetic(*shape) if shape[2] > 1 else synthetic(shape[0], shape[1], 1)
    limit = zel.parse_size(size)
    stream = zel.encode(pic, size=size)
    assert len(stream) <= limit
    assert len(stream) > limit * 0.9  # and the room is used


def test_bpp_counts_all_channels_together():
    pic = synthetic(100, 120, 3)
    stream = zel.encode(pic, bpp=0.75)
    assert len(stream) <= int(0.75 * 100 * 120 / 8)
    assert len(stream) == len(zel.encode(pic, size=int(0.75 * 100 * 120 / 8)))


@pytest.mark.parametrize("name,mode,target", [
    ("astronaut_512x512.png", "RGB", 40.0),
    ("seeding_640x480.png", "RGB", 33.0),
    ("text_512x512_grey.png", "L", 36.0),
    ("astronaut_512x512.png", "RGBA", 38.0),
])
def test_psnr_is_met_on_the_picture_returned(name, mode, target):
    pic = real_picture(name, "RGB" if mode == "RGBA" else mode)
    if mode == "RGBA":
        pic = np.dstack([pic, synthetic(pic.shape[0], pic.shape[1], 1)])
    stream = zel.encode(pic, psnr=target)
    back = zel.decode(stream)
    # With alpha the promise is the colour's, alpha coded at least as well.
    got = psnr_of(pic[..., :3], back[..., :3]) if mode == "RGBA" else psnr_of(pic, back)
    assert target <= got < target + 0.6
    if mode == "RGBA":
        assert psnr_of(pic[..., 3:], back[..., 3:]) >= target
    # The per-channel target as coded misses the promise in RGB.
    if mode == "RGB":
        assert psnr_of(pic, zel.decode(zel.encode(pic, channel_psnr=target))) < target


def test_mse():
    pic = synthetic(128, 96, 3)
    for goal in (4.0, 25.0):
        m = np.mean((zel.decode(zel.encode(pic, mse=goal)).astype(float) - pic) ** 2)
        assert goal * 0.8 < m <= goal


def test_quality_is_the_librarys_psnr_curve_and_75_the_default():
    pic = synthetic(96, 128, 3)
    assert zel.DEFAULT_QUALITY == 75 and zel.quality_psnr(75) == 40
    assert zel.encode(pic) == zel.encode(pic, quality=75) == zel.encode(pic, psnr=40)
    sizes = []
    for q in (20, 60, 90):
        stream = zel.encode(pic, quality=q)
        assert stream == zel.encode(pic, psnr=10 + 0.4 * q)
        assert psnr_of(pic, zel.decode(stream)) >= zel.quality_psnr(q)
        sizes.append(len(stream))
    assert sizes == sorted(sizes)
    assert zel.quality_psnr(100) == float("inf")
    lossless = zel.encode(pic, quality=100)
    assert lossless == zel.encode(pic, lossless=True)
    np.testing.assert_array_equal(zel.decode(lossless), pic)


def test_lossless_turns_colour_off_and_is_exact():
    pic = synthetic(40, 60, 3)
    for stream in (zel.encode(pic, lossless=True), zel.encode(pic, psnr=float("inf")),
                   zel.encode(pic, mse=0)):
        assert not zel.info(stream).ycbcr
        np.testing.assert_array_equal(zel.decode(stream), pic)


@pytest.mark.parametrize("channels,ycbcr,expected", [
    (3, None, True), (4, None, True), (5, None, False), (1, None, False),
    (3, False, False), (5, True, True),
])
def test_colour_flag(channels, ycbcr, expected):
    pic = synthetic(32, 32, channels) if channels > 1 else synthetic(32, 32, 1)
    assert zel.info(zel.encode(pic, bits=2000, ycbcr=ycbcr)).ycbcr == expected


# ---------------------------------------------------------------- layouts

def test_any_memory_layout_codes_as_its_packed_copy():
    base = synthetic(90, 120, 3)
    big = np.zeros((200, 300, 5), np.uint8)
    big[50:140, 60:180, 1:4] = base
    views = {
        "rows apart": big[50:140, 60:180, 1:4],
        "columns apart": np.repeat(base, 2, axis=1)[:, ::2],
        "negative strides": base[::-1, ::-1][::-1, ::-1],
        "flipped": base[::-1, :, ::-1],
        "fortran": np.asfortranarray(base),
        "transposed": np.ascontiguousarray(base.transpose(1, 0, 2)).transpose(1, 0, 2),
        "grey column": big[50:140, 60:180, 2],
    }
    for name, view in views.items():
        before = view.copy()
        expected = zel.encode(np.ascontiguousarray(view), bits=20000)
        assert zel.encode(view, bits=20000) == expected, name
        np.testing.assert_array_equal(view, before)


def test_decoded_arrays_own_their_pixels():
    pic = synthetic(20, 30, 3)
    out = zel.decode(zel.encode(pic, lossless=True))
    assert out.shape == (20, 30, 3) and out.dtype == np.uint8 and out.flags.c_contiguous
    out[:] = 0  # writable, and freed with the array
    del out
    grey = zel.decode(zel.encode(pic[:, :, 0], lossless=True))
    assert grey.shape == (20, 30)


# ---------------------------------------------------------------- errors

GOOD = synthetic(16, 16, 3)


@pytest.mark.parametrize("array,options,error,words", [
    (GOOD.astype(np.float64), {}, TypeError, "uint8"),
    (GOOD.astype(bool), {}, TypeError, "uint8"),
    ([[1, 2], [3, 4]], {}, TypeError, "uint8"),
    ("picture", {}, TypeError, "uint8"),
    (np.zeros(16, np.uint8), {}, ValueError, "H x W"),
    (np.zeros((2, 2, 2, 2), np.uint8), {}, ValueError, "H x W"),
    (np.zeros((4, 4, 17), np.uint8), {}, ValueError, "17 channels"),
    (np.zeros((4, 4, 0), np.uint8), {}, ValueError, "0 channels"),
    (np.zeros((0, 4), np.uint8), {}, ValueError, "pixels"),
    (np.zeros((1, 32769), np.uint8), {}, ValueError, "32768"),
    (GOOD, dict(size=100, psnr=30), ValueError, "choose one"),
    (GOOD, dict(quality=80, size=100), ValueError, "choose one"),
    (GOOD, dict(quality=0), ValueError, "quality"),
    (GOOD, dict(quality=101), ValueError, "quality"),
    (GOOD, dict(quality=80.0), TypeError, "quality"),
    (GOOD, dict(quality="80"), TypeError, "quality"),
    (GOOD, dict(quality=True), TypeError, "quality"),
    (GOOD, dict(quality=100, ycbcr=True), ValueError, "lossless"),
    (GOOD, dict(lossless=True, bits=10), ValueError, "choose one"),
    (GOOD, dict(size=0), ValueError, "size"),
    (GOOD, dict(size="100x"), ValueError, "size"),
    (GOOD, dict(size=1.5), TypeError, "size"),
    (GOOD, dict(bits="many"), TypeError, "bits"),
    (GOOD, dict(bpp=-1), ValueError, "bpp"),
    (GOOD, dict(psnr=0), ValueError, "psnr"),
    (GOOD, dict(mse=float("nan")), ValueError, "mse"),
    (GOOD, dict(channel_psnr=[30, 31]), ValueError, "2 values"),
    (GOOD, dict(channel_mse=[0, 1, 1]), ValueError, "channel_mse"),
    (GOOD[:, :, :2], dict(ycbcr=True), ValueError, "3 channels"),
    (GOOD, dict(ycbcr=True, lossless=True), ValueError, "lossless"),
    (GOOD, dict(threads=0), ValueError, "threads"),
])
def test_bad_arguments_raise(array, options, error, words):
    with pytest.raises(error, match=words):
        zel.encode(array, **options)


def test_targets_no_coding_meets_are_zel_errors():
    with pytest.raises(zel.Error) as e:
        zel.encode(synthetic(64, 64, 3), size=5)
    assert e.value.status == zel._zel.CANNOT_MEET_TARGET
    assert str(e.value)  # the library's status text


def test_bad_streams_raise_zel_error():
    stream = zel.encode(GOOD, bits=1500)
    with pytest.raises(zel.Error, match="header") as e:
        zel.decode(stream[:3])
    assert e.value.status == zel._zel.NEED_MORE_DATA
    for bad in (b"", b"\xff" * 40, b"PNG\r\n" * 8):
        with pytest.raises(zel.Error):
            zel.decode(bad)
        with pytest.raises(zel.Error):
            zel.info(bad)
    with pytest.raises(TypeError):
        zel.decode("not bytes")
    with pytest.raises(ValueError):
        zel.decode(stream, bits=0)
    with pytest.raises(ValueError):
        zel.decode(stream, reduction=-1)


def test_garbage_never_crashes():
    rng = np.random.default_rng(7)
    stream = bytearray(zel.encode(synthetic(40, 50, 3), bits=8000))
    for trial in range(300):
        data = bytearray(stream)
        for _ in range(1 + trial % 5):
            data[rng.integers(len(data))] = rng.integers(256)
        data = bytes(data[:rng.integers(1, len(data) + 1)])
        try:
            out = zel.decode(data, reduction=int(trial % 3))
            assert out.dtype == np.uint8
        except zel.Error:
            pass


def test_max_pixels_counts_the_samples_returned():
    stream = zel.encode(synthetic(100, 70, 3), bits=5000)
    assert zel.decode(stream, max_pixels=70 * 100 * 3).shape == (100, 70, 3)
    with pytest.raises(zel.Error, match=r"70 x 100 x 3 = 21000 samples .*max_pixels=20999") as e:
        zel.decode(stream, max_pixels=70 * 100 * 3 - 1)
    assert e.value.status == zel._zel.TOO_LARGE
    small = zel.decode(stream, reduction=2, max_pixels=(70 >> 2) * (100 >> 2) * 3)
    assert small.shape == (100 >> 2, 70 >> 2, 3)
    dec = zel.Decoder(max_pixels=10)
    dec.append(stream)
    assert dec.info.width == 70
    with pytest.raises(zel.Error, match="max_pixels"):
        dec.picture()


BOMB = r"""
import resource, sys, zel
header = bytes.fromhex(sys.argv[1])
limit = None if sys.argv[2] == "none" else zel.DEFAULT_MAX_PIXELS
def vm():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024
room = vm() + 64 * 2**20
resource.setrlimit(resource.RLIMIT_AS, (room, room))
for run in ("decode", "decoder"):
    try:
        if run == "decode":
            zel.decode(header, max_pixels=limit)
        else:
            d = zel.Decoder(max_pixels=limit)
            d.append(header)
            d.picture()
        print(run, "decoded")
    except zel.Error as e:
        print(run, "refused:", e)
    except MemoryError:
        print(run, "out of memory")
"""


def test_a_bomb_header_is_refused_within_64_mib(tmp_path):
    """Seven bytes that promise 8192 x 8192 x 16 samples (a 1 GiB array)."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("an address-space limit and AddressSanitizer's shadow memory do not mix")
    header = bomb_header(16, 13, 13)
    assert len(header) == 7 and zel.info(header)[:3] == (8192, 8192, 16)
    run = [sys.executable, "-c", BOMB, header.hex()]
    r = subprocess.run(run + ["default"], capture_output=True, text=True, timeout=120)
    for what in ("decode", "decoder"):
        assert (f"{what} refused: a picture of 8192 x 8192 x 16 = 1073741824 samples is above "
                f"max_pixels={2**28}") in r.stdout, r.stdout + r.stderr
    # The same under the same limit without max_pixels: the cap is what saves it.
    r = subprocess.run(run + ["none"], capture_output=True, text=True, timeout=120)
    assert "decode out of memory" in r.stdout, r.stdout + r.stderr


# ---------------------------------------------------------------- arguments

@pytest.mark.parametrize("text,expected", [
    line.split("\t") for line in SIZE_CASES.read_text().splitlines()
    if line and not line.startswith("#")])
def test_the_shared_size_table(text, expected):
    if expected == "error":
        with pytest.raises(ValueError):
            zel.parse_size(text)
    else:
        assert zel.parse_size(text) == int(expected)


def test_non_contiguous_bytes_read_as_their_copy():
    stream = zel.encode(synthetic(24, 40, 3), bits=3000)
    spread = np.zeros(2 * len(stream), np.uint8)
    spread[::2] = np.frombuffer(stream, np.uint8)
    view = memoryview(spread)[::2]
    assert not view.contiguous
    np.testing.assert_array_equal(zel.decode(view), zel.decode(stream))
    assert zel.info(view) == zel.info(stream)
    dec = zel.Decoder()
    dec.append(view)
    np.testing.assert_array_equal(dec.picture(), zel.decode(stream))


def test_every_bad_argument_is_a_documented_exception():
    """TypeError, ValueError or zel.Error; never BufferError, OverflowError,
    AttributeError or a crash."""
    stream = zel.encode(GOOD, bits=1500)
    released = memoryview(stream)
    released.release()
    calls = [
        lambda: zel.decode(released),
        lambda: zel.decode(np.zeros((4, 4), np.uint8)[:, ::2]),
        lambda: zel.decode(12),
        lambda: zel.decode(stream, bits=10**30),
        lambda: zel.decode(stream, max_pixels=10**30),
        lambda: zel.decode(stream, max_pixels=0),
        lambda: zel.decode(stream, max_pixels=1.5),
        lambda: zel.decode(stream, reduction=10**30),
        lambda: zel.info(None),
        lambda: zel.encode(GOOD, size=10**30),
        lambda: zel.encode(GOOD, bits=10**30),
        lambda: zel.encode(GOOD, psnr=10**400),
        lambda: zel.encode(GOOD, channel_psnr=object()),
        lambda: zel.encode(GOOD, threads=10**30),
        lambda: zel.Decoder(max_pixels=-1),
        lambda: zel.Decoder.__new__(zel.Decoder).append(stream),
        lambda: zel.Decoder.__new__(zel.Decoder).picture(),
        lambda: zel.Decoder.__new__(zel.Decoder).info,
        lambda: repr(zel.Decoder.__new__(zel.Decoder)),
        lambda: zel._zel.Decoder.__new__(zel._zel.Decoder).picture(),
        lambda: zel.Decoder().append("text"),
    ]
    for k, call in enumerate(calls):
        try:
            call()
        except (TypeError, ValueError, zel.Error):
            pass
        except BaseException as e:  # noqa: B036 (what the test is about)
            pytest.fail(f"call {k}: {type(e).__name__}: {e}")


def test_the_module_imports_in_a_subinterpreter():
    pytest.importorskip("_testcapi", reason="no _testcapi in this Python")
    # numpy loads into one interpreter per process: here only the subinterpreter's.
    code = ("import zel, numpy\n"
            "s = zel.encode(numpy.full((8, 8), 7, numpy.uint8), lossless=True)\n"
            "assert zel.decode(s).sum() == 7 * 64\n"
            "try:\n    zel.decode(b'x' * 9)\nexcept zel.Error:\n    pass\n"
            "else:\n    raise SystemExit(1)\n")
    script = f"import _testcapi, sys; sys.exit(_testcapi.run_in_subinterp({code!r}))"
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


def test_a_second_module_instance_has_state_of_its_own():
    import importlib.util
    spec = zel._zel.__spec__
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other is not zel._zel
    assert other.Error is not zel.Error and other.Decoder is not zel._zel.Decoder
    with pytest.raises(other.Error):
        other.decode(b"x" * 9, 0, 0, 0, 1)
    d = other.Decoder()
    d.append(zel.encode(GOOD, bits=1500))
    assert d.picture().shape == GOOD.shape


# ---------------------------------------------------------------- truncated and incremental

def test_every_prefix_is_a_coarser_picture():
    pic = synthetic(64, 80, 3)
    stream = zel.encode(pic, bits=30000)
    header = (zel.info(stream).header_bits + 7) // 8
    errors = []
    for n in range(header, len(stream) + 1, 97):
        prefix = zel.decode(stream[:n])
        np.testing.assert_array_equal(prefix, zel.decode(stream, bits=n * 8))
        errors.append(np.mean((prefix.astype(float) - pic) ** 2))
    assert errors[0] > errors[-1] * 4  # coarse to fine


def test_a_cut_file_is_visible_and_still_decodes():
    pic = synthetic(64, 80, 3)
    stream = zel.encode(pic, bits=30000)
    assert zel.info(stream).complete is True
    assert zel.info(stream + b"\0" * 5).complete is True
    for n in (len(stream) - 1, len(stream) // 2, 12):
        assert zel.info(stream[:n]).complete is False, n
        assert zel.decode(stream[:n]).shape == pic.shape


def test_decoder_in_pieces_equals_decode_of_the_prefix():
    stream = zel.encode(synthetic(50, 60, 4), bits=12000)
    dec = zel.Decoder(reduction=1)
    assert dec.info is None and dec.picture() is None
    seen = b""
    for start in range(0, len(stream), 173):
        piece = stream[start:start + 173]
        dec.append(piece)
        seen += piece
        got = dec.picture()
        if got is None:
            with pytest.raises(zel.Error):
                zel.info(seen)
            continue
        np.testing.assert_array_equal(got, zel.decode(seen, reduction=1))
    assert dec.size == len(stream)
    assert dec.info == zel.info(stream)._replace(complete=None)  # the header only
    bad = zel.Decoder()
    with pytest.raises(zel.Error):
        bad.append(b"\xff" * 32)


# ---------------------------------------------------------------- threads

def test_decode_threads_give_the_same_pixels():
    # Large enough for the library to start every thread asked for.
    stream = zel.encode(synthetic(600, 1100, 3, seed=7), bits=400000)
    one = zel.decode(stream)
    for t in (2, 3, 4, 8, 1000):
        np.testing.assert_array_equal(zel.decode(stream, threads=t), one)
    np.testing.assert_array_equal(zel.decode(stream, reduction=1, threads=4), zel.decode(stream, reduction=1))
    dec = zel.Decoder(threads=4)
    dec.append(stream[:len(stream) // 3])
    np.testing.assert_array_equal(dec.picture(), zel.decode(stream[:len(stream) // 3]))
    for bad, error in ((0, ValueError), (1.5, TypeError), (True, TypeError)):
        with pytest.raises(error, match="threads"):
            zel.decode(stream, threads=bad)
        with pytest.raises(error, match="threads"):
            zel.Decoder(threads=bad)


def test_threads_decoding_and_encoding_in_parallel_agree():
    pictures = [synthetic(96, 128, 3, seed=s) for s in range(6)]
    streams = [zel.encode(p, bits=40000) for p in pictures]
    expected = [zel.decode(s, reduction=r % 2) for r, s in enumerate(streams)]
    shared = zel.Decoder()
    shared.append(streams[0])
    results, failures = {}, []

    def work(k):
        try:
            for _ in range(5):
                i = k % len(streams)
                np.testing.assert_array_equal(zel.decode(streams[i], reduction=i % 2), expected[i])
                assert zel.encode(pictures[i], bits=40000) == streams[i]
                np.testing.assert_array_equal(shared.picture(), zel.decode(streams[0]))
            results[k] = True
        except BaseException as e:  # reported below, in the main thread
            failures.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures
    assert len(results) == 12
