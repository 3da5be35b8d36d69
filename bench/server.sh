#!/usr/bin/env bash
# Per-chunk cost of the server beyond the transcription itself: 50 one-second chunks of
# espeak-ng speech per round through `tarvikd server`, through a bare child process that
# makes the same call on requests from a pipe (the floor: what the pipe and two processes
# cost on this machine), and through transcribe_samples in this process, in rotating
# order, with the generated test model (random weights). All run pinned to one core, the
# quietest of this process's (or CPU). Each side's time beyond its own count of
# milliseconds is taken, so that the overheads are free of how fast each process
# decodes; each is a median with its interval. Then the same at the default thread
# count, unpinned, on the machine as it is and beside twice as many busy processes as
# CPUs (started and stopped here), for DEFAULT_ROUNDS rounds each. Inputs are made once
# into BUILD/bench.
# Usage: bench/server.sh [ROUNDS (default 7)] [THREADS (default 1)] [DEFAULT_ROUNDS
# (default 2; 0 leaves them out)]; CPU=N picks the core.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

rounds="${1:-7}"
threads="${2:-1}"
default_rounds="${3:-2}"
build_targets tarvikd bench_server

model="$work/whisper-test-dims.bin"
if [[ ! -s "$model" ]]; then
  /usr/bin/python3 "$root/tests/fixtures/make_whisper_model.py" "$model.tmp" --seed 7
  mv "$model.tmp" "$model"
fi
speech="$(espeak_speech speech-50s.wav 50 \
  "Every morning the water in the green house turns light blue, and the people who
   work there say hello to the world before they think about the day.")"

cpu="${CPU:-$(/usr/bin/python3 -B -c "import sys; sys.path.insert(0, '$root/bench'); import paired; print(paired.quietest_cpu())")}"
echo "pinned to CPU $cpu"
run_driver_pairs --project server --reference "in process" \
  --difference "overhead=server overhead per chunk (beyond own time_ms, beside the in-process call)" \
  --difference "floor_overhead=floor child overhead per chunk (pipe and process switches alone)" \
  --difference "beyond_floor=server overhead beyond the floor child" \
  --difference "cpu_difference=server CPU time minus the floor child's" -- \
  taskset -c "$cpu" "$build_dir/bench/bench_server" "$build_dir/tarvikd" "$model" "$speech" \
  "$rounds" "$threads"

if [[ "$default_rounds" -gt 0 ]]; then
  cpus="$(nproc)"
  for busy in 0 $((2 * cpus)); do
    echo "default thread count, unpinned, $busy busy processes"
    start_busy "$busy"
    run_driver_pairs --project server --reference "in process" \
      --difference "overhead=server overhead per chunk (beyond own time_ms, beside the in-process call)" \
      --difference "beyond_floor=server overhead beyond the floor child" -- \
      "$build_dir/bench/bench_server" "$build_dir/tarvikd" "$model" "$speech" \
      "$default_rounds" default
    stop_busy
  done
fi
