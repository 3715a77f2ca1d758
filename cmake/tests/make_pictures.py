"""Writes the small test pictures of the install tests: an RGB PPM and a grey
PGM of odd sizes, cut from a real photograph when ../shared is there (and
Pillow), else drawn here."""
import os
import sys

out, shared = sys.argv[1], sys.argv[2]
W, H = 201, 133


def write(name, magic, channels, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(b"P%d\n%d %d\n255\n" % (magic, W, H))
        f.write(bytes(data))
    assert len(data) == W * H * channels


rgb = None
photo = os.path.join(shared, "images", "seeding_640x480.png")
try:
    from PIL import Image
    if os.path.exists(photo):
        rgb = Image.open(photo).convert("RGB").crop((300, 200, 300 + W, 200 + H)).tobytes()
except ImportError:
    pass
if rgb is None:
    rgb = bytearray()
    for y in range(H):
        for x in range(W):
            rgb += bytes(((x * 255) // W, (y * 255) // H, ((x ^ y) * 7) & 255))
grey = [(77 * rgb[i] + 150 * rgb[i + 1] + 29 * rgb[i + 2]) >> 8 for i in range(0, len(rgb), 3)]
write("colour.ppm", 6, 3, rgb)
write("grey.pgm", 5, 1, grey)
