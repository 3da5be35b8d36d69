/*
 * Checks that every sample is finite and no larger in magnitude than kLargestSample, and reports
 * the index and value of the first one that fails. An empty span passes.
 */
#include "base/finite_samples.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

Status check_finite_samples(std::span<const float> samples, std::source_location location) {
    // NaN fails the comparison too.
    const auto bad =
        std::ranges::find_if_not(samples, [](float x) { return std::fabs(x) <= kLargestSample; });
    if (bad == samples.end()) return {};
    const auto index = bad - samples.begin();
    // Infinity and NaN get their own message; finite values that are only too large get the other.
    if (!std::isfinite(*bad)) {
        return Report(fmt::format("Sample {} is not a finite number: {}.", index, *bad), location);
    }
    return Report(fmt::format("Sample {} is too large for audio: {}.", index, *bad), location);
}
