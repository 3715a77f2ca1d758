"""The Pillow plug-in: lazy open, save with zel.encode's options, reduced
decoding for draft, reduce and thumbnail, truncated files."""

import io

import numpy as np
import pytest
from PIL import Image

import zel
import zel.pillow  # noqa: F401  (registers the format)
from conftest import synthetic


@pytest.fixture
def saved(tmp_path):
    def make(mode, shape=(120, 160), **options):
        c = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}[mode]
        pixels = synthetic(shape[0], shape[1], c) if c > 1 else synthetic(*shape, 1)
        path = tmp_path / f"pic_{mode}.zel"
        Image.fromarray(pixels, mode).save(path, **options)
        return path, pixels
    return make


@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA"])
def test_save_and_open_round_trip(saved, mode):
    path, pixels = saved(mode, lossless=True)
    assert path.read_bytes() == zel.encode(pixels, lossless=True)
    with Image.open(path) as im:
        assert (im.format, im.mode, im.size) == ("ZEL", mode, (160, 120))
        assert im.tile  # the header only, so far
        np.testing.assert_array_equal(np.asarray(im), pixels)
    assert Image.MIME["ZEL"] == "image/x-zel"
    assert Image.registered_extensions()[".zel"] == "ZEL"


def test_save_options_are_zel_encode_options(saved, tmp_path):
    path, pixels = saved("RGB")
    assert path.read_bytes() == zel.encode(pixels) == zel.encode(pixels, quality=75)
    path, pixels = saved("RGB", quality=80)
    assert path.read_bytes() == zel.encode(pixels, quality=80)
    path, pixels = saved("RGB", size=3000)
    assert path.read_bytes() == zel.encode(pixels, size=3000)
    path, pixels = saved("RGB", psnr=33)
    assert path.read_bytes() == zel.encode(pixels, psnr=33)
    # Modes with no ZEL layout of their own are converted, others refused.
    Image.fromarray(synthetic(20, 20, 1) > 100).save(tmp_path / "bits.zel", lossless=True)
    assert Image.open(tmp_path / "bits.zel").mode == "L"
    with pytest.raises(OSError, match="mode CMYK"):
        Image.new("CMYK", (8, 8)).save(tmp_path / "c.zel")
    with pytest.raises(ValueError, match="choose one"):
        Image.new("RGB", (8, 8)).save(tmp_path / "d.zel", size=100, psnr=30)


def test_draft_and_thumbnail_decode_reduced(saved):
    path, pixels = saved("RGB", shape=(256, 320), bits=60000)
    data = path.read_bytes()
    with Image.open(path) as im:
        mode, box = im.draft("RGB", (70, 60))
        assert im.size == (80, 64) and box == (0, 0, 80, 64)
        np.testing.assert_array_equal(np.asarray(im), zel.decode(data, reduction=2))
    with Image.open(path) as im:
        assert im.draft("RGB", (320, 256)) is None  # nothing smaller fits
    with Image.open(path) as im:
        im.thumbnail((40, 32))
        assert im.size == (40, 32)
        assert not im.tile


def test_reduce_uses_reduced_decoding(saved):
    path, pixels = saved("L", shape=(128, 96), bits=20000)
    data = path.read_bytes()
    with Image.open(path) as im:
        np.testing.assert_array_equal(np.asarray(im.reduce(4)), zel.decode(data, reduction=2))
    with Image.open(path) as im:
        assert im.reduce(3).size == (32, 43)  # not a power of two: Pillow's own


def test_truncated_file_opens_as_the_coarser_picture(saved, tmp_path):
    path, pixels = saved("RGB", bits=40000)
    data = path.read_bytes()
    for n in (len(data) // 10, len(data) // 2):
        cut = tmp_path / "cut.zel"
        cut.write_bytes(data[:n])
        with Image.open(cut) as im:
            assert im.size == (160, 120) and im.info["complete"] is False
            np.testing.assert_array_equal(np.asarray(im), zel.decode(data[:n]))
    with pytest.raises(Image.UnidentifiedImageError):
        Image.open(io.BytesIO(data[:4]))
    with Image.open(path) as im:
        assert im.info["complete"] is True


def test_five_channels_or_more_open_as_their_first_three(tmp_path):
    pixels = synthetic(16, 24, 6)
    path = tmp_path / "six.zel"
    path.write_bytes(zel.encode(pixels, lossless=True))
    with Image.open(path) as im:
        assert (im.mode, im.info["channels"]) == ("RGB", 6)
        np.testing.assert_array_equal(np.asarray(im), pixels[:, :, :3])


@pytest.mark.parametrize("mode,dtype,reduce", [
    ("I;16", np.uint16, True), ("I", np.int32, True), ("1", bool, False)])
def test_modes_without_a_zel_layout_are_converted_as_the_converter_does(tmp_path, mode, dtype,
                                                                         reduce):
    wide = (synthetic(20, 30, 1).astype(np.int64) * 257 + np.arange(30) * 5) % 65536
    samples = wide.astype(dtype) if dtype is not bool else wide > 30000
    im = Image.fromarray(samples) if mode != "I;16" else Image.fromarray(samples, "I;16")
    assert im.mode == mode
    im.save(tmp_path / "x.zel", lossless=True)
    back = zel.decode((tmp_path / "x.zel").read_bytes())
    expected = ((wide * 255 + 32895) >> 16) if reduce else np.where(samples, 255, 0)
    np.testing.assert_array_equal(back, expected.astype(np.uint8))


def test_a_broken_body_is_an_oserror_naming_the_file(saved, tmp_path):
    path, _ = saved("RGB", bits=20000)
    data = bytearray(path.read_bytes())
    # Damage after the header: either a picture (coarser, wrong) or an OSError, never a crash.
    for k in range(12, len(data), max(1, len(data) // 40)):
        bad = bytearray(data)
        bad[k] ^= 0xFF
        p = tmp_path / "bad.zel"
        p.write_bytes(bad)
        try:
            with Image.open(p) as im:
                im.load()
        except OSError as e:
            assert "bad.zel" in str(e)
