"""A ZEL decoder written from docs/format.md alone, section by section, in
plain Python. It is slow and meant to be read; the test beside it holds the
document to the library by decoding the same streams with both.

    format_decoder.py file.zel out.pnm [max_bits [reduction]]
"""
import sys


class Bits:
    """Section 1: fields MSB first; bits past the end (or the limit) read as 0."""

    def __init__(self, data, limit=None):
        self.data = data
        self.pos = 0
        self.limit = len(data) * 8 if limit is None else min(limit, len(data) * 8)

    def bit(self):
        p = self.pos
        self.pos += 1
        if p >= self.limit:
            return 0
        return (self.data[p >> 3] >> (7 - (p & 7))) & 1

    def read(self, n):
        v = 0
        for _ in range(n):
            v = (v << 1) | self.bit()
        return v


def bitlen(x):
    return x.bit_length()


def s16(v):
    """Stored values keep their low 16 bits (section 7)."""
    v &= 0xFFFF
    return v - 0x10000 if v >= 0x8000 else v


def trunc_div(a, b):
    q = abs(a) // b
    return q if a >= 0 else -q


def read_header(bits):
    """Sections 2 and 3."""
    colour = bits.read(1)
    if bits.read(24) != 0x3D7A3D:
        raise ValueError("not a ZEL stream")
    if bits.read(4) != 1 or bits.read(4) != 1:
        raise ValueError("unknown format numbers")
    sized = bits.read(1)
    if sized:
        w = bits.read(16) + 1
        h = bits.read(16) + 1
    channels = bits.read(4) + 1
    pw = 1 << bits.read(4)
    ph = 1 << bits.read(4)
    if not sized:
        w, h = pw, ph
    blocks = bits.read(4) + 1
    v = bits.read(5)
    if v == 0:
        raise ValueError("lowest band count 0")
    ll = 1 << (v - 1)
    levels = max(bitlen(min(pw, ph)) - 2, 0)
    if blocks > levels + 1 or ll != (pw >> levels) * (ph >> levels) or w > pw or h > ph:
        raise ValueError("inconsistent header")
    return dict(colour=colour, w=w, h=h, channels=channels, pw=pw, ph=ph,
                blocks=blocks, ll=ll, levels=levels)


def zorder(i, gw, gh):
    """Section 5, grid order."""
    bw, bh = bitlen(gw) - 1, bitlen(gh) - 1
    x = y = xb = yb = 0
    k = bw + bh - 1

    def take():
        nonlocal k
        b = (i >> k) & 1
        k -= 1
        return b

    if bh >= bw:
        for _ in range(bh):
            y = (y << 1) | take(); yb += 1
            if xb < bw:
                x = (x << 1) | take(); xb += 1
    else:
        for _ in range(bw):
            x = (x << 1) | take(); xb += 1
            if yb < bh:
                y = (y << 1) | take(); yb += 1
    return x, y


def level_list(pw, ph, w, h, q):
    """Section 5, the list of level q of the full plane, as (x, y) points;
    returns (points, inside count)."""
    gw, gh = pw >> q, ph >> q
    ex = gw - ((pw - w) >> q)
    ey = gh - ((ph - h) >> q)
    inside = []
    for i in range(gw * gh):
        x, y = zorder(i, gw, gh)
        if x <= ex and y <= ey:
            inside.append((x, y))
    rest = []
    for y in range(min(gh, ey + 1)):
        rest.extend((x, y) for x in range(ex + 1, gw))
    for y in range(ey + 1, gh):
        rest.extend((x, y) for x in range(gw))
    return inside + rest, len(inside)


def decode_block(bits, n):
    """Section 6: a block of n values."""
    if n == 0:
        return [0] * 0
    planes = bits.read(4)
    if planes == 0:
        return [0] * n
    a = bits.read(4)
    mag = [0] * n
    neg = [0] * n
    sig = [False] * n
    k = 0
    u = n
    for _ in range(planes):
        j = 0
        v = u
        s = 0
        while v > 0:
            if bits.bit():
                val = bits.read(k + 1)
                g, sign = val >> 1, val & 1
                q = min(g + 1, v)
                v -= q
                u -= 1
                s += q
                k = max(k - 1, 0)
                while s > 0:
                    if sig[j]:
                        mag[j] = 2 * mag[j] + bits.bit()
                    else:
                        s -= 1
                        if s == 0:
                            sig[j] = True
                            mag[j] = 1
                            neg[j] = sign
                    j += 1
            else:
                s += 1 << k
                v -= 1 << k
                if v < 0:
                    k = max(k - 1, 0)
                    break
                k = min(k + 1, 30)
        while j < n:
            if sig[j]:
                mag[j] = 2 * mag[j] + bits.bit()
            j += 1
    out = []
    for m, sgn in zip(mag, neg):
        if a > 0 and m:
            m = m * (1 << a) + (1 << (a - 1))
        out.append(-m if sgn else m)
    return out


