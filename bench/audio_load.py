#!/usr/bin/python3
"""Benchmark the audio loader against a bare decode and the ffmpeg program.

One-hour files (44.1 kHz stereo FLAC, 16 kHz mono WAV, 44.1 kHz stereo Ogg Vorbis; made
once from espeak-ng speech with a little noise and kept in the work directory) are
loaded by the engine's loader (build/bench/bench_audio_load) and, in pairs, by:
  - the floor: FFmpeg's demuxer and decoder alone (build/bench/bench_audio_floor) on one
    thread, no conversion, mixing, resampling or output; the loader's target is <= 1.2x
    of it for FLAC and Ogg (FLAC's loader also on one thread for this comparison);
  - the ffmpeg program converting to 16 kHz mono f32 on a pipe;
  - for FLAC, the loader with one frame thread against the loader's own choice (target:
    >= 2x on a quiet machine, >= 0.95x of one thread on a busy one).
Each comparison runs quiet and busy (the script starts busy processes, one per CPU but
two, and stops them afterwards). Each pair runs both sides back to back, the order
alternating from pair to pair; the figure is the median (min-max) of the per-pair
ratios, with the load average. Loader and floor times are taken inside the process
(the load call alone); ffmpeg's is its process's. Every pair prints its ratio and the
load average at its end. Every loader run must give the same samples (hash), which must
equal the plain-way reference result of the floor driver; every floor run must decode the
same samples (the floor hashes them in a second, untimed decode), and every run of the
ffmpeg program must write the same samples.
CPU times (of the load call alone, every thread) are shown beside the wall times: on a
shared machine they vary less. (Instruction counts are out of reach here: the virtual
machine has no hardware counters, and valgrind 3.19 stops at an instruction of a library
that FFmpeg links.) Needs only Debian's python3, espeak-ng, sox and ffmpeg.
"""

import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from paired import Busy  # noqa: E402

TEXT = ("The quick brown fox jumps over the lazy dog. Speech recognition works best on "
        "clean recordings, but real meetings are long and noisy.")

# name, native rate, channels, container, ffmpeg codec arguments
FILES = [
    ("44k_stereo.flac", 44100, 2, "flac", ["-c:a", "flac"]),
    ("16k_mono.wav", 16000, 1, "wav", ["-c:a", "pcm_s16le"]),
    ("44k_stereo.ogg", 44100, 2, "ogg", ["-c:a", "libvorbis", "-q:a", "4"]),
]


