#!/usr/bin/env bash
# Shows what the codec does with one grey picture: coded to a bit budget and
# to a quality target, then decoded in full and at half size.
#   demo.sh ZELTOOL PICTURE.raw WIDTH HEIGHT
set -euo pipefail

if [ $# -ne 4 ]; then
    echo "usage: $0 ZELTOOL PICTURE.raw WIDTH HEIGHT" >&2
    exit 2
fi
tool=$(realpath "$1")
picture=$(realpath "$2")
width=$3
height=$4
pixels=$((width * height))
budget=$((pixels / 2))   # half a bit per pixel
psnr=38

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$picture" picture.raw

# zeltool's own lines, without its banner and its progress counter.
zeltool() {
    "$tool" "$@" | sed -e 's/\r[0-9]*%//g' -e '/^zeltool /d' -e '/^$/d' | sed 's/^/    /'
}

size_report() {
    local bytes
    bytes=$(stat -c %s "$1")
    awk -v b="$bytes" -v p="$pixels" -v f="$1" \
        'BEGIN { printf "  %s: %d bytes, %.3f bits per pixel, %.1f times smaller than the raw picture\n", f, b, b * 8 / p, p / b }'
}

echo "Picture: $2, $width x $height grey samples ($pixels bytes raw)."
echo
echo "1. Coding it to a budget of $budget bits (half a bit per pixel):"
zeltool -w "$width" -h "$height" -bits "$budget" -i picture.raw -o budget.zel
size_report budget.zel
echo
echo "2. Coding it to a quality target of $psnr dB PSNR (the encoder picks the size):"
zeltool -w "$width" -h "$height" -psnr "$psnr" -i picture.raw -o quality.zel
size_report quality.zel
echo
echo "   (emse/epsnr above are the encoder's estimates; the decodes below measure the real error.)"
echo
echo "3. Decoding both in full and comparing them with the picture:"
for f in budget quality; do
    echo "  $f.zel:"
    zeltool -d "$f.zel" -i picture.raw -o "$f-full.raw"
done
echo
echo "4. Decoding the budget file at half size (the finest level is never read):"
zeltool -d budget.zel -dr 1 -o budget-half.raw
echo "  budget-half0.raw: $(stat -c %s budget-half0.raw) bytes, a $((width / 2)) x $((height / 2)) picture"
echo
echo "5. Decoding only the first quarter of the budget file (-db $((budget / 4))):"
zeltool -d budget.zel -db $((budget / 4)) -i picture.raw -o budget-prefix.raw
echo "  Any prefix of a stream decodes: fewer bits give a blurrier picture, not an error."
