"""The one-shot transcription of the top-level --model and --audio options, in its
three formats, through the real binary. The random-weight model's words cannot be
controlled, so the JSON run of a file gives its segments and the text and SRT runs
must print exactly those (one decoding thread, fresh process: the same decode)."""
import json
import re
import wave

import pytest

from conftest import FIXTURES, report_pattern, run

LEGACY_KEYS = ["segments", "model_load_time_ms", "inference_time_ms", "audio_duration_sec",
               "gpu_used", "detected_language"]


def model():
    return str(FIXTURES / "whisper-multi.bin")


def audio(name="speech.wav"):
    return str(FIXTURES / name)


def transcribe(*args, name="speech.wav", model_path=None):
    return run("--threads", "1", *args, "-m", model_path or model(), "-a", audio(name),
               env={"NO_COLOR": "1"})


def duration(name):
    with wave.open(audio(name)) as w:
        return w.getnframes() / 16000.0


def banner(language="auto (multilingual)", model_path=None, name="speech.wav"):
    return (f"=== Zorvanthel ===\nModel: {model_path or model()}\nAudio: {audio(name)}\n"
            f"Mode: Auto\nLanguage: {language}\n\n")


def clock(cs):
    ms = cs * 10
    if ms <= 3599999:
        return f"{ms // 60000:02}:{ms // 1000 % 60:02}.{ms % 1000:03}"
    return f"{ms // 3600000:02}:{ms // 60000 % 60:02}:{ms // 1000 % 60:02}.{ms % 1000:03}"


def srt_clock(cs):
    ms = cs * 10
    return f"{ms // 3600000:02}:{ms // 60000 % 60:02}:{ms // 1000 % 60:02},{ms % 1000:03}"


def progress_updates(stderr, fmt):
    if fmt == "json":
        return [int(p) for p in
                re.findall(r'^\{"progress":(\d+),"stage":"transcribing"\}$', stderr, re.M)]
    return [int(p) for p in re.findall(r"\rTranscribing: (\d+)%", stderr)]


@pytest.fixture(scope="module")
def reference():
    """The JSON run: the transcript every other format must print."""
    p = transcribe("--format", "json")
    assert p.returncode == 0, p.stderr.decode()
    doc = json.loads(p.stdout, object_pairs_hook=lambda pairs: dict(pairs))
    return p, doc


def test_json_is_the_record_pretty_in_declared_order(reference):
    p, doc = reference
    stdout = p.stdout.decode()
    assert list(doc) == LEGACY_KEYS
    assert doc["segments"], "the fixture model transcribes speech.wav into segments"
    for segment in doc["segments"]:
        assert list(segment) == ["start", "end", "text"]
        assert all(isinstance(segment[k], int) for k in ("start", "end"))
    assert all(isinstance(doc[k], int) for k in ("model_load_time_ms", "inference_time_ms"))
    assert doc["audio_duration_sec"] == duration("speech.wav")
    assert isinstance(doc["gpu_used"], bool) and isinstance(doc["detected_language"], str)
    # No banner, no duration line: the document alone, in the two-space layout.
    assert stdout == json.dumps(doc, indent=2, ensure_ascii=False) + "\n"
    # Progress as JSON lines, one per transcribed segment; no line ends them.
    stderr = p.stderr.decode()
    assert len(progress_updates(stderr, "json")) == len(doc["segments"])
    assert "Transcribing:" not in stderr and not stderr.endswith("\n\n")


@pytest.mark.parametrize("flags", [[], ["--verbose"]])
def test_json_ignores_verbose_and_keeps_language(reference, flags):
    p = transcribe("-f", "json", "-l", "de", *flags)
    doc = json.loads(p.stdout)
    assert (p.returncode, list(doc), doc["detected_language"]) == (0, LEGACY_KEYS, "de")
    assert p.stdout.startswith(b"{\n  \"segments\": [")


