"""Shared helpers of the end-to-end suite: the binary under test, the fixtures and the
shape of the engine's error report."""
import fcntl
import json
import os
import re
import signal
import struct
import subprocess
import wave
from pathlib import Path

import numpy as np
import pytest

BIN = os.environ.get("TARVIKD_BIN", str(Path(__file__).resolve().parents[2] / "build" / "tarvikd"))
FIXTURES = Path(os.environ.get("TARVIKD_FIXTURE_DIR",
                               str(Path(__file__).resolve().parents[2] / "build" / "fixtures")))

# A build with the sanitizers, whose runtime needs room of its own (terabytes of address
# space, descriptors) that some limits do not leave it.
SANITIZED = b"libasan" in subprocess.run(["readelf", "-d", BIN], capture_output=True,
                                         check=True).stdout

# What a parent left in a standard error pipe that it never reads.
FILLER = b"x" * 4096


def full_pipe():
    """A pipe of one page that is already full, handed over blocking as parents do:
    (read end, write end)."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, len(FILLER))
    os.set_blocking(write_end, False)
    assert os.write(write_end, FILLER) == len(FILLER)
    os.set_blocking(write_end, True)
    return read_end, write_end


# The server's first line.
READY = b'{"status":"ready"}\n'

STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}

# The lines that close an error report while no backtrace is asked for.
HINTS = ("Backtrace omitted. Run with TARVIKD_BACKTRACE=1 environment variable to display it.\n"
         "Run with TARVIKD_BACKTRACE=full to include source snippets.\n")
# One message of an error report's chain, as the engine colours it.
REPORT_CAUSE = re.compile(r"^ +\d+: \x1b\[91m(.*)\x1b\[0m$")

# Signal states that a parent may leave the engine (ignored dispositions and the mask
# survive fork and exec), each as a `preexec_fn` that sets it up in the child.
PARENTS = {
    "empty mask": lambda: signal.pthread_sigmask(signal.SIG_SETMASK, set()),
    "stop signals blocked": lambda: signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS),
    "SIGCHLD ignored": lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN),
    "SIGINT ignored": lambda: signal.signal(signal.SIGINT, signal.SIG_IGN),
}


def run(*args, stdin=subprocess.DEVNULL, env=None, unset=(), timeout=120, input=None, **kwargs):
    """Runs tarvikd with an argument vector and returns the completed process (bytes).
    `env` is added to this process's environment, the variables named in `unset` removed."""
    full_env = dict(os.environ)
    full_env.pop("NO_COLOR", None)
    if env:
        full_env.update(env)
    for name in unset:
        full_env.pop(name, None)
    if input is not None:
        stdin = None
    return subprocess.run([BIN, *args], stdin=stdin, input=input, capture_output=True,
                          env=full_env, timeout=timeout, **kwargs)


def speech(seconds=None):
    """speech.wav as the server's float samples, repeated or cut to `seconds` when given."""
    with wave.open(str(FIXTURES / "speech.wav")) as w:
        samples = np.frombuffer(w.readframes(w.getnframes()), "<i2").astype("<f4") / 32768
    return samples if seconds is None else np.resize(samples, int(seconds * 16000))


def request(samples):
    """One server request: the sample count, then the samples as 32-bit floats."""
    return struct.pack("<I", len(samples)) + np.asarray(samples, "<f4").tobytes()


def float_wav(path, samples):
    """A mono 16 kHz WAV of 32-bit IEEE floats, which can carry NaN and infinities."""
    data = np.asarray(samples, "<f4").tobytes()
    fmt = struct.pack("<HHIIHH", 3, 1, 16000, 16000 * 4, 4, 32)
    path.write_bytes(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE"
                     + b"fmt " + struct.pack("<I", len(fmt)) + fmt
                     + b"data" + struct.pack("<I", len(data)) + data)
    return path


@pytest.fixture
def fixtures():
    return FIXTURES


def untimed(stdout):
    """A JSON document of the engine without what the clock decides."""
    doc = json.loads(stdout)
    if isinstance(doc, dict):
        doc = {key: value for key, value in doc.items()
               if not key.endswith("_ms") and key != "gpu_used"}
    return doc


def report_pattern(source, *messages):
    """The whole error report of these messages, located in `source`, ending the text."""
    chain = "".join(f"\n{i:>4}: \x1b\\[91m{re.escape(m)}\x1b\\[0m" for i, m in enumerate(messages))
    return re.compile(f"Error: {chain}\n\nLocation:\n   \x1b\\[35m{re.escape(source)}:\\d+\x1b\\[0m\n\n"
                      + re.escape(HINTS) + r"\Z")


def report(stderr):
    """The chain of the error report at the end of stderr."""
    text = stderr.decode(errors="replace")
    _, found, rest = text.partition("Error: \n")
    assert found, text[-2000:]
    return [m.group(1) for m in map(REPORT_CAUSE.match, rest.split("\n")) if m]
