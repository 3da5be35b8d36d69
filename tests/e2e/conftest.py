"""Shared helpers of the end-to-end suite: the binary under test and the fixtures."""
import json
import os
import signal
import subprocess
from pathlib import Path

import pytest

BIN = os.environ.get("TARVIKD_BIN", str(Path(__file__).resolve().parents[2] / "build" / "tarvikd"))
FIXTURES = Path(os.environ.get("TARVIKD_FIXTURE_DIR",
                               str(Path(__file__).resolve().parents[2] / "build" / "fixtures")))

# A build with the sanitizers, whose runtime needs room of its own (terabytes of address
# space, descriptors) that some limits do not leave it.
SANITIZED = b"libasan" in subprocess.run(["readelf", "-d", BIN], capture_output=True,
                                         check=True).stdout

STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}

# Signal states that a parent may leave the engine (ignored dispositions and the mask
# survive fork and exec), each as a `preexec_fn` that sets it up in the child.
PARENTS = {
    "empty mask": lambda: signal.pthread_sigmask(signal.SIG_SETMASK, set()),
    "stop signals blocked": lambda: signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS),
    "SIGCHLD ignored": lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN),
    "SIGINT ignored": lambda: signal.signal(signal.SIGINT, signal.SIG_IGN),
}


def run(*args, stdin=subprocess.DEVNULL, env=None, timeout=120, input=None, **kwargs):
    """Runs tarvikd with an argument vector and returns the completed process (bytes)."""
    full_env = dict(os.environ)
    full_env.pop("NO_COLOR", None)
    if env:
        full_env.update(env)
    if input is not None:
        stdin = None
    return subprocess.run([BIN, *args], stdin=stdin, input=input, capture_output=True,
                          env=full_env, timeout=timeout, **kwargs)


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
