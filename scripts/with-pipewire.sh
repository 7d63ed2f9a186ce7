#!/usr/bin/env bash
# Runs a command against a private PipeWire (pipewire, wireplumber and pipewire-pulse, the PulseAudio
# service most desktops run) in a temporary HOME and XDG_RUNTIME_DIR with its own D-Bus session, without
# systemd, so that tests meet that server without touching the user's own. Exits with the command's status;
# the servers and the folders go at the end.
#
#   scripts/with-pipewire.sh ./build/test/tests/unit_audio_pipewire_pulse [args...]
#
# Like scripts/with-pulse.sh: the default source "testmic" (48 kHz, mono, s16le) is fed from the FIFO named
# in VOCARRA_TEST_MIC_FIFO, and a null sink gives a monitor source. The process ids are in
# VOCARRA_TEST_PIPEWIRE_PID, VOCARRA_TEST_WIREPLUMBER_PID and VOCARRA_TEST_PULSE_PID (pipewire-pulse).
set -euo pipefail

if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi

for tool in pipewire wireplumber pipewire-pulse pactl dbus-run-session; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "[with-pipewire] $tool is not installed (scripts/install-deps.sh installs it)" >&2
    exit 2
  fi
done

# The servers need a session bus: run the rest inside a private one.
if [ -z "${VOCARRA_PIPEWIRE_INNER:-}" ]; then
  export VOCARRA_PIPEWIRE_INNER=1
  unset DBUS_SESSION_BUS_ADDRESS || true
  exec dbus-run-session -- "$0" "$@"
fi
unset VOCARRA_PIPEWIRE_INNER

tmp="$(mktemp -d "${TMPDIR:-/tmp}/vocarra-pipewire.XXXXXX")"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -CONT "$pid" 2>/dev/null || true  # a test may have left one stopped
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

. "$(dirname "$0")/private-home.sh"
private_home "$tmp"
unset PULSE_SERVER PULSE_COOKIE PIPEWIRE_REMOTE DISPLAY WAYLAND_DISPLAY || true
mkdir -p "$XDG_CONFIG_HOME/pulse"
echo "autospawn = no" >"$XDG_CONFIG_HOME/pulse/client.conf"

fifo="$tmp/mic.fifo"
export VOCARRA_TEST_MIC_FIFO="$fifo"

pipewire </dev/null >"$tmp/pipewire.log" 2>&1 &
pipewire_pid=$!
pids+=("$pipewire_pid")
for _ in $(seq 1 100); do
  [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break
  sleep 0.1
done
wireplumber </dev/null >"$tmp/wireplumber.log" 2>&1 &
wireplumber_pid=$!
pids+=("$wireplumber_pid")
pipewire-pulse </dev/null >"$tmp/pipewire-pulse.log" 2>&1 &
pulse_pid=$!
pids+=("$pulse_pid")

fail() {
  echo "[with-pipewire] $1:" >&2
  tail -n 20 "$tmp"/*.log >&2 2>/dev/null || true
  exit 2
}

ready=0
for _ in $(seq 1 100); do
  if pactl info >/dev/null 2>&1; then
    ready=1
    break
  fi
  sleep 0.1
done
[ "$ready" -eq 1 ] || fail "the PipeWire PulseAudio service did not start"
pactl load-module module-pipe-source source_name=testmic file="$fifo" format=s16le rate=48000 channels=1 \
  "source_properties='device.description=\"Desk Microphone\"'" \
  >/dev/null 2>&1 || fail "the virtual microphone could not be loaded"
pactl load-module module-null-sink sink_name=testsink >/dev/null 2>&1 || fail "the null sink could not be loaded"
# The session manager makes the default; it may take a moment to see the new source.
ready=0
for _ in $(seq 1 100); do
  pactl set-default-source testmic >/dev/null 2>&1 || true
  if [ "$(pactl get-default-source 2>/dev/null)" = "testmic" ]; then
    ready=1
    break
  fi
  sleep 0.1
done
[ "$ready" -eq 1 ] || fail "the virtual microphone could not be made the default source"

export VOCARRA_TEST_PIPEWIRE_PID="$pipewire_pid"
export VOCARRA_TEST_WIREPLUMBER_PID="$wireplumber_pid"
export VOCARRA_TEST_PULSE_PID="$pulse_pid"

status=0
"$@" || status=$?
exit "$status"
