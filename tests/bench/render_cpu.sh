#!/usr/bin/env bash
# The drawing benchmark (render_cpu.py) as one of `make bench`'s scripts: BUILD is the build folder bench.py
# runs.
. "$(dirname "$0")/lib/window_bench.sh"
run_window_bench render_cpu render_cpu.py "${1:-}"
exit 0
