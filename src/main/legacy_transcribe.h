// The one-shot transcription of the top-level --model and --audio options: one audio
// file transcribed in a single pass (no voice-activity gating, no diarization) and
// printed on standard output as text, SRT or JSON. Its banner goes to standard output
// too, except in JSON format; progress goes to standard error.
//
// Each part of the output has its own formatting function, so that every format can be
// checked without a model whose words cannot be controlled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/report.h"
#include "main/args.h"
#include "transcribe/gpu_mode.h"
#include "transcribe/repetition_detector.h"
#include "transcribe/transcribe.h"

// Transcribes the audio of `run_args` with its model and prints the transcript in its
// format.
Status run_legacy_transcribe(const Args& run_args, GpuMode mode);

// The progress of the transcription on standard error, in the given format.
ProgressCallback legacy_progress_callback(OutputFormat format);
// One progress update: a JSON line in JSON format, else a carriage-return update.
std::string progress_update(OutputFormat format, int32_t percent);

// The record written in JSON format, keys in this order.
struct LegacyOutput {
    std::vector<Segment> segments;
    uint64_t model_load_time_ms = 0;
    uint64_t inference_time_ms = 0;
    double audio_duration_sec = 0.0;
    bool gpu_used = false;
    std::optional<std::string> detected_language;  // key left out when absent
};

// "=== Zorvanthel ===" and the model, audio, mode and language lines.
std::string legacy_banner(const std::filesystem::path& model, const std::filesystem::path& audio,
                          GpuMode mode, const std::optional<std::string>& language);

// The "[WARNING]" lines for a transcript whose repeated share is above 50 %, else "".
std::string repetition_warnings(const RepetitionStats& stats);

// The whole JSON document, pretty-printed, with its closing line feed.
std::string legacy_json(const LegacyOutput& output);

// "HH:MM:SS,mmm" from centiseconds; hours are not wrapped.
std::string srt_timestamp(int64_t centiseconds);
// Numbered SRT blocks of the trimmed texts; "" without segments.
std::string srt_transcript(std::span<const Segment> segments);

// The "--- Timing ---" block of the text format.
std::string timing_block(uint64_t model_load_ms, uint64_t inference_ms, double audio_seconds,
                         const std::optional<std::string>& language);
// "--- Transcription ---" and one time-range line per segment.
std::string text_transcript(std::span<const Segment> segments);

// "[INFO] Filtered {} repetitive segments" when the filter kept fewer, else "".
std::string filter_notice(size_t transcribed, size_t kept);

// The transcript of `kept` (the filtered segments of `result`) in `format`, as printed
// on standard output; the timing block only in text format and when asked for.
std::string legacy_transcript(std::span<const Segment> kept, const TranscriptionResult& result,
                              OutputFormat format, bool with_timing, uint64_t model_load_ms,
                              double audio_seconds);
