/*
 * Tests the VAD-gated transcription path. It covers merging detector regions into chunks, mapping
 * per-chunk progress onto one overall percent, and the driver that runs whisper on each chunk and
 * shifts segments into file time. The pure functions get table cases. The VadGated fixture loads
 * one CPU model for the suite and compares the driver against direct transcribe_samples calls on
 * the same sample ranges. Stderr is captured and filtered down to the engine's transcribe target,
 * so the exact messages and their count are checked as well.
 */
#include "transcribe/vad_chunking.h"

#include <gtest/gtest.h>
#include <whisper.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "base/text.h"
#include "fixtures.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The engine's own transcribe log lines, as "LEVEL message", whisper.cpp's dropped.
std::vector<std::string> engine_lines(const std::string& captured) {
    // Only lines whose first field ends in Z, followed by a level and the zorvanthel::transcribe
    // target, match, so whisper.cpp's own output is dropped.
    static const std::regex log_line(R"(^\S+Z +(INFO|WARN|ERROR) zorvanthel::transcribe: (.*)$)");
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < captured.size()) {
        size_t end = captured.find('\n', begin);
        // A final line without a newline is still taken; begin then passes the end and the loop
        // stops.
        if (end == std::string::npos) end = captured.size();
        const std::string line = captured.substr(begin, end - begin);
        std::smatch m;
        if (std::regex_match(line, m, log_line)) lines.push_back(m[1].str() + " " + m[2].str());
        begin = end + 1;
    }
    return lines;
}

// The lines of the chunking driver itself, without those of each transcribe_samples call.
std::vector<std::string> driver_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        // The test relies on each driver message containing VAD, while the per-chunk language
        // lines do not.
        if (line.find("VAD") != std::string::npos) out.push_back(line);
    }
    return out;
}

