"""A small soft stack limit (RLIMIT_STACK) that the parent hands down: the engine raises
it for itself and its threads and runs as it does under the usual limit."""
import resource

import pytest

from conftest import FIXTURES, SANITIZED, run, untimed

HARD = resource.getrlimit(resource.RLIMIT_STACK)[1]
WHISPER = ["--cpu", "transcribe", "-m", str(FIXTURES / "whisper-en.bin")]


def soft_stack(limit):
    """preexec_fn that sets the child's soft stack limit and leaves the hard one."""
    return lambda: resource.setrlimit(resource.RLIMIT_STACK, (limit, HARD))


@pytest.mark.skipif(HARD != resource.RLIM_INFINITY and HARD < 8 << 20,
                    reason="the hard stack limit is below the engine's 8 MiB")
# Before the engine raised it, each of these died of SIGSEGV at 32 KiB: whisper.cpp's
# threads, the VAD's and ONNX Runtime's frames on the main thread.
@pytest.mark.parametrize("argv", [
    [*WHISPER, "-a", str(FIXTURES / "speech.wav")],
    [*WHISPER, "-a", str(FIXTURES / "speech.wav"), "--vad-model", str(FIXTURES / "silero-vad.bin")],
    ["diarize", "-a", str(FIXTURES / "tones_two_speakers.wav"),
     "--segment-model", str(FIXTURES / "segmentation.onnx"),
     "--embedding-model", str(FIXTURES / "embedding.onnx")],
], ids=["transcribe", "vad", "diarize"])
def test_small_soft_stack_limit_runs_as_usual(argv):
    usual = run(*argv)
    assert usual.returncode == 0, usual.stderr.decode(errors="replace")[-2000:]
    small = run(*argv, preexec_fn=soft_stack(32 << 10))
    assert small.returncode == 0, small.stderr.decode(errors="replace")[-2000:]
    assert untimed(small.stdout) == untimed(usual.stdout)


def hard_stack(limit):
    """preexec_fn that sets both stack limits: the engine cannot raise them."""
    return lambda: resource.setrlimit(resource.RLIMIT_STACK, (limit, limit))


MP3 = str(FIXTURES / "audio_stereo.mp3")  # only ffmpeg reads it


# Each mode through the fallback, the hard limit it runs under and what it gives: the
# echo-cancelled WAV, or the transcript.
FALLBACK = {
    "aec": (lambda out: ["aec", "--mic", MP3, "--reference", MP3, "-o", str(out)], 48 << 10,
            lambda p, out: out.read_bytes()),
    "transcribe": (lambda out: [*WHISPER, "-a", MP3, "--threads", "1", "--format", "json"],
                   64 << 10, lambda p, out: untimed(p.stdout)),
}


# The fallback read ffmpeg's pipes and its WAV through 64 KiB buffers on the main
# thread's stack: SIGSEGV, with the temporary file left behind (at 48 KiB, and at 64
# KiB for transcribe). Loading a Whisper model takes about 42 KiB of that stack in the
# Vulkan driver, which leaves transcribe too little at 48 KiB now and then.
@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's frames need more stack than this")
@pytest.mark.parametrize("mode", FALLBACK)
def test_ffmpeg_fallback_runs_under_a_small_hard_stack_limit(tmp_path, mode):
    argv, limit, result = FALLBACK[mode]
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    env = {"TMPDIR": str(tmpdir)}
    usual = run(*argv(tmp_path / "usual.wav"), env=env)
    assert usual.returncode == 0, usual.stderr.decode(errors="replace")[-2000:]
    small = run(*argv(tmp_path / "small.wav"), env=env, preexec_fn=hard_stack(limit))
    assert small.returncode == 0, small.stderr.decode(errors="replace")[-2000:]
    assert b"Using ffmpeg for audio conversion" in small.stderr
    assert result(small, tmp_path / "small.wav") == result(usual, tmp_path / "usual.wav")
    assert list(tmpdir.iterdir()) == []
