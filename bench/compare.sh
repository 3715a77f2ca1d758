#!/usr/bin/env bash
# Whole-program comparison of zeltool with the peers on the same 2048 x 2048
# pictures, grey and RGB, lossless and at 1 and 0.25 bits per sample, file
# I/O included: OpenJPEG on one core and with all threads, libjpeg-turbo,
# libwebp and libjxl.  Every lossy peer is run at the file size zeltool wrote
# (its quality parameter searched until the file is within 3 %); every coder
# but "OpenJPEG, all threads" runs on one core.  Prints one Markdown table:
# per case and coder the size, the PSNR of the decoded picture, the median
# wall time and the peak memory of encoding and decoding, and zeltool's time
# and memory divided by the peer's.
#
#   bench/compare.sh [RUNS]          RUNS per measurement (default 5)
#   ZEL_ONLY=1 bench/compare.sh      zeltool alone (no peers)
#   ZEL_CORE=N bench/compare.sh      run on core N instead of 0
#   ZEL_BUILD_DIR=DIR                build directory (default build-release)
#
# The peers come from Debian (libopenjp2-tools, libjpeg-turbo-progs, webp,
# libjxl-tools), installed when missing unless ZEL_ONLY is set; PSNR needs
# /usr/bin/python3 with numpy (bench/psnr.py).
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs=${1:-5}
python=/usr/bin/python3
tolerance=0.03        # largest relative difference of a peer's size from zeltool's
zel_enc="" zel_dec="" zel_bytes=0  # zeltool's figures of the case, which the peers are divided into

bench_build zeltool make_picture
zeltool=$build/zeltool/zeltool

with_peers=1
if [ -n "${ZEL_ONLY:-}" ]; then
  with_peers=0
else
  missing=()
  for pair in opj_compress:libopenjp2-tools cjpeg:libjpeg-turbo-progs cwebp:webp cjxl:libjxl-tools; do
    command -v "${pair%%:*}" > /dev/null || missing+=("${pair#*:}")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get install -y -q "${missing[@]}" > /dev/null
  fi
fi
bench_needs taskset /usr/bin/time "$python"

read -r width height source < <("$build/bench/make_picture" "$work")
pixels=$((width * height))
echo "picture: ${width} x ${height} ($source), $runs runs each, one core (taskset -c $core)" \
     "unless marked" >&2

# Median wall time (s) and largest peak RSS (KiB) of RUNS runs of a command.
# The first argument says where: "one" (taskset on one core) or "all".
measure() {
  local where=$1
  shift
  if [ "$where" = all ]; then bench_time "$@"; else bench_time taskset -c "$core" "$@"; fi
}

# Encoders at a quality, for the search and the timed runs.
opj_at() { opj_compress -i "$peer_in" -o "$2" -r "$1" > /dev/null 2>&1; }

# One table row: coder, setting, file, enc "time mem", dec "time mem", decoded picture.
row() {
  local coder=$1 setting=$2 file=$3 enc=$4 dec=$5 decoded=$6 bytes psnr
  bytes=$(size_of "$file")
  psnr=$("$python" "$root/bench/psnr.py" --size "${width}x${height}" "$reference" "$decoded")
  if [ "$coder" = ZEL ]; then
    zel_enc=$enc zel_dec=$dec
  fi
  awk -v k="$kind" -v r="$rate" -v c="$coder" -v set="$setting" -v b="$bytes" -v n="$((pixels * channels))" \
      -v p="$psnr" -v e="$enc" -v d="$dec" -v ze="$zel_enc" -v zd="$zel_dec" -v zb="$zel_bytes" \
      -v tol="$tolerance" 'BEGIN {
    split(e, E, " "); split(d, D, " "); split(ze, ZE, " "); split(zd, ZD, " ")
    off = (r != "lossless" && zb > 0 && (b / zb - 1 > tol || 1 - b / zb > tol)) ? " *" : ""
    printf "| %s | %s | %s | %s | %.3f%s | %s | %.3f | %.1f | %.3f | %.1f |", k, r, c, set, 8 * b / n, off,
           p, E[1], E[2] / 1024, D[1], D[2] / 1024
    if (c ~ /^ZEL/) {
      printf " | | | |\n"
    } else {
      printf " %.2f | %.2f | %.2f | %.2f |\n", (E[1] > 0 ? ZE[1] / E[1] : 0), (E[2] > 0 ? ZE[2] / E[2] : 0),
             (D[1] > 0 ? ZD[1] / D[1] : 0), (D[2] > 0 ? ZD[2] / D[2] : 0)
    }
  }'
}

revision=${ZEL_REVISION:-$(git -C "$root" rev-parse --short HEAD 2> /dev/null || echo unknown)}
echo "zeltool at $revision; $(cpu_name), $(nproc) threads;" \
     "picture ${width} x ${height} ($source); median of $runs runs, largest peak."
echo
echo "| picture | target bits/sample | coder | setting | bits/sample | PSNR dB | encode s | encode MiB |" \
     "decode s | decode MiB | ZEL / peer: encode time | encode memory | decode time | decode memory |"
echo "|---|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"

