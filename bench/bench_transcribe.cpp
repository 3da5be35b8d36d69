// One side of the transcription benchmark, once: the samples decoded through the engine
// (transcribe_samples) or through a direct whisper_full_with_state call with the
// engine's parameters, in a fresh decoding state, after an untimed warm-up on the first
// seconds. bench/transcribe.sh runs the two sides in alternating pairs. The engine's
// call into whisper.cpp is also timed from inside (the link wraps
// whisper_full_with_state), which gives its own cost free of the noise between runs.
//
//   bench_transcribe engine|direct MODEL WAV [--gpu] [--threads N]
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
#include "whisper_driver.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double g_inner_seconds = 0;        // the wrapped call's time, written and read on the main thread
std::optional<int32_t> g_threads;  // absent: whisper.cpp's default, as in the modes

constexpr size_t kWarmUpSamples = 5 * 16000;

}  // namespace

extern "C" int __real_whisper_full_with_state(whisper_context*, whisper_state*, whisper_full_params,
                                              const float*, int);

extern "C" int __wrap_whisper_full_with_state(whisper_context* ctx, whisper_state* state,
                                              whisper_full_params params, const float* samples,
                                              int n_samples) {
    const auto start = Clock::now();
    const int code = __real_whisper_full_with_state(ctx, state, params, samples, n_samples);
    g_inner_seconds = seconds_since(start);
    return code;
}

namespace {

struct Run {
    double seconds = 0;
    double own_seconds = 0;  // the engine's time outside whisper.cpp
    Digest values;
    size_t segments = 0;
};

bool through_the_engine(const WhisperModel& model, std::span<const float> samples, Run& run) {
    auto instance = create_instance(model);
    if (!instance) return false;
    TranscribeOptions options;  // what the modes use; language fixed so both skip detection
    options.language = "en";
    options.threads = g_threads;
    int updates = 0;
    options.progress_callback = [&](int32_t) { ++updates; };
    const auto start = Clock::now();
    auto result = transcribe_samples(*instance, samples, options);
    run.seconds = seconds_since(start);
    run.own_seconds = run.seconds - g_inner_seconds;
    if (!result) {
        std::fprintf(stderr, "%s\n", render_report(result.error()).c_str());
        return false;
    }
    for (const Segment& s : result->segments) run.values.add(s.text).add(s.start).add(s.end);
    run.segments = result->segments.size();
    return true;
}

bool direct(const WhisperModel& model, std::span<const float> samples, Run& run) {
    std::unique_ptr<whisper_state, WhisperStateFree> state(whisper_init_state(model.context.get()));
    if (!state) return false;
    TranscribeOptions options;
    options.language = "en";
    options.threads = g_threads;
    const whisper_full_params params = transcribe_params(options);
    const auto start = Clock::now();
    const int code = __real_whisper_full_with_state(
        model.context.get(), state.get(), params, samples.data(), static_cast<int>(samples.size()));
    run.seconds = seconds_since(start);
    if (code != 0) return false;
    const int n = whisper_full_n_segments_from_state(state.get());
    for (int i = 0; i < n; ++i) {
        run.values.add(whisper_full_get_segment_text_from_state(state.get(), i))
            .add(whisper_full_get_segment_t0_from_state(state.get(), i))
            .add(whisper_full_get_segment_t1_from_state(state.get(), i));
    }
    run.segments = static_cast<size_t>(n);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool engine = argc > 1 && std::strcmp(argv[1], "engine") == 0;
    if (argc < 4 || (!engine && std::strcmp(argv[1], "direct") != 0)) {
        std::fprintf(stderr, "usage: %s engine|direct MODEL WAV [--gpu] [--threads N]\n", argv[0]);
        return 2;
    }
    const auto driver = parse_whisper_driver_options(argc, argv, 4);
    if (!driver) return 2;
    g_threads = driver->threads;
    quiet_whisper_driver_logging();

    auto audio = load_audio(argv[3]);
    if (!audio || audio->empty()) {
        std::fprintf(stderr, "%s: no audio samples\n", argv[3]);
        return 1;
    }
    const std::span<const float> samples(*audio);
    auto loaded = load_model(argv[2], driver->gpu_mode());
    if (!loaded) {
        std::fprintf(stderr, "%s\n", render_report(loaded.error()).c_str());
        return 1;
    }
    const WhisperModel model = loaded->first;
    auto side = engine ? through_the_engine : direct;

    Run warm_up, run;
    if (!side(model, samples.first(std::min(samples.size(), kWarmUpSamples)), warm_up) ||
        !side(model, samples, run)) {
        std::fprintf(stderr, "the %s run failed\n", argv[1]);
        return 1;
    }
    std::vector<std::pair<std::string, double>> figures = {
        {"segments", static_cast<double>(run.segments)}};
    // The engine's own share of its call, outside whisper.cpp.
    if (engine)
        figures.emplace_back("own_share", run.own_seconds / (run.seconds - run.own_seconds));
    print_run(run.seconds, run.values.hex(), figures);
    return 0;
}
