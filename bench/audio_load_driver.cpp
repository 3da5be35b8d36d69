// Loads one audio file the way the engine does, for the benchmark script: prints the
// sample count, a hash of the samples, and the wall and CPU time of the load alone.
// `--threads N` sets FLAC's frame threads (0: as the loader picks them); `--log` shows
// the loader's log lines.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "audio/audio.h"
#include "base/logging.h"
#include "sample_hash.h"

namespace {

double seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Kept out of line, so that an instruction count can be limited to it
// (valgrind --tool=callgrind --toggle-collect=timed_load*).
[[gnu::noinline]] Result<std::vector<float>> timed_load(const char* path,
                                                        std::optional<unsigned> threads) {
    if (threads) return load_with_decoder(path, {.threads = *threads});
    return load_audio(path);
}

}  // namespace

int main(int argc, char** argv) {
    bool log = false;
    std::optional<unsigned> threads;
    int arg = 1;
    for (; arg < argc - 1; ++arg) {
        if (std::strcmp(argv[arg], "--log") == 0) {
            log = true;
        } else if (std::strcmp(argv[arg], "--threads") == 0 && arg + 1 < argc - 1) {
            threads = static_cast<unsigned>(std::strtoul(argv[++arg], nullptr, 10));
        } else {
            break;
        }
    }
    if (arg != argc - 1) {
        std::fprintf(stderr, "usage: %s [--log] [--threads N] FILE\n", argv[0]);
        return 2;
    }
    if (log) install_logger(Level::Debug, false);
    const double wall0 = seconds(CLOCK_MONOTONIC);
    const double cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
    Result<std::vector<float>> samples = timed_load(argv[arg], threads);
    const double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    const double wall = seconds(CLOCK_MONOTONIC) - wall0;
    if (!samples) {
        std::fprintf(stderr, "%s\n", render_report(samples.error()).c_str());
        return 1;
    }
    std::printf("samples %zu\nhash %016llx\nwall %.6f\ncpu %.6f\n", samples->size(),
                static_cast<unsigned long long>(sample_hash(*samples)), wall, cpu);
    return 0;
}
