// What the whisper.cpp drivers share: the options after their positional arguments
// (--gpu, --threads N) and quiet logging, so that only their results reach the terminal.
#pragma once

#include <whisper.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/logging.h"
#include "transcribe/gpu_mode.h"

struct WhisperDriverOptions {
    bool gpu = false;
    std::optional<int32_t> threads;  // absent: whisper.cpp's default, as in the modes

    // With --gpu the first GPU device, else the CPU alone.
    GpuMode gpu_mode() const { return gpu ? GpuMode::force_gpu(0) : GpuMode::force_cpu(); }
};

// Reads argv[first..]; absent (after a line on stderr) when an argument is unknown.
inline std::optional<WhisperDriverOptions> parse_whisper_driver_options(int argc, char** argv,
                                                                        int first) {
    WhisperDriverOptions options;
    for (int i = first; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gpu") == 0) {
            options.gpu = true;
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            options.threads = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return std::nullopt;
        }
    }
    return options;
}

// whisper.cpp's own lines cost nothing measurable either way; they only hide the results.
inline void quiet_whisper_driver_logging() {
    install_logger(Level::Error, false);
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
}
