// The rate of every audio path inside the engine: mono samples, 16,000 a second. Each
// conversion between sample counts and seconds uses it, and so does every file, device
// and library the engine hands audio to.
#pragma once

#include <cstdint>

inline constexpr uint32_t kEngineSampleRate = 16000;
