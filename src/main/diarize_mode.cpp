/*
 * Runs the diarize subcommand. It prints the options to stderr, loads the audio, runs the diarizer
 * with a progress callback that rewrites one stderr line, and prints the speaker turns as pretty
 * JSON on stdout. Each stage is timed with the steady clock, so changes to the wall clock do not
 * shift the millisecond figures. A failure in loading or diarization is returned as the command's
 * status before anything reaches stdout.
 */
#include "main/diarize_mode.h"

#include <chrono>

#include "audio/audio.h"
#include "base/console.h"
#include "base/json_out.h"
#include "base/text.h"
#include "diarize/diarize.h"
#include "transcribe/transcribe.h"

namespace {

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return whole_milliseconds(std::chrono::steady_clock::now() - since);
}

// Each segment is built with its keys in the order start_ms, end_ms, speaker, and the document in
// the order segments, num_speakers, processing_time_ms. The ordered JSON type prints them in that
// order.
std::string diarization_json(const DiarizationResult& result) {
    OrderedJson segments = OrderedJson::array();
    for (const auto& s : result.segments) {
        segments.push_back(
            {{"start_ms", s.start_ms}, {"end_ms", s.end_ms}, {"speaker", s.speaker}});
    }
    OrderedJson doc;
    doc["segments"] = std::move(segments);
    doc["num_speakers"] = result.num_speakers;
    doc["processing_time_ms"] = result.processing_time_ms;
    return json_pretty(doc);
}

}  // namespace

// The leading "\r" returns the cursor to the start of the line, so each percentage overwrites the
// one before. It returns 0 after every update, whatever the counts are.
int32_t diarize_mode_progress_callback(int32_t processed, int32_t total) {
    err("\rDiarization progress: {}%", diarization_percent(processed, total));
    return 0;
}

Status run_diarize_mode(const commands::Diarize& options) {
    err("=== Zorvanthel Diarization Mode ===\n");
    err("Audio: {}\n", path_display(options.audio));
    err("Segmentation Model: {}\n", path_display(options.segment_model));
    err("Embedding Model: {}\n", path_display(options.embedding_model));
    if (options.max_speakers) {
        err("Max Speakers: {}\n", *options.max_speakers);
    } else {
        err("Max Speakers: Auto\n");
    }
    err("Threshold: {}\n", float_text(options.threshold));
    err("Min Duration On/Off: {}/{}\n", float_text(options.min_duration_on),
        float_text(options.min_duration_off));
    err("\n");

    err("Loading audio...\n");
    const auto load_started = std::chrono::steady_clock::now();
    Result<std::vector<float>> samples = load_audio(options.audio);
    // This returns before the diarizer starts, so a failed load leaves stdout empty.
    if (!samples) return std::move(samples).error();
    err("Audio loaded in {}ms ({} samples)\n", elapsed_ms(load_started), samples->size());

    err("Running diarization...\n");
    const auto diarize_started = std::chrono::steady_clock::now();
    Result<DiarizationResult> result =
        run_diarization(*samples, options.segment_model, options.embedding_model,
                        diarize_config(options), diarize_mode_progress_callback);
    if (!result) return std::move(result).error();
    // The leading newline ends the last progress update.
    err("\nDiarization completed in {}ms\n", elapsed_ms(diarize_started));
    err("Found {} speaker segments, {} unique speakers\n", result->segments.size(),
        result->num_speakers);
    err("\n");

    // Only the JSON document goes to stdout, which keeps it apart from the stderr log when the
    // output is piped.
    out("{}\n", diarization_json(*result));
    return {};
}
