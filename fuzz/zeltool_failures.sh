#!/usr/bin/env bash
# zeltool on every failure path of its runs: missing, short and unreadable
# inputs, unwritable outputs, invalid and truncated ZEL files, references of
# the wrong size; and on a few runs that succeed (colour, budgets, reduction).
# Each must end with its status (2 for a reported failure, 0 where nothing
# failed), print exactly its documented text and leak nothing, not even
# memory still reachable at exit.
#
#     zeltool_failures.sh ZELTOOL [valgrind|lsan]
#
# valgrind (the default) runs every case under valgrind and skips (77) when it
# is missing; lsan is for a zeltool built with AddressSanitizer, whose leak
# checker then watches each run.
set -u
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
checker=${2:-valgrind}
case $checker in
  valgrind)
    command -v valgrind >/dev/null || { echo "valgrind is not installed: skipped"; exit 77; }
    run=(valgrind -q --leak-check=full --errors-for-leak-kinds=all --error-exitcode=3)
    ;;
  lsan)
    export ASAN_OPTIONS=detect_leaks=1:exitcode=3
    run=()
    ;;
  *) echo "unknown checker $checker" >&2; exit 2 ;;
esac

dir=$(mktemp -d)
trap 'chmod -R u+rwx "$dir"; rm -rf "$dir"' EXIT
cd "$dir" || exit 2
banner=$'\nzeltool 2.6a\n'
failures=0

