#!/usr/bin/env bash
# Model load with and without the structural check in front of it, in alternating pairs
# of processes: generated Whisper models of the real tiny and small dimensions (random
# weights), the test suite's toy-sized model and the Silero VAD model. Each process
# times the median of 5 loads, the file in the page cache. The check reads headers and
# skips tensor data, so its cost follows the tensor count and vocabulary, not the file
# size; whisper.cpp must read the same dimensions either way.
# Usage: bench/model_check.sh [PAIRS (default 7)]. Inputs are made once into BUILD/bench.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

pairs="${1:-7}"
build_targets bench_model_check
make_fixtures
tiny="$(tiny_dims_model)"
small="$work/whisper-small-dims.bin"
if [[ ! -s "$small" ]]; then
  /usr/bin/python3 "$root/tests/fixtures/make_whisper_model.py" "$small.tmp" --seed 8 \
    --multilingual --n-state 768 --n-head 12 --n-audio-layer 12 --n-text-layer 12 >&2
  mv "$small.tmp" "$small"
fi

driver="$build_dir/bench/bench_model_check"
status=0
for model in "$tiny" "$small" "$fixtures/whisper-en.bin" "$fixtures/silero-vad.bin --vad"; do
  read -r -a file <<<"$model"
  echo "== ${file[0]##*/} ($(du -m "${file[0]}" | cut -f1) MB)"
  run_pairs --pairs "$pairs" --project "check+load" --reference load --show check_ms -- \
    "$driver" checked "${file[@]}" --vs "$driver" load "${file[@]}" || status=1
done
exit "$status"
