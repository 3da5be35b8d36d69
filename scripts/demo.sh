#!/usr/bin/env bash
# The main job on a fresh machine: set up and build everything, make a short spoken
# sample and the bundled test models, and transcribe the sample with voice-activity
# gating and speaker diarization. Set TARVIKD_MODEL to a real Whisper GGML model to
# get meaningful text; the bundled model has random weights and yields noise.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/versions.sh"

# Standard output carries the transcript alone: set-up, build and fixture lines, and any
# tool they run, print on standard error.
exec 3>&1 1>&2

"$root/scripts/build.sh"

build_dir="${TARVIKD_BUILD_DIR:-$root/build}"
fixtures="$build_dir/fixtures"
/usr/bin/python3 "$root/tests/fixtures/generate_all.py" "$fixtures" \
  --silero-onnx "$TARVIKD_CACHE/silero-vad-$SILERO_VERSION/silero_vad.onnx"

model="${TARVIKD_MODEL:-$fixtures/whisper-multi.bin}"
exec "$build_dir/tarvikd" transcribe \
  --model "$model" \
  --audio "$fixtures/speech_gaps.wav" \
  --vad-model "$fixtures/silero-vad.bin" \
  --segment-model "$fixtures/segmentation.onnx" \
  --embedding-model "$fixtures/embedding.onnx" \
  --format "${TARVIKD_FORMAT:-json}" >&3 3>&-
