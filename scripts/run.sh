#!/usr/bin/env bash
# Starts the program from a build folder: the desktop window when it was built, otherwise the
# headless harness (reads JSON requests on standard input).
set -euo pipefail
build="${1:-build/dev}"
if [ -x "$build/src/shell/talvex" ]; then
  exec "$build/src/shell/talvex" "${@:2}"
elif [ -x "$build/talvex" ]; then
  exec "$build/talvex" "${@:2}"
elif [ -x "$build/vocarra-headless" ]; then
  echo "[run] no desktop window in this build yet; starting the headless harness (one JSON request per line)" >&2
  exec "$build/vocarra-headless" "${@:2}"
else
  echo "[run] nothing to start in $build" >&2
  exit 1
fi
