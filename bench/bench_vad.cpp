// One side of the voice-activity benchmark, once, after an untimed one-second warm-up:
// the recording transcribed through vad_gated_transcribe (Silero regions merged into
// chunks, one decoding state) or through a single transcribe_samples call over all
// samples, in a fresh state. bench/vad.sh runs the two sides in alternating pairs. The
// link wraps whisper_full_with_state, so the driver also sees how many samples and 30 s
// windows reach whisper.cpp.
//
//   bench_vad gated|whole MODEL VAD_MODEL AUDIO [--gpu] [--threads N]
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "base/logging.h"
#include "bench_result.h"
#include "transcribe/transcribe.h"
#include "transcribe/vad_chunking.h"
#include "whisper_driver.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What reached whisper.cpp since the last reset; written and read on the main thread.
struct WhisperCalls {
    int calls = 0;
    size_t samples = 0;
    size_t windows = 0;  // whisper.cpp pads every call's last window to 30 s
};
WhisperCalls g_whisper;
std::optional<int32_t> g_threads;  // absent: whisper.cpp's default, as in the modes

}  // namespace

extern "C" int __real_whisper_full_with_state(whisper_context*, whisper_state*, whisper_full_params,
                                              const float*, int);

extern "C" int __wrap_whisper_full_with_state(whisper_context* ctx, whisper_state* state,
                                              whisper_full_params params, const float* samples,
                                              int n_samples) {
    const int code = __real_whisper_full_with_state(ctx, state, params, samples, n_samples);
    g_whisper.calls += 1;
    const auto n = static_cast<size_t>(std::max(n_samples, 0));
    g_whisper.samples += n;
    g_whisper.windows += (n + 480000 - 1) / 480000;
    return code;
}

namespace {

struct Measured {
    double wall = 0.0;
    double vad = 0.0;
    double inference = 0.0;  // as the engine reports it (processing_time_ms)
    WhisperCalls whisper;
    size_t segments = 0;
    Digest values;
};

bool report_failure(const Report& report) {
    std::fprintf(stderr, "%s\n", render_report(report).c_str());
    return false;
}

TranscribeOptions bench_options() {
    TranscribeOptions options;  // what the transcribe command uses, language fixed
    options.language = "en";
    options.threads = g_threads;
    return options;
}

bool run_gated(const WhisperModel& model, const std::vector<float>& samples, const char* vad_model,
               Measured& out) {
    auto instance = create_instance(model);
    if (!instance) return report_failure(instance.error());
    g_whisper = {};
    const auto start = Clock::now();
    auto result = vad_gated_transcribe(*instance, samples, vad_model, bench_options());
    out.wall = seconds_since(start);
    if (!result) return report_failure(result.error());
    out.vad = static_cast<double>(result->vad_time_ms) / 1000.0;
    out.inference = static_cast<double>(result->transcription.processing_time_ms) / 1000.0;
    out.whisper = g_whisper;
    out.segments = result->transcription.segments.size();
    for (const Segment& seg : result->transcription.segments) {
        out.values.add(seg.text).add(seg.start).add(seg.end);
    }
    return true;
}

bool run_whole(const WhisperModel& model, const std::vector<float>& samples, Measured& out) {
    auto instance = create_instance(model);
    if (!instance) return report_failure(instance.error());
    g_whisper = {};
    TranscribeOptions options = bench_options();
    const auto start = Clock::now();
    auto result = transcribe_samples(*instance, samples, options);
    out.wall = seconds_since(start);
    if (!result) return report_failure(result.error());
    out.inference = static_cast<double>(result->processing_time_ms) / 1000.0;
    out.whisper = g_whisper;
    out.segments = result->segments.size();
    for (const Segment& seg : result->segments)
        out.values.add(seg.text).add(seg.start).add(seg.end);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool gated = argc > 1 && std::strcmp(argv[1], "gated") == 0;
    if (argc < 5 || (!gated && std::strcmp(argv[1], "whole") != 0)) {
        std::fprintf(stderr, "usage: %s gated|whole MODEL VAD_MODEL AUDIO [--gpu] [--threads N]\n",
                     argv[0]);
        return 2;
    }
    const auto driver = parse_whisper_driver_options(argc, argv, 5);
    if (!driver) return 2;
    g_threads = driver->threads;
    quiet_whisper_driver_logging();

    auto audio = load_audio(argv[4]);
    if (!audio) {
        report_failure(audio.error());
        return 1;
    }
    const std::vector<float>& samples = *audio;
    auto loaded = load_model(argv[2], driver->gpu_mode());
    if (!loaded) {
        report_failure(loaded.error());
        return 1;
    }
    const WhisperModel model = loaded->first;

    // Warms the model's buffers and the CPU caches; not counted.
    Measured warm;
    if (!run_whole(model, std::vector<float>(samples.begin(), samples.begin() + 16000), warm)) {
        return 1;
    }
    Measured m;
    if (!(gated ? run_gated(model, samples, argv[3], m) : run_whole(model, samples, m))) return 1;
    const double share =
        static_cast<double>(m.whisper.samples) / static_cast<double>(samples.size());
    print_run(m.wall, m.values.hex(),
              {{"vad_seconds", m.vad},
               {"inference_seconds", m.inference},
               {"share_to_whisper", share},
               {"calls", m.whisper.calls},
               {"windows", static_cast<double>(m.whisper.windows)},
               {"segments", static_cast<double>(m.segments)}});
    return 0;
}
