#!/usr/bin/env bash
# The diarization model checks beside the diarizer's own model loading: the test
# models, and the same models padded to the sizes of real ones (6 MB segmentation,
# 26 MB embedding). Extra arguments go to the driver: [--runs N]. Inputs are made
# once into BUILD/bench.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/versions.sh"
build_dir="${TARVIKD_BUILD_DIR:-$root/build}"
work="$build_dir/bench"
mkdir -p "$work"

"$root/scripts/build.sh" --target bench_diarization_check >/dev/null

fixtures="$build_dir/fixtures"
/usr/bin/python3 "$root/tests/fixtures/generate_all.py" "$fixtures" \
  --silero-onnx "$TARVIKD_CACHE/silero-vad-$SILERO_VERSION/silero_vad.onnx" >&2
if [[ ! -s "$work/embedding-sized.onnx" ]]; then
  /usr/bin/python3 "$root/bench/make_sized_diarization_models.py" "$work"
fi

exec "$build_dir/bench/bench_diarization_check" \
  "$fixtures/segmentation.onnx" "$fixtures/embedding.onnx" \
  "$work/segmentation-sized.onnx" "$work/embedding-sized.onnx" "$@"
