"""The aec command through the real binary: its lines, its decisions, the WAV it writes,
its errors, and a real cancellation of an espeak-ng echo."""
import os
import re
import signal
import struct
import subprocess
import sys
import time
import wave
from pathlib import Path

import numpy as np
import pytest

from conftest import BIN, FIXTURES, float_wav, run

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fixtures"))
import make_audio  # noqa: E402  (layout of the echo fixtures)

RATE = 16000
DURATION = r"\d+(\.\d*[1-9])?(s|ms|\u00b5s|ns)"
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT[\d:.]+Z ")


def write_wav(path, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.asarray(samples, dtype="<i2").tobytes())
    return path


def read_output(path):
    """The header fields that matter and the samples, checking the fixed layout."""
    data = path.read_bytes()
    assert data[:4] == b"RIFF" and data[8:16] == b"WAVEfmt " and data[36:40] == b"data"
    assert struct.unpack("<IHHIIHH", data[16:36]) == (16, 1, 1, 16000, 32000, 2, 16)
    riff, = struct.unpack("<I", data[4:8])
    size, = struct.unpack("<I", data[40:44])
    return riff, size, np.frombuffer(data[44:], dtype="<i2")


def noise(n, seed, scale=8000):
    return np.random.default_rng(seed).integers(-scale, scale, n).astype(np.int16)


def aec(tmp_path, mic, ref, *extra, env=None, output=None):
    output = output or tmp_path / "out.wav"
    p = run("aec", "--mic", str(mic), "--reference", str(ref), "-o", str(output), *extra,
            env={"NO_COLOR": "1", **(env or {})})
    lines = [l for l in p.stderr.decode().split("\n") if not LOG_LINE.match(l)]
    return p, lines, output


def banner(mic, ref, out, delay=0, auto_skip="false"):
    return ["=== AEC POC ===",
            f"Mic (near-end / capture):       {mic}",
            f"Reference (far-end / render):   {ref}",
            f"Output (cleaned mic):           {out}",
            f"Initial delay:                  {delay} ms",
            f"Auto-skip:                      {auto_skip}",
            ""]


def assert_lines(lines, expected):
    """Expected entries are exact texts or compiled patterns; a final empty line ends it."""
    assert len(lines) == len(expected) + 1 and lines[-1] == "", lines
    for got, want in zip(lines, expected):
        if isinstance(want, str):
            assert got == want
        else:
            assert want.fullmatch(got), (got, want.pattern)


def loaded(mic_s, ref_s):
    return re.compile(rf"Loaded mic={mic_s}s reference={ref_s}s in {DURATION}")


def probe(peak):
    return re.compile(rf"NCC probe: peak={peak} \(window=2s, delay_search=0\.\.200ms\) "
                      rf"in {DURATION}")


def summary(frames, audio_s):
    return re.compile(rf"AEC done: {frames} frames \({audio_s}s audio\) in {DURATION} "
                      rf"\(RTF \d+\.\d\d\d\)\.")


RUN_LINE = "RUN: peak NCC {} >= threshold 0.1500 \u2014 running AEC."
SKIP_LINE = ("SKIP: peak NCC {} < threshold 0.1500 \u2014 mic appears echo-free, passing "
             "through unchanged.")


def test_cancelling_run_prints_every_line_and_writes_the_cleaned_wav(tmp_path):
    signal = write_wav(tmp_path / "same.wav", noise(16000, 1))
    p, lines, out = aec(tmp_path, signal, signal, "--initial-delay-ms", "116")
    assert (p.returncode, p.stdout) == (0, b"")
    assert_lines(lines, banner(signal, signal, out, delay=116) + [
        loaded("1.00", "1.00"), probe("1.0000"), RUN_LINE.format("1.0000"),
        summary(100, "1.00")])
    riff, size, samples = read_output(out)
    assert (riff, size, len(samples)) == (36 + 32000, 32000, 16000)


# Peaks made exact by construction: the reference has one sample, so only lag 0 counts,
# and its ncc is 3 / sqrt(3^2 + K) in units of the 16-bit step: K = 391 gives exactly
# 0.15 in single precision, K = 392 gives 0.1498.
def threshold_pair(tmp_path, ones):
    mic = np.zeros(4000, dtype=np.int16)
    mic[0] = 3
    mic[1:1 + ones] = 1
    ref = np.zeros(4000, dtype=np.int16)
    ref[0] = 1000
    return (write_wav(tmp_path / "mic.wav", mic), write_wav(tmp_path / "ref.wav", ref), mic)


