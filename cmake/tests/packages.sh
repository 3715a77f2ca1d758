#!/usr/bin/env bash
# Builds the Debian packages of a build tree in a temporary folder and checks
# what each one holds.
#     packages.sh BUILD_DIR CPACK component=package ...
set -u
build=$1 cpack=$2; shift 2
command -v dpkg-deb >/dev/null || { echo "dpkg-deb is missing: skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$tmp" >"$tmp/cpack.log" 2>&1 \
  || { cat "$tmp/cpack.log"; fail "cpack"; }

declare -A deb
for pair in "$@"; do
  comp=${pair%%=*} name=${pair#*=}
  f=$(ls "$tmp/${name}"_*.deb 2>/dev/null | head -1)
  [ -n "$f" ] || fail "no package $name for the component $comp"
  deb[$comp]=$f
  dpkg-deb -c "$f" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' >"$tmp/$comp.list"
done

# has COMPONENT REGEX...: every pattern matches an entry of the package.
has() {
  local comp=$1; shift
  for re in "$@"; do
    grep -Eq "$re" "$tmp/$comp.list" || { cat "$tmp/$comp.list"; fail "${deb[$comp]##*/} lacks $re"; }
  done
}
lacks() {
  local comp=$1; shift
  for re in "$@"; do
    grep -Eq "$re" "$tmp/$comp.list" && fail "${deb[$comp]##*/} holds $re"
  done
  return 0
}
depends() { dpkg-deb -f "${deb[$1]}" Depends; }

lib='^\./usr/lib/([^/]+/)?'
has runtime "${lib}libwavelet\.so\.2\.7\.0$" "${lib}libwavelet\.so\.2 -> libwavelet\.so\.2\.7\.0$"
lacks runtime '/include/' "${lib}libwavelet\.so -> " '/bin/'
if command -v dpkg-shlibdeps >/dev/null; then
  depends runtime | grep -q 'libc6' || fail "runtime: no dependencies found: $(depends runtime)"
fi

runtime_pkg=$(dpkg-deb -f "${deb[runtime]}" Package)
[ "$runtime_pkg" = libwavelet2 ] || fail "the runtime package is $runtime_pkg, not named after the SONAME"
for comp in "${!deb[@]}"; do
  [ "$comp" = runtime ] && continue
  # A package of regular files only, each in one package alone (dpkg refuses
  # two packages that share a file).
  grep -Eqv '/$' "$tmp/$comp.list" || fail "${deb[$comp]##*/} is empty"
done
sort "$tmp"/*.list | grep -v '/$' | uniq -d >"$tmp/shared"
[ -s "$tmp/shared" ] && fail "files in two packages: $(cat "$tmp/shared")"

has dev '^\./usr/include/zel/zel\.h$' '^\./usr/include/zel/wavelet\.h$' \
  "${lib}libwavelet\.so -> libwavelet\.so\.2$" "${lib}pkgconfig/zel\.pc$" \
  "${lib}cmake/zel/zelConfig\.cmake$" "${lib}cmake/zel/zelConfigVersion\.cmake$" \
  "${lib}cmake/zel/zelTargets\.cmake$" '^\./usr/share/doc/zel/examples/encode\.c$' \
  '^\./usr/share/doc/zel/examples/CMakeLists\.txt$' '^\./usr/share/doc/zel/format\.md$' \
  '^\./usr/share/doc/zel/api\.md$'
depends dev | grep -q "$runtime_pkg (= 2\.7\.0)" || fail "dev does not depend on $runtime_pkg: $(depends dev)"

if [ -n "${deb[tools]:-}" ]; then
  has tools '^\./usr/bin/zeltool$' '^\./usr/share/man/man1/zeltool\.1(\.gz)?$' \
    '^\./usr/share/ImageMagick-6/delegates\.xml$' '^\./usr/share/file/magic/zel$'
  # The delegates name the zel the package installs.
  dpkg-deb --fsys-tarfile "${deb[tools]}" | tar -xO ./usr/share/ImageMagick-6/delegates.xml |
    grep -q '&quot;/usr/bin/zel&quot; decode' || fail "the delegates do not run /usr/bin/zel"
fi
if [ -n "${deb[desktop]:-}" ]; then
  has desktop '^\./usr/bin/wavelet$' '^\./usr/share/man/man1/wavelet\.1(\.gz)?$'
  depends desktop | grep -q "$runtime_pkg (= 2\.7\.0)" || fail "desktop does not depend on $runtime_pkg"
fi
if [ -n "${deb[plugin]:-}" ]; then
  has plugin '/npzelview/npzelview\.so$' '/npzelview/libzelwin\.so$'
fi

# Unpacked together anywhere, the programs and plug-ins find every library
# they need (our own from the runtime package or beside them).
mkdir -p "$tmp/root"
for f in "${deb[@]}"; do dpkg-deb -x "$f" "$tmp/root"; done
if command -v ldd >/dev/null; then
  for f in $(find "$tmp/root" -type f \( -path '*/bin/*' -o -name '*.so' \)); do
    head -c 4 "$f" | grep -q ELF || continue
    missing=$(ldd "$f" 2>&1 | grep 'not found')
    [ -z "$missing" ] || fail "${f#$tmp/root}: $missing"
    case $(ldd "$f") in
      *libwavelet.so.2*) ldd "$f" | grep 'libwavelet.so.2' | grep -q "$tmp/root" \
                           || fail "${f#$tmp/root} takes libwavelet.so.2 from outside its packages" ;;
    esac
  done
fi
echo "packages: ${!deb[*]} hold what they should"
