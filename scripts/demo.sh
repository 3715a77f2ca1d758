#!/usr/bin/env bash
# The main job: build zeltool and show what the codec does with the bundled
# picture (coded to a bit budget and to a PSNR target, decoded in full and at
# half size); then the same picture as a PNG through zel, the converter for
# everyday files: PNG in, ZEL out, PNG back, with the sizes and the PSNR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$root/build" --target zeltool zel -j"$(nproc)" > /dev/null
"$root/zeltool/demo.sh" "$root/build/zeltool/zeltool" "$root/data/camera_512x512.raw" 512 512

zel=$root/build/zel/zel
png=$root/data/camera_512x512.png
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo
echo "zel: the bundled PNG ($png) to ZEL and back."
size() { stat -c %s "$1"; }
for rate in "--psnr 40" "--size 16k"; do
    # shellcheck disable=SC2086  # the rate is two words on purpose
    "$zel" encode "$png" $rate -o "$work/camera.zel"
    "$zel" decode "$work/camera.zel" -o "$work/back.png"
    psnr=$("$zel" compare "$png" "$work/back.png" | awk '$1 == "all" { print $3, $4 }')
    printf '  zel encode %-11s %7d bytes PNG -> %6d bytes ZEL (%.3f bits per pixel) -> PNG back, PSNR %s\n' \
        "$rate:" "$(size "$png")" "$(size "$work/camera.zel")" \
        "$(awk -v b="$(size "$work/camera.zel")" 'BEGIN { print b * 8 / (512 * 512) }')" "$psnr"
done
echo "  the blocks of the last file, as zel info walks them:"
(cd "$work" && "$zel" info camera.zel) | sed 's/^/  /'
