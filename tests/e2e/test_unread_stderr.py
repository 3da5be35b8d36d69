"""A parent that pipes standard error and never reads it (many read it only after the
child has ended): every mode still delivers its whole result and ends, and the pipe
holds only what the parent put there, whole lines of the engine's or nothing."""
import os
import subprocess
import threading
import time

import numpy as np
import pytest

from conftest import BIN, FILLER, FIXTURES, READY, full_pipe, request, untimed

MODEL = FIXTURES / "whisper-en.bin"
DIARIZATION = ["--segment-model", str(FIXTURES / "segmentation.onnx"),
               "--embedding-model", str(FIXTURES / "embedding.onnx")]
def run_unread(args, timeout=120):
    read_end, write_end = full_pipe()
    try:
        p = subprocess.run([BIN, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=write_end, env=dict(os.environ, NO_COLOR="1"),
                           timeout=timeout)
        os.set_blocking(read_end, False)
        return p, os.read(read_end, 1 << 20)
    finally:
        os.close(read_end)
        os.close(write_end)


def run_read(args):
    return subprocess.run([BIN, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          env=dict(os.environ, NO_COLOR="1"), timeout=120)


MODES = {
    "transcribe": ["--cpu", "transcribe", "-m", str(MODEL), "-a", str(FIXTURES / "speech_gaps.wav"),
                   "--vad-model", str(FIXTURES / "silero-vad.bin"), *DIARIZATION,
                   "--threads", "1", "--format", "json"],
    "transcribe text": ["--cpu", "transcribe", "-m", str(MODEL), "-a", str(FIXTURES / "speech.wav"),
                        "--threads", "1", "--format", "text"],
    "one-shot": ["--cpu", "--threads", "1", "-m", str(MODEL), "-a", str(FIXTURES / "speech.wav"),
                 "--format", "json"],
    "diarize": ["diarize", "-a", str(FIXTURES / "tones_two_speakers.wav"), *DIARIZATION],
    "list-gpus": ["list-gpus"],
}


@pytest.mark.parametrize("mode", MODES)
def test_every_mode_prints_its_whole_result(mode):
    args = MODES[mode]
    expected = run_read(args)
    assert expected.returncode == 0, expected.stderr[-2000:]
    p, stderr = run_unread(args)
    assert p.returncode == 0
    if args[-1] == "text":
        assert p.stdout == expected.stdout
    else:
        assert untimed(p.stdout) == untimed(expected.stdout)
    assert stderr == FILLER


def test_aec_writes_its_whole_file(tmp_path):
    out = tmp_path / "clean.wav"
    p, stderr = run_unread(["aec", "--mic", str(FIXTURES / "aec_mic.wav"),
                            "--reference", str(FIXTURES / "aec_far.wav"), "-o", str(out)])
    assert p.returncode == 0
    assert out.stat().st_size > 44
    assert stderr == FILLER


# Far more chunks than it takes to fill any pipe. Each has a line of the engine's
# (--verbose), every hundredth is transcribed with whisper.cpp's lines besides.
CHUNKS = 2000


def test_server_answers_every_chunk_and_ends_when_its_input_does():
    read_end, write_end = full_pipe()
    proc = subprocess.Popen([BIN, "--cpu", "--verbose", "server", "-m", str(MODEL)],
                            stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=write_end,
                            env=dict(os.environ, NO_COLOR="1"))
    os.close(write_end)
    try:
        assert proc.stdout.readline() == READY
        chunks = [request(np.zeros(1600, "<f4")) if i % 100 == 0 else request([])
                  for i in range(CHUNKS)]

        def send():
            for chunk in chunks:
                proc.stdin.write(chunk)
            proc.stdin.flush()

        sender = threading.Thread(target=send)
        sender.start()
        replies = [proc.stdout.readline() for _ in range(CHUNKS)]
        sender.join()
        assert all(r.startswith(b"{") and r.endswith(b"}\n") for r in replies), replies[-3:]
        closed = time.monotonic()
        proc.stdin.close()
        assert proc.wait(timeout=10) == 0
        assert time.monotonic() - closed < 1
        assert proc.stdout.read() == b""
        os.set_blocking(read_end, False)
        assert os.read(read_end, 1 << 20) == FILLER
    finally:
        proc.kill()
        proc.wait()
        os.close(read_end)
