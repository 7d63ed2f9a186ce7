#!/usr/bin/env bash
# The start-up benchmark (startup_paint.py) as one of `make bench`'s scripts: BUILD is the build folder
# bench.py runs.
. "$(dirname "$0")/lib/window_bench.sh"
run_window_bench startup_paint startup_paint.py "${1:-}"
exit 0
