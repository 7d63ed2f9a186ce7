#!/usr/bin/env bash
# Runs a command inside a private D-Bus session bus with an unlocked gnome-keyring (Secret Service), in a
# temporary HOME and XDG_RUNTIME_DIR, so that tests meet a real credential store without touching the
# user's own keyrings. Exits with the command's status; the bus, the daemon and the folders go at the end.
#
#   scripts/with-keyring.sh ./build/test/tests/unit_keyring_platform [args...]
#
# The login keyring is created on first unlock; it needs a non-empty password, or gnome-keyring creates
# no collection at all. The (throw-away) password stays in VOCARRA_KEYRING_PASSWORD, so that a test that
# locks the keyring can unlock it again with `gnome-keyring-daemon --unlock`.
set -euo pipefail

if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi

for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "[with-keyring] $tool is not installed (scripts/install-deps.sh installs it)" >&2
    exit 2
  fi
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/vocarra-keyring.XXXXXX")"
cleanup() {
  # The daemon leaves with its bus, except when the bus went away while it was still starting: end it by
  # the pid recorded below (after checking that the pid still names it).
  if [ -s "$tmp/keyring.pid" ]; then
    pid="$(cat "$tmp/keyring.pid")"
    if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q gnome-keyring-daemon; then
      kill "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$tmp" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

. "$(dirname "$0")/private-home.sh"
private_home "$tmp"
# Nothing of an outer session may leak in: the child talks only to the private bus.
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY WAYLAND_DISPLAY || true
export VOCARRA_KEYRING_PASSWORD="${VOCARRA_KEYRING_PASSWORD:-vocarra-test-keyring}"

status=0
export VOCARRA_KEYRING_TMP="$tmp"
dbus-run-session -- bash -c '
  set -u
  # The daemon outlives this shell: it must not hold the caller'"'"'s descriptors (a test runner waiting for
  # the end of its output pipe would wait for the daemon too).
  for fd in $(ls /proc/$$/fd); do
    if [ "$fd" -gt 2 ]; then eval "exec $fd>&-" 2>/dev/null || true; fi
  done
  if ! printf "%s" "$VOCARRA_KEYRING_PASSWORD" |
      gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; then
    echo "[with-keyring] gnome-keyring-daemon could not be started" >&2
    exit 2
  fi
  # The daemon forks before it has taken its bus name; wait for it, so that the first request does not
  # start a second daemon through D-Bus activation.
  for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
      break
    fi
    sleep 0.05
  done
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    sed -n "s/.*uint32 \([0-9][0-9]*\).*/\1/p" >"$VOCARRA_KEYRING_TMP/keyring.pid" || true
  unset VOCARRA_KEYRING_TMP
  exec "$@"
' with-keyring "$@" || status=$?
exit "$status"
