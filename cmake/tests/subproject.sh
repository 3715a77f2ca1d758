#!/usr/bin/env bash
# Configures and builds a small outer project that adds this repository with
# add_subdirectory() and links zel::wavelet, then runs its program.
#     subproject.sh SOURCE_DIR CMAKE C_COMPILER CXX_COMPILER
set -u
src=$1 cmake=$2 cc=$3 cxx=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }

"$cmake" -S "$here/outer" -B "$tmp/b" -DZEL_SOURCE_DIR="$src" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$tmp/log" 2>&1 || { cat "$tmp/log"; fail "configure"; }
"$cmake" --build "$tmp/b" -j4 >>"$tmp/log" 2>&1 || { cat "$tmp/log"; fail "build"; }
out=$("$tmp/b/outer") || fail "the outer program failed: $out"
case $out in "zel 2.7.0: "*lossless) ;; *) fail "outer printed: $out" ;; esac
"$tmp/b/outer_plain" >/dev/null || fail "the program linked to wavelet failed"
# Nothing of ZEL lands in the outer project's install or its tests.
"$cmake" --install "$tmp/b" --prefix "$tmp/prefix" >/dev/null || fail "install"
[ -z "$(find "$tmp/prefix" -type f 2>/dev/null)" ] || fail "ZEL installed files: $(find "$tmp/prefix" -type f)"
[ -e "$tmp/b/zel/CTestTestfile.cmake" ] && grep -q add_test "$tmp/b/zel/CTestTestfile.cmake" && fail "tests registered"
echo "subproject: $out"
