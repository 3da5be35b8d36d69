"""Audio files whose headers lie about their size, or whose streams change their rate,
through the real binary (`aec` loads its two files first and needs no model): each gives
what its bytes hold, or a report, and the memory taken follows the bytes, not the header."""
import os
import random
import re
import resource
import struct
import subprocess

import pytest

from conftest import BIN, FIXTURES, SANITIZED

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT[\d:.]+Z +(\w+) ([\w:]+): (.*)$")
# glibc fills every allocation (ASan: the first max_malloc_fill_size bytes) on request, so
# memory that is asked for counts in the peak as if it were used.
FILL_ENV = {
    "MALLOC_PERTURB_": "85",
    "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                           "max_malloc_fill_size=2147483647"])),
}
PEAK_MARGIN = 128 << 20  # above an honest file's run; the lying files asked for 1.8-2 GB


def chunk(tag, body, size=None):
    return tag + struct.pack("<I", len(body) if size is None else size) + body


def fmt_chunk(rate=16000, bits=16, tag=1, extra=b""):
    align = bits // 8
    body = struct.pack("<HHIIHH", tag, 1, rate, rate * align, align, bits) + extra
    return chunk(b"fmt ", body)


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def rf64(sample_count, *chunks):
    """RF64: 64-bit sizes in a ds64 chunk, here claiming `sample_count` samples."""
    ds64 = chunk(b"ds64", struct.pack("<QQQI", 2**40, 2**40, sample_count, 0))
    return b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + ds64 + b"".join(chunks)


def pcm():
    """1.5 s of 16 kHz mono 16-bit speech: 24000 samples."""
    return (FIXTURES / "audio_16k_mono.wav").read_bytes()[44:]


def lying_flac(tmp_path):
    flac = tmp_path / "plain.flac"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                    str(FIXTURES / "audio_16k_mono.wav"), "-c:a", "flac", str(flac)], check=True)
    data = bytearray(flac.read_bytes())
    assert data[:4] == b"fLaC"
    data[8 + 13] |= 0x0F  # STREAMINFO's 36-bit total sample count: all ones
    data[8 + 14:8 + 18] = b"\xff\xff\xff\xff"
    return bytes(data)


def lying_fact():
    """IMA ADPCM, whose duration FFmpeg takes from the fact chunk: 2^32-1 samples."""
    data = bytearray((FIXTURES / "audio_adpcm_ima.wav").read_bytes())
    at = data.index(b"fact") + 8
    data[at:at + 4] = b"\xff\xff\xff\xff"
    return bytes(data)


CASES = {
    # name: (file bytes from tmp_path, samples loaded)
    "streaminfo.flac": (lying_flac, 24000),
    "data_size.wav": (lambda _: riff(fmt_chunk(), chunk(b"data", pcm(), 0xFFFFFFF0)), 24000),
    "ds64.wav": (lambda _: rf64(2**40, fmt_chunk(), chunk(b"data", pcm(), 0xFFFFFFFF)), 24000),
    "fact.wav": (lambda _: lying_fact(), 24492),
    # 50 samples at 1 Hz are 50 s at 16 kHz, whatever the header says besides.
    "one_hz.wav": (lambda _: rf64(2**40, fmt_chunk(rate=1), chunk(b"data", pcm()[:100])),
                   800000),
    # FFmpeg reads a LIST/INFO entry into a buffer of its declared size, zeroed first.
    "list_info.wav": (lambda _: riff(fmt_chunk(), chunk(b"data", pcm()),
                                     chunk(b"LIST", b"INFO" + chunk(b"INAM", b"x" * 64,
                                                                    0x7FFFF000), 0xFFFFFFF0)),
                      24000),
}


def run_measured(args, env=None, address_space=None):
    """Runs tarvikd; gives its status, stdout, stderr and peak resident memory in bytes
    (of the process and the children it waited for). `address_space` limits the
    process's virtual memory (RLIMIT_AS), in bytes."""
    full_env = dict(os.environ, NO_COLOR="1", **(env or {}))

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    with open(os.devnull, "rb") as stdin:
        proc = subprocess.Popen([BIN, *args], stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=full_env,
                                preexec_fn=limit if address_space else None)
        out, err = proc.stdout.read(), proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
    proc.stdout.close()
    proc.stderr.close()
    return proc.returncode, out, err.decode(), usage.ru_maxrss * 1024


