"""A process limit inherited from the parent (RLIMIT_NPROC) that leaves whisper.cpp no
room for its worker threads: the run ends with the crash report saying which thread
could not be started and why."""
import os
import pwd
import re
import resource
from pathlib import Path

import pytest

from conftest import FIXTURES, run

CRASH = re.compile(r"\x1b\[31mThe application panicked \(crashed\)\.\x1b\[0m\n"
                   r"Message:  \x1b\[36m(.*)\x1b\[0m\n")
NOBODY = pwd.getpwnam("nobody").pw_uid


def tasks_of(uid):
    """How many processes of `uid` run now."""
    count = 0
    for entry in Path("/proc").iterdir():
        try:
            count += entry.name.isdigit() and entry.stat().st_uid == uid
        except FileNotFoundError:
            pass
    return count


def limited_to(threads):
    """preexec_fn that leaves the child's user `threads` tasks in all."""
    return lambda: resource.setrlimit(resource.RLIMIT_NPROC, (threads, threads))


# The limit counts every task of the user, so it must be one that runs nothing else.
@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the engine as another user")
@pytest.mark.skipif(tasks_of(NOBODY) > 0, reason="the user nobody runs other processes")
# 1: no worker starts; 2: the first starts, the next one does not.
@pytest.mark.parametrize("threads", [1, 2])
def test_worker_thread_that_cannot_start_is_a_crash_with_its_reason(threads):
    # No --threads: with one the engine itself tries the count first and reports it.
    p = run("--cpu", "transcribe", "-m", str(FIXTURES / "whisper-en.bin"),
            "-a", str(FIXTURES / "speech.wav"), user=NOBODY, preexec_fn=limited_to(threads))
    assert (p.returncode, p.stdout) == (101, b""), p.stderr.decode(errors="replace")[-2000:]
    crash = CRASH.search(p.stderr.decode())
    assert crash, p.stderr.decode()[-2000:]
    assert crash.group(1) == "failed to spawn thread: Resource temporarily unavailable"
