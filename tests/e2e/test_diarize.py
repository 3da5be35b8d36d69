"""The diarize mode: speaker turns of a file as pretty JSON, banner and progress on stderr."""
import json
import os
import re

import pytest

from conftest import FIXTURES, run

TIME = re.compile(rb"\d+ms")
LOG_LINE = re.compile(rb"^\d{4}-\d\d-\d\dT[\d:.]+Z +[A-Z]+ [\w:]+: .*\n", re.M)
ANSI = re.compile(rb"\x1b\[[0-9;]*m")


def report_chain(stderr):
    """The text before the report, and the report's numbered messages."""
    head, sep, report = stderr.partition(b"Error: \n")
    assert sep, stderr
    plain = ANSI.sub(b"", report).split(b"\n\nLocation:")[0]
    return head, [line.split(b": ", 1)[1].decode() for line in plain.split(b"\n")]


def diarize(fixtures, audio, *extra, seg=None, emb=None):
    """Runs the mode; log lines (of the audio loader) are taken out of stderr."""
    p = run("diarize", "-a", str(audio),
            "--segment-model", str(seg or fixtures / "segmentation.onnx"),
            "--embedding-model", str(emb or fixtures / "embedding.onnx"), *extra,
            env={"NO_COLOR": "1"})
    p.stderr = LOG_LINE.sub(b"", p.stderr)
    return p


def banner(fixtures, audio, max_speakers="Auto", threshold="0.5", durations="0.2/0.5",
           seg=None, emb=None):
    return (f"=== Zorvanthel Diarization Mode ===\n"
            f"Audio: {audio}\n"
            f"Segmentation Model: {seg or fixtures / 'segmentation.onnx'}\n"
            f"Embedding Model: {emb or fixtures / 'embedding.onnx'}\n"
            f"Max Speakers: {max_speakers}\n"
            f"Threshold: {threshold}\n"
            f"Min Duration On/Off: {durations}\n"
            f"\n").encode()


def loaded(samples):
    return f"Loading audio...\nAudio loaded in Tms ({samples} samples)\nRunning diarization...\n".encode()


def test_two_speakers_print_turns_as_pretty_json_in_declared_order(fixtures):
    audio = fixtures / "tones_two_speakers.wav"
    p = diarize(fixtures, audio)
    assert p.returncode == 0, p.stderr.decode(errors="replace")
    assert TIME.sub(b"Tms", p.stderr) == (
        banner(fixtures, audio) + loaded(160000)
        + b"\rDiarization progress: 100%"
        + b"\nDiarization completed in Tms\n"
        + b"Found 3 speaker segments, 2 unique speakers\n\n")

    doc = json.loads(p.stdout, object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in doc] == ["segments", "num_speakers", "processing_time_ms"]
    segments = [dict(s) for s in doc[0][1]]
    assert all(list(s) == ["start_ms", "end_ms", "speaker"] for s in segments)
    # The turns come a few tens of milliseconds late with the synthetic models.
    for turn, (start, end) in zip(segments, [(0, 3000), (4000, 7000), (8000, 10000)]):
        assert abs(turn["start_ms"] - start) <= 100 and abs(turn["end_ms"] - end) <= 100, turn
    assert segments[0]["speaker"] == segments[2]["speaker"] != segments[1]["speaker"]
    assert doc[1] == ("num_speakers", 2)
    # Two-space pretty layout, one member a line, closed by a newline.
    assert p.stdout == (json.dumps(json.loads(p.stdout), indent=2) + "\n").encode()


def test_banner_shows_the_given_settings(fixtures):
    audio = fixtures / "tones_two_speakers.wav"
    p = diarize(fixtures, audio, "--max-speakers", "3", "--threshold", "0.25",
                "--min-duration-on", "1", "--min-duration-off", "1e-1",
                "--diarization-provider", "cpu")
    assert p.returncode == 0, p.stderr.decode(errors="replace")
    assert p.stderr.startswith(banner(fixtures, audio, "3", "0.25", "1/0.1"))


def test_silence_fails_after_the_progress_update_with_nothing_on_stdout(fixtures):
    audio = fixtures / "silence.wav"
    p = diarize(fixtures, audio)
    assert (p.returncode, p.stdout) == (1, b"")
    head, chain = report_chain(p.stderr)
    # The report starts on a line of its own, after the update it leaves as it was.
    assert TIME.sub(b"Tms", head) == (banner(fixtures, audio) + loaded(48000)
                                      + b"\rDiarization progress: 100%\n")
    assert chain == ["Diarization failed", "No segments found or invalid pointer."]


def test_missing_segmentation_model_is_reported_first(fixtures, tmp_path):
    audio = fixtures / "tones_two_speakers.wav"
    seg, emb = tmp_path / "seg.onnx", tmp_path / "emb.onnx"
    p = diarize(fixtures, audio, seg=seg, emb=emb)
    assert (p.returncode, p.stdout) == (1, b"")
    head, chain = report_chain(p.stderr)
    assert TIME.sub(b"Tms", head) == banner(fixtures, audio, seg=seg, emb=emb) + loaded(160000)
    assert chain == [f"Segmentation model not found: {seg}"]


def test_missing_audio_ends_before_diarization(fixtures, tmp_path):
    # Bytes that are not UTF-8 show as U+FFFD in the banner.
    audio = tmp_path / os.fsdecode(b"none\xff.wav")
    p = diarize(fixtures, audio)
    assert (p.returncode, p.stdout) == (1, b"")
    head, chain = report_chain(p.stderr)
    assert head == banner(fixtures, tmp_path / "none\ufffd.wav") + b"Loading audio...\n"
    assert chain


# sherpa-onnx would take what follows the ':' for a configuration file to read: /dev/zero
# grew without end, a missing file ended the process with status 255 from inside the
# library, a FIFO hung it. The transcribing mode refuses it before it transcribes.
@pytest.mark.parametrize("provider", ["x:/dev/zero", "cpu:missing.conf", ":"])
@pytest.mark.parametrize("mode", [
    ["diarize"],
    ["--cpu", "transcribe", "-m", str(FIXTURES / "whisper-en.bin")],
], ids=["diarize", "transcribe"])
def test_provider_that_names_a_file_is_refused(mode, provider):
    p = run(*mode, "-a", str(FIXTURES / "tones_two_speakers.wav"),
            "--segment-model", str(FIXTURES / "segmentation.onnx"),
            "--embedding-model", str(FIXTURES / "embedding.onnx"),
            "--diarization-provider", provider, env={"NO_COLOR": "1"}, timeout=30)
    assert (p.returncode, p.stdout) == (1, b""), p.stderr.decode(errors="replace")[-2000:]
    head, chain = report_chain(p.stderr)
    assert chain == ["Failed to create diarizer",
                     f"Provider \"{provider}\" names a configuration file after its ':'; only a "
                     "provider name is taken"]
    assert b"Starting transcription" not in head
