// The echo canceller driven directly, as the aec command drives it but in memory: the
// same pre-roll and 10 ms frames through AecState, without the WAV file. Prints the
// time of the frame loop for bench/aec.py and writes the cleaned samples, 16-bit
// little-endian as the command writes them, to OUT_PCM after the clock has stopped.
//
//   bench_aec MIC REFERENCE OUT_PCM [DELAY_MS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "aec/aec_cmd.h"
#include "audio/audio.h"
#include "bench_result.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s MIC REFERENCE OUT_PCM [DELAY_MS]\n", argv[0]);
        return 2;
    }
    const auto delay_ms = static_cast<uint32_t>(argc > 4 ? std::atoi(argv[4]) : 0);
    Result<std::vector<float>> mic = load_audio(argv[1]);
    Result<std::vector<float>> reference = load_audio(argv[2]);
    if (!mic || !reference) {
        std::fprintf(stderr, "cannot load the inputs\n");
        return 1;
    }
    const size_t frames = pad_to_aec_frames(*mic, *reference);
    std::vector<int16_t> cleaned(frames * AEC_FRAME_SAMPLES);

    AecState aec(delay_ms);
    const auto start = std::chrono::steady_clock::now();
    auto next = cleaned.begin();
    (void)run_canceller(aec, *mic, *reference, [&](AecState::Frame out) {
        next = std::transform(out.begin(), out.end(), next, to_pcm16);
        return Status{};
    });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    FILE* f = std::fopen(argv[3], "wb");
    if (f == nullptr ||
        std::fwrite(cleaned.data(), sizeof(int16_t), cleaned.size(), f) != cleaned.size() ||
        std::fclose(f) != 0) {
        std::perror(argv[3]);
        return 1;
    }
    print_run(seconds, "", {{"frames", static_cast<double>(frames)}});
    return 0;
}
