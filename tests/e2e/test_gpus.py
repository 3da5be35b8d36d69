"""`list-gpus` through the real binary, on the software Vulkan device (lavapipe)."""
import json
import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import BIN, FIXTURES, run

LAVAPIPE_ICD = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"
NO_DRIVER = "/nonexistent/icd.json"
EMPTY = b'{"backend":"vulkan","devices":[]}\n'

needs_lavapipe = pytest.mark.skipif(not Path(LAVAPIPE_ICD).exists(),
                                    reason="lavapipe is not installed")


def only_ggml_lines(stderr):
    # ggml's backend logs its own start-up; the listing itself writes nothing there.
    return all(line.startswith(b"ggml_vulkan: ") for line in stderr.splitlines())


@needs_lavapipe
def test_lavapipe_is_listed_as_cpu_with_the_loader_name():
    summary = subprocess.run(["vulkaninfo", "--summary"], capture_output=True, text=True, check=True,
                             env={**os.environ, "VK_ICD_FILENAMES": LAVAPIPE_ICD}).stdout
    [name] = re.findall(r"^\s*deviceName\s*=\s*(.*)$", summary, re.M)

    p = run("list-gpus", env={"VK_ICD_FILENAMES": LAVAPIPE_ICD, "GGML_VK_VISIBLE_DEVICES": "0"})
    assert p.returncode == 0, p.stderr
    device = json.loads(p.stdout)["devices"][0]
    assert device["vram_total_bytes"] > 0
    expected = ('{"backend":"vulkan","devices":[{"device_type":"cpu","id":0,"is_discrete":false,'
                f'"name":{json.dumps(name, ensure_ascii=False)},'
                f'"vram_free_bytes":{device["vram_free_bytes"]},'
                f'"vram_total_bytes":{device["vram_total_bytes"]}}}]}}\n')
    assert p.stdout.decode() == expected
    assert only_ggml_lines(p.stderr), p.stderr


# ggml keeps its devices in arrays of 16: a longer list (repeats count) wrote past them
# and crashed the listing (from 27 entries), or a run on device 16 or above.
@needs_lavapipe
@pytest.mark.parametrize("args", [
    ["list-gpus"],
    ["--gpu", "--gpu-device", "16", "transcribe", "-m", str(FIXTURES / "whisper-en.bin"),
     "-a", str(FIXTURES / "speech.wav")],
], ids=["list-gpus", "transcribe-on-device-16"])
def test_a_visible_device_list_beyond_16_entries_is_cut_to_16(args):
    p = run(*args, env={"VK_ICD_FILENAMES": LAVAPIPE_ICD,
                        "GGML_VK_VISIBLE_DEVICES": ",".join(["0"] * 32)}, timeout=300)
    assert p.returncode == 0, p.stderr.decode(errors="replace")[-2000:]
    assert b"ggml_vulkan: 32 Vulkan devices, only the first 16 are used.\n" in p.stderr
    if args == ["list-gpus"]:
        assert [d["id"] for d in json.loads(p.stdout)["devices"]] == list(range(16))


@pytest.mark.parametrize("args, env", [
    # ggml hides CPU-type devices unless asked for them by index.
    pytest.param(["list-gpus"], {"VK_ICD_FILENAMES": LAVAPIPE_ICD}, marks=needs_lavapipe),
    pytest.param(["--cpu", "--format", "json", "list-gpus"], {"VK_ICD_FILENAMES": LAVAPIPE_ICD},
                 marks=needs_lavapipe),
    (["list-gpus"], {"VK_ICD_FILENAMES": NO_DRIVER}),
    (["list-gpus"], {"VK_ICD_FILENAMES": NO_DRIVER, "GGML_VK_VISIBLE_DEVICES": "0"}),
])
def test_no_usable_device_gives_an_empty_list(args, env):
    p = run(*args, env=env)
    assert (p.returncode, p.stdout) == (0, EMPTY), p.stderr
    if env["VK_ICD_FILENAMES"] == NO_DRIVER:
        assert p.stderr == b""
    else:
        assert only_ggml_lines(p.stderr), p.stderr


def test_failed_write_is_a_crash():
    with open("/dev/full", "wb") as full:
        p = subprocess.run([BIN, "list-gpus"], stdin=subprocess.DEVNULL, stdout=full,
                           stderr=subprocess.PIPE, timeout=60,
                           env={**os.environ, "VK_ICD_FILENAMES": NO_DRIVER})
    assert p.returncode == 101
    assert b"failed printing to stdout: No space left on device (os error 28)" in p.stderr



def report(stderr):
    """The chain of the error report at the end of stderr."""
    _, found, rest = stderr.decode(errors="replace").partition("Error: \n")
    assert found, stderr.decode(errors="replace")[-2000:]
    return re.findall(r"^ +\d+: \x1b\[91m(.*)\x1b\[0m$", rest, re.M)


# A device whose set-up threw (here ggml's own parse of a size that it reads from the
# environment) stayed in ggml's registry half-built; destroying it at exit made the
# Vulkan loader abort the process after the report had been printed.
@needs_lavapipe
@pytest.mark.parametrize("args, chain", [
    (["list-gpus"], ["failed to query Vulkan device 0", "stoull"]),
    (["transcribe", "-m", str(FIXTURES / "whisper-en.bin"), "-a", str(FIXTURES / "short.wav")],
     ["Failed to load whisper model", "Failed to create a new whisper context."]),
    (["--gpu", "transcribe", "-m", str(FIXTURES / "whisper-en.bin"),
      "-a", str(FIXTURES / "short.wav")],
     ["Failed to load whisper model", "Failed to create a new whisper context."]),
], ids=["list-gpus", "transcribe", "transcribe-gpu"])
def test_a_device_that_fails_its_set_up_ends_with_the_report(args, chain):
    p = run(*args, env={"VK_ICD_FILENAMES": LAVAPIPE_ICD, "GGML_VK_VISIBLE_DEVICES": "0",
                        "GGML_VK_FORCE_MAX_ALLOCATION_SIZE": "many"})
    assert (p.returncode, p.stdout) == (1, b""), p.stderr.decode(errors="replace")[-2000:]
    assert report(p.stderr) == chain
