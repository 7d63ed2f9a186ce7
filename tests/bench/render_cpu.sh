#!/usr/bin/env bash
# The drawing benchmark (render_cpu.py) as one of `make bench`'s scripts: BUILD is the build folder bench.py
# runs. It needs the test hooks, so a release build points it at build/test beside it when that has the
# program; otherwise it says why it measured nothing. It never fails.
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build/test}"
if ! grep -q '^VOCARRA_TEST_HOOKS:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  build="$root/build/test"
fi
if ! grep -q '^VOCARRA_TEST_HOOKS:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null || [ ! -x "$build/talvex" ]; then
  echo "render_cpu: not measured: it needs a test build's talvex (test hooks), e.g. cmake --preset test && cmake --build --preset test"
  exit 0
fi
"$root/scripts/with-display.sh" python3 "$here/render_cpu.py" --build "$build" || true
exit 0
