#include "main/legacy_transcribe.h"

#include "audio/audio.h"
#include "base/console.h"
#include "base/crash.h"
#include "base/json_out.h"
#include "base/sample_rate.h"
#include "base/text.h"

namespace {

// A transcript above this repeated share (in percent) gets the warning lines.
constexpr double kRepetitionWarningPct = 50.0;

OrderedJson segment_json(const Segment& segment) {
    OrderedJson object{{"start", segment.start}, {"end", segment.end}, {"text", segment.text}};
    if (segment.speaker_id) object["speaker_id"] = *segment.speaker_id;
    return object;
}

}  // namespace

std::string progress_update(OutputFormat format, int32_t percent) {
    if (format == OutputFormat::Json) {
        return json_compact(SortedJson{{"progress", percent}, {"stage", "transcribing"}}) + "\n";
    }
    return fmt::format("\rTranscribing: {}%", percent);
}

ProgressCallback legacy_progress_callback(OutputFormat format) {
    return [format](int32_t percent) { print_stderr(progress_update(format, percent)); };
}

std::string legacy_banner(const std::filesystem::path& model, const std::filesystem::path& audio,
                          GpuMode mode, const std::optional<std::string>& language) {
    return fmt::format("=== Zorvanthel ===\nModel: {}\nAudio: {}\nMode: {}\nLanguage: {}\n\n",
                       path_display(model), path_display(audio), gpu_mode_debug(mode),
                       language ? *language : "auto (multilingual)");
}

std::string repetition_warnings(const RepetitionStats& stats) {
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

std::string legacy_json(const LegacyOutput& output) {
    OrderedJson segments = OrderedJson::array();
    for (const Segment& segment : output.segments) segments.push_back(segment_json(segment));
    OrderedJson document{
        {"segments", std::move(segments)},
        {"model_load_time_ms", output.model_load_time_ms},
        {"inference_time_ms", output.inference_time_ms},
        // Not finite prints as null.
        {"audio_duration_sec", output.audio_duration_sec},
        {"gpu_used", output.gpu_used},
    };
    if (output.detected_language) document["detected_language"] = *output.detected_language;
    return json_pretty(document) + "\n";
}

std::string srt_timestamp(int64_t centiseconds) {
    // Wrapping multiply: no overflow trap for absurd inputs, exact for every real one.
    const auto ms = static_cast<int64_t>(static_cast<uint64_t>(centiseconds) * 10u);
    return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                       ms % 1000);
}

std::string srt_transcript(std::span<const Segment> segments) {
    std::string text;
    size_t counter = 0;
    for (const Segment& segment : segments) {
        text += fmt::format("{}\n{} --> {}\n{}\n\n", ++counter, srt_timestamp(segment.start),
                            srt_timestamp(segment.end), trim_unicode_whitespace(segment.text));
    }
    return text;
}

std::string timing_block(uint64_t model_load_ms, uint64_t inference_ms, double audio_seconds,
                         const std::optional<std::string>& language) {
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
    return text + "\n";
}

std::string text_transcript(std::span<const Segment> segments) {
    std::string text = "--- Transcription ---\n";
    for (const Segment& segment : segments) {
        text += fmt::format("{} {}\n", format_time_range(segment.start, segment.end),
                            trim_unicode_whitespace(segment.text));
    }
    return text;
}

std::string filter_notice(size_t transcribed, size_t kept) {
    if (kept >= transcribed) return "";
    return fmt::format("[INFO] Filtered {} repetitive segments\n", transcribed - kept);
}

std::string legacy_transcript(std::span<const Segment> kept, const TranscriptionResult& result,
                              OutputFormat format, bool with_timing, uint64_t model_load_ms,
                              double audio_seconds) {
    switch (format) {
        case OutputFormat::Json:
            return legacy_json(LegacyOutput{{kept.begin(), kept.end()},
                                            model_load_ms,
                                            result.processing_time_ms,
                                            audio_seconds,
                                            result.gpu_used,
                                            result.language});
        case OutputFormat::Srt:
            return srt_transcript(kept);
        case OutputFormat::Text:
            break;
    }
    std::string text;
    if (with_timing) {
        text =
            timing_block(model_load_ms, result.processing_time_ms, audio_seconds, result.language);
    }
    return text + text_transcript(kept);
}

Status run_legacy_transcribe(const Args& run_args, GpuMode mode) {
    if (!run_args.model || !run_args.audio) {
        panic("the one-shot transcription runs only with a model and an audio path");
    }
    if (Status known = check_language(run_args.language); !known) return known;
    const OutputFormat format = run_args.format;
    const bool json = format == OutputFormat::Json;

    if (!json) out("{}", legacy_banner(*run_args.model, *run_args.audio, mode, run_args.language));

    auto loaded = load_model(*run_args.model, mode);
    if (!loaded) return std::move(loaded).error();
    const auto& [model, load_ms] = *loaded;

    auto audio = load_audio(*run_args.audio);
    if (!audio) return std::move(audio).error();
    const std::vector<float>& samples = *audio;
    const double duration = static_cast<double>(samples.size()) / kEngineSampleRate;
    if (run_args.verbose && !json) out("Audio duration: {:.2f}s\n", duration);

    TranscribeOptions options =
        transcribe_options(run_args.language, run_args.threads, run_args.translate);
    options.progress_callback = legacy_progress_callback(format);

    // Declared after the model, so its state is freed before the model is released.
    auto instance = create_instance(model);
    if (!instance) return std::move(instance).error();
    auto transcribed = transcribe_samples(*instance, samples, options);
    if (!transcribed) return std::move(transcribed).error();
    const TranscriptionResult& result = *transcribed;
    if (!json) print_stderr("\n");

    print_stderr(repetition_warnings(repetition_stats(result.segments)));
    const std::vector<Segment> kept = filter_repetitions(result.segments);
    print_stderr(filter_notice(result.segments.size(), kept.size()));
    print_stdout(legacy_transcript(kept, result, format, run_args.verbose || run_args.timing,
                                   load_ms, duration));
    return {};
}
