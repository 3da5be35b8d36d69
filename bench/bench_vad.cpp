// Voice-activity gating against one whole-file call: the same recording is transcribed
// through vad_gated_transcribe (Silero regions merged into chunks, one decoding state)
// and through a single transcribe_samples call over all samples, each in a fresh state.
// The link wraps whisper_full_with_state, so the driver also sees how many samples and
// 30 s windows reach whisper.cpp.
//
//   bench_vad MODEL VAD_MODEL AUDIO [RUNS] [--gpu]
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "base/logging.h"
#include "transcribe/transcribe.h"
#include "transcribe/vad_chunking.h"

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
};

bool report_failure(const Report& report) {
    std::fprintf(stderr, "%s\n", render_report(report).c_str());
    return false;
}

TranscribeOptions bench_options() {
    TranscribeOptions options;  // what the transcribe command uses, language fixed
    options.language = "en";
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
    return true;
}

const Measured& fastest(const std::vector<Measured>& runs) {
    return *std::min_element(runs.begin(), runs.end(),
                             [](const Measured& a, const Measured& b) { return a.wall < b.wall; });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s MODEL VAD_MODEL AUDIO [RUNS] [--gpu]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 4 && std::strcmp(argv[4], "--gpu") != 0 ? std::atoi(argv[4]) : 1;
    const bool gpu = std::strcmp(argv[argc - 1], "--gpu") == 0;
    install_logger(Level::Error, false);
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

    auto audio = load_audio(argv[3]);
    if (!audio) {
        report_failure(audio.error());
        return 1;
    }
    const std::vector<float>& samples = *audio;
    auto loaded = load_model(argv[1], gpu ? GpuMode::force_gpu(0) : GpuMode::force_cpu());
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

    std::vector<Measured> gated(static_cast<size_t>(std::max(runs, 1)));
    std::vector<Measured> whole(gated.size());
    for (size_t i = 0; i < gated.size(); ++i) {
        if (!run_gated(model, samples, argv[2], gated[i])) return 1;
        if (!run_whole(model, samples, whole[i])) return 1;
        std::printf("run %zu: VAD-gated %.2f s, whole file %.2f s\n", i + 1, gated[i].wall,
                    whole[i].wall);
    }

    const Measured& g = fastest(gated);
    const Measured& w = fastest(whole);
    const double audio_s = static_cast<double>(samples.size()) / 16000.0;
    const double share =
        static_cast<double>(g.whisper.samples) / static_cast<double>(samples.size());
    std::printf("\naudio %.1f s, %s, fastest of %zu run(s)\n", audio_s, gpu ? "GPU" : "CPU",
                gated.size());
    std::printf("%-12s %9s %9s %11s %12s %7s %8s %9s\n", "", "wall", "VAD", "inference",
                "to whisper", "calls", "windows", "segments");
    std::printf("%-12s %8.2fs %8.2fs %10.2fs %10.1f %% %7d %8zu %9zu\n", "VAD-gated", g.wall, g.vad,
                g.inference, share * 100.0, g.whisper.calls, g.whisper.windows, g.segments);
    std::printf("%-12s %8.2fs %9s %10.2fs %10.1f %% %7d %8zu %9zu\n", "whole file", w.wall, "-",
                w.inference, 100.0, w.whisper.calls, w.whisper.windows, w.segments);

    const double bound = (share * w.wall + g.vad) * 1.05;
    std::printf(
        "\ntarget: VAD-gated wall <= (share x whole-file wall + VAD) x 1.05 = %.2f s: %s "
        "(%.2f s)\n",
        bound, g.wall <= bound ? "met" : "MISSED", g.wall);
    std::printf("speed-up over the whole file: %.2fx\n", w.wall / g.wall);
    return 0;
}
