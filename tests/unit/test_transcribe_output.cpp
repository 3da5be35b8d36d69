/*
 * Pins the exact text of the transcript renderers and progress formatters, so any change to
 * spacing, key order or rounding shows up as a string mismatch. Each test feeds fixed segments or
 * figures into one free function and compares its whole output. Segment times are in centiseconds:
 * 250 renders as 2.5 s, and 372345 as 01:02:03.450. The SRT and plain-text forms trim each
 * segment's text and add a speaker label, while JSON keeps the text as given.
 */
#include "main/transcribe_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// The three segments cover a present speaker id and a missing one. Their times fall on either side
// of the one-hour mark, at 359999 and 360000 centiseconds, and surrounding whitespace shows where
// text is trimmed.
std::vector<Segment> sample_segments() {
    return {
        {" Hello there. ", 0, 0, 250},
        {"\tNobody\n", std::nullopt, 6000, 372345},
        {" Second speaker", 1, 359999, 360000},
    };
}

// 2500 ms of inference over 10 s of audio gives the round RTF of 0.250 checked below; the vad,
// diarize and total times appear only in the JSON.
TranscriptFigures sample_figures() {
    TranscriptFigures figures;
    figures.model_load_ms = 12;
    figures.inference_ms = 2500;
    figures.vad_ms = 7;
    figures.diarize_ms = 30;
    figures.total_ms = 2600;
    figures.audio_duration_s = 10.0;
    figures.language = "en";
    figures.gpu_used = false;
    figures.speakers = 2;
    return figures;
}

TEST(TranscriptSrt, NumbersBlocksWithSpeakerPrefixes) {
    // Blocks are numbered from 1, a comma comes before the milliseconds, and a segment without a
    // speaker id gets no prefix; 6000 to 372345 centiseconds render as 00:01:00,000 to
    // 01:02:03,450.
    EXPECT_EQ(transcript_srt(sample_segments()),
              "1\n00:00:00,000 --> 00:00:02,500\n[Speaker 0] Hello there.\n\n"
              "2\n00:01:00,000 --> 01:02:03,450\nNobody\n\n"
              "3\n00:59:59,990 --> 01:00:00,000\n[Speaker 1] Second speaker\n\n");
    EXPECT_EQ(transcript_srt({}), "");
    // Hours are not wrapped.
    const Segment late{"x", std::nullopt, 360000000, 360000001};
    // 360000000 centiseconds are 3600000 s, so the hour field grows to four digits.
    EXPECT_EQ(transcript_srt({&late, 1}), "1\n1000:00:00,000 --> 1000:00:00,010\nx\n\n");
}

TEST(FilterNotice, CountsWhatWasKept) {
    // The first argument is the total and the second the kept count, so 8 and 4 report 4 filtered;
    // equal counts print nothing.
    EXPECT_EQ(filter_notice_with_counts(8, 4),
              "[INFO] Filtered 4 repetitive segments (kept 4 of 8)\n");
    EXPECT_EQ(filter_notice_with_counts(3, 0),
              "[INFO] Filtered 3 repetitive segments (kept 0 of 3)\n");
    EXPECT_EQ(filter_notice_with_counts(3, 3), "");
}

TEST(TranscriptText, TimingBlockOnlyWhenAsked) {
    // Below an hour times show MM:SS.mmm and from an hour on HH:MM:SS.mmm, and a missing speaker
    // id is labelled Unknown here, unlike in SRT.
    const std::string transcript =
        "--- Transcription ---\n"
        "[00:00.000 -> 00:02.500] [Speaker 0] Hello there.\n"
        "[01:00.000 -> 01:02:03.450] [Unknown] Nobody\n"
        "[59:59.990 -> 01:00:00.000] [Speaker 1] Second speaker\n";
    EXPECT_EQ(transcript_text(sample_segments(), sample_figures(), false), transcript);
    // RTF is 2500 ms / 1000 / 10 s = 0.250 and its inverse gives 4.0x; the timing block comes
    // first, followed by a blank line.
    EXPECT_EQ(transcript_text(sample_segments(), sample_figures(), true),
              "--- Timing ---\n"
              "Model load: 12ms\n"
              "Inference:  2500ms\n"
              "Audio:      10.00s\n"
              "RTF:        0.250 (4.0x realtime)\n"
              "Language:   en\n"
              "Speakers:   2\n"
              "\n" +
                  transcript);
}

