/*
 * Runs the one-shot transcription. It checks the language, prints the banner unless the format is
 * JSON, loads the model and then the audio, creates a transcription instance and transcribes all
 * samples in one call. Repetition statistics and the filter notice go to stderr, and the kept
 * segments are formatted by legacy_transcript for stdout. A failure in any loading or
 * transcription step is returned as the status before anything of the transcript is printed.
 */
#include "main/legacy_transcribe.h"

#include "audio/audio.h"
#include "base/console.h"
#include "base/crash.h"
#include "base/sample_rate.h"
#include "base/text.h"
#include "main/transcribe_output.h"

ProgressCallback legacy_progress_callback(OutputFormat format) {
    // The one-shot form has no diarization to leave room for.
    return transcribe_progress_callback(true, format);
}

std::string legacy_banner(const std::filesystem::path& model, const std::filesystem::path& audio,
                          GpuMode mode, const std::optional<std::string>& language) {
    // Without a language the last line reads "Language: auto (multilingual)".
    return fmt::format("=== Zorvanthel ===\nModel: {}\nAudio: {}\nMode: {}\nLanguage: {}\n\n",
                       path_display(model), path_display(audio), gpu_mode_debug(mode),
                       language ? *language : "auto (multilingual)");
}

Status run_legacy_transcribe(const Args& run_args, GpuMode mode) {
    if (!run_args.model || !run_args.audio) {
        // Both paths must be set by the caller; a call without them panics rather than returning a
        // status.
        panic("the one-shot transcription runs only with a model and an audio path");
    }
    if (Status known = check_language(run_args.language); !known) return known;
    const OutputFormat format = run_args.format;
    const bool json = format == OutputFormat::Json;

    // The banner is skipped in JSON so that stdout holds only the JSON document.
    if (!json) out("{}", legacy_banner(*run_args.model, *run_args.audio, mode, run_args.language));

    auto loaded = load_model(*run_args.model, mode);
    if (!loaded) return std::move(loaded).error();
    const auto& [model, load_ms] = *loaded;

    auto audio = load_audio(*run_args.audio);
    if (!audio) return std::move(audio).error();
    const std::vector<float>& samples = *audio;
    // This duration feeds the verbose line, the RTF in the timing block and the JSON's
    // audio_duration_sec.
    const double duration = samples_to_seconds(samples.size());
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
    // This ends the "\r" progress line in text and SRT; JSON progress lines already end in a
    // newline.
    if (!json) print_stderr("\n");

    // The statistics are taken over the unfiltered segments, so the warnings describe what the
    // model produced.
    print_stderr(repetition_warnings(repetition_stats(result.segments)));
    const std::vector<Segment> kept = filter_repetitions(result.segments);
    print_stderr(filter_notice(result.segments.size(), kept.size()));
    // Timing is shown when either run_args.verbose or run_args.timing is set.
    print_stdout(legacy_transcript(kept, result, format, run_args.verbose || run_args.timing,
                                   load_ms, duration));
    return {};
}
