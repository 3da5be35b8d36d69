"""The watchdogs of server mode: the engine must not outlive the product that started it."""
import ctypes
import os
import re
import subprocess
import sys
import time

from conftest import BIN, FIXTURES

STDIN_WARN = "Stdin closed (EOF received). Parent process likely died. Exiting..."
PR_SET_CHILD_SUBREAPER = 36


def warn_lines(stderr):
    return re.findall(r"^\S+Z  WARN tarvikd: (.*)$", stderr, re.M)


def wait_for_exit(pid, timeout):
    """The wait status of a child, killing it when it outlives the timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.05)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    raise AssertionError(f"process {pid} still running after {timeout} s")


def test_stdin_at_its_end_stops_a_transcription_in_server_mode():
    # --server before transcribe: the stdin watchdog runs, and /dev/null is at its end
    # at once, so the process ends with status 0 before any transcript is printed.
    p = subprocess.run([BIN, "--server", "--threads", "1", "transcribe",
                        "-m", str(FIXTURES / "whisper-en.bin"), "-a", str(FIXTURES / "speech.wav")],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                       env={**os.environ, "NO_COLOR": "1"})
    assert p.returncode == 0
    assert p.stdout == b""
    assert warn_lines(p.stderr.decode()) == [STDIN_WARN]


def test_server_ends_when_its_parent_is_gone():
    # The engine is started by an intermediate process that is then killed, while its
    # stdin stays open here. Being the subreaper, this test inherits the orphaned engine
    # and can collect its exit status.
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    stdin_r, stdin_w = os.pipe()
    err_r, err_w = os.pipe()
    launcher = subprocess.Popen(
        [sys.executable, "-c",
         "import os, subprocess, sys, time\n"
         "p = subprocess.Popen(sys.argv[1:], stdin=int(os.environ['IN_FD']),\n"
         "                     stdout=subprocess.DEVNULL, stderr=int(os.environ['ERR_FD']),\n"
         "                     pass_fds=(int(os.environ['IN_FD']), int(os.environ['ERR_FD'])))\n"
         "print(p.pid, flush=True)\n"
         "time.sleep(600)\n",
         BIN, "--verbose", "server", "-m", str(FIXTURES / "whisper-en.bin")],
        stdout=subprocess.PIPE, pass_fds=(stdin_r, err_w),
        env={**os.environ, "NO_COLOR": "1", "IN_FD": str(stdin_r), "ERR_FD": str(err_w)})
    os.close(stdin_r)
    os.close(err_w)
    watching = f"Secondary watchdog monitoring parent PID {launcher.pid}"
    try:
        engine = int(launcher.stdout.readline())
        with os.fdopen(err_r, "rb") as err:
            # Kill the launcher only once the watchdog has taken it as the parent to watch.
            stderr = ""
            while watching not in stderr:
                line = err.readline()
                assert line, stderr
                stderr += line.decode()
            launcher.kill()
            launcher.wait()
            killed = time.monotonic()
            status = wait_for_exit(engine, timeout=30)
            elapsed = time.monotonic() - killed
            stderr += err.read().decode()
    finally:
        libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
        os.close(stdin_w)
    assert os.waitstatus_to_exitcode(status) == 0
    assert 9 <= elapsed <= 21
    assert warn_lines(stderr) == [f"Parent process {launcher.pid} no longer exists. Exiting..."]


def test_a_report_and_the_stdin_watchdog_never_mix():
    # Without a model the entry point fails while the stdin watchdog sees /dev/null at
    # its end: whichever ends the process decides alone, so a printed report always
    # ends with status 1 and a watchdog exit never follows it.
    for _ in range(10):
        p = subprocess.run([BIN, "--server"], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=30, env={**os.environ, "NO_COLOR": "1"})
        stderr = p.stderr.decode()
        if p.returncode == 1:
            assert stderr.startswith("Error: \n   0: \x1b[91mModel required for server mode"), stderr
            assert warn_lines(stderr) == []
        else:
            assert (p.returncode, warn_lines(stderr), p.stdout) == (0, [STDIN_WARN], b"")
            assert "Error:" not in stderr