TEST(TranscriptText, EmptyAudioAndUnknownLanguage) {
    TranscriptFigures figures = sample_figures();
    figures.audio_duration_s = 0.0;
    figures.language.reset();
    figures.speakers = 1;
    // Zero seconds of audio print an RTF of 0.000 with an infinite speed, and an unset language
    // drops its line entirely.
    EXPECT_EQ(transcript_text({}, figures, true),
              "--- Timing ---\n"
              "Model load: 12ms\n"
              "Inference:  2500ms\n"
              "Audio:      0.00s\n"
              "RTF:        0.000 (infx realtime)\n"
              "Speakers:   1\n"
              "\n"
              "--- Transcription ---\n");
}

TEST(TranscriptJson, SortedKeysPrettyLayout) {
    // Keys come out in alphabetical order with a two-space indent and a trailing newline,
    // speaker_id is left out when absent, and the text is escaped rather than trimmed.
    EXPECT_EQ(transcript_json(sample_segments(), sample_figures()),
              R"({
  "audio_duration_sec": 10.0,
  "detected_language": "en",
  "diarize_time_ms": 30,
  "gpu_used": false,
  "inference_time_ms": 2500,
  "model_load_time_ms": 12,
  "num_speakers": 2,
  "segments": [
    {
      "end": 250,
      "speaker_id": 0,
      "start": 0,
      "text": " Hello there. "
    },
    {
      "end": 372345,
      "start": 6000,
      "text": "\tNobody\n"
    },
    {
      "end": 360000,
      "speaker_id": 1,
      "start": 359999,
      "text": " Second speaker"
    }
  ],
  "total_time_ms": 2600,
  "vad_time_ms": 7
}
)");
}

TEST(TranscriptJson, NoLanguageNoSegmentsAndOddDurations) {
    TranscriptFigures figures;
    struct Case {
        double duration;
        const char* text;
    } cases[] = {{0.0, "0.0"},
                 {180.1234375, "180.1234375"},
                 {0.1, "0.1"},
                 {INFINITY, "null"},
                 {NAN, "null"}};
    for (const Case& c : cases) {
        figures.audio_duration_s = c.duration;
        // Durations print in shortest round-trip form with a .0 on whole numbers, and infinity or
        // NaN become null; default figures give zero times, one speaker and a null language.
        EXPECT_EQ(transcript_json({}, figures), std::string("{\n  \"audio_duration_sec\": ") +
                                                    c.text +
                                                    ",\n"
                                                    "  \"detected_language\": null,\n"
                                                    "  \"diarize_time_ms\": 0,\n"
                                                    "  \"gpu_used\": false,\n"
                                                    "  \"inference_time_ms\": 0,\n"
                                                    "  \"model_load_time_ms\": 0,\n"
                                                    "  \"num_speakers\": 1,\n"
                                                    "  \"segments\": [],\n"
                                                    "  \"total_time_ms\": 0,\n"
                                                    "  \"vad_time_ms\": 0\n"
                                                    "}\n");
    }
}

// In JSON mode with diarization to follow, transcription fills only the first half of the overall
// bar, so 81 becomes 40, rounded down. Text and SRT print the raw percent after a carriage return,
// with no newline.
TEST(ProgressUpdates, TranscriptionHalvesOnlyInJsonWithDiarization) {
    struct Case {
        int32_t percent;
        bool skipped;
        OutputFormat format;
        const char* line;
    } cases[] = {
        {80, true, OutputFormat::Json, "{\"progress\":80,\"stage\":\"transcribing\"}\n"},
        {81, false, OutputFormat::Json, "{\"progress\":40,\"stage\":\"transcribing\"}\n"},
        {80, false, OutputFormat::Text, "\rTranscribing: 80%"},
        {100, true, OutputFormat::Srt, "\rTranscribing: 100%"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transcribe_progress_update(c.percent, c.skipped, c.format), c.line);
    }
}

// Overall is 50 plus processed / total of the remaining 50, rounded down: 1 of 3 gives 50 + 16 =
// 66, and a total of 0 stays at 50.
TEST(ProgressUpdates, DiarizationFillsTheSecondHalf) {
    struct Case {
        int32_t processed, total;
        OutputFormat format;
        const char* line;
    } cases[] = {
        {0, 4, OutputFormat::Json, "{\"progress\":50,\"stage\":\"diarizing\"}\n"},
        {1, 3, OutputFormat::Json, "{\"progress\":66,\"stage\":\"diarizing\"}\n"},
        {4, 4, OutputFormat::Json, "{\"progress\":100,\"stage\":\"diarizing\"}\n"},
        {3, 0, OutputFormat::Json, "{\"progress\":50,\"stage\":\"diarizing\"}\n"},
        {1, 3, OutputFormat::Text, "\rDiarization: 33% (Overall: 66%)"},
        {2, 2, OutputFormat::Srt, "\rDiarization: 100% (Overall: 100%)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(diarize_progress_update(c.processed, c.total, c.format), c.line);
    }
}

}  // namespace