// Regions are in centiseconds and chunks in seconds. In the example, 100-200 and 300-400 are 1 s
// apart and join into 1-4 s, while 5000 starts 46 s after 400 and opens 50-51 s. A region joins
// while its gap is at most 30 s and the chunk, measured from its own start, stays within 3600 s;
// 40-3611 s is refused at 3601 s despite a 10 s gap. A NaN start fails every comparison, so it
// opens its own chunk and the next region cannot join it.
TEST(MergeVadRegions, JoinsWithinGapAndSpan) {
    struct Case {
        const char* name;
        std::vector<VadRegion> regions;
        std::vector<std::pair<float, float>> chunks;
    } cases[] = {
        {"none", {}, {}},
        {"the example", {{100, 200}, {300, 400}, {5000, 5100}}, {{1, 4}, {50, 51}}},
        {"gap of exactly 30 s joins", {{0, 200}, {3200, 3300}}, {{0, 33}}},
        {"gap of 30.01 s opens", {{0, 200}, {3201, 3300}}, {{0, 2}, {32.01f, 33}}},
        {"span of exactly 3600 s joins", {{0, 359000}, {359100, 360000}}, {{0, 3600}}},
        {"longer span opens", {{0, 359000}, {359100, 360001}}, {{0, 3590}, {3591, 3600.01f}}},
        {"span counts from the chunk start",
         {{1000, 2000}, {2500, 3000}, {4000, 361100}},
         {{10, 30}, {40, 3611}}},
        {"NaN never joins", {{0, 100}, {NAN, 200}, {300, 400}}, {{0, 1}, {NAN, 2}, {3, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<SpeechChunk> chunks = merge_vad_regions(c.regions);
        ASSERT_EQ(chunks.size(), c.chunks.size());
        for (size_t i = 0; i < chunks.size(); ++i) {
            if (std::isnan(c.chunks[i].first)) {
                EXPECT_TRUE(std::isnan(chunks[i].start));
            } else {
                EXPECT_EQ(chunks[i].start, c.chunks[i].first) << i;
            }
            EXPECT_EQ(chunks[i].end, c.chunks[i].second) << i;
        }
    }
}

struct ProgressRun {
    // Every aggregator made by chunk() shares these two, so all chunks of one run see the same
    // last percent and callback.
    std::shared_ptr<SharedLastPercent> last = std::make_shared<SharedLastPercent>();
    std::shared_ptr<SharedCallback> callback = std::make_shared<SharedCallback>();
    std::vector<int32_t> seen;

    ProgressRun() {
        // The lambda captures this, so a ProgressRun must stay where it was built; a copy would
        // still append to the original's seen.
        callback->callback = [this](int32_t p) { seen.push_back(p); };
    }
    ChunkProgressAggregator chunk(double offset, double len, double total) const {
        return {last, callback, offset, len, total};
    }
};

TEST(ChunkProgress, RisesStrictlyOverAllSpeech) {
    // Chunks of 3 s and 1 s of speech: each reports 0, 50, 100 and then its end (100).
    ProgressRun run;
    // Overall is (offset + len x p / 100) / total x 100, rounded down: the first chunk's 50 gives
    // 1.5 / 4 = 37.5, reported as 37.
    const ChunkProgressAggregator first = run.chunk(0.0, 3.0, 4.0);
    const ChunkProgressAggregator second = run.chunk(3.0, 1.0, 4.0);
    // The repeated 100 maps to 75 again and is not reported, since only strictly higher values
    // pass.
    for (int32_t p : {0, 50, 100, 100}) first(p);
    EXPECT_EQ(run.seen, (std::vector<int32_t>{0, 37, 75}));
    // The second chunk's 0 maps to 75, equal to the last value, and is swallowed; 50 gives 3.5 / 4
    // = 87 and 100 gives 100.
    for (int32_t p : {0, 50, 100, 100}) chunk_progress_callback(second, p);
    EXPECT_EQ(run.seen, (std::vector<int32_t>{0, 37, 75, 87, 100}));
    EXPECT_EQ(run.last->value, 100);
}

TEST(ChunkProgress, ClampsAndDegeneratesToZero) {
    // Input percents are clamped to 0-100 first, so -20 counts as 0 and 150 as 100. A zero,
    // negative or NaN total, or a NaN length, yields 0. A ratio like 1e300 over 1e-300 is capped
    // at 100. A fresh run lets 0 through only once.
    struct Case {
        double offset, len, total;
        std::vector<int32_t> percents, seen;
    } cases[] = {
        {0.0, 2.0, 4.0, {-20, 150, 300}, {0, 50}},
        {1.0, 2.0, 4.0, {INT32_MIN, INT32_MAX}, {25, 75}},
        {0.0, 0.0, 0.0, {0, 50, 100}, {0}},
        {0.0, 1.0, -1.0, {100}, {0}},
        {0.0, 1.0, NAN, {100}, {0}},
        {0.0, NAN, 1.0, {50}, {0}},
        {0.0, 1e300, 1e-300, {1}, {100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.percents));
        ProgressRun run;
        const ChunkProgressAggregator aggregator = run.chunk(c.offset, c.len, c.total);
        for (int32_t p : c.percents) aggregator(p);
        EXPECT_EQ(run.seen, c.seen);
    }
}

TEST(ChunkProgress, WithoutCallbackStillTracksTheLastPercent) {
    ProgressRun run;
    // Without a callback the mapped percent is still stored: 100 over 1 s of 2 s gives 50.
    run.callback->callback = nullptr;
    run.chunk(0.0, 1.0, 2.0)(100);
    EXPECT_EQ(run.last->value, 50);
    EXPECT_TRUE(run.seen.empty());
}

class VadGated : public testing::Test {
  protected:
    // The model is loaded once per suite and on CPU only; each test makes its own WhisperInstance
    // from it.
    static void SetUpTestSuite() {
        ensure_test_logging();
        auto loaded = load_model(fixture_path("whisper-en.bin"), GpuMode::force_cpu());
        ASSERT_TRUE(loaded.ok()) << render_report(loaded.error());
        model_ = new WhisperModel(std::move(loaded).value().first);
    }
    static void TearDownTestSuite() { delete model_; }

    static WhisperInstance instance() {
        auto made = create_instance(*model_);
        EXPECT_TRUE(made.ok());
        return std::move(made).value();
    }

    static TranscribeOptions options() {
        TranscribeOptions options;
        options.threads = 1;  // parallel test processes crawl when ggml's workers spin
        options.language = "en";
        return options;
    }

    static inline WhisperModel* model_ = nullptr;
};

// The detector's own regions, found with the parameters the driver uses.
std::vector<VadRegion> detect_regions(std::span<const float> samples) {
    // Using the driver's own parameter builders makes these the regions vad_gated_transcribe sees,
    // so the counts asserted below hold for it too.
    whisper_vad_context* detector = whisper_vad_init_from_file_with_params(
        fixture_path("silero-vad.bin").c_str(), vad_detector_context_params());
    EXPECT_NE(detector, nullptr);
    whisper_vad_segments* found = whisper_vad_segments_from_samples(
        detector, vad_detection_params(), samples.data(), static_cast<int>(samples.size()));
    std::vector<VadRegion> regions;
    for (int i = 0; i < whisper_vad_segments_n_segments(found); ++i) {
        regions.push_back({whisper_vad_segments_get_segment_t0(found, i),
                           whisper_vad_segments_get_segment_t1(found, i)});
    }
    whisper_vad_free_segments(found);
    whisper_vad_free(detector);
    return regions;
}

TEST_F(VadGated, TranscribesEachChunkInFileTime) {
    // Three sentences 3 s apart (one chunk), 35 s of silence, then a sentence cut off
    // mid-word, so that the detector's last region runs past the end of the audio.
    std::vector<float> samples = fixture_samples("speech_gaps.wav");
    // 35 s of zeros at 16 kHz put more than the 30 s join limit between the speech, forcing a
    // second chunk.
    samples.resize(samples.size() + 35 * 16000, 0.0f);
    const std::vector<float> tail = fixture_samples("speech.wav");
    // Only the first 32000 samples, 2 s, of the second clip are appended, cutting it mid-word.
    samples.insert(samples.end(), tail.begin(), tail.begin() + 32000);
    ASSERT_NE(samples.size() % 512, 0u);

    const std::vector<VadRegion> regions = detect_regions(samples);
    const std::vector<SpeechChunk> chunks = merge_vad_regions(regions);
    ASSERT_EQ(regions.size(), 4u);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_LT(chunks[0].start, 0.1f);
    EXPECT_GT(chunks[1].start, 46.0f);
    // The last chunk's end, converted to samples with ceil, lies past the buffer, so cutting that
    // chunk needs a clamp to the buffer size.
    EXPECT_GT(std::ceil(static_cast<double>(chunks[1].end) * 16000.0), samples.size());

    std::vector<int32_t> progress;
    TranscribeOptions gated_options = options();
    gated_options.progress_callback = [&](int32_t p) { progress.push_back(p); };
    WhisperInstance gated = instance();
    CaptureStderr();
    auto result = vad_gated_transcribe(gated, samples, fixture_path("silero-vad.bin"),
                                       std::move(gated_options));
    const std::vector<std::string> lines = engine_lines(GetCapturedStderr());
    ASSERT_TRUE(result.ok()) << render_report(result.error());
    const TranscriptionResult& transcription = result->transcription;

    // The same ranges transcribed directly, in the same order on a fresh state, shifted by
    // each chunk's start x 100 centiseconds.
    WhisperInstance direct = instance();
    std::vector<Segment> expected;
    for (const SpeechChunk& chunk : chunks) {
        // Start is rounded down and end up to whole samples, then clamped; the equality checks
        // below hold only if the driver cuts the same ranges.
        const size_t first = static_cast<size_t>(std::floor(chunk.start * 16000.0));
        const size_t last =
            std::min(static_cast<size_t>(std::ceil(chunk.end * 16000.0)), samples.size());
        TranscribeOptions direct_options = options();
        auto part = transcribe_samples(
            direct, std::span<const float>(samples).subspan(first, last - first), direct_options);
        ASSERT_TRUE(part.ok());
        // The shift is the chunk start x 100, computed in float and truncated, because segment
        // times are centiseconds: a start of 46.5 s shifts by 4650.
        const auto shift = static_cast<int64_t>(chunk.start * 100.0f);
        for (Segment segment : part->segments) {
            segment.start += shift;
            segment.end += shift;
            expected.push_back(segment);
        }
    }
    ASSERT_EQ(transcription.segments.size(), expected.size());
    ASSERT_FALSE(expected.empty());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(transcription.segments[i].text, expected[i].text) << i;
        EXPECT_EQ(transcription.segments[i].start, expected[i].start) << i;
        EXPECT_EQ(transcription.segments[i].end, expected[i].end) << i;
        // The driver assigns no speakers, so every segment lacks a speaker id.
        EXPECT_FALSE(transcription.segments[i].speaker_id);
    }
    EXPECT_EQ(transcription.language, "en");

    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    // Progress across both chunks must rise strictly and end at exactly 100.
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]);
    EXPECT_GE(progress.front(), 0);

    const std::vector<std::string> driver = driver_lines(lines);
    ASSERT_EQ(driver.size(), 3u);
    // The driver writes exactly three lines: detection with its time and audio length, the merge
    // with its limits, and a summary whose varying wall time is matched by pattern.
    EXPECT_EQ(driver[0],
              fmt::format("INFO VAD found 4 speech regions in {}ms (of {:.1f}s of audio)",
                          result->vad_time_ms, samples.size() / 16000.0));
    EXPECT_EQ(driver[1], "INFO Merged 4 VAD regions into 2 chunks (target 3600s, max gap 30s)");
    const std::regex done(fmt::format(
        "INFO VAD-gated transcribe done: 4 VAD regions → 2 merged chunks → {} segments, {}ms "
        "whisper-inference, [0-9]+ms wall",
        expected.size(), transcription.processing_time_ms));
    EXPECT_TRUE(std::regex_match(driver[2], done)) << driver[2];
    // Each chunk ran through transcribe_samples with the caller's settings.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Language set to: en"), 2);
}

