/*
 * Runs the transcribe command. It validates the language and prints a banner to stderr, then loads
 * the Whisper model and audio. When both diarization models are given, it validates the
 * diarization provider and models before transcribing. It then transcribes either the whole sample
 * buffer or VAD-gated chunks, filters repetitions, and either sets every segment to speaker 0 or
 * takes speakers from a diarization run over the same samples. A TranscriptFigures record collects
 * load, VAD, inference, diarization and total times, the language, GPU use and the speaker count.
 * It goes with the segments to transcript() for stdout.
 */
#include "main/transcribe_cmd.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "audio/audio.h"
#include "base/console.h"
#include "base/sample_rate.h"
#include "base/text.h"
#include "diarize/diarize.h"
#include "main/transcribe_output.h"
#include "transcribe/repetition_detector.h"
#include "transcribe/vad_chunking.h"

namespace {

using Clock = std::chrono::steady_clock;

// diarization_skipped decides whether JSON transcription progress spans 0–100 or only 0–50, which
// leaves the upper half to diarization.
TranscribeOptions command_options(const commands::Transcribe& options, bool diarization_skipped) {
    TranscribeOptions out =
        transcribe_options(options.language, options.threads, options.translate);
    out.progress_callback = transcribe_progress_callback(diarization_skipped, options.format);
    return out;
}

// Either model alone is listed but does not enable diarization, and the threshold is shown only
// when no speaker count is set.
void print_banner(const commands::Transcribe& options, bool diarize) {
    err("=== Zorvanthel Transcribe + Diarize Mode ===\n");
    err("Whisper Model: {}\n", path_display(options.model));
    err("Audio: {}\n", path_display(options.audio));
    if (options.segment_model)
        err("Segmentation Model: {}\n", path_display(*options.segment_model));
    if (options.embedding_model) {
        err("Embedding Model: {}\n", path_display(*options.embedding_model));
    }
    if (!diarize) {
        err("Diarization: SKIPPED (models not provided)\n");
    } else if (options.max_speakers) {
        err("Max Speakers: {}\n", *options.max_speakers);
    } else {
        err("Max Speakers: Auto (Threshold: {})\n", float_text(options.threshold));
    }
    err("\n");
}

// Prints the repetition warnings and returns the transcript without empty segments and
// overlong runs of one text.
std::vector<Segment> filter_transcript(const std::vector<Segment>& segments) {
    print_stderr(repetition_warnings(repetition_stats(segments)));
    std::vector<Segment> kept = filter_repetitions(segments);
    // Unlike the one-shot path, this notice also states how many segments were kept out of how
    // many.
    print_stderr(filter_notice_with_counts(segments.size(), kept.size()));
    return kept;
}

// Diarizes the whole recording, gives each segment the speaker of the turn holding its
// midpoint and renumbers the speakers from 0.
Status attribute_speakers(const commands::Transcribe& options, const DiarizationModels& models,
                          std::span<const float> samples, std::vector<Segment>& segments,
                          TranscriptFigures& figures) {
    err("Running diarization (Provider: {})...\n", options.diarization_provider);
    const auto started = Clock::now();
    // Diarization runs over the full sample buffer, even when the transcription was VAD-gated.
    auto turns = run_diarization(samples, models, diarize_config(options),
                                 diarize_progress_callback(options.format));
    if (!turns) return std::move(turns.error());
    // diarize_ms covers only run_diarization, not the speaker merge below.
    figures.diarize_ms = whole_milliseconds(Clock::now() - started);
    err("\nDiarization completed in {}ms ({} speaker segments, {} speakers)\n", figures.diarize_ms,
        turns->segments.size(), turns->num_speakers);
    err("\n");
    err("Merging speaker IDs...\n");
    // Speakers are assigned before they are renumbered, and figures.speakers takes what
    // renumber_speakers returns.
    assign_speakers(segments, turns->segments);
    figures.speakers = renumber_speakers(segments);
    return {};
}

}  // namespace

