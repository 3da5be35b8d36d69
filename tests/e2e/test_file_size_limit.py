"""A file-size limit (RLIMIT_FSIZE) that the parent hands down: a write past it fails
with the mode's own report instead of ending the engine by SIGXFSZ, and a child the
engine starts gets the default action of SIGXFSZ back."""
import os
import re
import resource
import signal

from conftest import FIXTURES, run
from pulse import pulse  # noqa: F401 (fixture)
from test_aec import noise, report_messages, write_wav
from test_ffmpeg_fallback import expect_ended_by, long_mp3, start_conversion  # noqa: F401
from test_record import DISCOVERY, STARTED

# Below the 64 MiB of shared memory that the sound-server client sizes with ftruncate,
# and below the size of a recording's headers.
LIMIT = 1024
# The sound-server client's own line, once per connection; it then goes on without
# shared memory.
NO_SHARED_MEMORY = "ftruncate() failed: File too large\n"


def limited(limit=LIMIT):
    """A preexec_fn that leaves the child the limit, as a parent's shell would."""
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


def test_aec_output_past_the_limit_is_reported(tmp_path):
    mic = write_wav(tmp_path / "mic.wav", noise(16000, 1))
    out = tmp_path / "out.wav"
    p = run("aec", "--mic", str(mic), "--reference", str(mic), "-o", str(out),
            env={"NO_COLOR": "1"}, preexec_fn=limited())
    assert (p.returncode, p.stdout) == (1, b""), p.stderr
    assert report_messages(p.stderr) == ["writing WAV sample"]
    assert out.stat().st_size == LIMIT


def test_recording_past_the_limit_is_reported(pulse, tmp_path):
    out = tmp_path / "limited.ogg"
    stdin_read, stdin_write = os.pipe()
    try:
        p = run("record", "-o", str(out), env=pulse.env, stdin=stdin_read, timeout=30,
                preexec_fn=limited())
    finally:
        os.close(stdin_read)
        os.close(stdin_write)
    stderr = p.stderr.decode()
    assert stderr.startswith(
        NO_SHARED_MEMORY + DISCOVERY + NO_SHARED_MEMORY + STARTED
        + "Error: \n   0: \x1b[91mI/O error: File too large (os error 27)\x1b[0m\n\nLocation:\n"
    ), stderr
    assert (p.returncode, p.stdout) == (1, b"")
    assert out.stat().st_size == LIMIT


def test_device_list_under_the_limit_is_the_same(pulse):
    free = run("list-devices", env=pulse.env)
    p = run("list-devices", env=pulse.env, preexec_fn=limited())
    assert (p.returncode, p.stdout, p.stderr.decode()) == (0, free.stdout, NO_SHARED_MEMORY)
    assert free.returncode == 0 and free.stdout.startswith(b"[{")


def ignored_signals(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^SigIgn:\s*([0-9a-f]+)$", f.read(), re.M).group(1), 16)


# ffmpeg is not ours to change: past the limit it ends as it would without the engine,
# and the fallback reports its failure and removes the temporary file.
def test_ffmpeg_gets_the_default_action_back(tmp_path, long_mp3):
    engine, ffmpeg, tmpdir = start_conversion(tmp_path, long_mp3)
    try:
        assert not ignored_signals(ffmpeg) & (1 << (signal.SIGXFSZ - 1))
        assert ignored_signals(engine.pid) & (1 << (signal.SIGXFSZ - 1))
    finally:
        engine.send_signal(signal.SIGTERM)
    expect_ended_by(engine, ffmpeg, tmpdir, signal.SIGTERM)

    mp3 = str(FIXTURES / "audio_stereo.mp3")
    tmpdir = tmp_path / "limited"
    tmpdir.mkdir()
    p = run("aec", "--mic", mp3, "--reference", mp3, "-o", str(tmp_path / "o.wav"),
            env={"NO_COLOR": "1", "TMPDIR": str(tmpdir)}, preexec_fn=limited())
    assert (p.returncode, p.stdout) == (1, b"")
    report = re.sub(r"\x1b\[[0-9;]*m", "", p.stderr.decode())
    assert "\n   0: loading mic: ffmpeg failed: ffmpeg version " in report, report
    assert list(tmpdir.iterdir()) == []
