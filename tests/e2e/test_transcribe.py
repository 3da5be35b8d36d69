"""The transcribe command as the product runs it: banners and progress on stderr, the
transcript on stdout in text, SRT or JSON, voice-activity gating with the real Silero
model, speaker attribution with the synthetic diarization models, and its failures.

The Whisper models have random weights: the tests check structure and the agreement
between outputs, never words."""
import json
import re

import numpy as np
import pytest

from conftest import FIXTURES, REPORT_CAUSE, float_wav, run, untimed

LOG = re.compile(r"^\d{4}-\d\d-\d\dT[\d:.]+Z +(ERROR|WARN|INFO|DEBUG|TRACE) (\S+): (.*)$")
LANGUAGE = re.compile(r"^\[Zorvanthel\] Detected Language: [a-z]+ \(ID: \d+\)$")
TEXT_PROGRESS = re.compile(r"\rTranscribing: (\d+)%|\rDiarization: (\d+)% \(Overall: (\d+)%\)")

MODEL = FIXTURES / "whisper-en.bin"
VAD = FIXTURES / "silero-vad.bin"
SEG = FIXTURES / "segmentation.onnx"
EMB = FIXTURES / "embedding.onnx"
NO_VAD = "Running transcription (no VAD — use --vad-model for audio >30min)..."


def transcribe(audio, *options, fmt=None):
    """One run on the CPU with one decoding thread (parallel test runs stay fast)."""
    args = ["--cpu", "transcribe", "-m", str(MODEL), "-a", str(audio), "--threads", "1"]
    if fmt:
        args += ["--format", fmt]
    return run(*args, *[str(o) for o in options], env={"NO_COLOR": "1"})


class Stderr:
    """A run's stderr taken apart: the command's own lines, its log events, its progress
    reports and the error report; whisper.cpp's and ggml's own lines are dropped."""

    def __init__(self, raw):
        self.lines, self.logs, self.progress, self.languages = [], [], [], 0
        text = raw.decode()
        text, _, report = text.partition("Error: \n")
        self.report = [m.group(1) for m in map(REPORT_CAUSE.match, report.split("\n")) if m]
        for found in TEXT_PROGRESS.finditer(text):
            if found.group(1) is not None:
                self.progress.append(("transcribing", int(found.group(1))))
            else:
                self.progress.append(("diarizing", int(found.group(2)), int(found.group(3))))
        text = TEXT_PROGRESS.sub("", text)
        for line in text.split("\n")[:-1]:
            if line.startswith(("whisper_", "ggml_")):
                continue
            if LANGUAGE.match(line):
                self.languages += 1
            elif m := LOG.match(line):
                self.logs.append((m.group(1), m.group(2), m.group(3)))
            elif line.startswith('{"progress":'):
                item = json.loads(line)
                assert list(item) == ["progress", "stage"], line
                assert line == json.dumps(item, separators=(",", ":")), line
                self.progress.append((item["stage"], item["progress"]))
            else:
                self.lines.append(line)

    def messages(self, target="zorvanthel::transcribe"):
        return [f"{level} {message}" for level, t, message in self.logs if t == target]


def matches(lines, patterns):
    """Each line against its pattern, where "#" stands for a whole number."""
    assert len(lines) == len(patterns), "\n".join(lines)
    for line, pattern in zip(lines, patterns):
        assert re.fullmatch(re.escape(pattern).replace("\\#", r"\d+"), line), (line, pattern)


def banner(audio, *models, diarize_line="Diarization: SKIPPED (models not provided)"):
    return ["=== Zorvanthel Transcribe + Diarize Mode ===", f"Whisper Model: {MODEL}",
            f"Audio: {audio}", *models, diarize_line, "", "Loading Whisper model...",
            "Model loaded in #ms", "Loading audio..."]


def pretty(doc):
    return (json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False) + "\n").encode()


def time_range(start, end):
    def one(cs):
        ms = cs * 10
        if ms <= 3599999:
            return f"{ms // 60000:02}:{ms // 1000 % 60:02}.{ms % 1000:03}"
        return f"{ms // 3600000:02}:{ms // 60000 % 60:02}:{ms // 1000 % 60:02}.{ms % 1000:03}"
    return f"[{one(start)} -> {one(end)}]"


