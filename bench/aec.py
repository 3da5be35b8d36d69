#!/usr/bin/python3
"""Speed of the aec command: 10 minutes of two-talker audio, pinned to one core.

The far end is one espeak-ng voice; the mic holds its echo (40 ms later, halved) and a
second voice that talks in turns with it and sometimes over it. The command's cancelling
run (its own summary line: the frame loop with the WAV writing) is paired, in
alternating order, with the same echo canceller driven directly over the same samples
in memory (bench_aec), and both must give the same 16-bit samples. Reports the median
(min-max) of the per-pair ratios, the real-time factor and the echo probe's time (its
probe line), then the probe alone with each vector kernel the processor supports
(bench_echo_probe). Targets: RTF under 0.02, probe under 20 ms. Inputs are made once
into BUILD/bench.

usage: bench/aec.py [PAIRS] [--cpu N]
"""

import argparse
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # keeps the source tree clean
import paired  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("TARVIKD_BUILD_DIR", os.path.join(ROOT, "build"))
RATE = 16000
SECONDS = 600
ECHO_DELAY = 640  # 40 ms
TEXT_A = ("The quick brown fox jumps over the lazy dog. Every morning the water in the "
          "green house turns light blue, and the people who work there say hello.")
TEXT_B = ("Thank you, I can hear you well. Let us talk about the plan for tomorrow, "
          "and then we can look at the numbers together.")

DURATION = r"([0-9.]+)(s|ms|\u00b5s|ns)"
UNIT_MS = {"s": 1e3, "ms": 1.0, "\u00b5s": 1e-3, "ns": 1e-6}


def speak(voice, text, work):
    raw = os.path.join(work, "raw.wav")
    out = os.path.join(work, "16k.wav")
    subprocess.run(["espeak-ng", *voice, "-s", "165", "-w", raw, text], check=True)
    subprocess.run(["sox", "-D", raw, "-r", str(RATE), "-c", "1", "-b", "16", out], check=True)
    with wave.open(out, "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.clip(np.round(samples), -32768, 32767).astype("<i2").tobytes())


def make_inputs(work):
    far_path = os.path.join(work, "aec-far-10min.wav")
    mic_path = os.path.join(work, "aec-mic-10min.wav")
    if os.path.exists(far_path) and os.path.exists(mic_path):
        return mic_path, far_path
    with tempfile.TemporaryDirectory(dir=work) as tmp:
        a = speak(["-v", "en-us"], TEXT_A, tmp)
        b = speak(["-v", "en-gb", "-p", "80"], TEXT_B, tmp)
    total = SECONDS * RATE
    far = np.zeros(total)
    near = np.zeros(total)

    def place(signal, talker, t):
        n = max(0, min(len(talker), total - t))
        signal[t:t + n] = talker[:n]
        return t + len(talker)

    t = 0
    while t < total:
        t = place(far, a, t) - RATE // 2  # B starts half a second before A ends
        t = place(near, b, t) + RATE      # then a pause of one second
    mic = near.copy()
    mic[ECHO_DELAY:] += 0.5 * far[:-ECHO_DELAY]
    write_wav(far_path, far)
    write_wav(mic_path, mic)
    return mic_path, far_path


def run_command(binary, cpu, mic, far, out):
    argv = ["taskset", "-c", str(cpu), binary, "aec", "--mic", mic, "--reference", far,
            "-o", out]
    p = subprocess.run(argv, capture_output=True, text=True, check=True)
    probe = re.search(r"^NCC probe: .* in " + DURATION + "$", p.stderr, re.M)
    summary = re.search(r"^AEC done: (\d+) frames .* in " + DURATION + r" \(RTF ([0-9.]+)\)\.$",
                        p.stderr, re.M)
    if not probe or not summary:
        sys.exit("unexpected output:\n" + p.stderr)
    with wave.open(out, "rb") as w:
        values = hashlib.sha256(w.readframes(w.getnframes())).hexdigest()
    elapsed = float(summary.group(2)) * UNIT_MS[summary.group(3)] / 1e3
    return {"seconds": elapsed, "values": values, "rtf": elapsed / SECONDS,
            "probe_ms": float(probe.group(1)) * UNIT_MS[probe.group(2)]}


def run_direct(driver, cpu, mic, far, out):
    argv = ["taskset", "-c", str(cpu), driver, mic, far, out]
    measured = paired.run_side(argv)
    with open(out, "rb") as f:
        measured["values"] = hashlib.sha256(f.read()).hexdigest()
    measured["rtf"] = measured["seconds"] / SECONDS
    return measured


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("pairs", nargs="?", type=int, default=7)
    p.add_argument("--cpu", type=int, default=None,
                   help="core to pin both sides to (default: the quietest)")
    args = p.parse_args()

    subprocess.run([os.path.join(ROOT, "scripts", "build.sh"), "--target", "tarvikd",
                    "bench_echo_probe", "bench_aec"], check=True, stdout=subprocess.DEVNULL)
    work = os.path.join(BUILD, "bench")
    os.makedirs(work, exist_ok=True)
    mic, far = make_inputs(work)
    binary = os.path.join(BUILD, "tarvikd")
    driver = os.path.join(BUILD, "bench", "bench_aec")
    cpu = paired.quietest_cpu() if args.cpu is None else args.cpu

    print(f"aec, {SECONDS} s of two-talker audio, pinned to CPU {cpu}:")
    same = paired.measure_pairs(
        ("aec command", lambda: run_command(binary, cpu, mic, far,
                                            os.path.join(work, "aec-out.wav"))),
        ("canceller alone", lambda: run_direct(driver, cpu, mic, far,
                                               os.path.join(work, "aec-direct.pcm"))),
        args.pairs, show=["rtf", "probe_ms"])
    print("targets: RTF < 0.02 (aec command), probe < 20 ms")
    print("echo probe alone (2 s window, lags 0..200 ms), one core:", flush=True)
    subprocess.run(["taskset", "-c", str(cpu), os.path.join(BUILD, "bench", "bench_echo_probe"),
                    mic, far], check=True)
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
