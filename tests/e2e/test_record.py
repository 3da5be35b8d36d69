"""`list-devices` and `record` against a private PulseAudio daemon (see pulse.py)."""
import contextlib
import fcntl
import json
import os
import re
import resource
import select
import signal
import struct
import subprocess
import threading
import time

import numpy as np
import pytest

from conftest import BIN, FIXTURES, PARENTS, SANITIZED, run
from pulse import (MIC_DESCRIPTION, SINK, SINK_DESCRIPTION, VIRTUAL_MIC,
                   VIRTUAL_MIC_DESCRIPTION, no_sound_server, pulse)  # noqa: F401 (fixtures)

RATE = 16000
TONE_HZ = 440
TONE_RMS = 2 * 0.25 / np.sqrt(2)  # the fixture's amplitude after the recorder's gain

DISCOVERY = "[miniaudio] Device Discovery: 1 playback, 3 capture\n"
STARTED = "[miniaudio] Device Init Success. Starting device...\n"
RECORDING = "Recording... Press Ctrl+C to stop.\n"
FINISHED = "Finished OGG encoding and closed file.\n"
SYSTEM_SEARCH = (
    DISCOVERY
    + f"[miniaudio] Default Playback Device found: {SINK_DESCRIPTION}\n"
    + f"[miniaudio] Looking for monitor: 'Monitor of {SINK_DESCRIPTION}'\n"
    + f"[miniaudio] Found Exact Monitor Match: Monitor of {SINK_DESCRIPTION}\n"
    + STARTED)


class Recording:
    """`tarvikd record` running in the background; its output is collected as it comes."""

    def __init__(self, pulse_env, *args, read_stdout=True, parent="empty mask", preexec_fn=None):
        self.proc = subprocess.Popen(
            [BIN, "record", *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env={**os.environ, **pulse_env},
            preexec_fn=preexec_fn or PARENTS[parent])
        self.stdout = bytearray()
        self.stderr = bytearray()
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._collect, args=(self.proc.stderr, self.stderr))]
        if read_stdout:
            self.readers.append(
                threading.Thread(target=self._collect, args=(self.proc.stdout, self.stdout)))
        for reader in self.readers:
            reader.start()

    def _collect(self, stream, into):
        while chunk := stream.read1(65536):
            with self.changed:
                into += chunk
                self.changed.notify_all()

    def wait_for(self, condition, what, timeout=15):
        with self.changed:
            if not self.changed.wait_for(condition, timeout):
                self.proc.kill()
                raise AssertionError(f"timed out waiting for {what}; stderr so far:\n"
                                     + self.stderr.decode(errors="replace"))

    def wait_for_stderr(self, text, timeout=15):
        self.wait_for(lambda: text.encode() in self.stderr, repr(text), timeout)

    def wait_for_audio(self, seconds):
        """Until that much more audio has arrived on stdout."""
        target = len(self.stdout) + int(seconds * RATE * 2)
        self.wait_for(lambda: len(self.stdout) >= target, f"{seconds} s more audio")

    def signal(self, signum):
        self.proc.send_signal(signum)

    def finish(self, timeout=15):
        status = self.proc.wait(timeout=timeout)
        for reader in self.readers:
            reader.join()
        return status, bytes(self.stdout), self.stderr.decode()


def parse_frames(data):
    """The PcmFrames of the stream: their sizes and all samples as floats."""
    sizes, chunks, at = [], [], 0
    while at < len(data):
        assert at + 4 <= len(data), "truncated frame header"
        (count,) = struct.unpack_from("<I", data, at)
        assert at + 4 + 2 * count <= len(data), "truncated frame"
        chunks.append(np.frombuffer(data, dtype="<i2", count=count, offset=at + 4))
        sizes.append(count)
        at += 4 + 2 * count
    samples = np.concatenate(chunks) if chunks else np.zeros(0, dtype="<i2")
    return sizes, samples.astype(np.float64) / 32768.0


def decode_ogg(path):
    """Checks the file like a player would and returns its samples as floats."""
    info = subprocess.run(["ogginfo", str(path)], capture_output=True, text=True)
    assert info.returncode == 0 and "WARNING" not in info.stdout, info.stdout
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels",
         "-of", "json", str(path)], capture_output=True, text=True, check=True)
    stream = json.loads(probe.stdout)["streams"][0]
    assert (stream["codec_name"], stream["sample_rate"], stream["channels"]) == \
        ("vorbis", "16000", 1)
    pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "s16le", "-"],
                         capture_output=True, check=True).stdout
    return np.frombuffer(pcm, dtype="<i2").astype(np.float64) / 32768.0


