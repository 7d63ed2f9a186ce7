#!/usr/bin/env bash
# Runs every fuzz target of a build for a fixed time, all at once (one per core), under the sanitizers
# of that build. Fails when any target reports a crash, a leak, a timeout or an allocation or resident size
# over its ceiling; the failing input is kept in <build>/fuzz/artifacts/.
#   scripts/fuzz.sh <build dir> <seconds per target> [target...]
set -euo pipefail
build=$(realpath "$1")
seconds=$2
shift 2
src=$(cd "$(dirname "$0")/.." && pwd)
out=$build/fuzz
mkdir -p "$out/artifacts" "$out/logs" "$out/corpus" "$out/seeds/decode"

# The decode target's seeds: a fraction of a second of sound in each accepted container, made here (the first
# byte of an input picks the name hint: 0 wav, 1 mp3, 2 flac, 3 m4a, 4 ogg, 5 mkv, 6 aac).
make_seed() {
  local hint=$1 name=$2
  shift 2
  local dest=$out/seeds/decode/$name
  [ -s "$dest" ] && return 0
  local tmp
  tmp=$(mktemp -d)
  if ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=0.15" "$@" "$tmp/$name"; then
    printf "\\x$(printf %02x "$hint")" > "$dest"
    cat "$tmp/$name" >> "$dest"
  fi
  rm -rf "$tmp"
}
if command -v ffmpeg >/dev/null; then
  make_seed 0 s16.wav -ac 1 -c:a pcm_s16le -bitexact
  make_seed 0 adpcm.wav -ac 1 -c:a adpcm_ms
  make_seed 1 tone.mp3 -ac 1 -c:a libmp3lame -b:a 8k
  make_seed 2 tone.flac -ac 1 -c:a flac
  make_seed 3 tone.m4a -ac 1 -c:a aac -b:a 16k
  make_seed 3 alac.m4a -ac 1 -c:a alac
  make_seed 4 tone.ogg -ac 1 -c:a libvorbis
  make_seed 4 tone.opus -ac 1 -ar 8000 -c:a libopus -b:a 6k
  make_seed 5 tone.mkv -ac 1 -c:a libopus -b:a 6k
  make_seed 6 tone.aac -ac 1 -c:a aac -b:a 16k -f adts
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$t" | sed 's/^fuzz_//')"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:handle_abort=1:abort_on_error=0:symbolize=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() {
  local name=$1
  local args=(-max_total_time="$seconds" -corpus_out="$out/corpus/$name" -artifact_prefix="$out/artifacts/$name-"
              -timeout=25 -rss_limit_mb=1536 -malloc_limit_mb=256)
  [ "$name" = decode ] && args+=(-max_len=65536)
  "$build/fuzz/fuzz_$name" "${args[@]}" "$src/tests/fuzz/corpus/$name" "$out/seeds/$name" "$out/corpus/$name" \
    > "$out/logs/$name.log" 2>&1
}

pids=()
for name in "${targets[@]}"; do
  run_target "$name" &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  name=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz $name: $(grep '^==fuzz== done' "$out/logs/$name.log" | sed 's/^==fuzz== //')"
  else
    failed=1
    echo "fuzz $name FAILED (log: $out/logs/$name.log):"
    tail -n 60 "$out/logs/$name.log"
  fi
done
exit $failed
