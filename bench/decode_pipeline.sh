#!/usr/bin/env bash
# The decoder's pipeline as whole programs side by side (hyperfine), on the
# 2048 x 2048 pictures of speed.sh:
#   1. threads: zel_run decode on 1, 2, 3 and 4 threads (RGB and grey at 1 bit
#      per sample, RGB lossless);
#   2. the converter against the library: `zel decode -j 1` to PNM against
#      zel_run decode (both write to a memory folder, so that the disk and the
#      converter's sync of its output stay out of the figure);
#   3. with ZEL_BASE_BUILD=DIR (a release build of another revision), each
#      decode of this build against that one's, one thread and four.
#
#   bench/decode_pipeline.sh [RUNS]    RUNS per command (default 10)
#   ZEL_BUILD_DIR=DIR                  build directory (default build-release)
#   ZEL_CORES=0-3                      the cores (default 0-3; one thread runs on the first)
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs=${1:-10}
base=${ZEL_BASE_BUILD:-}
cores=${ZEL_CORES:-0-3}
first=${cores%%[-,]*}
bench_needs hyperfine taskset
out=$(mktemp -d -p /dev/shm 2> /dev/null || mktemp -d)
trap 'rm -rf "$work" "$out"' EXIT

bench_build zel zel_run make_picture
run=$build/bench/zel_run
read -r width height _ < <("$build/bench/make_picture" "$work")
"$run" encode "$work/rgb.ppm" "$work/rgb-1.zel" $((3 * width * height)) 4 0
"$run" encode "$work/grey.pgm" "$work/grey-1.zel" $((width * height)) 4 0
"$run" encode "$work/rgb.ppm" "$work/rgb-lossless.zel" 0 4 0

compare() {  # title command...
  local title=$1
  shift
  echo "### $title"
  hyperfine --runs "$runs" --warmup 1 -N --style basic "$@" 2>&1 | grep -E 'Benchmark|Time|±|faster|slower' || true
  echo
}
for case in rgb-1 grey-1 rgb-lossless; do
  ext=ppm
  [ "$case" = grey-1 ] && ext=pgm
  z=$work/$case.zel
  compare "$case: threads" \
    "taskset -c $first $run decode $z $out/a.$ext 1" \
    "taskset -c $cores $run decode $z $out/a.$ext 2" \
    "taskset -c $cores $run decode $z $out/a.$ext 3" \
    "taskset -c $cores $run decode $z $out/a.$ext 4"
  compare "$case: the converter against the library, one thread" \
    "taskset -c $first $run decode $z $out/b.$ext 1" \
    "taskset -c $first $build/zel/zel decode -j 1 -f --quiet $z -o $out/c.$ext"
  if [ -n "$base" ]; then
    for t in 1 4; do
      where=$cores
      [ "$t" = 1 ] && where=$first
      compare "$case: this build against $base, $t thread(s)" \
        "taskset -c $where $base/bench/zel_run decode $z $out/d.$ext $t" \
        "taskset -c $where $run decode $z $out/e.$ext $t"
    done
  fi
done
