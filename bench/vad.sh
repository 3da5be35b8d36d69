#!/usr/bin/env bash
# Voice-activity gating against one whole-file call: a 30-minute recording of espeak-ng
# sentences with pauses and long breaks, transcribed with the Silero VAD model and a
# generated Whisper model of the real tiny dimensions (state 384, 6 heads, 4 + 4
# layers; random weights). Reports VAD time, inference time, wall time and the share
# of audio that reaches whisper.cpp, beside one whole-file transcribe_samples call.
# Extra arguments go to the driver: [RUNS] [--gpu]. Inputs are made once into
# BUILD/bench.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/versions.sh"
build_dir="${TARVIKD_BUILD_DIR:-$root/build}"
work="$build_dir/bench"
mkdir -p "$work"
source "$root/bench/common.sh"

"$root/scripts/build.sh" --target bench_vad >/dev/null

model="$(tiny_dims_model)"

fixtures="$build_dir/fixtures"
/usr/bin/python3 "$root/tests/fixtures/generate_all.py" "$fixtures" \
  --silero-onnx "$TARVIKD_CACHE/silero-vad-$SILERO_VERSION/silero_vad.onnx" >&2
vad_model="$fixtures/silero-vad.bin"

recording="$work/speech-breaks-30min.wav"
if [[ ! -s "$recording" ]]; then
  /usr/bin/python3 "$root/bench/make_vad_recording.py" "$recording" --minutes 30
fi

exec "$build_dir/bench/bench_vad" "$model" "$vad_model" "$recording" "$@"
