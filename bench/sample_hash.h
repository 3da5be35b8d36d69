// FNV-1a over the bytes of a sample vector: equal hashes, bit-identical samples.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

inline uint64_t sample_hash(const std::vector<float>& samples) {
    uint64_t h = 14695981039346656037ull;
    for (float v : samples) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int i = 0; i < 4; ++i) {
            h ^= (bits >> (8 * i)) & 0xFF;
            h *= 1099511628211ull;
        }
    }
    return h;
}
