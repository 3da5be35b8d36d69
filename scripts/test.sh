#!/usr/bin/env bash
# Sets up, builds and runs every test: the GoogleTest unit tests and the end-to-end
# suite that drives the real binary. Ends with CTest's summary line.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/versions.sh"

"$root/scripts/build.sh"

build_dir="${TARVIKD_BUILD_DIR:-$root/build}"
# Shader pipelines compiled by the software Vulkan driver are kept between runs.
export MESA_SHADER_CACHE_DIR="${MESA_SHADER_CACHE_DIR:-$TARVIKD_CACHE/mesa-shader-cache}"
cd "$build_dir"
exec ctest --output-on-failure -j "$(nproc)" </dev/null
