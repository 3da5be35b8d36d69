#!/usr/bin/env bash
# Voice-activity gating against one whole-file call, in alternating pairs of processes:
# a recording of espeak-ng sentences with pauses and long breaks (30 minutes unless
# --minutes), transcribed with the Silero VAD model and a generated Whisper model of
# the real tiny dimensions (state 384, 6 heads, 4 + 4 layers; random weights). Shows
# the wall time, VAD time, inference time and the share of audio that reaches
# whisper.cpp, beside one whole-file transcribe_samples call; each side must give the
# same segments in every run. Inputs are made once into BUILD/bench.
# Usage: bench/vad.sh [PAIRS (default 7)] [--minutes M] [--gpu] [--threads N]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

pairs="${1:-7}"
shift || true
minutes=30
if [[ "${1:-}" == "--minutes" ]]; then
  minutes="$2"
  shift 2
fi

build_targets bench_vad
make_fixtures
model="$(tiny_dims_model)"
recording="$work/speech-breaks-${minutes}min.wav"
if [[ ! -s "$recording" ]]; then
  /usr/bin/python3 "$root/bench/make_vad_recording.py" "$recording" --minutes "$minutes"
fi

driver="$build_dir/bench/bench_vad"
inputs=("$model" "$fixtures/silero-vad.bin" "$recording")
run_pairs --pairs "$pairs" --project VAD-gated --reference "whole file" --different-values \
  --show vad_seconds --show inference_seconds --show share_to_whisper --show calls \
  --show windows --show segments -- \
  "$driver" gated "${inputs[@]}" "$@" --vs "$driver" whole "${inputs[@]}" "$@"
