#!/usr/bin/env bash
# Whole-program speed of the library (bench/zel_run, zel.h as a client links
# it) and of zeltool against the peers, on the 2048 x 2048 pictures that
# make_picture tiles from ../shared/images:
#   1. one core at equal file size: decoding against djpeg, dwebp, OpenJPEG
#      and djxl, encoding against cjpeg -optimize, cwebp, opj_compress, cjxl
#      (RGB and grey at 1 bit per sample, RGB lossless);
#   2. threads 1, 2, 3, 4 and 8: zel_run decode and encode (the defined
#      encoder) beside opj_decompress -threads and djxl --num_threads;
#   3. pictures of 512^2 to 16384^2 (grey, tiled): time per megapixel on one
#      core, encode and decode;
#   4. with ZEL_CALLGRIND=1, instruction counts of zeltool -d and djpeg.
# Prints Markdown tables: median wall time of RUNS runs and the ratio to the
# first row of each group (below 1: faster).
#
#   bench/speed.sh [RUNS]            RUNS per figure (default 5)
#   ZEL_CORES=0-3                    the cores of the thread series (default 0-3)
#   ZEL_CORE=N                       the core of the one-core runs (default 0)
#   ZEL_BUILD_DIR=DIR                build directory (default build-release)
#   ZEL_SIZES="512 1024 ..."         sides of the size series
#   ZEL_JOBS=N                       build jobs (default nproc)
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs=${1:-5}
cores=${ZEL_CORES:-0-3}
sizes=${ZEL_SIZES:-"512 1024 2048 4096 8192 16384"}

bench_build zeltool zel_run make_picture
zeltool=$build/zeltool/zeltool
run=$build/bench/zel_run
bench_needs taskset djpeg cjpeg dwebp cwebp opj_compress opj_decompress cjxl djxl /usr/bin/python3

read -r width height source < <("$build/bench/make_picture" "$work")
echo "picture: ${width} x ${height} ($source); median of $runs runs" >&2

