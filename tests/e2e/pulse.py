"""A private PulseAudio daemon for the recording tests.

It runs as the current user in a short directory under /tmp (socket paths are limited
to about 108 bytes), without D-Bus or systemd, and offers:
  - the null sink "test_sink" ("TestSink"): the playback device; its monitor source is
    "Monitor of TestSink";
  - the null source "test_mic" ("TestMic"): the default microphone, endless silence;
  - the remap source "vmic" ("VirtualMic"): a microphone that hears what plays into
    test_sink.
Clients reach it through `env`; the daemon is stopped by its pid.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

SINK = "test_sink"
SINK_DESCRIPTION = "TestSink"
MIC = "test_mic"
MIC_DESCRIPTION = "TestMic"
VIRTUAL_MIC = "vmic"
VIRTUAL_MIC_DESCRIPTION = "VirtualMic"


class PulseServer:
    def __init__(self, directory: Path):
        self.dir = directory
        self.runtime = directory / "run"
        self.socket = self.runtime / "pulse" / "native"
        self.env = {
            "XDG_RUNTIME_DIR": str(self.runtime),
            "PULSE_RUNTIME_PATH": str(self.runtime / "pulse"),
            "PULSE_SERVER": f"unix:{self.socket}",
        }
        self.daemon = None
        self.reader = None

    def start(self):
        (self.runtime / "pulse").mkdir(parents=True, exist_ok=True)
        argv = [
            "pulseaudio", "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1",
            "--disallow-exit=yes", "--use-pid-file=no",
            f"--log-target=file:{self.dir / 'pulse.log'}",
            "-L", f"module-native-protocol-unix auth-anonymous=1 socket={self.socket}",
            "-L", f"module-null-sink sink_name={SINK} "
                  f"sink_properties=device.description={SINK_DESCRIPTION}",
            "-L", f"module-null-source source_name={MIC} description={MIC_DESCRIPTION}",
            "-L", f"module-remap-source source_name={VIRTUAL_MIC} master={SINK}.monitor "
                  f"source_properties=device.description={VIRTUAL_MIC_DESCRIPTION}",
        ]
        self.daemon = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=self._env())
        deadline = time.monotonic() + 10
        while self.pactl("info", check=False).returncode != 0:
            if self.daemon.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"pulseaudio did not start: {self.dir / 'pulse.log'}")
            time.sleep(0.02)
        self.pactl("set-default-source", MIC)
        self._low_latency()

    def _low_latency(self):
        # A null sink renders in blocks of up to 2 s; a low-latency reader on its
        # monitor and a suspend/resume make it render in small blocks from then on.
        self.reader = subprocess.Popen(
            ["parec", "-d", f"{SINK}.monitor", "--latency-msec=20"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=self._env())
        deadline = time.monotonic() + 5
        while b'application.name = "parec"' not in self.pactl("list", "source-outputs").stdout:
            if time.monotonic() > deadline:
                raise RuntimeError("parec did not connect")
            time.sleep(0.02)
        self.pactl("suspend-sink", SINK, "1")
        self.pactl("suspend-sink", SINK, "0")

    def _env(self):
        return {**os.environ, **self.env}

    def pactl(self, *args, check=True):
        return subprocess.run(["pactl", *args], stdin=subprocess.DEVNULL, capture_output=True,
                              env=self._env(), check=check, timeout=10)

    def devices(self, kind):
        """(name, description) of each source or sink ("sources", "sinks"), in index order."""
        listing = self.pactl("list", kind).stdout.decode()
        names = re.findall(r"^\tName: (.*)$", listing, re.M)
        descriptions = re.findall(r"^\tDescription: (.*)$", listing, re.M)
        assert len(names) == len(descriptions)
        return list(zip(names, descriptions))

    def play(self, wav):
        """Plays a WAV file into test_sink and returns when it has been played."""
        subprocess.run(["paplay", f"--device={SINK}", str(wav)], stdin=subprocess.DEVNULL,
                       env=self._env(), check=True, timeout=20)

    def _end_reader(self):
        if self.reader and self.reader.poll() is None:
            self.reader.kill()
            self.reader.wait()
        self.reader = None

    def kill(self):
        """Ends the daemon without a goodbye, as a crash would."""
        self._end_reader()
        if self.daemon and self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGKILL)
            self.daemon.wait()
        self.daemon = None

    def stop(self):
        self._end_reader()
        if self.daemon and self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGTERM)
            try:
                self.daemon.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        self.daemon = None


@pytest.fixture
def pulse():
    directory = Path(tempfile.mkdtemp(prefix="tvpa", dir="/tmp"))
    server = PulseServer(directory)
    try:
        server.start()
        yield server
    finally:
        server.stop()
        shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def no_sound_server():
    """Client settings that point at a sound server that is not running."""
    directory = Path(tempfile.mkdtemp(prefix="tvpa", dir="/tmp"))
    try:
        yield PulseServer(directory).env
    finally:
        shutil.rmtree(directory, ignore_errors=True)
