"""The transcription server as the product drives it: length-prefixed f32 chunks on
stdin, one compact JSON line per reply on stdout, over real pipes."""
import contextlib
import fcntl
import json
import os
import queue
import re
import signal
import struct
import subprocess
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

from conftest import BIN, FIXTURES, PARENTS, READY, report_pattern, request, speech

MAX_SAMPLES = 960000
EMPTY = b'{"text":"","time_ms":0}\n'
TOO_LARGE = b'{"error":"sample_count too large"}\n'
# One decoding thread keeps parallel test runs from starving each other.
ENGINE = [BIN, "--threads", "1"]


def env():
    e = dict(os.environ)
    e["NO_COLOR"] = "1"
    return e


def log_messages(stderr, target="zorvanthel::server"):
    """The messages of the log lines of one target, in order."""
    return re.findall(rf"^\S+Z +[A-Z]+ {re.escape(target)}: (.*)$", stderr, re.M)


class Server:
    """A running server with a client that writes requests and reads reply lines."""

    def __init__(self, *args, parent="empty mask"):
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([*ENGINE, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr, env=env(),
                                     preexec_fn=PARENTS[parent])
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def send(self, data):
        # From a thread of its own: the server reads a chunk only after answering the last.
        def write():
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        writer = threading.Thread(target=write, daemon=True)
        writer.start()
        return writer

    def reply(self, timeout=60):
        return self.lines.get(timeout=timeout)

    def close(self):
        """Ends the input; returns the exit status, the rest of stdout and all of stderr."""
        self.proc.stdin.close()
        status = self.proc.wait(timeout=60)
        rest = b"".join(iter(lambda: self.lines.get(timeout=10), None))
        self.stderr.seek(0)
        return status, rest, self.stderr.read().decode()


def model():
    return str(FIXTURES / "whisper-multi.bin")


def assert_transcript(line, lang=None):
    assert line.endswith(b"\n") and line.count(b"\n") == 1
    reply = json.loads(line)
    assert list(reply) in (["text", "lang", "time_ms"], ["text", "time_ms"])
    assert reply["text"] == reply["text"].strip()
    assert isinstance(reply["time_ms"], int) and reply["time_ms"] >= 0
    if lang is not None:
        assert reply["lang"] == lang
    # Compact: written exactly as the compact serialisation would write it.
    assert line == (json.dumps(reply, ensure_ascii=False, separators=(",", ":")) + "\n").encode()


def test_session_answers_every_request_in_order():
    server = Server("server", "-m", model())
    # Ready at once, before any input.
    assert server.reply() == READY

    # The very first bytes sent are a request like any other.
    server.send(request(speech(1.0))).join()
    assert_transcript(server.reply())

    # Back to back, in one write: empty, largest, refused (with its samples), normal.
    refused = struct.pack("<I", MAX_SAMPLES + 1) + b"\x7f" * (4 * (MAX_SAMPLES + 1))
    writer = server.send(request([]) + request(speech(MAX_SAMPLES / 16000)) + refused
                         + request(speech(1.0)))
    assert server.reply() == EMPTY
    assert_transcript(server.reply(timeout=120))
    assert server.reply() == TOO_LARGE
    assert_transcript(server.reply())
    writer.join()

    status, rest, _ = server.close()
    assert (status, rest) == (0, b"")


# The server stops by the signal's default action, also when its parent had blocked it.
@pytest.mark.parametrize("parent", ["empty mask", "stop signals blocked"])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stop_signal_ends_the_server_whatever_mask_the_parent_left(parent, signum):
    server = Server("server", "-m", model(), parent=parent)
    assert server.reply() == READY
    server.send(request(speech(0.5))).join()
    assert_transcript(server.reply())
    server.proc.send_signal(signum)
    try:
        status = server.proc.wait(timeout=30)
    finally:
        server.proc.kill()
        server.proc.stdin.close()
    assert status == -signum


@pytest.mark.parametrize("form", [["server", "-m"], ["--server", "-m"]])
def test_top_level_language_applies_to_both_forms(form):
    server = Server("--language", "de", *form, model())
    assert server.reply() == READY
    server.send(request(speech(0.5)))
    assert_transcript(server.reply(), lang="de")
    status, rest, _ = server.close()
    assert (status, rest) == (0, b"")


@pytest.mark.parametrize("tail", [b"", b"\x01\x02"])
def test_client_closing_between_requests_is_a_clean_end(tail):
    server = Server("server", "-m", model())
    assert server.reply() == READY
    server.send(tail).join()
    # Whoever notices first, the server at the end of its input or the stdin watchdog.
    status, rest, _ = server.close()
    assert (status, rest) == (0, b"")


# The parent's file description may be non-blocking: a reply that finds the pipe full
# waits for room. Before, the first full pipe ended the server with EAGAIN (status 1) and
# the replies not yet written were lost.
def test_non_blocking_standard_output_read_late_gets_every_reply():
    read_end, write_end = os.pipe()
    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    requests = 4000  # about 96 KB of replies, more than a pipe holds
    with open(os.devnull, "wb") as devnull:
        proc = subprocess.Popen([*ENGINE, "server", "-m", model()], stdin=subprocess.PIPE,
                                stdout=write_end, stderr=devnull, env=env())
    os.close(write_end)
    proc.stdin.write(struct.pack("<I", 0) * requests)
    proc.stdin.close()
    time.sleep(2)  # the pipe fills while nobody reads it
    with os.fdopen(read_end, "rb") as replies:
        out = replies.read()
    assert proc.wait(timeout=60) == 0
    assert out == READY + EMPTY * requests


def run_on_file(data, *args):
    """The server reading a file: only the server itself sees where it ends."""
    with tempfile.TemporaryFile() as f:
        f.write(data)
        f.seek(0)
        return subprocess.run([*ENGINE, *args], stdin=f, capture_output=True, env=env(),
                              timeout=60)


def test_banner_and_clean_end_inside_a_count():
    p = run_on_file(b"\x10\x00", "--cpu", "--verbose", "--server", "-m", model())
    stderr = p.stderr.decode()
    assert (p.returncode, p.stdout) == (0, READY)
    # The parent watchdog logs from its own thread, before or after the banner.
    watchdog_line = re.compile(r"^\S+Z DEBUG tarvikd: Secondary watchdog monitoring parent PID \d+\n",
                               re.M)
    assert watchdog_line.sub("", stderr).startswith(
        f"=== Zorvanthel Server Mode ===\nModel: {model()}\nMode: ForceCpu\n\n")
    assert re.search(r"^Model loaded in \d+ms\nReady to receive audio chunks on stdin\.\.\.\n\n",
                     stderr, re.M)
    assert log_messages(stderr) == ["Server mode started. Waiting for audio chunks on stdin...",
                                    "EOF received, shutting down server",
                                    "Server shut down cleanly"]


def test_input_ending_inside_the_samples_is_an_error():
    p = run_on_file(request(speech(0.5)) + struct.pack("<I", 100) + b"\0" * 40,
                    "server", "-m", model())
    assert (p.returncode, p.stdout.count(b"\n")) == (1, 2)
    assert p.stdout.startswith(READY)
    assert report_pattern("src/server/server.cpp", "Failed to read audio samples from stdin",
                          "the input ended after 40 of 400 bytes").search(p.stderr.decode())


def test_debug_and_warn_lines():
    data = request([]) + struct.pack("<I", 4294967295)
    p = run_on_file(data, "--verbose", "server", "-m", model())
    assert (p.returncode, p.stdout) == (0, READY + EMPTY + TOO_LARGE)
    assert log_messages(p.stderr.decode()) == [
        "Server mode started. Waiting for audio chunks on stdin...",
        "Received empty chunk, skipping",
        "Received unusually large sample count: 4294967295",
        "EOF received, shutting down server",
        "Server shut down cleanly"]
    # Without --verbose server mode logs warnings only.
    p = run_on_file(data, "server", "-m", model())
    assert log_messages(p.stderr.decode()) == ["Received unusually large sample count: 4294967295"]


def test_model_that_fails_to_load_writes_nothing_to_stdout():
    p = run_on_file(request(speech(0.5)), "server", "-m", "/nonexistent/model.bin")
    assert (p.returncode, p.stdout) == (1, b"")
    stderr = p.stderr.decode()
    assert stderr.startswith("=== Zorvanthel Server Mode ===\nModel: /nonexistent/model.bin\n"
                             "Mode: Auto\n\nError: ")
    assert report_pattern("src/transcribe/transcribe.cpp",
                          "Model file does not exist: /nonexistent/model.bin").search(stderr)


def test_reply_that_cannot_be_written_ends_the_server():
    read_end, write_end = os.pipe()
    os.close(read_end)
    with tempfile.TemporaryFile() as f:
        f.write(request(speech(0.5)))
        f.seek(0)
        p = subprocess.run([*ENGINE, "server", "-m", model()], stdin=f, stdout=write_end,
                           stderr=subprocess.PIPE, env=env(), timeout=60)
    os.close(write_end)
    assert p.returncode == 1
    assert report_pattern("src/server/server.cpp", "Broken pipe (os error 32)").search(p.stderr.decode())


def test_thread_count_below_one_fails_each_chunk_not_the_server():
    with tempfile.TemporaryFile() as f:
        f.write(request(speech(0.5)) * 2)
        f.seek(0)
        p = subprocess.run([BIN, "--threads", "0", "server", "-m", model()], stdin=f,
                           capture_output=True, env=env(), timeout=60)
    failed = b'{"error":"failed to run whisper full"}\n'
    assert (p.returncode, p.stdout) == (0, READY + failed * 2)
    assert log_messages(p.stderr.decode()) == [
        "Transcription failed: failed to run whisper full"] * 2


RUNS = 20
# Four servers at a time: enough to hurry the races along, few enough for a shared machine.
PARALLEL = 4


def repeated(run_once):
    """Runs `run_once(i)` RUNS times, PARALLEL at a time, and returns the results in order."""
    with ThreadPoolExecutor(PARALLEL) as pool:
        return list(pool.map(run_once, range(RUNS)))


@contextlib.contextmanager
def killed_after(proc, seconds=120):
    """Bounds a test's blocking reads of a server that might never end."""
    timer = threading.Timer(seconds, proc.kill)
    timer.start()
    try:
        yield
    finally:
        timer.cancel()


def session(data, *, before_ready=False):
    """A client that sends `data` in one write and closes its end at once: before the
    ready line (while the model loads) or right after it. Returns the exit status, the
    reply lines after the ready line, and stderr."""
    read_end, write_end = os.pipe()
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([*ENGINE, "server", "-m", model()], stdin=read_end,
                                stdout=subprocess.PIPE, stderr=err, env=env())
        os.close(read_end)
        with killed_after(proc):
            with os.fdopen(write_end, "wb") as client:
                if not before_ready:
                    assert proc.stdout.readline() == READY
                client.write(data)
            out = proc.stdout.read()
            status = proc.wait()
        err.seek(0)
        lines = out.splitlines(keepends=True)
        if before_ready:
            assert lines[:1] == [READY], out
            lines = lines[1:]
        return status, lines, err.read().decode()


@pytest.mark.parametrize("requests", [
    # The last two chunks of a recording, the second still being read when the input ends.
    [speech(0.5), speech(0.25)],
    # Five whole requests in 32 KB: all of them fit in the server's read-ahead at once.
    [speech(0.1)] * 5,
], ids=["last two chunks", "five requests in one read"])
def test_every_request_sent_before_the_end_of_input_is_answered(requests):
    data = b"".join(request(r) for r in requests)
    results = repeated(lambda i: session(data, before_ready=i % 2 == 1))
    for status, lines, stderr in results:
        assert (status, len(lines)) == (0, len(requests)), stderr
        for line in lines:
            assert_transcript(line)


def test_chunk_cut_short_always_ends_with_the_report():
    data = struct.pack("<I", 1000) + b"\0" * 400
    pattern = report_pattern("src/server/server.cpp", "Failed to read audio samples from stdin",
                             "the input ended after 400 of 4000 bytes")
    for status, lines, stderr in repeated(lambda i: session(data, before_ready=i % 2 == 1)):
        assert (status, lines) == (1, []), stderr
        assert pattern.search(stderr), stderr
        assert "Stdin closed" not in stderr


def test_non_blocking_input_is_waited_on():
    read_end, write_end = os.pipe()
    # The flag belongs to the pipe's file description, which the server inherits.
    os.set_blocking(read_end, False)
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([*ENGINE, "server", "-m", model()], stdin=read_end,
                                stdout=subprocess.PIPE, stderr=err, env=env())
        os.close(read_end)
        with killed_after(proc), os.fdopen(write_end, "wb", buffering=0) as client:
            assert proc.stdout.readline() == READY
            # Each request comes while the server already waits on its empty input.
            for samples in (speech(0.5), []):
                time.sleep(0.3)
                client.write(request(samples))
                line = proc.stdout.readline()
                if len(samples):
                    assert_transcript(line)
                else:
                    assert line == EMPTY
        assert (proc.wait(timeout=60), proc.stdout.read()) == (0, b"")
        err.seek(0)
        assert "Error" not in err.read().decode()


def test_samples_not_finite_or_too_large_are_refused_at_once():
    server = Server("server", "-m", model())
    assert server.reply() == READY
    failed = b'{"error":"failed to run whisper full"}\n'
    for bad in (np.nan, np.inf, -np.inf, 1e30):
        samples = speech(1.0)
        samples[8000] = bad
        server.send(request(samples))
        # Refused before decoding: long before whisper.cpp would take over such a chunk.
        assert server.reply(timeout=5) == failed
    server.send(request(speech(0.5)))
    assert_transcript(server.reply())
    status, rest, stderr = server.close()
    assert (status, rest) == (0, b"")
    assert log_messages(stderr) == ["Transcription failed: failed to run whisper full"] * 4


# libgomp reads its wait setting once, as the process starts: the engine gives it a
# bounded spin when the environment names none and keeps whatever the parent gave,
# without changing the environment its children inherit.
@pytest.mark.parametrize("given, spin", [
    ({}, "3000"),
    ({"GOMP_SPINCOUNT": "250000"}, "250000"),
    ({"GOMP_SPINCOUNT": ""}, "300000"),  # libgomp's default for a value it cannot read
    ({"OMP_WAIT_POLICY": "passive"}, "0"),
])
def test_openmp_wait_setting_in_the_running_engine(given, spin):
    e = env()
    for name in ("GOMP_SPINCOUNT", "OMP_WAIT_POLICY"):
        e.pop(name, None)
    e.update(given)
    e["OMP_DISPLAY_ENV"] = "verbose"
    with subprocess.Popen([*ENGINE, "server", "-m", model()], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e) as proc:
        assert proc.stdout.readline() == READY
        environ = Path(f"/proc/{proc.pid}/environ").read_bytes().split(b"\0")
        proc.stdin.write(request(speech(1.0)))
        proc.stdin.flush()
        reply = proc.stdout.readline()
        proc.stdin.close()
        assert proc.wait(timeout=60) == 0
        stderr = proc.stderr.read().decode()
    assert_transcript(reply)
    assert re.findall(r"^  GOMP_SPINCOUNT = '(\d+)'$", stderr, re.M) == [spin]
    found = {k.decode(): v.decode() for k, _, v in (item.partition(b"=") for item in environ)
             if k in (b"GOMP_SPINCOUNT", b"OMP_WAIT_POLICY")}
    assert found == given
