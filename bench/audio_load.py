#!/usr/bin/python3
"""Benchmark the audio loader against the ffmpeg program on one-hour files.

Loads a 1-hour 44.1 kHz stereo FLAC and a 1-hour 16 kHz mono WAV with the engine's
loader (the driver build/bench/bench_audio_load, built first) and, side by side, has `ffmpeg -i FILE -ar 16000 -ac 1
-f f32le -` convert each to a pipe that this script drains. Reports the median wall
time and the peak RSS of each, against the targets: the loader at most 0.8 x ffmpeg's
time, and its peak RSS at most 1.5 x the bytes of the native-rate mono samples plus the
16 kHz output. The files are made once (espeak-ng speech, looped by ffmpeg) and kept in
the work directory. Needs only Debian's python3, espeak-ng, sox and ffmpeg.

Times are medians of alternating runs after a warm-up. On a shared or virtualised
machine, first-touch of fresh memory (the loader must hold the whole 16 kHz result,
230 MB for an hour) and other load dominate and vary; CPU times are shown beside.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

TEXT = ("The quick brown fox jumps over the lazy dog. Speech recognition works best on "
        "clean recordings, but real meetings are long and noisy.")

# name, native rate, channels, ffmpeg output arguments
FILES = [
    ("hour_44k_stereo.flac", 44100, 2, ["-c:a", "flac"]),
    ("hour_16k_mono.wav", 16000, 1, ["-c:a", "pcm_s16le"]),
]


def run_quiet(argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def make_file(path, rate, channels, codec_args, seconds, work):
    speech = os.path.join(work, "speech.wav")
    if not os.path.exists(speech):
        raw = os.path.join(work, "espeak.wav")
        run_quiet(["espeak-ng", "-v", "en-us", "-w", raw, TEXT])
        run_quiet(["sox", "-D", raw, "-r", "16000", "-c", "1", "-b", "16", speech])
    tmp = path + ".part"
    # Speech with a little noise, so the FLAC encoder sees realistic content.
    run_quiet(["ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop", "-1", "-i", speech,
               "-f", "lavfi", "-i", f"anoisesrc=r={rate}:a=0.005:c=pink:seed=1",
               "-filter_complex", f"[0]aresample={rate}[s];[s][1]amix=inputs=2:duration=first",
               "-t", str(seconds), "-ar", str(rate), "-ac", str(channels), *codec_args,
               "-f", "flac" if path.endswith(".flac") else "wav", tmp])
    os.replace(tmp, path)


def measure(argv):
    """Wall time, CPU time and peak RSS (bytes) of one run; standard output is drained
    and counted (its first bytes kept)."""
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    out = bytearray()
    total = 0
    while chunk := proc.stdout.read(1 << 20):
        total += len(chunk)
        if len(out) < 64:
            out += chunk[:64]
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} failed with status {proc.returncode}")
    return elapsed, usage.ru_maxrss * 1024, total, bytes(out), usage.ru_utime + usage.ru_stime


def mib(n):
    return f"{n / (1 << 20):8.1f} MiB"


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"), help="configured build tree")
    p.add_argument("--work", default="/tmp/tarvikd-bench-audio", help="where the files are kept")
    p.add_argument("--seconds", type=int, default=3600, help="length of each file")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--warmup", type=int, default=1, help="untimed runs of each first")
    args = p.parse_args(argv)
    if not os.path.isdir(args.build):
        p.error(f"no build tree at {args.build}; run scripts/build.sh first")
    run_quiet(["cmake", "--build", args.build, "--target", "bench_audio_load"])
    args.driver = os.path.join(args.build, "bench", "bench_audio_load")
    os.makedirs(args.work, exist_ok=True)

    failed = False
    for name, rate, channels, codec_args in FILES:
        path = os.path.join(args.work, f"{args.seconds}s_{name}")
        if not os.path.exists(path):
            print(f"making {path} ...", flush=True)
            make_file(path, rate, channels, codec_args, args.seconds, args.work)
        loader = [args.driver, path]
        converter = ["ffmpeg", "-nostdin", "-v", "error", "-i", path,
                     "-ar", "16000", "-ac", "1", "-f", "f32le", "-"]
        for _ in range(args.warmup):
            measure(loader)
            measure(converter)
        ours, theirs = [], []
        for _ in range(args.runs):
            ours.append(measure(loader))
            theirs.append(measure(converter))
        samples = int(ours[0][3].decode().strip())
        native = args.seconds * rate
        budget = 1.5 * 4 * (native + samples)
        t_ours = statistics.median(r[0] for r in ours)
        t_theirs = statistics.median(r[0] for r in theirs)
        rss_ours = max(r[1] for r in ours)
        rss_theirs = max(r[1] for r in theirs)
        cpu_ours = statistics.median(r[4] for r in ours)
        cpu_theirs = statistics.median(r[4] for r in theirs)
        ratio = t_ours / t_theirs
        time_ok, rss_ok = ratio <= 0.8, rss_ours <= budget
        failed |= not (time_ok and rss_ok)
        print(f"{name}: {samples} samples (ffmpeg: {theirs[0][2] // 4})")
        print(f"  loader  {t_ours:7.3f} s (CPU {cpu_ours:7.3f} s)  peak RSS {mib(rss_ours)}")
        print(f"  ffmpeg  {t_theirs:7.3f} s (CPU {cpu_theirs:7.3f} s)  peak RSS {mib(rss_theirs)}")
        print(f"  time ratio {ratio:.2f} (target <= 0.80): {'ok' if time_ok else 'MISSED'}")
        print(f"  RSS {mib(rss_ours)} of budget {mib(budget)}: {'ok' if rss_ok else 'MISSED'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