def run_quiet(argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def make_file(path, rate, channels, container, codec_args, seconds, work):
    speech = os.path.join(work, "speech.wav")
    if not os.path.exists(speech):
        raw = os.path.join(work, "espeak.wav")
        run_quiet(["espeak-ng", "-v", "en-us", "-w", raw, TEXT])
        run_quiet(["sox", "-D", raw, "-r", "16000", "-c", "1", "-b", "16", speech])
    tmp = path + ".part"
    # Speech with a little noise, so the encoders see realistic content.
    run_quiet(["ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop", "-1", "-i", speech,
               "-f", "lavfi", "-i", f"anoisesrc=r={rate}:a=0.005:c=pink:seed=1",
               "-filter_complex", f"[0]aresample={rate}[s];[s][1]amix=inputs=2:duration=first",
               "-t", str(seconds), "-ar", str(rate), "-ac", str(channels), *codec_args,
               "-f", container, tmp])
    os.replace(tmp, path)


def driver_run(argv):
    """One run of a driver: its printed figures as a dict (numbers where they parse)."""
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed with status {p.returncode}:\n{p.stderr}")
    figures = {}
    for line in p.stdout.splitlines():
        key, value = line.split(" ", 1)
        figures[key] = value if key == "hash" else float(value)
    return figures


def ffmpeg_run(path):
    """The ffmpeg program converting to a pipe that is drained: wall time, sample count."""
    argv = ["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-ar", "16000", "-ac", "1",
            "-f", "f32le", "-"]
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    total = 0
    written = hashlib.sha256()
    while chunk := proc.stdout.read(1 << 20):
        total += len(chunk)
        written.update(chunk)
    if proc.wait() != 0:
        sys.exit(f"ffmpeg failed with status {proc.returncode}")
    return {"wall": time.monotonic() - t0, "samples": total / 4,
            "hash": written.hexdigest()[:16]}


def load_average():
    return "load {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


def paired(a, b, pairs, warmup, label):
    """Runs a() and b() in `pairs` pairs, alternating which goes first, and prints each
    pair's wall ratio and the load average at its end; gives both lists."""
    for _ in range(warmup):
        a()
        b()
    ra, rb = [], []
    for i in range(pairs):
        if i % 2 == 0:
            ra.append(a())
            rb.append(b())
        else:
            rb.append(b())
            ra.append(a())
        print(f"    pair {i + 1} (order {'ab' if i % 2 == 0 else 'ba'}): {label} "
              f"{ra[-1]['wall']:.3f} s / {rb[-1]['wall']:.3f} s = "
              f"{ra[-1]['wall'] / rb[-1]['wall']:.3f}, {load_average()}", flush=True)
    return ra, rb


def ratio_line(label, ra, rb, key_a="wall", key_b="wall", target=None):
    ratios = [x[key_a] / y[key_b] for x, y in zip(ra, rb)]
    med = statistics.median(ratios)
    verdict = ""
    if target:
        op, bound = target
        ok = med <= bound if op == "<=" else med >= bound
        verdict = f"  target {op} {bound}: {'ok' if ok else 'MISSED'}"
    return (f"  {label:34} {med:5.2f} ({min(ratios):.2f}-{max(ratios):.2f})  "
            f"[{statistics.median(x[key_a] for x in ra):.3f} s / "
            f"{statistics.median(y[key_b] for y in rb):.3f} s]{verdict}")


def check_stable(name, runs):
    hashes = {r["hash"] for r in runs}
    if len(hashes) != 1:
        sys.exit(f"{name}: the samples differ between runs: {sorted(hashes)}")
    return hashes.pop()


def check_same(name, runs, reference):
    hashes = {r["hash"] for r in runs}
    if hashes != {reference["hash"]}:
        sys.exit(f"{name}: the loader's samples differ between runs or from the reference: "
                 f"{sorted(hashes)} against {reference['hash']}")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"), help="configured build tree")
    p.add_argument("--work", default="/tmp/tarvikd-bench-audio", help="where the files are kept")
    p.add_argument("--seconds", type=int, default=3600, help="length of each file")
    p.add_argument("--pairs", type=int, default=7)
    p.add_argument("--warmup", type=int, default=1, help="untimed runs of each side first")
    p.add_argument("--busy", type=int, default=max(1, (os.cpu_count() or 2) - 2),
                   help="busy processes of the busy condition")
    p.add_argument("--formats", default="flac,wav,ogg")
    p.add_argument("--conditions", default="quiet,busy")
    p.add_argument("--no-ffmpeg", action="store_true", help="leave out the ffmpeg program")
    args = p.parse_args(argv)
    if not os.path.isdir(args.build):
        p.error(f"no build tree at {args.build}; run scripts/build.sh first")
    run_quiet(["cmake", "--build", args.build, "--target", "bench_audio_load",
               "bench_audio_floor"])
    loader = os.path.join(args.build, "bench", "bench_audio_load")
    floor = os.path.join(args.build, "bench", "bench_audio_floor")
    os.makedirs(args.work, exist_ok=True)
    seconds = args.seconds
    formats = args.formats.split(",")

    failed = False
    print(f"{os.cpu_count()} CPUs, {load_average()}")
    for name, rate, channels, container, codec_args in FILES:
        fmt = container
        if name.rsplit(".", 1)[1] not in formats:
            continue
        path = os.path.join(args.work, f"{seconds}s_{name}")
        if not os.path.exists(path):
            print(f"making {path} ...", flush=True)
            make_file(path, rate, channels, container, codec_args, seconds, args.work)
        reference = driver_run([floor, "--reference", path])
        print(f"{name}: {int(reference['samples'])} samples, reference hash {reference['hash']}")

        loads, floors, ffmpegs = [], [], []
        for condition in args.conditions.split(","):
            with Busy(args.busy if condition == "busy" else 0):
                print(f" {condition} ({args.busy if condition == 'busy' else 0} busy processes),"
                      f" {load_average()}", flush=True)
                # Like with like: the floor decodes on one thread, so FLAC's loader does
                # too here; its frame threads are weighed on their own below.
                one = ["--threads", "1"] if fmt == "flac" else []
                label = "loader, 1 thread / floor" if one else "loader / floor"
                ra, rb = paired(lambda: driver_run([loader, *one, path]),
                                lambda: driver_run([floor, "--hash", path]), args.pairs,
                                args.warmup, label)
                loads += ra
                floors += rb
                target = ("<=", 1.2) if fmt in ("flac", "ogg") and condition == "quiet" else None
                line = ratio_line(f"{label} (wall)", ra, rb, target=target)
                failed |= "MISSED" in line
                print(line)
                print(ratio_line(f"{label} (CPU)", ra, rb, "cpu", "cpu"))
                if not args.no_ffmpeg:
                    ra, rb = paired(lambda: driver_run([loader, path]), lambda: ffmpeg_run(path),
                                    args.pairs, args.warmup, "loader / ffmpeg program")
                    loads += ra
                    ffmpegs += rb
                    print(ratio_line("loader / ffmpeg program (wall)", ra, rb))
                if fmt == "flac":
                    ra, rb = paired(lambda: driver_run([loader, "--threads", "1", path]),
                                    lambda: driver_run([loader, path]), args.pairs, args.warmup,
                                    "1 thread / chosen threads")
                    loads += ra + rb
                    bound = (">=", 2.0) if condition == "quiet" else (">=", 0.95)
                    line = ratio_line("1 thread / chosen threads (wall)", ra, rb, target=bound)
                    failed |= "MISSED" in line
                    print(line)
                    print(ratio_line("1 thread / chosen threads (CPU)", ra, rb, "cpu", "cpu"))
                print(f"  after: {load_average()}")
        check_same(name, loads, reference)
        print(f"  all {len(loads)} loads gave the reference's samples")
        print(f"  all {len(floors)} floor decodes gave the same samples "
              f"({check_stable(name + ' floor', floors)})")
        if ffmpegs:
            print(f"  all {len(ffmpegs)} ffmpeg program runs wrote the same samples "
                  f"({check_stable(name + ' ffmpeg', ffmpegs)})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
