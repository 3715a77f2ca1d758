#!/usr/bin/env bash
# What the viewers and Python take to open a large picture, whole programs
# side by side (hyperfine): the Qt image plug-in and the gdk-pixbuf loader
# (all at once and fed in 64 KiB pieces, as a slow source feeds it) on one
# thread and on their default count, and zel.decode on 1 and 4 threads.
#
#   bench/viewers.sh [RUNS]            RUNS per command (default 7)
#   ZEL_BUILD_DIR=DIR                  build directory (default build-release)
#
# Pass a second build as ZEL_OTHER_BUILD=DIR to time its plug-ins beside
# this one's (one thread each).
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs=${1:-7}
other=${ZEL_OTHER_BUILD:-}
bench_needs hyperfine g++ gcc pkg-config update-mime-database /usr/bin/python3
query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)
bench_build zel qzel pixbufloader-zel zel_python

# Readers that do nothing but read: QImageReader, and gdk-pixbuf whole or in pieces.
cat > "$work/qtread.cpp" <<'CPP'
#include <QCoreApplication>
#include <QImageReader>
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return QImageReader(QString::fromLocal8Bit(argv[1])).read().isNull() ? 1 : 0;
}
CPP
cat > "$work/pbread.c" <<'C'
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdlib.h>
int main(int argc, char **argv)
{
    if (argc < 3)
        return gdk_pixbuf_new_from_file(argv[1], NULL) ? 0 : 1;
    gchar *data;
    gsize n, piece = (gsize)atol(argv[2]);
    if (!g_file_get_contents(argv[1], &data, &n, NULL))
        return 1;
    GdkPixbufLoader *l = gdk_pixbuf_loader_new_with_type("zel", NULL);
    for (gsize at = 0; at < n; at += piece)
        if (!gdk_pixbuf_loader_write(l, (guchar *)data + at, MIN(piece, n - at), NULL))
            return 1;
    return gdk_pixbuf_loader_close(l, NULL) ? 0 : 1;
}
C
cat > "$work/pydecode.py" <<'PY'
import sys
import zel
data = open(sys.argv[1], "rb").read()
for _ in range(10):
    zel.decode(data, threads=int(sys.argv[2]))
PY
g++ -O2 -fPIC "$work/qtread.cpp" -o "$work/qtread" $(pkg-config --cflags --libs Qt6Gui)
gcc -O2 "$work/pbread.c" -o "$work/pbread" $(pkg-config --cflags --libs gdk-pixbuf-2.0)
mkdir -p "$work/share/mime/packages"
cp "$root/viewers/mime/zel.xml" "$work/share/mime/packages/"
update-mime-database "$work/share/mime" > /dev/null 2>&1
export XDG_DATA_DIRS=$work/share:/usr/share
"$query" "$build/viewers/gdk-pixbuf/loaders/libpixbufloader-zel.so" > "$work/this.cache"
[ -z "$other" ] || "$query" "$other/viewers/gdk-pixbuf/loaders/libpixbufloader-zel.so" > "$work/other.cache"

# The bundled photograph at 4096 x 4096 in colour, with an alpha of its own, quality 90.
/usr/bin/python3 - "$root/data/camera_512x512.png" "$work" <<'PY'
import sys
from PIL import Image
src, work = sys.argv[1:]
grey = Image.open(src).convert("L").resize((4096, 4096), Image.LANCZOS)
rgb = Image.merge("RGB", (grey, grey.point(lambda v: v * 9 // 10), grey.point(lambda v: 255 - v // 2)))
rgb.save(f"{work}/rgb.png", compress_level=1)
rgb.putalpha(grey.point(lambda v: 255 - v))
rgb.save(f"{work}/rgba.png", compress_level=1)
PY
for p in rgb rgba; do
  "$build/zel/zel" encode "$work/$p.png" -q 90 -f --quiet -o "$work/$p.zel"
done

qt() { echo "env ZEL_VIEWER_THREADS=$2 QT_PLUGIN_PATH=$1/viewers/qt/plugins $work/qtread"; }
pb() { echo "env ZEL_VIEWER_THREADS=$2 GDK_PIXBUF_MODULE_FILE=$work/$1.cache $work/pbread"; }
for p in rgb rgba; do
  f=$work/$p.zel
  hyperfine --runs "$runs" --warmup 1 "$(qt "$build" 1) $f" "$(qt "$build" 8) $f" \
    ${other:+"$(qt "$other" 1) $f"}
  hyperfine --runs "$runs" --warmup 1 "$(pb this 1) $f" "$(pb this 8) $f" "$(pb this 1) $f 65536" \
    ${other:+"$(pb other 1) $f"} ${other:+"$(pb other 1) $f 65536"}
  PYTHONPATH=$build/python hyperfine --runs "$runs" --warmup 1 \
    "/usr/bin/python3 $work/pydecode.py $f 1" "/usr/bin/python3 $work/pydecode.py $f 4"
done
