#!/bin/sh
# Serves the demo on http://127.0.0.1:8080/demo/ (Ctrl-C stops it).
#   web/serve.sh [--throttle BYTES_PER_SECOND] [--port N] [--dist DIR] ...
# Example, to watch pictures sharpen: web/serve.sh --throttle 20000 --chunk 2048
here=$(cd "$(dirname "$0")" && pwd)
exec node "$here/serve.mjs" "$@"
