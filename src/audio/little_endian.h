// Little-endian fields of the WAV headers that the loader reads itself.
#pragma once

#include <cstdint>

// The unsigned value of `bytes` (at most 8) bytes at p, least significant first.
inline uint64_t read_le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

inline uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(read_le(p, 2));
}
inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(read_le(p, 4));
}
