#!/usr/bin/env bash
# The main job: build zeltool and show what the codec does with the bundled
# picture (coded to a bit budget and to a PSNR target, decoded in full and at
# half size).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$root/build" --target zeltool -j"$(nproc)" > /dev/null
"$root/zeltool/demo.sh" "$root/build/zeltool/zeltool" "$root/data/camera_512x512.raw" 512 512