def srt_time(cs):
    ms = cs * 10
    return f"{ms // 3600000:02}:{ms // 60000 % 60:02}:{ms // 1000 % 60:02},{ms % 1000:03}"


def as_text(segments):
    out = "--- Transcription ---\n"
    for s in segments:
        label = f"[Speaker {s['speaker_id']}]" if "speaker_id" in s else "[Unknown]"
        out += f"{time_range(s['start'], s['end'])} {label} {s['text'].strip()}\n"
    return out.encode()


def as_srt(segments):
    out = ""
    for n, s in enumerate(segments, 1):
        prefix = f"[Speaker {s['speaker_id']}] " if "speaker_id" in s else ""
        out += f"{n}\n{srt_time(s['start'])} --> {srt_time(s['end'])}\n"
        out += f"{prefix}{s['text'].strip()}\n\n"
    return out.encode()


def test_json_road_with_vad_and_diarization():
    audio = FIXTURES / "speech_gaps.wav"
    p = transcribe(audio, "--vad-model", VAD, "--segment-model", SEG, "--embedding-model", EMB)
    assert p.returncode == 0, p.stderr.decode()
    doc = json.loads(p.stdout)
    assert p.stdout == pretty(doc)
    assert list(doc) == ["audio_duration_sec", "detected_language", "diarize_time_ms", "gpu_used",
                         "inference_time_ms", "model_load_time_ms", "num_speakers", "segments",
                         "total_time_ms", "vad_time_ms"]
    assert doc["audio_duration_sec"] == 181051 / 16000
    assert re.fullmatch("[a-z]+", doc["detected_language"])
    assert doc["segments"], "the random model always emits something for speech"
    for s in doc["segments"]:
        assert set(s) <= {"end", "speaker_id", "start", "text"} and 0 <= s["start"] <= s["end"]
    speakers = {s["speaker_id"] for s in doc["segments"] if "speaker_id" in s}
    assert doc["num_speakers"] == len(speakers)

    err = Stderr(p.stderr)
    inference, count = doc["inference_time_ms"], len(doc["segments"])
    matches(err.lines, banner(audio, f"Segmentation Model: {SEG}", f"Embedding Model: {EMB}",
                              diarize_line="Max Speakers: Auto (Threshold: 0.5)") + [
        "Audio loaded: 11.32s (181051 samples)", "",
        f"Running VAD-gated transcription (model: {VAD})...",
        f"Transcription completed in {inference}ms ({count} segments)",
        "Running diarization (Provider: cpu)...", "",
        f"Diarization completed in {doc['diarize_time_ms']}ms (# speaker segments, # speakers)",
        "", "Merging speaker IDs...",
        f"Renumbered {doc['num_speakers']} speakers to sequential IDs"])
    driver = [m for m in err.messages() if "VAD" in m]
    matches(driver, [
        f"INFO VAD found 3 speech regions in {doc['vad_time_ms']}ms (of 11.3s of audio)",
        "INFO Merged 3 VAD regions into 1 chunks (target 3600s, max gap 30s)",
        f"INFO VAD-gated transcribe done: 3 VAD regions → 1 merged chunks → # segments, "
        f"{inference}ms whisper-inference, #ms wall"])
    assert err.languages == 1

    # Transcription fills 0..50 and diarization 50..100, each rising.
    stages = [item[0] for item in err.progress]
    assert stages == sorted(stages, key=["transcribing", "diarizing"].index)
    transcribing = [v for stage, v in err.progress if stage == "transcribing"]
    diarizing = [v for stage, v in err.progress if stage == "diarizing"]
    assert transcribing and all(0 <= v <= 50 for v in transcribing)
    assert diarizing and all(50 <= v <= 100 for v in diarizing) and diarizing[-1] == 100
    assert transcribing == sorted(transcribing) and diarizing == sorted(diarizing)


@pytest.fixture(scope="module")
def speech_json():
    """The whole-file transcript of speech.wav without diarization, as JSON."""
    p = transcribe(FIXTURES / "speech.wav", fmt="json")
    assert p.returncode == 0, p.stderr.decode()
    return p


