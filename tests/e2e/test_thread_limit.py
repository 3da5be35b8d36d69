"""A process limit inherited from the parent (RLIMIT_NPROC). When it leaves whisper.cpp no
room for its worker threads, the run ends with the crash report saying which thread
could not be started and why; threads the engine chose itself beside an explicit
`--threads 1` (the VAD's, the FLAC decoder's) shrink to what the limit lets start."""
import os
import pwd
import re
import resource
from pathlib import Path

import pytest

from conftest import FIXTURES, run, untimed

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
pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the engine as another user"),
    pytest.mark.skipif(tasks_of(NOBODY) > 0, reason="the user nobody runs other processes"),
]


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


# A sanitizer build's leak check stops the process in a thread of its own at the exit,
# which the limit leaves no room for either.
NO_LEAK_CHECK = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                         "detect_leaks=0"]))}


def transcribe_one_thread(audio, *extra, **kwargs):
    return run("--cpu", "transcribe", "-m", str(FIXTURES / "whisper-en.bin"), "-a", str(audio),
               "--threads", "1", *extra, **kwargs)


# 1: the engine's thread alone; 3: two beside it, fewer than the VAD's 4 or the FLAC
# decoder's frame threads on a quiet machine.
@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("audio,extra", [
    ("speech.wav", ["--vad-model", str(FIXTURES / "silero-vad.bin")]),
    ("audio_44k_stereo.flac", []),
], ids=["vad", "flac"])
def test_threads_the_engine_chose_fit_the_limit(threads, audio, extra):
    free = transcribe_one_thread(FIXTURES / audio, *extra, user=NOBODY)
    assert free.returncode == 0, free.stderr.decode(errors="replace")[-2000:]
    limited = transcribe_one_thread(FIXTURES / audio, *extra, user=NOBODY,
                                    preexec_fn=limited_to(threads), env=NO_LEAK_CHECK)
    err = limited.stderr.decode(errors="replace")
    assert limited.returncode == 0, err[-2000:]
    assert untimed(limited.stdout) == untimed(free.stdout)
    assert "libgomp" not in err and "Using ffmpeg" not in err, err[-2000:]