@pytest.mark.parametrize("ones, auto_skip, peak, decision", [
    (391, "true", "0.1500", "run"),
    (392, "true", "0.1498", "skip"),
    (391, "false", "0.1500", "run"),
    (392, "false", "0.1498", None),
])
def test_decision_table(tmp_path, ones, auto_skip, peak, decision):
    mic, ref, mic_samples = threshold_pair(tmp_path, ones)
    p, lines, out = aec(tmp_path, mic, ref, f"--auto-skip={auto_skip}")
    assert p.returncode == 0, p.stderr
    head = banner(mic, ref, out, auto_skip=auto_skip) + [loaded("0.25", "0.25"), probe(peak)]
    if decision == "skip":
        assert_lines(lines, head + [SKIP_LINE.format(peak), "Done (skipped)."])
        expected = np.trunc(mic_samples.astype(np.float32) / np.float32(32768) * np.float32(32767))
        assert np.array_equal(read_output(out)[2], expected.astype(np.int16))
    else:
        run_line = [RUN_LINE.format(peak)] if decision == "run" else []
        assert_lines(lines, head + run_line + [summary(25, "0.25")])
        assert len(read_output(out)[2]) == 4000


@pytest.mark.parametrize("mic_n, ref_n, auto_skip, peak, samples, tail", [
    (1000, 0, "false", "0.0000", 1120, [summary(7, "0.07")]),
    (16000, 32000, "false", r"0\.0\d\d\d", 32000, [summary(200, "2.00")]),  # unrelated noise
    (0, 0, "false", "0.0000", 0, [summary(0, "0.00")]),
    (0, 0, "true", "0.0000", 0, [SKIP_LINE.format("0.0000"), "Done (skipped)."]),
])
def test_output_length_follows_the_longer_input_in_whole_frames(tmp_path, mic_n, ref_n, auto_skip,
                                                                peak, samples, tail):
    mic = write_wav(tmp_path / "mic.wav", noise(mic_n, 2))
    ref = write_wav(tmp_path / "ref.wav", noise(ref_n, 3))
    p, lines, out = aec(tmp_path, mic, ref, "--auto-skip", auto_skip)
    assert p.returncode == 0, p.stderr
    assert_lines(lines, banner(mic, ref, out, auto_skip=auto_skip) + [
        loaded(f"{mic_n / RATE:.2f}", f"{ref_n / RATE:.2f}"), probe(peak)] + tail)
    riff, size, written = read_output(out)
    assert (riff, size, len(written)) == (36 + 2 * samples, 2 * samples, samples)


def test_pass_through_converts_samples_to_16_bit(tmp_path):
    mic = float_wav(tmp_path / "mic.wav", [1.0, -1.0, 0.5, np.nan, 1.5, -1.5])
    p, lines, out = aec(tmp_path, mic, mic, "--auto-skip=true")
    assert p.returncode == 0, p.stderr
    assert lines[-3:] == [SKIP_LINE.format("0.0000"), "Done (skipped).", ""]
    assert read_output(out)[2].tolist() == [32767, -32767, 16383, 0, 32767, -32768]


def test_calibration_table_only_for_exactly_1(tmp_path):
    ref_samples = noise(4 * RATE, 4)
    ref = write_wav(tmp_path / "ref.wav", ref_samples)
    mic = write_wav(tmp_path / "mic.wav", ref_samples[:3 * RATE])
    row = re.compile(r"  calib  window=(  2|  5| 10| 20|  3)s  "
                     r"delay_range=0\.\.(  50| 200| 500|1000)ms  peak_ncc=1\.0000")
    for value, rows in [("1", 20), ("true", 0), ("01", 0), (" 1", 0)]:
        p, lines, _ = aec(tmp_path, mic, ref, env={"TARVIK_AEC_CALIBRATE": value})
        assert p.returncode == 0, p.stderr
        table = [l for l in lines if l.startswith("  calib")]
        assert len(table) == rows, value
        assert all(row.fullmatch(l) for l in table)
        if rows:
            # Right after the probe line, windows in order, ranges in order within each.
            at = next(i for i, l in enumerate(lines) if l.startswith("NCC probe"))
            assert lines[at + 1:at + 21] == table
            assert [l[16:19] for l in table[::4]] == ["  2", "  5", " 10", " 20", "  3"]


