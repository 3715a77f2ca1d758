#!/bin/sh
# The window system, the plug-in and the browser that users get hold none of
# the test hooks (they live in zelwin_testing, which only tests link).
#   no_test_hooks.sh FILE...
command -v nm > /dev/null || exit 77
status=0
for f in "$@"; do
    if nm -C "$f" | grep -E 'win::(fail_next|clear_failures|live_bitmaps|invalidations|surface_pixel|bitmap_pixel)\('; then
        echo "$f: holds test hooks" >&2
        status=1
    fi
done
exit $status
