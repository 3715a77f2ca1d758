#!/bin/sh
# The conformance vectors were made when every run ended with status 0; this
# runs zeltool ($ZELTOOL) for them with status 2 (a reported failure) shown
# as 0.  Output and files are still compared byte for byte, and the failure
# statuses are tested by zeltool's own tests.
"$ZELTOOL" "$@"
status=$?
[ "$status" = 2 ] && exit 0
exit "$status"
