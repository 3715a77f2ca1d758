# What the whole-program benchmarks share, sourced after `set -euo pipefail`:
#   root, build, core, images    the source tree, the Release build
#                                (ZEL_BUILD_DIR, default build-release), the
#                                one core of single-core runs (ZEL_CORE,
#                                default 0), ../shared/images
#   work                         a scratch folder, removed on exit
#   bench_needs TOOL...          stops with a message naming what is missing
#   bench_build TARGET...        configures the Release build (one set of
#                                options for every script, so they share it)
#                                and builds the targets (ZEL_JOBS, default nproc)
#   bench_pictures [grey]        the 2048 x 2048 set from ../shared/images in
#                                $work/NAME.png, names in `pictures`; without
#                                ../shared it says so and the script stops
#   bench_time CMD...            "median-seconds peak-KiB" of $runs runs; a
#                                failing run stops the script with its errors
#   bench_fit ENC LO HI STEP TARGET OUT [TOLERANCE]
#                                the quality whose file comes closest to
#                                TARGET bytes (bisection; ENC Q OUT encodes)
#   jpeg_at, webp_at, jxl_at Q OUT   the peers at a quality, from $peer_in
#   size_of FILE, cpu_name
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZEL_BUILD_DIR:-$root/build-release}
core=${ZEL_CORE:-0}
images=$root/../shared/images
bench_name=$(basename "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bench_needs() {
  local tool
  for tool in "$@"; do
    command -v "$tool" > /dev/null ||
      { echo "$bench_name needs $tool (scripts/setup.sh; bench/compare.sh installs the peers)" >&2; exit 1; }
  done
}

bench_build() {
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZEL_BENCH=ON -DZEL_TESTS=OFF -DZEL_PROGRAMS=ON \
    -DZEL_DESKTOP=OFF -DZEL_PLUGIN=OFF > /dev/null
  cmake --build "$build" --target "$@" -j"${ZEL_JOBS:-$(nproc)}" > /dev/null
}

# Photos upscaled (smooth areas and fine detail), a page tiled (sharp edges
# everywhere); with "grey", two grey photos as well.
bench_pictures() {
  if [ ! -d "$images" ]; then
    echo "$bench_name: $images is not there; nothing to measure" >&2
    exit 0
  fi
  bench_needs convert
  convert "$images/astronaut_512x512.png" -filter Lanczos -resize '2048x2048!' "$work/astronaut.png"
  convert "$images/seeding_640x480.png" -filter Lanczos -resize '2048x2048!' "$work/seeding.png"
  convert "$images/seeding_512x512.png" -filter Lanczos -resize '2048x2048!' "$work/seeding2.png"
  convert -size 2048x2048 "tile:$images/text_640x480.png" "$work/text.png"
  pictures=(astronaut seeding seeding2 text)
  if [ "${1:-}" = grey ]; then
    convert "$images/camera_512x512_grey.png" -filter Lanczos -resize '2048x2048!' "$work/camera_grey.png"
    convert "$images/astronaut_512x512_grey.png" -filter Lanczos -resize '2048x2048!' "$work/astronaut_grey.png"
    pictures+=(camera_grey astronaut_grey)
  fi
}

# GNU time gives the peak; the clock around it the time, finer than its 10 ms.
bench_time() {
  local times=() peak=0 m start end
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$work/time" "$@" > /dev/null 2> "$work/err" ||
      { echo "failed: $*" >&2; cat "$work/err" >&2; exit 1; }
    end=$(date +%s%N)
    read -r m < "$work/time"
    times+=("$(awk -v n="$((end - start))" 'BEGIN {printf "%.4f", n / 1e9}')")
    [ "$m" -gt "$peak" ] && peak=$m
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v p="$peak" '{a[NR]=$1} END {print a[int((NR+1)/2)], p}'
}

size_of() { stat -c %s "$1"; }
cpu_name() { grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'; }

# The size grows with the quality in [LO, HI]; whole numbers when STEP is 1.
# Done within TOLERANCE / 2 of the target (default 0.02); OUT is left
# holding the file of the quality printed.
bench_fit() {
  local enc=$1 lo=$2 hi=$3 step=$4 target=$5 out=$6 half best=$3 best_gap=9 q s gap
  half=$(awk -v t="${7:-0.02}" 'BEGIN {print t / 2}')
  for _ in $(seq 14); do
    q=$(awk -v a="$lo" -v b="$hi" -v s="$step" 'BEGIN {m = (a + b) / 2; if (s == 1) m = int(m + 0.5); printf "%g", m}')
    "$enc" "$q" "$out"
    s=$(size_of "$out")
    gap=$(awk -v s="$s" -v t="$target" 'BEGIN {g = s / t - 1; printf "%.5f", (g < 0 ? -g : g)}')
    awk -v g="$gap" -v b="$best_gap" 'BEGIN {exit !(g < b)}' && best=$q best_gap=$gap
    awk -v g="$gap" -v h="$half" 'BEGIN {exit !(g <= h)}' && break
    if [ "$s" -gt "$target" ]; then hi=$q; else lo=$q; fi
    awk -v a="$lo" -v b="$hi" -v s="$step" 'BEGIN {exit !(b - a <= s)}' && break
  done
  "$enc" "$best" "$out"
  echo "$best"
}
jpeg_at() { cjpeg -optimize -quality "$1" -outfile "$2" "$peer_in"; }
webp_at() { cwebp -quiet -q "$1" "$peer_in" -o "$2"; }
jxl_at() { cjxl "$peer_in" "$2" -q "$1" --num_threads=4 --quiet > /dev/null 2>&1; }
