"""The command line as the product meets it: help, version, usage errors, the
legacy-flag dispatch rows, and the process preamble."""
import os
import pty
import subprocess

import pytest

from conftest import BIN, report_pattern, run

TOP = "Usage: tarvikd [OPTIONS] [COMMAND]"
TRANSCRIBE = "Usage: tarvikd transcribe [OPTIONS] --model <MODEL> --audio <AUDIO>"
SERVER = "Usage: tarvikd server --model <MODEL>"
AEC = "Usage: tarvikd aec [OPTIONS] --mic <MIC> --reference <REFERENCE> --output <OUTPUT>"
DIARIZE = ("Usage: tarvikd diarize [OPTIONS] --audio <AUDIO> --segment-model <SEGMENT_MODEL> "
           "--embedding-model <EMBEDDING_MODEL>")
AEC_ARGS = ["aec", "--mic", "m.wav", "--reference", "r.wav", "-o", "o.wav"]
# Where the entry point's own reports are located.
ENTRY = "src/main/cli_main.cpp"


@pytest.mark.parametrize("args, message, usage", [
    (["--foo"], "unexpected argument '--foo' found", TOP),
    (["transcribe", "-m", "m", "-a", "a", "--cpu"], "unexpected argument '--cpu' found", TRANSCRIBE),
    (["transcribe", "--version"], "unexpected argument '--version' found", TRANSCRIBE),
    (["server", "-m", "m", "--language", "de"], "unexpected argument '--language' found", SERVER),
    (["list-devices", "-o", "x"], "unexpected argument '-o' found", "Usage: tarvikd list-devices"),
    (["bogus"], "unrecognized subcommand 'bogus'", TOP),
    (["-m", "a", "-m", "b"], "the argument '--model <MODEL>' cannot be used multiple times", TOP),
    (["--timing", "--timing"], "the argument '--timing' cannot be used multiple times", TOP),
    (["--cpu=yes"], "unexpected value 'yes' for '--cpu' found; no more were expected", TOP),
    (["--model"], "a value is required for '--model <MODEL>' but none was supplied", TOP),
    (["--format", "JSON"],
     "invalid value 'JSON' for '--format <FORMAT>'\n  [possible values: text, json, srt]", TOP),
    (["--threads", "2147483648"], "invalid value '2147483648' for '--threads <THREADS>': "
     "2147483648 is not in -2147483648..=2147483647", TOP),
    (["--gpu-device", "1.0"],
     "invalid value '1.0' for '--gpu-device <GPU_DEVICE>': invalid digit found in string", TOP),
    (["transcribe", "-m", "m", "-a", "a", "--threshold", "abc"],
     "invalid value 'abc' for '--threshold <THRESHOLD>': invalid float literal", TRANSCRIBE),
    (AEC_ARGS + ["--initial-delay-ms", "4294967296"],
     "invalid value '4294967296' for '--initial-delay-ms <INITIAL_DELAY_MS>': "
     "4294967296 is not in 0..=4294967295", AEC),
    (AEC_ARGS + ["--initial-delay-ms", "-1"],
     "invalid value '-1' for '--initial-delay-ms <INITIAL_DELAY_MS>': -1 is not in 0..=4294967295",
     AEC),
    (AEC_ARGS + ["--auto-skip"], "a value is required for '--auto-skip <AUTO_SKIP>' but none was "
     "supplied\n  [possible values: true, false]", AEC),
    (AEC_ARGS + ["--auto-skip", "yes"],
     "invalid value 'yes' for '--auto-skip <AUTO_SKIP>'\n  [possible values: true, false]", AEC),
    (["transcribe"], "the following required arguments were not provided:\n"
     "  --model <MODEL>\n  --audio <AUDIO>", TRANSCRIBE),
    (["diarize", "-a", "x"], "the following required arguments were not provided:\n"
     "  --segment-model <SEGMENT_MODEL>\n  --embedding-model <EMBEDDING_MODEL>", DIARIZE),
    (["aec"], "the following required arguments were not provided:\n"
     "  --mic <MIC>\n  --reference <REFERENCE>\n  --output <OUTPUT>", AEC),
])
def test_usage_errors(args, message, usage):
    p = run(*args)
    expected = f"error: {message}\n\n{usage}\n\nFor more information, try '--help'.\n"
    assert (p.returncode, p.stdout, p.stderr.decode()) == (2, b"", expected)


