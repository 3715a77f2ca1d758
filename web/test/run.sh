#!/bin/sh
# Runs one suite of the web tests against a built module.
#   test/run.sh node|browser BUILD_DIR [ZELTOOL [ZEL_CONVERTER]]
# BUILD_DIR holds dist/ (web/build.sh BUILD_DIR/dist); artefacts such as
# screenshots go to BUILD_DIR/artefacts.  Exit 77: skipped.
set -eu
suite=$1
build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
command -v node >/dev/null 2>&1 || { echo "node not found: skipped"; exit 77; }
[ -f "$build/dist/zel-wasm.wasm" ] || { echo "no $build/dist/zel-wasm.wasm (Emscripten missing?): skipped"; exit 77; }
tool=${3:-}
case $tool in ''|/*) ;; *) tool=$(pwd)/$tool ;; esac
converter=${4:-}
case $converter in ''|/*) ;; *) converter=$(pwd)/$converter ;; esac
export ZEL_WASM_DIR="$build/dist" ZEL_TOOL="$tool" ZEL_CONVERTER="$converter" ZEL_TEST_OUT="$build/artefacts/$suite"
rm -rf "$ZEL_TEST_OUT"
mkdir -p "$ZEL_TEST_OUT"
case $suite in
node)
    exec node --test "$here/test/decode.test.mjs" "$here/test/schedule.test.mjs" "$here/test/types.test.mjs" ;;
browser)
    chromium=${ZEL_CHROMIUM:-/usr/bin/chromium}
    [ -x "$chromium" ] || { echo "no Chromium at $chromium: skipped"; exit 77; }
    if [ ! -f "$here/node_modules/playwright-core/package.json" ]; then
        # The lock file pins playwright-core, a single package with no download step.
        (cd "$here" && npm ci --no-audit --no-fund --ignore-scripts >"$ZEL_TEST_OUT/npm-ci.log" 2>&1) ||
            { cat "$ZEL_TEST_OUT/npm-ci.log"; echo "npm ci failed: skipped"; exit 77; }
    fi
    export ZEL_CHROMIUM="$chromium"
    exec node --test --test-concurrency=1 "$here/test/browser.test.mjs" "$here/test/compress.test.mjs" "$here/test/ranges.test.mjs" ;;
*)
    echo "usage: run.sh node|browser BUILD_DIR [ZELTOOL [ZEL_CONVERTER]]" >&2; exit 2 ;;
esac