TEST_F(VadGated, SilenceGivesAnEmptyTranscript) {
    const std::vector<float> samples = fixture_samples("silence.wav");
    bool called = false;
    TranscribeOptions silent_options = options();
    silent_options.progress_callback = [&](int32_t) { called = true; };
    WhisperInstance inst = instance();
    CaptureStderr();
    auto result = vad_gated_transcribe(inst, samples, fixture_path("silero-vad.bin"),
                                       std::move(silent_options));
    const std::vector<std::string> lines = engine_lines(GetCapturedStderr());
    ASSERT_TRUE(result.ok()) << render_report(result.error());
    // With no regions the result is empty but successful, with no inference: zero processing time,
    // no GPU, no language and no progress calls, plus a warning after the detection line.
    EXPECT_TRUE(result->transcription.segments.empty());
    EXPECT_EQ(result->transcription.processing_time_ms, 0u);
    EXPECT_FALSE(result->transcription.gpu_used);
    EXPECT_FALSE(result->transcription.language);
    EXPECT_FALSE(called);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         fmt::format("INFO VAD found 0 speech regions in {}ms (of 3.0s of audio)",
                                     result->vad_time_ms),
                         "WARN VAD detected no speech in the audio"}));
}

TEST_F(VadGated, ModelPathsItCannotUseFail) {
    const std::string missing = "/nonexistent/silero.bin";
    // A missing file and a WAV fixture both fail in the loader with a two-link chain. A path that
    // is not valid UTF-8 or holds a null byte gets its own single message; the null-byte path is
    // built with a length of 13 so the byte survives.
    struct Case {
        std::filesystem::path path;
        std::vector<std::string> chain;
    } cases[] = {
        {missing, {"failed to load Silero VAD model", "Whisper returned a null pointer."}},
        {fixture_path("speech.wav"),
         {"failed to load Silero VAD model",
          "not a GGML model file: the magic number is 0x46464952, expected 0x67676d6c"}},
        {"/tmp/vad\xFF.bin", {"VAD model path is not valid UTF-8"}},
        {std::string("/tmp/vad\0.bin", 13), {"VAD model path contains null byte"}},
    };
    // One second of silence suffices, since every case fails before any detection runs.
    const std::vector<float> samples(16000, 0.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(lossy_utf8(c.path.native()));
        WhisperInstance inst = instance();
        CaptureStderr();
        auto result = vad_gated_transcribe(inst, samples, c.path, options());
        // None of these failures writes an engine log line.
        EXPECT_EQ(engine_lines(GetCapturedStderr()), std::vector<std::string>{});
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().chain, c.chain);
    }
}

}  // namespace
