/*
 * Runs run_diarization with the synthetic segmentation and embedding fixtures on generated tone
 * sequences, where the two tones act as two speakers. It checks the turns, the speaker count, the
 * progress callback and the order of the input checks. Further tests cover the helpers that
 * convert turn times and progress percentages, and assign_speakers, which gives each transcript
 * segment the turn holding its midpoint. renumber_speakers then maps the IDs in use onto 0, 1, 2
 * and so on.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "diarize/diarize.h"
#include "fixtures.h"
#include "onnx_fixtures.h"

namespace {

constexpr double kRate = 16000.0;
// The synthetic models hear a 300 Hz tone as one speaker and a 1200 Hz tone as another.
constexpr double kToneA = 300.0;
constexpr double kToneB = 1200.0;

// (tone in Hz, or 0 for silence; seconds) one after another, with soft 10 ms edges.
std::vector<float> tones(std::initializer_list<std::pair<double, double>> parts) {
    std::vector<float> out;
    for (auto [hz, seconds] : parts) {
        const size_t n = static_cast<size_t>(std::lround(seconds * kRate));
        // 160 samples are 10 ms; parts shorter than 320 samples use half their length, so the two
        // edges never overlap.
        const size_t ramp = std::min<size_t>(160, n / 2);
        for (size_t i = 0; i < n; ++i) {
            double x = hz > 0 ? 0.3 * std::sin(2.0 * std::numbers::pi * hz * i / kRate) : 0.0;
            // edge is the distance to the nearer end of the part; inside the ramp the sine is
            // scaled by a raised cosine from 0 up to 1, so each part starts and ends at zero.
            const size_t edge = std::min(i, n - 1 - i);
            if (edge < ramp) x *= 0.5 - 0.5 * std::cos(std::numbers::pi * edge / ramp);
            out.push_back(static_cast<float>(x));
        }
    }
    return out;
}

// Designated initializers must follow DiarizeConfig's field order.
DiarizeConfig engine_config() {
    return {
        .provider = "cpu", .threshold = 0.5f, .min_duration_on = 0.2f, .min_duration_off = 0.5f};
}

Result<DiarizationResult> diarize(const std::vector<float>& samples,
                                  std::optional<DiarizationProgressCallback> progress = {},
                                  DiarizeConfig config = engine_config()) {
    return run_diarization(samples, fixture_path("segmentation.onnx"),
                           fixture_path("embedding.onnx"), std::move(config), std::move(progress));
}

}  // namespace

TEST(Diarize, TurnTimesAreSinglePrecisionMillisecondsTruncated) {
    struct Case {
        float seconds;
        int64_t ms;
    } cases[] = {
        {1.25f, 1250},
        {2.5f, 2500},
        {1.0009f, 1000},
        {-0.0015f, -1},
        {NAN, 0},
        {1e30f, std::numeric_limits<int64_t>::max()},
        {-INFINITY, std::numeric_limits<int64_t>::min()},
    };
    // Times truncate toward zero: 1.0009f is about 1000.9 ms, so 1000, and -1.5 ms becomes -1. NaN
    // maps to 0, and values beyond int64 saturate at its limits.
    for (const auto& c : cases) EXPECT_EQ(seconds_to_ms(c.seconds), c.ms) << c.seconds;
}

TEST(Diarize, ProgressPercentTruncatesAndGuardsTheTotal) {
    // A total of zero or below yields 0 instead of a division.
    EXPECT_EQ(diarization_percent(0, 0), 0);
    EXPECT_EQ(diarization_percent(3, -1), 0);
    EXPECT_EQ(diarization_percent(3, 4), 75);
    // 3 * 100 / 4 = 75, and 100 / 3 truncates to 33.
    EXPECT_EQ(diarization_percent(1, 3), 33);
    EXPECT_EQ(diarization_percent(4, 4), 100);
    // 100 times INT32_MAX exceeds 32 bits, so this case shows the product does not overflow.
    EXPECT_EQ(diarization_percent(std::numeric_limits<int32_t>::max(),
                                  std::numeric_limits<int32_t>::max()),
              100);
}

TEST(Diarize, TwoToneSpeakersGiveTurnsInMilliseconds) {
    // Tones of 3, 3 and 2 s with 1 s gaps place the turns at 0-3000, 4000-7000 and 8000-10000 ms.
    const auto samples = tones({{kToneA, 3}, {0, 1}, {kToneB, 3}, {0, 1}, {kToneA, 2}});
    std::vector<std::pair<int32_t, int32_t>> calls;
    // The lambda holds a copy of keep_alive; a use count of 1 afterwards shows every copy of the
    // callback was released.
    auto keep_alive = std::make_shared<int>(0);
    auto result = diarize(samples, [&calls, keep_alive](int32_t processed, int32_t total) {
        calls.emplace_back(processed, total);
        return 0;
    });
    ASSERT_TRUE(result.ok()) << result.error().outermost();
    EXPECT_EQ(keep_alive.use_count(), 1) << "the callback outlived the call";

    const struct { int64_t start_ms, end_ms; } want[] = {{0, 3000}, {4000, 7000}, {8000, 10000}};
    ASSERT_EQ(result->segments.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        // Turns come a few tens of milliseconds late with these models.
        EXPECT_NEAR(result->segments[i].start_ms, want[i].start_ms, 100) << i;
        EXPECT_NEAR(result->segments[i].end_ms, want[i].end_ms, 100) << i;
    }
    // The first and last turns are the same tone, so they must share a speaker.
    EXPECT_EQ(result->segments[0].speaker, result->segments[2].speaker);
    EXPECT_NE(result->segments[0].speaker, result->segments[1].speaker);
    EXPECT_EQ(result->num_speakers, 2);

    ASSERT_FALSE(calls.empty());
    // The last report has processed equal to total.
    EXPECT_EQ(calls.back().first, calls.back().second);
}

TEST(Diarize, WithoutMaximumTheThresholdDecidesTheSpeakerCount) {
    // Long enough for several embeddings: a fixed default cluster count would split it.
    const auto samples =
        tones({{kToneA, 3}, {0, 1}, {kToneB, 3}, {0, 1}, {kToneA, 3}, {0, 1}, {kToneB, 3}, {0, 1}});
    // No max_speakers is set, so the 0.5 threshold alone must group the four turns into two
    // speakers.
    auto result = diarize(samples);
    ASSERT_TRUE(result.ok()) << result.error().outermost();
    EXPECT_EQ(result->num_speakers, 2);
    ASSERT_EQ(result->segments.size(), 4u);
    EXPECT_EQ(result->segments[0].speaker, result->segments[2].speaker);
    EXPECT_EQ(result->segments[1].speaker, result->segments[3].speaker);
    EXPECT_NE(result->segments[0].speaker, result->segments[1].speaker);

    DiarizeConfig three = engine_config();
    // With a maximum of 3, the result has exactly 3 speakers even for two tones.
    three.max_speakers = 3;
    auto forced = diarize(samples, {}, three);
    ASSERT_TRUE(forced.ok()) << forced.error().outermost();
    EXPECT_EQ(forced->num_speakers, 3);
}

TEST(Diarize, NoTurnIsAFailure) {
    // Three seconds of silence and no samples at all both end in the same two-part chain.
    for (const auto& samples : {tones({{0, 3}}), std::vector<float>{}}) {
        auto result = diarize(samples);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().chain,
                  (std::vector<std::string>{"Diarization failed",
                                            "No segments found or invalid pointer."}));
    }
}

TEST(Diarize, ModelChecksRunInOrder) {
    TempDir dir;
    const auto seg = std::filesystem::absolute(fixture_path("segmentation.onnx"));
    const auto emb = std::filesystem::absolute(fixture_path("embedding.onnx"));
    const auto missing = dir.path / "missing.onnx";
    // The lone 0xFF byte makes these names invalid UTF-8.
    const auto missing_bad = dir.path / "m\xFF.onnx";
    const auto seg_bad = dir.path / "seg\xFF.onnx";
    const auto emb_bad = dir.path / "emb\xFF.onnx";
    // The links give the bad names real fixtures behind them, so only their spelling is wrong.
    std::filesystem::create_symlink(seg, seg_bad);
    std::filesystem::create_symlink(emb, emb_bad);
    const auto dangling = dir.path / "dangling.onnx";
    std::filesystem::create_symlink(missing, dangling);
    const auto not_onnx = dir.path / "garbage.onnx";
    std::ofstream(not_onnx) << "not a model";
    // Fit for its role, yet onnxruntime refuses the graph.
    const auto broken = dir.path / "broken.onnx";
    auto model = load_fixture_model("segmentation.onnx");
    // Renaming node 1's first input keeps the metadata and shapes that pass the role check, while
    // the graph no longer loads.
    model.mutable_graph()->mutable_node(1)->set_input(0, "no_such_tensor");
    save_model(model, broken);

    const std::string shown = dir.path.string();
    // The cases fix the order: the segmentation path must exist, then the embedding path, then
    // each path must be valid UTF-8, and then the models are checked for their roles before the
    // diarizer is built. A dangling link counts as missing, and a missing bad name is shown with
    // U+FFFD (bytes EF BF BD). A garbage segmentation model goes unread while the embedding path
    // is missing.
    struct Case {
        std::filesystem::path seg, emb;
        std::vector<std::string> chain;
    } cases[] = {
        {missing, missing, {"Segmentation model not found: " + shown + "/missing.onnx"}},
        {dangling, emb, {"Segmentation model not found: " + shown + "/dangling.onnx"}},
        {missing_bad, emb, {"Segmentation model not found: " + shown + "/m\xEF\xBF\xBD.onnx"}},
        {seg, missing, {"Embedding model not found: " + shown + "/missing.onnx"}},
        {seg_bad, emb_bad, {"segment model path is not valid UTF-8"}},
        {seg, emb_bad, {"embedding model path is not valid UTF-8"}},
        {not_onnx, missing, {"Embedding model not found: " + shown + "/missing.onnx"}},
        {not_onnx,
         emb,
         {"Failed to create diarizer",
          "segmentation model " + shown +
              "/garbage.onnx is not an ONNX model (the file is damaged, truncated or of another "
              "kind)"}},
        {seg,
         seg,
         {"Failed to create diarizer",
          "embedding model " + seg.string() +
              " lacks the metadata framework, output_dim, normalize_samples, language (it looks "
              "like a segmentation model)"}},
        {broken,
         emb,
         {"Failed to create diarizer", "Failed to initialize offline speaker diarization"}},
    };
    const auto samples = tones({{kToneA, 1}});
    for (const auto& c : cases) {
        auto result = run_diarization(samples, c.seg, c.emb, engine_config(), {});
        ASSERT_FALSE(result.ok()) << c.seg << " " << c.emb;
        EXPECT_EQ(result.error().chain, c.chain);
    }
}

// sherpa-onnx made up turns from such samples, or threw from its feature extraction.
// They are refused before the diarizer is created: a model that onnxruntime would
// refuse is never loaded.
TEST(Diarize, SamplesNotFiniteOrTooLargeAreRefusedBeforeTheDiarizerIsCreated) {
    TempDir dir;
    // With the broken model too, the only cause is the bad sample, which shows the sample check
    // comes first.
    const auto broken = dir.path / "broken.onnx";
    auto model = load_fixture_model("segmentation.onnx");
    model.mutable_graph()->mutable_node(1)->set_input(0, "no_such_tensor");
    save_model(model, broken);
    using limits = std::numeric_limits<float>;
    struct Case {
        size_t at;
        float value;
        std::string cause;
    } cases[] = {
        {12345, limits::quiet_NaN(), "Sample 12345 is not a finite number: nan."},
        {0, limits::infinity(), "Sample 0 is not a finite number: inf."},
        {159999, -limits::infinity(), "Sample 159999 is not a finite number: -inf."},
        {16000, 1e30f, "Sample 16000 is too large for audio: 1e+30."},
    };
    // Ten seconds at 16 kHz is 160000 samples, so index 159999 is the last; 1e30 is finite but
    // still refused as too large.
    for (const Case& c : cases) {
        auto samples = tones({{kToneA, 5}, {kToneB, 5}});
        samples[c.at] = c.value;
        for (const std::filesystem::path& seg :
             {std::filesystem::path(fixture_path("segmentation.onnx")), broken}) {
            auto result =
                run_diarization(samples, seg, fixture_path("embedding.onnx"), engine_config(), {});
            ASSERT_FALSE(result.ok()) << c.cause;
            EXPECT_EQ(result.error().chain,
                      (std::vector<std::string>{"Diarization failed", c.cause}));
        }
    }
}

namespace {

// Segment times here are in units of 10 ms: the midpoint of 100 and 300 is 2000 ms.
Segment segment(int64_t start, int64_t end, std::optional<int32_t> speaker = std::nullopt) {
    return {.text = " x", .speaker_id = speaker, .start = start, .end = end};
}

std::vector<std::optional<int32_t>> speakers(const std::vector<Segment>& segments) {
    std::vector<std::optional<int32_t>> out;
    for (const auto& s : segments) out.push_back(s.speaker_id);
    return out;
}

}  // namespace

TEST(Diarize, SegmentTakesTheFirstTurnHoldingItsMidpoint) {
    const std::vector<DiarizationSegment> turns = {
        {.start_ms = 0, .end_ms = 1000, .speaker = 4},
        {.start_ms = 1500, .end_ms = 2000, .speaker = 1},
        {.start_ms = 2000, .end_ms = 2600, .speaker = 2},
        {.start_ms = 2400, .end_ms = 5000, .speaker = 9},  // overlaps the turn before
    };
    std::vector<Segment> segments = {
        segment(100, 300, 7),  // midpoint 2000 ms: the first turn ends there, exclusively
        segment(150, 349),     // 2495 ms: both overlapping turns hold it, the earlier wins
        segment(110, 130, 3),  // 1200 ms: between turns, the old speaker is dropped
        segment(0, 0),         // 0 ms: a turn's start is inclusive
        segment(500, 600),     // 5500 ms: after every turn
    };
    // Every segment's speaker is replaced, even one it already had, as the first and third show.
    assign_speakers(segments, turns);
    EXPECT_EQ(speakers(segments), (std::vector<std::optional<int32_t>>{2, 2, {}, 4, {}}));

    // With no turns, every speaker is cleared.
    assign_speakers(segments, {});
    EXPECT_EQ(speakers(segments), std::vector<std::optional<int32_t>>(5));
}

TEST(Diarize, RenumberingCountsOnlyTheSpeakersInUse) {
    // New IDs follow the ascending order of the old ones, not their first appearance: 3 becomes 0,
    // 7 becomes 1, and -1 sorts before 2. Empty speakers stay empty and are not counted.
    struct Case {
        std::vector<std::optional<int32_t>> before, after;
        int32_t count;
    } cases[] = {
        {{7, 3, {}, 7, 3}, {1, 0, {}, 1, 0}, 2},
        {{2, -1, 2}, {1, 0, 1}, 2},
        {{{}, {}}, {{}, {}}, 0},
        {{}, {}, 0},
    };
    for (const auto& c : cases) {
        std::vector<Segment> segments;
        for (auto id : c.before) segments.push_back(segment(0, 100, id));
        // renumber_speakers reports its count on stderr, captured here to check the exact line.
        testing::internal::CaptureStderr();
        const int32_t count = renumber_speakers(segments);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  fmt::format("Renumbered {} speakers to sequential IDs\n", c.count));
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(speakers(segments), c.after);
    }
}

TEST(Diarize, LabelWithoutSegmentDropsOutAfterAssignment) {
    const std::vector<DiarizationSegment> turns = {
        {.start_ms = 0, .end_ms = 1000, .speaker = 3},
        {.start_ms = 1000, .end_ms = 2000, .speaker = 5},
        {.start_ms = 2000, .end_ms = 3000, .speaker = 7},
    };
    // Midpoints of 200, 2400 and 200 ms fall in the turns of speakers 3, 7 and 3, so speaker 5 has
    // no segment.
    std::vector<Segment> segments = {segment(0, 40), segment(220, 260), segment(10, 30)};
    assign_speakers(segments, turns);
    testing::internal::CaptureStderr();
    // Only 3 and 7 remain, so the count is 2 and they become 0 and 1.
    EXPECT_EQ(renumber_speakers(segments), 2);
    // The captured text is read only to end the capture.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(speakers(segments), (std::vector<std::optional<int32_t>>{0, 1, 0}));
}