def tone_windows(samples):
    """Start indices of the 100 ms windows that carry the test tone at full level."""
    found = []
    for start in range(0, len(samples) - 1600 + 1, 1600):
        window = samples[start:start + 1600]
        rms = np.sqrt(np.mean(window ** 2))
        spectrum = np.abs(np.fft.rfft(window * np.hanning(len(window))))
        peak_hz = np.argmax(spectrum) * RATE / len(window)
        if abs(rms - TONE_RMS) < 0.05 * TONE_RMS and abs(peak_hz - TONE_HZ) <= 10:
            found.append(start)
    return found


def expect_same_audio(frames, decoded):
    """The file holds what the frames carried, up to the codec's delay and loss."""
    assert abs(len(frames) - len(decoded)) <= 2048
    size = 1 << int(np.ceil(np.log2(len(frames) + len(decoded))))
    xc = np.fft.irfft(np.fft.rfft(frames, size) * np.conj(np.fft.rfft(decoded, size)), size)
    lags = np.r_[0:1025, -1024:0]
    lag = int(lags[np.argmax(xc[lags])])
    a, b = (frames[lag:], decoded) if lag >= 0 else (frames, decoded[-lag:])
    n = min(len(a), len(b))
    assert np.corrcoef(a[:n], b[:n])[0, 1] > 0.95


def play_tone(pulse, recording):
    recording.wait_for_audio(0.2)
    pulse.play(FIXTURES / "tone_440.wav")
    recording.wait_for_audio(0.3)


def test_list_devices_prints_capture_then_playback_devices(pulse):
    odd = 'Odd"Q\\B/Café'
    pulse.pactl("load-module", "module-null-sink", "sink_name=odd",
                'sink_properties=device.description="Odd\\"Q\\\\B/Café"')
    default_source = pulse.pactl("get-default-source").stdout.decode().strip()
    default_sink = pulse.pactl("get-default-sink").stdout.decode().strip()
    sources, sinks = pulse.devices("sources"), pulse.devices("sinks")
    assert (odd in dict(sinks).values(), len(sources), len(sinks)) == (True, 4, 2)

    def entry(device, kind, default):
        name, description = device
        return {"id": description, "name": description, "type": kind,
                "is_default": name == default}

    expected = ([entry(s, "microphone", default_source) for s in sources]
                + [entry(s, "system", default_sink) for s in sinks])
    line = json.dumps(expected, ensure_ascii=False, separators=(",", ":")) + "\n"
    p = run("list-devices", env=pulse.env)
    assert (p.returncode, p.stdout.decode(), p.stderr) == (0, line, b"")
    assert '"id":"Odd\\"Q\\\\B/Café"' in line


def test_list_that_cannot_be_written_is_a_crash(pulse):
    with open("/dev/full", "wb") as full:
        p = subprocess.run([BIN, "list-devices"], stdin=subprocess.DEVNULL, stdout=full,
                           stderr=subprocess.PIPE, env={**os.environ, **pulse.env}, timeout=60)
    assert p.returncode == 101
    assert b"failed printing to stdout: No space left on device (os error 28)" in p.stderr


def test_record_system_audio_to_file_and_stdout(pulse, tmp_path):
    out = tmp_path / "system.ogg"
    recording = Recording(pulse.env, "-o", str(out), "--device-type", "system")
    recording.wait_for_stderr(RECORDING)
    play_tone(pulse, recording)
    recording.signal(signal.SIGINT)
    status, stdout, stderr = recording.finish()

    assert (status, stderr) == (0, SYSTEM_SEARCH + RECORDING + FINISHED)
    sizes, frames = parse_frames(stdout)
    assert len(sizes) > 10
    # Most of the 1 s tone, at twice its level and unclipped.
    assert 8 <= len(tone_windows(frames)) <= 10
    decoded = decode_ogg(out)
    assert len(tone_windows(decoded)) >= 8
    expect_same_audio(frames, decoded)


