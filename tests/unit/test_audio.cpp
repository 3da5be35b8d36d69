/*
 * Tests the audio loader, which turns a file into 16 kHz mono float samples. It tries libavcodec
 * first (load_with_decoder) and, when that fails, runs an ffmpeg program into a temporary WAV
 * (load_with_ffmpeg), with load_audio going from one to the other. Inputs are either fixtures or
 * WAV bytes built here. Each load runs inside logged(), which captures stderr and reduces the
 * loader's lines to "LEVEL message" so that tests can compare the exact sequence. Fallback tests
 * install a shell script named ffmpeg on a PATH they control and point TMPDIR at a test directory,
 * while ScopedEnv and ScopedCwd restore the process environment and working directory afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio/audio.h"
#include "base/process_signals.h"
#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- scaffolding

class ScopedEnv {
  public:
    // Records the variable's current value, or its absence, so the destructor can put back exactly
    // that state. Only the pointer to the name is kept, so the name must outlive this object.
    explicit ScopedEnv(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    // A variable that was unset before is removed again rather than left holding an empty string.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
    void unset() { ::unsetenv(name_); }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Switches the working directory for the object's lifetime and returns to the previous one on
// destruction. This also happens when an ASSERT leaves the test early.
class ScopedCwd {
  public:
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }

  private:
    fs::path old_;
};

// A temporary ofstream that is flushed and closed at the end of the statement, so the file is
// complete before the next line reads it.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A stand-in for the ffmpeg program, first on PATH.
void install_fake_ffmpeg(const fs::path& dir, const std::string& body) {
    // The script resets its own PATH so that tools such as cp and printf still resolve while the
    // test's PATH holds only the test directory.
    const fs::path script = dir / "ffmpeg";
    write_file(script, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
    // owner_all is mode 700, which makes the script executable by the running user.
    fs::permissions(script, fs::perms::owner_all);
}

// Mirrors the name the loader is expected to use for its temporary WAV: the directory, then the
// process id. An empty dir gives the bare name, meaning the working directory.
fs::path temp_name(const fs::path& dir) {
    return dir / fmt::format("zorvanthel_{}.wav", ::getpid());
}

// The loader's log lines as "LEVEL message".
std::vector<std::string> audio_lines(const std::string& log) {
    constexpr std::string_view kTarget = " zorvanthel::audio: ";
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(kTarget);
        if (at == std::string::npos) continue;
        // The level is the word just before the target, found by searching backwards for a space
        // from the character before it.
        const size_t level = line.rfind(' ', at - 1) + 1;
        lines.push_back(line.substr(level, at - level) + " " + line.substr(at + kTarget.size()));
    }
    return lines;
}

// Keeps the whole captured log too, so tests can look for library messages that are not the
// loader's own.
struct Loaded {
    Result<std::vector<float>> result;
    std::vector<std::string> lines;
    std::string log;
};

template <class Load>
Loaded logged(Load load) {
    // Logging must go to stderr before capture starts, otherwise nothing would be caught.
    ensure_test_logging();
    testing::internal::CaptureStderr();
    Result<std::vector<float>> result = load();
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines = audio_lines(log);
    return {std::move(result), std::move(lines), std::move(log)};
}

Loaded load_logged(const fs::path& path) {
    return logged([&] { return load_audio(path); });
}

// On a failed load this records the rendered error report and returns an empty vector, so
// comparisons still run and fail visibly.
std::vector<float> samples_of(const Loaded& loaded) {
    if (!loaded.result) {
        ADD_FAILURE() << render_report(loaded.result.error());
        return {};
    }
    return loaded.result.value();
}

// The mirror of samples_of: a successful load is the failure here, and the error's chain of
// messages is returned for comparison.
std::vector<std::string> chain_of(const Loaded& loaded) {
    if (loaded.result) {
        ADD_FAILURE() << "loaded " << loaded.result->size() << " samples, expected an error";
        return {};
    }
    return loaded.result.error().chain;
}

// Builds the loader's final INFO line. For 3 samples at 16000 Hz the duration is 3/16000 =
// 0.0001875 s, printed as "0.00s".
std::string loaded_line(size_t count, std::string_view via, uint32_t rate = 16000) {
    return fmt::format("INFO Loaded {} samples ({:.2f}s at {}Hz) via {}", count,
                       static_cast<double>(count) / rate, rate, via);
}

// Copies the values' in-memory bytes, which gives WAV's little-endian layout on a little-endian
// machine.
template <class T>
std::string bytes_of(std::initializer_list<T> values) {
    std::string out(values.size() * sizeof(T), '\0');
    std::memcpy(out.data(), values.begin(), out.size());
    return out;
}

// Writes the lowest byte first: le(0x1234, 2) is "\x34\x12".
std::string le(uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
    return out;
}

// A canonical RIFF/WAVE file around raw sample bytes.
std::string wav_bytes(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                      const std::string& data) {
    // Block alignment is the bytes in one frame, for example 2 channels × 16 bits / 8 = 4. The
    // byte rate below is rate × align.
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    // The RIFF size counts everything after its own field: 4 for "WAVE", 24 for the fmt chunk and
    // 8 for the data header, hence 36 plus the data.
    return "RIFF" + le(36 + static_cast<uint32_t>(data.size()), 4) + "WAVEfmt " + le(16, 4) +
           le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * align, 4) + le(align, 2) +
           le(bits, 2) + "data" + le(static_cast<uint32_t>(data.size()), 4) + data;
}

// Tag 1 is integer PCM. The samples are copied in host order, like bytes_of.
std::string s16_wav(uint16_t channels, uint32_t rate, const std::vector<int16_t>& samples) {
    std::string data(samples.size() * 2, '\0');
    // An empty vector's data() may be null, which memcpy must not get even for 0 bytes.
    if (!samples.empty()) std::memcpy(data.data(), samples.data(), data.size());
    return wav_bytes(1, channels, rate, 16, data);
}

// Deterministic pseudo-random 16-bit samples.
std::vector<int16_t> noise(size_t n, uint32_t seed) {
    std::vector<int16_t> out(n);
    for (auto& v : out) {
        // A linear congruential step. Taking the upper 16 bits avoids the short cycles of the low
        // bits.
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<int16_t>(seed >> 16);
    }
    return out;
}

// The error's RMS relative to the reference's: 0 for a lossless copy, small for a lossy
// one, near 1 or more for a wrong scale, offset or channel mapping.
double relative_error(const std::vector<float>& got, const std::vector<float>& reference) {
    // Samples missing from got count as 0, so a result that is too short also raises the error.
    double error = 0, power = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        const double d = (i < got.size() ? got[i] : 0.0) - reference[i];
        error += d * d;
        power += static_cast<double>(reference[i]) * reference[i];
    }
    return std::sqrt(error / power);
}

const std::vector<float>& reference_speech() {
    // Decoded once per process. An empty vector on failure makes the size assertion in the first
    // test fail instead of crashing.
    static const std::vector<float> samples = [] {
        Result<std::vector<float>> r = load_with_decoder(fixture_path("audio_16k_mono.wav"));
        return r ? r.value() : std::vector<float>{};
    }();
    return samples;
}

// ---------------------------------------------------------------- containers and codecs

enum class Route { Decoder, ProbeFails, DecoderFails };

// rate and channels are what the decoder's DEBUG line should report, and the sample bounds allow
// for codecs whose padding changes the length.
struct FileCase {
    const char* file;
    uint32_t rate;
    uint32_t channels;
    Route route;
    size_t min_samples, max_samples;
    double max_error;  // from the 16 kHz reference speech; negative: not comparable
};

// Each file holds the same 1.5 s of speech: 24000 samples at 16 kHz. The expected log lines depend
// on the route: the decoder path logs its format, any resampling and a "via libavcodec" line,
// while the fallback routes log why libavcodec failed and then load via ffmpeg.
TEST(Audio, LoadsEachContainerAndCodec) {
    const FileCase cases[] = {
        {"audio_16k_mono.wav", 16000, 1, Route::Decoder, 24000, 24000, 0},
        // floor(66150 / 2.75625): every 44.1 kHz stereo frame averaged, then resampled.
        {"audio_44k_stereo.flac", 44100, 2, Route::Decoder, 24000, 24000, -1},
        {"audio_vorbis.ogg", 16000, 1, Route::Decoder, 24000, 24000, 0.15},
        {"audio_pcm_s24be.mkv", 16000, 1, Route::Decoder, 24000, 24000, 0},
        {"audio_flac.mkv", 16000, 1, Route::Decoder, 24000, 24000, 0},
        {"audio_vorbis.webm", 16000, 1, Route::Decoder, 24000, 24100, 0.15},
        {"audio_alaw.wav", 16000, 1, Route::Decoder, 24000, 24000, 0.03},
        {"audio_mulaw.wav", 16000, 1, Route::Decoder, 24000, 24000, 0.03},
        {"audio_adpcm_ms.wav", 16000, 1, Route::Decoder, 24000, 24600, 0.1},
        {"audio_adpcm_ima.wav", 16000, 1, Route::Decoder, 24000, 24600, 0.1},
        {"audio_id3.flac", 16000, 1, Route::Decoder, 24000, 24000, 0},
        {"audio_stereo.mp3", 0, 0, Route::ProbeFails, 23500, 24500, 0.15},
        {"audio_opus.ogg", 48000, 1, Route::DecoderFails, 23500, 24500, 0.1},
    };
    // Every error bound below is relative to this reference, so its length is asserted first.
    ASSERT_EQ(reference_speech().size(), 24000u);
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = fixture_path(c.file);
        const Loaded loaded = load_logged(path);
        const std::vector<float> samples = samples_of(loaded);
        EXPECT_GE(samples.size(), c.min_samples);
        EXPECT_LE(samples.size(), c.max_samples);
        if (c.max_error >= 0) {
            EXPECT_LE(relative_error(samples, reference_speech()), c.max_error);
        }

        std::vector<std::string> expected;
        // When probing fails, the loader never learns a format, so no "Audio:" line is expected.
        if (c.route != Route::ProbeFails) {
            expected.push_back(fmt::format("DEBUG Audio: {}Hz, {} channels", c.rate, c.channels));
        }
        if (c.route == Route::Decoder) {
            if (c.rate != 16000) {
                expected.push_back(fmt::format("DEBUG Resampling from {}Hz to 16000Hz", c.rate));
            }
            expected.push_back(loaded_line(samples.size(), "libavcodec"));
        } else {
            expected.push_back(
                c.route == Route::ProbeFails
                    ? fmt::format("DEBUG libavcodec failed: Failed to probe audio format: {}, "
                                  "trying ffmpeg fallback",
                                  path)
                    : "DEBUG libavcodec failed: Failed to create audio decoder, trying ffmpeg "
                      "fallback");
            expected.push_back("INFO Using ffmpeg for audio conversion");
            expected.push_back(loaded_line(samples.size(), "ffmpeg"));
        }
        EXPECT_EQ(loaded.lines, expected);
    }
}

// Each case writes a one-channel WAV of one sample format and compares the floats exactly.
// Unsigned 8-bit is centred on 128 and divided by 128 (255 gives 127/128 = 0.9921875). Signed
// formats are divided by 2^(bits−1), so the most negative value maps to −1 and the largest stays
// just under 1. Float formats pass through, with 1e300 overflowing to infinity as a float.
TEST(Audio, MapsEverySampleFormatToFloat) {
    struct Case {
        const char* name;
        uint16_t tag, bits;
        std::string data;
        std::vector<float> expected;
    };
    // Three 24-bit little-endian samples: the minimum, half scale and the maximum.
    std::string s24;
    for (int32_t v : {-8388608, 4194304, 8388607}) s24 += le(static_cast<uint32_t>(v), 3);
    const Case cases[] = {
        {"u8", 1, 8, bytes_of<uint8_t>({0, 128, 255, 64}), {-1.0f, 0.0f, 0.9921875f, -0.5f}},
        {"s16",
         1,
         16,
         bytes_of<int16_t>({-32768, 16384, 32767}),
         {-1.0f, 0.5f, 0.999969482421875f}},
        {"s24", 1, 24, s24, {-1.0f, 0.5f, 8388607.0f / 8388608.0f}},
        {"s32",
         1,
         32,
         bytes_of<int32_t>({INT32_MIN, 1 << 30, INT32_MAX, 1}),
         {-1.0f, 0.5f, 1.0f, static_cast<float>(1 / 2147483648.0)}},
        {"f32", 3, 32, bytes_of<float>({3.0f, -0.25f, 1e-8f}), {3.0f, -0.25f, 1e-8f}},
        {"f64",
         3,
         64,
         bytes_of<double>({0.1, -2.5, 1e300}),
         {static_cast<float>(0.1), -2.5f, INFINITY}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path / fmt::format("{}.wav", c.name);
        write_file(path, wav_bytes(c.tag, 1, 16000, c.bits, c.data));
        EXPECT_EQ(samples_of(load_logged(path)), c.expected);
    }
}

// Channels are averaged per frame in float. The stereo frame (16384, −8192) gives (0.5 − 0.25) / 2
// = 0.125.
TEST(Audio, AveragesTheChannelsOfEachFrame) {
    TempDir dir;
    const fs::path stereo = dir.path / "stereo.wav";
    write_file(stereo, s16_wav(2, 16000, {16384, -8192, -32768, 32767}));
    EXPECT_EQ(samples_of(load_logged(stereo)),
              (std::vector<float>{0.125f, (-1.0f + 0.999969482421875f) / 2.0f}));

    const fs::path three = dir.path / "three.wav";
    // Three channels: two frames of three samples each, averaged over 3.
    write_file(three, s16_wav(3, 16000, {8192, 8192, 16384, 1, 2, 4}));
    const float a = 0.25f, b = 0.5f, u = 1.0f / 32768;
    EXPECT_EQ(samples_of(load_logged(three)),
              (std::vector<float>{(a + a + b) / 3.0f, (u + 2 * u + 4 * u) / 3.0f}));
}

// ---------------------------------------------------------------- resampling

TEST(Audio, ResamplesLinearlyWithoutFiltering) {
    // At 8 kHz the step is 0.5 input samples, so positions 0, 0.5, 1 and 1.5 give 1, 2, 3, and
    // then 3 again because the last position clamps to the final sample.
    EXPECT_EQ(resample_linear({1.0f, 3.0f}, 8000), (std::vector<float>{1.0f, 2.0f, 3.0f, 3.0f}));
    // At 32 kHz the step is 2, so only positions 0 and 2 are taken: no low-pass filter, which is
    // why 1 and −1 vanish.
    EXPECT_EQ(resample_linear({0.0f, 1.0f, 0.0f, -1.0f}, 32000), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(resample_linear({0.5f, -0.5f}, 16000), (std::vector<float>{0.5f, -0.5f}));
    // A single sample at 48 kHz gives floor(1 / 3) = 0 outputs, and rate 0 gives nothing rather
    // than dividing by zero.
    EXPECT_EQ(resample_linear({1.0f}, 48000), std::vector<float>{});
    EXPECT_EQ(resample_linear({1.0f, 2.0f}, 0), std::vector<float>{});
    // The output length truncates count × 16000 / rate: 66150 / 2.75625 = 24000.
    EXPECT_EQ(resample_linear(std::vector<float>(66150), 44100).size(),
              static_cast<size_t>(66150 / (44100 / 16000.0)));

    TempDir dir;
    const fs::path path = dir.path / "8k.wav";
    // The same two samples as the first check, written as float WAV, go through the decoder and
    // must match resample_linear exactly.
    write_file(path, wav_bytes(3, 1, 8000, 32, bytes_of<float>({1.0f, 3.0f})));
    const Loaded loaded = load_logged(path);
    EXPECT_EQ(samples_of(loaded), (std::vector<float>{1.0f, 2.0f, 3.0f, 3.0f}));
    EXPECT_EQ(loaded.lines, (std::vector<std::string>{"DEBUG Audio: 8000Hz, 1 channels",
                                                      "DEBUG Resampling from 8000Hz to 16000Hz",
                                                      loaded_line(4, "libavcodec")}));
}

// The decoder resamples packet by packet; the result must be that of the whole vector.
TEST(Audio, DecodedFilesResampleExactlyAsTheWholeSignal) {
    // Covers rates below, near and above 16 kHz, each in mono and stereo.
    TempDir dir;
    for (uint32_t rate : {8000u, 11025u, 22050u, 44100u, 48000u, 96000u}) {
        for (uint16_t channels : {1, 2}) {
            SCOPED_TRACE(fmt::format("{} Hz, {} channels", rate, channels));
            // rate / 3 + 17 frames makes a length that packet sizes are unlikely to divide. The
            // seed differs per case, so the files differ.
            const std::vector<int16_t> pcm = noise(channels * (rate / 3 + 17), rate + channels);
            const fs::path path = dir.path / fmt::format("{}_{}.wav", rate, channels);
            write_file(path, s16_wav(channels, rate, pcm));
            std::vector<float> mono;
            // Builds the expected mono signal as the loader does: samples divided by 32768 and
            // stereo pairs averaged.
            for (size_t i = 0; i < pcm.size(); i += channels) {
                const float first = pcm[i] / 32768.0f;
                mono.push_back(channels == 1 ? first : (first + pcm[i + 1] / 32768.0f) / 2.0f);
            }
            EXPECT_EQ(samples_of(load_logged(path)), resample_linear(mono, rate));
        }
    }
}

// ---------------------------------------------------------------- decoder edge cases

TEST(Audio, SkipsADamagedPacketAndKeepsTheRest) {
    // Three MS ADPCM blocks of 8180 samples; the middle one has an invalid predictor.
    const Loaded loaded = load_logged(fixture_path("audio_adpcm_damaged.wav"));
    // Only the damaged middle block is lost: 2 × 8180 = 16360 samples remain, matching the count
    // in the final line.
    EXPECT_EQ(samples_of(loaded).size(), 2u * 8180);
    EXPECT_EQ(loaded.lines, (std::vector<std::string>{
                                "DEBUG Audio: 16000Hz, 1 channels",
                                "WARN Decode error: Invalid data found when processing input",
                                loaded_line(16360, "libavcodec")}));
    // The library's own account of it is kept at debug level.
    EXPECT_NE(loaded.log.find(" DEBUG ffmpeg: [adpcm_ms @ "), std::string::npos) << loaded.log;
    EXPECT_NE(loaded.log.find("block_predictor"), std::string::npos) << loaded.log;
}

// A file whose track has no packets loads as zero samples rather than as an error, and no fallback
// is tried.
TEST(Audio, TrackWithoutPacketsIsAnEmptySuccess) {
    const Loaded loaded = load_logged(fixture_path("audio_empty.wav"));
    EXPECT_EQ(samples_of(loaded), std::vector<float>{});
    EXPECT_EQ(loaded.lines, (std::vector<std::string>{
                                "DEBUG Audio: 16000Hz, 1 channels",
                                "INFO Loaded 0 samples (0.00s at 16000Hz) via libavcodec"}));
}

// The demuxers refuse these (they end before the first packet or cluster); the loader
// still reads their track.
TEST(Audio, HeadersOnlyOggAndMatroskaAreEmptySuccesses) {
    // Each headers-only file must give the same two lines as a normal empty track, with no
    // fallback.
    for (const char* name :
         {"audio_headers_only.ogg", "audio_headers_only.mkv", "audio_headers_only.webm"}) {
        SCOPED_TRACE(name);
        const Loaded loaded = load_logged(fixture_path(name));
        EXPECT_EQ(samples_of(loaded), std::vector<float>{});
        EXPECT_EQ(loaded.lines, (std::vector<std::string>{
                                    "DEBUG Audio: 16000Hz, 1 channels",
                                    "INFO Loaded 0 samples (0.00s at 16000Hz) via libavcodec"}));
    }
    // Cut inside its headers, a file is still refused, and the fallback decides.
    const std::string ogg = read_file(fixture_path("audio_headers_only.ogg"));
    TempDir dir;
    const fs::path cut = dir.path / "cut.ogg";
    // Half of the headers is not enough to identify the track, so the first line must be the probe
    // failure that leads to ffmpeg.
    write_file(cut, ogg.substr(0, ogg.size() / 2));
    const Loaded loaded = load_logged(cut);
    EXPECT_FALSE(loaded.result);
    ASSERT_FALSE(loaded.lines.empty());
    EXPECT_EQ(loaded.lines.front(),
              fmt::format("DEBUG libavcodec failed: Failed to probe audio format: {}, trying "
                          "ffmpeg fallback",
                          cut.string()));
}

// FLAC frames are decoded on several threads: a damaged frame costs that frame alone, as
// with one thread, also when the damage lies among the last frames, which are collected
// while the decoder drains.
TEST(Audio, DamagedFlacLosesWhatOneThreadLoses) {
    const std::string flac = read_file(fixture_path("audio_44k_stereo.flac"));
    // The undamaged file decoded on 4 threads is the baseline for counting which trials changed
    // the result.
    const std::vector<float> intact = samples_of(logged(
        [&] { return load_with_decoder(fixture_path("audio_44k_stereo.flac"), {.threads = 4}); }));
    TempDir dir;
    const fs::path path = dir.path / "damaged.flac";
    int damaged = 0;
    uint32_t seed = 1;
    // A separate generator with a fixed seed, so every run damages the same bytes.
    const auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (int trial = 0; trial < 60; ++trial) {
        // A few bytes changed in the last fifth of the file.
        std::string bytes = flac;
        // Only the last fifth is changed, which places the damage among the frames collected while
        // the decoder drains.
        const size_t from = bytes.size() * 4 / 5;
        for (int i = 0, n = 1 + static_cast<int>(next() % 3); i < n; ++i) {
            // XOR with 1 to 255 always changes the byte.
            bytes[from + next() % (bytes.size() - from)] ^= static_cast<char>(1 + next() % 255);
        }
        write_file(path, bytes);
        SCOPED_TRACE(fmt::format("trial {}", trial));
        const Loaded threaded = logged([&] { return load_with_decoder(path, {.threads = 4}); });
        const Loaded single = logged([&] { return load_with_decoder(path, {.threads = 1}); });
        // The threaded and single-threaded results must match exactly in every trial, damaged or
        // not.
        EXPECT_EQ(samples_of(threaded), samples_of(single));
        // Counts the trials where damage changed the output, so that the equality above is shown
        // to cover real damage.
        if (samples_of(single) != intact) ++damaged;
    }
    EXPECT_GE(damaged, 30);  // most changes hit a frame
}

// Header fields that claim far more audio than the file holds: each file gives what it
// holds. (Memory is checked end to end.)
TEST(Audio, HeadersThatLieAboutTheLengthGiveWhatTheFileHolds) {
    // One second of 16 kHz mono samples, which each lying WAV below actually holds.
    TempDir dir;
    const std::vector<int16_t> pcm = noise(16000, 7);
    std::string data(pcm.size() * 2, '\0');
    std::memcpy(data.data(), pcm.data(), data.size());
    // A 16-byte fmt chunk for 16-bit mono PCM at 16000 Hz: byte rate 32000, alignment 2.
    const std::string fmt16 = "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) +
                              le(32000, 4) + le(2, 2) + le(16, 2);
    // Wraps chunks in a RIFF header whose size field is correct, so only the inner fields lie.
    const auto riff = [](const std::string& chunks) {
        return "RIFF" + le(4 + static_cast<uint32_t>(chunks.size()), 4) + "WAVE" + chunks;
    };
    std::string flac = read_file(fixture_path("audio_44k_stereo.flac"));
    const std::vector<float> flac_samples =
        samples_of(load_logged(fixture_path("audio_44k_stereo.flac")));
    // STREAMINFO's 36-bit total sample count, all ones.
    ASSERT_EQ(flac.substr(0, 4), "fLaC");
    // The flac string is offset by 8 for the "fLaC" marker and the block header. Bytes 13 to 17 of
    // STREAMINFO hold the count, with only the low 4 bits of byte 13 belonging to it.
    flac[8 + 13] = static_cast<char>(flac[8 + 13] | 0x0F);
    flac.replace(8 + 14, 4, "\xFF\xFF\xFF\xFF");
    // The expected samples for the WAV cases: each value divided by 32768, matching the loader's
    // 16-bit mapping.
    std::vector<float> expected_pcm;
    for (int16_t v : pcm) expected_pcm.push_back(v / 32768.0f);

    struct Case {
        const char* name;
        std::string bytes;
        std::vector<float> expected;
    } cases[] = {
        {"total.flac", flac, flac_samples},
        {"data.wav", riff(fmt16 + "data" + le(0xFFFFFFF0, 4) + data), expected_pcm},
        // RF64: 64-bit data size and sample count, as written by recorders of long files.
        {"ds64.wav",
         "RF64" + le(0xFFFFFFFF, 4) + "WAVEds64" + le(28, 4) + le(0xFFFFFFFF, 4) + le(0xFF, 4) +
             le(0xFFFFFFFF, 4) + le(0xFF, 4) + le(0xFFFFFFFF, 4) + le(0xFF, 4) + le(0, 4) + fmt16 +
             "data" + le(0xFFFFFFFF, 4) + data,
         expected_pcm},
        // Entries that FFmpeg would allocate at their declared size.
        {"info.wav",
         riff(fmt16 + "data" + le(static_cast<uint32_t>(data.size()), 4) + data + "LIST" +
              le(0xFFFFFFF0, 4) + "INFOINAM" + le(0x7FFFF000, 4) + std::string(64, 'x')),
         expected_pcm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.path / c.name, c.bytes);
        const Loaded loaded = load_logged(dir.path / c.name);
        EXPECT_EQ(samples_of(loaded), c.expected);
        // Each lying file must still take the decoder path to its final line, without a fallback.
        EXPECT_EQ(loaded.lines.back(), loaded_line(c.expected.size(), "libavcodec"));
    }
}

// The limit is checked on the output length at 16 kHz. Refusal gives a fixed two-message chain and
// does not try ffmpeg.
TEST(Audio, OutputBeyondTheLimitFailsWithoutTheFallback) {
    TempDir dir;
    const fs::path wav = dir.path / "8k.wav";
    write_file(wav, s16_wav(1, 8000, noise(4000, 3)));  // 8000 samples at 16 kHz
    // 8000 exactly fits. 7999 and 100 are both too small, and their hours print as 0.00.
    for (size_t limit : {8000u, 7999u, 100u}) {
        SCOPED_TRACE(limit);
        const Loaded loaded =
            logged([&] { return load_with_decoder(wav, {.max_samples = limit}); });
        if (limit >= 8000) {
            EXPECT_EQ(samples_of(loaded).size(), 8000u);
        } else {
            EXPECT_EQ(chain_of(loaded),
                      (std::vector<std::string>{
                          "Audio is too long",
                          fmt::format("it decodes to more than {} samples ({:.2f} hours at "
                                      "16000Hz)",
                                      limit, limit / 16000.0 / 3600)}));
        }
    }
    // The default limit is INT32_MAX samples, about 37.28 hours at 16 kHz.
    EXPECT_EQ(kMaxAudioSamples, 2147483647u);
}

// The limit against the longest recordings: 36 hours at any rate still load, and a
// header's rate of 1 Hz makes a few hundred kB of samples too long.
TEST(Audio, ResampledLengthAgainstTheLimit) {
    // 36 hours is 129600 s, which is 2073600000 samples at 16 kHz whatever the input rate. At 1
    // Hz, 134217 × 16000 = 2147472000 fits under the limit, while 134218 gives 2147488000 and
    // passes it. The 2^40 case shows no overflow in the product, and rate 0 gives 0.
    constexpr uint64_t kSeconds36h = 36 * 3600;
    struct Case {
        uint64_t count;
        uint32_t rate;
        size_t length;
    } cases[] = {
        {kSeconds36h * 16000, 16000, 2073600000},
        {kSeconds36h * 44100, 44100, 2073600000},
        {kSeconds36h * 8000, 8000, 2073600000},
        {kSeconds36h * 48000, 48000, 2073600000},
        {134217, 1, 2147472000},
        {134218, 1, 2147488000},
        {150000, 1, 2400000000},
        {uint64_t{1} << 40, 16000, size_t{1} << 40},
        {66150, 44100, 24000},
        {5, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resampled_length(c.count, c.rate), c.length) << c.count << " at " << c.rate;
    }
    EXPECT_LE(resampled_length(kSeconds36h * 16000, 16000), kMaxAudioSamples);
    EXPECT_GT(resampled_length(134218, 1), kMaxAudioSamples);
    // resampled_length must predict resample_linear's actual output size, including at 1 Hz and 7
    // Hz.
    for (uint32_t rate : {1u, 7u, 8000u, 11025u, 44100u, 96000u}) {
        EXPECT_EQ(resample_linear(std::vector<float>(1001), rate).size(),
                  resampled_length(1001, rate));
    }
}

// Overwrites the 20-bit sample rate in STREAMINFO, which starts at byte 10 of the block (8 bytes
// into the file). For 16000 = 0x3E80, the three bytes get 0x03, 0xE8 and a high nibble of 0. The
// low nibble of the third byte belongs to the channel field and is kept.
std::string with_streaminfo_rate(std::string flac, uint32_t rate) {
    EXPECT_EQ(flac.substr(0, 4), "fLaC");
    char* info = flac.data() + 8;
    info[10] = static_cast<char>(rate >> 12);
    info[11] = static_cast<char>(rate >> 4);
    info[12] = static_cast<char>((rate & 0xF) << 4 | (info[12] & 0x0F));
    return flac;
}

// Audio whose output would pass the limit fails with the limit's report and without the
// fallback, before that output is stored: at once where the bytes fix the length (a file
// that would take gigabytes and seconds otherwise), or as soon as the input read proves
// it, the input being held at its own rate where each sample makes thousands of outputs.
TEST(Audio, OutputBeyondTheLimitIsRefusedBeforeItIsStored) {
    TempDir dir;
    const std::string flac = read_file(fixture_path("audio_44k_stereo.flac"));

    // 150000 samples at 1 Hz: 2.4e9 at 16 kHz.
    write_file(dir.path / "one_hz.wav", s16_wav(1, 1, noise(150000, 5)));
    // 4 GiB of samples at 1 Hz, as a sparse file.
    {
        // An empty 16-bit WAV at 1 Hz whose data size is then replaced by 0xFFFFFFFF. The truncate
        // below extends the file to 4 GiB of zero bytes without writing them.
        const std::string header = wav_bytes(1, 1, 1, 16, "");
        std::string sparse = header.substr(0, header.size() - 4) + le(0xFFFFFFFF, 4);
        write_file(dir.path / "sparse.wav", sparse);
        ASSERT_EQ(::truncate((dir.path / "sparse.wav").c_str(), off_t{4} << 30), 0);
    }
    // 66150 samples at 1 Hz (1.06e9 at 16 kHz) and at 7 Hz (1.5e8), against a lower limit.
    write_file(dir.path / "one_hz.flac", with_streaminfo_rate(flac, 1));
    write_file(dir.path / "seven_hz.flac", with_streaminfo_rate(flac, 7));
    // 100 samples at 1 Hz before another chunk: the data chunk's end counts, not the file's.
    write_file(dir.path / "trailer.wav",
               s16_wav(1, 1, noise(100, 6)) + "LIST" + le(1000, 4) + std::string(1000, 'x'));
    // A case without a third value must be refused with the limit's report. A nonzero value is the
    // exact number of samples it must load.
    struct Case {
        const char* name;
        size_t limit;
        size_t loads = 0;  // 0: refused
    } cases[] = {
        {"one_hz.wav", kMaxAudioSamples},  {"sparse.wav", kMaxAudioSamples},
        {"one_hz.flac", 100000000},        {"seven_hz.flac", 100000000},
        {"trailer.wav", 1600000, 1600000}, {"trailer.wav", 1599999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} within {}", c.name, c.limit));
        const Loaded loaded =
            logged([&] { return load_with_decoder(dir.path / c.name, {.max_samples = c.limit}); });
        if (c.loads) {
            EXPECT_EQ(samples_of(loaded).size(), c.loads);
            continue;
        }
        std::vector<std::string> expected = {
            "Audio is too long",
            fmt::format("it decodes to more than {} samples ({:.2f} hours at 16000Hz)", c.limit,
                        c.limit / 16000.0 / 3600)};
        EXPECT_EQ(chain_of(loaded), expected);
    }
}

// Held at its own rate and resampled at the end, the input gives what resampling the
// whole signal gives, as does the streamed path.
TEST(Audio, LowRatesHeldUntilTheEndResampleAsTheWholeSignal) {
    // The fixture is relabelled as 16 kHz, so it loads without resampling and gives the raw mono
    // signal for comparison.
    TempDir dir;
    const std::string flac = read_file(fixture_path("audio_44k_stereo.flac"));
    write_file(dir.path / "native.flac", with_streaminfo_rate(flac, 16000));
    const std::vector<float> mono = samples_of(load_logged(dir.path / "native.flac"));
    // 66150 frames, each stereo frame averaged into one sample.
    ASSERT_EQ(mono.size(), 66150u);
    // The rates include ones far below 16 kHz, where each input sample becomes many outputs, and
    // 8000 on either side.
    for (uint32_t rate : {300u, 4000u, 7999u, 8000u, 11025u}) {
        SCOPED_TRACE(rate);
        const fs::path path = dir.path / fmt::format("{}.flac", rate);
        write_file(path, with_streaminfo_rate(flac, rate));
        EXPECT_EQ(samples_of(load_logged(path)), resample_linear(mono, rate));
    }
}

TEST(Audio, PathsThatDoNotExistFailAtOnceWithoutFfmpeg) {
    TempDir dir;
    // The script only leaves a marker file, so its absence at the end shows that ffmpeg never
    // started.
    install_fake_ffmpeg(dir.path, "touch \"" + (dir.path / "started").string() + "\"\n");
    ScopedEnv path_env("PATH");
    path_env.set(dir.path.string());
    // A dangling symbolic link counts as a missing file, like a path whose directory does not
    // exist.
    fs::create_symlink(dir.path / "gone.wav", dir.path / "dangling.wav");
    for (const fs::path& path : {fs::path("/nonexistent/dir/x.wav"), dir.path / "dangling.wav"}) {
        const Loaded loaded = load_logged(path);
        EXPECT_EQ(chain_of(loaded),
                  std::vector<std::string>{"Audio file does not exist: " + path.string()});
        // Neither the probe nor the fallback runs, so the loader logs nothing.
        EXPECT_EQ(loaded.lines, std::vector<std::string>{});
    }
    EXPECT_FALSE(fs::exists(dir.path / "started"));
}

// PATH is left as is here, so the system's ffmpeg runs. Its whole stderr, starting with its
// version banner, becomes the single error message.
TEST(Audio, DirectoryPassesTheExistenceTestAndFfmpegDecides) {
    TempDir dir;
    const Loaded loaded = load_logged(dir.path);
    const std::vector<std::string> chain = chain_of(loaded);
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].rfind("ffmpeg failed: ffmpeg version ", 0), 0u) << chain[0];
    EXPECT_NE(chain[0].find(dir.path.string() + ": Is a directory\n"), std::string::npos)
        << chain[0];
    EXPECT_EQ(loaded.lines,
              (std::vector<std::string>{
                  fmt::format("DEBUG libavcodec failed: Failed to probe audio format: {}, "
                              "trying ffmpeg fallback",
                              dir.path.string()),
                  "INFO Using ffmpeg for audio conversion"}));
}

// ---------------------------------------------------------------- the ffmpeg fallback

TEST(Audio, FallbackRunsFfmpegWithItsTenArguments) {
    // The script records its arguments, the file behind its standard input and the mode of the
    // tenth argument, the output path. It then copies out.wav there.
    TempDir dir;
    const std::string d = dir.path.string();
    write_file(dir.path / "out.wav", s16_wav(1, 16000, {-32768, 16384, 32767}));
    install_fake_ffmpeg(dir.path, "printf '%s\\n' \"$@\" > '" + d + "/args'\n" +
                                      "readlink /proc/$$/fd/0 > '" + d + "/stdin'\n" +
                                      "stat -c %a \"${10}\" > '" + d + "/mode'\n" + "cp '" + d +
                                      "/out.wav' \"${10}\"\n");
    ScopedEnv path_env("PATH");
    path_env.set(d);
    ScopedEnv tmpdir("TMPDIR");
    // The working directory is the test directory, so the relative input "in:put.mp3" resolves,
    // and so does the bare temporary name when TMPDIR is empty.
    const ScopedCwd cwd(dir.path);
    write_file("in:put.mp3", "not audio at all");

    struct Case {
        std::optional<std::string> tmpdir;
        std::string temp;
    } cases[] = {
        {d + "/", temp_name(dir.path).string()},  // one separator after a trailing "/"
        {"", temp_name("").string()},             // the bare name, in the working directory
        {std::nullopt, temp_name("/tmp").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.temp);
        if (c.tmpdir) {
            tmpdir.set(*c.tmpdir);
        } else {
            tmpdir.unset();
        }
        const Loaded loaded = load_logged("in:put.mp3");
        EXPECT_EQ(samples_of(loaded), (std::vector<float>{-1.0f, 0.5f, 0.999969482421875f}));
        // The exact argument list: overwrite, the input with "./" added because of its ":", 16
        // kHz, one channel, WAV format and the temporary path.
        EXPECT_EQ(read_file(dir.path / "args"),
                  "-y\n-i\n./in:put.mp3\n-ar\n16000\n-ac\n1\n-f\nwav\n" + c.temp + "\n");
        // ffmpeg's standard input must be /dev/null rather than the test's terminal or pipe.
        EXPECT_EQ(read_file(dir.path / "stdin"), "/dev/null\n");
        // The temporary file is created with mode 600 before ffmpeg writes to it.
        EXPECT_EQ(read_file(dir.path / "mode"), "600\n");
        // After a successful load the temporary file is removed.
        EXPECT_FALSE(fs::exists(c.temp));
        ASSERT_EQ(loaded.lines.size(), 3u);
        EXPECT_EQ(loaded.lines[1], "INFO Using ffmpeg for audio conversion");
        EXPECT_EQ(loaded.lines[2], "INFO Loaded 3 samples (0.00s at 16000Hz) via ffmpeg");
    }
}

// ffmpeg reads "-" as its standard input, "-x" as an option and "x:" as a protocol.
TEST(Audio, PathsFfmpegWouldMisreadGetADotSlash) {
    struct Case {
        const char* path;
        const char* argument;
    } cases[] = {
        {"-", "./-"},
        {"-dash/zorvanthel_1.wav", "./-dash/zorvanthel_1.wav"},
        {"rel:dir/zorvanthel_1.wav", "./rel:dir/zorvanthel_1.wav"},
        {"in:put.mp3", "./in:put.mp3"},
        {"dir/a:b.mp3", "dir/a:b.mp3"},  // a "/" before the ":" ends any protocol name
        {"/abs/-x:y", "/abs/-x:y"},
        {"plain.mp3", "plain.mp3"},
        {"zorvanthel_1.wav", "zorvanthel_1.wav"},
        {"", ""},
    };
    // The rule being tested: "./" is added to a relative path that starts with "-" or has a ":"
    // before any "/". Absolute paths, plain names and the empty string pass unchanged.
    for (const Case& c : cases) EXPECT_EQ(ffmpeg_path_argument(c.path), c.argument) << c.path;
}

// The real ffmpeg, with an input named "-" and temporary directories that would read as
// an option or a protocol.
TEST(Audio, FallbackConvertsAFileNamedDashIntoAnyTemporaryDirectory) {
    // The real ffmpeg converts the MP3 fixture copied to a file named "-". The relative TMPDIR
    // values need the same "./" treatment as the input.
    TempDir dir;
    const ScopedCwd cwd(dir.path);
    fs::copy_file(fixture_path("audio_stereo.mp3"), "-");
    ScopedEnv tmpdir("TMPDIR");
    for (const char* relative : {"rel:dir", "-dash"}) {
        SCOPED_TRACE(relative);
        fs::create_directory(relative);
        tmpdir.set(relative);
        const Loaded loaded = load_logged("-");
        EXPECT_GT(samples_of(loaded).size(), 23000u) << loaded.log;
        // An empty directory shows that the temporary file was removed from each TMPDIR.
        EXPECT_TRUE(fs::is_empty(relative));
    }
}

// A handler installed through sigaction cannot capture, so the count lives in a global atomic.
std::atomic<int> g_hangups{0};

// A mode that handles a stop signal itself keeps its handler during a conversion, and
// every signal has its own action back afterwards.
TEST(Audio, FallbackLeavesTheModesOwnSignalHandlingAlone) {
    TempDir dir;
    const std::string d = dir.path.string();
    write_file(dir.path / "out.wav", s16_wav(1, 16000, {16384}));
    // The script sends SIGHUP to its parent, the test process, while the load is in progress.
    install_fake_ffmpeg(dir.path, "kill -HUP $PPID\ncp '" + d + "/out.wav' \"${10}\"\n");
    ScopedEnv path_env("PATH");
    path_env.set(d);
    ScopedEnv tmpdir("TMPDIR");
    tmpdir.set(d);
    write_file(dir.path / "in.mp3", "not audio");

    g_hangups.store(0);  // a repeated run counts afresh
    struct sigaction own {
    }, previous{};
    // A lambda without captures converts to the plain function pointer that sa_handler needs.
    own.sa_handler = [](int) { ++g_hangups; };
    ::sigemptyset(&own.sa_mask);
    // previous keeps the action in force before the test, so the last sigaction can put it back.
    ASSERT_EQ(::sigaction(SIGHUP, &own, &previous), 0);
    EXPECT_EQ(samples_of(load_logged(dir.path / "in.mp3")), std::vector<float>{0.5f});
    // Exactly one count shows that the test's own handler received the signal during the
    // conversion.
    EXPECT_EQ(g_hangups.load(), 1);
    struct sigaction after {};
    ::sigaction(SIGHUP, &previous, &after);
    // Swapping in the previous action reports what was installed at that point, which must still
    // be the test's handler.
    EXPECT_EQ(after.sa_handler, own.sa_handler);
    // Every other stop signal must be back at its default action after the conversion.
    for (int signum : kStopSignals) {
        if (signum == SIGHUP) continue;
        ::sigaction(signum, nullptr, &after);
        EXPECT_EQ(after.sa_handler, SIG_DFL) << signum;
    }
    EXPECT_FALSE(fs::exists(temp_name(d)));
}

// The script copies out.wav, which each case rewrites, to the output path, so the test controls
// what the loader reads back.
TEST(Audio, FallbackReadsBackOnlySixteenBitSamples) {
    TempDir dir;
    const std::string d = dir.path.string();
    install_fake_ffmpeg(dir.path, "cp '" + d + "/out.wav' \"${10}\"\n");
    ScopedEnv path_env("PATH");
    path_env.set(d);
    ScopedEnv tmpdir("TMPDIR");
    tmpdir.set(d);
    struct Case {
        const char* name;
        std::string wav;
        std::vector<float> samples;
        std::string line;
    } cases[] = {
        {"empty", s16_wav(1, 16000, {}), {}, "INFO Loaded 0 samples (0.00s at 16000Hz) via ffmpeg"},
        // Returned as read: neither rate nor channel count is checked.
        {"8 kHz stereo",
         s16_wav(2, 8000, {8192, -8192}),
         {0.25f, -0.25f},
         "INFO Loaded 2 samples (0.00s at 8000Hz) via ffmpeg"},
        {"24-bit",
         wav_bytes(1, 1, 16000, 24, std::string(9, '\x01')),
         {},
         "INFO Loaded 0 samples (0.00s at 16000Hz) via ffmpeg"},
        {"data cut short",
         s16_wav(1, 16000, {16384, 16384, 16384}).substr(0, 44 + 4),
         {0.5f, 0.5f},
         "INFO Loaded 2 samples (0.00s at 16000Hz) via ffmpeg"},
    };
    write_file(dir.path / "in.mp3", "not audio");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.path / "out.wav", c.wav);
        const Loaded loaded = load_logged(dir.path / "in.mp3");
        EXPECT_EQ(samples_of(loaded), c.samples);
        EXPECT_EQ(loaded.lines.back(), c.line);
    }

    // Four bytes are shorter than any WAV header, so reading back fails with the temporary path in
    // the chain, and the file is still removed.
    write_file(dir.path / "out.wav", "RIFX");
    EXPECT_EQ(chain_of(load_logged(dir.path / "in.mp3")),
              (std::vector<std::string>{"Failed to open WAV file: " + temp_name(d).string(),
                                        "file too short for a WAV header"}));
    EXPECT_FALSE(fs::exists(temp_name(d)));
}

TEST(Audio, FfmpegFailureCarriesAllItWroteToStandardError) {
    TempDir dir;
    ScopedEnv path_env("PATH");
    path_env.set(dir.path.string());
    ScopedEnv tmpdir("TMPDIR");
    tmpdir.set(dir.path.string());
    write_file(dir.path / "in.mp3", "not audio");
    // Far more than a pipe holds on either stream: both must be drained together.
    const std::string big(300000, 'x');
    // The first script fills stdout and stderr far past a pipe's capacity and then exits with
    // status 3. Its byte 0xFF must come back as U+FFFD. The second is killed by SIGKILL after a
    // short write, which must still be reported.
    struct Case {
        std::string script;
        std::string stderr_text;
    } cases[] = {
        {"head -c 300000 /dev/zero\nprintf 'first\\n' >&2\nhead -c 300000 /dev/zero | tr '\\0' x "
         ">&2\nprintf '\\n\\377 last\\n' >&2\nexit 3\n",
         "first\n" + big + "\n\xEF\xBF\xBD last\n"},
        {"printf 'killed' >&2\nkill -KILL $$\n", "killed"},
    };
    for (const Case& c : cases) {
        install_fake_ffmpeg(dir.path, c.script);
        EXPECT_EQ(chain_of(load_logged(dir.path / "in.mp3")),
                  std::vector<std::string>{"ffmpeg failed: " + c.stderr_text});
        EXPECT_FALSE(fs::exists(temp_name(dir.path)));
    }
}

// Writes the highest byte first, as AIFF needs: be(0x1234, 2) is "\x12\x34".
std::string be(uint32_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i) & 0xFF);
    return out;
}

// AIFF, which only the fallback reads, of 16-bit mono samples at 1 Hz (the rate as an
// 80-bit float: exponent 16383, mantissa 1.0).
std::string one_hz_aiff(const std::vector<int16_t>& samples) {
    std::string data;
    for (int16_t v : samples) data += be(static_cast<uint16_t>(v), 2);
    const std::string rate("\x3F\xFF\x80\0\0\0\0\0\0\0", 10);
    // COMM holds 18 bytes: channels (2), frames (4), bits (2) and the 10-byte rate. SSND's size
    // adds 8 for its offset and block-size fields, both 0.
    const std::string body = "AIFFCOMM" + be(18, 4) + be(1, 2) +
                             be(static_cast<uint32_t>(samples.size()), 4) + be(16, 2) + rate +
                             "SSND" + be(8 + static_cast<uint32_t>(data.size()), 4) + be(0, 4) +
                             be(0, 4) + data;
    return "FORM" + be(static_cast<uint32_t>(body.size()), 4) + body;
}

// The chain expected whenever output passes limit, matching the decoder's report word for word.
std::vector<std::string> too_long_chain(size_t limit) {
    return {"Audio is too long",
            fmt::format("it decodes to more than {} samples ({:.2f} hours at 16000Hz)", limit,
                        limit / 16000.0 / 3600)};
}

// ffmpeg converts whatever the input holds: 100 samples at 1 Hz are 1.6 million at 16 kHz.
// Past the limit they are refused like the decoder's output, also where the WAV that
// ffmpeg wrote cannot say its length (its data size left at the placeholder 0xFFFFFFFF, as
// ffmpeg leaves it past 4 GiB).
TEST(Audio, FallbackOutputBeyondTheLimitIsRefused) {
    // This first part uses the system's ffmpeg, since PATH is replaced only further down.
    TempDir dir;
    ScopedEnv tmpdir("TMPDIR");
    tmpdir.set(dir.path.string());
    const fs::path aiff = dir.path / "one_hz.aiff";
    write_file(aiff, one_hz_aiff(noise(100, 7)));
    // With no limit argument the conversion succeeds, and its length becomes the exact limit for
    // the next two calls.
    const size_t converted = samples_of(logged([&] { return load_with_ffmpeg(aiff); })).size();
    ASSERT_GT(converted, 1500000u);
    // A limit equal to the converted length loads, and one less is refused.
    EXPECT_EQ(samples_of(logged([&] { return load_with_ffmpeg(aiff, converted); })).size(),
              converted);
    EXPECT_EQ(chain_of(logged([&] { return load_with_ffmpeg(aiff, converted - 1); })),
              too_long_chain(converted - 1));
    EXPECT_FALSE(fs::exists(temp_name(dir.path)));

    const std::string header = wav_bytes(1, 1, 16000, 16, "");
    // The header's data size is replaced by 0xFFFFFFFF, so the loader must count samples from the
    // bytes that are present.
    const std::string unsized = header.substr(0, header.size() - 4) + le(0xFFFFFFFF, 4);
    write_file(dir.path / "in.mp3", "not audio");
    ScopedEnv path_env("PATH");
    path_env.set(dir.path.string());
    install_fake_ffmpeg(dir.path, "cp '" + (dir.path / "out.wav").string() + "' \"${10}\"\n");
    // 1000 samples fit the limit of 1000, and 1001 must be refused even though the header gives no
    // length.
    for (size_t present : {1000u, 1001u}) {
        SCOPED_TRACE(present);
        write_file(dir.path / "out.wav", unsized + std::string(2 * present, '\x01'));
        const Loaded loaded = logged([&] { return load_with_ffmpeg(dir.path / "in.mp3", 1000); });
        if (present <= 1000) {
            EXPECT_EQ(samples_of(loaded).size(), present);
        } else {
            EXPECT_EQ(chain_of(loaded), too_long_chain(1000));
        }
        EXPECT_FALSE(fs::exists(temp_name(dir.path)));
    }
}

// A converter whose output is already past the limit is stopped there: it would go on
// taking the disk for a result that is refused anyway.
TEST(Audio, FallbackConverterIsStoppedOnceItsOutputPassesTheLimit) {
    TempDir dir;
    ScopedEnv tmpdir("TMPDIR");
    tmpdir.set(dir.path.string());
    ScopedEnv path_env("PATH");
    path_env.set(dir.path.string());
    write_file(dir.path / "in.mp3", "not audio");
    // 100 MB (sparse), then a wait: had it ended by itself, the file would be read back
    // and fail as no WAV at all.
    install_fake_ffmpeg(dir.path, "truncate -s 100000000 \"${10}\"\nexec sleep 60\n");
    // 100000000 bytes are 50 million 16-bit samples, far past the limit of 1000.
    EXPECT_EQ(chain_of(logged([&] { return load_with_ffmpeg(dir.path / "in.mp3", 1000); })),
              too_long_chain(1000));
    EXPECT_FALSE(fs::exists(temp_name(dir.path)));
}

TEST(Audio, MissingFfmpegIsReportedWithTheSystemError) {
    TempDir dir;
    ScopedEnv path_env("PATH");
    path_env.set(dir.path.string());
    ScopedEnv tmpdir("TMPDIR");
    tmpdir.set(dir.path.string());
    // With PATH holding only an empty directory, starting ffmpeg fails. The system error comes
    // second in the chain, and no temporary file is left behind.
    EXPECT_EQ(chain_of(load_logged(fixture_path("audio_stereo.mp3"))),
              (std::vector<std::string>{"Failed to run ffmpeg. Is it installed?",
                                        "No such file or directory (os error 2)"}));
    EXPECT_FALSE(fs::exists(temp_name(dir.path)));
}

TEST(Audio, PathsThatAreNotUtf8) {
    TempDir dir;
    install_fake_ffmpeg(dir.path, "touch '" + (dir.path / "started").string() + "'\n");
    ScopedEnv path_env("PATH");
    path_env.set(dir.path.string());
    ScopedEnv tmpdir("TMPDIR");

    // The decoder takes any bytes.
    const fs::path wav = dir.path / "\xFF.wav";
    // A file name holding byte 0xFF still decodes through libavcodec to the reference samples.
    fs::copy_file(fixture_path("audio_16k_mono.wav"), wav);
    EXPECT_EQ(samples_of(load_logged(wav)), reference_speech());

    const fs::path mp3 = dir.path / "\xFF.mp3";
    fs::copy_file(fixture_path("audio_stereo.mp3"), mp3);
    const Loaded loaded = load_logged(mp3);
    // The fallback refuses the non-UTF-8 input before running ffmpeg. The log line shows the byte
    // as U+FFFD.
    EXPECT_EQ(chain_of(loaded), std::vector<std::string>{"input audio path is not valid UTF-8"});
    EXPECT_EQ(loaded.lines.front(),
              "DEBUG libavcodec failed: Failed to probe audio format: " + dir.path.string() +
                  "/\xEF\xBF\xBD.mp3, trying ffmpeg fallback");

    // The same refusal applies to a TMPDIR that is not UTF-8, as the temporary path is built from
    // it.
    tmpdir.set(dir.path.string() + "/\xFE");
    EXPECT_EQ(chain_of(load_logged(fixture_path("audio_stereo.mp3"))),
              std::vector<std::string>{"temp file path is not valid UTF-8"});
    // The marker was never created, so ffmpeg did not start in either refusal.
    EXPECT_FALSE(fs::exists(dir.path / "started"));
}

// The temporary name is predictable; what another user planted there is never written.
TEST(Audio, TemporaryNameTakenByAnythingButOurOwnFileIsRefused) {
    // The system's ffmpeg is used, with the temporary name computed in advance and occupied in
    // several ways.
    TempDir dir;
    ScopedEnv tmpdir("TMPDIR");
    tmpdir.set(dir.path.string());
    const fs::path temp = temp_name(dir.path);
    const fs::path victim = dir.path / "victim";
    write_file(victim, "precious");

    // A symbolic link at the temporary name must be refused without writing through it to the file
    // it points to, and the link itself must stay.
    fs::create_symlink(victim, temp);
    EXPECT_EQ(chain_of(load_logged(fixture_path("audio_stereo.mp3"))),
              (std::vector<std::string>{"Failed to create temporary file: " + temp.string(),
                                        "the name is taken by a symbolic link"}));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(temp));
    fs::remove(temp);

    fs::create_directory(temp);
    EXPECT_EQ(chain_of(load_logged(fixture_path("audio_stereo.mp3"))),
              (std::vector<std::string>{"Failed to create temporary file: " + temp.string(),
                                        "the name is taken by a directory"}));
    fs::remove(temp);

    // Only root can give a file to another owner, so this case runs only as root.
    if (::geteuid() == 0) {
        write_file(temp, "someone else's");
        // The file now belongs to another uid and must be refused with its contents untouched.
        ASSERT_EQ(::chown(temp.c_str(), 65534, 65534), 0);
        EXPECT_EQ(chain_of(load_logged(fixture_path("audio_stereo.mp3"))),
                  (std::vector<std::string>{"Failed to create temporary file: " + temp.string(),
                                            "the name is taken by a file of another user"}));
        EXPECT_EQ(read_file(temp), "someone else's");
        fs::remove(temp);
    }

    // A stale file of our own is replaced, and the conversion goes ahead.
    write_file(temp, "left over");
    // A regular file of our own at that name is replaced, and after the conversion the name is
    // free again.
    EXPECT_GT(samples_of(load_logged(fixture_path("audio_stereo.mp3"))).size(), 23000u);
    EXPECT_FALSE(fs::exists(temp));
}

}  // namespace
