#!/usr/bin/env bash
# Per-chunk cost of the server beyond the transcription itself: 50 one-second chunks
# of espeak-ng speech through `tarvikd server` and through transcribe_samples in one
# process, with the generated test model (random weights). Extra arguments go to the
# driver: [ROUNDS] [THREADS]. Inputs are made once into BUILD/bench.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TARVIKD_BUILD_DIR:-$root/build}"
work="$build_dir/bench"
mkdir -p "$work"

"$root/scripts/build.sh" --target tarvikd bench_server >/dev/null

model="$work/whisper-test-dims.bin"
if [[ ! -s "$model" ]]; then
  /usr/bin/python3 "$root/tests/fixtures/make_whisper_model.py" "$model.tmp" --seed 7
  mv "$model.tmp" "$model"
fi

speech="$work/speech-50s.wav"
if [[ ! -s "$speech" ]]; then
  espeak-ng -v en -s 150 -w "$work/espeak-server.wav" \
    "Every morning the water in the green house turns light blue, and the people who
     work there say hello to the world before they think about the day."
  # Repeated and cut to exactly 50 s of 16 kHz mono 16-bit samples.
  sox "$work/espeak-server.wav" -r 16000 -c 1 -b 16 "$speech.tmp.wav" repeat 10 trim 0 50
  mv "$speech.tmp.wav" "$speech"
  rm -f "$work/espeak-server.wav"
fi

exec "$build_dir/bench/bench_server" "$build_dir/tarvikd" "$model" "$speech" "$@"