@pytest.mark.parametrize("by_name", [True, False], ids=["by-name", "default"])
def test_record_microphone(pulse, by_name):
    if by_name:
        args, found = ["-d", VIRTUAL_MIC_DESCRIPTION], \
            f"[miniaudio] Found Microphone: {VIRTUAL_MIC_DESCRIPTION}\n"
    else:
        pulse.pactl("set-default-source", VIRTUAL_MIC)
        args, found = [], ""
    recording = Recording(pulse.env, *args)
    recording.wait_for_stderr(RECORDING)
    play_tone(pulse, recording)
    recording.signal(signal.SIGTERM)
    status, stdout, stderr = recording.finish()

    # No file was named: no encoder lines beyond the banner.
    assert (status, stderr) == (0, DISCOVERY + found + STARTED + RECORDING)
    _, frames = parse_frames(stdout)
    assert len(tone_windows(frames)) >= 8


STOPS = {
    "SIGINT": lambda r: r.signal(signal.SIGINT),
    "SIGINT twice": lambda r: (r.signal(signal.SIGINT), r.signal(signal.SIGINT)),
    "SIGTERM": lambda r: r.signal(signal.SIGTERM),
    "SIGHUP": lambda r: r.signal(signal.SIGHUP),
    "stdin closed": lambda r: r.proc.stdin.close(),
    "stdout closed": lambda r: r.proc.stdout.close(),
}


# The recorder takes the stop signals itself, also from a parent that had blocked them.
@pytest.mark.parametrize("stop, parent", [
    *[(stop, "empty mask") for stop in STOPS],
    ("SIGINT", "stop signals blocked"),
    ("SIGTERM", "stop signals blocked"),
])
def test_record_stops_in_order(pulse, tmp_path, stop, parent):
    out = tmp_path / "mic.ogg"
    closes_stdout = stop == "stdout closed"
    recording = Recording(pulse.env, "-o", str(out), read_stdout=not closes_stdout, parent=parent)
    recording.wait_for_stderr(RECORDING)
    if not closes_stdout:
        recording.proc.stdin.write(b"ignored bytes\n")  # only the end of stdin counts
        recording.proc.stdin.flush()
        recording.wait_for_audio(0.3)
    STOPS[stop](recording)
    status, stdout, stderr = recording.finish()

    broken = "[record] Stdout pipe broken, stopping recording stream.\n" if closes_stdout else ""
    assert (status, stderr) == (0, DISCOVERY + STARTED + RECORDING + broken + FINISHED)
    decoded = decode_ogg(out)
    if not closes_stdout:
        _, frames = parse_frames(stdout)
        assert len(frames) >= 0.3 * RATE
        assert abs(len(frames) - len(decoded)) <= 2048
        assert not frames.any()  # TestMic is silence


# As a background job's should, a stop signal that the parent set to be ignored stays
# ignored: blocked for the recorder's wait, it was queued all the same and stopped it.
def test_stop_signal_the_parent_ignored_stays_ignored(pulse, tmp_path):
    out = tmp_path / "mic.ogg"
    recording = Recording(pulse.env, "-o", str(out), parent="SIGINT ignored")
    recording.wait_for_stderr(RECORDING)
    recording.wait_for_audio(0.3)
    recording.signal(signal.SIGINT)
    recording.wait_for_audio(1.5)  # a stopped recorder writes no more
    assert recording.proc.poll() is None
    recording.signal(signal.SIGTERM)
    status, stdout, stderr = recording.finish()

    assert (status, stderr) == (0, DISCOVERY + STARTED + RECORDING + FINISHED)
    _, frames = parse_frames(stdout)
    assert len(frames) >= 1.8 * RATE
    assert abs(len(frames) - len(decode_ogg(out))) <= 2048


def fifo(path):
    os.mkfifo(path)
    return path


