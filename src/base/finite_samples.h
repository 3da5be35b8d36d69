// The check that audio samples are numbers a library can take as audio, shared by every
// road that hands samples to one: whisper.cpp and its voice-activity detector decode
// garbage from NaN and infinities, sherpa-onnx's diarizer makes up turns from them or
// throws, and the echo canceller goes silent for good after one.
// Finite samples far out of range do the same inside whisper.cpp: its spectrogram squares
// them, overflows to infinity from about 1e17, and the transcript comes back empty or
// made up.
#pragma once

#include <source_location>
#include <span>

#include "base/report.h"

// The largest magnitude taken as a sample: far above any scaling of real audio (32-bit
// integer full scale is 2.1e9) and far below where whisper.cpp's arithmetic overflows.
inline constexpr float kLargestSample = 1e15f;

// Fails for the first sample that is not finite, with "Sample {index} is not a finite
// number: {value}.", or that lies beyond ±kLargestSample, with "Sample {index} is too
// large for audio: {value}."; the report's location is the caller's.
Status check_finite_samples(std::span<const float> samples,
                            std::source_location location = std::source_location::current());
