// Checks of the two ONNX diarization models before sherpa-onnx loads them. The library
// ends the process, or crashes later, when a model lacks what its role needs (a
// segmentation model given as the embedding model, a model without its metadata), so
// each file is read here with ONNX's own protobuf classes and its metadata and first
// input and output are compared with what sherpa-onnx reads for that role.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/report.h"

enum class DiarizationModelRole {
    Segmentation,  // pyannote speaker segmentation
    Embedding,     // speaker embedding (wespeaker or 3d-speaker)
};

// How a segmentation model frames the audio, in samples, as its metadata say: it reads
// windows of `window_size` samples and gives, for each, frames `receptive_field_shift`
// apart, each hearing `receptive_field_size` samples.
struct SegmentationFraming {
    int64_t window_size = 0;
    int64_t receptive_field_size = 0;
    int64_t receptive_field_shift = 0;
};

// The frames of one window: those whose receptive field lies inside it, as a chain of
// convolutions and poolings without padding gives them.
int64_t frames_per_window(const SegmentationFraming& framing);

// Reads the file at `path` and checks it against `role`. The error's one message names
// the role and the path and says what is wrong or missing.
Status check_diarization_model(const std::filesystem::path& path, DiarizationModelRole role);

// The check of a segmentation model, which also gives its framing.
Result<SegmentationFraming> check_segmentation_model(const std::filesystem::path& path);
