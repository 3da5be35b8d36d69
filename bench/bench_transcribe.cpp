// Measures what transcribe_samples costs beyond whisper.cpp itself: the same samples are
// decoded through the engine and through a direct whisper_full_with_state call with the
// engine's parameters, alternately, each run in a fresh decoding state so that both
// decode the same tokens. The engine's call into whisper.cpp is also timed from inside
// (the link wraps whisper_full_with_state), which gives its own cost free of the noise
// between two separate runs.
//
//   bench_transcribe MODEL WAV [RUNS] [--gpu]
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "base/logging.h"
#include "transcribe/transcribe.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double g_inner_seconds = 0;  // the wrapped call's time, written and read on the main thread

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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::string> direct_texts(whisper_state* state) {
    std::vector<std::string> texts;
    for (int i = 0; i < whisper_full_n_segments_from_state(state); ++i) {
        texts.emplace_back(whisper_full_get_segment_text_from_state(state, i));
    }
    return texts;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MODEL WAV [RUNS] [--gpu]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 3 && std::strcmp(argv[3], "--gpu") != 0 ? std::atoi(argv[3]) : 5;
    const bool gpu = std::strcmp(argv[argc - 1], "--gpu") == 0;
    install_logger(Level::Error, false);
    // Keeps the report readable; whisper.cpp's lines cost nothing measurable either way.
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

    auto audio = load_audio(argv[2]);
    if (!audio || audio->empty()) {
        std::fprintf(stderr, "%s: no audio samples\n", argv[2]);
        return 1;
    }
    const std::vector<float>& samples = *audio;
    auto loaded = load_model(argv[1], gpu ? GpuMode::force_gpu(0) : GpuMode::force_cpu());
    if (!loaded) {
        std::fprintf(stderr, "%s\n", render_report(loaded.error()).c_str());
        return 1;
    }
    const WhisperModel model = loaded->first;

    TranscribeOptions base;  // what the modes use; language fixed so both skip detection
    base.language = "en";

    std::vector<double> engine_s, direct_s, own_s;
    bool same_output = true;
    for (int run = 0; run <= runs; ++run) {  // run 0 warms caches and is not counted
        auto instance = create_instance(model);
        if (!instance) return 1;
        int updates = 0;
        TranscribeOptions options = base;
        options.progress_callback = [&](int32_t) { ++updates; };
        auto start = Clock::now();
        auto result = transcribe_samples(*instance, samples, options);
        const double engine = seconds_since(start);
        const double own = engine - g_inner_seconds;
        if (!result) {
            std::fprintf(stderr, "%s\n", render_report(result.error()).c_str());
            return 1;
        }

        std::unique_ptr<whisper_state, WhisperStateFree> state(
            whisper_init_state(model.context.get()));
        const whisper_full_params params = transcribe_params(base);
        start = Clock::now();
        const int code =
            __real_whisper_full_with_state(model.context.get(), state.get(), params, samples.data(),
                                           static_cast<int>(samples.size()));
        const double direct = seconds_since(start);
        if (code != 0) return 1;

        const std::vector<std::string> texts = direct_texts(state.get());
        same_output = same_output && texts.size() == result->segments.size();
        for (size_t i = 0; same_output && i < texts.size(); ++i) {
            same_output = texts[i] == result->segments[i].text;
        }
        std::printf(
            "run %d%s: engine %.3f s (own %.3f ms; %zu segments, %d progress updates), direct "
            "%.3f s\n",
            run, run == 0 ? " (warm-up)" : "", engine, own * 1000.0, result->segments.size(),
            updates, direct);
        if (run > 0) {
            engine_s.push_back(engine);
            direct_s.push_back(direct);
            own_s.push_back(own / (engine - own));
        }
    }

    // The minimum is the least disturbed run; the median shows what a busy machine adds.
    const double engine_min = *std::min_element(engine_s.begin(), engine_s.end());
    const double direct_min = *std::min_element(direct_s.begin(), direct_s.end());
    const double engine_med = median(engine_s), direct_med = median(direct_s);
    std::printf("audio %.1f s, %s, %d runs each          min       median\n",
                samples.size() / 16000.0, gpu ? "GPU" : "CPU", runs);
    std::printf("transcribe_samples                 %8.3f s %8.3f s\n", engine_min, engine_med);
    std::printf("whisper_full_with_state            %8.3f s %8.3f s\n", direct_min, direct_med);
    std::printf("difference between the runs        %+7.2f %%  %+7.2f %%\n",
                (engine_min - direct_min) / direct_min * 100.0,
                (engine_med - direct_med) / direct_med * 100.0);
    std::printf("engine's own share (target < 2 %%) %+7.4f %% (median; outside whisper.cpp)\n",
                median(own_s) * 100.0);
    std::printf("identical segments                 %s\n", same_output ? "yes" : "no");
    return 0;
}
