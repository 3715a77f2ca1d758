"""Sizes as the zel converter reads them: 20000, 100k, 1.5M, 64Ki."""

import math
import re

_UNITS = {"": 1, "k": 1000, "m": 1000**2, "g": 1000**3,
          "ki": 1024, "mi": 1024**2, "gi": 1024**3}
_SIZE = re.compile(r"\s*([0-9]+(?:\.[0-9]*)?|\.[0-9]+)\s*([kKmMgG]i?)?\s*[bB]?\s*")


def parse_size(text):
    """A size in bytes from an int or a text with an optional suffix
    (k = 1000, M = 1000^2, G = 1000^3; Ki, Mi, Gi powers of 1024).  The whole
    text must parse and give a whole number of 1 or more bytes."""
    if isinstance(text, int) and not isinstance(text, bool):
        value = text
    else:
        m = _SIZE.fullmatch(str(text))
        if not m:
            raise ValueError(f"a size in bytes expected (e.g. 20000, 100k, 1.5M), not {text!r}")
        unit = _UNITS[(m.group(2) or "").lower()]
        number = float(m.group(1)) * unit
        if number != math.floor(number) or number > 2**62:
            raise ValueError(f"{text!r} is not a whole number of bytes")
        value = int(number)
    if value < 1:
        raise ValueError(f"a size of 1 byte or more expected, not {text!r}")
    return value
