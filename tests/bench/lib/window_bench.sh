# Shared by the window benchmarks' scripts (sourced): run_window_bench NAME SCRIPT BUILD runs tests/bench/SCRIPT
# on a virtual display against a build with the test hooks — BUILD when it has them, else build/test beside
# it — or says why it measured nothing. It never fails.
run_window_bench() {
  local name="$1" script="$2" build="$3"
  local here root
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  root="$(cd "$here/../.." && pwd)"
  build="${build:-$root/build/test}"
  if ! grep -q '^VOCARRA_TEST_HOOKS:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    build="$root/build/test"
  fi
  if ! grep -q '^VOCARRA_TEST_HOOKS:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null || [ ! -x "$build/talvex" ]; then
    echo "$name: not measured: it needs a test build's talvex (test hooks), e.g. cmake --preset test && cmake --build --preset test"
    return 0
  fi
  "$root/scripts/with-display.sh" python3 "$here/$script" --build "$build" || true
  return 0
}
