"""A small soft stack limit (RLIMIT_STACK) that the parent hands down: the engine raises
it for itself and its threads and runs as it does under the usual limit."""
import resource

import pytest

from conftest import FIXTURES, run, untimed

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
