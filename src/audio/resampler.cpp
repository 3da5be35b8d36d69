#include "audio/resampler.h"

#include <sys/mman.h>

#include <fmt/format.h>

namespace {

// Big sample buffers are written once from start to end. Transparent huge pages, where the
// system grants them on request, take 512 times fewer page faults to fill them, which is
// most of the cost of holding an hour of audio. Nothing is touched here.
void advise_huge_pages(const void* data, size_t bytes) {
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const auto at = reinterpret_cast<uintptr_t>(data);
    const uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (at + bytes) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

void reserve_samples(std::vector<float>& samples, size_t n) {
    samples.reserve(n);
    advise_huge_pages(samples.data(), n * sizeof(float));
}

Report too_long(size_t max_samples) {
    return Report("Audio is too long")
        .cause(fmt::format("it decodes to more than {} samples ({:.2f} hours at 16000Hz)",
                           max_samples, samples_to_seconds(max_samples) / 3600));
}

size_t resampled_length(uint64_t count, uint32_t sample_rate) {
    if (sample_rate == 0) return 0;
    if (sample_rate == kEngineSampleRate) return static_cast<size_t>(count);
    const double ratio = sample_rate / static_cast<double>(kEngineSampleRate);
    return saturating_size(static_cast<double>(count) / ratio);
}

std::vector<float> resample_linear(const std::vector<float>& samples, uint32_t sample_rate) {
    if (sample_rate == 0) return {};
    const double ratio = sample_rate / static_cast<double>(kEngineSampleRate);
    const size_t n = samples.size();
    std::vector<float> out(resampled_length(n, sample_rate));
    for (size_t i = 0; i < out.size(); ++i) {
        const Interpolation at = position(i, ratio);
        if (at.k + 1 < n) {
            out[i] = interpolate(samples[at.k], samples[at.k + 1], at.frac);
        } else if (at.k < n) {
            out[i] = samples[at.k];
        }
    }
    return out;
}