def test_single_speaker_json(speech_json):
    doc = json.loads(speech_json.stdout)
    assert speech_json.stdout == pretty(doc)
    assert doc["segments"]
    assert all(s["speaker_id"] == 0 for s in doc["segments"])
    assert (doc["num_speakers"], doc["diarize_time_ms"], doc["vad_time_ms"]) == (1, 0, 0)
    err = Stderr(speech_json.stderr)
    samples = round(doc["audio_duration_sec"] * 16000)
    matches(err.lines, banner(FIXTURES / "speech.wav") + [
        f"Audio loaded: {doc['audio_duration_sec']:.2f}s ({samples} samples)", "",
        NO_VAD, f"Transcription completed in {doc['inference_time_ms']}ms "
        f"({len(doc['segments'])} segments)",
        "Skipping diarization (single speaker mode)"])
    # Without diarization the percentages are the transcription's own.
    values = [v for _, v in err.progress]
    assert values and values == sorted(values) and all(0 <= v <= 100 for v in values)
    assert {stage for stage, _ in err.progress} == {"transcribing"}


@pytest.mark.parametrize("options, timing", [([], False), (["--timing"], True), (["-v"], True)])
def test_text_renders_the_json_transcript(speech_json, options, timing):
    doc = json.loads(speech_json.stdout)
    p = transcribe(FIXTURES / "speech.wav", *options, fmt="text")
    assert p.returncode == 0, p.stderr.decode()
    body = as_text(doc["segments"])
    if timing:
        head, _, rest = p.stdout.partition(b"\n\n")
        assert rest == body
        matches(head.decode().split("\n"), [
            "--- Timing ---", "Model load: #ms", "Inference:  #ms",
            f"Audio:      {doc['audio_duration_sec']:.2f}s", "RTF:        #.# (#.#x realtime)",
            f"Language:   {doc['detected_language']}", "Speakers:   1"])
    else:
        assert p.stdout == body
    err = Stderr(p.stderr)
    # The updates share one line, which the blank line after the transcription ends.
    running = err.lines.index(NO_VAD)
    matches(err.lines[running + 1:running + 3],
            ["", f"Transcription completed in #ms ({len(doc['segments'])} segments)"])
    assert err.progress == Stderr(speech_json.stderr).progress


@pytest.fixture(scope="module")
def turns():
    """The speaker turns of tones_long_turns.wav as the diarize mode reports them."""
    p = run("diarize", "-a", str(FIXTURES / "tones_long_turns.wav"), "--segment-model", str(SEG),
            "--embedding-model", str(EMB))
    assert p.returncode == 0, p.stderr.decode()
    return json.loads(p.stdout)["segments"]


def expected_speakers(segments, turns):
    """Midpoint in the first turn that holds it (ends exclusive), then labels from 0."""
    labels = []
    for s in segments:
        mid = 5 * (s["start"] + s["end"])
        hit = [t["speaker"] for t in turns if t["start_ms"] <= mid < t["end_ms"]]
        labels.append(hit[0] if hit else None)
    order = sorted({label for label in labels if label is not None})
    return [None if label is None else order.index(label) for label in labels], len(order)


@pytest.fixture(scope="module")
def attributed():
    """tones_long_turns.wav transcribed with diarization, as JSON."""
    p = transcribe(FIXTURES / "tones_long_turns.wav", "--segment-model", SEG, "--embedding-model",
                   EMB, fmt="json")
    assert p.returncode == 0, p.stderr.decode()
    return p


def test_speakers_by_segment_midpoint(attributed, turns):
    doc = json.loads(attributed.stdout)
    speakers, count = expected_speakers(doc["segments"], turns)
    assert [s.get("speaker_id") for s in doc["segments"]] == speakers
    assert doc["num_speakers"] == count == 2, "both turns hold a segment's midpoint"
    assert Stderr(attributed.stderr).lines[-1] == "Renumbered 2 speakers to sequential IDs"