Status run_transcribe_mode(GpuMode mode, const commands::Transcribe& options) {
    if (Status known = check_language(options.language); !known) return known;
    // Diarization needs both models; either one alone skips it.
    const bool diarize = options.segment_model && options.embedding_model;
    print_banner(options, diarize);
    TranscriptFigures figures;

    err("Loading Whisper model...\n");
    auto loaded = load_model(options.model, mode);
    if (!loaded) return std::move(loaded.error());
    // The model is moved out into a local declared before `instance`, so it outlives the instance
    // created from it.
    auto [model, model_load_ms] = std::move(loaded).value();
    figures.model_load_ms = model_load_ms;
    err("Model loaded in {}ms\n", figures.model_load_ms);

    err("Loading audio...\n");
    auto audio = load_audio(options.audio);
    if (!audio) return std::move(audio.error());
    const std::vector<float>& samples = *audio;
    figures.audio_duration_s = samples_to_seconds(samples.size());
    err("Audio loaded: {:.2f}s ({} samples)\n", figures.audio_duration_s, samples.size());
    err("\n");
    // A wrong diarization model or provider fails now rather than after the whole
    // transcription; the diarization takes the checked models and reads them only to
    // load them.
    std::optional<DiarizationModels> diarization_models;
    if (diarize) {
        if (Status provider = check_diarization_provider(options.diarization_provider); !provider) {
            return std::move(provider).error();
        }
        auto checked = check_diarization_models(*options.segment_model, *options.embedding_model);
        if (!checked) return std::move(checked.error());
        // The models are kept in an optional that is filled only when diarize is true, and only
        // that branch dereferences it.
        diarization_models = std::move(*checked);
    }

    TranscribeOptions transcribe = command_options(options, !diarize);
    // total_ms runs from instance creation through diarization, so model and audio loading are not
    // counted.
    const auto total_started = Clock::now();
    auto instance = create_instance(model);
    if (!instance) return std::move(instance.error());

    TranscriptionResult transcription;
    if (options.vad_model) {
        err("Running VAD-gated transcription (model: {})...\n", path_display(*options.vad_model));
        auto gated =
            vad_gated_transcribe(*instance, samples, *options.vad_model, std::move(transcribe));
        if (!gated) return std::move(gated.error());
        transcription = std::move(gated->transcription);
        // vad_ms is set only on this path; otherwise it keeps whatever TranscriptFigures starts
        // with.
        figures.vad_ms = gated->vad_time_ms;
    } else {
        err("Running transcription (no VAD — use --vad-model for audio >30min)...\n");
        auto whole = transcribe_samples(*instance, samples, transcribe);
        if (!whole) return std::move(whole.error());
        transcription = std::move(*whole);
    }
    // This ends the "\r" progress line; JSON progress lines end with their own newline.
    if (options.format != OutputFormat::Json) err("\n");
    // inference_ms is the transcriber's own processing time, not a span measured here.
    figures.inference_ms = transcription.processing_time_ms;
    figures.language = transcription.language;
    figures.gpu_used = transcription.gpu_used;

    std::vector<Segment> segments = filter_transcript(transcription.segments);
    err("Transcription completed in {}ms ({} segments)\n", figures.inference_ms, segments.size());

    if (!diarize) {
        err("Skipping diarization (single speaker mode)\n");
        // Every kept segment becomes speaker 0 and the count is 1, so text output labels each line
        // "[Speaker 0]".
        for (Segment& segment : segments) segment.speaker_id = 0;
        figures.speakers = 1;
    } else {
        Status attributed =
            attribute_speakers(options, *diarization_models, samples, segments, figures);
        // A diarization failure discards the finished transcription, and nothing is printed on
        // stdout.
        if (!attributed) return attributed;
    }
    figures.total_ms = whole_milliseconds(Clock::now() - total_started);

    print_stdout(transcript(segments, figures, options.format, options.verbose || options.timing));
    return {};
}
