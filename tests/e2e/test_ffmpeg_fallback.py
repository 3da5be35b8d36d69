"""A conversion through the external ffmpeg cut short by a signal: nothing may outlive the
engine, neither the ffmpeg child nor its temporary WAV."""
import os
import signal
import subprocess
import time

import pytest

from conftest import BIN

# Raw MP3 frames stand one after another, so copies of a short stream make a long one
# without encoding it: two hours that ffmpeg needs seconds to convert.
LONG_COPIES = 720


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


def start_conversion(tmp_path, mp3):
    """`aec` loading the long MP3 through ffmpeg; returns it once ffmpeg is writing."""
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    engine = subprocess.Popen(
        [BIN, "aec", "--mic", str(mp3), "--reference", str(mp3), "-o", str(tmp_path / "o.wav")],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        env={**os.environ, "TMPDIR": str(tmpdir)})
    temp = tmpdir / f"zorvanthel_{engine.pid}.wav"
    deadline = time.monotonic() + 20
    while True:
        ffmpegs = [child for child in children_of(engine.pid)
                   if open(f"/proc/{child}/comm").read().strip() == "ffmpeg"]
        if ffmpegs and temp.exists() and temp.stat().st_size > 1 << 20:
            return engine, ffmpegs[0], tmpdir
        if engine.poll() is not None or time.monotonic() > deadline:
            engine.kill()
            raise AssertionError("the conversion did not get going")
        time.sleep(0.01)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_stop_signal_during_conversion_leaves_nothing_behind(tmp_path, long_mp3, signum):
    engine, ffmpeg, tmpdir = start_conversion(tmp_path, long_mp3)
    engine.send_signal(signum)
    assert engine.wait(timeout=10) == -signum
    assert not running(ffmpeg)
    assert list(tmpdir.iterdir()) == []


def test_ffmpeg_dies_with_a_killed_engine(tmp_path, long_mp3):
    engine, ffmpeg, _ = start_conversion(tmp_path, long_mp3)
    engine.kill()
    assert engine.wait(timeout=10) == -signal.SIGKILL
    deadline = time.monotonic() + 5
    while running(ffmpeg) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not running(ffmpeg)
