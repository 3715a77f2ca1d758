#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for building and testing ZEL.
# Only missing packages are fetched, so a set-up machine needs no network.
set -euo pipefail

packages=(
  build-essential cmake pkg-config python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libjpeg-dev libtiff-dev libexif-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-dejavu-core fonts-dejavu-extra
  xvfb xauth
  valgrind clang libclang-rt-14-dev clang-format-14
  dpkg-dev file
  python3-dev python3-pip python3-numpy python3-pil python3-pytest python3-dask python3-distributed
  emscripten nodejs chromium nginx-light
  libgdk-pixbuf-2.0-dev gdk-pixbuf-tests shared-mime-info xdg-utils eog desktop-file-utils
  qml-qt6 qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtqml-workerscript
  webp libjxl-tools libopenjp2-tools libjpeg-turbo-progs imagemagick hyperfine
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
