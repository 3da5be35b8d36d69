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

# A generated Whisper model of the real tiny dimensions (state 384, 6 heads, 4 + 4
# layers; random weights), made once into $work. Prints its path.
tiny_dims_model() {
  local model="$work/whisper-tiny-dims.bin"
  if [[ ! -s "$model" ]]; then
    /usr/bin/python3 "$root/tests/fixtures/make_whisper_model.py" "$model.tmp" --seed 7 \
      --n-state 384 --n-head 6 --n-audio-layer 4 --n-text-layer 4 >&2
    mv "$model.tmp" "$model"
  fi
  echo "$model"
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

# The project and its reference as processes of their own, in alternating pairs:
#   run_pairs [paired.py run options] -- PROJECT_ARGV... --vs REFERENCE_ARGV...
run_pairs() {
  /usr/bin/python3 "$root/bench/paired.py" run "$@"
}

# A driver that takes its pairs itself: run_driver_pairs [options] -- DRIVER_ARGV...
run_driver_pairs() {
  /usr/bin/python3 "$root/bench/paired.py" pairs "$@"
}
