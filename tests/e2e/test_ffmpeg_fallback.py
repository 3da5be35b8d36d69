"""Conversions through the external ffmpeg from any signal state a parent may leave, and
cut short by signals: nothing may outlive the engine, neither the ffmpeg child nor its
temporary WAV. A stream that the decoder has read from is not converted."""
import contextlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import BIN, FIXTURES, PARENTS, run

# Raw MP3 frames stand one after another, so copies of a short stream make a long one
# without encoding it: two hours that ffmpeg needs seconds to convert.
LONG_COPIES = 720
MODEL = str(FIXTURES / "whisper-en.bin")
SEG = str(FIXTURES / "segmentation.onnx")
EMB = str(FIXTURES / "embedding.onnx")

# Every mode that loads audio, with that audio; the top-level --server adds the
# watchdog threads, which may take a signal while the main thread handles another.
MODES = {
    "aec": lambda mp3, out: ["aec", "--mic", mp3, "--reference", mp3, "-o", out],
    "transcribe": lambda mp3, out: ["--cpu", "transcribe", "-m", MODEL, "-a", mp3],
    "one-shot": lambda mp3, out: ["--cpu", "-m", MODEL, "-a", mp3],
    "diarize": lambda mp3, out: ["diarize", "-a", mp3, "--segment-model", SEG,
                                 "--embedding-model", EMB],
    "aec, server mode": lambda mp3, out: ["--server", "aec", "--mic", mp3, "--reference", mp3,
                                          "-o", out],
}


@pytest.fixture(scope="module")
def long_mp3(tmp_path_factory):
    directory = tmp_path_factory.mktemp("long")
    short, long = directory / "ten.mp3", directory / "long.mp3"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=10:sample_rate=16000", "-ac", "1", "-b:a", "32k",
                    "-id3v2_version", "0", "-write_xing", "0", str(short)], check=True)
    long.write_bytes(short.read_bytes() * LONG_COPIES)
    return long


