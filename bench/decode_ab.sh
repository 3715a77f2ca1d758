#!/usr/bin/env bash
# Two builds' decoders side by side with the peers, one core, whole processes
# (hyperfine), on the 2048 x 2048 set that make_picture tiles: RGB and grey at
# 1 bit per sample against djpeg at the closest size, RGB lossless against
# dwebp -lossless. For a change to the decoder: build it before and after,
# then
#   bench/decode_ab.sh OLD_BUILD NEW_BUILD [RUNS]
# Each BUILD holds zeltool/zeltool; NEW_BUILD also bench/make_picture
# (cmake -DZEL_BENCH=ON). Prints hyperfine's Markdown tables (mean, relative).
#   ZEL_CORE=N   the core (default 0)
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: decode_ab.sh OLD_BUILD NEW_BUILD [RUNS]" >&2; exit 2; }
old=$(cd "$1" && pwd)/zeltool/zeltool
new=$(cd "$2" && pwd)/zeltool/zeltool
make_picture=$(cd "$2" && pwd)/bench/make_picture
runs=${3:-20}
source "$(dirname "$0")/common.sh"
bench_needs hyperfine taskset cjpeg djpeg cwebp dwebp "$old" "$new" "$make_picture"
read -r width height _ < <("$make_picture" "$work")
cd "$work"
n=$((width * height))
"$new" -w "$width" -h "$height" -i r.raw -i g.raw -i b.raw -y 1 -bits $((3 * n)) -o rgb1.zel > /dev/null
"$new" -w "$width" -h "$height" -i grey.raw -bits "$n" -o grey1.zel > /dev/null
"$new" -w "$width" -h "$height" -i r.raw -i g.raw -i b.raw -o lossless.zel > /dev/null
# The JPEG quality whose file comes closest to the ZEL file's size.
closest() {  # input zel
  local best=1 gap=-1 q s d
  for q in $(seq 40 99); do
    cjpeg -optimize -quality "$q" -outfile try.jpg "$1"
    s=$(stat -c %s try.jpg)
    d=$((s - $(stat -c %s "$2")))
    d=${d#-}
    if [ "$gap" -lt 0 ] || [ "$d" -lt "$gap" ]; then best=$q gap=$d; fi
  done
  cjpeg -optimize -quality "$best" -outfile "${2%.zel}.jpg" "$1"
  echo "$best"
}
echo "rgb1: cjpeg -quality $(closest rgb.ppm rgb1.zel); grey1: cjpeg -quality $(closest grey.pgm grey1.zel)"
cwebp -quiet -lossless rgb.ppm -o lossless.webp
ls -l ./*.zel ./*.jpg ./*.webp | awk '{print $5, $NF}'
for case in rgb1 grey1 lossless; do
  if [ "$case" = lossless ]; then
    peer="dwebp -quiet lossless.webp -ppm -o peer.ppm"
  else
    peer="djpeg -pnm -outfile peer.pnm $case.jpg"
  fi
  echo
  echo "## $case"
  hyperfine -N -w 2 -r "$runs" --export-markdown "$case.md" \
    -n "new zeltool -d" "taskset -c $core $new -d $case.zel -o new.raw" \
    -n "old zeltool -d" "taskset -c $core $old -d $case.zel -o old.raw" \
    -n "peer" "taskset -c $core $peer" > /dev/null
  cat "$case.md"
  for c in 0 1 2; do
    [ -f "new$c.raw" ] || continue
    cmp -s "new$c.raw" "old$c.raw" || { echo "the builds decode $case differently (channel $c)" >&2; exit 1; }
  done
done
