#!/usr/bin/env bash
# Engine overhead of transcribe_samples next to a direct whisper.cpp call: 60 s of
# espeak-ng speech, a generated model of the real tiny dimensions (state 384, 6 heads,
# 4 + 4 layers; random weights). Extra arguments go to the driver: [RUNS] [--gpu].
# Inputs are made once into BUILD/bench.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TARVIKD_BUILD_DIR:-$root/build}"
work="$build_dir/bench"
mkdir -p "$work"
source "$root/bench/common.sh"

"$root/scripts/build.sh" --target bench_transcribe >/dev/null

model="$(tiny_dims_model)"

speech="$work/speech-60s.wav"
if [[ ! -s "$speech" ]]; then
  espeak-ng -v en -s 150 -w "$work/espeak.wav" \
    "The quick brown fox jumps over the lazy dog. Every morning the water in the green
     house turns light blue, and the people who work there say hello to the world before
     they think about the day. A small model can listen to a large voice, and a test of
     speech is a test of sound."
  # Repeated and cut to exactly 60 s of 16 kHz mono 16-bit samples.
  sox "$work/espeak.wav" -r 16000 -c 1 -b 16 "$speech.tmp.wav" repeat 30 trim 0 60
  mv "$speech.tmp.wav" "$speech"
  rm -f "$work/espeak.wav"
fi

exec "$build_dir/bench/bench_transcribe" "$model" "$speech" "$@"
