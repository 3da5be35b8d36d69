#!/usr/bin/env bash
# Speed on a busy machine (bench/busy.py): transcription at the default thread count,
# the VAD inside a VAD-gated transcription and a 1 s server chunk, each quiet and beside
# busy processes (twice and once as many as CPUs) that the script starts and stops
# itself, with whisper.cpp's own command-line tool on the same libraries as the peer row
# and, as the floor, 4 processes that never wait for each other.
# A generated model of the real tiny dimensions (random weights) and 12 s of espeak-ng
# speech; inputs are made once into BUILD/bench, the peer tool once into the cache.
# Usage: bench/busy.sh [busy.py options: --rounds N, --jobs A,B, --loads full,half,
#                       --baseline TARVIKD [--baseline-busy], --quiet-rounds N]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build_targets tarvikd
make_fixtures
model="$(tiny_dims_model)"
speech="$(espeak_speech speech-12s.wav 12 \
  "The quick brown fox jumps over the lazy dog. Every morning the water in the green
   house turns light blue, and the people who work there say hello to the world before
   they think about the day.")"
cli="$(whisper_cli)"

/usr/bin/python3 "$root/bench/busy.py" --engine "$build_dir/tarvikd" --cli "$cli" \
  --model "$model" --speech "$speech" --vad "$fixtures/silero-vad.bin" "$@"
