// Speaker diarization: who speaks when in 16 kHz mono audio, found by sherpa-onnx's
// offline diarizer (a pyannote segmentation model and a speaker-embedding model, both
// ONNX, then fast clustering). Runs on the calling thread and logs nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/report.h"
#include "diarize/diarization_model_check.h"
#include "transcribe/transcribe.h"

// The clustering threshold and the execution provider when none is given: the
// diarizer's and both subcommands'.
inline constexpr float kDefaultClusteringThreshold = 0.5f;
inline constexpr char kDefaultDiarizationProvider[] = "cpu";

struct DiarizeConfig {
    std::optional<std::string> provider;    // provider of both models; absent: the default
    std::optional<int32_t> max_speakers;    // cluster count; absent: by the threshold
    std::optional<float> threshold;         // clustering threshold; absent: the default
    std::optional<float> min_duration_on;   // seconds of speech; absent: 0.0
    std::optional<float> min_duration_off;  // seconds of silence; absent: 0.0
};

// The settings of a subcommand that diarizes (`transcribe` and `diarize` name their
// options alike); every field but the maximum is always set.
template <class Options>
DiarizeConfig diarize_config(const Options& options) {
    return DiarizeConfig{
        .provider = options.diarization_provider,
        .max_speakers = options.max_speakers,
        .threshold = options.threshold,
        .min_duration_on = options.min_duration_on,
        .min_duration_off = options.min_duration_off,
    };
}

// One speaker turn; `speaker` is the cluster label as sherpa-onnx returns it.
struct DiarizationSegment {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    int32_t speaker = 0;
};

struct DiarizationResult {
    std::vector<DiarizationSegment> segments;  // sorted by start
    int32_t num_speakers = 0;                  // distinct labels among the segments
    uint64_t processing_time_ms = 0;           // wall time of the whole run_diarization call
};

// Called with (processed chunks, total chunks) from inside the diarizer; the engine's
// callbacks always return 0.
using DiarizationProgressCallback = std::function<int32_t(int32_t processed, int32_t total)>;

class DiarizationModels;

// sherpa-onnx reads "NAME:FILE" as a provider with a configuration file, which it opens
// and reads to its end: a provider given on the command line would name a file to read
// (or /dev/zero, or a FIFO) and a missing one ends the process from inside the library.
// A provider with a ':' fails as "Failed to create diarizer"; any other passes (one
// sherpa-onnx does not know falls back to the CPU with its own warning).
Status check_diarization_provider(std::string_view provider);

// The checks run_diarization makes before it creates the diarizer: both model files
// exist, their paths are UTF-8, and each holds a model of its role. A model of the
// wrong kind fails as "Failed to create diarizer", over a cause that names it.
Result<DiarizationModels> check_diarization_models(const std::filesystem::path& segment_model,
                                                   const std::filesystem::path& embedding_model);

// Two model files that passed check_diarization_models, which alone makes one: a run
// handed one reads neither file again before sherpa-onnx loads them.
class DiarizationModels {
  public:
    const std::filesystem::path& segmentation() const { return segmentation_; }
    const std::filesystem::path& embedding() const { return embedding_; }
    const SegmentationFraming& framing() const { return framing_; }

  private:
    friend Result<DiarizationModels> check_diarization_models(const std::filesystem::path&,
                                                              const std::filesystem::path&);
    DiarizationModels(std::filesystem::path segmentation, std::filesystem::path embedding,
                      SegmentationFraming framing)
        : segmentation_(std::move(segmentation)),
          embedding_(std::move(embedding)),
          framing_(framing) {}

    std::filesystem::path segmentation_;
    std::filesystem::path embedding_;
    SegmentationFraming framing_;
};

// Runs the diarizer over `samples`. Fails before the diarizer is created for samples
// that check_finite_samples refuses; then when the diarizer cannot be created, when it
// finds no turn at all (silence included), and when a turn lies outside the audio.
Result<DiarizationResult> run_diarization(std::span<const float> samples,
                                          const DiarizationModels& models, DiarizeConfig config,
                                          std::optional<DiarizationProgressCallback> progress);

// check_diarization_models, then the run above; fails as the check does too.
Result<DiarizationResult> run_diarization(std::span<const float> samples,
                                          const std::filesystem::path& segment_model,
                                          const std::filesystem::path& embedding_model,
                                          DiarizeConfig config,
                                          std::optional<DiarizationProgressCallback> progress);

// Gives every transcript segment the speaker of the first turn (in list order) that
// holds its midpoint, a turn's end being exclusive; a segment in no turn gets none.
void assign_speakers(std::vector<Segment>& segments, const std::vector<DiarizationSegment>& turns);

// Renumbers the speakers in use from 0 in ascending label order, announces the count
// on stderr and returns it.
int32_t renumber_speakers(std::vector<Segment>& segments);

// Percentage of chunks processed, as the progress lines show it: 0 when `total` is not
// positive, else processed * 100 / total truncated toward zero.
int32_t diarization_percent(int32_t processed, int32_t total);

// The turn times as milliseconds: seconds * 1000 in single precision, truncated toward
// zero and saturated to 64 bits (NaN gives 0).
int64_t seconds_to_ms(float seconds);
