#!/usr/bin/env bash
# Large pictures end to end (not part of CI: they take gigabytes and minutes).
#
#     scripts/large_pictures.sh [BUILD_DIR] [CASE...]
#
# BUILD_DIR (default build) must hold zeltool and libwavelet.so built in
# Release.  Cases (default: all):
#   lossless16k     a photograph tiled to 16384 x 16384, lossless, through zeltool
#   lossless32k     the same at 32768 x 16384
#   budget32k       32768 x 16384 of noise at a budget of 10^8 bits, through zeltool
#   above2p30       16384 x 8192 of noise, lossless: a file above 2^30 bits
#   sixteen         sixteen 4096 x 4096 channels of noise, lossless
#   api32k          32768 x 16384 of noise, lossless, through zel_encode / zel_decode
# A zeltool run whose stream would need 2^31 bits or more is refused with a
# message (its records count bits in an int); such pictures also go through
# zel.h, which has no such limit.  Each line gives the case, the result, the
# stream size, the times and the peak memory of the runs.  ZEL_CFLAGS are
# passed to the compiler of the zel.h round trip (a sanitizer build needs
# "-fsanitize=address,undefined").
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift || true
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(lossless16k lossless32k budget32k above2p30 sixteen api32k)
tool=$build/zeltool/zeltool
lib=$build/codec/libwavelet.so
[ -x "$tool" ] && [ -f "$lib" ] || { echo "build zeltool and wavelet in $build first" >&2; exit 2; }
py=/usr/bin/python3
photo=$root/../shared/images/astronaut_512x512_grey.png
[ -f "$photo" ] || photo=

work=$(mktemp -d "${TMPDIR:-/tmp}/zel_large.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2
failures=0

# The image-level round trip: a picture of noise (or the raw file given),
# encoded without loss, decoded and compared.
#     roundtrip W H CHANNELS THREADS [RAW]
cat >roundtrip.c <<'EOF'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include "zel.h"

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    zel_image in = {atoi(argv[1]), atoi(argv[2]), atoi(argv[3]), 0, NULL};
    in.stride = (ptrdiff_t)in.width * in.channels;
    size_t bytes = (size_t)in.stride * in.height;
    uint8_t *pixels = malloc(bytes);
    if (!pixels)
        return 3;
    in.pixels = pixels;
    if (argc > 5) {
        FILE *f = fopen(argv[5], "rb");
        if (!f || fread(pixels, 1, bytes, f) != bytes)
            return 3;
        fclose(f);
    } else {
        unsigned long long s = 88172645463325252ull;
        for (size_t i = 0; i < bytes; i++) {
            s ^= s << 13; s ^= s >> 7; s ^= s << 17;
            pixels[i] = (uint8_t)(s >> 32);
        }
    }
    zel_encode_options opt;
    zel_encode_options_init(&opt);
    opt.threads = atoi(argv[4]);
    uint8_t *data = NULL;
    size_t size = 0;
    double t0 = now();
    zel_status st = zel_encode(&in, &opt, &data, &size);
    double t1 = now();
    if (st != ZEL_OK) {
        printf("encode: %s\n", zel_status_text(st));
        return 1;
    }
    zel_picture out;
    st = zel_decode(data, size, NULL, &out);
    double t2 = now();
    if (st != ZEL_OK) {
        printf("decode: %s\n", zel_status_text(st));
        return 1;
    }
    int same = out.width == in.width && out.height == in.height && out.channels == in.channels &&
               memcmp(out.pixels, in.pixels, bytes) == 0;
    printf("%s stream %zu bytes (%.3f Gbit) encode %.1f s decode %.1f s\n",
           same ? "exact" : "DIFFERS", size, size * 8 / 1e9, t1 - t0, t2 - t1);
    zel_free(data);
    zel_picture_free(&out);
    free(pixels);
    return same ? 0 : 1;
}
EOF
cc ${ZEL_CFLAGS:-} -O2 -I"$root/codec/include" roundtrip.c -o roundtrip "$lib" -Wl,-rpath,"$(dirname "$lib")" || exit 2

# timed NAME CMD...: runs CMD, keeps its output in NAME.out, prints seconds and peak memory.
timed() {
  local name=$1
  shift
  /usr/bin/time -f '%e s %M KiB' -o "$name.time" "$@" >"$name.out" 2>&1
  local status=$?
  printf '%s, %s' "$(cut -d' ' -f1-2 "$name.time" | tail -1)" \
    "$(awk '{print int($3 / 1024) " MiB"}' "$name.time" | tail -1)"
  return $status
}

