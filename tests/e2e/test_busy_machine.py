"""Transcription at the engine's own thread counts beside busy processes, and with every
OpenMP wait ending in a sleep: the same transcript as on a quiet machine, through the
whole file, the VAD road and the server."""
import contextlib
import json
import os
import subprocess

import pytest

from conftest import BIN, FIXTURES, READY, request, run, speech, untimed

MODEL = str(FIXTURES / "whisper-multi.bin")
VAD = str(FIXTURES / "silero-vad.bin")


@contextlib.contextmanager
def busy():
    """As many CPU-bound processes as CPUs, for as long as the block runs."""
    procs = [subprocess.Popen(["/usr/bin/python3", "-c", "while True: pass"],
                              stdin=subprocess.DEVNULL) for _ in range(os.cpu_count() or 1)]
    try:
        yield
    finally:
        for p in procs:
            p.kill()
        for p in procs:
            p.wait()


@contextlib.contextmanager
def spin0():
    """Every OpenMP wait ends in a sleep and a wake-up, as when waking threads is slow."""
    yield {"GOMP_SPINCOUNT": "0"}


@pytest.mark.parametrize("condition", [busy, spin0], ids=["busy", "spin0"])
@pytest.mark.parametrize("args", [
    ["-a", str(FIXTURES / "speech.wav")],
    ["-a", str(FIXTURES / "speech_gaps.wav"), "--vad-model", VAD],
], ids=["whole", "vad"])
def test_transcript_when_waits_are_slow_is_the_quiet_one(args, condition):
    quiet = run("transcribe", "-m", MODEL, *args)
    assert quiet.returncode == 0, quiet.stderr.decode()
    with condition() as env:
        slow = run("transcribe", "-m", MODEL, *args, env=env)
    assert slow.returncode == 0, slow.stderr.decode()
    assert untimed(slow.stdout) == untimed(quiet.stdout)
    assert untimed(quiet.stdout)["segments"]


def server_text(samples):
    proc = subprocess.Popen([BIN, "server", "-m", MODEL], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert proc.stdout.readline() == READY
        proc.stdin.write(request(samples))
        proc.stdin.close()
        reply = json.loads(proc.stdout.readline())
        assert proc.wait(timeout=120) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return reply["text"]


def test_server_reply_beside_busy_processes_is_the_quiet_one():
    quiet = server_text(speech())
    with busy():
        assert server_text(speech()) == quiet