# Outputs that cannot be opened, or not without waiting for someone else: a FIFO that
# nobody reads would otherwise hold the recording and every stop of it.
@pytest.mark.parametrize("output, error", [
    (lambda d: d / "missing" / "x.ogg", "No such file or directory (os error 2)"),
    (lambda d: fifo(d / "unread.fifo"), "No such device or address (os error 6)"),
], ids=["missing directory", "FIFO without a reader"])
def test_output_that_cannot_be_opened_fails_with_the_system_error(pulse, tmp_path, output, error):
    stdin_read, stdin_write = os.pipe()
    try:
        p = run("record", "-o", str(output(tmp_path)), env=pulse.env, stdin=stdin_read,
                timeout=30)
    finally:
        os.close(stdin_read)
        os.close(stdin_write)
    stderr = p.stderr.decode()
    assert stderr.startswith(DISCOVERY + STARTED + f"Error: \n   0: \x1b[91m{error}\x1b[0m\n\n"
                             "Location:\n"), stderr
    assert (p.returncode, p.stdout) == (1, b"")


def test_suspended_source_dies_and_restarts(pulse, tmp_path):
    out = tmp_path / "suspended.ogg"
    recording = Recording(pulse.env, "-o", str(out))
    recording.wait_for_stderr(RECORDING)
    recording.wait_for_audio(0.2)
    pulse.pactl("suspend-source", "test_mic", "1")
    recording.wait_for_stderr("restarting (attempt 2)...\n")
    pulse.pactl("suspend-source", "test_mic", "0")
    recording.wait_for_stderr("resumed (attempt 2).\n")
    recording.wait_for_audio(0.3)
    recording.signal(signal.SIGINT)
    status, stdout, stderr = recording.finish()

    assert status == 0
    assert re.fullmatch(
        re.escape(DISCOVERY + STARTED + RECORDING
                  + "[miniaudio] Device stopped notification (device lost or backend restarted)\n"
                  + "[miniaudio] Capture died (device stopped \u2014 lost, or the audio backend "
                    "restarted) after ") + r"\d+"
        + re.escape("s; restarting (attempt 2)...\n" + DISCOVERY + STARTED
                    + "[miniaudio] Capture restarted; recording resumed (attempt 2).\n" + FINISHED),
        stderr), stderr
    _, frames = parse_frames(stdout)
    assert abs(len(frames) - len(decode_ogg(out))) <= 2048


def test_killed_sound_server_is_caught_by_the_silence_rule(pulse, tmp_path):
    # The only long test: a dead daemon sends no notification, so only 10 s without
    # callbacks reveal it.
    out = tmp_path / "killed.ogg"
    recording = Recording(pulse.env, "-o", str(out), "--device-type", "system")
    recording.wait_for_stderr(RECORDING)
    play_tone(pulse, recording)
    pulse.kill()
    pulse.start()  # the old client never reconnects on its own
    recording.wait_for_stderr("resumed (attempt 2).\n", timeout=20)
    play_tone(pulse, recording)
    recording.signal(signal.SIGINT)
    status, stdout, stderr = recording.finish()

    assert status == 0
    assert re.fullmatch(
        re.escape(SYSTEM_SEARCH + RECORDING
                  + "[miniaudio] Capture died (no audio callbacks for 10s) after ") + r"1\d"
        + re.escape("s; restarting (attempt 2)...\n" + SYSTEM_SEARCH
                    + "[miniaudio] Capture restarted; recording resumed (attempt 2).\n"
                    + FINISHED),
        stderr), stderr
    _, frames = parse_frames(stdout)
    assert 16 <= len(tone_windows(frames)) <= 20  # both tones, before and after the restart
    decoded = decode_ogg(out)
    assert len(tone_windows(decoded)) >= 16


SOUND_SERVER_VARIABLES = ("PULSE_SERVER", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH")
LOG_LINE = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR|WARN|INFO|DEBUG|TRACE) [\w:]+: .*\n"


@pytest.fixture(params=["variables unset", "server gone"])
def without_sound_server(request, no_sound_server):
    """Client settings under which no sound server answers, and the text that names them."""
    if request.param == "variables unset":
        env = {}
        looked = ", ".join(f"{name} unset" for name in SOUND_SERVER_VARIABLES)
    else:
        env = no_sound_server
        looked = ", ".join(f"{name}={env[name]}" for name in SOUND_SERVER_VARIABLES)
    return env, f"no sound server reachable (looked at {looked})"


def run_without_sound_server(server, *args, **kwargs):
    env, _ = server
    return run(*args, env={**env, "NO_COLOR": "1"},
               unset=[v for v in SOUND_SERVER_VARIABLES if v not in env], **kwargs)


