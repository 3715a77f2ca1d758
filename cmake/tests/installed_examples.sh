#!/usr/bin/env bash
# Installs runtime and dev into a temporary prefix, builds the installed
# examples there through pkg-config and through find_package(zel), and runs
# both builds on small pictures.
#     installed_examples.sh BUILD_DIR SOURCE_DIR CMAKE C_COMPILER
set -u
build=$1 src=$2 cmake=$3 cc=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

prefix=$tmp/prefix
for c in runtime dev; do
  "$cmake" --install "$build" --prefix "$prefix" --component $c >/dev/null || fail "install of $c"
done

# The library with its SONAME, the headers, both package files.
libdir=$(cd "$prefix" && ls -d lib*/ | head -1); libdir=$prefix/${libdir%/}
[ -f "$libdir"/libwavelet.so.2.7.0 ] || fail "no libwavelet.so.2.7.0 in $libdir"
[ "$(readlink "$libdir"/libwavelet.so.2)" = libwavelet.so.2.7.0 ] || fail "libwavelet.so.2 link"
[ "$(readlink "$libdir"/libwavelet.so)" = libwavelet.so.2 ] || fail "libwavelet.so link"
if command -v readelf >/dev/null; then
  readelf -d "$libdir"/libwavelet.so.2.7.0 | grep -q 'SONAME.*\[libwavelet.so.2\]' || fail "SONAME"
fi
for f in include/zel/zel.h include/zel/wavelet.h; do [ -f "$prefix/$f" ] || fail "no $f"; done
[ -f "$libdir"/pkgconfig/zel.pc ] || fail "no zel.pc"
[ -f "$libdir"/cmake/zel/zelConfig.cmake ] || fail "no zelConfig.cmake"
[ -f "$libdir"/cmake/zel/zelConfigVersion.cmake ] || fail "no zelConfigVersion.cmake"
examples=$prefix/share/doc/zel/examples
[ -f "$examples"/encode.c ] || fail "no examples in $examples"

# Through pkg-config, strictly.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion zel)" = 2.7.0 ] || fail "pkg-config --modversion zel"
pc_libdir=$(pkg-config --variable=libdir zel)
mkdir -p "$tmp/pc"
for e in encode decode progressive lowlevel quickstart; do
  "$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror $(pkg-config --cflags zel) \
    "$examples/$e.c" -o "$tmp/pc/$e" $(pkg-config --libs zel) -Wl,-rpath,"$pc_libdir" \
    || fail "pkg-config build of $e.c"
done

# Through find_package(zel), with the examples' own CMakeLists.txt.
"$cmake" -S "$examples" -B "$tmp/cm" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$tmp/cm.log" 2>&1 || { cat "$tmp/cm.log"; fail "configure"; }
"$cmake" --build "$tmp/cm" >>"$tmp/cm.log" 2>&1 || { cat "$tmp/cm.log"; fail "find_package build"; }

/usr/bin/python3 "$(dirname "$0")/make_pictures.py" "$tmp" "$src/../shared" || fail "pictures"
size() { stat -c %s "$1"; }
header() { head -c 20 "$1" | tr '\n' ' ' | cut -d' ' -f1-3; }

for kind in pc cm; do
  bin=$tmp/$kind w=$tmp/$kind-out
  mkdir -p "$w"
  # At a size: never above it; decoded in full, as a prefix and reduced.
  "$bin/encode" "$tmp/colour.ppm" "$w/c.zel" 4000 >/dev/null || fail "$kind: encode at a size"
  [ "$(size "$w/c.zel")" -le 4000 ] && [ "$(size "$w/c.zel")" -gt 3000 ] || fail "$kind: size $(size "$w/c.zel")"
  "$bin/decode" "$w/c.zel" "$w/c.ppm" >/dev/null || fail "$kind: decode"
  [ "$(header "$w/c.ppm")" = "P6 201 133" ] || fail "$kind: decoded header $(header "$w/c.ppm")"
  "$bin/decode" -p 1000 -r 2 "$w/c.zel" "$w/small.ppm" >/dev/null || fail "$kind: decode -p -r"
  [ "$(header "$w/small.ppm")" = "P6 50 33" ] || fail "$kind: reduced header $(header "$w/small.ppm")"
  # Lossless: the grey picture comes back byte for byte.
  "$bin/encode" "$tmp/grey.pgm" "$w/g.zel" >/dev/null || fail "$kind: lossless encode"
  "$bin/decode" "$w/g.zel" "$w/g.pgm" >/dev/null || fail "$kind: lossless decode"
  cmp -s "$tmp/grey.pgm" "$w/g.pgm" || fail "$kind: lossless round trip differs"
  # Progressive: one picture per 1 KB once the header is in; the last is the
  # whole file's.
  "$bin/progressive" "$w/c.zel" "$w/step" >"$w/steps.txt" || fail "$kind: progressive"
  steps=$(( ($(size "$w/c.zel") + 1023) / 1024 ))
  [ "$(wc -l <"$w/steps.txt")" -eq "$steps" ] || fail "$kind: $(wc -l <"$w/steps.txt") pictures for $steps steps"
  cmp -s "$w/c.ppm" "$w/step$(printf %03d "$steps").ppm" || fail "$kind: last progressive picture differs"
  cmp -s "$w/c.ppm" "$w/step001.ppm" && fail "$kind: the first 1 KB gave the whole picture"
  # The low-level API: lossless, and to a budget.
  "$bin/lowlevel" "$tmp/grey.pgm" "$w/l.zel" 0 | grep -q "decoded: lossless" || fail "$kind: lowlevel lossless"
  "$bin/lowlevel" "$tmp/grey.pgm" "$w/l.zel" 20000 | grep -q "decoded: mse" || fail "$kind: lowlevel budget"
  "$bin/quickstart" | grep -q "^half size: 160 x 100$" || fail "$kind: quickstart"
  # Failures name the file and the reason, with a non-zero status.
  out=$("$bin/encode" "$tmp/missing.ppm" "$w/x.zel" 2>&1) && fail "$kind: encode of a missing file succeeded"
  case $out in *missing.ppm*"No such file"*) ;; *) fail "$kind: encode message: $out" ;; esac
  out=$("$bin/decode" "$tmp/grey.pgm" "$w/x.pgm" 2>&1) && fail "$kind: decode of a PGM succeeded"
  case $out in *grey.pgm:*) ;; *) fail "$kind: decode message: $out" ;; esac
  [ -e "$w/x.pgm" ] && fail "$kind: a failed decode wrote its output"
  "$bin/encode" "$tmp/colour.ppm" "$w/x.zel" 20k >/dev/null 2>&1 && fail "$kind: size 20k accepted"
done
echo "installed examples: pkg-config and find_package builds pass"
