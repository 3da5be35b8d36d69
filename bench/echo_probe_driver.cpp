// The echo probe alone: ncc_peak with the default window and lag range over the start of
// two WAV files, for every kernel this processor supports. Prints the median and the
// fastest of RUNS calls per kernel, in milliseconds.
//
// usage: bench_echo_probe MIC REFERENCE [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "aec/echo_probe.h"
#include "audio/audio.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MIC REFERENCE [RUNS]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 50;
    Result<std::vector<float>> mic = load_audio(argv[1]);
    Result<std::vector<float>> reference = load_audio(argv[2]);
    if (!mic || !reference) {
        std::fprintf(stderr, "cannot load the inputs\n");
        return 1;
    }

    const std::pair<ProbeKernel, const char*> kernels[] = {
        {ProbeKernel::Avx512, "avx512"}, {ProbeKernel::Avx2, "avx2"}, {ProbeKernel::Sse2, "sse2"}};
    for (const auto& [kernel, name] : kernels) {
        if (!probe_kernel_supported(kernel)) continue;
        std::vector<double> ms;
        float peak = 0.0f;
        for (int i = 0; i < runs; ++i) {
            const auto start = std::chrono::steady_clock::now();
            peak = ncc_peak_with(kernel, *mic, *reference, PROBE_WINDOW_SAMPLES,
                                 PROBE_MAX_LAG_SAMPLES);
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        std::sort(ms.begin(), ms.end());
        std::printf("  probe %-6s  median %6.2f ms  fastest %6.2f ms  (peak %.4f)\n", name,
                    ms[ms.size() / 2], ms.front(), peak);
    }
    return 0;
}
