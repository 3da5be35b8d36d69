// Structural checks of the two GGML model files whisper.cpp reads: the Whisper model
// and the Silero voice-activity model. whisper.cpp trusts every count and length in
// them (a dimension count past four overruns a stack array, a file without tensors
// runs as an "empty model"), so the loaders check a file here before handing it over.
//
// A check walks the whole layout with a bound on every read: magic, hyper-parameters
// in the ranges whisper.cpp can run, the mel filters and the vocabulary, and every
// tensor record (dimension count, name, type, shape, and data inside the file). It
// requires each tensor the model needs, once, with the name, shape and type whisper.cpp
// expects for the file's hyper-parameters. Tensor data is skipped, never read.
//
// A failure is a report with one message saying what is wrong and where, for example
// "file ends inside tensor 'decoder.token_embedding.weight' ...". The callers add the
// load failure above it. Both entries of one model kind share one walker.
#pragma once

#include <filesystem>
#include <span>

#include "base/report.h"

Status check_whisper_model_bytes(std::span<const unsigned char> bytes);
Status check_vad_model_bytes(std::span<const unsigned char> bytes);

// The same checks on a file, read through a small window. A path that cannot be opened
// is not checked: whisper.cpp then fails to open it too and reports that its own way.
Status check_whisper_model_file(const std::filesystem::path& path);
Status check_vad_model_file(const std::filesystem::path& path);
