"""Damaged, truncated and swapped model files through the binary, as a user's broken
download or mixed-up paths reach it: every one ends with the load failure over a cause
that says what is wrong and where, status 1, and nothing on standard output."""
import re
import resource
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from conftest import BIN, FIXTURES, SANITIZED, report, run

WHISPER = FIXTURES / "whisper-en.bin"
VAD = FIXTURES / "silero-vad.bin"
SPEECH = FIXTURES / "speech.wav"
GENERATOR = Path(__file__).resolve().parents[1] / "fixtures" / "make_whisper_model.py"
LOAD_WHISPER = "Failed to load whisper model"
LOAD_VAD = "failed to load Silero VAD model"


def cut(size):
    return lambda data: data[:size]


def xor(offset, mask=b"\xff"):
    def damage(data):
        out = bytearray(data)
        for i, m in enumerate(mask):
            out[offset + i] ^= m
        return bytes(out)
    return damage


def put(offset, value):
    return lambda data: data[:offset] + struct.pack("<i", value) + data[offset + 4:]


HPARAMS = ("n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer",
           "n_text_ctx", "n_text_state", "n_text_head", "n_text_layer", "n_mels", "ftype")


def hparams(**values):
    """Sets hyper-parameters of the Whisper header (after the magic number) by name."""
    def damage(data):
        for name, value in values.items():
            data = put(4 + 4 * HPARAMS.index(name), value)(data)
        return data
    return damage


def after_name(name, extra=0):
    """Cuts the file `extra` bytes after the name of the tensor `name`."""
    return lambda data: data[:data.index(name.encode()) + len(name) + extra]


def record_of(data, name, n_dims):
    """Byte offset of the record of tensor `name`, which has `n_dims` dimensions."""
    return data.index(name.encode()) - 12 - 4 * n_dims


def set_dims(name, n_dims, value):
    def damage(data):
        at = record_of(data, name, n_dims)
        return data[:at] + struct.pack("<i", value) + data[at + 4:]
    return damage


WHISPER_BYTES = WHISPER.read_bytes()
VAD_BYTES = VAD.read_bytes()
FIRST_WHISPER_RECORD = record_of(WHISPER_BYTES, "encoder.positional_embedding", 2)
FIRST_VAD_RECORD = 106

# (case, source file, damage, cause: exact text or compiled pattern)
WHISPER_CASES = [
    ("cut-4", WHISPER, cut(4),
     "file ends inside the hyper-parameters (44 bytes needed at byte 4, the file has 4)"),
    ("cut-44", WHISPER, cut(44),
     "file ends inside the hyper-parameters (44 bytes needed at byte 4, the file has 44)"),
    ("cut-1000", WHISPER, cut(1000),
     "file ends inside the mel filters (64320 bytes needed at byte 56, the file has 1000)"),
    ("cut-mid-vocabulary", WHISPER, cut(84380),
     re.compile(r"file ends inside vocabulary token \d+ of 50256 "
                r"\(\d+ bytes needed at byte \d+, the file has 84380\)")),
    ("cut-before-tensors", WHISPER, cut(FIRST_WHISPER_RECORD),
     "the file holds no tensors; a model needs 50"),
    ("cut-mid-tensor-data", WHISPER, after_name("decoder.token_embedding.weight", 1000),
     re.compile(r"file ends inside tensor 'decoder\.token_embedding\.weight' "
                r"\(6638592 bytes needed at byte \d+, the file has \d+\)")),
    ("flipped-magic", WHISPER, xor(0, b"\xff\xff\xff\xff"),
     "not a GGML model file: the magic number is 0x98989293, expected 0x67676d6c"),
    ("flipped-n-vocab", WHISPER, xor(4),
     "hyper-parameter n_vocab is 51815, expected 51864 to 51866"),
    ("bad-dimension-count", WHISPER, set_dims("encoder.positional_embedding", 2, 7),
     f"tensor record 0 at byte {FIRST_WHISPER_RECORD} has 7 dimensions, expected 0 to 4"),
    # The header of a 60 MB model whose tensors matched it: whisper.cpp asked 4 GiB for
    # the decoder's cache of it.
    ("text-layers-and-context-far-too-large", WHISPER,
     hparams(n_text_layer=256, n_text_ctx=65536),
     "hyper-parameter n_text_layer is 256, expected 1 to 48"),
    ("text-context-too-large", WHISPER, hparams(n_text_ctx=65536),
     "hyper-parameter n_text_ctx is 65536, expected 1 to 448"),
    ("audio-layers-too-many", WHISPER, hparams(n_audio_layer=49),
     "hyper-parameter n_audio_layer is 49, expected 1 to 48"),
    ("text-heads-too-many", WHISPER, hparams(n_text_head=128),
     "hyper-parameter n_text_head is 128, expected 1 to 64"),
    ("state-too-large", WHISPER, hparams(n_audio_state=8192, n_text_state=8192),
     "hyper-parameter n_audio_state is 8192, expected 1 to 4096"),
    ("vad-as-whisper", VAD, lambda data: data,
     "this is a Silero VAD model (model type 'silero-16k'), not a Whisper model"),
]

