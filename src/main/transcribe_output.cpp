/*
 * Builds the texts that the transcription commands print. These are progress updates (a
 * "\r"-rewritten line in text and SRT, one JSON object per line in JSON), repetition warnings,
 * filter notices, and the final transcript as text with an optional timing block, as SRT, or as
 * JSON. The command path, transcript() with TranscriptFigures, and the one-shot path,
 * legacy_transcript(), share text_transcript, transcript_srt and timing_block. Their JSON differs:
 * the command's has sorted keys and every figure, while the one-shot's keeps insertion order and
 * adds speaker_id and detected_language only when they are present. Only the two progress
 * callbacks write anything themselves, and they write to stderr.
 */
#include "main/transcribe_output.h"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/console.h"
#include "base/crash.h"
#include "base/json_out.h"
#include "base/text.h"

namespace {

// A transcript above this repeated share (in percent) gets the warning lines.
constexpr double kRepetitionWarningPct = 50.0;

std::string speaker_label(const Segment& segment) {
    // A segment with no speaker id shows "[Unknown]"; id 0 is a real speaker and shows "[Speaker
    // 0]".
    if (!segment.speaker_id) return "[Unknown]";
    return fmt::format("[Speaker {}]", *segment.speaker_id);
}

std::string progress_json(int32_t overall, std::string_view stage) {
    OrderedJson line;
    line["progress"] = overall;
    line["stage"] = stage;
    // The trailing newline puts each update on its own line, which is why callers skip the extra
    // newline after JSON progress.
    return json_compact(line) + "\n";
}

OrderedJson legacy_segment_json(const Segment& segment) {
    OrderedJson object{{"start", segment.start}, {"end", segment.end}, {"text", segment.text}};
    if (segment.speaker_id) object["speaker_id"] = *segment.speaker_id;
    return object;
}

}  // namespace

std::string transcribe_progress_update(int32_t percent, bool diarization_skipped,
                                       OutputFormat format) {
    if (format == OutputFormat::Json) {
        // With diarization still to come, 60% prints as progress 30; with it skipped, as 60. Text
        // output always shows the raw transcription percent.
        return progress_json(diarization_skipped ? percent : percent / 2, "transcribing");
    }
    return fmt::format("\rTranscribing: {}%", percent);
}

std::string diarize_progress_update(int32_t processed, int32_t total, OutputFormat format) {
    const int32_t percent = diarization_percent(processed, total);
    // Diarization fills the upper half of the overall progress: 40% becomes 40/2 + 50 = 70, and
    // 100% becomes 100.
    const int32_t overall = percent / 2 + 50;
    if (format == OutputFormat::Json) return progress_json(overall, "diarizing");
    return fmt::format("\rDiarization: {}% (Overall: {}%)", percent, overall);
}

ProgressCallback transcribe_progress_callback(bool diarization_skipped, OutputFormat format) {
    return [diarization_skipped, format](int32_t percent) {
        print_stderr(transcribe_progress_update(percent, diarization_skipped, format));
    };
}

DiarizationProgressCallback diarize_progress_callback(OutputFormat format) {
    return [format](int32_t processed, int32_t total) {
        print_stderr(diarize_progress_update(processed, total, format));
        return 0;
    };
}

std::string repetition_warnings(const RepetitionStats& stats) {
    // The negated comparison means a NaN share gives no warning, and neither does exactly 50.0%.
    if (!(stats.repeated_pct > kRepetitionWarningPct)) return "";
    std::string text =
        fmt::format("[WARNING] High repetition detected: {:.1f}% of segments are repeated text\n",
                    stats.repeated_pct);
    if (stats.most_repeated) {
        text += fmt::format("[WARNING] Most repeated: \"{}\" ({} times)\n", *stats.most_repeated,
                            stats.max_count);
    }
    return text;
}

std::string filter_notice(size_t transcribed, size_t kept) {
    // An empty notice when nothing was dropped; the check also keeps the unsigned subtraction
    // below from wrapping.
    if (kept >= transcribed) return "";
    return fmt::format("[INFO] Filtered {} repetitive segments\n", transcribed - kept);
}

std::string filter_notice_with_counts(size_t transcribed, size_t kept) {
    if (kept >= transcribed) return "";
    return fmt::format("[INFO] Filtered {} repetitive segments (kept {} of {})\n",
                       transcribed - kept, kept, transcribed);
}

std::string srt_timestamp(int64_t centiseconds) {
    const int64_t ms = segment_time_ms(centiseconds);
    // For ms = 3723004: 3723004/3600000 = 1 hour, /60000 % 60 = 2, /1000 % 60 = 3 and % 1000 = 4,
    // which gives 01:02:03,004. Hours are not wrapped, so past 99 hours the field widens.
    return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                       ms % 1000);
}