for kind in grey rgb; do
  if [ "$kind" = grey ]; then
    inputs=(-i "$work/grey.raw"); channels=1; peer_in=$work/grey.pgm; ext=pgm
  else
    inputs=(-i "$work/r.raw" -i "$work/g.raw" -i "$work/b.raw" -y 1); channels=3
    peer_in=$work/rgb.ppm; ext=ppm
  fi
  reference=$peer_in
  zel_planes=$(seq -s, -f "$work/dec%g.raw" 0 $((channels - 1)))
  for rate in lossless 1 0.25; do
    zel_rate=()
    # The YCbCr conversion rounds; a lossless colour picture is coded as RGB.
    zel_inputs=("${inputs[@]}")
    [ "$rate" = lossless ] && [ "$kind" = rgb ] && zel_inputs=("${inputs[@]:0:6}")
    [ "$rate" = lossless ] ||
      zel_rate=(-bits "$(awk -v p="$pixels" -v c="$channels" -v r="$rate" 'BEGIN {printf "%d", p * c * r}')")
    # Approximate estimation first: the exact stream is the one the peers match.
    for approx in 1 ""; do
      [ "$rate" = lossless ] && [ -n "$approx" ] && continue
      extra=()
      [ -n "$approx" ] && extra=(-a 1)
      enc=$(measure one "$zeltool" -w "$width" -h "$height" "${extra[@]}" "${zel_inputs[@]}" \
                    "${zel_rate[@]}" -o "$work/out.zel")
      dec=$(measure one "$zeltool" -d "$work/out.zel" -o "$work/dec.raw")
      zel_bytes=0
      if [ -n "$approx" ]; then
        row "ZEL approximate" "-a 1" "$work/out.zel" "$enc" "$dec" "$zel_planes"
      else
        zel_bytes=$(size_of "$work/out.zel")
        row ZEL "" "$work/out.zel" "$enc" "$dec" "$zel_planes"
      fi
    done
    [ "$with_peers" = 1 ] || continue
    target=$zel_bytes

    # OpenJPEG: the rate is the compression ratio, corrected until the size fits.
    opj_rate=()
    setting=lossless
    if [ "$rate" != lossless ]; then
      ratio=$(awk -v p="$pixels" -v c="$channels" -v t="$target" 'BEGIN {printf "%.4f", p * c / t}')
      for _ in 1 2 3 4; do
        opj_at "$ratio" "$work/out.j2k"
        s=$(size_of "$work/out.j2k")
        awk -v s="$s" -v t="$target" -v tol="$tolerance" 'BEGIN {g = s / t - 1; exit !(g <= tol / 2 && -g <= tol / 2)}' && break
        ratio=$(awk -v r="$ratio" -v s="$s" -v t="$target" 'BEGIN {printf "%.4f", r * s / t}')
      done
      opj_rate=(-r "$ratio")
      setting="-r $ratio"
    fi
    enc=$(measure one opj_compress -i "$peer_in" -o "$work/out.j2k" "${opj_rate[@]}")
    dec=$(measure one opj_decompress -i "$work/out.j2k" -o "$work/dec.$ext")
    row "OpenJPEG" "$setting" "$work/out.j2k" "$enc" "$dec" "$work/dec.$ext"
    enc=$(measure all opj_compress -i "$peer_in" -o "$work/out.j2k" "${opj_rate[@]}" -threads ALL_CPUS)
    dec=$(measure all opj_decompress -i "$work/out.j2k" -o "$work/dec.$ext" -threads ALL_CPUS)
    row "OpenJPEG, all threads" "$setting -threads ALL_CPUS" "$work/out.j2k" "$enc" "$dec" "$work/dec.$ext"

    # libjpeg-turbo has a lossless mode only from version 3.
    if [ "$rate" != lossless ]; then
      q=$(bench_fit jpeg_at 1 100 1 "$target" "$work/out.jpg" "$tolerance")
      enc=$(measure one cjpeg -optimize -quality "$q" -outfile "$work/out.jpg" "$peer_in")
      dec=$(measure one djpeg -pnm -outfile "$work/dec.$ext" "$work/out.jpg")
      row libjpeg-turbo "-optimize -quality $q" "$work/out.jpg" "$enc" "$dec" "$work/dec.$ext"
    elif cjpeg -help 2>&1 | grep -q -- -lossless; then
      enc=$(measure one cjpeg -lossless 1 -outfile "$work/out.jpg" "$peer_in")
      dec=$(measure one djpeg -pnm -outfile "$work/dec.$ext" "$work/out.jpg")
      row libjpeg-turbo "-lossless 1" "$work/out.jpg" "$enc" "$dec" "$work/dec.$ext"
    fi

    if [ "$rate" = lossless ]; then
      webp_opts=(-lossless); setting=-lossless
    else
      q=$(bench_fit webp_at 0 100 0.01 "$target" "$work/out.webp" "$tolerance")
      webp_opts=(-q "$q"); setting="-q $q"
    fi
    enc=$(measure one cwebp -quiet "${webp_opts[@]}" "$peer_in" -o "$work/out.webp")
    dec=$(measure one dwebp -quiet "$work/out.webp" -ppm -o "$work/dec.ppm")
    row libwebp "$setting" "$work/out.webp" "$enc" "$dec" "$work/dec.ppm"

    if [ "$rate" = lossless ]; then
      jxl_opts=(-d 0); setting="-d 0"
    else
      q=$(bench_fit jxl_at 1 99.9 0.01 "$target" "$work/out.jxl" "$tolerance")
      jxl_opts=(-q "$q"); setting="-q $q"
    fi
    enc=$(measure one cjxl "$peer_in" "$work/out.jxl" "${jxl_opts[@]}" --num_threads=1 --quiet)
    dec=$(measure one djxl "$work/out.jxl" "$work/dec.$ext" --num_threads=1)
    row libjxl "$setting --num_threads=1" "$work/out.jxl" "$enc" "$dec" "$work/dec.$ext"
  done
done
echo
echo "Sizes marked * are more than $(awk -v t="$tolerance" 'BEGIN {print t * 100}') % from zeltool's" \
     "(no quality of the peer comes closer)."
