#!/usr/bin/env bash
# Whole-program comparison of the zel converter with its peers on 2048 x 2048
# RGB pictures: cwebp/dwebp, cjxl/djxl and opj_compress/opj_decompress, each
# at the file size zel makes for its default (--psnr 40), one core each
# (taskset), file I/O included.  Per picture and program: file size, encode and
# decode time (median of RUNS), peak memory (/usr/bin/time), and the PSNR of
# the decoded PNG against the original (RGB, all channels, zel compare), then
# the ratios to zel.  Last, a batch of 64 pictures coded with -j 1 and -j 4.
#
#   bench/zel_compare.sh [RUNS]        RUNS per measurement (default 3)
#   ZEL_BUILD_DIR=DIR                  build directory (default build-release)
#   ZEL_CORE=N                         the one core for single-core runs (default 0)
#
# The pictures are made from ../shared/images with ImageMagick (upscaled, and
# the text page tiled); without ../shared the script says so and stops.
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs=${1:-3}
bench_needs cwebp dwebp cjxl djxl opj_compress opj_decompress taskset /usr/bin/time
bench_pictures
bench_build zel
zel=$build/zel/zel

psnr() { "$zel" compare "$1" "$2" | awk '$1 == "all" { print $3 }'; }

# The largest setting of a coder whose file fits in $limit bytes, by
# bisection over a numeric knob; prints the knob.  $1: encode function
# (knob, output), $2 low knob (small file), $3 high knob (big file), $4 steps.
fit() {
  local enc=$1 lo=$2 hi=$3 steps=$4 mid
  for _ in $(seq "$steps"); do
    mid=$(awk -v a="$lo" -v b="$hi" 'BEGIN { printf "%.4f", (a + b) / 2 }')
    "$enc" "$mid" "$work/fit"
    if [ "$(size_of "$work/fit")" -le "$limit" ]; then lo=$mid; else hi=$mid; fi
  done
  echo "$lo"
}
webp_enc() { cwebp -quiet -q "$1" "$src" -o "$2"; }
jxl_enc() { cjxl --quiet --num_threads=1 -d "$(awk -v k="$1" 'BEGIN { print 25 - k }')" "$src" "$2" > /dev/null 2>&1; }
opj_enc() { opj_compress -i "$ppm" -o "$2.jp2" -r "$(awk -v k="$1" -v r="$raw" 'BEGIN { print r / k }')" > /dev/null 2>&1 && mv "$2.jp2" "$2"; }

