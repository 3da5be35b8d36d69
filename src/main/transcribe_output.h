// What the two transcribing modes, the `transcribe` command and the one-shot form,
// write: the transcript on standard output as text, SRT or JSON, and the progress,
// repetition and filter lines on standard error. The modes choose; the texts are made
// here, each once, so that every format can be checked without a model whose words
// cannot be controlled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "diarize/diarize.h"
#include "main/args.h"
#include "transcribe/repetition_detector.h"
#include "transcribe/transcribe.h"

// One progress update of the transcription: a JSON line in JSON format, else a text
// update that returns the cursor and shows the transcription's own percentage. While
// diarization follows, the JSON line's transcription covers 0..50 overall.
std::string transcribe_progress_update(int32_t percent, bool diarization_skipped,
                                       OutputFormat format);
// One progress update of the diarization, which covers 50..100 overall.
std::string diarize_progress_update(int32_t processed, int32_t total, OutputFormat format);

// The progress closures; each report writes one update to standard error.
ProgressCallback transcribe_progress_callback(bool diarization_skipped, OutputFormat format);
DiarizationProgressCallback diarize_progress_callback(OutputFormat format);

// The "[WARNING]" lines for a transcript whose repeated share is above 50 %, else "".
std::string repetition_warnings(const RepetitionStats& stats);
// "[INFO] Filtered {} repetitive segments" when the filter kept fewer, else "": the
// one-shot form's line, and the transcribe command's with the counts it kept.
std::string filter_notice(size_t transcribed, size_t kept);
std::string filter_notice_with_counts(size_t transcribed, size_t kept);

// "HH:MM:SS,mmm" from centiseconds; hours are not wrapped.
std::string srt_timestamp(int64_t centiseconds);
// Numbered SRT blocks of the trimmed texts, each with "[Speaker N] " first when the
// segment has a speaker; "" without segments.
std::string transcript_srt(std::span<const Segment> segments);

// The "--- Timing ---" block of the text format; the speakers line only when given.
std::string timing_block(uint64_t model_load_ms, uint64_t inference_ms, double audio_seconds,
                         const std::optional<std::string>& language,
                         std::optional<int32_t> speakers);
// "--- Transcription ---" and one time-range line per segment, with the speaker label
// ("[Speaker N]" or "[Unknown]") between range and text when `with_speakers`.
std::string text_transcript(std::span<const Segment> segments, bool with_speakers);

// The figures the transcribe command reports beside the segments; times in whole
// milliseconds.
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

// The transcribe command's human-readable transcript, with the timing block first when
// `with_timing` is set.
std::string transcript_text(std::span<const Segment> segments, const TranscriptFigures& figures,
                            bool with_timing);
// The transcribe command's JSON: one pretty-printed object with keys in byte order,
// ending in a newline.
std::string transcript_json(std::span<const Segment> segments, const TranscriptFigures& figures);
// The transcribe command's transcript in `format`, as printed on standard output.
std::string transcript(std::span<const Segment> segments, const TranscriptFigures& figures,
                       OutputFormat format, bool with_timing);

// The one-shot form's JSON record, keys in this order.
struct LegacyOutput {
    std::vector<Segment> segments;
    uint64_t model_load_time_ms = 0;
    uint64_t inference_time_ms = 0;
    double audio_duration_sec = 0.0;
    bool gpu_used = false;
    std::optional<std::string> detected_language;  // key left out when absent
};

// The whole JSON document of the one-shot form, pretty-printed, with its closing line
// feed.
std::string legacy_json(const LegacyOutput& output);

// The one-shot form's transcript of `kept` (the filtered segments of `result`) in
// `format`, as printed on standard output; the timing block only in text format and
// when asked for.
std::string legacy_transcript(std::span<const Segment> kept, const TranscriptionResult& result,
                              OutputFormat format, bool with_timing, uint64_t model_load_ms,
                              double audio_seconds);
