/*
 * Runs the aec command: it refuses an output that is one of the inputs, loads both recordings,
 * asks the echo probe for a peak correlation, and then either copies the microphone straight to
 * the WAV file or pads both signals to whole 10 ms frames and feeds them through an AecState,
 * reference and microphone frame by frame, writing each cleaned frame as 16-bit samples. AecState
 * hides the WebRTC canceller, its two audio buffers and a high-pass filter behind Impl and keeps
 * them for the whole pass. Frames therefore have to arrive in order, after the silent pre-roll
 * that run_canceller supplies.
 */
#include "aec/aec_cmd.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "modules/audio_processing/aec3/echo_canceller3.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/high_pass_filter.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"

#include "aec/echo_probe.h"
#include "aec/wav_writer.h"
#include "audio/audio.h"
#include "base/console.h"
#include "base/finite_samples.h"
#include "base/sample_rate.h"
#include "base/text.h"

namespace {

// Example: 3000000000 ms does not fit the canceller's int32_t and is held at 2147483647; any value
// up to that limit passes through unchanged.
int32_t canceller_delay_ms(uint32_t delay_ms) {
    return static_cast<int32_t>(std::min<uint32_t>(delay_ms, std::numeric_limits<int32_t>::max()));
}

// Every WAV the command opens goes through here, so a failure names the output path.
Result<WavWriter> create_wav(const std::filesystem::path& output) {
    return WavWriter::create(output).context(
        fmt::format("creating WAV at {}", path_display(output)));
}

// Each float goes through to_pcm16, and the loop stops at the first failed write, leaving the
// samples after it unwritten. An empty span writes nothing and succeeds.
Status write_samples(WavWriter& wav, std::span<const float> samples) {
    for (float sample : samples) {
        if (Status written = wav.write_sample(to_pcm16(sample)); !written) {
            return std::move(written).context("writing WAV sample");
        }
    }
    return {};
}

// Creating the output truncates whatever file it names; when that is one of the inputs,
// through a symlink or a hard link as well, the user's recording would be lost.
Status refuse_output_over_input(const std::filesystem::path& output,
                                const std::filesystem::path& mic,
                                const std::filesystem::path& reference) {
    // A failed stat of the output means there is no file to truncate, so there is nothing to
    // compare.
    struct stat out {};
    if (::stat(output.c_str(), &out) != 0) return {};
    const std::pair<const char*, const std::filesystem::path*> inputs[] = {
        {"mic", &mic}, {"reference", &reference}};
    for (const auto& [role, input] : inputs) {
        // An input that cannot be stat'ed is passed over here; loading it afterwards reports the
        // problem. Files match only when both device and inode agree, which catches either kind of
        // link where comparing the paths would not.
        struct stat in {};
        if (::stat(input->c_str(), &in) == 0 && in.st_dev == out.st_dev &&
            in.st_ino == out.st_ino) {
            return Report(fmt::format("output {} is the same file as {} {}", path_display(output),
                                      role, path_display(*input)));
        }
    }
    return {};
}

void print_banner(const std::filesystem::path& mic, const std::filesystem::path& reference,
                  const std::filesystem::path& output, uint32_t initial_delay_ms, bool auto_skip) {
    err("=== AEC POC ===\n"
        "Mic (near-end / capture):       {}\n"
        "Reference (far-end / render):   {}\n"
        "Output (cleaned mic):           {}\n"
        "Initial delay:                  {} ms\n"
        "Auto-skip:                      {}\n"
        "\n",
        path_display(mic), path_display(reference), path_display(output), initial_delay_ms,
        auto_skip);
}

// Reached only on the auto-skip path. The samples are written exactly as loaded, through to_pcm16,
// with no framing or padding.
Status pass_through(std::span<const float> mic, const std::filesystem::path& output, float peak) {
    err("SKIP: peak NCC {:.4f} < threshold {:.4f} \u2014 mic appears echo-free, passing through "
        "unchanged.\n",
        peak, SKIP_THRESHOLD);
    Result<WavWriter> wav = create_wav(output);
    if (!wav) return std::move(wav.error());
    if (Status written = write_samples(*wav, mic); !written) return written;
    if (Status finished = wav_finalize_error(wav->finish()); !finished) return finished;
    err("Done (skipped).\n");
    return {};
}

Status cancel_echo(std::vector<float>& mic, std::vector<float>& reference,
                   const std::filesystem::path& output, uint32_t initial_delay_ms) {
    // After this both vectors have the same whole-frame length. Example: a mic of 16050 samples
    // and a reference of 15900 give longest 16050 and frames = (16050 + 159) / 160 = 101, so both
    // are zero-padded to 16160 samples.
    const size_t frames = pad_to_aec_frames(mic, reference);

    // Cleaned frames go straight to the file through the callback, so no more than one frame of
    // cleaned signal is held at a time.
    AecState aec(initial_delay_ms);
    Result<WavWriter> wav = create_wav(output);
    if (!wav) return std::move(wav.error());

    // The timing covers the pre-roll, every frame and finalizing the file, but not loading or
    // probing.
    const auto start = std::chrono::steady_clock::now();
    Status cancelled = run_canceller(
        aec, mic, reference, [&](AecState::Frame cleaned) { return write_samples(*wav, cleaned); });
    if (!cancelled) return cancelled;
    if (Status finished = wav_finalize_error(wav->finish()); !finished) return finished;

    const auto elapsed = elapsed_since(start);
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const float elapsed_s = static_cast<float>(whole_seconds.count()) +
                            static_cast<float>((elapsed - whole_seconds).count()) / 1e9f;
    const float audio_s = samples_to_seconds<float>(frames * AEC_FRAME_SAMPLES);
    // Real-time factor. Example: 2 s spent on 101 frames (1.01 s of audio) gives about 1.98. The
    // 0.001 s floor keeps zero frames from dividing by zero.
    const float rtf = elapsed_s / std::max(audio_s, 0.001f);
    err("AEC done: {} frames ({:.2f}s audio) in {} (RTF {:.3f}).\n", frames, audio_s,
        duration_text(elapsed), rtf);
    return {};
}

}  // namespace