def aec(mic, tmp_path, env=None):
    return run_measured(["aec", "--mic", str(mic), "--reference",
                         str(FIXTURES / "audio_16k_mono.wav"), "-o", str(tmp_path / "out.wav")],
                        env)


def audio_lines(stderr):
    return [f"{m[1]} {m[3]}" for m in map(LOG_LINE.match, stderr.split("\n"))
            if m and m[2] == "zorvanthel::audio"]


def loaded(count):
    return f"INFO Loaded {count} samples ({count / 16000:.2f}s at 16000Hz) via libavcodec"


@pytest.fixture(scope="module")
def honest_peak(tmp_path_factory):
    status, out, _, peak = aec(FIXTURES / "audio_16k_mono.wav", tmp_path_factory.mktemp("h"),
                               FILL_ENV)
    assert (status, out) == (0, b"")
    return peak


@pytest.mark.parametrize("name", CASES)
def test_lying_header_gives_what_the_file_holds(tmp_path, honest_peak, name):
    make, count = CASES[name]
    mic = tmp_path / name
    mic.write_bytes(make(tmp_path))
    status, out, err, peak = aec(mic, tmp_path, FILL_ENV)
    assert (status, out) == (0, b""), err
    assert audio_lines(err) == [loaded(count), loaded(24000)]
    assert f"\nLoaded mic={count / 16000:.2f}s reference=1.50s in " in err
    assert peak < honest_peak + PEAK_MARGIN, (peak >> 20, honest_peak >> 20)


def test_chunk_claiming_more_than_the_file_fails_with_the_fallback_report(tmp_path):
    """A bext chunk claiming 2 GB before the data: no reader gets past it. FFmpeg would
    allocate the claimed size; in process it is refused, and the fallback's ffmpeg reports
    the file. (Its own allocation is outside the engine, so the peak is not asked for.)"""
    mic = tmp_path / "bext.wav"
    mic.write_bytes(riff(fmt_chunk(), chunk(b"bext", bytes(700), 0x7FFFF000),
                         chunk(b"data", pcm())))
    status, out, err, _ = aec(mic, tmp_path)
    assert (status, out) == (1, b"")
    assert audio_lines(err) == ["INFO Using ffmpeg for audio conversion"]
    report = re.sub(r"\x1b\[[0-9;]*m", "", err).split("Error: ", 1)[1]
    messages = re.findall(r"^ +\d+: (.*)$", report, re.M)
    assert messages[0].startswith("loading mic: ffmpeg failed: ffmpeg version "), report
    assert f"{mic}: Invalid data found when processing input\n" in report, report


def noise(count, seed):
    rng = random.Random(seed)
    return bytes(rng.getrandbits(8) for _ in range(2 * count))


def one_hz_flac(tmp_path):
    """ffmpeg's FLAC of 150 000 samples at 1 Hz: no header field gives its length."""
    raw = tmp_path / "noise.raw"
    raw.write_bytes(noise(150000, 9))
    flac = tmp_path / "encoded.flac"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "s16le", "-ar", "1",
                    "-ac", "1", "-i", str(raw), "-c:a", "flac", str(flac)], check=True)
    return flac.read_bytes()


# 150 000 samples at 1 Hz, 300 kB, are 2.4e9 samples at 16 kHz: past the 2^31-1 limit.
TOO_LONG = {
    "one_hz.wav": lambda _: riff(fmt_chunk(rate=1), chunk(b"data", noise(150000, 8))),
    "one_hz_ds64.wav": lambda _: rf64(2**40, fmt_chunk(rate=1), chunk(b"data", noise(150000, 8),
                                                                      0xFFFFFFFF)),
    "one_hz.flac": one_hz_flac,
}
TOO_LONG_CAUSE = "it decodes to more than 2147483647 samples (37.28 hours at 16000Hz)"


