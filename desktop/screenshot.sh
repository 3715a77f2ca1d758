#!/bin/sh
# Photographs the desktop program under a virtual X server: the main window
# with a picture loaded and compressed, beside its two viewer windows.
#   desktop/screenshot.sh [OUTPUT.png] [PICTURE]
# OUTPUT defaults to wavelet-screenshot.png; without PICTURE a colour test
# pattern is used. Needs xvfb and xauth; builds into build-desktop if needed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-wavelet-screenshot.png}
picture=${2:-}
build=${ZEL_BUILD_DIR:-$root/build-desktop}
bin=$build/desktop/wavelet_screenshot
if [ ! -x "$bin" ]; then
  cmake -S "$root" -B "$build" >/dev/null
  cmake --build "$build" -j4 --target wavelet_screenshot >/dev/null
fi
case $out in /*) ;; *) out=$(pwd)/$out ;; esac
if [ -n "$picture" ]; then
  case $picture in /*) ;; *) picture=$(pwd)/$picture ;; esac
fi
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1600x900x24" "$bin" "$out" ${picture:+"$picture"}
echo "screenshot: $out"