def report_messages(stderr):
    """The numbered messages of the printed error report (colours stripped)."""
    text = re.sub(r"\x1b\[[0-9;]*m", "", stderr.decode())
    assert text.count("Error: ") == 1 and "\n\nLocation:\n   src/" in text, text
    return re.findall(r"^ +\d+: (.*)$", text.split("Error: ", 1)[1].split("\n\nLocation:")[0],
                      re.M)


def test_errors(tmp_path):
    good = write_wav(tmp_path / "good.wav", noise(8000, 5))
    missing = tmp_path / "missing.wav"
    fifo = tmp_path / "fifo.wav"
    os.mkfifo(fifo)
    # The header is finished in place: no FIFO (here without a reader, whose open would
    # wait for one) and no pipe (standard output here) can take it.
    cases = [
        (good, good, fifo, f"creating WAV at {fifo}"),
        (good, good, Path("/dev/stdout"), "creating WAV at /dev/stdout"),
        (missing, good, tmp_path / "a.wav",
         f"loading mic: Audio file does not exist: {missing}"),
        (good, missing, tmp_path / "b.wav",
         f"loading reference: Audio file does not exist: {missing}"),
        (good, good, tmp_path / "no" / "dir.wav", f"creating WAV at {tmp_path / 'no' / 'dir.wav'}"),
        (good, good, Path("/dev/full"), "writing WAV sample"),
    ]
    for mic, ref, out, message in cases:
        p, lines, _ = aec(tmp_path, mic, ref, output=out)
        assert (p.returncode, p.stdout) == (1, b""), message
        assert report_messages(p.stderr) == [message]
        if message.startswith("loading mic"):
            assert b"Loaded" not in p.stderr  # the good reference was never loaded
        if message.startswith("loading"):
            assert not out.exists()
            assert not any(l.startswith("NCC probe") for l in lines)
        else:
            # The decision was made, and printed, before the output was touched.
            assert RUN_LINE.format("1.0000") in lines


def test_echo_is_removed_and_near_end_speech_kept(tmp_path):
    mic_path, far_path = FIXTURES / "aec_mic.wav", FIXTURES / "aec_far.wav"
    p, lines, out = aec(tmp_path, mic_path, far_path)
    assert p.returncode == 0, p.stderr
    assert summary(900, "9.00").fullmatch(lines[-2])

    with wave.open(str(mic_path), "rb") as w:
        mic = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
    cleaned = read_output(out)[2].astype(np.float64)
    assert len(cleaned) == len(mic)

    def energy(x, start, end):
        return float(np.sum(x[start:end] ** 2))

    # Echo only: the last three seconds of it, once the canceller has adapted.
    echo_end = make_audio.AEC_ECHO_END
    erle = 10 * np.log10(energy(mic, echo_end - 3 * RATE, echo_end) /
                         max(energy(cleaned, echo_end - 3 * RATE, echo_end), 1e-9))
    assert erle >= 25, erle
    near = make_audio.AEC_NEAR_START
    kept = 10 * np.log10(energy(cleaned, near, None) / energy(mic, near, None))
    assert abs(kept) <= 3, kept


# One such sample would leave the canceller silent from there to the end of the output.
@pytest.mark.parametrize("damaged, value, text", [
    ("mic", np.nan, "nan"),
    ("reference", np.nan, "nan"),
    ("mic", -np.inf, "-inf"),
    ("reference", np.inf, "inf"),
])
def test_samples_that_are_not_finite_are_refused_before_the_output(tmp_path, damaged, value,
                                                                   text):
    signal = noise(3 * RATE, 6).astype(np.float32) / 32768
    bad = signal.copy()
    bad[RATE] = value
    mic = float_wav(tmp_path / "mic.wav", bad if damaged == "mic" else signal)
    ref = float_wav(tmp_path / "ref.wav", bad if damaged == "reference" else signal)
    p, lines, out = aec(tmp_path, mic, ref)
    assert (p.returncode, p.stdout) == (1, b"")
    assert report_messages(p.stderr) == [
        f"loading {damaged}: Sample {RATE} is not a finite number: {text}."]
    assert not out.exists()
    assert not any(l.startswith(("RUN:", "AEC done")) for l in lines)


