#!/bin/sh
# Builds the decoder's WebAssembly module from the codec's sources.
#   web/build.sh [OUTPUT_DIR]      (default: web/dist)
# Needs Emscripten (Debian package emscripten); exits 77 when it is missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/dist}
if ! command -v emcmake >/dev/null 2>&1; then
    echo "build.sh: emcmake not found (install the emscripten package)" >&2
    exit 77
fi
# Debian's emscripten needs its node modules on the path for optimised links.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$out/.cmake
# ZEL_WASM_CMAKE_ARGS: more settings, e.g. -DZEL_WASM_SIMD=OFF for engines without SIMD.
# shellcheck disable=SC2086
emcmake cmake -S "$here/wasm" -B "$work" -DCMAKE_BUILD_TYPE=Release ${ZEL_WASM_CMAKE_ARGS:-} >"$work.log" 2>&1 ||
    { cat "$work.log" >&2; exit 1; }
cmake --build "$work" -j"${ZEL_JOBS:-6}" >>"$work.log" 2>&1 || { cat "$work.log" >&2; exit 1; }
cp "$work/zel-wasm.js" "$work/zel-wasm.wasm" "$work/zel-encoder-wasm.js" "$work/zel-encoder-wasm.wasm" "$out/"
echo "build.sh: $out/zel-wasm.{js,wasm}, $out/zel-encoder-wasm.{js,wasm}"