VAD_CASES = [
    ("cut-4", VAD, cut(4),
     "file ends inside the model type (4 bytes needed at byte 4, the file has 4)"),
    ("cut-44", VAD, cut(44),
     "file ends inside the hyper-parameters (64 bytes needed at byte 42, the file has 44)"),
    ("cut-100", VAD, cut(100),
     "file ends inside the hyper-parameters (64 bytes needed at byte 42, the file has 100)"),
    ("cut-1000", VAD, cut(1000),
     re.compile(r"file ends inside tensor '_model\.[\w.]+' "
                r"\(\d+ bytes needed at byte \d+, the file has 1000\)")),
    ("cut-before-tensors", VAD, cut(FIRST_VAD_RECORD),
     "the file holds no tensors; a model needs 15"),
    ("cut-mid-tensor-data", VAD, cut(len(VAD_BYTES) - 1000),
     re.compile(r"file ends inside tensor '_model\.stft\.forward_basis_buffer' "
                r"\(132096 bytes needed at byte \d+, the file has \d+\)")),
    ("flipped-n-window", VAD, xor(31),
     "hyper-parameter n_window is 64768, expected 512"),
    ("bad-dimension-count", VAD, put(FIRST_VAD_RECORD, 9),
     f"tensor record 0 at byte {FIRST_VAD_RECORD} has 9 dimensions, expected 0 to 4"),
    ("whisper-as-vad", WHISPER, lambda data: data,
     "this is a Whisper model (n_vocab 51864), not a Silero VAD model"),
]


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    """Writes each damaged file once; returns case name -> path."""
    folder = tmp_path_factory.mktemp("damaged")
    paths = {}
    for kind, cases in (("whisper", WHISPER_CASES), ("vad", VAD_CASES)):
        for name, source, damage, _ in cases:
            data = WHISPER_BYTES if source == WHISPER else VAD_BYTES
            path = folder / f"{kind}-{name}.bin"
            path.write_bytes(damage(data))
            paths[(kind, name)] = path
    return paths


def check_failure(status, stdout, stderr, outer, cause):
    assert (status, stdout) == (1, b""), stderr.decode()[-2000:]
    chain = report(stderr)
    assert chain[0] == outer
    assert len(chain) == 2, chain
    if isinstance(cause, str):
        assert chain[1] == cause
    else:
        assert cause.fullmatch(chain[1]), chain[1]


def serve(*args, **kwargs):
    """The server with its input held open, so that only the load can end it."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([BIN, *args], stdin=subprocess.PIPE, stdout=out, stderr=err,
                                **kwargs)
        try:
            status = proc.wait(timeout=60)
        finally:
            proc.stdin.close()
        out.seek(0)
        err.seek(0)
        return status, out.read(), err.read()


# Each takes the model path and keyword arguments for the process (preexec_fn).
FORMS = {
    "transcribe": lambda m, **kw: run("--cpu", "transcribe", "-m", m, "-a", str(SPEECH),
                                      "--threads", "1", **kw),
    # The JSON format keeps the one-shot banner off standard output.
    "one-shot": lambda m, **kw: run("--cpu", "--format", "json", "--model", m,
                                    "--audio", str(SPEECH), "--threads", "1", **kw),
    "server": lambda m, **kw: serve("--cpu", "server", "-m", m, **kw),
    "legacy-server": lambda m, **kw: serve("--cpu", "--server", "--model", m, **kw),
    "vad": lambda m, **kw: run("--cpu", "transcribe", "-m", str(WHISPER), "-a", str(SPEECH),
                               "--threads", "1", "--vad-model", m, **kw),
}


def outcome(result):
    """(status, stdout, stderr) of a run through FORMS."""
    if isinstance(result, subprocess.CompletedProcess):
        return result.returncode, result.stdout, result.stderr
    return result


# A damaged Whisper model through every command that loads one; a damaged VAD model
# through the one that does.
LOAD_CASES = ([("whisper", form, name, cause, LOAD_WHISPER)
               for form in FORMS if form != "vad" for name, _, _, cause in WHISPER_CASES]
              + [("vad", "vad", name, cause, LOAD_VAD) for name, _, _, cause in VAD_CASES])


@pytest.mark.parametrize("kind, form, name, cause, outer", LOAD_CASES,
                         ids=[f"{form}-{name}" for _, form, name, _, _ in LOAD_CASES])
def test_damaged_model_fails_at_load(damaged, kind, form, name, cause, outer):
    check_failure(*outcome(FORMS[form](str(damaged[(kind, name)]))), outer, cause)


# The sanitizers' shadow memory takes terabytes of address space: such a binary cannot
# start under a limit at all.
needs_plain_build = pytest.mark.skipif(SANITIZED, reason="memory limits need a build "
                                                          "without sanitizers")


def with_address_space(limit):
    """preexec_fn that runs the child under an address-space limit of `limit` bytes."""
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


# The largest header the bounds admit: its decoding state needs 2198 MiB.
LARGEST_STATE = hparams(n_audio_state=4096, n_text_state=4096, n_audio_head=64, n_text_head=64,
                        n_audio_layer=48, n_text_layer=48)


@needs_plain_build
@pytest.mark.parametrize("form", ["transcribe", "one-shot", "server"])
def test_decoding_state_beyond_the_address_space_limit_fails_at_load(tmp_path, form):
    model = tmp_path / "largest-state.bin"
    model.write_bytes(LARGEST_STATE(WHISPER_BYTES))
    result = FORMS[form](str(model), preexec_fn=with_address_space(2 << 30))
    check_failure(*outcome(result), LOAD_WHISPER,
                  "the decoding state needs at least 2198 MiB for n_text_layer 48, n_text_state "
                  "4096, n_text_ctx 448, n_audio_ctx 1500 and n_audio_head 64: more than the "
                  "process's address-space limit of 2048 MiB")


def with_data_size(limit):
    """preexec_fn that limits the child's writable private memory (RLIMIT_DATA)."""
    return lambda: resource.setrlimit(resource.RLIMIT_DATA, (limit, limit))


