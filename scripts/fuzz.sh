#!/usr/bin/env bash
# Runs the fuzz targets for as long as one asks:
#
#     scripts/fuzz.sh SECONDS [target...]      (targets: decoder header bitstream encoder picture zel_encode plugin readers)
#
# Builds them with clang's libFuzzer, AddressSanitizer and UBSan in build-fuzz/,
# runs each for SECONDS on a working copy of its seed corpus (kept in
# build-fuzz/work/, so that long runs build on each other), two at a time.
# Crashing inputs land in build-fuzz/artifacts/<target>/.  Exits non-zero when
# any target reports a fault.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [target...]" >&2
  exit 2
fi
seconds=$1
shift
build=${ZEL_FUZZ_BUILD:-$root/build-fuzz}
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is needed (Debian packages clang and libclang-rt-14-dev)" >&2
  exit 2
fi

mkdir -p "$build"
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$sanitize -fsanitize=fuzzer-no-link -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="$sanitize -fsanitize=fuzzer-no-link -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
  -DZEL_LIBFUZZER=ON -DZEL_TESTS=OFF -DZEL_BENCH=OFF -DZEL_DESKTOP=OFF >"$build/fuzz-configure.log" 2>&1 ||
  { cat "$build/fuzz-configure.log"; exit 1; }

# The targets this checkout builds, as fuzz/CMakeLists.txt lists them.
available=$(cat "$build/fuzz/targets.txt")
if [ $# -gt 0 ]; then
  targets=()
  for t in "$@"; do
    t=fuzz_${t#fuzz_}
    if ! [[ " $available " == *" $t "* ]]; then
      echo "fuzz.sh: no target $t (have: $available)" >&2
      exit 2
    fi
    targets+=("$t")
  done
else
  read -r -a targets <<<"$available"
fi

cmake --build "$build" -j"$jobs" --target "${targets[@]}" >"$build/fuzz-build.log" 2>&1 ||
  { tail -50 "$build/fuzz-build.log"; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local target=$1 short=${1#fuzz_}
  local work=$build/work/$short artifacts=$build/artifacts/$short log=$build/logs/$short.log
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  local seeds=()
  [ -d "$root/fuzz/corpus/$short" ] && seeds+=("$root/fuzz/corpus/$short")
  [ -d "$root/fuzz/regressions/$short" ] && seeds+=("$root/fuzz/regressions/$short")
  # The rss limit stays under what two fuzzers may take together on a small
  # machine; one input may take at most 10 s, or 30 s for the effort
  # encoder's searches, which code and decode many candidates.
  local limit=10
  [ "$short" = zel_encode ] && limit=30
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=$limit -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$work" "${seeds[@]}" >"$log" 2>&1
}

summary() {
  local short=${1#fuzz_} status=$2 log=$build/logs/${1#fuzz_}.log
  local runs cov
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$({ grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" || true; } | tail -1)
  if [ "$status" -eq 0 ]; then
    printf '%-10s ok      %ss  %s runs  %s\n' "$short" "$seconds" "${runs:-?}" "${cov:-}"
  else
    printf '%-10s FAULT   status %s, see %s\n' "$short" "$status" "$log"
    { grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|.*check failed)' "$log" || true; } |
      head -5 | sed 's/^/           /'
    ls "$build/artifacts/$short" | sed 's/^/           artifact: /' | tail -3 || true
  fi
}

failed=0
i=0
while [ $i -lt ${#targets[@]} ]; do
  # Two fuzzers at a time.
  pids=()
  batch=("${targets[@]:$i:2}")
  for t in "${batch[@]}"; do
    run_one "$t" &
    pids+=($!)
  done
  for k in "${!batch[@]}"; do
    status=0
    wait "${pids[$k]}" || status=$?
    summary "${batch[$k]}" "$status"
    [ "$status" -eq 0 ] || failed=1
  done
  i=$((i + 2))
done
exit $failed