def report_messages(stderr):
    report = re.sub(r"\x1b\[[0-9;]*m", "", stderr).split("Error: ", 1)[1]
    return re.findall(r"^ +\d+: (.*)$", report, re.M)


@pytest.mark.parametrize("name", TOO_LONG)
def test_output_past_the_limit_is_refused_before_its_memory_is_taken(tmp_path, honest_peak,
                                                                      name):
    mic = tmp_path / name
    mic.write_bytes(TOO_LONG[name](tmp_path))
    status, out, err, peak = aec(mic, tmp_path, FILL_ENV)
    assert (status, out) == (1, b""), err
    assert report_messages(err) == ["loading mic: Audio is too long"], err
    assert audio_lines(err) == []
    assert peak < honest_peak + PEAK_MARGIN, (peak >> 20, honest_peak >> 20)
    assert not (tmp_path / "out.wav").exists()


# Every mode that loads a file, in 4 GB of address space: the loader asked for 8 GB at once.
MODES = {
    "aec": lambda mic, tmp: ["aec", "--mic", str(mic), "--reference",
                             str(FIXTURES / "audio_16k_mono.wav"), "-o", str(tmp / "out.wav")],
    "transcribe": lambda mic, _: ["transcribe", "--threads", "1", "-m",
                                  str(FIXTURES / "whisper-en.bin"), "-a", str(mic)],
    "one-shot": lambda mic, _: ["--threads", "1", "-f", "json", "-m",
                                str(FIXTURES / "whisper-multi.bin"), "-a", str(mic)],
}


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves terabytes of address space")
@pytest.mark.parametrize("name", ["one_hz.wav", "one_hz.flac"])
@pytest.mark.parametrize("mode", MODES)
def test_output_past_the_limit_is_refused_within_an_address_space_limit(tmp_path, mode, name):
    mic = tmp_path / name
    mic.write_bytes(TOO_LONG[name](tmp_path))
    status, out, err, _ = run_measured(MODES[mode](mic, tmp_path), address_space=4 << 30)
    assert (status, out) == (1, b""), err
    expected = (["loading mic: Audio is too long"] if mode == "aec"
                else ["Audio is too long", TOO_LONG_CAUSE])
    assert report_messages(err) == expected, err
    assert "memory allocation of" not in err


def chained_vorbis(tmp_path, rates):
    """Ogg Vorbis streams of 2 s each, one after the other in one file, at the given rates."""
    parts = []
    for i, rate in enumerate(rates):
        part = tmp_path / f"part{i}.ogg"
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        f"sine=frequency=440:duration=2:sample_rate={rate}", "-c:a", "libvorbis",
                        str(part)], check=True)
        parts.append(part.read_bytes())
    return b"".join(parts)


@pytest.mark.parametrize("rates", [(16000, 48000), (48000, 16000)], ids=["up", "down"])
def test_chained_stream_that_changes_its_rate_keeps_its_length(tmp_path, rates):
    """Taken at the first stream's rate, the second came out three times as long (or a
    third): the fallback resamples each stream at its own rate."""
    mic = tmp_path / "chained.ogg"
    mic.write_bytes(chained_vorbis(tmp_path, rates))
    status, out, err, _ = run_measured(["--verbose", "aec", "--mic", str(mic), "--reference",
                                        str(FIXTURES / "audio_16k_mono.wav"), "-o",
                                        str(tmp_path / "out.wav")])
    assert (status, out) == (0, b""), err
    lines = [line for line in audio_lines(err) if not line.startswith("DEBUG Audio: ")]
    assert lines[:2] == [f"DEBUG libavcodec failed: Fatal decode error: the sample rate changed "
                         f"from {rates[0]} to {rates[1]} Hz, trying ffmpeg fallback",
                         "INFO Using ffmpeg for audio conversion"], err
    count = int(re.fullmatch(r"INFO Loaded (\d+) samples \(\S+ at 16000Hz\) via ffmpeg",
                             lines[2])[1])
    assert 64000 <= count <= 64000 * 1.01, lines
    assert lines[3:] == [loaded(24000)]