std::string transcript_srt(std::span<const Segment> segments) {
    std::string text;
    size_t number = 0;
    for (const Segment& segment : segments) {
        const std::string prefix =
            segment.speaker_id ? fmt::format("[Speaker {}] ", *segment.speaker_id) : "";
        // The cues are numbered from 1 by the pre-increment, and the text is trimmed of Unicode
        // whitespace, unlike the JSON text.
        fmt::format_to(std::back_inserter(text), "{}\n{} --> {}\n{}{}\n\n", ++number,
                       srt_timestamp(segment.start), srt_timestamp(segment.end), prefix,
                       trim_unicode_whitespace(segment.text));
    }
    return text;
}

std::string timing_block(uint64_t model_load_ms, uint64_t inference_ms, double audio_seconds,
                         const std::optional<std::string>& language,
                         std::optional<int32_t> speakers) {
    const double rtf =
        audio_seconds > 0.0 ? (static_cast<double>(inference_ms) / 1000.0) / audio_seconds : 0.0;
    std::string text = fmt::format(
        "--- Timing ---\n"
        "Model load: {}ms\n"
        "Inference:  {}ms\n"
        "Audio:      {:.2f}s\n"
        "RTF:        {:.3f} ({:.1f}x realtime)\n",
        model_load_ms, inference_ms, audio_seconds, rtf, 1.0 / rtf);
    if (language) text += fmt::format("Language:   {}\n", *language);
    if (speakers) text += fmt::format("Speakers:   {}\n", *speakers);
    return text + "\n";
}

// with_speakers picks between the command's labelled lines and the one-shot's unlabelled ones;
// each range comes from format_time_range.
std::string text_transcript(std::span<const Segment> segments, bool with_speakers) {
    std::string text = "--- Transcription ---\n";
    auto out = std::back_inserter(text);
    for (const Segment& segment : segments) {
        const std::string range = format_time_range(segment.start, segment.end);
        const std::string_view trimmed = trim_unicode_whitespace(segment.text);
        if (with_speakers) {
            fmt::format_to(out, "{} {} {}\n", range, speaker_label(segment), trimmed);
        } else {
            fmt::format_to(out, "{} {}\n", range, trimmed);
        }
    }
    return text;
}

std::string transcript_text(std::span<const Segment> segments, const TranscriptFigures& figures,
                            bool with_timing) {
    std::string text;
    if (with_timing) {
        text = timing_block(figures.model_load_ms, figures.inference_ms, figures.audio_duration_s,
                            figures.language, figures.speakers);
    }
    // The text form always labels speakers, and the timing block, when asked for, comes before the
    // transcript.
    return text + text_transcript(segments, true);
}

std::string transcript_json(std::span<const Segment> segments, const TranscriptFigures& figures) {
    // Keys are sorted regardless of the order they are set here. detected_language is null when
    // unknown, speaker_id is left out for segments without one, and text is written untrimmed.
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

std::string transcript(std::span<const Segment> segments, const TranscriptFigures& figures,
                       OutputFormat format, bool with_timing) {
    switch (format) {
        case OutputFormat::Text:
            return transcript_text(segments, figures, with_timing);
        case OutputFormat::Srt:
            return transcript_srt(segments);
        case OutputFormat::Json:
            return transcript_json(segments, figures);
    }
    // This is reached only for a format value outside the three enumerators.
    panic("unknown output format");
}

std::string legacy_json(const LegacyOutput& output) {
    OrderedJson segments = OrderedJson::array();
    for (const Segment& segment : output.segments) segments.push_back(legacy_segment_json(segment));
    OrderedJson document{
        {"segments", std::move(segments)},
        {"model_load_time_ms", output.model_load_time_ms},
        {"inference_time_ms", output.inference_time_ms},
        // Not finite prints as null.
        {"audio_duration_sec", output.audio_duration_sec},
        {"gpu_used", output.gpu_used},
    };
    // detected_language is appended after gpu_used and is omitted entirely, not null, when
    // unknown.
    if (output.detected_language) document["detected_language"] = *output.detected_language;
    return json_pretty(document) + "\n";
}

std::string legacy_transcript(std::span<const Segment> kept, const TranscriptionResult& result,
                              OutputFormat format, bool with_timing, uint64_t model_load_ms,
                              double audio_seconds) {
    // JSON and SRT return from the switch; Text breaks out to the code below, and so does any
    // value outside the enum.
    switch (format) {
        case OutputFormat::Json:
            return legacy_json(LegacyOutput{{kept.begin(), kept.end()},
                                            model_load_ms,
                                            result.processing_time_ms,
                                            audio_seconds,
                                            result.gpu_used,
                                            result.language});
        case OutputFormat::Srt:
            return transcript_srt(kept);
        case OutputFormat::Text:
            break;
    }
    std::string text;
    if (with_timing) {
        // Speakers is passed as nullopt, so the one-shot timing block has no Speakers line.
        text = timing_block(model_load_ms, result.processing_time_ms, audio_seconds,
                            result.language, std::nullopt);
    }
    return text + text_transcript(kept, false);
}