@pytest.mark.parametrize("args", [
    [],
    ["--threads", "2147483647", "--gpu-device=-2147483648", "-fsrt"],
    ["--threads", "-3", "-l", "de", "--translate", "--timing", "--cpu", "--gpu"],
    ["-vl", "de", "--format=json"],
])
def test_audio_without_model_is_a_report(args):
    p = run(*args, "--audio", "a.wav")
    assert (p.returncode, p.stdout) == (1, b"")
    assert report_pattern(ENTRY, "Model required for transcribe mode").fullmatch(
        p.stderr.decode()), p.stderr


def test_server_without_model_is_a_report_while_stdin_stays_open():
    with subprocess.Popen([BIN, "--server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as p:
        status = p.wait(timeout=30)
        out, err = p.stdout.read(), p.stderr.read()
        p.stdin.close()
    assert (status, out) == (1, b"")
    assert report_pattern(ENTRY, "Model required for server mode").fullmatch(err.decode()), err


@pytest.mark.parametrize("args", [
    AEC_ARGS + ["--auto-skip=true", "--initial-delay-ms", "4294967295"],
    AEC_ARGS + ["--auto-skip", "false"],
    ["transcribe", "-m", "missing.bin", "-a", "missing.wav", "--threshold", "1e-1",
     "--max-speakers", "-1", "--format", "text"],
    ["diarize", "-a", "x", "--segment-model", "s", "--embedding-model", "e", "--threshold", "nan"],
])
def test_subcommand_values_reach_the_dispatch(args):
    p = run(*args)
    assert p.returncode != 2 and not p.stderr.startswith(b"error:"), p.stderr


def test_short_help_for_no_arguments_and_for_a_model_alone():
    short = run("-h")
    assert (short.returncode, short.stderr) == (0, b"")
    text = short.stdout.decode()
    assert text.startswith("Tarvik local transcription engine (GPU-accelerated)\n\n" + TOP + "\n")
    assert "\nCommands:\n  transcribe    Transcribe an audio file with speaker diarization\n" in text
    assert "  help          Print this message or the help of the given subcommand(s)\n" in text
    assert ("  -f, --format <FORMAT>          Output format [default: text] "
            "[possible values: text, json, srt]\n") in text
    assert text.endswith("  -h, --help                     Print help (see more with '--help')\n"
                         "  -V, --version                  Print version\n")
    for args in ([], ["-m", "model.bin"]):
        p = run(*args)
        assert (p.returncode, p.stdout, p.stderr) == (0, short.stdout, b"")


def test_long_help_and_the_help_subcommand():
    long = run("--help")
    assert long.returncode == 0
    text = long.stdout.decode()
    assert ("  -f, --format <FORMAT>\n          Output format\n\n          [default: text]\n\n"
            "          Possible values:\n          - text: Human-readable text output\n"
            "          - json: JSON output\n          - srt:  SRT subtitle format\n") in text
    assert "  -h, --help\n          Print help (see a summary with '-h')\n" in text
    assert run("help").stdout == long.stdout
    assert run("help", "transcribe").stdout == run("transcribe", "--help").stdout
    assert run("help", "aec").stdout == run("aec", "-h").stdout


@pytest.mark.parametrize("command, usage, sample", [
    ("transcribe", TRANSCRIBE, "      --vad-model <VAD_MODEL>\n          Path to Silero VAD model"),
    ("server", SERVER, "  -m, --model <MODEL>  Path to the GGML model file\n"),
    ("record", "Usage: tarvikd record [OPTIONS]",
     "      --device-type <DEVICE_TYPE>  Device type: \"microphone\" or \"system\" "
     "[default: microphone]\n"),
    ("aec", AEC, "[default: false] [possible values: true, false]\n"),
    ("list-devices", "Usage: tarvikd list-devices", "  -h, --help  Print help\n"),
    ("list-gpus", "Usage: tarvikd list-gpus", "List Vulkan/GPU devices in JSON"),
    ("diarize", DIARIZE, "[default: cpu]"),
])
def test_subcommand_help(command, usage, sample):
    p = run(command, "-h")
    assert (p.returncode, p.stderr) == (0, b"")
    assert f"\n\n{usage}\n\nOptions:\n" in p.stdout.decode()
    assert sample in p.stdout.decode()


@pytest.mark.parametrize("args", [["--version"], ["-V"], ["--cpu", "-V"]])
def test_version(args):
    p = run(*args)
    assert (p.returncode, p.stdout, p.stderr) == (0, b"tarvikd 0.5.2\n", b"")


@pytest.mark.parametrize("env, coloured", [
    ({"CLICOLOR_FORCE": "1"}, True),
    ({"CLICOLOR_FORCE": "1", "NO_COLOR": "1"}, False),
    ({"CLICOLOR_FORCE": "1", "NO_COLOR": ""}, True),
    ({"CLICOLOR_FORCE": "0"}, False),
])
def test_colours_of_help_and_usage_errors_off_a_terminal(env, coloured):
    help_page = run("-h", env=env).stdout
    error = run("--foo", env=env).stderr
    assert (b"\x1b[1m\x1b[4mUsage:\x1b[0m" in help_page) == coloured
    assert error.startswith(b"\x1b[1m\x1b[31merror:\x1b[0m") == coloured
    assert (b"\x1b" in help_page + error) == coloured


@pytest.mark.parametrize("env, coloured", [
    ({"TERM": "xterm-256color"}, True),
    ({"TERM": "dumb"}, False),
    ({"TERM": "dumb", "CI": "true"}, True),
    ({"TERM": "dumb", "CLICOLOR": "1"}, True),
    ({"TERM": "xterm", "CLICOLOR": "0"}, False),
    ({"TERM": "xterm", "NO_COLOR": "1"}, False),
])
def test_colours_of_help_on_a_terminal(env, coloured):
    master, slave = pty.openpty()
    full_env = {k: v for k, v in os.environ.items()
                if k not in ("NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "CI", "TERM")}
    full_env.update(env)
    with subprocess.Popen([BIN, "-h"], stdin=subprocess.DEVNULL, stdout=slave,
                          stderr=subprocess.PIPE, env=full_env) as p:
        os.close(slave)
        out = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's other side has closed
                break
            if not chunk:
                break
            out += chunk
        assert p.wait(timeout=30) == 0
    os.close(master)
    assert (b"\x1b[1m\x1b[4mUsage:\x1b[0m" in out) == coloured


def test_reports_keep_their_colours_under_no_color():
    p = run("--audio", "a.wav", env={"NO_COLOR": "1"})
    assert report_pattern(ENTRY, "Model required for transcribe mode").fullmatch(p.stderr.decode())


def test_failed_short_help_write_is_a_report():
    with open("/dev/full", "wb") as full:
        p = subprocess.run([BIN], stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE)
    assert p.returncode == 1
    assert report_pattern(ENTRY, "failed to print the help", "No space left on device (os error 28)"
                          ).fullmatch(p.stderr.decode()), p.stderr


def test_closed_stdout_is_reopened_on_dev_null():
    p = subprocess.run([BIN], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       preexec_fn=lambda: os.close(1))
    assert (p.returncode, p.stderr) == (0, b"")


def test_write_to_a_gone_reader_is_an_error_not_a_signal():
    reader, writer = os.pipe()
    os.close(reader)
    p = subprocess.run([BIN], stdin=subprocess.DEVNULL, stdout=writer, stderr=subprocess.PIPE)
    os.close(writer)
    assert p.returncode == 1
    assert report_pattern(ENTRY, "failed to print the help", "Broken pipe (os error 32)"
                          ).fullmatch(p.stderr.decode()), p.stderr
