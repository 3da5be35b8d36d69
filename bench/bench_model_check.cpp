// One side of the model-check benchmark: a model file loaded by whisper.cpp alone (the
// context on the CPU, or the Silero detector), or checked first and then loaded as the
// engine does it. The file is in the page cache (an untimed round first); the timed
// figure is the median of REPEAT rounds in this process. bench/model_check.sh runs the
// two sides in alternating pairs.
//
//   bench_model_check load|checked MODEL [--vad] [--repeat N]
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_result.h"
#include "transcribe/model_check.h"
#include "transcribe/transcribe.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_model_check: %s\n", what.c_str());
    std::exit(1);
}

// Loads the model and digests the dimensions whisper.cpp read from it.
std::string load_whisper(const std::string& path) {
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(
        path.c_str(), model_context_params(GpuMode::force_cpu()));
    if (ctx == nullptr) fail("whisper.cpp refused " + path);
    Digest digest;
    digest.add(whisper_model_n_vocab(ctx))
        .add(whisper_model_n_audio_state(ctx))
        .add(whisper_model_n_audio_layer(ctx))
        .add(whisper_model_n_text_layer(ctx))
        .add(whisper_model_n_mels(ctx));
    whisper_free(ctx);
    return digest.hex();
}

std::string load_vad(const std::string& path) {
    whisper_vad_context_params params = whisper_vad_default_context_params();
    params.n_threads = 4;
    params.use_gpu = false;
    whisper_vad_context* ctx = whisper_vad_init_from_file_with_params(path.c_str(), params);
    if (ctx == nullptr) fail("whisper.cpp refused " + path);
    whisper_vad_free(ctx);
    return "loaded";
}

}  // namespace

int main(int argc, char** argv) {
    const bool checked = argc > 1 && std::strcmp(argv[1], "checked") == 0;
    if (argc < 3 || (!checked && std::strcmp(argv[1], "load") != 0)) {
        fail("usage: bench_model_check load|checked MODEL [--vad] [--repeat N]");
    }
    const std::string path = argv[2];
    bool vad = false;
    int repeat = 5;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--vad") == 0) {
            vad = true;
        } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            fail(std::string("unknown argument ") + argv[i]);
        }
    }
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    auto load = vad ? load_vad : load_whisper;
    auto check = vad ? check_vad_model_file : check_whisper_model_file;

    std::string values;
    std::vector<double> seconds, check_seconds;
    for (int round = -1; round < repeat; ++round) {  // round -1 warms the page cache
        const auto start = Clock::now();
        if (checked) {
            if (Status s = check(path); !s) fail(path + ": " + s.error().outermost());
            check_seconds.push_back(seconds_since(start));
        }
        values = load(path);
        if (round >= 0) seconds.push_back(seconds_since(start));
    }
    std::vector<std::pair<std::string, double>> figures;
    if (checked) figures.emplace_back("check_ms", median(check_seconds) * 1e3);
    print_run(median(seconds), values, figures);
    return 0;
}
