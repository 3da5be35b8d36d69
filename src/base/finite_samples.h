// The check that audio samples are finite numbers, shared by every road that hands
// samples to a library which takes NaN and infinities as audio: whisper.cpp and its
// voice-activity detector decode garbage from them, and the echo canceller goes silent
// for good after one.
#pragma once

#include <source_location>
#include <span>

#include "base/report.h"

// Fails with "Sample {index} is not a finite number: {value}." for the first sample that
// is not finite; the report's location is the caller's.
Status check_finite_samples(std::span<const float> samples,
                            std::source_location location = std::source_location::current());
