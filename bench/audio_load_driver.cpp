// Loads one audio file the way the engine does and prints the sample count, for the
// benchmark script; `--log` shows the loader's log lines.
#include <cstdio>
#include <cstring>

#include "audio/audio.h"
#include "base/logging.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s [--log] FILE\n", argv[0]);
        return 2;
    }
    const bool log = argc > 2 && std::strcmp(argv[1], "--log") == 0;
    if (log) install_logger(Level::Debug, false);
    Result<std::vector<float>> samples = load_audio(argv[argc - 1]);
    if (!samples) {
        std::fprintf(stderr, "%s\n", render_report(samples.error()).c_str());
        return 1;
    }
    std::printf("%zu\n", samples->size());
    return 0;
}
