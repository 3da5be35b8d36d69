#!/usr/bin/env bash
# The diarization model checks beside sherpa-onnx's own creation of the diarizer, in
# alternating pairs of processes: the test models, and the same models padded to the
# sizes of real ones (6 MB segmentation, 26 MB embedding). Each process checks and
# creates once, as an engine run does.
# Usage: bench/diarization_check.sh [PAIRS (default 7)]. Inputs are made once into BUILD/bench.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

pairs="${1:-7}"
build_targets bench_diarization_check
make_fixtures
if [[ ! -s "$work/embedding-sized.onnx" ]]; then
  /usr/bin/python3 "$root/bench/make_sized_diarization_models.py" "$work"
fi

driver="$build_dir/bench/bench_diarization_check"
status=0
for models in "$fixtures/segmentation.onnx $fixtures/embedding.onnx" \
              "$work/segmentation-sized.onnx $work/embedding-sized.onnx"; do
  read -r -a files <<<"$models"
  echo "== ${files[0]##*/} + ${files[1]##*/}"
  run_pairs --pairs "$pairs" --project "check+create" --reference create --show check_ms -- \
    "$driver" checked "${files[@]}" --vs "$driver" create "${files[@]}" || status=1
done
exit "$status"