# Median wall seconds of RUNS runs; the first argument is the cores (taskset -c).
measure() {
  local where=$1 t
  shift
  read -r t _ < <(bench_time taskset -c "$where" "$@")
  echo "$t"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

echo "## One core, equal size (${width} x ${height}, $(cpu_name))"
echo
echo "| picture | coder | bytes | encode s | decode s | ZEL / peer: encode | decode |"
echo "|---|---|--:|--:|--:|--:|--:|"
for case in rgb-1 grey-1 rgb-lossless; do
  kind=${case%%-*} rate=${case#*-}
  if [ "$kind" = rgb ]; then in=$work/rgb.ppm ext=ppm planes=(-i "$work/r.raw" -i "$work/g.raw" -i "$work/b.raw"); channels=3
  else in=$work/grey.pgm ext=pgm planes=(-i "$work/grey.raw"); channels=1; fi
  peer_in=$in
  bits=0
  zt=("${planes[@]}")
  if [ "$rate" != lossless ]; then
    bits=$((width * height * channels))
    zt+=(-bits "$bits")
    [ "$kind" = rgb ] && zt+=(-y 1)
  fi
  ze=$(measure "$core" "$zeltool" -w "$width" -h "$height" "${zt[@]}" -o "$work/z.zel")
  zd=$(measure "$core" "$zeltool" -d "$work/z.zel" -o "$work/zdec.raw")
  target=$(size_of "$work/z.zel")
  echo "| $case | zeltool | $target | $ze | $zd | | |"
  le=$(measure "$core" "$run" encode "$in" "$work/l.zel" "$bits" 1 0)
  ld=$(measure "$core" "$run" decode "$work/l.zel" "$work/ldec.$ext" 1)
  echo "| $case | zel.h (zel_run, one thread) | $(size_of "$work/l.zel") | $le | $ld | | |"
  peer() {  # name file encode-command... -- decode-command...
    local name=$1 file=$2 e=() d=() pe pd
    shift 2
    while [ "$1" != -- ]; do e+=("$1"); shift; done
    shift
    d=("$@")
    pe=$(measure "$core" "${e[@]}")
    pd=$(measure "$core" "${d[@]}")
    echo "| $case | $name | $(size_of "$file") | $pe | $pd | $(ratio "$ze" "$pe") | $(ratio "$zd" "$pd") |"
  }
  if [ "$rate" = lossless ]; then
    peer "cwebp -lossless" "$work/p.webp" cwebp -quiet -lossless "$in" -o "$work/p.webp" -- dwebp -quiet "$work/p.webp" -ppm -o "$work/pdec.ppm"
    peer "OpenJPEG lossless" "$work/p.j2k" opj_compress -i "$in" -o "$work/p.j2k" -- opj_decompress -i "$work/p.j2k" -o "$work/pdec.$ext"
    peer "libjxl -d 0" "$work/p.jxl" cjxl "$in" "$work/p.jxl" -d 0 --num_threads=1 --quiet -- djxl "$work/p.jxl" "$work/pdec.$ext" --num_threads=1
  else
    q=$(bench_fit jpeg_at 1 100 1 "$target" "$work/p.jpg")
    peer "cjpeg -optimize -quality $q" "$work/p.jpg" cjpeg -optimize -quality "$q" -outfile "$work/p.jpg" "$in" -- djpeg -pnm -outfile "$work/pdec.$ext" "$work/p.jpg"
    q=$(bench_fit webp_at 0 100 0.01 "$target" "$work/p.webp")
    peer "cwebp -q $q" "$work/p.webp" cwebp -quiet -q "$q" "$in" -o "$work/p.webp" -- dwebp -quiet "$work/p.webp" -ppm -o "$work/pdec.ppm"
    ratio_opj=$(awk -v p="$((width * height * channels))" -v t="$target" 'BEGIN {printf "%.4f", p / t}')
    peer "OpenJPEG -r $ratio_opj" "$work/p.j2k" opj_compress -i "$in" -o "$work/p.j2k" -r "$ratio_opj" -- opj_decompress -i "$work/p.j2k" -o "$work/pdec.$ext"
    q=$(bench_fit jxl_at 1 99.9 0.01 "$target" "$work/p.jxl")
    peer "cjxl -q $q" "$work/p.jxl" cjxl "$in" "$work/p.jxl" -q "$q" --num_threads=1 --quiet -- djxl "$work/p.jxl" "$work/pdec.$ext" --num_threads=1
  fi
done

echo
echo "## Threads (cores $cores): time, and one thread's time divided by it"
echo
echo "| picture | program | 1 | 2 | 3 | 4 | 8 |"
echo "|---|---|--:|--:|--:|--:|--:|"
series() {  # label command-with-THREADS...
  local label=$1 line one t s
  shift
  line="| $case | $label |"
  one=""
  for n in 1 2 3 4 8; do
    local cmd=()
    for a in "$@"; do cmd+=("${a//THREADS/$n}"); done
    t=$(measure "$cores" "${cmd[@]}")
    [ -z "$one" ] && one=$t
    line="$line $t ($(ratio "$one" "$t")x) |"
  done
  echo "$line"
}
for case in rgb-1 grey-1 rgb-lossless grey-lossless; do
  kind=${case%%-*} rate=${case#*-}
  if [ "$kind" = rgb ]; then in=$work/rgb.ppm ext=ppm channels=3; else in=$work/grey.pgm ext=pgm channels=1; fi
  bits=0
  [ "$rate" = lossless ] || bits=$((width * height * channels))
  "$run" encode "$in" "$work/t.zel" "$bits" 1 0
  series "zel_run decode" "$run" decode "$work/t.zel" "$work/tdec.$ext" THREADS
  series "zel_run encode" "$run" encode "$in" "$work/t2.zel" "$bits" THREADS 0
  if [ "$rate" = lossless ]; then opj=(); else opj=(-r "$(awk -v p="$((width * height * channels))" -v t="$(size_of "$work/t.zel")" 'BEGIN {printf "%.4f", p / t}')"); fi
  opj_compress -i "$in" -o "$work/t.j2k" "${opj[@]}" > /dev/null
  series "opj_decompress" opj_decompress -i "$work/t.j2k" -o "$work/tj.$ext" -threads THREADS
  series "opj_compress" opj_compress -i "$in" -o "$work/t2.j2k" "${opj[@]}" -threads THREADS
done

echo
echo "## Size (grey, tiled; one core): milliseconds per megapixel, and against 2048^2"
echo
echo "| side | encode ms/MP | decode ms/MP | encode / 2048^2 | decode / 2048^2 |"
echo "|--:|--:|--:|--:|--:|"
ref_e="" ref_d=""
rows=()
for side in $sizes; do
  /usr/bin/python3 - "$work/grey.pgm" "$work/s.pgm" "$side" <<'PY'
import sys
import numpy as np
src, dst, side = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(src, "rb") as f:
    data = f.read()
head = data.split(b"\n", 3)
w, h = map(int, head[1].split())
img = np.frombuffer(head[3], np.uint8)[: w * h].reshape(h, w)
tiled = np.tile(img, (side // h + 1, side // w + 1))[:side, :side]
with open(dst, "wb") as f:
    f.write(b"P5\n%d %d\n255\n" % (side, side))
    f.write(np.ascontiguousarray(tiled).tobytes())
PY
  e=$(measure "$core" "$run" encode "$work/s.pgm" "$work/s.zel" $((side * side)) 1 0)
  d=$(measure "$core" "$run" decode "$work/s.zel" "$work/sdec.pgm" 1)
  mp=$(awk -v s="$side" 'BEGIN {print s * s / 1e6}')
  pe=$(awk -v t="$e" -v m="$mp" 'BEGIN {printf "%.2f", 1000 * t / m}')
  pd=$(awk -v t="$d" -v m="$mp" 'BEGIN {printf "%.2f", 1000 * t / m}')
  [ "$side" = 2048 ] && ref_e=$pe ref_d=$pd
  rows+=("$side $pe $pd")
done
for r in "${rows[@]}"; do
  read -r side pe pd <<< "$r"
  echo "| $side | $pe | $pd | $(ratio "$pe" "${ref_e:-$pe}") | $(ratio "$pd" "${ref_d:-$pd}") |"
done

if [ -n "${ZEL_CALLGRIND:-}" ]; then
  echo
  echo "## Instructions (callgrind), RGB at 1 bit per sample, equal size"
  echo
  in=$work/rgb.ppm peer_in=$work/rgb.ppm
  "$zeltool" -w "$width" -h "$height" -i "$work/r.raw" -i "$work/g.raw" -i "$work/b.raw" -y 1 \
    -bits $((3 * width * height)) -o "$work/c.zel" > /dev/null
  q=$(bench_fit jpeg_at 1 100 1 "$(size_of "$work/c.zel")" "$work/c.jpg")
  count() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 > /dev/null | awk '/Collected/ {print $4}'; }
  zi=$(count "$zeltool" -d "$work/c.zel" -o "$work/cdec.raw")
  ji=$(count djpeg -pnm -outfile "$work/cdec.ppm" "$work/c.jpg")
  echo "| decoder | instructions | ZEL / djpeg |"
  echo "|---|--:|--:|"
  echo "| zeltool -d | $zi | $(ratio "$zi" "$ji") |"
  echo "| djpeg (-quality $q) | $ji | |"
fi
