#!/bin/bash
# The decoder's peak memory per padded sample: zeltool decodes grey pictures
# of 8192 x 8192 and 16384 x 16384 (tiled from ../shared/images), lossless and
# at 1 bit per sample, under /usr/bin/time; the peak resident size is divided
# by the samples of the padded plane.
#
#   scripts/decoder_memory.sh [build-dir] [zeltool]
#
# The build directory (default build/) gets zeltool built; a second argument
# measures that zeltool instead (an older build, say).  SIZES="8192" limits
# the sizes; WORK=dir keeps the pictures and streams there between runs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
zeltool=${2:-}
if [ -z "$zeltool" ]; then
  cmake --build "$build" --target zeltool -j6 > /dev/null
  zeltool=$build/zeltool/zeltool
fi
images=$root/../shared/images
sizes=${SIZES:-8192 16384}
for tool in convert /usr/bin/time /usr/bin/python3; do
  command -v "$tool" > /dev/null || { echo "decoder_memory.sh: $tool is missing" >&2; exit 1; }
done
[ -d "$images" ] || { echo "decoder_memory.sh: no pictures in $images" >&2; exit 1; }

work=${WORK:-}
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

# Peak resident KiB of a command (its output discarded); fails with it.
peak_kib() {
  local log=$work/time.log
  if ! /usr/bin/time -f %M -o "$log" "$@" > "$work/run.log" 2>&1; then
    echo "decoder_memory.sh: failed: $*" >&2
    cat "$work/run.log" >&2
    exit 1
  fi
  tail -n 1 "$log"
}

echo "| size | rate | stream bytes | decoder peak MiB | bytes per padded sample |"
echo "|---|---|--:|--:|--:|"
for n in $sizes; do
  raw=$work/grey_$n.raw
  if [ ! -s "$raw" ]; then
    # Several real pictures side by side, tiled over the plane (ImageMagick's
    # default limits stop short of these sizes, so numpy tiles).
    convert "$images"/camera_512x512_grey.png "$images"/text_512x512_grey.png \
            "$images"/seeding_512x512_grey.png "$images"/astronaut_512x512_grey.png +append \
            -colorspace Gray -depth 8 "gray:$work/tile.raw"
    /usr/bin/python3 -c 'import numpy as np, sys
t = np.fromfile(sys.argv[1], np.uint8).reshape(512, 2048)
n = int(sys.argv[2])
np.tile(t, (n // 512, n // 2048)).tofile(sys.argv[3])' "$work/tile.raw" "$n" "$raw"
  fi
  for rate in lossless 1; do
    zel=$work/grey_${n}_$rate.zel
    if [ ! -s "$zel" ]; then
      bits=()
      [ "$rate" = lossless ] || bits=(-bits $((n * n)))
      peak_kib "$zeltool" -w "$n" -h "$n" -i "$raw" "${bits[@]}" -o "$zel" > /dev/null
    fi
    kib=$(peak_kib "$zeltool" -d "$zel" -o "$work/decoded.raw")
    rm -f "$work"/decoded*.raw
    awk -v n="$n" -v r="$rate" -v k="$kib" -v b="$(stat -c %s "$zel")" 'BEGIN {
      printf "| %d x %d | %s | %d | %.1f | %.2f |\n", n, n, r, b, k / 1024, k * 1024 / (n * n)
    }'
  done
done