# check NAME STATUS EXPECTED-STDOUT ARGS...: one run of zeltool under the checker.
check() {
  local name=$1 want=$2 expect=$3
  shift 3
  local out status
  out=$("${run[@]}" "$tool" "$@" 2>stderr.txt; echo "[$?]")
  status=${out##*[}
  status=${status%]}
  out=${out%[*}
  # The progress counter depends on the analysis mode; it is not checked here.
  out=$(printf '%s.' "$out" | sed 's/\r[0-9]*%//g')
  out=${out%.}
  if [ "$status" = 3 ]; then
    echo "FAIL $name: leak or memory error"
    sed 's/^/    /' stderr.txt | head -40
    failures=$((failures + 1))
  elif [ "$status" != "$want" ]; then
    echo "FAIL $name: status $status, expected $want"
    sed 's/^/    /' stderr.txt | head -20
    failures=$((failures + 1))
  elif [ "$out" != "$expect" ]; then
    echo "FAIL $name: printed"
    printf '%s' "$out" | od -c | sed 's/^/    /' | head -12
    echo "  expected"
    printf '%s' "$expect" | od -c | sed 's/^/    /' | head -12
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# like_plain NAME ARGS...: a run whose status and text (too long to spell out
# here) must be those of the same run without the checker.
like_plain() {
  local name=$1
  shift
  local out status
  out=$("$tool" "$@" 2>/dev/null; echo "[$?]")
  status=${out##*[}
  status=${status%]}
  out=${out%[*}
  out=$(printf '%s.' "$out" | sed 's/\r[0-9]*%//g')
  out=${out%.}
  check "$name" "$status" "$out" "$@"
}

# absent FILE...: the failure path must not have created these.
absent() {
  for f in "$@"; do
    if [ -e "$f" ]; then
      echo "FAIL $f was written"
      failures=$((failures + 1))
    fi
  done
}

# An 8 x 8 picture, a good ZEL file of it and some broken ones.
head -c 64 /dev/zero | tr '\0' '\100' >flat.raw
awk 'BEGIN { for (i = 0; i < 64; i++) printf "%c", (i * 37) % 200 + 20 }' >pic.raw
head -c 63 pic.raw >short.raw
mkdir -p adir nodir_parent
rmdir nodir_parent
"$tool" -w 8 -h 8 -i pic.raw -o good.zel >good.txt
[ -s good.zel ] || { echo "zeltool wrote no ZEL file"; exit 1; }
encoded=$(sed 's/\r[0-9]*%//g' good.txt; echo .)
encoded=${encoded%.}
head -c 5 good.zel >cut_header.zel
head -c 12 good.zel >cut_data.zel
: >empty.zel
printf 'not a zel file at all' >junk.zel
decoded="${banner}"$'\nwidth: 8 height: 8 channels: 1\n'

check "missing input" 2 "${banner}"$'\ncould not open input channel "missing.raw"...\n' \
  -w 8 -h 8 -i pic.raw -i missing.raw -i pic.raw -o m.zel
absent m.zel
check "short input" 2 "${banner}"$'\ncould not open input channel "short.raw"...\n' \
  -w 8 -h 8 -i short.raw -o s.zel
check "input short after its offset" 2 "${banner}"$'\ncould not open input channel "pic.raw"...\n' \
  -w 8 -h 8 -ofs 1 -i pic.raw -o s.zel
check "unreadable input (a directory)" 2 "${banner}"$'\ncould not open input channel "adir"...\n' \
  -w 8 -h 8 -i adir -o s.zel
if [ "$(id -u)" != 0 ]; then
  cp pic.raw locked.raw && chmod 000 locked.raw
  check "unreadable input (no permission)" 2 "${banner}"$'\ncould not open input channel "locked.raw"...\n' \
    -w 8 -h 8 -i locked.raw -o s.zel
fi
absent s.zel
check "ZEL output in a missing folder" 2 "$encoded"$'could not create compressed image "nodir_parent/x.zel"...\n' \
  -w 8 -h 8 -i pic.raw -o nodir_parent/x.zel
absent nodir_parent
if [ -c /dev/full ]; then
  check "ZEL output on a full device" 2 "$encoded"$'could not write compressed image "/dev/full"...\n' \
    -w 8 -h 8 -i pic.raw -o /dev/full
fi
check "constraints that cannot be met" 2 \
  "${banner}"$'\n\n'"could not meet constraints..."$'\n' \
  -w 8 -h 8 -bits 20 -i pic.raw -o c.zel
absent c.zel

check "missing ZEL file" 2 "${banner}"$'\ncould not open compressed image "missing.zel"...\n' \
  -d missing.zel -o o.raw
undecodable() { printf '%s\ncould not decode compressed image "%s"...\n' "${banner}" "$1"; }
check "ZEL file that is a directory" 2 "$(undecodable adir)"$'\n' -d adir -o o.raw
check "empty ZEL file" 2 "$(undecodable empty.zel)"$'\n' -d empty.zel -o o.raw
check "invalid ZEL file" 2 "$(undecodable junk.zel)"$'\n' -d junk.zel -o o.raw
check "ZEL file cut inside its header" 2 "$(undecodable cut_header.zel)"$'\n' -d cut_header.zel -o o.raw
check "bit budget ending inside the header" 2 "$(undecodable good.zel)"$'\n' -d good.zel -db 30 -o o.raw
absent o0.raw
check "ZEL file cut after its header" 0 "$decoded" -d cut_data.zel -o o.raw
check "unwritable raw output" 2 "$decoded"$'could not write decoded channel "nodir_parent/o0.raw"...\n' \
  -d good.zel -o nodir_parent/o.raw
check "decoded channel over its own reference" 2 \
  "${banner}"$'\ndecoded channel "pic0.raw" would overwrite its reference input...\n' \
  -d good.zel -o pic.raw -i pic0.raw
check "reference of the wrong size" 0 "$decoded" -d good.zel -i short.raw
check "missing reference" 0 "$decoded" -d good.zel -i missing.raw
check "unreadable reference" 0 "$decoded" -d good.zel -i adir
check "good reference, for contrast" 0 "$decoded"$'mse: 0.000 rmse: 0.000 psnr: 0.000\n' -d good.zel -i pic.raw
# A 5 x 5 picture in 64 x 64 planes, header only: the reference pads to 8 x 8.
printf '\x1e\xbd\x1e\x88\xc0\x01\x00\x01\x01\x99\x46' >wide.zel
head -c 25 flat.raw | tr '\100' '\012' >ref25.raw
check "reference padded less than the stream" 0 \
  "${banner}"$'\nwidth: 5 height: 5 channels: 1\nmse: 100.000 rmse: 10.000 psnr: 28.131\n' -d wide.zel -i ref25.raw

# Paths that succeed release what they took too.
like_plain "colour encode within a budget" -w 8 -h 8 -y 1 -bits 3000 -i pic.raw -i flat.raw -i pic.raw -o rgb.zel
like_plain "colour decode against its references" -d rgb.zel -i pic.raw -i flat.raw -i pic.raw -o rgb.raw
like_plain "reduced decode within a bit budget" -d rgb.zel -dr 1 -db 500 -o half.raw
like_plain "unknown option" -x 1

# A header that announces 16 planes of 32768 x 32768 samples and no data: with
# the memory it asks for not to be had, the decoder must give up cleanly.  The
# address-space limit does not mix with the sanitizers' shadow memory.
if [ "$checker" = valgrind ]; then
  printf '\x9e\xbd\x1e\x88\xbf\xff\x86' >huge.zel
  out=$(ulimit -v 1000000; "$tool" -d huge.zel -o h.raw 2>&1; echo "[$?]")
  if [ "$out" = "${banner}"$'\ncompressed image "huge.zel" is too large to decode...\n[2]' ]; then
    echo "ok   header larger than the memory"
  else
    echo "FAIL header larger than the memory: $out"
    failures=$((failures + 1))
  fi
  absent h0.raw
fi

[ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }
