#!/usr/bin/env bash
# Starts the program from a build folder: the desktop window when it was built, otherwise the
# headless harness (reads JSON requests on standard input).
#
# In a build with test hooks (the dev preset of `make run`) it first starts the development account service
# (tools/dev_account_service) on 127.0.0.1, with its account kept in <build>/dev-account.json, prints how to
# sign in, and points the program at it. The service watches this process, which becomes the program, and
# ends when the program ends. A release build has no such service and is started as it is.
set -euo pipefail
build="${1:-build/dev}"
if [ -x "$build/src/shell/talvex" ]; then
  program="$build/src/shell/talvex"
elif [ -x "$build/talvex" ]; then
  program="$build/talvex"
elif [ -x "$build/vocarra-headless" ]; then
  echo "[run] no desktop window in this build yet; starting the headless harness (one JSON request per line)" >&2
  program="$build/vocarra-headless"
else
  echo "[run] nothing to start in $build" >&2
  exit 1
fi

service="$build/tools/dev_account_service"
if [ -x "$service" ] && grep -qx 'VOCARRA_TEST_HOOKS:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  # The service's first line on standard output says where it listens; it tells the user how to sign in
  # on standard error (the terminal).
  exec 3< <(exec "$service" --state "$build/dev-account.json" --watch-pid "$$")
  if ! read -r -t 30 word url key <&3 || [ "$word" != "listening" ]; then
    echo "[run] the development account service did not start" >&2
    exit 1
  fi
  exec 3<&-
  export VOCARRA_TEST_AUTH_URL="$url" VOCARRA_TEST_AUTH_KEY="$key"
fi

exec "$program" "${@:2}"