def inverse_pass(line):
    """Section 7: the inverse lifting of one row or column."""
    x = list(line)
    p = len(x) // 2
    for j in range(p):
        left = x[2 * j - 1] if j > 0 else x[1]
        x[2 * j] = s16(x[2 * j] - trunc_div(left + x[2 * j + 1], 4))
    for j in range(p):
        right = x[2 * j + 2] if j < p - 1 else x[2 * p - 2]
        x[2 * j + 1] = s16(x[2 * j + 1] + trunc_div(x[2 * j] + right, 2))
    return x


def inverse_transform(plane, pw, ph, levels):
    for k in range(levels - 1, -1, -1):
        t = 1 << k
        for c in range(0, pw, t):
            col = inverse_pass([plane[r * pw + c] for r in range(0, ph, t)])
            for i, r in enumerate(range(0, ph, t)):
                plane[r * pw + c] = col[i]
        for r in range(0, ph, t):
            row = inverse_pass([plane[r * pw + c] for c in range(0, pw, t)])
            for i, c in enumerate(range(0, pw, t)):
                plane[r * pw + c] = row[i]


def ycbcr_to_rgb(y, cb, cr):
    """Section 8."""
    r = y + ((91881 * cr + 32768) >> 16)
    g = y + ((-46802 * cr - 22554 * cb + 32768) >> 16)
    b = y + ((116130 * cb + 32768) >> 16)
    return [min(max(s16(v), 0), 255) for v in (r, g, b)]


def decode(data, max_bits=None, reduction=0):
    """Returns (width, height, channels, interleaved pixel bytes)."""
    bits = Bits(data, max_bits)
    hd = read_header(bits)
    L = hd["levels"]
    a = 0 if L == 0 else min(max(reduction, 0), L - 1, hd["blocks"] - 1)
    pw, ph = hd["pw"] >> a, hd["ph"] >> a
    kept = L - a
    blocks = hd["blocks"] - a
    # Section 9: the lists of a reduced plane are those of levels n + a.
    lists = {}
    for n in range(1, kept + 1):
        lists[n] = level_list(hd["pw"], hd["ph"], hd["w"], hd["h"], n + a)
    planes = [[0] * (pw * ph) for _ in range(hd["channels"])]
    for b in range(blocks):
        for c in range(hd["channels"]):
            if kept == 0:
                values = decode_block(bits, hd["ll"])
                planes[c][:len(values)] = values
                continue
            if b == 0:
                points, _ = lists[kept]
                values = decode_block(bits, hd["ll"])
                step = 1 << kept
                for (x, y), v in zip(points, values):
                    planes[c][y * step * pw + x * step] = v
            else:
                n = kept + 1 - b
                points, inside = lists[n]
                values = decode_block(bits, 3 * inside)
                step, half = 1 << n, 1 << (n - 1)
                for i in range(inside):
                    x, y = points[i]
                    o = y * step * pw + x * step
                    planes[c][o + half] = values[3 * i]
                    planes[c][o + half * pw] = values[3 * i + 1]
                    planes[c][o + half * pw + half] = values[3 * i + 2]
    for c in range(hd["channels"]):
        inverse_transform(planes[c], pw, ph, kept)
    w, h = hd["w"] >> a, hd["h"] >> a
    out = bytearray()
    for y in range(h):
        for x in range(w):
            px = [planes[c][y * pw + x] for c in range(hd["channels"])]
            if hd["colour"] and hd["channels"] >= 3:
                px[0:3] = ycbcr_to_rgb(*px[0:3])
            out.extend(min(max(v, 0), 255) for v in px)
    return w, h, hd["channels"], bytes(out)


def main():
    data = open(sys.argv[1], "rb").read()
    max_bits = int(sys.argv[3]) if len(sys.argv) > 3 and int(sys.argv[3]) > 0 else None
    reduction = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    w, h, ch, px = decode(data, max_bits, reduction)
    with open(sys.argv[2], "wb") as f:
        if ch in (1, 3):
            f.write(b"P%d\n%d %d\n255\n" % (5 if ch == 1 else 6, w, h))
        else:
            f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\n%sENDHDR\n"
                    % (w, h, ch, b"TUPLTYPE RGB_ALPHA\n" if ch == 4 else b""))
        f.write(px)


if __name__ == "__main__":
    main()
