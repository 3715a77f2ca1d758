#!/usr/bin/env python3
"""Writes zel.magic, file(1)'s entry for ZEL files:

    python3 zel/install/make_magic.py > zel/install/zel.magic

A ZEL file has no byte-aligned field: a colour bit comes first, then the
24-bit "=z=" and two 4-bit format numbers, so the first 33 bits are fixed but
for the colour bit.  A power-of-two picture's sizes are 4-bit logarithms, one
line per value.  Other sizes are 16-bit fields at bit 34 (width - 1) and bit
50 (height - 1); magic has one operator per test and no shift, so each decimal
digit is printed by range tests on the word that holds the field, taken
modulo 10^(i+1) x 2^14 (the digit's place; the bits to the field's right
fall inside one range).
"""


def digits(out, level, offset, carry, width_mask):
    """Lines that print n = field + 1 in decimal, where the 32-bit word at
    `offset` is (carry + field) x 2^14 + low bits (carry: what lies left of
    the field, counted in units of the field)."""
    gt = ">" * level
    for count in range(1, 6):  # n has `count` digits
        lo, hi = 10 ** (count - 1), min(10 ** count - 1, 32768)
        inner = level + 1
        # the field itself, masked: (n - 1) x 2^14
        if lo > 1:
            out.append(f"{gt}{offset}\tubelong&{width_mask:#x}\t>{(lo - 1) * 16384 - 1}")
        else:
            out.append(f"{gt}{offset}\tubelong&{width_mask:#x}\tx")
        out.append(f"{'>' * inner}{offset}\tubelong&{width_mask:#x}\t<{hi * 16384}")
        for place in range(count - 1, -1, -1):
            m = 10 ** (place + 1)
            step = 10 ** place
            for d in range(10):
                a = (d * step + carry - 1) % m  # word value of n mod m = d * step
                b = ((d + 1) * step - 1 + carry - 1) % m
                ranges = [(a, b)] if a <= b else [(a, m - 1), (0, b)]
                text = f"{d}" if place == count - 1 else f"\\b{d}"
                for r0, r1 in ranges:
                    tests = []
                    if r0 > 0:
                        tests.append(f">{r0 * 16384 - 1}")
                    if r1 < m - 1:
                        tests.append(f"<{(r1 + 1) * 16384}")
                    if not tests:
                        tests = ["x"]
                    for k, t in enumerate(tests):
                        last = k == len(tests) - 1
                        out.append(f"{'>' * (inner + 1 + k)}{offset}\tubelong%{m * 16384}\t{t}"
                                   + (f"\t{text}" if last else ""))


def main():
    out = [
        "# ZEL progressive wavelet image (written by zel/install/make_magic.py)",
        "0\tubelong&0x7fffffff\t0x1ebd1e88",
        ">4\tubyte&0x80\t0x80\tZEL image data",
        "!:mime\timage/x-zel",
        "!:ext\tzel",
        # the size flag clear: padded size = real size, powers of two
        ">>4\tubyte&0x40\t0",
    ]
    for k in range(16):
        out.append(f">>>4\tubeshort&0x03c0\t{k << 6:#06x}\t\\b, {1 << k}")
    for k in range(16):
        out.append(f">>>4\tubeshort&0x003c\t{k << 2:#06x}\tx {1 << k}")
    for k in range(16):
        out.append(f">>>4\tubeshort&0x3c00\t{k << 10:#06x}\t\\b, {k + 1} channel{'s' if k else ''}")
    # the size flag set: width - 1 at bit 34, height - 1 at bit 50
    out.append(">>4\tubyte&0x40\t0x40\t\\b,")
    digits(out, 3, 4, 3 << 16, 0x3fffc000)  # the word at 4 starts with the two set bits 32, 33
    out.append(">>>4\tubyte\tx\tx")
    for low in range(4):  # the word at 6 starts with the last two bits of width - 1
        out.append(f">>>6\tubyte&0xc0\t{low << 6:#04x}")
        digits(out, 4, 6, low << 16, 0x3fffc000)
    for k in range(16):
        out.append(f">>>8\tubyte&0x3c\t{k << 2:#04x}\t\\b, {k + 1} channel{'s' if k else ''}")
    print("\n".join(out))


main()
