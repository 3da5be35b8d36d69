// Structural checks of the two GGML model files whisper.cpp reads: the Whisper model
// and the Silero voice-activity model. whisper.cpp trusts every count and length in
// them (a dimension count past four overruns a stack array, a file without tensors
// runs as an "empty model"), so the loaders check a file here before handing it over.
//
// A check walks the whole layout with a bound on every read: magic, hyper-parameters
// in the ranges that models of the format have, the mel filters and the vocabulary, and
// every tensor record (dimension count, name, type, shape, and data inside the file). It
// requires each tensor the model needs, once, with the name, shape and type whisper.cpp
// expects for the file's hyper-parameters. Tensor data is skipped, never read.
//
// whisper.cpp sizes the decoding state from the header alone, so a Whisper model is
// also refused when that state cannot fit the machine (whisper_state_fits below).
//
// A failure is a report with one message saying what is wrong and where, for example
// "file ends inside tensor 'decoder.token_embedding.weight' ...". The callers add the
// load failure above it. Both entries of one model kind share one walker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/report.h"

// The hyper-parameters of a Whisper model file, in file order.
struct WhisperHparams {
    int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx,
        n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// The least that whisper_init_state allocates for a model of these hyper-parameters,
// in bytes, with the engine's context parameters (flash attention off): the three
// key/value caches, the logits buffer and the encoder's attention scores.
uint64_t whisper_state_bytes(const WhisperHparams& h);

// What the machine can give one process, in bytes; UINT64_MAX where there is no limit.
struct MemoryBudget {
    uint64_t memory = UINT64_MAX;         // physical memory plus swap
    uint64_t address_space = UINT64_MAX;  // the soft RLIMIT_AS
};
MemoryBudget machine_memory_budget();

// A failure naming the fields when the state of whisper_state_bytes exceeds the memory
// or the address-space limit. Both are bounds the state alone can never pass, whatever
// else the process holds, so no model that could run is refused.
Status whisper_state_fits(const WhisperHparams& h, const MemoryBudget& budget);

Status check_whisper_model_bytes(std::span<const unsigned char> bytes);
Status check_vad_model_bytes(std::span<const unsigned char> bytes);

// The same checks on a file, read through a small window. A path that cannot be opened
// is not checked: whisper.cpp then fails to open it too and reports that its own way.
Status check_whisper_model_file(const std::filesystem::path& path);
Status check_vad_model_file(const std::filesystem::path& path);
