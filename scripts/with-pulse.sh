#!/usr/bin/env bash
# Runs a command against a private PulseAudio server with a virtual microphone, in a temporary HOME and
# XDG_RUNTIME_DIR, so that tests meet a real sound server without touching the user's own. Exits with the
# command's status; the server and the folders go at the end.
#
#   scripts/with-pulse.sh ./build/test/tests/unit_pulse_audio [args...]
#
# The microphone is the source "testmic" ("Desk Microphone"; 48 kHz, mono, s16le), the default source, fed
# from the FIFO named in VOCARRA_TEST_MIC_FIFO: write raw samples there and they come out of the source. A
# null sink is loaded too, so that the server also has a monitor source (which device lists must skip). The
# server's process id is in VOCARRA_TEST_PULSE_PID (tests stop and continue it to play a server that hangs).
set -euo pipefail

if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi

for tool in pulseaudio pactl; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "[with-pulse] $tool is not installed (scripts/install-deps.sh installs it)" >&2
    exit 2
  fi
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/vocarra-pulse.XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

. "$(dirname "$0")/private-home.sh"
private_home "$tmp"
# Talk only to the private server; never start another one.
unset PULSE_SERVER PULSE_COOKIE DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY || true
mkdir -p "$XDG_CONFIG_HOME/pulse"
echo "autospawn = no" >"$XDG_CONFIG_HOME/pulse/client.conf"

# module-pipe-source makes the FIFO itself.
fifo="$tmp/mic.fifo"
# What device lists show for it (its description); the identifier stays "testmic".
mic_props="source_properties='device.description=\"Desk Microphone\"'"
export VOCARRA_TEST_MIC_FIFO="$fifo"

pulseaudio --daemonize=no --exit-idle-time=-1 -n --disallow-exit --log-target=file:"$tmp/pulse.log" \
  --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=testsink" \
  --load="module-pipe-source source_name=testmic file=$fifo format=s16le rate=48000 channels=1 $mic_props" \
  </dev/null >/dev/null 2>&1 &
server_pid=$!

ready=0
for _ in $(seq 1 100); do
  if pactl info >/dev/null 2>&1; then
    ready=1
    break
  fi
  if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ "$ready" -ne 1 ]; then
  echo "[with-pulse] the PulseAudio server did not start:" >&2
  cat "$tmp/pulse.log" >&2 2>/dev/null || true
  exit 2
fi
if ! pactl set-default-source testmic >/dev/null 2>&1; then
  echo "[with-pulse] the virtual microphone could not be loaded:" >&2
  cat "$tmp/pulse.log" >&2 2>/dev/null || true
  exit 2
fi

export VOCARRA_TEST_PULSE_PID="$server_pid"

status=0
"$@" || status=$?
exit "$status"
