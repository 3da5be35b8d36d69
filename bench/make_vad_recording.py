#!/usr/bin/python3
"""Write a long 16 kHz mono 16-bit WAV of espeak-ng speech with silences.

The recording alternates talks (sentences with pauses of 0.3 to 4 s) and breaks of
digital silence (35 to 150 s, longer than the chunking's 30 s gap, so that each talk
becomes chunks of its own). Everything is reproducible: a fixed seed chooses the
sentences and the lengths, espeak-ng and sox are deterministic.

    make_vad_recording.py OUT.wav [--minutes 30]
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 16000
SENTENCES = [
    "The quick brown fox jumps over the lazy dog.",
    "Every morning the water in the green house turns light blue.",
    "Please send the report to the whole team before noon.",
    "We measured the distance twice and wrote it on the board.",
    "The train to the north leaves at seven fifteen.",
    "Nobody expected the meeting to last for three hours.",
    "A small model can listen to a large voice.",
    "The garden needs rain, but the sky stays clear.",
    "Turn left at the bakery and walk past the old church.",
    "Her answer was short, clear and surprisingly kind.",
    "The numbers on the second page do not add up.",
    "Thank you all for coming, and see you next week.",
]


def run(argv):
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise SystemExit(f"{argv[0]} exited with {proc.returncode}: {proc.stderr.strip()}")


def speak(text, work, index):
    raw = os.path.join(work, f"raw{index}.wav")
    out = os.path.join(work, f"s{index}.wav")
    run(["espeak-ng", "-v", "en-us", "-s", "165", "-w", raw, text])
    run(["sox", "-D", raw, "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed-integer", out])
    with wave.open(out, "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def silence(seconds):
    return np.zeros(int(seconds * RATE), dtype=np.int16)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out")
    p.add_argument("--minutes", type=float, default=30.0)
    args = p.parse_args(argv)

    rng = random.Random(20240611)
    total = int(args.minutes * 60 * RATE)
    with tempfile.TemporaryDirectory() as work:
        voices = [speak(text, work, i) for i, text in enumerate(SENTENCES)]
    parts, length, speech = [], 0, 0
    while length < total:
        for _ in range(rng.randint(15, 60)):  # one talk
            sentence = voices[rng.randrange(len(voices))]
            pause = silence(rng.uniform(0.3, 4.0))
            parts += [sentence, pause]
            length += len(sentence) + len(pause)
            speech += len(sentence)
        pause = silence(rng.uniform(35.0, 150.0))  # one break
        parts.append(pause)
        length += len(pause)
    samples = np.concatenate(parts)[:total]

    tmp = args.out + ".tmp"
    with wave.open(tmp, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(samples.astype("<i2").tobytes())
    os.replace(tmp, args.out)
    print(f"{args.out}: {total / RATE:.0f} s, about {min(speech, total) / total * 100:.0f} % "
          f"spoken", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
