/*
 * Tests the output pieces of the legacy transcription mode. These are its banner, progress line,
 * repetition warnings and filter notice, and the pretty JSON record. The rest are SRT blocks and
 * timestamps, the text transcript and timing block, and legacy_transcript, which chooses among
 * them by format and a timing flag. Segment times are in centiseconds throughout.
 */
#include "main/legacy_transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.h"
#include "main/transcribe_output.h"

namespace {

// Start and end are centiseconds; the second field is left empty.
Segment segment(std::string text, int64_t start, int64_t end) {
    return Segment{std::move(text), std::nullopt, start, end};
}

TEST(LegacyBanner, ShowsPathsModeAndLanguage) {
    EXPECT_EQ(legacy_banner("m.bin", "a.wav", GpuMode::automatic(), std::nullopt),
              "=== Zorvanthel ===\nModel: m.bin\nAudio: a.wav\nMode: Auto\n"
              "Language: auto (multilingual)\n\n");
    // Invalid bytes in a path become the replacement character, spaces stay, and an explicit auto
    // prints without the multilingual note.
    EXPECT_EQ(legacy_banner("/x/m\xFF.bin", "a b.wav", GpuMode::force_gpu(1), "auto"),
              "=== Zorvanthel ===\nModel: /x/m\xEF\xBF\xBD.bin\nAudio: a b.wav\n"
              "Mode: ForceGpu(1)\nLanguage: auto\n\n");
    EXPECT_EQ(legacy_banner("m", "a", GpuMode::force_cpu(), "de"),
              "=== Zorvanthel ===\nModel: m\nAudio: a\nMode: ForceCpu\nLanguage: de\n\n");
}

// Without diarization, as in this mode, the JSON line carries the percentage itself.
TEST(ProgressUpdate, FollowsTheFormat) {
    EXPECT_EQ(transcribe_progress_update(42, true, OutputFormat::Json),
              "{\"progress\":42,\"stage\":\"transcribing\"}\n");
    // Other formats overwrite the current line with a carriage return instead of ending lines.
    EXPECT_EQ(transcribe_progress_update(0, true, OutputFormat::Text), "\rTranscribing: 0%");
    EXPECT_EQ(transcribe_progress_update(100, true, OutputFormat::Srt), "\rTranscribing: 100%");
}

TEST(RepetitionWarnings, OnlyAboveHalf) {
    RepetitionStats stats;
    stats.most_repeated = "Hello \"you\"";
    stats.max_count = 7;
    stats.total = 8;
    struct Case {
        double pct;
        bool named;
        std::string text;
    } cases[] = {
        {0.0, true, ""},
        {50.0, true, ""},
        {50.01, true,
         "[WARNING] High repetition detected: 50.0% of segments are repeated text\n"
         "[WARNING] Most repeated: \"Hello \"you\"\" (7 times)\n"},
        {75.0, true,
         "[WARNING] High repetition detected: 75.0% of segments are repeated text\n"
         "[WARNING] Most repeated: \"Hello \"you\"\" (7 times)\n"},
        {87.56, false, "[WARNING] High repetition detected: 87.6% of segments are repeated text\n"},
    };
    // Exactly 50% stays silent. Above it, the share prints to one decimal, and the second line
    // appears only when a most repeated text is known, with its quotes left as they are.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pct);
        RepetitionStats s = stats;
        s.repeated_pct = c.pct;
        if (!c.named) s.most_repeated.reset();
        EXPECT_EQ(repetition_warnings(s), c.text);
    }
}

TEST(LegacyJson, WritesTheRecordPrettyInDeclaredOrder) {
    Segment speaker = segment("x", 5, 6);
    speaker.speaker_id = 2;
    LegacyOutput output{
        {segment(" Hello \"w\"\n\x01", 0, 250), segment("\xC3\xA9", 250, 300), speaker},
        12,
        345,
        3.0,
        false,
        "en"};
    EXPECT_EQ(legacy_json(output), R"({
  "segments": [
    {
      "start": 0,
      "end": 250,
      "text": " Hello \"w\"\n\u0001"
    },
    {
      "start": 250,
      "end": 300,
      "text": "é"
    },
    {
      "start": 5,
      "end": 6,
      "text": "x",
      "speaker_id": 2
    }
  ],
  "model_load_time_ms": 12,
  "inference_time_ms": 345,
  "audio_duration_sec": 3.0,
  "gpu_used": false,
  "detected_language": "en"
}
)");
}

