// The `transcribe` command: loads the Whisper model and the audio, transcribes the whole
// file in one call or in voice-activity-gated chunks, reports and filters repeated
// segments, attributes segments to speakers when both diarization models are given,
// and writes the transcript to stdout as text, SRT or JSON. Banners, progress and
// summaries go to stderr. Also the formatting of those outputs and progress lines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/report.h"
#include "main/args.h"
#include "transcribe/gpu_mode.h"
#include "transcribe/transcribe.h"

// Runs the command on the calling (main) thread.
Status run_transcribe_mode(GpuMode mode, const commands::Transcribe& options);

// The figures the outputs report beside the segments; times in whole milliseconds.
struct TranscriptFigures {
    uint64_t model_load_ms = 0;
    uint64_t inference_ms = 0;  // whisper.cpp's share, summed over chunks
    uint64_t vad_ms = 0;
    uint64_t diarize_ms = 0;
    uint64_t total_ms = 0;          // from the decoding state on, loading excluded
    double audio_duration_s = 0.0;  // sample count / 16000
    std::optional<std::string> language;
    bool gpu_used = false;
    int32_t speakers = 1;
};

// Human-readable transcript, with the timing block first when `timing_block` is set.
std::string transcript_text(std::span<const Segment> segments, const TranscriptFigures& figures,
                            bool timing_block);
std::string transcript_srt(std::span<const Segment> segments);
// One pretty-printed object with keys in byte order, ending in a newline.
std::string transcript_json(std::span<const Segment> segments, const TranscriptFigures& figures);

// What one progress report writes to stderr: a JSON line, or a text update that
// returns the cursor. While diarization follows, transcription covers 0..50 overall
// and diarization 50..100.
std::string transcribe_progress_update(int32_t percent, bool diarization_skipped,
                                       OutputFormat format);
std::string diarize_progress_update(int32_t processed, int32_t total, OutputFormat format);
