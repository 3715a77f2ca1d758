#!/bin/sh
# The web decoding benchmark.
#   web/bench/run.sh NATIVE_BUILD_DIR [WORK_DIR]
# NATIVE_BUILD_DIR holds zeltool/zeltool and codec/libwavelet.so (a Release
# build); needs Emscripten, ImageMagick, Chromium and web/node_modules.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
web=$(cd "$here/.." && pwd)
build=$(cd "$1" && pwd)
work=${2:-$build/web-bench}
mkdir -p "$work"
work=$(cd "$work" && pwd)
zeltool=$build/zeltool/zeltool
images=$web/../../shared/images

"$web/build.sh" "$work/simd" >/dev/null
ZEL_WASM_CMAKE_ARGS=-DZEL_WASM_SIMD=OFF "$web/build.sh" "$work/plain" >/dev/null
cc -O2 -I"$web/../codec/include" "$here/native_decode.c" -L"$build/codec" -lwavelet \
    -Wl,-rpath,"$build/codec" -o "$work/native_decode"

# A 2048 x 2048 picture of real photographs and a rendered page, 4 x 4 tiles of 512.
if [ ! -f "$work/big_lossless.zel" ]; then
    cd "$work"
    set -- "$images/astronaut_512x512.png" "$images/seeding_512x512.png" "$images/text_512x512.png" \
        "$images/camera_512x512_grey.png"
    convert \( "$1" "$2" "$3" "$4" +append \) \( "$2" "$3" "$4" "$1" +append \) \
        \( "$3" "$4" "$1" "$2" +append \) \( "$4" "$1" "$2" "$3" +append \) -append \
        -colorspace sRGB -type TrueColor big.png
    for c in R G B; do convert big.png -channel $c -separate -depth 8 gray:big_$c.raw; done
    # 1 bit per pixel, 1 bit per sample, and lossless (no target).
    "$zeltool" -w 2048 -h 2048 -i big_R.raw -i big_G.raw -i big_B.raw -y 1 -bits 4194304 -o big1bpp.zel >/dev/null
    "$zeltool" -w 2048 -h 2048 -i big_R.raw -i big_G.raw -i big_B.raw -y 1 -bits 12582912 -o big.zel >/dev/null
    "$zeltool" -w 2048 -h 2048 -i big_R.raw -i big_G.raw -i big_B.raw -o big_lossless.zel >/dev/null
    convert "$images/camera_512x512_grey.png" -depth 8 gray:g.raw
    "$zeltool" -w 512 -h 512 -i g.raw -bits 262144 -o grey512.zel >/dev/null
    for c in R G B; do convert "$images/astronaut_512x512.png" -channel $c -separate -depth 8 gray:a_$c.raw; done
    "$zeltool" -w 512 -h 512 -i a_R.raw -i a_G.raw -i a_B.raw -y 1 -bits 786432 -o colour512.zel >/dev/null
    printf '<!doctype html><meta charset="utf-8"><title>bench</title><body></body>\n' >index.html
    cd - >/dev/null
fi
NODE_PATH="$web/node_modules" node "$web/bench/bench.mjs" "$work" "1 bpp=$work/big1bpp.zel" \
    "3 bpp=$work/big.zel" "lossless=$work/big_lossless.zel"