def children_of(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            found += [int(child) for child in f.read().split()]
    return found


def running(pid):
    """Whether the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def pending(pid, signum):
    """Whether a signal sent to the process waits there, not taken by any thread yet."""
    with open(f"/proc/{pid}/status") as f:
        shared = int(re.search(r"^ShdPnd:\s*([0-9a-f]+)$", f.read(), re.M).group(1), 16)
    return bool(shared & (1 << (signum - 1)))


def start_conversion(tmp_path, mp3, mode="aec", parent="empty mask"):
    """The mode loading the long MP3 through ffmpeg, started by a parent that left it
    that signal state; returns it once ffmpeg is writing."""
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir(parents=True)
    # The pipe stays open: server mode ends at the end of its input.
    engine = subprocess.Popen(
        [BIN, *MODES[mode](str(mp3), str(tmp_path / "o.wav"))], stdin=subprocess.PIPE,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=PARENTS[parent],
        env={**os.environ, "TMPDIR": str(tmpdir)})
    temp = tmpdir / f"zorvanthel_{engine.pid}.wav"
    deadline = time.monotonic() + 30
    while True:
        ffmpegs = [child for child in children_of(engine.pid)
                   if open(f"/proc/{child}/comm").read().strip() == "ffmpeg"]
        if ffmpegs and temp.exists() and temp.stat().st_size > 1 << 20:
            return engine, ffmpegs[0], tmpdir
        if engine.poll() is not None or time.monotonic() > deadline:
            engine.kill()
            raise AssertionError("the conversion did not get going")
        time.sleep(0.01)


def expect_ended_by(engine, ffmpeg, tmpdir, signum):
    try:
        status = engine.wait(timeout=10)
    finally:
        engine.kill()  # one that never ends fails its test, not the next ones
        engine.stdin.close()
    assert status == -signum
    assert not running(ffmpeg)
    assert list(tmpdir.iterdir()) == []


# A parent that blocked the stop signals (the mask survives exec) must not keep them
# from the engine: each mode ends as it would from an empty mask.
@pytest.mark.parametrize("mode, parent, signum", [
    *[("aec", "empty mask", signum) for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)],
    *[(mode, "stop signals blocked", signum) for mode in ("aec", "transcribe", "one-shot", "diarize")
      for signum in (signal.SIGTERM, signal.SIGINT)],
], ids=lambda v: signal.Signals(v).name if isinstance(v, signal.Signals) else v)
def test_stop_signal_during_conversion_leaves_nothing_behind(tmp_path, long_mp3, mode, parent,
                                                             signum):
    engine, ffmpeg, tmpdir = start_conversion(tmp_path, long_mp3, mode, parent)
    engine.send_signal(signum)
    expect_ended_by(engine, ffmpeg, tmpdir, signum)


def test_stop_signal_that_the_parent_ignores_stays_ignored(tmp_path, long_mp3):
    engine, ffmpeg, tmpdir = start_conversion(tmp_path, long_mp3, parent="SIGINT ignored")
    engine.send_signal(signal.SIGINT)
    time.sleep(0.3)
    assert engine.poll() is None and running(ffmpeg)
    engine.send_signal(signal.SIGTERM)
    expect_ended_by(engine, ffmpeg, tmpdir, signal.SIGTERM)


# Two signals that are both pending before the engine takes either come out in the
# kernel's order (the lower number first), whatever order they were sent in; a second
# one sent once the first is taken must not change the status, though server mode's
# watchdog threads are there to take it.
def test_second_stop_signal_does_not_change_the_status(tmp_path, long_mp3):
    for attempt in range(5):
        engine, ffmpeg, tmpdir = start_conversion(tmp_path / str(attempt), long_mp3,
                                                  "aec, server mode")
        engine.send_signal(signal.SIGINT)
        while pending(engine.pid, signal.SIGINT):
            pass
        engine.send_signal(signal.SIGHUP)
        expect_ended_by(engine, ffmpeg, tmpdir, signal.SIGINT)


def test_ffmpeg_dies_with_a_killed_engine(tmp_path, long_mp3):
    engine, ffmpeg, _ = start_conversion(tmp_path, long_mp3)
    engine.kill()
    assert engine.wait(timeout=10) == -signal.SIGKILL
    engine.stdin.close()
    deadline = time.monotonic() + 5
    while running(ffmpeg) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not running(ffmpeg)


# With SIGCHLD ignored the kernel would reap ffmpeg itself and the wait for it would
# find no child: a conversion that succeeded would be reported as a failure.
@pytest.mark.parametrize("parent", ["empty mask", "SIGCHLD ignored", "stop signals blocked"])
def test_conversion_succeeds_whatever_signal_state_the_parent_left(tmp_path, parent):
    mp3 = str(FIXTURES / "audio_stereo.mp3")
    out = tmp_path / "o.wav"
    p = run("aec", "--mic", mp3, "--reference", mp3, "-o", str(out), env={"NO_COLOR": "1"},
            preexec_fn=PARENTS[parent])
    loaded = re.findall(r" INFO zorvanthel::audio: (Loaded .*)\n", p.stderr.decode())
    assert (p.returncode, p.stdout) == (0, b""), p.stderr
    assert loaded == ["Loaded 24000 samples (1.50s at 16000Hz) via ffmpeg"] * 2
    assert out.stat().st_size == 44 + 2 * 24000


# The engine makes the temporary file and ffmpeg opens it again to write it: under an
# umask that takes the owner's write permission, that open failed for everyone but root.
@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the engine as another user")
def test_conversion_succeeds_under_an_umask_without_write_permission():
    mp3 = str(FIXTURES / "audio_stereo.mp3")
    temp = Path(tempfile.mkdtemp(prefix="tvumask", dir="/tmp"))  # pytest's own is root's
    try:
        temp.chmod(0o777)
        p = run("--cpu", "transcribe", "-m", MODEL, "-a", mp3,
                env={"NO_COLOR": "1", "TMPDIR": str(temp)}, user="nobody",
                preexec_fn=lambda: os.umask(0o277))
        assert p.returncode == 0, p.stderr.decode(errors="replace")[-2000:]
        assert " INFO zorvanthel::audio: Loaded 24000 samples (1.50s at 16000Hz) via ffmpeg\n" \
            in p.stderr.decode()
        assert list(temp.iterdir()) == []
    finally:
        shutil.rmtree(temp, ignore_errors=True)


def test_fifo_that_the_decoder_cannot_read_is_not_converted(tmp_path):
    """A FIFO cannot be read twice: ffmpeg opened it after the decoder had read it and let
    go, and waited without end for a writer that had finished."""
    fifo = tmp_path / "audio.mp3"
    os.mkfifo(fifo)
    data = (FIXTURES / "audio_stereo.mp3").read_bytes()

    def write():
        with contextlib.suppress(BrokenPipeError), open(fifo, "wb") as writer:
            writer.write(data)

    threading.Thread(target=write, daemon=True).start()
    p = run("--cpu", "transcribe", "-m", MODEL, "-a", str(fifo), env={"NO_COLOR": "1"},
            timeout=60)
    err = p.stderr.decode()
    assert (p.returncode, p.stdout) == (1, b""), err
    assert "Using ffmpeg" not in err
    assert re.findall(r"^ +\d+: \x1b\[91m(.*)\x1b\[0m$", err, re.M) == [
        f"Audio from a pipe cannot go to the ffmpeg fallback: {fifo}",
        f"Failed to probe audio format: {fifo}", "unsupported container: mp3"]
