#!/usr/bin/env bash
# The encoder's effort levels as whole programs, on 2048 x 2048 pictures made
# from ../shared/images (photos upscaled, the text page tiled; colour and
# grey):
#  - size at equal PSNR (Bjontegaard over the points below) of every effort
#    against effort 0, and of the default effort against cwebp, cjxl,
#    opj_compress and cjpeg (each over its own knob);
#  - PSNR at 0.25 / 0.5 / 1 / 2 bpp and the share of the budget used;
#  - encode time of each effort / effort 0 (median of RUNS, /usr/bin/time),
#    one core (-j 1, taskset) and four (-j 4).
# Long: not part of CI.  Needs ImageMagick, webp, libjxl-tools,
# libopenjp2-tools and libjpeg-turbo-progs.
#
#   bench/effort_compare.sh [RUNS]     RUNS per timing (default 3)
#   ZEL_BUILD_DIR=DIR                  build directory (default build-release)
#   EFFORTS="0 1 3 5 7 9"              efforts to measure
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs=${1:-3}
efforts=${EFFORTS:-0 1 3 5 7 9}

bench_needs cwebp dwebp cjxl djxl opj_compress opj_decompress cjpeg djpeg taskset /usr/bin/time
bench_pictures grey
bench_build zel
zel=$build/zel/zel
pixels=$((2048 * 2048))

# PSNR over all channels; "nan" (and the reason on standard error) when a
# decode failed.
psnr() { "$zel" compare "$1" "$2" | awk '$1 == "all" { p = $3 } END { print (p == "" ? "nan" : p) }'; }
points=${ZEL_POINTS:-$root/bench/results/effort_points.tsv}
mkdir -p "$(dirname "$points")"
: > "$points"

echo "## Rate points (2048 x 2048, one core each)"
echo
echo "| picture | coder | bpp asked | bytes | budget used | PSNR |"
echo "|---|---|---|---|---|---|"
for p in "${pictures[@]}"; do
  src=$work/$p.png
  for e in $efforts; do
    for bpp in 0.25 0.5 1 2; do
      taskset -c 0 "$zel" encode "$src" -e "$e" --bpp "$bpp" -j 1 -o "$work/o.zel" -f --quiet
      b=$(size_of "$work/o.zel")
      q=$(psnr "$src" "$work/o.zel")
      printf '%s\teffort %s\t%s\t%s\n' "$p" "$e" "$b" "$q" >> "$points"
      printf '| %s | effort %s | %s | %d | %.4f | %.3f |\n' "$p" "$e" "$bpp" "$b" \
        "$(awk -v b="$b" -v x="$bpp" -v n="$pixels" 'BEGIN { print b * 8 / (x * n) }')" "$q"
    done
  done
  # The peers over their own knobs.
  if [[ $p == *grey ]]; then ppm=$work/$p.pgm; else ppm=$work/$p.ppm; fi
  convert "$src" "$ppm"
  for q in 20 40 60 75 85 92 97; do
    cwebp -quiet -q "$q" "$src" -o "$work/o.webp" && dwebp -quiet "$work/o.webp" -o "$work/back.png"
    printf '%s\tcwebp\t%s\t%s\n' "$p" "$(size_of "$work/o.webp")" "$(psnr "$src" "$work/back.png")" >> "$points"
  done
  for d in 6 4 2.5 1.6 1 0.6 0.35; do
    cjxl --quiet --num_threads=1 -d "$d" "$src" "$work/o.jxl" > /dev/null 2>&1
    djxl --quiet --num_threads=1 "$work/o.jxl" "$work/back.png" > /dev/null 2>&1
    printf '%s\tcjxl\t%s\t%s\n' "$p" "$(size_of "$work/o.jxl")" "$(psnr "$src" "$work/back.png")" >> "$points"
  done
  bits=$([[ $p == *grey ]] && echo 8 || echo 24)
  for bpp in 0.2 0.35 0.6 1 1.5 2.2 3; do
    r=$(awk -v b="$bits" -v x="$bpp" 'BEGIN { print b / x }')
    opj_compress -i "$ppm" -o "$work/o.jp2" -r "$r" > /dev/null 2>&1
    opj_decompress -i "$work/o.jp2" -o "$work/back.${ppm##*.}" > /dev/null 2>&1
    printf '%s\topj_compress\t%s\t%s\n' "$p" "$(size_of "$work/o.jp2")" "$(psnr "$src" "$work/back.${ppm##*.}")" >> "$points"
  done
  for q in 30 50 70 80 88 94 98; do
    cjpeg -quality "$q" -optimize "$ppm" > "$work/o.jpg" && djpeg "$work/o.jpg" > "$work/back.${ppm##*.}"
    printf '%s\tcjpeg\t%s\t%s\n' "$p" "$(size_of "$work/o.jpg")" "$(psnr "$src" "$work/back.${ppm##*.}")" >> "$points"
  done
done

echo
echo "## Size at equal PSNR (Bjontegaard), every effort / effort 0"
echo
"$root/bench/bjontegaard.py" "$points" --reference "effort 0"
for peer in cwebp cjxl opj_compress cjpeg; do
  echo
  echo "## Size at equal PSNR, ZEL / $peer"
  echo
  "$root/bench/bjontegaard.py" "$points" --reference "$peer" | grep -E '^\| (coder|---|effort 0 |effort 5 )'
done

# Median wall time (s) of RUNS runs.
median() {
  local t
  read -r t _ < <(bench_time "$@")
  echo "$t"
}
echo
echo "## Encode time / effort 0 (astronaut, --bpp 1, whole program, median of $runs)"
echo
echo "| effort | -j 1 | -j 4 |"
echo "|---|---|---|"
base1=$(median taskset -c 0 "$zel" encode "$work/astronaut.png" -e 0 --bpp 1 -j 1 -o "$work/t.zel" -f)
base4=$(median taskset -c 0-3 "$zel" encode "$work/astronaut.png" -e 0 --bpp 1 -j 4 -o "$work/t.zel" -f)
for e in $efforts; do
  t1=$(median taskset -c 0 "$zel" encode "$work/astronaut.png" -e "$e" --bpp 1 -j 1 -o "$work/t.zel" -f)
  t4=$(median taskset -c 0-3 "$zel" encode "$work/astronaut.png" -e "$e" --bpp 1 -j 4 -o "$work/t.zel" -f)
  printf '| %s | %.2f | %.2f (vs effort 0 at -j 1: %.2f) |\n' "$e" \
    "$(awk -v a="$t1" -v b="$base1" 'BEGIN { print a / b }')" \
    "$(awk -v a="$t4" -v b="$base4" 'BEGIN { print a / b }')" \
    "$(awk -v a="$t4" -v b="$base1" 'BEGIN { print a / b }')"
done
