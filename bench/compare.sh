#!/usr/bin/env bash
# Whole-program comparison of zeltool with the JPEG 2000 reference coder
# (opj_compress / opj_decompress) on the same 2048 x 2048 pictures, grey and
# RGB, lossless and at 1 and 0.25 bits per pixel per channel, one core each,
# file I/O included.  Prints per case the median wall time of each program,
# the ratio zeltool / OpenJPEG, MPixel/s and peak memory.
#
#   bench/compare.sh [RUNS]          RUNS per measurement (default 5)
#   ZEL_ONLY=1 bench/compare.sh      zeltool alone (no OpenJPEG)
#   ZEL_CORE=N bench/compare.sh      run on core N instead of 0
#
# The OpenJPEG tools come from Debian's libopenjp2-tools, installed when
# missing (unless ZEL_ONLY is set).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
core=${ZEL_CORE:-0}   # the one core both coders run on
build=${ZEL_BUILD_DIR:-$root/build-release}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZEL_BENCH=ON -DZEL_TESTS=OFF \
  -DZEL_DESKTOP=OFF -DZEL_PLUGIN=OFF > /dev/null
cmake --build "$build" --target zeltool make_picture -j"$(nproc)" > /dev/null
zeltool=$build/zeltool/zeltool

with_opj=1
if [ -n "${ZEL_ONLY:-}" ]; then
  with_opj=0
elif ! command -v opj_compress > /dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get install -y -q libopenjp2-tools > /dev/null
fi
for tool in taskset /usr/bin/time; do
  command -v "$tool" > /dev/null || { echo "compare.sh needs $tool" >&2; exit 1; }
done

read -r width height _ < <("$build/bench/make_picture" "$work")
pixels=$((width * height))
echo "picture: ${width} x ${height}, $runs runs each, one core (taskset -c $core)"

# Median wall time (s) and largest peak RSS (KiB) of RUNS runs of a command.
measure() {
  local times=() peak=0 t m
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%e %M" -o "$work/time" taskset -c "$core" "$@" > /dev/null 2>&1
    read -r t m < "$work/time"
    times+=("$t")
    [ "$m" -gt "$peak" ] && peak=$m
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v p="$peak" '{a[NR]=$1} END {print a[int((NR+1)/2)], p}'
}

row() {  # case, zel time, zel mem, opj time, opj mem
  awk -v c="$1" -v zt="$2" -v zm="$3" -v ot="$4" -v om="$5" -v px="$pixels" 'BEGIN {
    zr = zt > 0 ? px / zt / 1e6 : 0
    if (ot == "-") {
      printf "%-28s %8.3f s %8.1f MP/s %7.1f MiB\n", c, zt, zr, zm / 1024
    } else {
      orate = ot > 0 ? px / ot / 1e6 : 0
      printf "%-28s %8.3f s %8.1f MP/s %7.1f MiB | %8.3f s %8.1f MP/s %7.1f MiB | ratio %5.2f\n",
             c, zt, zr, zm / 1024, ot, orate, om / 1024, ot > 0 ? zt / ot : 0
    }
  }'
}

if [ "$with_opj" = 1 ]; then
  printf '%-28s %-36s | %-36s | %s\n' case zeltool OpenJPEG "zeltool / OpenJPEG"
else
  printf '%-28s %s\n' case zeltool
fi

for kind in grey rgb; do
  if [ "$kind" = grey ]; then
    inputs=(-i "$work/grey.raw"); channels=1; opj_in=$work/grey.pgm; opj_ext=pgm
  else
    inputs=(-i "$work/r.raw" -i "$work/g.raw" -i "$work/b.raw" -y 1); channels=3
    opj_in=$work/rgb.ppm; opj_ext=ppm
  fi
  for rate in lossless 1 0.25; do
    if [ "$rate" = lossless ]; then
      zel_rate=(); opj_rate=()
    else
      zel_rate=(-bits "$(awk -v p="$pixels" -v c="$channels" -v r="$rate" 'BEGIN {printf "%d", p * c * r}')")
      opj_rate=(-r "$(awk -v r="$rate" 'BEGIN {print 8 / r}')")
    fi
    for approx in 1 ""; do  # exact last: its stream is the one decoded
      [ "$rate" = lossless ] && [ -n "$approx" ] && continue
      label="$kind $rate${approx:+ approx} encode"
      extra=()
      [ -n "$approx" ] && extra=(-a 1)
      read -r zt zm < <(measure "$zeltool" -w "$width" -h "$height" "${extra[@]}" "${inputs[@]}" \
                                "${zel_rate[@]}" -o "$work/out.zel")
      if [ "$with_opj" = 1 ] && [ -z "$approx" ]; then
        read -r ot om < <(measure opj_compress -i "$opj_in" -o "$work/out.j2k" "${opj_rate[@]}")
      else
        ot=- om=-
      fi
      row "$label" "$zt" "$zm" "$ot" "$om"
    done
    read -r zt zm < <(measure "$zeltool" -d "$work/out.zel" -o "$work/dec.raw")
    if [ "$with_opj" = 1 ]; then
      opj_compress -i "$opj_in" -o "$work/out.j2k" "${opj_rate[@]}" > /dev/null 2>&1
      read -r ot om < <(measure opj_decompress -i "$work/out.j2k" -o "$work/dec.$opj_ext")
    else
      ot=- om=-
    fi
    row "$kind $rate decode" "$zt" "$zm" "$ot" "$om"
  done
done
