#!/usr/bin/env bash
# Engine overhead of transcribe_samples next to a direct whisper.cpp call with the same
# parameters: 60 s of espeak-ng speech, a generated model of the real tiny dimensions
# (state 384, 6 heads, 4 + 4 layers; random weights), in alternating pairs of runs.
# The figure that leads is the engine's own share: its time outside whisper.cpp over
# whisper.cpp's time within the same call. The process ratio follows; both sides make
# the same library call, so it shows the noise between runs more than the engine.
# Both sides must decode identical segments. Inputs are made once into BUILD/bench.
# Usage: bench/transcribe.sh [PAIRS (default 7)] [--gpu] [--threads N]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

pairs="${1:-7}"
options=("${@:2}")

build_targets bench_transcribe
model="$(tiny_dims_model)"
speech="$(espeak_speech speech-60s.wav 60 \
  "The quick brown fox jumps over the lazy dog. Every morning the water in the green
   house turns light blue, and the people who work there say hello to the world before
   they think about the day. A small model can listen to a large voice, and a test of
   speech is a test of sound.")"

driver="$build_dir/bench/bench_transcribe"
run_pairs --pairs "$pairs" --project transcribe_samples --reference whisper_full_with_state \
  --lead "own_share=engine's own share (time outside whisper.cpp / time inside)" -- \
  "$driver" engine "$model" "$speech" "${options[@]}" --vs "$driver" direct "$model" "$speech" "${options[@]}"
