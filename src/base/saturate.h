// Conversions of computed positions and lengths to sizes, which saturate where a plain
// cast would be undefined (NaN, negative or out of range).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

// NaN and negatives give 0, values past the largest size give the largest size.
inline size_t saturating_size(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<size_t>::max();
    return static_cast<size_t>(x);
}

// Truncation toward zero into 64 bits, saturating at both ends; NaN gives 0.
inline int64_t saturating_i64(float x) {
    if (std::isnan(x)) return 0;
    // 2^63 is exact as a float; anything at or beyond it saturates.
    constexpr float kLimit = 9223372036854775808.0f;
    if (x >= kLimit) return std::numeric_limits<int64_t>::max();
    if (x <= -kLimit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

// A percentage truncated toward zero and clamped to 0..100; NaN gives 0.
inline int32_t clamped_percent(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 100.0) return 100;
    return static_cast<int32_t>(x);
}
