#!/usr/bin/env bash
# Configures and builds tarvikd (and its tests) in build/, after making sure the
# dependencies are in place. Extra arguments go to the build tool. TARVIKD_BUILD_DIR
# picks another tree; TARVIKD_SANITIZE=ON builds it with AddressSanitizer and
# UndefinedBehaviorSanitizer. Everything it prints goes to standard error, so that a
# caller's standard output carries only its own results.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/versions.sh"

"$root/scripts/setup-deps.sh"

build_dir="${TARVIKD_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build_dir" -G Ninja \
  -DWHISPER_PREFIX="$("$root/scripts/setup-deps.sh" --whisper-prefix)" \
  -DFFMPEG_PREFIX="$("$root/scripts/setup-deps.sh" --ffmpeg-prefix)" \
  -DSHERPA_DIR="$TARVIKD_CACHE/sherpa-onnx-$SHERPA_VERSION/lib" \
  -DSILERO_ONNX="$TARVIKD_CACHE/silero-vad-$SILERO_VERSION/silero_vad.onnx" \
  -DTARVIKD_SANITIZE="${TARVIKD_SANITIZE:-OFF}" >/dev/null
cmake --build "$build_dir" "$@" >&2