@pytest.mark.parametrize("fmt", ["text", "srt"])
def test_speakers_in_text_and_srt(attributed, fmt):
    doc = json.loads(attributed.stdout)
    p = transcribe(FIXTURES / "tones_long_turns.wav", "--segment-model", SEG, "--embedding-model",
                   EMB, fmt=fmt)
    assert p.returncode == 0, p.stderr.decode()
    assert p.stdout == (as_text if fmt == "text" else as_srt)(doc["segments"])
    # The same reports as in JSON, where transcription counts half: text updates show the
    # transcription's own percentage and the diarization's own beside the overall one.
    json_progress = Stderr(attributed.stderr).progress
    text_progress = Stderr(p.stderr).progress
    assert [(stage, v // 2 if stage == "transcribing" else item[-1])
            for stage, v, *item in text_progress] == json_progress
    for stage, v, *overall in text_progress:
        assert stage == "transcribing" or overall == [v // 2 + 50]


def test_no_speech_with_vad():
    audio = FIXTURES / "silence.wav"
    for fmt, expected in [("text", b"--- Transcription ---\n"), ("json", None)]:
        p = transcribe(audio, "--vad-model", VAD, fmt=fmt)
        assert p.returncode == 0, p.stderr.decode()
        err = Stderr(p.stderr)
        if expected is not None:
            assert p.stdout == expected
        else:
            doc = json.loads(p.stdout)
            assert p.stdout == pretty(doc)
            assert (doc["segments"], doc["inference_time_ms"], doc["detected_language"],
                    doc["gpu_used"], doc["num_speakers"]) == ([], 0, None, False, 1)
            assert doc["audio_duration_sec"] == 3.0
        assert err.lines[-2:] == ["Transcription completed in 0ms (0 segments)",
                                  "Skipping diarization (single speaker mode)"]
        matches(err.messages()[-2:], ["INFO VAD found 0 speech regions in #ms (of 3.0s of audio)",
                                      "WARN VAD detected no speech in the audio"])
        assert err.progress == [] and err.languages == 0


def test_srt_with_one_diarization_model(speech_json):
    # One model alone skips diarization; --timing and --max-speakers change nothing in SRT.
    doc = json.loads(speech_json.stdout)
    p = transcribe(FIXTURES / "speech.wav", "--embedding-model", EMB, "--max-speakers", "3",
                   "--timing", fmt="srt")
    assert p.returncode == 0, p.stderr.decode()
    assert p.stdout == as_srt(doc["segments"])
    assert b"[Speaker 0] " in p.stdout
    err = Stderr(p.stderr)
    assert err.lines[3:5] == [f"Embedding Model: {EMB}",
                              "Diarization: SKIPPED (models not provided)"]
    assert err.lines[-1] == "Skipping diarization (single speaker mode)"


@pytest.mark.parametrize("options, line", [
    (["--max-speakers", "2"], "Max Speakers: 2"),
    (["--threshold", "1e-1"], "Max Speakers: Auto (Threshold: 0.1)"),
])
def test_max_speakers_line(options, line):
    # A missing audio file ends the run right after the banner and the model.
    p = transcribe("/nonexistent/a.wav", "--segment-model", SEG, "--embedding-model", EMB, *options)
    assert p.returncode == 1
    assert Stderr(p.stderr).lines[5] == line


# A missing diarization model fails before the transcription, a recording without turns
# after it (the silence keeps that one short).
@pytest.mark.parametrize("options, audio, report", [
    (["-m", "/nonexistent/m.bin"], "speech.wav", ["Model file does not exist: /nonexistent/m.bin"]),
    ([], "/nonexistent/a.wav", ["Audio file does not exist: /nonexistent/a.wav"]),
    (["--vad-model", "/nonexistent/v.bin"], "speech.wav",
     ["failed to load Silero VAD model", "Whisper returned a null pointer."]),
    (["--vad-model", str(VAD), "--segment-model", "/nonexistent/s.onnx", "--embedding-model",
      "/nonexistent/e.onnx"], "silence.wav", ["Segmentation model not found: /nonexistent/s.onnx"]),
    (["--vad-model", str(VAD), "--segment-model", str(SEG), "--embedding-model",
      "/nonexistent/e.onnx"], "silence.wav", ["Embedding model not found: /nonexistent/e.onnx"]),
    (["--vad-model", str(VAD), "--segment-model", str(SEG), "--embedding-model", str(EMB)],
     "silence.wav", ["Diarization failed", "No segments found or invalid pointer."]),
])
def test_failures_print_no_transcript(options, audio, report):
    model = [] if "-m" in options else ["-m", str(MODEL)]
    p = run("--cpu", "transcribe", *model, "-a", str(FIXTURES / audio), "--threads", "1", *options)
    assert (p.returncode, p.stdout) == (1, b"")
    assert Stderr(p.stderr).report == report


# The diarizer's failure comes after its progress updates: the report starts on a line of
# its own, while the JSON progress lines have ended theirs already.
@pytest.mark.parametrize("fmt, update", [
    ("text", "\rDiarization: 100% (Overall: 100%)\n"),
    ("srt", "\rDiarization: 100% (Overall: 100%)\n"),
    ("json", '{"progress":100,"stage":"diarizing"}\n'),
])
def test_a_failure_after_the_progress_starts_its_report_on_a_new_line(fmt, update):
    p = transcribe(FIXTURES / "silence.wav", "--vad-model", VAD, "--segment-model", SEG,
                   "--embedding-model", EMB, fmt=fmt)
    assert (p.returncode, p.stdout) == (1, b"")
    head, found, _ = p.stderr.decode().partition("Error: \n")
    assert found and head.endswith("Running diarization (Provider: cpu)...\n" + update), head


# The one-shot form prints its banner on stdout before it transcribes.
@pytest.mark.parametrize("form, stdout", [
    (["transcribe", "-m", str(MODEL), "-a"], ""),
    (["-m", str(MODEL), "-a"], "=== Zorvanthel ===\nModel: {model}\nAudio: {audio}\nMode: ForceCpu\n"
                               "Language: auto (multilingual)\n\n"),
], ids=["transcribe", "one-shot"])
def test_samples_that_are_not_finite_end_with_the_report(tmp_path, form, stdout):
    samples = np.zeros(16000, "<f4")
    samples[1234] = np.nan
    wav = tmp_path / "nan.wav"
    float_wav(wav, samples)
    p = run("--cpu", "--threads", "1", *form, str(wav), env={"NO_COLOR": "1"})
    assert (p.returncode, p.stdout.decode()) == (1, stdout.format(model=MODEL, audio=wav))
    assert Stderr(p.stderr).report == ["failed to run whisper full",
                                       "Sample 1234 is not a finite number: nan."]


def tone_with_every_1000th(value):
    samples = (0.5 * np.sin(2 * np.pi * 440 * np.arange(2 * 16000) / 16000)).astype("<f4")
    samples[700::1000] = value
    return samples


# The voice-activity detector finds no speech in such samples; both roads refuse them alike.
# Far out of range, whisper.cpp's spectrogram overflows: one sample of 1e30, or speech
# scaled by 1e18, gave an empty transcript with status 0.
@pytest.mark.parametrize("samples, cause", [
    (np.full(16000, np.nan, "<f4"), "Sample 0 is not a finite number: nan."),
    (np.full(16000, np.inf, "<f4"), "Sample 0 is not a finite number: inf."),
    (tone_with_every_1000th(np.nan), "Sample 700 is not a finite number: nan."),
    (tone_with_every_1000th(-1e30), "Sample 700 is too large for audio: -1e+30."),
    (np.full(16000, 3e38, "<f4"), "Sample 0 is too large for audio: 3e+38."),
], ids=["all-nan", "all-inf", "tone-with-nan", "tone-with-huge", "all-huge"])
@pytest.mark.parametrize("vad", [True, False], ids=["vad", "whole"])
def test_samples_not_finite_or_too_large_are_refused_on_both_roads(tmp_path, samples, cause,
                                                                   vad):
    wav = tmp_path / "damaged.wav"
    float_wav(wav, samples)
    p = transcribe(wav, *(["--vad-model", VAD] if vad else []))
    assert (p.returncode, p.stdout) == (1, b"")
    err = Stderr(p.stderr)
    assert err.report == ["failed to run whisper full", cause]
    assert not any("VAD" in m for m in err.messages())


@pytest.mark.parametrize("name", ["speech.wav", "speech_gaps.wav"])
def test_audio_read_from_a_pipe_is_the_whole_file(name):
    """A pipe cannot go back: a WAV reader that looks past the data chunk and then seeks
    back to it finds its first samples gone (all of them in a short file)."""
    from_file = transcribe(FIXTURES / name, "--vad-model", VAD, fmt="json")
    assert from_file.returncode == 0, from_file.stderr.decode()
    p = run("--cpu", "transcribe", "-m", str(MODEL), "-a", "/dev/stdin", "--threads", "1",
            "--vad-model", str(VAD), "--format", "json", input=(FIXTURES / name).read_bytes(),
            env={"NO_COLOR": "1"})
    assert p.returncode == 0, p.stderr.decode()
    assert untimed(p.stdout) == untimed(from_file.stdout)
