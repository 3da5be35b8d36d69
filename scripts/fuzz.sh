#!/usr/bin/env bash
# Builds one libFuzzer target of tests/fuzz with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs it for a while:
#
#   scripts/fuzz.sh TARGET SECONDS [JOBS]
#
# TARGET is a directory name under tests/fuzz/corpus; JOBS fuzzing processes (default 1)
# run in libFuzzer's fork mode, which goes on after a crash. The committed corpus is
# read, never written: new inputs go to build-fuzz/corpus/TARGET, crash, timeout and
# out-of-memory inputs to build-fuzz/artifacts/TARGET. Keep a crash input as a
# regression case by copying it into tests/fuzz/corpus/TARGET/ (the test run replays it).
# Installs the pinned clang toolchain first when it is missing.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/versions.sh"

die() { printf '[fuzz] error: %s\n' "$*" >&2; exit 1; }
[ $# -ge 2 ] && [ $# -le 3 ] || die "usage: scripts/fuzz.sh TARGET SECONDS [JOBS]"
target="$1" seconds="$2" jobs="${3:-1}"
[ -d "$root/tests/fuzz/corpus/$target" ] || die "no fuzz target named $target"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_toolchain() {
  local missing=() p
  for p in "${FUZZ_APT_PACKAGES[@]}"; do
    if [ "$(dpkg-query -W -f='${Status} ${Version}' "${p%%=*}" 2>/dev/null)" != \
         "install ok installed ${p#*=}" ]; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return
  printf '[fuzz] installing %s\n' "${missing[*]}" >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q </dev/null
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" </dev/null
}

"$root/scripts/setup-deps.sh"
install_toolchain

# The prebuilt ggml was built with gcc's OpenMP runtime; clang is pointed at the same.
gomp="$(gcc -print-file-name=libgomp.so)"
build_dir="$root/build-fuzz"
cmake -S "$root" -B "$build_dir" -G Ninja \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DWHISPER_PREFIX="$("$root/scripts/setup-deps.sh" --whisper-prefix)" \
  -DFFMPEG_PREFIX="$("$root/scripts/setup-deps.sh" --ffmpeg-prefix)" \
  -DSHERPA_DIR="$TARVIKD_CACHE/sherpa-onnx-$SHERPA_VERSION/lib" \
  -DSILERO_ONNX="$TARVIKD_CACHE/silero-vad-$SILERO_VERSION/silero_vad.onnx" \
  -DTARVIKD_FUZZ=ON \
  -DOpenMP_C_FLAGS=-fopenmp=libgomp -DOpenMP_CXX_FLAGS=-fopenmp=libgomp \
  -DOpenMP_C_LIB_NAMES="gomp;pthread" -DOpenMP_CXX_LIB_NAMES="gomp;pthread" \
  -DOpenMP_gomp_LIBRARY="$gomp" -DOpenMP_pthread_LIBRARY=pthread >/dev/null
cmake --build "$build_dir" --target "fuzz_$target"

work="$build_dir/corpus/$target"
artifacts="$build_dir/artifacts/$target"
mkdir -p "$work" "$artifacts"
log="$build_dir/fuzz-$target.log"
printf '[fuzz] %s for %ss with %s job(s); log in %s\n' "$target" "$seconds" "$jobs" "$log" >&2

# Inputs up to a few times the largest seed: room for several chunks of a request
# stream, a few seconds of audio, the smallest complete Whisper model.
case "$target" in
  audio_decoder) max_len=32768 ;;
  server_requests) max_len=8192 ;;
  model_check) max_len=131072 ;;
  *) max_len=16384 ;;
esac

# No input of that size needs seconds or more than a few hundred MB in any target.
cd "$build_dir"
"$build_dir/tests/fuzz/fuzz_$target" \
  -fork="$jobs" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
  -max_total_time="$seconds" -max_len="$max_len" -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 \
  "$work" "$root/tests/fuzz/corpus/$target" 2>&1 | tee "$log"
