// Checks of the two ONNX diarization models before sherpa-onnx loads them. The library
// ends the process, or crashes later, when a model lacks what its role needs (a
// segmentation model given as the embedding model, a model without its metadata), so
// each file is read here with ONNX's own protobuf classes and its metadata and first
// input and output are compared with what sherpa-onnx reads for that role.
#pragma once

#include <filesystem>

#include "base/report.h"

enum class DiarizationModelRole {
    Segmentation,  // pyannote speaker segmentation
    Embedding,     // speaker embedding (wespeaker or 3d-speaker)
};

// Reads the file at `path` and checks it against `role`. The error's one message names
// the role and the path and says what is wrong or missing.
Status check_diarization_model(const std::filesystem::path& path, DiarizationModelRole role);
