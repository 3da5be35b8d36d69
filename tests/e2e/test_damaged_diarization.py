"""Wrong, swapped and damaged diarization models, and samples that no diarizer can take,
through the real binary: `diarize` and `transcribe` end with status 1, the report on
stderr and nothing on stdout, and `transcribe` fails a model before it starts
transcribing."""
import re
import sys
import wave
from pathlib import Path

import numpy as np
import pytest
from onnx import numpy_helper

from conftest import FIXTURES, float_wav, report_pattern, run

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fixtures"))
sys.dont_write_bytecode = True  # keep the source tree clean
import make_diarization_models as models  # noqa: E402

SEG = FIXTURES / "segmentation.onnx"
EMB = FIXTURES / "embedding.onnx"
WHISPER = FIXTURES / "whisper-en.bin"
AUDIO = FIXTURES / "tones_two_speakers.wav"

# Lines of the loggers, of whisper.cpp and ggml, and sherpa-onnx's own diagnostics.
OTHERS = re.compile(rb"^(\d{4}-\d\d-\d\dT[\d:.]+Z +[A-Z]+ [\w:]+: |whisper_|ggml_|/\S*sherpa-onnx/)"
                    rb".*\n", re.M)
ANSI = re.compile(rb"\x1b\[[0-9;]*m")
TIME = re.compile(rb"\d+ms")
NOT_ONNX = "is not an ONNX model (the file is damaged, truncated or of another kind)"


def without_metadata(model, key):
    for i, entry in enumerate(model.metadata_props):
        if entry.key == key:
            del model.metadata_props[i]
            return model
    raise KeyError(key)


def with_metadata(model, **values):
    for entry in model.metadata_props:
        if entry.key in values:
            entry.value = str(values.pop(entry.key))
    assert not values, values
    return model


def with_open_time_axes(model):
    """As the real segmentation model is exported: the time axes of its input and output
    left symbolic, so that only its metadata say how it frames the audio."""
    model.graph.input[0].type.tensor_type.shape.dim[2].dim_param = "T"
    model.graph.output[0].type.tensor_type.shape.dim[1].dim_param = "T"
    return model


