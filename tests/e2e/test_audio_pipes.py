"""Audio paths that name a pipe: a FIFO that a writer fills, or /dev/stdin on a pipe. The
loader reads such a stream once, from its start to its end, and must get every sample of
it, as from the same bytes in a regular file."""
import os
import subprocess
import threading

import pytest

from conftest import BIN, FIXTURES, report, untimed

SEGMENT = str(FIXTURES / "segmentation.onnx")
EMBEDDING = str(FIXTURES / "embedding.onnx")


def feed_fifo(path, data):
    """Writes `data` into the FIFO once a reader has opened it, then closes it."""
    def write():
        with open(path, "wb") as fifo:
            fifo.write(data)
    writer = threading.Thread(target=write)
    writer.start()
    return writer


def run_on(kind, args_for, source, tmp_path):
    """Runs tarvikd with `args_for(path)`, the audio coming from a file, a FIFO or stdin."""
    data = source.read_bytes()
    env = dict(os.environ)
    env.pop("NO_COLOR", None)
    if kind == "file":
        return subprocess.run([BIN, *args_for(str(source))], stdin=subprocess.DEVNULL,
                              capture_output=True, env=env, timeout=120)
    if kind == "stdin":
        return subprocess.run([BIN, *args_for("/dev/stdin")], input=data,
                              capture_output=True, env=env, timeout=120)
    fifo = tmp_path / "audio.fifo"
    os.mkfifo(fifo)
    writer = feed_fifo(fifo, data)
    try:
        return subprocess.run([BIN, *args_for(str(fifo))], stdin=subprocess.DEVNULL,
                              capture_output=True, env=env, timeout=120)
    finally:
        writer.join(timeout=10)


# The WAV demuxer was offered a seek function on a stream that cannot seek: it skipped
# past the data chunk to look for chunks behind it, and what it skipped was lost. A WAV
# longer than the pipe's buffer lost 64 KiB (aec: 6.95 s of a 9 s mic, and status 0),
# a shorter one everything.
@pytest.mark.parametrize("kind", ["fifo", "stdin"])
def test_a_wav_from_a_pipe_gives_the_same_turns_as_the_file(kind, tmp_path):
    def diarize(path):
        return ["diarize", "-a", path, "--segment-model", SEGMENT, "--embedding-model", EMBEDDING]
    audio = FIXTURES / "tones_two_speakers.wav"
    expected = run_on("file", diarize, audio, tmp_path)
    got = run_on(kind, diarize, audio, tmp_path)
    assert got.returncode == 0, got.stderr.decode(errors="replace")[-2000:]
    assert b"Loaded 160000 samples (10.00s at 16000Hz)" in got.stderr
    assert untimed(got.stdout) == untimed(expected.stdout)


@pytest.mark.parametrize("kind", ["fifo", "stdin"])
def test_a_mic_from_a_pipe_is_cleaned_like_the_file(kind, tmp_path):
    def aec(output):
        return lambda path: ["aec", "--mic", path, "--reference", str(FIXTURES / "aec_far.wav"),
                             "-o", str(output)]
    mic = FIXTURES / "aec_mic.wav"
    assert run_on("file", aec(tmp_path / "file.wav"), mic, tmp_path).returncode == 0
    got = run_on(kind, aec(tmp_path / "pipe.wav"), mic, tmp_path)
    assert got.returncode == 0, got.stderr.decode(errors="replace")[-2000:]
    assert b"Loaded mic=9.00s reference=9.00s" in got.stderr
    assert (tmp_path / "pipe.wav").read_bytes() == (tmp_path / "file.wav").read_bytes()


# A format that only the ffmpeg program converts went to it after the built-in decoder
# had read the stream: on a FIFO ffmpeg waited for ever for a writer that had gone, and
# on /dev/stdin it read its own empty input and failed with its version banner.
@pytest.mark.parametrize("kind", ["fifo", "stdin"])
def test_a_format_for_the_converter_from_a_pipe_is_refused_at_once(kind, tmp_path):
    def diarize(path):
        return ["diarize", "-a", path, "--segment-model", SEGMENT, "--embedding-model", EMBEDDING]
    p = run_on(kind, diarize, FIXTURES / "audio_stereo.mp3", tmp_path)
    path = "/dev/stdin" if kind == "stdin" else str(tmp_path / "audio.fifo")
    assert (p.returncode, p.stdout) == (1, b""), p.stderr.decode(errors="replace")[-2000:]
    assert report(p.stderr) == [f"Audio from a pipe cannot go to the ffmpeg fallback: {path}",
                                f"Failed to probe audio format: {path}",
                                "unsupported container: mp3"]
    assert b"Using ffmpeg" not in p.stderr
