#!/usr/bin/env bash
# Speed on a busy machine (bench/busy.py): transcription at the default thread count,
# the VAD inside a VAD-gated transcription and a 1 s server chunk, each quiet and beside
# busy processes (twice and once as many as CPUs, bursty processes at a higher priority,
# or GOMP_SPINCOUNT=0) that the script starts and stops itself, with whisper.cpp's own
# command-line tool on the same libraries as the peer row and, as the floor, 4 processes
# that never wait for each other; and, with --compare, sides run back to back in each
# condition (the engine beside the peer, the VAD beside itself pinned to one CPU).
# A generated model of the real tiny dimensions (random weights) and 12 s of espeak-ng
# speech, or with --base the real base dimensions and 10 s; the VAD job takes 62 s of
# speech and a small model whose 16 tokens of context keep its chunks short. Inputs are made once into
# BUILD/bench, the peer tool once into the cache.
# Usage: bench/busy.sh [--base] [busy.py options: --rounds N, --jobs A,B,
#                       --loads full,half,bursty,spin0, --compare A,B [--conditions ..]
#                       [--compare-rounds N], --baseline TARVIKD [--baseline-busy],
#                       --quiet-rounds N]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build_targets tarvikd
make_fixtures
text="The quick brown fox jumps over the lazy dog. Every morning the water in the green
   house turns light blue, and the people who work there say hello to the world before
   they think about the day."
if [[ "${1:-}" == "--base" ]]; then
  shift
  model="$(base_dims_model)"
  speech="$(espeak_speech speech-10s.wav 10 "$text")"
else
  model="$(tiny_dims_model)"
  speech="$(espeak_speech speech-12s.wav 12 "$text")"
fi
vad_speech="$(espeak_speech speech-62s.wav 62 "$text")"
vad_whisper="$(generated_model whisper-short-ctx.bin --seed 3 --n-text-ctx 16)"
cli="$(whisper_cli)"

/usr/bin/python3 "$root/bench/busy.py" --engine "$build_dir/tarvikd" --cli "$cli" \
  --model "$model" --speech "$speech" --vad "$fixtures/silero-vad.bin" \
  --vad-speech "$vad_speech" --vad-whisper "$vad_whisper" "$@"