def always_speaking():
    """A segmentation model that hears speaker 1 everywhere, the padding after a short
    file included."""
    model = models.segmentation_model()
    for init in model.graph.initializer:
        if init.name == "class_bias":
            bias = numpy_helper.to_array(init).copy()
            bias[1] = -models.UNLIKELY
            init.CopyFrom(numpy_helper.from_array(bias, "class_bias"))
    return model


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    """Damaged and unfit model files, made from the fixture generator's models."""
    d = tmp_path_factory.mktemp("models")
    seg = SEG.read_bytes()
    (d / "truncated.onnx").write_bytes(seg[:len(seg) // 2])
    models.save(without_metadata(models.segmentation_model(), "window_size"),
                str(d / "no_window_size.onnx"))
    narrow = models.embedding_model()
    narrow.graph.input[0].type.tensor_type.shape.dim[2].dim_value = 40
    models.save(narrow, str(d / "fbank40.onnx"))
    # Fit for its role, yet onnxruntime refuses the graph.
    broken = models.segmentation_model()
    broken.graph.node[1].input[0] = "no_such_tensor"
    with open(d / "broken.onnx", "wb") as f:
        f.write(broken.SerializeToString())
    # Metadata changed, the graph not: the library would place turns minutes after the
    # audio, crash, or divide by a step of 0.
    for name, model in {
        "field_10M.onnx": with_metadata(with_open_time_axes(models.segmentation_model()),
                                        receptive_field_size=10_000_000),
        "shift_2G.onnx": with_metadata(with_open_time_axes(models.segmentation_model()),
                                       receptive_field_shift=2_000_000_000),
        "window_5.onnx": with_metadata(with_open_time_axes(models.segmentation_model()),
                                       window_size=5),
        "shift_300.onnx": with_metadata(models.segmentation_model(), receptive_field_shift=300),
        "always_speaking.onnx": always_speaking(),
    }.items():
        models.save(model, str(d / name))
    return d


LACKS_SEG = ("lacks the metadata window_size, receptive_field_size, receptive_field_shift, "
             "num_speakers, powerset_max_classes, num_classes (it looks like a speaker-embedding "
             "model)")
LACKS_EMB = ("lacks the metadata framework, output_dim, normalize_samples, language (it looks "
             "like a segmentation model)")

# (segmentation model, embedding model, cause under "Failed to create diarizer"); "{d}" is
# the directory of the damaged files, "{seg}" and "{emb}" the two paths given.
CASES = {
    "swapped": (EMB, SEG, "segmentation model {seg} " + LACKS_SEG),
    "segmentation twice": (SEG, SEG, "embedding model {emb} " + LACKS_EMB),
    "embedding twice": (EMB, EMB, "segmentation model {seg} " + LACKS_SEG),
    "truncated": ("{d}/truncated.onnx", EMB, "segmentation model {seg} " + NOT_ONNX),
    "not onnx": (SEG, WHISPER, "embedding model {emb} " + NOT_ONNX),
    "one key missing": ("{d}/no_window_size.onnx", EMB,
                        "segmentation model {seg} lacks the metadata window_size"),
    "field wider than the window": (
        "{d}/field_10M.onnx", EMB, "segmentation model {seg}: metadata receptive_field_size is "
        "10000000, expected at most window_size (160000)"),
    "shift wider than the field": (
        "{d}/shift_2G.onnx", EMB, "segmentation model {seg}: metadata receptive_field_shift is "
        "2000000000, expected at most receptive_field_size (991)"),
    "window of 5 samples": (
        "{d}/window_5.onnx", EMB, "segmentation model {seg}: metadata window_size is 5, expected "
        "16000 to 960000 (1 to 60 s of audio)"),
    "frames of another shift": (
        "{d}/shift_300.onnx", EMB, 'segmentation model {seg}: output "y" is float [1, 589, 7], '
        "expected float [1, 531, 7] (531 frames: (window_size - receptive_field_size) / "
        "receptive_field_shift + 1)"),
    "input shape": (SEG, "{d}/fbank40.onnx",
                    'embedding model {emb}: input "x" is float [1, T, 40], expected float '
                    "[1, T, 80]"),
    "refused by onnxruntime": ("{d}/broken.onnx", EMB,
                               "Failed to initialize offline speaker diarization"),
}


def resolve(case, damaged):
    seg, emb, cause = CASES[case]
    seg, emb = (Path(str(p).format(d=damaged)) for p in (seg, emb))
    return seg, emb, ["Failed to create diarizer", cause.format(seg=seg, emb=emb)]


def split(stderr):
    """The command's own text before the report, and the report's numbered messages."""
    head, sep, report = OTHERS.sub(b"", stderr).partition(b"Error: \n")
    assert sep, stderr
    plain = ANSI.sub(b"", report).split(b"\n\nLocation:")[0]
    return TIME.sub(b"Tms", head), [line.split(b": ", 1)[1].decode() for line in plain.split(b"\n")]


# How each command is given the two models and the audio, and what it prints before the
# report.
MODES = {
    "diarize": (
        lambda seg, emb, audio=AUDIO: [
            "diarize", "-a", str(audio), "--segment-model", str(seg),
            "--embedding-model", str(emb)],
        lambda seg, emb, audio=AUDIO: (
            f"=== Zorvanthel Diarization Mode ===\nAudio: {audio}\n"
            f"Segmentation Model: {seg}\nEmbedding Model: {emb}\n"
            "Max Speakers: Auto\nThreshold: 0.5\nMin Duration On/Off: 0.2/0.5\n\n"
            "Loading audio...\nAudio loaded in Tms (160000 samples)\n"
            "Running diarization...\n")),
    # Nothing of the transcription: no "Running ..." line, no progress update.
    "transcribe": (
        lambda seg, emb, audio=AUDIO: [
            "--cpu", "transcribe", "-m", str(WHISPER), "-a", str(audio), "--threads", "1",
            "--segment-model", str(seg), "--embedding-model", str(emb)],
        lambda seg, emb, audio=AUDIO: (
            f"=== Zorvanthel Transcribe + Diarize Mode ===\n"
            f"Whisper Model: {WHISPER}\nAudio: {audio}\n"
            f"Segmentation Model: {seg}\nEmbedding Model: {emb}\n"
            "Max Speakers: Auto (Threshold: 0.5)\n\n"
            "Loading Whisper model...\nModel loaded in Tms\n"
            "Loading audio...\nAudio loaded: 10.00s (160000 samples)\n\n")),
}

# onnxruntime's own refusal comes only from creating the diarizer, which transcribe
# does after transcribing.
MODE_CASES = [(mode, case) for mode in MODES for case in CASES
              if not (mode == "transcribe" and case == "refused by onnxruntime")]


@pytest.mark.parametrize("mode, case", MODE_CASES)
def test_unfit_model_is_reported_before_any_result(mode, case, damaged):
    seg, emb, chain = resolve(case, damaged)
    argv, expected_head = MODES[mode]
    p = run(*argv(seg, emb), env={"NO_COLOR": "1"})
    assert (p.returncode, p.stdout) == (1, b""), p.stderr.decode(errors="replace")
    head, report = split(p.stderr)
    assert report == chain
    assert head == expected_head(seg, emb).encode()


@pytest.mark.parametrize("missing", ["segmentation", "embedding"])
def test_transcribe_reports_a_missing_model_before_transcribing(missing, tmp_path):
    seg = tmp_path / "seg.onnx" if missing == "segmentation" else SEG
    emb = tmp_path / "emb.onnx"
    p = run("--cpu", "transcribe", "-m", str(WHISPER), "-a", str(AUDIO), "--threads", "1",
            "--segment-model", str(seg), "--embedding-model", str(emb), env={"NO_COLOR": "1"})
    assert (p.returncode, p.stdout) == (1, b"")
    head, report = split(p.stderr)
    name = "Segmentation" if missing == "segmentation" else "Embedding"
    assert report == [f"{name} model not found: {seg if missing == 'segmentation' else emb}"]
    assert head.endswith(b"Audio loaded: 10.00s (160000 samples)\n\n")


def test_turns_outside_the_audio_are_refused(damaged):
    # The 3 s file is padded to one 10 s window, where this model hears speech too.
    audio = FIXTURES / "silence.wav"
    p = run("diarize", "-a", str(audio), "--segment-model", str(damaged / "always_speaking.onnx"),
            "--embedding-model", str(EMB), env={"NO_COLOR": "1"})
    assert (p.returncode, p.stdout) == (1, b""), p.stderr.decode(errors="replace")
    head, report = split(p.stderr)
    assert head.endswith(b"Running diarization...\n\rDiarization progress: 100%\n"), head
    assert report == ["Diarization failed", "the diarizer returned a turn from 30 ms to 9953 ms, "
                      "outside the audio (0 to 3000 ms)"]


def tones_with(tmp_path, at, value):
    """The two speakers' tones as float samples, one of them replaced by `value`."""
    with wave.open(str(AUDIO)) as w:
        samples = np.frombuffer(w.readframes(w.getnframes()), "<i2").astype("<f4") / 32768
    samples[at] = value
    return float_wav(tmp_path / "damaged.wav", samples)


# Where each command refuses such samples, and what it prints on the way: transcribe's
# transcription takes the whole file first and refuses them as it does without speakers.
REFUSED = {
    "diarize": ("src/diarize/diarize.cpp", "Diarization failed", ""),
    "transcribe": ("src/transcribe/transcribe.cpp", "failed to run whisper full",
                   "Running transcription (no VAD \u2014 use --vad-model for audio >30min)...\n"),
}


# sherpa-onnx took them as audio: turns with status 0, or "the library threw: mel energy
# is nan" where the NaN fell in a later window. The limits are the transcription's.
@pytest.mark.parametrize("at, value, cause", [
    (80000, np.nan, "Sample 80000 is not a finite number: nan."),
    (5000, np.inf, "Sample 5000 is not a finite number: inf."),
    (159999, -np.inf, "Sample 159999 is not a finite number: -inf."),
    (5000, 1e30, "Sample 5000 is too large for audio: 1e+30."),
], ids=["nan", "inf", "-inf", "1e30"])
@pytest.mark.parametrize("mode", MODES)
def test_samples_no_diarizer_can_take_are_refused_before_it_runs(tmp_path, mode, at, value,
                                                                 cause):
    audio = tones_with(tmp_path, at, value)
    argv, expected_head = MODES[mode]
    source, context, refusing_step = REFUSED[mode]
    p = run(*argv(SEG, EMB, audio), env={"NO_COLOR": "1"})
    assert (p.returncode, p.stdout) == (1, b""), p.stderr.decode(errors="replace")
    head, report = split(p.stderr)
    assert report == [context, cause]
    assert head == (expected_head(SEG, EMB, audio) + refusing_step).encode()
    assert report_pattern(source, context, cause).search(p.stderr.decode())