@pytest.mark.parametrize("output, same_as", [
    ("mic.wav", "mic"),
    ("ref.wav", "reference"),
    ("link-to-mic.wav", "mic"),
    ("link-to-ref.wav", "reference"),
    ("hard-link-to-ref.wav", "reference"),
])
def test_an_output_that_is_an_input_is_refused_before_anything_is_written(tmp_path, output,
                                                                          same_as):
    mic = write_wav(tmp_path / "mic.wav", noise(RATE, 7))
    ref = write_wav(tmp_path / "ref.wav", noise(RATE, 8))
    (tmp_path / "link-to-mic.wav").symlink_to(mic)
    (tmp_path / "link-to-ref.wav").symlink_to("ref.wav")
    (tmp_path / "hard-link-to-ref.wav").hardlink_to(ref)
    before = {path: path.read_bytes() for path in (mic, ref)}
    out = tmp_path / output
    p, lines, _ = aec(tmp_path, mic, ref, output=out)
    assert (p.returncode, p.stdout) == (1, b"")
    named = mic if same_as == "mic" else ref
    assert report_messages(p.stderr) == [f"output {out} is the same file as {same_as} {named}"]
    assert {path: path.read_bytes() for path in (mic, ref)} == before
    # Refused before the long work: neither file was loaded.
    assert not any(l.startswith("Loaded") for l in lines)


def test_an_output_beside_the_inputs_is_still_written(tmp_path):
    mic = write_wav(tmp_path / "mic.wav", noise(RATE, 7))
    out = tmp_path / "out.wav"
    out.write_bytes(b"an older result")
    p, _, _ = aec(tmp_path, mic, mic, output=out)
    assert p.returncode == 0, p.stderr
    assert len(read_output(out)[2]) == RATE


def repeated_wav(path, source, times):
    with wave.open(str(source)) as w:
        params, frames = w.getparams(), w.readframes(w.getnframes())
    with wave.open(str(path), "wb") as w:
        w.setparams(params)
        w.writeframes(frames * times)
    return path


@pytest.fixture(scope="module")
def long_pair(tmp_path_factory):
    """Six-minute inputs (about 2 s of cancelling) and the whole run's cleaned output."""
    directory = tmp_path_factory.mktemp("long")
    mic = repeated_wav(directory / "mic.wav", FIXTURES / "aec_mic.wav", 40)
    ref = repeated_wav(directory / "ref.wav", FIXTURES / "aec_far.wav", 40)
    whole, _, out = aec(directory, mic, ref, output=directory / "whole.wav")
    assert whole.returncode == 0, whole.stderr
    with wave.open(str(out)) as w:
        return mic, ref, w.readframes(w.getnframes())


# A stop ends the process by the signal's own default action, which runs no destructor:
# the size fields are written for what reached the file first, so that it is a whole WAV
# of the cleaned audio up to the stop. Before, it was left with both fields 0.
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_stop_while_cancelling_leaves_a_whole_wav_of_the_audio_so_far(tmp_path, long_pair,
                                                                      signum):
    mic, ref, expected = long_pair
    out = tmp_path / "stopped.wav"
    proc = subprocess.Popen([BIN, "aec", "--mic", str(mic), "--reference", str(ref), "-o",
                             str(out)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env={**os.environ, "NO_COLOR": "1"})
    while not (line := proc.stderr.readline()).startswith(b"NCC probe:"):
        assert line, "the echo probe never ran"
    # The stop comes once cleaned samples reach the file, however fast the machine runs.
    deadline = time.monotonic() + 30
    while not (out.exists() and out.stat().st_size > 44):
        assert proc.poll() is None and time.monotonic() < deadline, "no samples were written"
        time.sleep(0.002)
    proc.send_signal(signum)
    proc.stderr.read()
    assert proc.wait(timeout=60) == -signum
    with wave.open(str(out)) as w:
        frames = w.readframes(w.getnframes())
    assert 0 < len(frames) < len(expected)
    assert out.stat().st_size == 44 + len(frames)
    assert frames == expected[:len(frames)]
