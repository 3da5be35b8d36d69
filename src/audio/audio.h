// Audio files as mono 32-bit float samples at 16 kHz. The file is decoded in process by
// FFmpeg's libraries, restricted to WAV, FLAC, Ogg and Matroska/WebM carrying PCM, A-law,
// mu-law, MS/IMA ADPCM, FLAC or Vorbis; anything else (or any failure on that path) is
// converted by the external `ffmpeg` program instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/report.h"

// The longest audio any consumer accepts (their counts are 32-bit): about 37 hours.
inline constexpr size_t kMaxAudioSamples = 2147483647;

// The whole file as 16 kHz mono samples. A path whose metadata cannot be read fails at
// once; otherwise the in-process decoder is tried first and `ffmpeg` decides the rest.
// Two calls in one process must not run at the same time (they share a temporary file).
Result<std::vector<float>> load_audio(const std::filesystem::path& path);

// The in-process path alone: probe, decode the first track, mix down, resample.
Result<std::vector<float>> load_with_decoder(const std::filesystem::path& path);

struct DecoderOptions {
    size_t max_samples = kMaxAudioSamples;  // a longer result fails before it is stored
    unsigned threads = 0;                   // FLAC's frame threads; 0: as CPUs are free
};
Result<std::vector<float>> load_with_decoder(const std::filesystem::path& path,
                                             const DecoderOptions& options);

// Linear interpolation from `sample_rate` to 16 kHz, without any filtering. The last
// input sample is held at the end. A rate of 0 gives an empty result.
std::vector<float> resample_linear(const std::vector<float>& samples, uint32_t sample_rate);

// The number of samples resample_linear makes of `count` samples at `sample_rate`.
size_t resampled_length(uint64_t count, uint32_t sample_rate);

// Has `ffmpeg` (found on PATH) convert the file into a temporary 16 kHz mono 16-bit WAV,
// named after the process id in $TMPDIR (or /tmp), and reads it back. A conversion that
// holds more than `max_samples` fails as "Audio is too long"; ffmpeg is stopped as soon
// as its output file is past that size.
Result<std::vector<float>> load_with_ffmpeg(const std::filesystem::path& path);
Result<std::vector<float>> load_with_ffmpeg(const std::filesystem::path& path, size_t max_samples);

// A path as ffmpeg must be given it to read it as a file: "-", a leading "-" (an option)
// and a "name:" before any "/" (a protocol) get "./" before them.
std::string ffmpeg_path_argument(const std::string& path);