// Every rate and channel count is 16 kHz and one channel, so CopyFrom and CopyTo move frames
// without any rate change. Each process_aec_frame call overwrites output, which is why the Frame
// it returns lasts only until the next call.
struct AecState::Impl {
    explicit Impl(uint32_t initial_delay_ms) : delay_ms(canceller_delay_ms(initial_delay_ms)) {}

    webrtc::EchoCanceller3 canceller{webrtc::EchoCanceller3Config(), absl::nullopt,
                                     kEngineSampleRate, 1, 1};
    webrtc::StreamConfig stream{kEngineSampleRate, 1};
    webrtc::AudioBuffer render{kEngineSampleRate, 1, kEngineSampleRate, 1, kEngineSampleRate, 1};
    webrtc::AudioBuffer capture{kEngineSampleRate, 1, kEngineSampleRate, 1, kEngineSampleRate, 1};
    webrtc::HighPassFilter high_pass{kEngineSampleRate, 1};
    std::array<float, AEC_FRAME_SAMPLES> output{};
    // Fixed at construction and handed to the canceller again before every capture frame.
    int32_t delay_ms;
};

namespace {

// At 16 kHz a buffer holds a single band and has no band-splitting filter at all.
void split_bands(webrtc::AudioBuffer& buffer) {
    if (buffer.num_bands() > 1) buffer.SplitIntoFrequencyBands();
}

void merge_bands(webrtc::AudioBuffer& buffer) {
    if (buffer.num_bands() > 1) buffer.MergeFrequencyBands();
}

}  // namespace

// Logging is silenced before Impl is built, so the canceller's own construction is quiet too.
AecState::AecState(uint32_t initial_delay_ms) {
    // The library's own diagnostics would interleave with the command's lines on stderr.
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    impl_ = std::make_unique<Impl>(initial_delay_ms);
}

AecState::~AecState() = default;

// Render goes first: the reference frame is copied, split and analyzed, so the canceller has seen
// the far-end signal for this step before it touches the capture frame.
AecState::Frame AecState::process_aec_frame(Frame render, Frame capture) {
    Impl& s = *impl_;
    const float* render_channels[] = {render.data()};
    s.render.CopyFrom(render_channels, s.stream);
    split_bands(s.render);
    s.canceller.AnalyzeRender(&s.render);
    merge_bands(s.render);

    const float* capture_channels[] = {capture.data()};
    s.capture.CopyFrom(capture_channels, s.stream);
    // AnalyzeCapture sees the capture frame as copied, before the split and the high-pass filter
    // change it. The delay set just before ProcessCapture is always the value fixed at
    // construction.
    s.canceller.AnalyzeCapture(&s.capture);
    split_bands(s.capture);
    s.high_pass.Process(&s.capture, /*use_split_band_data=*/true);
    s.canceller.SetAudioBufferDelay(s.delay_ms);
    s.canceller.ProcessCapture(&s.capture, /*level_change=*/false);
    merge_bands(s.capture);

    // The cleaned capture lands in Impl's output array, the memory the returned span refers to.
    float* out[] = {s.output.data()};
    s.capture.CopyTo(s.stream, out);
    return Frame(s.output);
}

