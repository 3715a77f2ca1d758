#!/usr/bin/env bash
# What the converter's front-end work costs, whole programs side by side
# (hyperfine): a 12-megapixel phone-style JPEG turned upright from its EXIF
# orientation against the same file coded as stored, and ImageMagick's
# `convert x.png x.zel` through the installed delegates against `zel encode`
# itself (ImageMagick's own PNG round trip on top).
#
#   bench/zel_frontend.sh [RUNS]       RUNS per command (default 5)
#   ZEL_BUILD_DIR=DIR                  build directory (default build-release)
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs=${1:-5}
bench_needs hyperfine convert-im6.q16 /usr/bin/python3

bench_build zel zeltool
for component in tools runtime; do  # the converter and the libwavelet.so it runs on
  cmake --install "$build" --prefix "$work/prefix" --component $component > /dev/null
done
zel=$work/prefix/bin/zel

# The bundled photograph, upscaled to 4000 x 3000 and tinted to colour.
/usr/bin/python3 - "$root/data/camera_512x512.png" "$work" <<'PY'
import sys
from PIL import Image
src, work = sys.argv[1:]
grey = Image.open(src).convert("L").resize((4000, 3000), Image.LANCZOS)
rgb = Image.merge("RGB", (grey, grey.point(lambda v: v * 9 // 10), grey.point(lambda v: 255 - v // 2)))
exif = Image.Exif()
exif[0x0112] = 6  # stored sideways, as phones do
rgb.save(f"{work}/side.jpg", quality=90, exif=exif.tobytes())
rgb.resize((2000, 1500)).save(f"{work}/m.png")
PY

hyperfine --runs "$runs" --warmup 1 \
  "$zel encode $work/side.jpg -j 2 -f --quiet -o $work/a.zel" \
  "$zel encode $work/side.jpg --keep-orientation -j 2 -f --quiet -o $work/b.zel"
MAGICK_CONFIGURE_PATH=$work/prefix/share/ImageMagick-6 hyperfine --runs "$runs" --warmup 1 \
  "convert-im6.q16 $work/m.png $work/c.zel" \
  "$zel encode $work/m.png -f --quiet -o $work/d.zel"
