"""`record` against pipes that break or stall and signals that come early: the recording
goes on or stops in order, and its file is always complete (see pulse.py, test_record.py)."""
import fcntl
import os
import re
import signal
import struct
import subprocess
import threading
import time

import pytest

from conftest import BIN, FILLER, STOP_SIGNALS, full_pipe
from pulse import no_sound_server, pulse  # noqa: F401 (fixtures)
from test_record import (DISCOVERY, FINISHED, RATE, RECORDING, STARTED, STOPS, Recording,
                         parse_frames)

DROPPED = re.compile(r"\[record\] Dropped (\d+) frames \((\d+) samples\) that standard output "
                     r"did not take\.\n")


def last_page(path):
    """Flags and granule position of the file's last Ogg page."""
    data = path.read_bytes()
    at = data.rindex(b"OggS")
    flags, granule = struct.unpack_from("<Bq", data, at + 5)
    return flags, granule


def expect_complete(path, samples):
    """ogginfo is content, the stream ends with its end-of-stream page, and it holds the
    samples it was given (to within one device period). A stop before the first block
    leaves headers and an empty end-of-stream page, which ogginfo calls odd."""
    flags, granule = last_page(path)
    if samples > 0:
        info = subprocess.run(["ogginfo", str(path)], capture_output=True, text=True)
        assert info.returncode == 0 and "WARNING" not in info.stdout, info.stdout
    assert flags & 0x04
    assert abs(granule - samples) <= 1600, (granule, samples)


def start_record(pulse_env, out, stdin=subprocess.PIPE, stderr=subprocess.PIPE):
    return subprocess.Popen([BIN, "record", "-o", str(out)], stdin=stdin, stdout=subprocess.PIPE,
                            stderr=stderr, env={**os.environ, **pulse_env})


def read_until(stream, text):
    seen = b""
    while text.encode() not in seen:
        chunk = stream.read1(65536)
        assert chunk, seen
        seen += chunk
    return seen


def read_audio(proc, seconds):
    """Reads that much audio (plus whatever else arrives) from the recorder's stdout."""
    data = b""
    while len(data) < seconds * RATE * 2:
        chunk = proc.stdout.read1(65536)
        assert chunk, "stdout ended"
        data += chunk
    return data


@pytest.mark.parametrize("when", ["from the start", "mid-recording", "never read"])
def test_lines_that_stderr_does_not_take_are_dropped_and_the_recording_goes_on(pulse, tmp_path, when):
    out = tmp_path / "mic.ogg"
    unread = None
    if when == "never read":
        unread, err_write = full_pipe()
        proc = start_record(pulse.env, out, stderr=err_write)
        os.close(err_write)
        stdout = read_audio(proc, 0.3)
    elif when == "from the start":
        err_read, err_write = os.pipe()
        os.close(err_read)
        proc = start_record(pulse.env, out, stderr=err_write)
        os.close(err_write)
        stdout = read_audio(proc, 0.3)
    else:
        proc = start_record(pulse.env, out)
        read_until(proc.stderr, RECORDING)
        proc.stderr.close()
        stdout = read_audio(proc, 0.3)
        # A restart prints its lines to the gone reader and then records on.
        pulse.pactl("suspend-source", "test_mic", "1")
        time.sleep(0.7)
        pulse.pactl("suspend-source", "test_mic", "0")
        stdout += read_audio(proc, 1.0)
    proc.send_signal(signal.SIGTERM)
    stdout += proc.stdout.read()
    assert proc.wait(timeout=10) == 0
    _, frames = parse_frames(stdout)
    expect_complete(out, len(frames))
    if unread is not None:
        os.set_blocking(unread, False)
        assert os.read(unread, 1 << 20) == FILLER
        os.close(unread)


def test_stalled_stdout_holds_back_neither_the_file_nor_the_stop(pulse, tmp_path):
    # Nobody reads stdout: the pipe fills after about 2 s of audio, the recording goes on.
    out = tmp_path / "stalled.ogg"
    recording = Recording(pulse.env, "-o", str(out), read_stdout=False)
    recording.wait_for_stderr(RECORDING)
    time.sleep(3.5)
    signalled = time.monotonic()
    recording.signal(signal.SIGTERM)
    status = recording.proc.wait(timeout=10)
    stop_latency = time.monotonic() - signalled
    stdout = recording.proc.stdout.read()
    _, _, stderr = recording.finish()

    assert status == 0
    assert stop_latency < 2.5
    dropped = DROPPED.search(stderr)
    assert dropped, stderr
    assert stderr == DISCOVERY + STARTED + RECORDING + FINISHED + dropped.group(0)
    _, frames = parse_frames(stdout)
    # Every captured block is in the file: what stdout took and what it left.
    captured = len(frames) + int(dropped.group(2))
    assert captured >= 3 * RATE
    expect_complete(out, captured)


def signals_blocked(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            blocked = int(re.search(r"^SigBlk:\s*([0-9a-f]+)$", f.read(), re.M).group(1), 16)
    except FileNotFoundError:
        return False
    # pthread_create blocks every signal in its caller for a moment, and the engine
    # creates a thread before the recorder's block: that moment is not the block.
    every_signal = blocked & (1 << (signal.SIGCHLD - 1))
    return not every_signal and all(blocked & (1 << (s - 1)) for s in STOP_SIGNALS)


def test_sigint_right_after_start_stops_in_order(pulse, tmp_path):
    # Before the process's first instruction nothing can catch a signal; from the moment
    # the recorder blocks the stop signals, any moment is a clean stop: moments from
    # there through the device's start.
    for delay_ms in range(0, 240, 20):
        out = tmp_path / f"early{delay_ms}.ogg"
        proc = start_record(pulse.env, out)
        deadline = time.monotonic() + 10
        while not signals_blocked(proc.pid):
            assert proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.001)
        time.sleep(delay_ms / 1000)
        proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=10)
        stderr = stderr.decode()

        assert proc.returncode == 0, (delay_ms, stderr)
        if out.exists():
            assert stderr.endswith(RECORDING + FINISHED), (delay_ms, stderr)
            _, frames = parse_frames(stdout)
            expect_complete(out, len(frames))
        else:
            assert RECORDING not in stderr and stdout == b"", (delay_ms, stderr)


