#!/usr/bin/env bash
# CI job for hostile input: builds every test with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/ and runs them all, then runs each
# fuzz target for a short fixed time on its corpus (scripts/fuzz.sh, in
# build-fuzz-ci/).  Exits non-zero on any report.
#
#     scripts/sanitize.sh            ZEL_FUZZ_SECONDS (default 25) per target
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${ZEL_FUZZ_SECONDS:-25}
build=$root/build-asan
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
start=$(date +%s)
"$root/scripts/setup.sh"

# gcc links its sanitizer runtime into shared libraries too, which the
# library's --no-undefined link needs; clang only with -shared-libasan.
if command -v g++ >/dev/null; then
  cc=gcc cxx=g++ shared=""
else
  cc=clang cxx=clang++ shared="-shared-libasan"
fi
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags $shared" -DCMAKE_SHARED_LINKER_FLAGS="$flags $shared" \
  -DZEL_BENCH=OFF
cmake --build "$build" -j"$jobs"

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j"$jobs"
tests_done=$(date +%s)

ZEL_FUZZ_BUILD=$root/build-fuzz-ci "$root/scripts/fuzz.sh" "$seconds"
end=$(date +%s)
echo "sanitize.sh: tests $((tests_done - start)) s, fuzzing $((end - tests_done)) s"