@pytest.mark.parametrize("flags", [[], ["--verbose"], ["--timing"]])
def test_text_prints_the_transcript(reference, flags):
    _, doc = reference
    p = transcribe(*flags)
    assert p.returncode == 0, p.stderr.decode()
    expected = re.escape(banner())
    if "--verbose" in flags:
        expected += re.escape(f"Audio duration: {duration('speech.wav'):.2f}s\n")
    if flags:
        expected += (r"--- Timing ---\nModel load: \d+ms\nInference:  \d+ms\n"
                     + re.escape(f"Audio:      {duration('speech.wav'):.2f}s\n")
                     + r"RTF:        \d+\.\d{3} \((\d+\.\d|inf)x realtime\)\n"
                     + re.escape(f"Language:   {doc['detected_language']}\n\n"))
    expected += re.escape("--- Transcription ---\n" + "".join(
        f"[{clock(s['start'])} -> {clock(s['end'])}] {s['text'].strip()}\n"
        for s in doc["segments"]))
    assert re.fullmatch(expected, p.stdout.decode()), p.stdout.decode()
    stderr = p.stderr.decode()
    assert len(progress_updates(stderr, "text")) == len(doc["segments"])
    assert stderr.endswith("\n\n")  # the line that ends the last progress update


@pytest.mark.parametrize("flags", [[], ["--verbose", "--timing"]])
def test_srt_prints_numbered_blocks(reference, flags):
    _, doc = reference
    p = transcribe("-f", "srt", *flags)
    assert p.returncode == 0, p.stderr.decode()
    expected = banner()
    if "--verbose" in flags:
        expected += f"Audio duration: {duration('speech.wav'):.2f}s\n"
    expected += "".join(
        f"{i}\n{srt_clock(s['start'])} --> {srt_clock(s['end'])}\n{s['text'].strip()}\n\n"
        for i, s in enumerate(doc["segments"], 1))
    assert p.stdout.decode() == expected
    assert len(progress_updates(p.stderr.decode(), "srt")) == len(doc["segments"])


@pytest.mark.parametrize("fmt, stdout", [
    ("text", banner(name="short.wav") + "--- Transcription ---\n"),
    ("srt", banner(name="short.wav")),
    ("json", None),
])
def test_audio_without_segments(fmt, stdout):
    p = transcribe("-f", fmt, name="short.wav")
    assert p.returncode == 0, p.stderr.decode()
    if stdout is None:
        doc = json.loads(p.stdout)
        assert doc["segments"] == [] and b'"segments": [],\n' in p.stdout
    else:
        assert p.stdout.decode() == stdout
    assert progress_updates(p.stderr.decode(), fmt) == []


@pytest.mark.parametrize("fmt, stdout", [
    ("text", banner(model_path="/nonexistent/model.bin")),
    ("srt", banner(model_path="/nonexistent/model.bin")),
    ("json", ""),
])
def test_model_that_fails_to_load_leaves_the_banner_only(fmt, stdout):
    p = transcribe("-f", fmt, model_path="/nonexistent/model.bin")
    assert (p.returncode, p.stdout.decode()) == (1, stdout)
    assert report_pattern("src/transcribe/transcribe.cpp", "Model file does not exist: /nonexistent/model.bin"
                          ).fullmatch(p.stderr.decode())


def test_audio_that_fails_to_load_prints_no_transcript():
    p = transcribe(name="missing.wav")
    assert (p.returncode, p.stdout.decode()) == (1, banner(name="missing.wav"))
    assert report_pattern("src/audio/audio.cpp", f"Audio file does not exist: {audio('missing.wav')}"
                          ).search(p.stderr.decode())


def test_failed_transcription_prints_no_transcript():
    p = transcribe(name="audio_empty.wav")
    assert (p.returncode, p.stdout.decode()) == (1, banner(name="audio_empty.wav"))
    stderr = p.stderr.decode()
    assert report_pattern("src/transcribe/transcribe.cpp", "failed to run whisper full",
                          "Input sample buffer was empty.").search(stderr)
    # No line of the mode's own between the transcriber's last line and the report.
    assert "Starting transcription...\nError: \n" in stderr
