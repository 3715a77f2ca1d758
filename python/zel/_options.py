"""Sizes as every ZEL front end reads them: 20000, 20k, 1.5M, 20KiB, 20 kB."""

import re

# Decimal k and M, binary KiB and MiB.  Lower-case m (milli) and b (bits), and
# units without a fixed meaning (KB, Ki), are refused rather than guessed at.
_UNITS = {"": 1, "k": 1000, "K": 1000, "kB": 1000, "KiB": 1024,
          "M": 1000**2, "MB": 1000**2, "MiB": 1024**2}
_SIZE = re.compile(r"([0-9]+)(?:\.([0-9]+))?(?: ?([A-Za-z]+))?")
_LARGEST = 2**63 - 1


def parse_size(text):
    """A size in bytes from an int or a text: a whole or decimal number, an
    optional space and a unit (k, K, kB: 1000; KiB: 1024; M, MB: 10^6;
    MiB: 2^20), such as 20000, 20k, 1.5M, 20KiB or "20 kB".  The result must
    be a whole number of bytes below 2^63; ValueError otherwise, TypeError for
    what is neither an int nor a text."""
    if isinstance(text, bool) or not isinstance(text, (int, str)):
        raise TypeError(f"a size in bytes expected (an int or a text such as '20k'), not {text!r}")
    if isinstance(text, int):
        value = text
    else:
        m = _SIZE.fullmatch(text)
        if not m or (m.group(3) or "") not in _UNITS:
            raise ValueError(f"a size in bytes expected (e.g. 20000, 20k, 1.5M, 20KiB), "
                             f"not {text!r}")
        fraction = m.group(2) or ""
        # Exact arithmetic: 1.0001k is not a whole number of bytes, and a float would hide it.
        value, rest = divmod(int(m.group(1) + fraction) * _UNITS[m.group(3) or ""],
                             10 ** len(fraction))
        if rest:
            raise ValueError(f"{text!r} is not a whole number of bytes")
    if value < 0:
        raise ValueError(f"a size of 0 bytes or more expected, not {text!r}")
    if value > _LARGEST:
        raise ValueError(f"{text!r} is too large a size")
    return value