TEST(LegacyJson, EmptyTranscriptAndEdgeValues) {
    // Without a language there is no detected_language key; whole durations still print one
    // decimal, as 3.0 above shows.
    LegacyOutput output{{}, 0, 0, 12.5, true, std::nullopt};
    EXPECT_EQ(legacy_json(output), R"({
  "segments": [],
  "model_load_time_ms": 0,
  "inference_time_ms": 0,
  "audio_duration_sec": 12.5,
  "gpu_used": true
}
)");
    output.audio_duration_sec = 2.9;
    EXPECT_NE(legacy_json(output).find("\"audio_duration_sec\": 2.9,\n"), std::string::npos);
    output.audio_duration_sec = std::numeric_limits<double>::infinity();
    // Non-finite durations are written as null.
    EXPECT_NE(legacy_json(output).find("\"audio_duration_sec\": null,\n"), std::string::npos);
}

TEST(Srt, Timestamps) {
    struct Case {
        int64_t centiseconds;
        std::string text;
    } cases[] = {
        {0, "00:00:00,000"},         {250, "00:00:02,500"},     {6001, "00:01:00,010"},
        {359999, "00:59:59,990"},    {1000000, "02:46:40,000"}, {8640000, "24:00:00,000"},
        {36000000, "100:00:00,000"},
    };
    // Hours do not wrap at 24 and widen past two digits; 6001 centiseconds is 60.01 s, so
    // 00:01:00,010.
    for (const Case& c : cases) EXPECT_EQ(srt_timestamp(c.centiseconds), c.text) << c.centiseconds;
}

TEST(Srt, NumberedBlocksOfTrimmedTexts) {
    EXPECT_EQ(transcript_srt({}), "");
    std::vector<Segment> segments{segment(" Hello.", 0, 250),
                                  segment("\tWorld. \xE3\x80\x80", 250, 1000000)};
    // Numbering starts at 1, and leading tab and space and trailing Unicode space are trimmed from
    // each text.
    EXPECT_EQ(transcript_srt(segments),
              "1\n00:00:00,000 --> 00:00:02,500\nHello.\n\n"
              "2\n00:00:02,500 --> 02:46:40,000\nWorld.\n\n");
}

TEST(TextFormat, TranscriptLines) {
    EXPECT_EQ(text_transcript({}, false), "--- Transcription ---\n");
    std::vector<Segment> segments{segment(" Hello.", 0, 250), segment(" World. ", 359999, 360000)};
    // Under an hour the time shows minutes, seconds and milliseconds; 360000 centiseconds adds an
    // hour field.
    EXPECT_EQ(text_transcript(segments, false),
              "--- Transcription ---\n"
              "[00:00.000 -> 00:02.500] Hello.\n"
              "[59:59.990 -> 01:00:00.000] World.\n");
}

TEST(TextFormat, TimingBlock) {
    // RTF is inference over audio time, 0.5 s over 2 s giving 0.250, and the speed is its inverse,
    // 4.0x.
    EXPECT_EQ(timing_block(120, 500, 2.0, "en", std::nullopt),
              "--- Timing ---\n"
              "Model load: 120ms\n"
              "Inference:  500ms\n"
              "Audio:      2.00s\n"
              "RTF:        0.250 (4.0x realtime)\n"
              "Language:   en\n"
              "\n");
    // With no inference time the speed reads infx; with no audio, below, RTF prints 0.000 rather
    // than dividing by zero, and the speed again reads infx.
    EXPECT_EQ(timing_block(3, 0, 2.9, std::nullopt, std::nullopt),
              "--- Timing ---\n"
              "Model load: 3ms\n"
              "Inference:  0ms\n"
              "Audio:      2.90s\n"
              "RTF:        0.000 (infx realtime)\n"
              "\n");
    EXPECT_NE(timing_block(3, 40, 0.0, std::nullopt, std::nullopt)
                  .find("RTF:        0.000 (infx realtime)\n"),
              std::string::npos);
}

