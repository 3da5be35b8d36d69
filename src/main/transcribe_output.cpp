// The transcript outputs and progress lines of the transcribe command.
#include "main/transcribe_cmd.h"

#include <iterator>

#include <fmt/format.h>

#include "base/json_out.h"
#include "base/text.h"
#include "diarize/diarize.h"
#include "main/legacy_transcribe.h"
#include "transcribe/repetition_detector.h"

namespace {

std::string speaker_label(const Segment& segment) {
    if (!segment.speaker_id) return "[Unknown]";
    return fmt::format("[Speaker {}]", *segment.speaker_id);
}

std::string progress_json(int32_t overall, std::string_view stage) {
    OrderedJson line;
    line["progress"] = overall;
    line["stage"] = stage;
    return json_compact(line) + "\n";
}

}  // namespace

std::string transcript_text(std::span<const Segment> segments, const TranscriptFigures& figures,
                            bool timing_block) {
    std::string text;
    auto out = std::back_inserter(text);
    if (timing_block) {
        const double rtf =
            figures.audio_duration_s > 0.0
                ? (static_cast<double>(figures.inference_ms) / 1000.0) / figures.audio_duration_s
                : 0.0;
        fmt::format_to(out, "--- Timing ---\n");
        fmt::format_to(out, "Model load: {}ms\n", figures.model_load_ms);
        fmt::format_to(out, "Inference:  {}ms\n", figures.inference_ms);
        fmt::format_to(out, "Audio:      {:.2f}s\n", figures.audio_duration_s);
        fmt::format_to(out, "RTF:        {:.3f} ({:.1f}x realtime)\n", rtf, 1.0 / rtf);
        if (figures.language) fmt::format_to(out, "Language:   {}\n", *figures.language);
        fmt::format_to(out, "Speakers:   {}\n\n", figures.speakers);
    }
    fmt::format_to(out, "--- Transcription ---\n");
    for (const Segment& segment : segments) {
        fmt::format_to(out, "{} {} {}\n", format_time_range(segment.start, segment.end),
                       speaker_label(segment), trim_unicode_whitespace(segment.text));
    }
    return text;
}

std::string transcript_srt(std::span<const Segment> segments) {
    std::string text;
    size_t number = 0;
    for (const Segment& segment : segments) {
        const std::string prefix =
            segment.speaker_id ? fmt::format("[Speaker {}] ", *segment.speaker_id) : "";
        fmt::format_to(std::back_inserter(text), "{}\n{} --> {}\n{}{}\n\n", ++number,
                       srt_timestamp(segment.start), srt_timestamp(segment.end), prefix,
                       trim_unicode_whitespace(segment.text));
    }
    return text;
}

std::string transcript_json(std::span<const Segment> segments, const TranscriptFigures& figures) {
    SortedJson list = SortedJson::array();
    for (const Segment& segment : segments) {
        SortedJson item;
        item["end"] = segment.end;
        if (segment.speaker_id) item["speaker_id"] = *segment.speaker_id;
        item["start"] = segment.start;
        item["text"] = segment.text;
        list.push_back(std::move(item));
    }
    SortedJson doc;
    doc["audio_duration_sec"] = figures.audio_duration_s;
    doc["detected_language"] =
        figures.language ? SortedJson(*figures.language) : SortedJson(nullptr);
    doc["diarize_time_ms"] = figures.diarize_ms;
    doc["gpu_used"] = figures.gpu_used;
    doc["inference_time_ms"] = figures.inference_ms;
    doc["model_load_time_ms"] = figures.model_load_ms;
    doc["num_speakers"] = figures.speakers;
    doc["segments"] = std::move(list);
    doc["total_time_ms"] = figures.total_ms;
    doc["vad_time_ms"] = figures.vad_ms;
    return json_pretty(doc) + "\n";
}

std::string transcribe_progress_update(int32_t percent, bool diarization_skipped,
                                       OutputFormat format) {
    if (format == OutputFormat::Json) {
        return progress_json(diarization_skipped ? percent : percent / 2, "transcribing");
    }
    return fmt::format("\rTranscribing: {}%", percent);
}

std::string diarize_progress_update(int32_t processed, int32_t total, OutputFormat format) {
    const int32_t percent = diarization_percent(processed, total);
    const int32_t overall = percent / 2 + 50;
    if (format == OutputFormat::Json) return progress_json(overall, "diarizing");
    return fmt::format("\rDiarization: {}% (Overall: {}%)", percent, overall);
}
