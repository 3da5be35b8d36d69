#!/usr/bin/env bash
# Sets up, builds and runs every test (the GoogleTest unit tests, the end-to-end suite
# that drives the real binary, the replays of the fuzz corpora) twice: in build/, and in
# build-sanitize/ with AddressSanitizer and UndefinedBehaviorSanitizer, where any memory
# error, leak or undefined behaviour fails its test (TARVIKD_SANITIZE_SUITE=0 skips the
# second build for a quick local run). Exits non-zero when a test of
# either build fails; the output ends with CTest's summary line.
set -euo pipefail
# One ordered stream: the set-up and build lines, which the shared scripts write on
# standard error, stand before the tests' results, as in a CI log.
exec 2>&1

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/versions.sh"

build_dir="${TARVIKD_BUILD_DIR:-$root/build}"
sanitize_dir="${TARVIKD_SANITIZE_BUILD_DIR:-$root/build-sanitize}"
sanitize_suite="${TARVIKD_SANITIZE_SUITE:-1}"

TARVIKD_BUILD_DIR="$build_dir" TARVIKD_SANITIZE=OFF "$root/scripts/build.sh"
if [ "$sanitize_suite" = 1 ]; then
  TARVIKD_BUILD_DIR="$sanitize_dir" TARVIKD_SANITIZE=ON "$root/scripts/build.sh"
fi

# Shader pipelines compiled by the software Vulkan driver are kept between runs.
export MESA_SHADER_CACHE_DIR="${MESA_SHADER_CACHE_DIR:-$TARVIKD_CACHE/mesa-shader-cache}"

run_tests() {
  (cd "$1" && ctest --output-on-failure -j "$(nproc)" </dev/null)
}

failed=()
echo "== tests of $build_dir"
run_tests "$build_dir" || failed+=("$build_dir")
if [ "$sanitize_suite" = 1 ]; then
  echo "== tests of $sanitize_dir (AddressSanitizer, UndefinedBehaviorSanitizer)"
  run_tests "$sanitize_dir" || failed+=("$sanitize_dir")
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "tests failed in: ${failed[*]}" >&2
  exit 1
fi