def test_list_devices_without_sound_server_says_what_is_missing(without_sound_server):
    p = run_without_sound_server(without_sound_server, "list-devices")
    _, missing = without_sound_server
    assert (p.returncode, p.stderr.decode()) == (
        0, f"[miniaudio] Listing ALSA devices: {missing}\n")
    assert isinstance(json.loads(p.stdout), list)


def record_without_sound_server(server, tmp_path, *top_level):
    out = tmp_path / "never.ogg"
    stdin_read, stdin_write = os.pipe()  # kept open: the end of stdin would stop it
    try:
        p = run_without_sound_server(server, *top_level, "record", "-o", str(out),
                                     stdin=stdin_read)
    finally:
        os.close(stdin_read)
        os.close(stdin_write)
    assert "Recording..." not in p.stderr.decode()
    assert (p.returncode, p.stdout, out.exists()) == (1, b"", False)
    lines, report = p.stderr.decode().split("Error: \n", 1)
    assert report.startswith(
        "   0: \x1b[91mFailed to start miniaudio recording after 3 consecutive attempts. Check "
        "if the audio device exists.\x1b[0m\n\nLocation:\n"), report
    return lines


# Without a sound server the audio library falls back to ALSA, which opens none of the
# plugin devices it lists: each failed start says what is missing. ALSA's own lines are
# debug detail.
def test_three_failed_starts_end_the_recording(without_sound_server, tmp_path):
    lines = record_without_sound_server(without_sound_server, tmp_path)
    _, missing = without_sound_server
    attempt = (r"\[miniaudio\] Device Discovery: \d+ playback, \d+ capture\n"
               r"\[miniaudio\] FINAL Device Init Failed: -\d+\n"
               r"\[miniaudio\] ALSA opened no device \([^()]+\): " + re.escape(missing) + "\n")
    restart = "[miniaudio] Capture start failed; restarting (attempt {})...\n"
    assert re.fullmatch(attempt + re.escape(restart.format(2)) + attempt
                        + re.escape(restart.format(3)) + attempt, lines), lines


def test_alsa_lines_are_debug_log_lines(without_sound_server, tmp_path):
    lines = record_without_sound_server(without_sound_server, tmp_path, "--verbose")
    ours = "".join(line for line in lines.splitlines(keepends=True)
                   if not re.fullmatch(LOG_LINE, line))
    assert ours.count("[miniaudio] FINAL Device Init Failed: ") == 3, lines
    assert all(line.startswith("[miniaudio] ") for line in ours.splitlines()), lines
    assert re.search(r" DEBUG alsa: ALSA lib \S+:\d+:\(\w+\) ", lines), lines


def files_limited_to(count):
    """preexec_fn that leaves the child `count` descriptors, the standard three among them."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))


# With one descriptor beyond the standard three, no back-end of the audio library opens
# at all: the recording fails as without a sound server, instead of recording silence
# from a device that does not exist.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime needs descriptors beyond the limit")
def test_no_audio_backend_that_opens_is_no_recording(pulse, tmp_path):
    out = tmp_path / "never.ogg"
    stdin_read, stdin_write = os.pipe()
    try:
        p = run("record", "-o", str(out), env=pulse.env, stdin=stdin_read,
                preexec_fn=files_limited_to(4))
    finally:
        os.close(stdin_read)
        os.close(stdin_write)
    stderr = p.stderr.decode()
    assert "Failed to start miniaudio recording after 3 consecutive attempts." in stderr, stderr
    assert "Recording..." not in stderr
    assert (p.returncode, p.stdout, out.exists()) == (1, b"", False)


# A recording holds a dozen descriptors of its sound server. With all that the limit
# allows in use, the parent watchdog could not open /proc, and took the unreadable
# table for its parent's death: the recording ended after 10 s while the parent lived.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime needs descriptors beyond the limit")
def test_a_recording_with_no_descriptor_left_outlives_the_watchdog_check(pulse, tmp_path):
    measured = Recording(pulse.env, "-o", str(tmp_path / "measure.ogg"))
    measured.wait_for_stderr(RECORDING)
    measured.wait_for_audio(0.3)
    in_use = len(os.listdir(f"/proc/{measured.proc.pid}/fd"))
    measured.proc.stdin.close()
    assert measured.finish()[0] == 0

    out = tmp_path / "mic.ogg"
    recording = Recording(pulse.env, "-o", str(out), preexec_fn=files_limited_to(in_use))
    recording.wait_for_stderr(RECORDING)
    # The watchdog reads the table 10 s after its start, before the recording began: the
    # first read that failed ended the recording then.
    with pytest.raises(subprocess.TimeoutExpired):
        recording.proc.wait(timeout=12)
    recording.proc.stdin.close()
    status, stdout, stderr = recording.finish()
    assert (status, stderr) == (0, DISCOVERY + STARTED + RECORDING + FINISHED)
    _, frames = parse_frames(stdout)
    assert len(frames) >= 11 * RATE
    assert abs(len(frames) - len(decode_ogg(out))) <= 2048


# Runs the recorder under a parent that goes away once the recording runs, and reports
# the recorder's exit status: this helper adopts the orphan (as a child subreaper) and
# reaps the parent at once, so that its process id leaves the process table.
ORPHAN_HELPER = r"""
import ctypes, os, subprocess, sys, time
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
stdin_fd, err_path, argv = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
parent = os.fork()
if parent == 0:
    with open(err_path, "wb") as err:
        recorder = subprocess.Popen(argv, stdin=stdin_fd, stdout=subprocess.DEVNULL, stderr=err)
    print(recorder.pid, os.getpid(), flush=True)
    while b"Recording..." not in open(err_path, "rb").read():
        time.sleep(0.05)
    os._exit(0)
