"""ZEL for Pillow: ``import zel.pillow`` registers the format.

    >>> import zel.pillow
    >>> from PIL import Image
    >>> im = Image.open("photo.zel")          # reads the header only
    >>> im.thumbnail((256, 256))              # decodes at a reduced size
    >>> im.save("copy.zel", quality=80)       # or size=20000, lossless=True, ...

Pictures of 1, 2, 3 and 4 channels open as L, LA, RGB and RGBA; of 5 to 16
channels, the first three as RGB (``info["channels"]`` says how many there
are; ``zel.decode`` reads them all).  A file that ends early opens as the
coarser picture it is, with ``info["complete"]`` False; one whose header has
planes larger than the picture needs is refused (OSError naming the reason).
``draft()`` and ``reduce()`` by powers of two decode at the reduced size.
``save`` takes the keywords of ``zel.encode`` (quality, size, bpp, bits, psnr,
mse, channel_psnr, channel_mse, lossless, ycbcr, approx, threads; default
quality 75) and writes L, LA, RGB and RGBA; 1, P,
PA and 16-bit grey (rounded to 8 bits) are converted first.  Pillow's own
limit (``Image.MAX_IMAGE_PIXELS``) guards against decompression bombs.
"""

from PIL import Image, ImageFile

from . import Error, _zel, decode, encode, info
from ._pictures import pixels_of

FORMAT = "ZEL"
MIME = "image/x-zel"
EXTENSION = ".zel"
_MODES = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}
_SAVE_OPTIONS = ("quality", "size", "bpp", "bits", "psnr", "mse", "channel_psnr", "channel_mse",
                 "lossless", "ycbcr", "approx", "threads")


def _accept(prefix):
    try:
        info(prefix)
        return True
    except Error as e:
        # A header cut short by the prefix Pillow reads is still one of ours.
        return e.status == 1


class ZelImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "ZEL progressive wavelet picture"

    def _open(self):
        head = self.fp.read(16)
        try:
            hdr = info(head)
        except Error as e:
            raise SyntaxError(f"not a ZEL picture ({e})") from None
        try:
            # Ours but refused (not SyntaxError, which would hide the reason):
            # such planes can cost thousands of times the picture.
            _zel.check_planes(head)
        except Error as e:
            name = self.filename or getattr(self.fp, "name", None) or "ZEL picture"
            raise OSError(f"{name}: {e}") from e
        self.zel_info = hdr
        mode = _MODES.get(hdr.channels, "RGB")
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode  # Pillow 10.1 and later
        else:
            self.mode = mode
        self.info["channels"] = hdr.channels
        # Whether the file is whole: a cut one still opens, as the coarser picture it is.
        self.fp.seek(0)
        self.info["complete"] = info(self.fp.read()).complete
        self._size = (hdr.width, hdr.height)
        self._reduction = 0
        self.tile = [("zel", (0, 0) + self.size, 0, (0,))]

    def _reduced(self, reduction):
        """The reduction the decoder will apply and the size it gives."""
        most = max(self.zel_info.levels - 1, 0)
        a = min(max(reduction, 0), most)
        return a, (self.zel_info.width >> a, self.zel_info.height >> a)

    def draft(self, mode, size):
        if not self.tile or self.tile[0][0] != "zel" or size is None:
            return None
        # The largest reduction that stays at least as large as asked.
        a = 0
        while True:
            b, s = self._reduced(a + 1)
            if b == a or s[0] < size[0] or s[1] < size[1]:
                break
            a = b
        if a == self._reduction:
            return None
        self._reduction, self._size = self._reduced(a)
        self.tile = [("zel", (0, 0) + self.size, 0, (a,))]
        return self.mode, (0, 0) + self.size

    def reduce(self, factor, box=None):
        f = factor if isinstance(factor, (list, tuple)) else (factor, factor)
        loadable = self.tile and self.tile[0][0] == "zel" and self._reduction == 0
        if (box is None and loadable and f[0] == f[1] and isinstance(f[0], int) and f[0] > 1
                and f[0] & (f[0] - 1) == 0):
            want = f[0].bit_length() - 1
            a, _ = self._reduced(want)
            self.fp.seek(0)
            im = Image.fromarray(_shown(decode(self.fp.read(), reduction=a, max_pixels=None)),
                                 self.mode)
            return im.reduce(1 << (want - a)) if want > a else im
        return super().reduce(factor, box)


def _shown(pixels):
    """Five channels or more show their first three as RGB."""
    return pixels[:, :, :3] if pixels.ndim == 3 and pixels.shape[2] > 4 else pixels


class ZelDecoder(ImageFile.PyDecoder):
    _pulls_fd = True

    def decode(self, buffer):
        self.fd.seek(0)
        data = self.fd.read()
        try:
            # Image.open has applied Pillow's own bomb limit to the size.
            pixels = _shown(decode(data, reduction=self.args[0], max_pixels=None))
        except Error as e:
            name = getattr(self.fd, "name", None) or "ZEL picture"
            raise OSError(f"{name}: {e}") from e
        self.set_as_raw(pixels.tobytes())
        return -1, 0


def _save(im, fp, filename):
    options = {k: v for k, v in im.encoderinfo.items() if k in _SAVE_OPTIONS}
    try:
        pixels = pixels_of(im)
    except ValueError as e:
        raise OSError(f"cannot write mode {im.mode} as ZEL ({e}; L, LA, RGB and RGBA can be "
                      "written, zel.encode takes any 1..16 channels)") from None
    try:
        data = encode(pixels, **options)
    except Error as e:
        raise OSError(f"{filename}: {e}") from e
    fp.write(data)


Image.register_open(FORMAT, ZelImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, EXTENSION)
Image.register_mime(FORMAT, MIME)
Image.register_decoder("zel", ZelDecoder)
