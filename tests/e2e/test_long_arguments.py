"""Arguments as long as Linux allows, through every mode: paths of every kind up to 4095
bytes and long option values either work as short ones do or end with a report (status
1), never with a signal; a language whisper.cpp does not know is refused before the
model is loaded."""
import json
import os
import struct
import subprocess
import tempfile
import wave

import pytest

from conftest import BIN, FIXTURES, READY, report, run
from pulse import pulse  # noqa: F401 (fixture)

ENGINE = ["--cpu", "--threads", "1"]
# One second of a quiet tone: a chunk the server answers with a transcript.
CHUNK = struct.pack("<I", 16000) + struct.pack("<16000f", *([0.01] * 16000))
# A value no device or provider has: it falls back to the default like any unknown one.
LONG_NAME = "x" * 1500


def long_dir(root, length):
    """A directory whose path is `length` bytes long, made of components of at most 200
    bytes (a single component may hold only 255)."""
    path = str(root)
    letter = 0
    while len(path) < length:
        left = length - len(path) - 1  # for the next component, after its "/"
        step = min(200, left)
        if left - step == 1:  # one byte left over would not hold a "/" and a name
            step -= 1
        path = os.path.join(path, chr(ord("a") + letter % 26) * step)
        letter += 1
    os.makedirs(path, exist_ok=True)
    assert len(path) == length, len(path)
    return path


def long_path(root, name, length):
    """A path of exactly `length` bytes ending in `name`."""
    return os.path.join(long_dir(root, length - len(name) - 1), name)


def long_link(root, fixture, length):
    """A symbolic link to a fixture, at a path of exactly `length` bytes."""
    path = long_path(root, fixture, length)
    os.symlink(FIXTURES / fixture, path)
    return path


def serve(*args):
    """The server answering one chunk; (status, stdout, stderr)."""
    with tempfile.TemporaryFile() as err:
        p = subprocess.run([BIN, *args], input=CHUNK, stdout=subprocess.PIPE, stderr=err,
                           timeout=120)
        err.seek(0)
        return p.returncode, p.stdout, err.read()


def outcome(p):
    return p.returncode, p.stdout, p.stderr


def transcribe_all(root, length):
    paths = {name: long_link(root, name, length)
             for name in ("whisper-en.bin", "speech.wav", "silero-vad.bin", "segmentation.onnx",
                          "embedding.onnx")}
    p = run(*ENGINE, "transcribe", "-m", paths["whisper-en.bin"], "-a", paths["speech.wav"],
            "--vad-model", paths["silero-vad.bin"], "--segment-model", paths["segmentation.onnx"],
            "--embedding-model", paths["embedding.onnx"], "--diarization-provider", LONG_NAME)
    return outcome(p), lambda out: json.loads(out)["segments"]


def one_shot(root, length):
    p = run(*ENGINE, "--format", "json", "-m", long_link(root, "whisper-en.bin", length),
            "-a", long_link(root, "speech.wav", length))
    return outcome(p), lambda out: json.loads(out)["segments"]


def server(root, length):
    result = serve(*ENGINE, "server", "-m", long_link(root, "whisper-en.bin", length))

    def check(out):
        ready, reply, rest = out.split(b"\n")
        assert (ready + b"\n", rest) == (READY, b"")
        assert "text" in json.loads(reply), reply
    return result, check


def diarize(root, length):
    p = run("diarize", "-a", long_link(root, "tones_two_speakers.wav", length),
            "--segment-model", long_link(root, "segmentation.onnx", length),
            "--embedding-model", long_link(root, "embedding.onnx", length),
            "--diarization-provider", LONG_NAME)
    return outcome(p), lambda out: json.loads(out)["segments"]


def aec(root, length):
    output = long_path(root, "out.wav", length)
    p = run("aec", "--mic", long_link(root, "aec_mic.wav", length),
            "--reference", long_link(root, "aec_far.wav", length), "-o", output)

    def check(out):
        assert out == b""
        with wave.open(output) as w:
            assert (w.getframerate(), w.getnframes()) == (16000, 144000)
    return outcome(p), check


MODES = {"transcribe": transcribe_all, "one-shot": one_shot, "server": server,
         "diarize": diarize, "aec": aec}


# 4095 bytes is the longest path the kernel takes (PATH_MAX with its NUL).
@pytest.mark.parametrize("length", [1200, 4095])
@pytest.mark.parametrize("mode", MODES)
def test_long_paths_and_values_work_like_short_ones(tmp_path, mode, length):
    (status, stdout, stderr), check = MODES[mode](tmp_path, length)
    assert status == 0, (status, stderr.decode(errors="replace")[-2000:])
    check(stdout)


@pytest.mark.parametrize("length", [1200, 4095])
def test_recording_to_a_long_path_from_a_long_device_name(pulse, tmp_path, length):
    output = long_path(tmp_path, "out.ogg", length)
    # The end of standard input stops the recording once it has started; an end that
    # came first would stop it before it made the file.
    p = subprocess.Popen([BIN, "record", "-o", output, "-d", LONG_NAME], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env={**os.environ, **pulse.env})
    stderr = b""
    while b"Recording... Press Ctrl+C to stop.\n" not in stderr:
        line = p.stderr.readline()
        assert line, stderr.decode(errors="replace")[-2000:]
        stderr += line
    p.stdin.close()
    p.stdout.read()  # the frames of what little it recorded
    stderr += p.stderr.read()
    assert p.wait(timeout=30) == 0, stderr.decode(errors="replace")[-2000:]
    assert stderr.endswith(b"Finished OGG encoding and closed file.\n"), stderr[-2000:]
    with open(output, "rb") as f:
        assert f.read(4) == b"OggS"


LANGUAGE_FORMS = {
    "transcribe": lambda lang: outcome(run(*ENGINE, "transcribe", "-m",
                                           str(FIXTURES / "whisper-multi.bin"), "-a",
                                           str(FIXTURES / "speech.wav"), "--language", lang)),
    "one-shot": lambda lang: outcome(run(*ENGINE, "--language", lang, "-m",
                                         str(FIXTURES / "whisper-multi.bin"), "-a",
                                         str(FIXTURES / "speech.wav"))),
    "server": lambda lang: serve(*ENGINE, "--language", lang, "server", "-m",
                                 str(FIXTURES / "whisper-multi.bin")),
}
# Codes whisper.cpp does not know: they are not detection either ("auto" only in lower case).
UNKNOWN = {"long": "x" * 1000, "xx": "xx", "AUTO": "AUTO", "empty": ""}


@pytest.mark.parametrize("value", UNKNOWN)
@pytest.mark.parametrize("form", LANGUAGE_FORMS)
def test_unknown_language_is_refused_before_the_model_is_loaded(form, value):
    status, stdout, stderr = LANGUAGE_FORMS[form](UNKNOWN[value])
    assert (status, stdout) == (1, b""), stderr.decode(errors="replace")[-2000:]
    assert report(stderr) == [f"Unknown language: {UNKNOWN[value]}"]
    assert b"Loading model" not in stderr and b"whisper_init" not in stderr


@pytest.mark.parametrize("form", LANGUAGE_FORMS)
def test_language_given_by_its_english_name_is_taken(form):
    status, stdout, stderr = LANGUAGE_FORMS[form]("german")
    assert status == 0, stderr.decode(errors="replace")[-2000:]
    assert b"[Zorvanthel] Detected Language: de (ID: 2)\n" in stderr