size_t pad_to_aec_frames(std::vector<float>& mic, std::vector<float>& reference) {
    const size_t longest = std::max(mic.size(), reference.size());
    const size_t frames = (longest + AEC_FRAME_SAMPLES - 1) / AEC_FRAME_SAMPLES;
    mic.resize(frames * AEC_FRAME_SAMPLES, 0.0f);
    reference.resize(frames * AEC_FRAME_SAMPLES, 0.0f);
    return frames;
}

Status run_canceller(AecState& aec, std::span<const float> mic, std::span<const float> reference,
                     const std::function<Status(AecState::Frame cleaned)>& take) {
    // The pre-roll runs 100 silent frames, 1 s at 10 ms each, and drops their output, so the
    // canceller has already been running when the first real frame arrives.
    const std::array<float, AEC_FRAME_SAMPLES> silence{};
    for (size_t i = 0; i < AEC_PREROLL_FRAMES; ++i) (void)aec.process_aec_frame(silence, silence);
    // Only the whole frames common to both signals are processed. A trailing partial frame, or the
    // longer signal's excess, is dropped, which is why callers pad first.
    const size_t frames = std::min(mic.size(), reference.size()) / AEC_FRAME_SAMPLES;
    for (size_t i = 0; i < frames; ++i) {
        const size_t at = i * AEC_FRAME_SAMPLES;
        const AecState::Frame render(reference.data() + at, AEC_FRAME_SAMPLES);
        const AecState::Frame capture(mic.data() + at, AEC_FRAME_SAMPLES);
        // A failing take ends the pass at once and its status is returned; no later frame is
        // processed.
        if (Status taken = take(aec.process_aec_frame(render, capture)); !taken) return taken;
    }
    return {};
}

// Examples: 0.5 gives 16383.5, truncated to 16383; -1.2 gives about -39320 and is clamped to
// -32768; +infinity clamps to 32767. The NaN test has to come before the clamp, because clamp
// cannot order a NaN.
int16_t to_pcm16(float sample) {
    const float scaled = sample * 32767.0f;
    if (std::isnan(scaled)) return 0;
    return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// Also used for the non-finite check, so a bad sample and a failed load share the same "loading
// mic" prefix.
Report mic_load_error(const Report& load_error) {
    return Report(fmt::format("loading mic: {}", load_error.outermost()));
}

Report reference_load_error(const Report& load_error) {
    return Report(fmt::format("loading reference: {}", load_error.outermost()));
}

Status wav_finalize_error(Status finished) {
    return std::move(finished).context("finalizing WAV");
}

Status run_aec(const std::filesystem::path& mic_path, const std::filesystem::path& reference_path,
               const std::filesystem::path& output, uint32_t initial_delay_ms, bool auto_skip) {
    // The banner and the same-file check come before any loading, so an output that names an input
    // is refused before anything is read or written.
    print_banner(mic_path, reference_path, output, initial_delay_ms, auto_skip);
    if (Status distinct = refuse_output_over_input(output, mic_path, reference_path); !distinct) {
        return distinct;
    }

    const auto start = std::chrono::steady_clock::now();
    Result<std::vector<float>> mic = load_audio(mic_path);
    if (!mic) return mic_load_error(mic.error());
    Result<std::vector<float>> reference = load_audio(reference_path);
    if (!reference) return reference_load_error(reference.error());
    err("Loaded mic={:.2f}s reference={:.2f}s in {}\n", samples_to_seconds<float>(mic->size()),
        samples_to_seconds<float>(reference->size()), duration_text(elapsed_since(start)));

    // The probe sees the signals as loaded, before any padding.
    const float peak = run_echo_probe(*mic, *reference);
    const bool echo_found = peak >= SKIP_THRESHOLD;
    // With auto-skip on, the choice rests only on the probe. With it off, the canceller runs
    // whatever the peak, and only the RUN line depends on the peak.
    if (auto_skip && !echo_found) return pass_through(*mic, output, peak);
    // The canceller stays silent for good after one such sample (the pass-through writes
    // it as 0 or a clipped extreme, a sound result).
    if (Status finite = check_finite_samples(*mic); !finite) return mic_load_error(finite.error());
    if (Status finite = check_finite_samples(*reference); !finite) {
        return reference_load_error(finite.error());
    }
    if (echo_found) {
        err("RUN: peak NCC {:.4f} >= threshold {:.4f} \u2014 running AEC.\n", peak, SKIP_THRESHOLD);
    }
    return cancel_echo(*mic, *reference, output, initial_delay_ms);
}
