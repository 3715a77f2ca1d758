#!/bin/bash
# Builds the plug-in, the codec inside it and the plug-in's tests with
# ThreadSanitizer in a build directory of their own, then runs those tests.
# Any report ends its test with a failure, and so this script.
#
#   npzelview/tsan.sh            (ZEL_TSAN_BUILD overrides the build directory)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_root="${ZEL_SOURCE_ROOT:-$(dirname "$here")}"
build="${ZEL_TSAN_BUILD:-$(dirname "$here")/build-plugin-tsan}"
sanitize="-fsanitize=thread"

cmake -S "$source_root" -B "$build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
  -DCMAKE_SHARED_LINKER_FLAGS="$sanitize" \
  -DCMAKE_MODULE_LINKER_FLAGS="$sanitize" \
  -DZEL_TESTS=ON -DZEL_PLUGIN=ON -DZEL_DESKTOP=OFF -DZEL_BENCH=OFF >/dev/null
cmake --build "$build" -j4 --target npzelview_tests

export TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}"
ctest --test-dir "$build" -L npzelview --output-on-failure -j4
