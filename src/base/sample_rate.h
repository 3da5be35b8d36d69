// The rate of every audio path inside the engine: mono samples, 16,000 a second. Each
// conversion between sample counts and seconds uses it, and so does every file, device
// and library the engine hands audio to.
#pragma once

#include <cstdint>

inline constexpr uint32_t kEngineSampleRate = 16000;

// The seconds that `samples` at the engine's rate last, computed in `Real` (the lines of
// the echo canceller show single-precision figures, every other line double).
template <class Real = double>
constexpr Real samples_to_seconds(uint64_t samples) {
    return static_cast<Real>(samples) / kEngineSampleRate;
}
