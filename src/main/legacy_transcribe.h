// The one-shot transcription of the top-level --model and --audio options: one audio
// file transcribed in a single pass (no voice-activity gating, no diarization) and
// printed on standard output as text, SRT or JSON. Its banner goes to standard output
// too, except in JSON format; progress goes to standard error. The texts it prints,
// but for its banner, are made by transcribe_output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/report.h"
#include "main/args.h"
#include "transcribe/gpu_mode.h"
#include "transcribe/transcribe.h"

// Transcribes the audio of `run_args` with its model and prints the transcript in its
// format.
Status run_legacy_transcribe(const Args& run_args, GpuMode mode);

// The progress of the transcription on standard error, in the given format.
ProgressCallback legacy_progress_callback(OutputFormat format);

// "=== Zorvanthel ===" and the model, audio, mode and language lines.
std::string legacy_banner(const std::filesystem::path& model, const std::filesystem::path& audio,
                          GpuMode mode, const std::optional<std::string>& language);
