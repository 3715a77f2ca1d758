#!/usr/bin/env bash
# Formats the tracked C and C++ sources with .clang-format; --check only
# reports files that differ (CI).  Pinned to one clang-format release,
# since releases format the same file differently.
set -euo pipefail
cd "$(dirname "$0")/.."
cf=clang-format-14
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [ "${1:-}" = "--check" ]; then
  "$cf" --dry-run -Werror "${files[@]}"
  echo "format: ${#files[@]} files follow .clang-format"
else
  "$cf" -i "${files[@]}"
fi
