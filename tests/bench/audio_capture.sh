#!/usr/bin/env bash
# The capture benchmark (bench_audio_capture) as one of `make bench`'s scripts: it needs a sound server, so it
# runs once in a private PulseAudio session and once in a private PipeWire one. BUILD is the build folder
# bench.py runs. It never fails.
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build/release}"
bench="$build/tests/bench_audio_capture"
if [ ! -x "$bench" ]; then
  echo "audio_capture: not measured: $bench was not built (VOCARRA_BUILD_BENCH=ON)"
  exit 0
fi
echo "-- PulseAudio"
"$root/scripts/with-pulse.sh" "$bench" 10 3 || true
echo "-- PipeWire"
"$root/scripts/with-pipewire.sh" "$bench" 10 3 || true
exit 0
