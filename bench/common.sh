# Shared by the benchmark scripts: `source "$(dirname "${BASH_SOURCE[0]}")/common.sh"`.
# Sets root, build_dir, work (BUILD/bench, where inputs are made once) and fixtures.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/versions.sh"
build_dir="${TARVIKD_BUILD_DIR:-$root/build}"
work="$build_dir/bench"
fixtures="$build_dir/fixtures"
mkdir -p "$work"

# Builds the named targets (benchmark drivers are built on demand only).
build_targets() {
  "$root/scripts/build.sh" --target "$@" >/dev/null
}

# The test suite's fixtures (models, audio), made or refreshed into $fixtures.
make_fixtures() {
  /usr/bin/python3 "$root/tests/fixtures/generate_all.py" "$fixtures" \
    --silero-onnx "$TARVIKD_CACHE/silero-vad-$SILERO_VERSION/silero_vad.onnx" >&2
}

# A generated Whisper model (random weights) made once into $work/NAME with
# make_whisper_model.py's OPTIONS. Prints its path.
generated_model() {
  local model="$work/$1"
  shift
  if [[ ! -s "$model" ]]; then
    /usr/bin/python3 "$root/tests/fixtures/make_whisper_model.py" "$model.tmp" "$@" >&2
    mv "$model.tmp" "$model"
  fi
  echo "$model"
}

# The real tiny dimensions: state 384, 6 heads, 4 + 4 layers.
tiny_dims_model() {
  generated_model whisper-tiny-dims.bin --seed 7 --n-state 384 --n-head 6 --n-audio-layer 4 \
    --n-text-layer 4
}

# The real base dimensions: state 512, 8 heads, 6 + 6 layers, multilingual.
base_dims_model() {
  generated_model whisper-base-dims.bin --seed 7 --multilingual --n-state 512 --n-head 8 \
    --n-audio-layer 6 --n-text-layer 6
}

# Espeak-ng speaking TEXT, repeated and cut to exactly SECONDS of 16 kHz mono 16-bit
# samples, made once into $work/NAME. Prints its path.
espeak_speech() {
  local name="$1" seconds="$2" text="$3"
  local speech="$work/$name"
  if [[ ! -s "$speech" ]]; then
    espeak-ng -v en -s 150 -w "$speech.espeak.wav" "$text"
    sox "$speech.espeak.wav" -r 16000 -c 1 -b 16 "$speech.tmp.wav" repeat 60 trim 0 "$seconds"
    mv "$speech.tmp.wav" "$speech"
    rm -f "$speech.espeak.wav"
  fi
  echo "$speech"
}

# CPU-bound processes at nice 0 beside a measurement: start_busy COUNT starts them,
# stop_busy (also run when the script ends, however) stops them.
busy_pids=()
start_busy() {
  local i
  for ((i = 0; i < $1; i++)); do
    /usr/bin/python3 -c 'while True: pass' </dev/null &
    busy_pids+=("$!")
  done
  sleep 0.5
}
stop_busy() {
  if [[ ${#busy_pids[@]} -gt 0 ]]; then
    kill "${busy_pids[@]}" 2>/dev/null || true
    wait "${busy_pids[@]}" 2>/dev/null || true
  fi
  busy_pids=()
}
trap stop_busy EXIT

# The project and its reference as processes of their own, in alternating pairs:
#   run_pairs [paired.py run options] -- PROJECT_ARGV... --vs REFERENCE_ARGV...
run_pairs() {
  /usr/bin/python3 "$root/bench/paired.py" run "$@"
}

# A driver that takes its pairs itself: run_driver_pairs [options] -- DRIVER_ARGV...
run_driver_pairs() {
  /usr/bin/python3 "$root/bench/paired.py" pairs "$@"
}

# whisper.cpp's own command-line tool on the engine's libraries (the same patched tree,
# linked against the same installed prefix), built once into the cache beside that
# prefix. Prints its path.
whisper_cli() {
  local prefix
  prefix="$("$root/scripts/setup-deps.sh" --whisper-prefix)"
  local dir="$TARVIKD_CACHE/peer-cli-$(basename "$prefix")"
  if [[ ! -x "$dir/whisper-cli" ]]; then
    local tmp
    tmp="$(mktemp -d "$TARVIKD_CACHE/peer-cli.XXXXXX")"
    # Chained rather than left to `set -e`, so that a failed build leaves no scratch behind.
    if ! { "$root/scripts/setup-deps.sh" --whisper-source "$tmp/src" >&2 &&
      cmake -S "$root/bench/whisper_cli" -B "$tmp/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$prefix" -DWHISPER_SOURCE="$tmp/src" >"$tmp/configure.log" &&
      cmake --build "$tmp/build" >"$tmp/build.log"; }; then
      tail -n 40 "$tmp"/*.log >&2 2>/dev/null || true
      rm -rf "$tmp"
      echo "whisper.cpp's command-line tool did not build" >&2
      return 1
    fi
    mkdir -p "$tmp/out"
    cp "$tmp/build/whisper-cli" "$tmp/out/"
    rm -rf "$dir"
    mv "$tmp/out" "$dir"
    rm -rf "$tmp"
  fi
  echo "$dir/whisper-cli"
}