printf '%s runs each, one core (taskset -c %s); sizes fitted to zel --psnr 40\n\n' "$runs" "$core"
printf '%-10s %-5s %9s %9s %9s %9s %9s %8s\n' picture coder bytes "enc s" "enc MiB" "dec s" "dec MiB" "PSNR"
declare -A ratio_enc ratio_dec ratio_psnr
for p in "${pictures[@]}"; do
  src=$work/$p.png
  ppm=$work/$p.ppm  # OpenJPEG's own PNG reader and writer here lose the picture (14 dB even lossless)
  convert "$src" "$ppm"
  raw=$((2048 * 2048 * 3))
  taskset -c "$core" "$zel" encode "$src" -j 1 -o "$work/$p.zel"
  limit=$(size_of "$work/$p.zel")
  webp_q=$(fit webp_enc 0 100 8)
  jxl_k=$(fit jxl_enc 0 24.9 9)
  opj_k=$(fit opj_enc 1 "$limit" 14)
  rows=()
  for coder in zel webp jxl opj; do
    case $coder in
      zel) enc=(taskset -c "$core" "$zel" encode "$src" -j 1 -o "$work/o.zel"); out=$work/o.zel
           dec=(taskset -c "$core" "$zel" decode "$work/o.zel" -j 1 -o "$work/back.png") ;;
      webp) enc=(taskset -c "$core" cwebp -quiet -q "$webp_q" "$src" -o "$work/o.webp"); out=$work/o.webp
            dec=(taskset -c "$core" dwebp -quiet "$work/o.webp" -o "$work/back.png") ;;
      jxl) d=$(awk -v k="$jxl_k" 'BEGIN { print 25 - k }')
           enc=(taskset -c "$core" cjxl --quiet --num_threads=1 -d "$d" "$src" "$work/o.jxl"); out=$work/o.jxl
           dec=(taskset -c "$core" djxl --quiet --num_threads=1 "$work/o.jxl" "$work/back.png") ;;
      opj) r=$(awk -v k="$opj_k" -v r="$raw" 'BEGIN { print r / k }')
           enc=(taskset -c "$core" opj_compress -i "$ppm" -o "$work/o.jp2" -r "$r"); out=$work/o.jp2
           dec=(taskset -c "$core" opj_decompress -i "$work/o.jp2" -o "$work/back.ppm") ;;
    esac
    read -r et em < <(bench_time "${enc[@]}")
    read -r dt dm < <(bench_time "${dec[@]}")
    back=$work/back.png
    [ "$coder" = opj ] && back=$work/back.ppm
    q=$(psnr "$src" "$back")
    printf '%-10s %-5s %9d %9.2f %9.1f %9.2f %9.1f %8.2f\n' "$p" "$coder" "$(size_of "$out")" "$et" \
      "$(awk -v m="$em" 'BEGIN { print m / 1024 }')" "$dt" "$(awk -v m="$dm" 'BEGIN { print m / 1024 }')" "$q"
    rows+=("$coder $et $dt $q")
  done
  read -r _ zet zdt zq <<< "${rows[0]}"
  for r in "${rows[@]:1}"; do
    read -r c et dt q <<< "$r"
    ratio_enc[$c]+="$(awk -v z="$zet" -v o="$et" 'BEGIN { printf "%.2f", (o > 0 ? z / o : 0) }') "
    ratio_dec[$c]+="$(awk -v z="$zdt" -v o="$dt" 'BEGIN { printf "%.2f", (o > 0 ? z / o : 0) }') "
    ratio_psnr[$c]+="$(awk -v z="$zq" -v o="$q" 'BEGIN { printf "%+.2f", z - o }') "
  done
done

echo
echo "zel / peer, per picture (time ratios above 1: zel slower; PSNR: zel minus peer, dB)"
for c in webp jxl opj; do
  printf '  %-5s encode time %-26s decode time %-26s PSNR %s\n' "$c" "${ratio_enc[$c]}" "${ratio_dec[$c]}" "${ratio_psnr[$c]}"
done

# The batch: 64 pictures of 512 x 512 (the four pictures cut in tiles).
mkdir -p "$work/batch" "$work/out1" "$work/out4"
for p in "${pictures[@]}"; do
  convert "$work/$p.png" -crop 512x512 +repage "$work/batch/${p}_%02d.png"
done
ls "$work/batch" | head -n 64 > "$work/list"
n=$(wc -l < "$work/list")
mapfile -t batch < <(sed "s#^#$work/batch/#" "$work/list")
read -r t1 m1 < <(bench_time taskset -c 0-3 "$zel" encode "${batch[@]}" -j 1 -o "$work/out1/")
read -r t4 m4 < <(bench_time taskset -c 0-3 "$zel" encode "${batch[@]}" -j 4 -o "$work/out4/")
echo
printf 'batch of %d pictures of 512 x 512 (PNG -> ZEL, --psnr 40), on 4 cores:\n' "$n"
printf '  -j 1: %6.2f s, %6.1f MiB peak\n' "$t1" "$(awk -v m="$m1" 'BEGIN { print m / 1024 }')"
printf '  -j 4: %6.2f s, %6.1f MiB peak   speed-up %.2f\n' "$t4" "$(awk -v m="$m4" 'BEGIN { print m / 1024 }')" \
  "$(awk -v a="$t1" -v b="$t4" 'BEGIN { print (b > 0 ? a / b : 0) }')"
cmp -s <(cat "$work"/out1/*.zel) <(cat "$work"/out4/*.zel) && echo "  the streams of -j 1 and -j 4 are identical"