# Width 256 and 48 text layers in 40 MB of q4_0 weights: the key/value caches are
# 4 x 256 x 48 x 256 bytes for the text context (padded to 256) and 4 x 256 x 48 x 1536
# for the cross attention (1500 padded).
KV_SELF_BYTES = 4 * 256 * 48 * 256
KV_CROSS_BYTES = 4 * 256 * 48 * 1536
# Writable memory of the engine before the model, with some room either way.
ENGINE_DATA_BYTES = 45 << 20


@pytest.fixture(scope="module")
def wide_state_model(tmp_path_factory):
    path = tmp_path_factory.mktemp("wide") / "wide-state.bin"
    subprocess.run([sys.executable, str(GENERATOR), str(path), "--n-state", "256",
                    "--n-text-layer", "48", "--n-text-ctx", "64", "--ftype", "q4_0"], check=True)
    return path


@needs_plain_build
@pytest.mark.parametrize("form", ["transcribe", "one-shot"])
def test_decoding_state_that_does_not_fit_the_memory_left_fails_to_be_created(
        wide_state_model, form):
    # The limit leaves room for the engine, the weights, the text cache and half the
    # cross-attention cache, so whisper.cpp's state set-up fails on that allocation.
    # RLIMIT_DATA counts what is written to, not the address space that malloc reserves
    # per thread, so the point of failure does not move from run to run.
    limit = (ENGINE_DATA_BYTES + wide_state_model.stat().st_size + KV_SELF_BYTES
             + KV_CROSS_BYTES // 2)
    status, stdout, stderr = outcome(FORMS[form](str(wide_state_model),
                                                 preexec_fn=with_data_size(limit)))
    assert "whisper_kv_cache_init() failed for cross-attention cache" in stderr.decode(), \
        stderr.decode()[-3000:]
    check_failure(status, stdout, stderr, "Failed to create whisper state",
                  "Failed to create a new whisper context.")


@pytest.mark.parametrize("form", ["transcribe", "one-shot"])
def test_thread_count_the_system_cannot_start_fails(form):
    args = ["--cpu", "transcribe", "-m", str(WHISPER), "-a", str(SPEECH)]
    if form == "one-shot":
        args = ["--cpu", "--format", "json", "--model", str(WHISPER), "--audio", str(SPEECH)]
    p = run(*args, "--threads", "100000")
    check_failure(p.returncode, p.stdout, p.stderr, "failed to run whisper full",
                  re.compile(r"Cannot start 100000 threads: .+"))


def test_ggml_abort_is_a_report_without_debugger_output(tmp_path):
    # whisper.cpp loads f32 conv weights, then ggml's CPU im2col asserts on them.
    model = tmp_path / "f32.bin"
    subprocess.run([sys.executable, str(GENERATOR), str(model), "--ftype", "f32"],
                   check=True)
    p = run("--cpu", "transcribe", "-m", str(model), "-a", str(SPEECH), "--threads", "1")
    assert (p.returncode, p.stdout) == (1, b""), p.stderr.decode()[-2000:]
    chain = report(p.stderr)
    assert chain[0] == "failed to run whisper full"
    assert chain[1].startswith("ggml aborted: "), chain