def test_non_blocking_stdin_is_waited_for_until_it_ends(pulse, tmp_path):
    out = tmp_path / "nonblocking.ogg"
    stdin_read, stdin_write = os.pipe()
    fcntl.fcntl(stdin_read, fcntl.F_SETFL, fcntl.fcntl(stdin_read, fcntl.F_GETFL) | os.O_NONBLOCK)
    proc = start_record(pulse.env, out, stdin=stdin_read)
    os.close(stdin_read)
    stdout = read_audio(proc, 0.5)
    os.write(stdin_write, b"ignored bytes\n")
    stdout += read_audio(proc, 0.5)
    os.close(stdin_write)
    stdout += proc.stdout.read()
    stderr = proc.stderr.read().decode()
    assert (proc.wait(timeout=10), stderr) == (0, DISCOVERY + STARTED + RECORDING + FINISHED)
    _, frames = parse_frames(stdout)
    expect_complete(out, len(frames))


def full_fifo(path):
    """A FIFO with a reader (returned, blocking) whose pipe is already full of other bytes
    (their count returned too): the recorder's first write finds no room."""
    os.mkfifo(path)
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    os.set_blocking(reader, True)
    writer = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    filled = 0
    try:
        while True:
            filled += os.write(writer, b"\0" * 4096)
    except BlockingIOError:
        pass
    os.close(writer)
    return reader, filled


def test_fifo_whose_reader_lags_gets_the_whole_recording(pulse, tmp_path):
    path = tmp_path / "lagging.fifo"
    reader, filled = full_fifo(path)
    received = bytearray()
    try:
        recording = Recording(pulse.env, "-o", str(path))
        recording.wait_for_stderr(STARTED)
        time.sleep(0.5)  # the headers wait for room meanwhile
        pump = threading.Thread(target=lambda: [received.extend(chunk) for chunk in
                                                iter(lambda: os.read(reader, 65536), b"")])
        pump.start()
        recording.wait_for_stderr(RECORDING)
        recording.wait_for_audio(0.5)
        recording.signal(signal.SIGINT)
        status, stdout, stderr = recording.finish()
        pump.join(timeout=10)
    finally:
        os.close(reader)

    assert (status, stderr) == (0, DISCOVERY + STARTED + RECORDING + FINISHED)
    assert received[:filled] == b"\0" * filled
    copy = tmp_path / "received.ogg"
    copy.write_bytes(received[filled:])
    _, frames = parse_frames(stdout)
    expect_complete(copy, len(frames))


# A reader that never takes anything holds neither the stop nor the process: the file
# gets a second after the stop, then the recording ends with the write that failed. A
# reader that goes away breaks the file as on any broken output.
@pytest.mark.parametrize("stop, error", [
    *[(stop, "I/O error: failed to write whole buffer")
      for stop in ("SIGTERM", "SIGINT", "stdin closed")],
    ("reader gone", "I/O error: Broken pipe (os error 32)"),
])
def test_fifo_whose_reader_stalls_holds_no_stop(pulse, tmp_path, stop, error):
    reader, _ = full_fifo(tmp_path / "stalled.fifo")
    try:
        recording = Recording(pulse.env, "-o", str(tmp_path / "stalled.fifo"))
        recording.wait_for_stderr(STARTED)
        time.sleep(0.5)  # the headers wait for room meanwhile
        if stop == "reader gone":
            os.close(reader)
            reader = None
        else:
            STOPS[stop](recording)
        status, _, stderr = recording.finish()
    finally:
        if reader is not None:
            os.close(reader)

    assert status == 1
    assert stderr.startswith(DISCOVERY + STARTED + f"Error: \n   0: \x1b[91m{error}\x1b[0m\n\n"
                             "Location:\n"), stderr


# ALSA's null plugin delivers samples far faster than real time (minutes of audio in a
# second here), so the recorder's channel fills faster than the encoder empties it. The
# stop keeps at most a second of what is queued: encoding the whole backlog kept the
# process alive 15 s after its input ended.
ALSA_NULL = "Discard all samples (playback) or generate zero samples (capture)"


def test_stop_does_not_wait_for_a_backlog_of_a_device_faster_than_real_time(no_sound_server,
                                                                              tmp_path):
    out = tmp_path / "fast.ogg"
    recording = Recording(no_sound_server, "-o", str(out), "-d", ALSA_NULL, read_stdout=False)
    recording.wait_for_stderr(RECORDING)
    if f"[miniaudio] Found Microphone: {ALSA_NULL}\n".encode() not in recording.stderr:
        recording.proc.kill()
        recording.finish()
        pytest.skip("ALSA has no null plugin device here")
    time.sleep(1)
    stopped = time.monotonic()
    recording.proc.stdin.close()
    status, _, stderr = recording.finish(timeout=30)
    assert (status, FINISHED in stderr) == (0, True), stderr
    assert time.monotonic() - stopped < 5
    flags, _ = last_page(out)
    assert flags & 0x04
