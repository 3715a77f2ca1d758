#!/bin/sh
# A file manager's view of a .zel file: the thumbnailer entry's command makes a
# PNG thumbnail through the gdk-pixbuf loader, and xdg-mime and GIO call it
# image/x-zel.  Runs with the test environment (loader cache, MIME database).
#   thumbnailer_test.sh ZELTOOL WORKDIR zel.thumbnailer
set -eu
zeltool=$1 dir=$2 entry=$3
for p in gdk-pixbuf-thumbnailer xdg-mime gio /usr/bin/python3; do
    command -v $p >/dev/null || { echo "no $p: skipped"; exit 77; }
done
rm -rf "$dir" && mkdir -p "$dir"
fail() { echo "FAIL: $*"; exit 1; }

# A 200 x 150 colour picture: ramps in three planes.
/usr/bin/python3 - "$dir" <<'PY'
import sys
w, h = 200, 150
for k in range(3):
    with open(f"{sys.argv[1]}/p{k}.raw", "wb") as f:
        f.write(bytes(((x * (k + 1) + y * (3 - k) + ((x ^ y) & 31)) & 255) for y in range(h) for x in range(w)))
PY
"$zeltool" -w 200 -h 150 -i "$dir/p0.raw" -i "$dir/p1.raw" -i "$dir/p2.raw" -y 1 -bits 40000 \
    -o "$dir/picture.zel" >/dev/null

# The entry's own command line, as a file manager fills it in.
exec_line=$(sed -n 's/^Exec=//p' "$entry")
uri="file://$dir/picture.zel"
cmd=$(printf '%s' "$exec_line" | sed -e "s|%s|128|" -e "s|%u|$uri|" -e "s|%o|$dir/thumb.png|")
echo "running: $cmd"
case ${ZEL_THUMBNAILER_PRELOAD:-} in
"") sh -c "$cmd" || fail "the thumbnailer failed" ;;
unknown) echo "a sanitized loader without a runtime to preload: skipped"; exit 77 ;;
*) # A sanitized loader in the uninstrumented thumbnailer: its runtime goes
   # first; the thumbnailer's own leaks are not ours.
   LD_PRELOAD=$ZEL_THUMBNAILER_PRELOAD ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" sh -c "$cmd" ||
       fail "the thumbnailer failed" ;;
esac
[ -s "$dir/thumb.png" ] || fail "no thumbnail"
magic=$(od -An -tx1 -N8 "$dir/thumb.png" | tr -d ' \n')
[ "$magic" = 89504e470d0a1a0a ] || fail "the thumbnail is no PNG ($magic)"
size=$(od -An -tu1 -j16 -N8 "$dir/thumb.png" | awk '{print $3*256+$4 "x" $7*256+$8}')
[ "$size" = 128x96 ] || fail "thumbnail of $size, not 128x96"
echo "thumbnail: $dir/thumb.png, $size"

# The MIME type: by name, and by content for a file that lost its extension.
cp "$dir/picture.zel" "$dir/picture-without-extension"
t=$(xdg-mime query filetype "$dir/picture.zel")
[ "$t" = image/x-zel ] || fail "xdg-mime says $t for picture.zel"
t=$(gio info -a standard::content-type "$dir/picture.zel" | sed -n 's/.*content-type: //p')
[ "$t" = image/x-zel ] || fail "gio says $t for picture.zel"
t=$(gio info -a standard::content-type "$dir/picture-without-extension" | sed -n 's/.*content-type: //p')
[ "$t" = image/x-zel ] || fail "gio says $t for a ZEL file without extension"
t=$(gio info -a standard::content-type "$dir/p0.raw" | sed -n 's/.*content-type: //p')
[ "$t" != image/x-zel ] || fail "a raw plane taken for ZEL"
echo "MIME type: image/x-zel"

# The desktop entry: valid, and the program that opens image/x-zel.
desktop=$(dirname "$entry")/../desktop-entry/wavelet.desktop
if command -v desktop-file-validate >/dev/null && command -v update-desktop-database >/dev/null; then
    desktop-file-validate "$desktop" || fail "wavelet.desktop is not valid"
    mkdir -p "$dir/share/applications"
    cp "$desktop" "$dir/share/applications/"
    update-desktop-database "$dir/share/applications"
    t=$(XDG_DATA_DIRS="$dir/share:$XDG_DATA_DIRS" xdg-mime query default image/x-zel)
    [ "$t" = wavelet.desktop ] || fail "image/x-zel opens with '$t', not wavelet.desktop"
    echo "image/x-zel opens with $t"
else
    echo "no desktop-file-utils: the desktop entry is not checked"
fi
