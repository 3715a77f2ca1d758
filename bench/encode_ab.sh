#!/usr/bin/env bash
# Two builds' encoders side by side with cjpeg -optimize, whole processes
# (hyperfine), on the 2048 x 2048 set that make_picture tiles: zeltool on one
# core (grey and RGB at 1 bit per sample, RGB lossless) and zel_run encode on
# one thread and on four cores. For a change to the encoder: build it before
# and after, then
#   bench/encode_ab.sh OLD_BUILD NEW_BUILD [RUNS]
# Each BUILD holds zeltool/zeltool and bench/zel_run; NEW_BUILD also
# bench/make_picture (cmake -DZEL_BENCH=ON). Prints hyperfine's Markdown
# tables (mean, relative); the streams of both builds must be equal.
#   ZEL_CORE=N      the core of one-core runs (default 0)
#   ZEL_CORES=0-3   the cores of four-thread runs (default 0-3)
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: encode_ab.sh OLD_BUILD NEW_BUILD [RUNS]" >&2; exit 2; }
old=$(cd "$1" && pwd)
new=$(cd "$2" && pwd)
runs=${3:-20}
source "$(dirname "$0")/common.sh"
cores=${ZEL_CORES:-0-3}
bench_needs hyperfine taskset cjpeg "$old/zeltool/zeltool" "$new/zeltool/zeltool" "$old/bench/zel_run" \
  "$new/bench/zel_run" "$new/bench/make_picture"
read -r width height _ < <("$new/bench/make_picture" "$work")
cd "$work"
n=$((width * height))
args_rgb1="-w $width -h $height -i r.raw -i g.raw -i b.raw -y 1 -bits $((3 * n))"
args_grey1="-w $width -h $height -i grey.raw -bits $n"
args_lossless="-w $width -h $height -i r.raw -i g.raw -i b.raw"
for case in grey1 rgb1 lossless; do
  var=args_$case
  "$old/zeltool/zeltool" ${!var} -o old.zel > /dev/null
  "$new/zeltool/zeltool" ${!var} -o new.zel > /dev/null
  cmp -s old.zel new.zel || { echo "encode_ab.sh: $case: the builds' streams differ" >&2; exit 1; }
done
# cjpeg at the qualities whose files come closest to the ZEL files at 1 bit
# per sample (bench/speed.sh finds them).
hyperfine -N -w 2 -r "$runs" --export-markdown one.md \
  -n "old grey1" "taskset -c $core $old/zeltool/zeltool $args_grey1 -o o.zel" \
  -n "new grey1" "taskset -c $core $new/zeltool/zeltool $args_grey1 -o n.zel" \
  -n "cjpeg grey q62" "taskset -c $core cjpeg -optimize -quality 62 -outfile g.jpg grey.pgm" \
  -n "old rgb1" "taskset -c $core $old/zeltool/zeltool $args_rgb1 -o o.zel" \
  -n "new rgb1" "taskset -c $core $new/zeltool/zeltool $args_rgb1 -o n.zel" \
  -n "cjpeg rgb q96" "taskset -c $core cjpeg -optimize -quality 96 -outfile r.jpg rgb.ppm" \
  -n "old lossless" "taskset -c $core $old/zeltool/zeltool $args_lossless -o o.zel" \
  -n "new lossless" "taskset -c $core $new/zeltool/zeltool $args_lossless -o n.zel" > /dev/null
cat one.md
for threads in 1 4; do
  hyperfine -N -w 2 -r "$runs" --export-markdown threads.md \
    -n "old grey1 $threads" "taskset -c $cores $old/bench/zel_run encode grey.pgm o.zel $n $threads 0" \
    -n "new grey1 $threads" "taskset -c $cores $new/bench/zel_run encode grey.pgm n.zel $n $threads 0" \
    -n "old rgb1 $threads" "taskset -c $cores $old/bench/zel_run encode rgb.ppm o.zel $((3 * n)) $threads 0" \
    -n "new rgb1 $threads" "taskset -c $cores $new/bench/zel_run encode rgb.ppm n.zel $((3 * n)) $threads 0" \
    > /dev/null
  cat threads.md
done
