// Conversions of computed positions and lengths to sizes, which saturate where a plain
// cast would be undefined (NaN, negative or out of range).
#pragma once

#include <cstddef>
#include <limits>

// NaN and negatives give 0, values past the largest size give the largest size.
inline size_t saturating_size(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<size_t>::max();
    return static_cast<size_t>(x);
}