os.waitpid(parent, 0)
pid = int(open(f"/proc/self/task/{os.getpid()}/children").read().split()[0])
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
"""


def test_parent_death_finishes_the_file_before_the_process_ends(pulse, tmp_path):
    # The watchdog looks every 10 s, so this waits that long once.
    out, err = tmp_path / "orphan.ogg", tmp_path / "stderr.txt"
    stdin_read, stdin_write = os.pipe()  # kept open: only the watchdog may stop it
    try:
        helper = subprocess.run(
            ["/usr/bin/python3", "-c", ORPHAN_HELPER, str(stdin_read), str(err),
             BIN, "record", "-o", str(out)],
            pass_fds=[stdin_read], env={**os.environ, **pulse.env}, capture_output=True,
            text=True, timeout=40)
    finally:
        os.close(stdin_read)
        os.close(stdin_write)
    pids, status = helper.stdout.splitlines()
    parent = pids.split()[1]
    stderr = err.read_text()
    assert status == "0", stderr
    warning = f"Parent process {parent} no longer exists. Exiting...\n"
    assert stderr.startswith(DISCOVERY + STARTED + RECORDING), stderr
    assert stderr.index(warning) < stderr.index(FINISHED), stderr
    assert stderr.endswith(FINISHED)
    decode_ogg(out)


def full_pipe():
    """A pipe whose buffer is already full and that nobody reads: (read end, write end)."""
    read_end, write_end = os.pipe()
    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    with contextlib.suppress(BlockingIOError):
        while True:
            os.write(write_end, b"x" * 4096)
    # The child gets the blocking descriptor a parent would hand it.
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags)
    return read_end, write_end


# The recorder's lines are diagnostics: a standard error that nobody empties drops them,
# and neither the recording nor its stops wait for it.
@pytest.mark.parametrize("stop", ["SIGTERM", "stdin closed"])
def test_standard_error_nobody_reads_does_not_hold_the_recording(pulse, tmp_path, stop):
    out = tmp_path / "mic.ogg"
    read_end, write_end = full_pipe()
    try:
        proc = subprocess.Popen([BIN, "record", "-o", str(out)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=write_end,
                                env={**os.environ, **pulse.env})
        os.close(write_end)
        got = bytearray()
        deadline = time.monotonic() + 15
        while len(got) < RATE * 2 and time.monotonic() < deadline:  # 1 s of audio
            if select.select([proc.stdout], [], [], deadline - time.monotonic())[0]:
                got += proc.stdout.read1(65536)
        assert len(got) >= RATE * 2
        if stop == "SIGTERM":
            proc.send_signal(signal.SIGTERM)
        else:
            proc.stdin.close()
        assert proc.wait(timeout=10) == 0
        rest = proc.stdout.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(read_end)
    _, frames = parse_frames(bytes(got + rest))
    decoded = decode_ogg(out)
    assert len(frames) >= RATE
    assert abs(len(frames) - len(decoded)) <= 2048