// What the mode prints after a transcription whose model repeated itself: the parts
// in the order the mode calls them.
TEST(RepetitiveTranscript, WarnsFiltersAndPrintsWhatIsLeft) {
    TranscriptionResult result;
    for (int i = 0; i < 6; ++i)
        result.segments.push_back(segment(" Again.", i * 100, i * 100 + 100));
    result.segments.push_back(segment(" \t", 600, 650));
    result.segments.push_back(segment(" Done.", 650, 700));
    result.processing_time_ms = 80;
    result.gpu_used = true;
    result.language = "en";

    EXPECT_EQ(repetition_warnings(repetition_stats(result.segments)),
              "[WARNING] High repetition detected: 62.5% of segments are repeated text\n"
              "[WARNING] Most repeated: \"Again.\" (6 times)\n");
    ensure_test_logging();
    testing::internal::CaptureStderr();
    const std::vector<Segment> kept = filter_repetitions(result.segments);
    testing::internal::GetCapturedStderr();
    // Four remain, three Again. copies and Done.; the blank segment goes as well.
    ASSERT_EQ(kept.size(), 4u);
    // The notice counts the difference, 8 - 4.
    EXPECT_EQ(filter_notice(result.segments.size(), kept.size()),
              "[INFO] Filtered 4 repetitive segments\n");

    // With the flag off only the transcript prints; with it on, text puts the timing block first,
    // while SRT is the bare SRT.
    EXPECT_EQ(legacy_transcript(kept, result, OutputFormat::Text, false, 5, 7.0),
              "--- Transcription ---\n"
              "[00:00.000 -> 00:01.000] Again.\n"
              "[00:01.000 -> 00:02.000] Again.\n"
              "[00:02.000 -> 00:03.000] Again.\n"
              "[00:06.500 -> 00:07.000] Done.\n");
    EXPECT_EQ(legacy_transcript(kept, result, OutputFormat::Text, true, 5, 7.0),
              timing_block(5, 80, 7.0, "en", std::nullopt) + text_transcript(kept, false));
    EXPECT_EQ(legacy_transcript(kept, result, OutputFormat::Srt, true, 5, 7.0),
              transcript_srt(kept));
    // JSON takes inference time, GPU use and language from the result, and load time and duration
    // from the arguments.
    EXPECT_EQ(legacy_transcript(kept, result, OutputFormat::Json, true, 5, 7.0),
              legacy_json(LegacyOutput{kept, 5, 80, 7.0, true, "en"}));
}

TEST(RepetitiveTranscript, EverythingFilteredAway) {
    // The notice appears only when something was removed.
    EXPECT_EQ(filter_notice(3, 0), "[INFO] Filtered 3 repetitive segments\n");
    EXPECT_EQ(filter_notice(3, 3), "");
    EXPECT_EQ(filter_notice(0, 0), "");
    TranscriptionResult result;
    result.processing_time_ms = 9;
    EXPECT_EQ(legacy_transcript({}, result, OutputFormat::Text, false, 1, 2.0),
              "--- Transcription ---\n");
    EXPECT_EQ(legacy_transcript({}, result, OutputFormat::Srt, false, 1, 2.0), "");
    // An empty JSON transcript still carries every timing field, and no detected_language when the
    // result has none.
    EXPECT_EQ(legacy_transcript({}, result, OutputFormat::Json, false, 1, 2.0),
              "{\n  \"segments\": [],\n  \"model_load_time_ms\": 1,\n  \"inference_time_ms\": 9,\n"
              "  \"audio_duration_sec\": 2.0,\n  \"gpu_used\": false\n}\n");
}

}  // namespace
