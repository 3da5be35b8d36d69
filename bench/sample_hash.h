// FNV-1a over the bytes of a sample vector: equal hashes, bit-identical samples.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

inline constexpr uint64_t kSampleHashStart = 14695981039346656037ull;

// The hash so far, `h`, continued over one more sample.
inline uint64_t sample_hash_add(uint64_t h, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 4; ++i) {
        h ^= (bits >> (8 * i)) & 0xFF;
        h *= 1099511628211ull;
    }
    return h;
}

inline uint64_t sample_hash(const std::vector<float>& samples) {
    uint64_t h = kSampleHashStart;
    for (float v : samples) h = sample_hash_add(h, v);
    return h;
}
