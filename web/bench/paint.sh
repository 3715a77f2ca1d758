#!/bin/sh
# First paint against progressive JPEG and WebP of the same picture at the
# same size, at 20 KB/s, 100 KB/s and 1 MB/s, in Chromium.
#   web/bench/paint.sh BUILD_DIR [WORK_DIR] [BYTES]
# BUILD_DIR holds zel/zel and web/dist (cmake --build builds both). Needs
# ImageMagick, cjpeg (libjpeg-turbo-progs), cwebp (webp), Chromium,
# web/node_modules and python3 with numpy and Pillow.
# Writes WORK_DIR/paint.md (the table) and WORK_DIR/strip-RATE.png.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
web=$(cd "$here/.." && pwd)
build=$(cd "$1" && pwd)
work=${2:-$build/web-paint}
bytes=${3:-262144}
mkdir -p "$work"
work=$(cd "$work" && pwd)
images=$web/../../shared/images

cd "$work"
if [ ! -f big.png ]; then
    # 4 x 4 tiles of real photographs and a rendered page, else a generated picture.
    set -- "$images/astronaut_512x512.png" "$images/seeding_512x512.png" "$images/text_512x512.png" \
        "$images/camera_512x512_grey.png"
    if [ -f "$1" ] && [ -f "$2" ] && [ -f "$3" ] && [ -f "$4" ]; then
        convert \( "$1" "$2" "$3" "$4" +append \) \( "$2" "$3" "$4" "$1" +append \) \
            \( "$3" "$4" "$1" "$2" +append \) \( "$4" "$1" "$2" "$3" +append \) -append \
            -colorspace sRGB -type TrueColor big.png
    else
        convert -seed 5 -size 2048x2048 plasma:fractal -type TrueColor big.png
    fi
fi
"$build/zel/zel" encode big.png -o big.zel -f --size "$bytes" >/dev/null
size=$(stat -c %s big.zel)
# The JPEG quality whose progressive file comes closest to ZEL's size without passing it.
convert big.png big.ppm
lo=1 hi=100
while [ $lo -lt $hi ]; do
    q=$(( (lo + hi + 1) / 2 ))
    if [ "$(cjpeg -progressive -optimize -quality $q big.ppm | wc -c)" -le "$size" ]; then lo=$q; else hi=$((q - 1)); fi
done
cjpeg -progressive -optimize -quality $lo big.ppm >big.jpg
cwebp -quiet -size "$size" -pass 10 big.png -o big.webp
echo "paint.sh: zel $size bytes, jpeg (quality $lo) $(stat -c %s big.jpg), webp $(stat -c %s big.webp)" >&2

ZEL_WASM_DIR=${ZEL_WASM_DIR:-$build/web/dist} NODE_PATH="$web/node_modules" \
    node "$here/paint.mjs" "$work" "$work/big.zel" "$work/big.jpg" "$work/big.webp" "${RATES:-20000,100000,1000000}"
/usr/bin/python3 "$here/paint_report.py" "$work"
