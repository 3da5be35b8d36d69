// Model load with and without the structural check in front of it: for each file, the
// whisper.cpp load alone (context on the CPU, or the Silero detector), the check alone,
// and the two in sequence as the engine runs them. Medians over the runs, files in the
// page cache (one warm-up round first).
//
//   bench_model_check RUNS WHISPER_MODEL... --vad VAD_MODEL
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transcribe/model_check.h"
#include "transcribe/transcribe.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

bool load_whisper(const std::string& path) {
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(
        path.c_str(), model_context_params(GpuMode::force_cpu()));
    if (ctx == nullptr) return false;
    whisper_free(ctx);
    return true;
}

bool load_vad(const std::string& path) {
    whisper_vad_context_params params = whisper_vad_default_context_params();
    params.n_threads = 4;
    params.use_gpu = false;
    whisper_vad_context* ctx = whisper_vad_init_from_file_with_params(path.c_str(), params);
    if (ctx == nullptr) return false;
    whisper_vad_free(ctx);
    return true;
}

struct Timing {
    std::vector<double> load, check, both;
};

void fail(const std::string& what) {
    std::fprintf(stderr, "bench_model_check: %s\n", what.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) fail("usage: bench_model_check RUNS WHISPER_MODEL... --vad VAD_MODEL");
    const int runs = std::max(1, std::atoi(argv[1]));
    struct Model {
        std::string path;
        bool vad;
    };
    std::vector<Model> models;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--vad") == 0 && i + 1 < argc) {
            models.push_back({argv[++i], true});
        } else {
            models.push_back({argv[i], false});
        }
    }
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

    std::printf("%-28s %10s %14s %14s %12s %8s\n", "model", "size MB", "load ms", "check+load ms",
                "check ms", "share");
    for (const Model& m : models) {
        auto load = m.vad ? load_vad : load_whisper;
        auto check = m.vad ? check_vad_model_file : check_whisper_model_file;
        Timing t;
        for (int run = -1; run < runs; ++run) {  // run -1 warms the page cache
            auto start = Clock::now();
            if (!load(m.path)) fail("whisper.cpp refused " + m.path);
            const double load_ms = ms_since(start);

            start = Clock::now();
            if (Status s = check(m.path); !s) fail(m.path + ": " + s.error().outermost());
            const double check_ms = ms_since(start);

            start = Clock::now();
            if (Status s = check(m.path); !s) fail(m.path + ": " + s.error().outermost());
            if (!load(m.path)) fail("whisper.cpp refused " + m.path);
            const double both_ms = ms_since(start);

            if (run < 0) continue;
            t.load.push_back(load_ms);
            t.check.push_back(check_ms);
            t.both.push_back(both_ms);
        }
        FILE* f = std::fopen(m.path.c_str(), "rb");
        std::fseek(f, 0, SEEK_END);
        const double size_mb = static_cast<double>(std::ftell(f)) / 1e6;
        std::fclose(f);
        const std::string name = m.path.substr(m.path.find_last_of('/') + 1);
        const double load_ms = median(t.load);
        const double check_ms = median(t.check);
        std::printf("%-28s %10.1f %14.2f %14.2f %12.3f %7.2f%%\n", name.c_str(), size_mb, load_ms,
                    median(t.both), check_ms, 100.0 * check_ms / load_ms);
    }
    return 0;
}
