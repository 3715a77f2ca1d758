#!/bin/sh
# Screenshots of a .zel opened in the desktop's own viewers, under Xvfb: eog
# (GTK, through the gdk-pixbuf loader) and Qt 6's stock QML viewer `qml`
# (through the Qt image-format plug-in), each with the full file and with a
# short prefix of it, which shows the coarser picture a download starts with.
#   viewers/screenshot.sh [BUILD_DIR]      (default: build)
# Writes BUILD_DIR/viewers/screenshots/{eog,eog-prefix,qt,thumbnail}.png.
# Needs xvfb-run, eog, ImageMagick's import, /usr/lib/qt6/bin/qml (Debian
# qml-qt6, qml6-module-qtquick, qml6-module-qtquick-window, qml6-module-qtqml-workerscript).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
out=$build/viewers/screenshots
work=$out/work
zeltool=$build/zeltool/zeltool
loader=$build/viewers/gdk-pixbuf/loaders/libpixbufloader-zel.so
plugins=$build/viewers/qt/plugins
for f in "$zeltool" "$loader" "$plugins/imageformats/libqzel.so"; do
    [ -e "$f" ] || { echo "missing $f: build zeltool, pixbufloader-zel and qzel first" >&2; exit 1; }
done
for p in xvfb-run eog import /usr/lib/qt6/bin/qml; do
    command -v "$p" >/dev/null || { echo "missing $p" >&2; exit 1; }
done
rm -rf "$out" && mkdir -p "$work"

# A photo as three planes (or ramps without the shared pictures), coded lossy.
/usr/bin/python3 - "$here/../../shared/images/astronaut_512x512.png" "$work" <<'PY'
import os, sys
from PIL import Image
src, work = sys.argv[1], sys.argv[2]
if os.path.exists(src):
    img = Image.open(src).convert("RGB")
else:
    img = Image.merge("RGB", [Image.linear_gradient("L").rotate(a).resize((512, 512)) for a in (0, 90, 180)])
for k, plane in enumerate(img.split()):
    with open(f"{work}/p{k}.raw", "wb") as f:
        f.write(plane.tobytes())
print(img.size[0], img.size[1], file=open(f"{work}/size", "w"))
PY
read w h < "$work/size"
"$zeltool" -w "$w" -h "$h" -i "$work/p0.raw" -i "$work/p1.raw" -i "$work/p2.raw" -y 1 -bits 500000 \
    -o "$work/astronaut.zel" >/dev/null
head -c 2500 "$work/astronaut.zel" > "$work/astronaut-first-2500-bytes.zel"
ls -l "$work"/*.zel

# gdk-pixbuf and GIO see the built loader and the MIME type only.
cmake -DQUERY=/usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/gdk-pixbuf-query-loaders -DLOADER="$loader" \
    -DSYSTEM_LOADERS=/usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/2.10.0/loaders \
    -DMIME_XML="$here/mime/zel.xml" -DUPDATE_MIME=update-mime-database -DOUT="$work/env" \
    -P "$here/tests/setup_env.cmake"

cat > "$work/view.qml" <<QML
import QtQuick
import QtQuick.Window
Window {
    width: 1100; height: 620; visible: true; color: "#303030"
    title: "qml: astronaut.zel"
    Row {
        spacing: 20; x: 20; y: 20
        Column {
            spacing: 8
            Image { source: "file://$work/astronaut-first-2500-bytes.zel"; width: 512; height: 512 }
            Text { text: "first 2500 bytes"; color: "white"; font.pixelSize: 18 }
        }
        Column {
            spacing: 8
            Image { source: "file://$work/astronaut.zel" }
            Text { text: "astronaut.zel, whole file"; color: "white"; font.pixelSize: 18 }
        }
    }
}
QML

cat > "$work/session.sh" <<'SH'
#!/bin/sh
# Inside Xvfb: start a viewer, wait for it to draw, grab the screen, stop it.
set -u
shoot() {  # name seconds command...
    name=$1 wait=$2; shift 2
    "$@" >"$OUT/$name.log" 2>&1 &
    pid=$!
    sleep "$wait"
    import -window root "$OUT/$name.png"
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    echo "$name: $OUT/$name.png"
}
export GDK_PIXBUF_MODULE_FILE=$WORK/env/loaders.cache
export XDG_DATA_DIRS=$WORK/env/share:/usr/share
export XDG_DATA_HOME=$WORK/env/home-share XDG_CONFIG_HOME=$WORK/config XDG_CACHE_HOME=$WORK/cache
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
gdk-pixbuf-thumbnailer -s 256 "file://$WORK/astronaut.zel" "$OUT/thumbnail.png" && echo "thumbnail: $OUT/thumbnail.png"
shoot eog 5 eog --new-instance "$WORK/astronaut.zel"
shoot eog-prefix 5 eog --new-instance "$WORK/astronaut-first-2500-bytes.zel"
QT_PLUGIN_PATH=$PLUGINS QT_QUICK_BACKEND=software QT_QPA_PLATFORM=xcb \
    shoot qt 4 /usr/lib/qt6/bin/qml "$WORK/view.qml"
SH
OUT=$out WORK=$work PLUGINS=$plugins xvfb-run -a -s "-screen 0 1140x700x24" \
    dbus-run-session -- sh "$work/session.sh"
