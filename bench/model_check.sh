#!/usr/bin/env bash
# Model load with and without the structural check: generated Whisper models of the
# real tiny and small dimensions (random weights), the test suite's toy-sized model and
# the Silero VAD model, each loaded by whisper.cpp alone, checked alone, and checked
# then loaded. Medians over RUNS (default 10), files in the page cache. The check reads headers and skips tensor data,
# so its cost follows the tensor count and vocabulary, not the file size.
# Usage: bench/model_check.sh [RUNS]. Inputs are made once into BUILD/bench.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/versions.sh"
build_dir="${TARVIKD_BUILD_DIR:-$root/build}"
work="$build_dir/bench"
mkdir -p "$work"
source "$root/bench/common.sh"

"$root/scripts/build.sh" --target bench_model_check >/dev/null

tiny="$(tiny_dims_model)"
small="$work/whisper-small-dims.bin"
if [[ ! -s "$small" ]]; then
  /usr/bin/python3 "$root/tests/fixtures/make_whisper_model.py" "$small.tmp" --seed 8 \
    --multilingual --n-state 768 --n-head 12 --n-audio-layer 12 --n-text-layer 12 >&2
  mv "$small.tmp" "$small"
fi

fixtures="$build_dir/fixtures"
/usr/bin/python3 "$root/tests/fixtures/generate_all.py" "$fixtures" \
  --silero-onnx "$TARVIKD_CACHE/silero-vad-$SILERO_VERSION/silero_vad.onnx" >&2

exec "$build_dir/bench/bench_model_check" "${1:-10}" "$tiny" "$small" \
  "$fixtures/whisper-en.bin" --vad "$fixtures/silero-vad.bin"
