#!/bin/sh
# Builds zel_checkasm with Emscripten and runs it under Node: every kernel
# variant the module can run (the WebAssembly SIMD ones among them) against
# its reference.
#   web/wasm/checkasm.sh BUILD_DIR [zel_checkasm options]
# Exits 77 (skipped) without Emscripten or Node.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: checkasm.sh BUILD_DIR [OPTIONS]" >&2; exit 2; }
for tool in emcmake node; do
    command -v $tool >/dev/null 2>&1 || { echo "checkasm.sh: $tool not found: skipped"; exit 77; }
done
mkdir -p "$1"
work=$(cd "$1" && pwd)
shift
# Debian's emscripten needs its node modules on the path for optimised links.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
# shellcheck disable=SC2086
emcmake cmake -S "$here" -B "$work" -DCMAKE_BUILD_TYPE=Release -DZEL_WASM_CHECKASM=ON \
    ${ZEL_WASM_CMAKE_ARGS:-} >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work" --target zel-checkasm -j"${ZEL_JOBS:-6}" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; exit 1; }
exec node "$work/zel-checkasm.js" "$@"