# raw W H KIND FILE: a raw channel, a tiled photograph or noise.
raw() {
  "$py" - "$@" <<'EOF'
import sys
import numpy as np
w, h, kind, name = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
if kind == 'noise':
    seed = int.from_bytes(name.encode(), 'little')
    np.random.default_rng(seed).integers(0, 256, size=(h, w), dtype=np.uint8).tofile(name)
else:
    from PIL import Image
    t = np.array(Image.open(kind).convert('L'))
    np.tile(t, (h // t.shape[0] + 1, w // t.shape[1] + 1))[:h, :w].tofile(name)
EOF
}

# zeltool_round_trip NAME W H ENCODE-ARGS... -- INPUTS...
zeltool_round_trip() {
  local name=$1 w=$2 h=$3
  shift 3
  local enc=() inputs=() refs=()
  while [ "$1" != -- ]; do enc+=("$1"); shift; done
  shift
  for f in "$@"; do inputs+=(-i "$f"); done
  printf '%-12s encode ' "$name"
  timed "$name.enc" "$tool" -w "$w" -h "$h" "${enc[@]}" "${inputs[@]}" -o "$name.zel"
  local status=$?
  if [ $status != 0 ]; then
    echo " -> status $status: $(sed 's/\r[0-9]*%//g' "$name.enc.out" | grep -v '^$' | tail -2 | tr '\n' ' ')"
    return $status
  fi
  local size
  size=$(stat -c %s "$name.zel")
  printf ' | stream %s bytes (%s Gbit) | decode ' "$size" "$(awk -v b="$size" 'BEGIN{printf "%.3f", b * 8 / 1e9}')"
  timed "$name.dec" "$tool" -d "$name.zel" -o "$name.out.raw" "${inputs[@]}"
  status=$?
  local exact=yes k=0
  for f in "$@"; do
    cmp -s "$f" "$name.out$k.raw" || exact=no
    rm -f "$name.out$k.raw"
    k=$((k + 1))
  done
  echo " | status $status, $(grep -c 'psnr' "$name.dec.out") compared, exact: $exact"
  echo "             $(sed 's/\r[0-9]*%//g' "$name.dec.out" | grep 'psnr' | sort | uniq -c | head -3 | tr '\n' ' ')"
  rm -f "$name.zel"
  [ $status = 0 ]
}

for c in "${cases[@]}"; do
  case $c in
    lossless16k|lossless32k)
      [ -n "$photo" ] || { echo "$c: no photograph in ../shared/images: skipped"; continue; }
      w=16384; [ "$c" = lossless32k ] && w=32768
      raw "$w" 16384 "$photo" p.raw
      if ! zeltool_round_trip "$c" "$w" 16384 -- p.raw; then
        # Refused (or failed): the same picture through zel.h.
        printf '%-12s zel.h    ' "$c"
        timed "$c.api" ./roundtrip "$w" 16384 1 1 p.raw || failures=$((failures + 1))
        echo " -> $(cat "$c.api.out")"
      fi
      rm -f p.raw ;;
    budget32k)
      raw 32768 16384 noise n.raw
      zeltool_round_trip "$c" 32768 16384 -bits 100000000 -- n.raw
      rm -f n.raw ;;
    above2p30)
      raw 16384 8192 noise n.raw
      zeltool_round_trip "$c" 16384 8192 -- n.raw || failures=$((failures + 1))
      rm -f n.raw ;;
    sixteen)
      names=()
      for k in $(seq 0 15); do raw 4096 4096 noise "n$k.raw"; names+=("n$k.raw"); done
      zeltool_round_trip "$c" 4096 4096 -- "${names[@]}"
      rm -f n*.raw
      printf '%-12s zel.h    ' "$c"
      timed sixteen.api ./roundtrip 4096 4096 16 4 || failures=$((failures + 1))
      echo " -> $(cat sixteen.api.out)" ;;
    api32k)
      printf '%-12s zel.h    ' "$c"
      timed api32k ./roundtrip 32768 16384 1 1 || failures=$((failures + 1))
      echo " -> $(cat api32k.out)" ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
done
[ "$failures" = 0 ] || { echo "$failures case(s) failed"; exit 1; }
