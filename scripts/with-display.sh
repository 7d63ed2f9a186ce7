#!/usr/bin/env bash
# Runs a command on a private virtual display (Xvfb) inside a private D-Bus session bus, so that window
# tests need no desktop and never touch the user's own. Exits with the command's status; the display and the
# bus go at the end.
#
#   scripts/with-display.sh ./build/test/tests/unit_e2e_window [args...]
#
# The display number is the first free one (Xvfb picks it itself, so parallel runs do not collide).
set -euo pipefail

if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi

for tool in Xvfb dbus-run-session; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "[with-display] $tool is not installed (scripts/install-deps.sh installs it)" >&2
    exit 2
  fi
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/vocarra-display.XXXXXX")"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
    kill "$xvfb_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Xvfb writes the display number it took to the descriptor named by -displayfd once it is ready.
mkfifo "$tmp/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$tmp/display" \
  </dev/null >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
if ! read -r -t 30 display <"$tmp/display" || [ -z "$display" ]; then
  echo "[with-display] Xvfb did not start:" >&2
  cat "$tmp/xvfb.log" >&2 2>/dev/null || true
  exit 2
fi

export DISPLAY=":$display"
# Only the private display and bus: nothing of an outer session may leak in.
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS || true
export GDK_BACKEND=x11
# No accessibility bus: nothing here needs it, and starting it slows every window start.
export NO_AT_BRIDGE=1

status=0
dbus-run-session -- "$@" || status=$?
exit "$status"
