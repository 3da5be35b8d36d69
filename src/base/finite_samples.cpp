#include "base/finite_samples.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

Status check_finite_samples(std::span<const float> samples, std::source_location location) {
    const auto bad = std::ranges::find_if_not(samples, [](float x) { return std::isfinite(x); });
    if (bad == samples.end()) return {};
    return Report(fmt::format("Sample {} is not a finite number: {}.", bad - samples.begin(), *bad),
                  location);
}
