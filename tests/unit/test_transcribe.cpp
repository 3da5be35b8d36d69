/*
 * Exercises model loading, instance creation and transcribe_samples on the CPU with two fixture
 * models, capturing standard error so each result is checked together with the engine's log lines.
 * The models and the audio are loaded once per suite and shared, and tests build instances from
 * them; run() wraps one call in stderr capture and filters the output through engine_lines. Pure
 * mapping helpers such as model_context_params, transcribe_params, progress_percent and
 * language_code are checked without a model. Refusal cases check the error chain, that the
 * progress callback is never invoked, and that the instance stays usable afterwards.
 */
#include "transcribe/transcribe.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "base/text.h"
#include "fixtures.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Aborts after reporting rather than returning, so suite setup never leaves a model pointer null
// for the tests that follow.
WhisperModel load_or_die(const std::string& name) {
    auto loaded = load_model(fixture_path(name), GpuMode::force_cpu());
    if (!loaded) {
        ADD_FAILURE() << render_report(loaded.error());
        std::abort();
    }
    return std::move(loaded).value().first;
}

// The engine's own log messages (target zorvanthel::transcribe) and banner lines, in
// order, with whisper.cpp's and ggml's lines dropped.
std::vector<std::string> engine_lines(const std::string& captured) {
    // Matches a timestamp ending in Z, spaces, the level and the engine's target; each kept line
    // is reduced to "LEVEL message" so the expectations carry no time.
    static const std::regex log_line(
        R"(^\S+Z +(INFO|WARN|ERROR|DEBUG) zorvanthel::transcribe: (.*)$)");
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < captured.size()) {
        size_t end = captured.find('\n', begin);
        // A final line without a newline still ends at the buffer's end instead of being lost.
        if (end == std::string::npos) end = captured.size();
        std::string line = captured.substr(begin, end - begin);
        std::smatch m;
        if (std::regex_match(line, m, log_line)) {
            lines.push_back(m[1].str() + " " + m[2].str());
        } else if (line.rfind("[Zorvanthel]", 0) == 0) {
            lines.push_back(line);
        }
        begin = end + 1;
    }
    return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One decoding thread: ctest runs many of these processes at once, and ggml's worker
// threads spin while they wait, which makes parallel runs crawl.
TranscribeOptions test_options() {
    TranscribeOptions options;
    options.threads = 1;
    return options;
}

class Transcribe : public testing::Test {
  protected:
    // Runs once for the suite: the two models and the audio live on the heap behind static
    // pointers and are shared by every test, and each test makes its own instance from them.
    static void SetUpTestSuite() {
        ensure_test_logging();
        english_ = new WhisperModel(load_or_die("whisper-en.bin"));
        multilingual_ = new WhisperModel(load_or_die("whisper-multi.bin"));
        speech_ = new std::vector<float>(fixture_samples("speech.wav"));
        // Long enough for segments that end inside the range (shorter ranges see only
        // segments ending past it, at 100 %).
        speech_20s_ = new std::vector<float>();
        // Repeats the fixture until there are at least 320000 samples, twenty seconds at the 16000
        // samples per second that the progress checks divide by.
        while (speech_20s_->size() < 20 * 16000) {
            speech_20s_->insert(speech_20s_->end(), speech_->begin(), speech_->end());
        }
    }
    static void TearDownTestSuite() {
        delete english_;
        delete multilingual_;
        delete speech_;
        delete speech_20s_;
    }

    static WhisperInstance instance(const WhisperModel& model) {
        auto made = create_instance(model);
        EXPECT_TRUE(made.ok());
        return std::move(made).value();
    }

    // Runs one call and returns its result with the engine lines it wrote.
    static std::pair<Result<TranscriptionResult>, std::vector<std::string>> run(
        WhisperInstance& inst, std::span<const float> samples, TranscribeOptions& options) {
        // Capture starts before the call, so every line the call logs, early refusals included,
        // ends up in the returned list.
        CaptureStderr();
        auto result = transcribe_samples(inst, samples, options);
        return {std::move(result), engine_lines(GetCapturedStderr())};
    }

    static inline WhisperModel* english_ = nullptr;
    static inline WhisperModel* multilingual_ = nullptr;
    static inline std::vector<float>* speech_ = nullptr;
    static inline std::vector<float>* speech_20s_ = nullptr;
};

// Forced CPU drops the device number and Auto ignores it, both giving device 0; only forced GPU
// passes the device through. Flash attention and timestamp alignment stay off in every mode.
TEST(ModelContextParams, FollowGpuMode) {
    struct Case {
        GpuMode mode;
        bool use_gpu;
        int device;
    } cases[] = {
        {{GpuMode::Kind::ForceCpu, 3}, false, 0},
        {GpuMode::force_gpu(3), true, 3},
        {GpuMode::automatic(), true, 0},
        {{GpuMode::Kind::Auto, 3}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(gpu_mode_debug(c.mode));
        whisper_context_params p = model_context_params(c.mode);
        EXPECT_EQ(p.use_gpu, c.use_gpu);
        EXPECT_EQ(p.gpu_device, c.device);
        EXPECT_FALSE(p.flash_attn);
        EXPECT_FALSE(p.dtw_token_timestamps);
        EXPECT_EQ(p.dtw_aheads_preset, WHISPER_AHEADS_NONE);
        EXPECT_EQ(p.dtw_n_top, -1);
        EXPECT_EQ(p.dtw_aheads.n_heads, 0u);
        EXPECT_EQ(p.dtw_aheads.heads, nullptr);
        EXPECT_EQ(p.dtw_mem_size, 134217728u);
    }
}

// Nonexistence is checked before the backend and mode lines are logged, so the captured stderr is
// empty.
TEST(LoadModel, MissingFileFailsBeforeAnyLogLine) {
    ensure_test_logging();
    CaptureStderr();
    auto loaded = load_model("/nonexistent/model.bin", GpuMode::automatic());
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().chain,
              std::vector<std::string>{"Model file does not exist: /nonexistent/model.bin"});
}

TEST(LoadModel, PathsThatAreNoModelFailBeforeWhisper) {
    ensure_test_logging();
    char dir_template[] = "/tmp/tarvikd-load-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    // The 0xFF byte makes the path invalid UTF-8, which the third case expects to be refused for
    // its encoding.
    const std::string bad_name = dir + "/m\xFF.bin";
    std::ofstream(bad_name) << "x";

    struct Case {
        std::string path;
        GpuMode mode;
        std::string mode_line;
        std::vector<std::string> chain;
    } cases[] = {
        {dir,
         GpuMode::automatic(),
         "GPU mode: Auto (will use vulkan if available)",
         {"Failed to load whisper model", "this is a directory, not a model file"}},
        {fixture_path("speech.wav"),
         GpuMode::force_gpu(2),
         "GPU mode: Forced vulkan (device 2)",
         {"Failed to load whisper model",
          "not a GGML model file: the magic number is 0x46464952, expected 0x67676d6c"}},
        {bad_name,
         GpuMode::force_cpu(),
         "GPU mode: CPU only (compiled backend vulkan disabled)",
         {"Invalid model path encoding"}},
    };
    for (const Case& c : cases) {
        // The trace goes through lossy_utf8 so the invalid path prints as valid text.
        SCOPED_TRACE(lossy_utf8(c.path));
        CaptureStderr();
        auto loaded = load_model(c.path, c.mode);
        auto lines = engine_lines(GetCapturedStderr());
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().chain, c.chain);
        std::vector<std::string> expected = {"INFO Compiled GPU backend: vulkan",
                                             "INFO " + c.mode_line};
        // Only the two-link failures reach the "Loading model" line; the encoding failure has a
        // one-link chain and stops before it.
        if (c.chain.size() == 2) expected.push_back("INFO Loading model: " + c.path);
        EXPECT_EQ(lines, expected);
    }
    std::filesystem::remove_all(dir);
}

TEST(LoadModel, LoadsAndReleasesAfterTheLastInstance) {
    ensure_test_logging();
    CaptureStderr();
    auto loaded = load_model(fixture_path("whisper-en.bin"), GpuMode::force_cpu());
    auto lines = engine_lines(GetCapturedStderr());
    ASSERT_TRUE(loaded.ok()) << render_report(loaded.error());
    auto [model, load_ms] = std::move(loaded).value();
    // Expected lines are the compiled backend, the GPU mode, the loading path, then a load time
    // equal to the returned milliseconds.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "INFO Loading model: " + fixture_path("whisper-en.bin"));
    EXPECT_EQ(lines[3], fmt::format("INFO Model loaded in {}ms", load_ms));

    ASSERT_NE(model.context, nullptr);
    // Before any instance exists the model alone holds the context.
    EXPECT_EQ(model.context.use_count(), 1);
    {
        auto instance = create_instance(model);
        ASSERT_TRUE(instance.ok());
        EXPECT_NE(instance->state, nullptr);
        EXPECT_EQ(model.context.use_count(), 2);
        // The caller's handle may go first; the instance keeps the context alive.
        WhisperModel dropped = std::move(model);
        // Resetting the moved-to handle releases the caller's share, so the instance's copy is
        // left as the only owner, count 1.
        dropped = {};
        EXPECT_EQ(instance->model.context.use_count(), 1);
        std::vector<float> silence(16000, 0.0f);
        TranscribeOptions options = test_options();
        options.language = "en";
        // Transcription still works on a context that only the instance keeps alive.
        EXPECT_TRUE(transcribe_samples(*instance, silence, options).ok());
    }
}

TEST(WholeMilliseconds, TruncatesAndNeverGoesNegative) {
    using namespace std::chrono;
    // 1999999 ns truncates to 1 ms instead of rounding to 2; a negative duration clamps to 0.
    EXPECT_EQ(whole_milliseconds(nanoseconds(1999999)), 1u);
    EXPECT_EQ(whole_milliseconds(seconds(3) + nanoseconds(5)), 3000u);
    EXPECT_EQ(whole_milliseconds(nanoseconds(-5000000)), 0u);
}

// The percent is end over total, truncated and clamped to 0..100: 1500 over 30.0 gives 50, 2999
// gives 99 and 3100 clamps to 100. A total of zero, below zero or NaN gives 0, and 1 over 1e-300
// overflows far past 100 and is clamped.
TEST(ProgressPercent, RelativeToTheRangeAndClamped) {
    struct Case {
        int64_t end;
        double total;
        int32_t percent;
    } cases[] = {
        {1500, 30.0, 50},      {3100, 30.0, 100},   {2999, 30.0, 99}, {0, 30.0, 0},
        {-100, 30.0, 0},       {1500, 0.0, 0},      {1500, -1.0, 0},  {1500, NAN, 0},
        {INT64_MAX, 1.0, 100}, {INT64_MIN, 1.0, 0}, {1, 1e-300, 100},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progress_percent(c.end, c.total), c.percent) << c.end << " / " << c.total;
    }
}

// Each id from 0 to 98 must map to the same code whisper_lang_str gives, in whisper's order; ids
// outside that range have no code here, even where whisper.cpp has one.
TEST(LanguageCode, TableHasWhispersFirst99Ids) {
    const std::string expected =
        "en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta "
        "no th ur hr bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk "
        "sq sw gl mr pa si km sn yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb "
        "my bo tl mg as tt haw ln ha ba jw su";
    std::string joined;
    for (int id = 0; id < 99; ++id) {
        auto code = language_code(id);
        ASSERT_TRUE(code) << id;
        EXPECT_EQ(*code, whisper_lang_str(id)) << id;
        joined += (id ? " " : "") + std::string(*code);
    }
    EXPECT_EQ(joined, expected);
    EXPECT_FALSE(language_code(99));  // whisper.cpp knows "yue" here
    EXPECT_FALSE(language_code(-1));
}

TEST(TranscribeParams, MapOptionsOntoWhisper) {
    TranscribeOptions options;
    options.threads = 3;
    options.temperature = 0.25f;
    options.initial_prompt = "Hello";
    options.translate = true;
    options.no_context = false;
    whisper_full_params p = transcribe_params(options);
    // Beam search is the default, with width 5 and patience 1.0; an absent language becomes
    // "auto".
    EXPECT_EQ(p.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
    EXPECT_EQ(p.beam_search.beam_size, 5);
    EXPECT_EQ(p.beam_search.patience, 1.0f);
    EXPECT_EQ(p.n_threads, 3);
    EXPECT_EQ(p.temperature, 0.25f);
    EXPECT_STREQ(p.initial_prompt, "Hello");
    EXPECT_STREQ(p.language, "auto");
    EXPECT_TRUE(p.translate);
    EXPECT_FALSE(p.no_context);
    // The anti-hallucination limits and token timestamps are set whatever the options say, and
    // whisper's own printing and segment callback stay off.
    EXPECT_EQ(p.n_max_text_ctx, 128);
    EXPECT_EQ(p.entropy_thold, 2.8f);
    EXPECT_TRUE(p.token_timestamps);
    EXPECT_FALSE(p.print_special || p.print_progress || p.print_realtime || p.print_timestamps);
    EXPECT_EQ(p.new_segment_callback, nullptr);

    options = TranscribeOptions{};
    options.use_beam_search = false;
    // The language keeps its case as given: "AUTO" is not folded to "auto".
    options.language = "AUTO";
    p = transcribe_params(options);
    const whisper_full_params greedy = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
    EXPECT_EQ(p.greedy.best_of, 1);
    EXPECT_STREQ(p.language, "AUTO");
    // Unset threads and temperature leave whisper's greedy defaults in place.
    EXPECT_EQ(p.n_threads, greedy.n_threads);
    EXPECT_EQ(p.temperature, greedy.temperature);
    EXPECT_EQ(p.initial_prompt, nullptr);
}

TEST_F(Transcribe, SpeechGivesTimedSegmentsProgressAndLogLines) {
    WhisperInstance inst = instance(*english_);
    std::vector<int32_t> progress;
    TranscribeOptions options = test_options();
    options.language = "en";
    options.progress_callback = [&](int32_t p) { progress.push_back(p); };
    auto [result, lines] = run(inst, *speech_20s_, options);
    ASSERT_TRUE(result.ok()) << render_report(result.error());

    const auto& segments = result->segments;
    ASSERT_FALSE(segments.empty());
    for (size_t i = 0; i < segments.size(); ++i) {
        EXPECT_FALSE(segments[i].speaker_id);
        EXPECT_TRUE(is_valid_utf8(segments[i].text));
        EXPECT_LE(0, segments[i].start);
        EXPECT_LE(segments[i].start, segments[i].end);
        if (i > 0) {
            EXPECT_LE(segments[i - 1].start, segments[i].start);
        }
    }
    // One percentage per segment, from its end, rising within 0..100.
    ASSERT_EQ(progress.size(), segments.size());
    for (size_t i = 0; i < progress.size(); ++i) {
        // The total passed is the range length in seconds, the sample count divided by 16000.
        EXPECT_EQ(progress[i], progress_percent(segments[i].end, speech_20s_->size() / 16000.0));
        if (i > 0) {
            EXPECT_LE(progress[i - 1], progress[i]);
        }
    }
    // At least one value strictly between 0 and 100 shows that progress is reported during the
    // range, not only at its end.
    EXPECT_TRUE(
        std::any_of(progress.begin(), progress.end(), [](int p) { return p > 0 && p < 100; }));
    // The call consumes the progress callback and leaves the option empty, while the other options
    // come back unchanged.
    EXPECT_FALSE(options.progress_callback);
    EXPECT_EQ(options.language, "en");
    EXPECT_EQ(options.threads, 1);

    EXPECT_EQ(result->language, "en");
    // gpu_used holds exactly when processing took fewer milliseconds than the sample count over 8;
    // for a 320000-sample buffer that bound is 40000 ms.
    EXPECT_EQ(result->gpu_used, result->processing_time_ms < speech_20s_->size() / 8);
    std::vector<std::string> expected = {
        "INFO Using BeamSearch sampling (beam_size=5)",
        "INFO Language set to: en",
        "INFO Anti-hallucination: entropy_thold=2.8, n_max_text_ctx=128, no_context=true",
        "INFO Starting transcription...",
        "[Zorvanthel] Detected Language: en (ID: 0)",
        fmt::format("INFO Found {} segments", segments.size()),
        "INFO Detected language: en",
    };
    // A run judged not to be on the GPU adds the slow-inference warning as its last line.
    if (!result->gpu_used) {
        expected.push_back(fmt::format(
            "WARN GPU backend 'vulkan' compiled but inference was slow ({}ms for {} samples). GPU "
            "may not be available or working correctly.",
            result->processing_time_ms, speech_20s_->size()));
    }
    EXPECT_EQ(lines, expected);
}

TEST_F(Transcribe, LanguageRequestedOrDetected) {
    // "AUTO" counts as a requested language: only the exact "auto" or no value at all selects
    // detection.
    struct Case {
        std::optional<std::string> language;
        bool requested;
    } cases[] = {{std::nullopt, false}, {"auto", false}, {"de", true}, {"AUTO", true}};
    // Two seconds, 32000 samples, keeps each of the four greedy runs short.
    std::span<const float> two_seconds(speech_->data(), 32000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language.value_or("(absent)"));
        WhisperInstance inst = instance(*multilingual_);
        TranscribeOptions options = test_options();
        options.language = c.language;
        options.use_beam_search = false;
        auto [result, lines] = run(inst, two_seconds, options);
        ASSERT_TRUE(result.ok()) << render_report(result.error());
        EXPECT_EQ(contains(lines, "INFO Language: auto-detection (multilingual)"), !c.requested);
        EXPECT_EQ(lines[0], "INFO Using Greedy sampling");
        if (c.requested) {
            EXPECT_TRUE(contains(lines, "INFO Language set to: " + *c.language));
            // A requested code comes back as the result's language without any detection.
            EXPECT_EQ(result->language, c.language);
            EXPECT_TRUE(contains(lines, "INFO Detected language: " + *c.language));
            continue;
        }
        // Detection: the result names the code of the id that whisper.cpp reports.
        const int id = whisper_full_lang_id_from_state(inst.state.get());
        ASSERT_TRUE(whisper_lang_str(id)) << id;
        EXPECT_TRUE(contains(lines, fmt::format("[Zorvanthel] Detected Language: {} (ID: {})",
                                                whisper_lang_str(id), id)));
        auto code = language_code(id);
        // An id outside the 99-entry table leaves the result without a language and logs no
        // "Detected language" line.
        EXPECT_EQ(result->language, code ? std::optional<std::string>(*code) : std::nullopt);
        if (code) {
            EXPECT_TRUE(contains(lines, "INFO Detected language: " + std::string(*code)));
        }
    }
}

// A width below one is raised to 1 for whisper, while the log line shows the value asked for and
// the options keep it.
TEST_F(Transcribe, BeamSizesBelowOneDecodeWithWidthOne) {
    for (int32_t beam : {0, -3}) {
        WhisperInstance inst = instance(*english_);
        TranscribeOptions options = test_options();
        options.language = "en";
        options.beam_size = beam;
        EXPECT_EQ(transcribe_params(options).beam_search.beam_size, 1);
        auto [result, lines] = run(inst, std::span<const float>(speech_->data(), 16000), options);
        ASSERT_TRUE(result.ok()) << render_report(result.error());
        EXPECT_EQ(lines[0], fmt::format("INFO Using BeamSearch sampling (beam_size={})", beam));
        EXPECT_EQ(options.beam_size, beam);
    }
}

// By the rule checked above, gpu_used needs fewer milliseconds than samples over 8; for four
// samples that bound is 0 in integer division, which no time can beat, so the run ends with the
// warning.
TEST_F(Transcribe, TinyRangeIsNeverFastEnough) {
    WhisperInstance inst = instance(*english_);
    TranscribeOptions options = test_options();
    options.language = "en";
    const float four[4] = {0.1f, -0.1f, 0.2f, 0.0f};
    auto [result, lines] = run(inst, four, options);
    ASSERT_TRUE(result.ok()) << render_report(result.error());
    EXPECT_FALSE(result->gpu_used);
    EXPECT_EQ(lines.back(),
              fmt::format("WARN GPU backend 'vulkan' compiled but inference was slow ({}ms for 4 "
                          "samples). GPU may not be available or working correctly.",
                          result->processing_time_ms));
}

// The first call consumes the progress callback, so the second call reports no progress yet still
// returns segments, and the count stays at the first call's number.
TEST_F(Transcribe, SecondCallOnOneInstanceRunsWithoutProgress) {
    WhisperInstance inst = instance(*english_);
    int calls = 0;
    TranscribeOptions options = test_options();
    options.language = "en";
    options.progress_callback = [&](int32_t) { ++calls; };
    auto [first, _] = run(inst, *speech_, options);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(calls, static_cast<int>(first->segments.size()));
    auto [second, __] = run(inst, *speech_, options);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->segments.empty());
    EXPECT_EQ(calls, static_cast<int>(first->segments.size()));
}

TEST_F(Transcribe, CallsWhisperCannotTakeAreRefused) {
    WhisperInstance inst = instance(*english_);
    // Address space only: the refusal must come before anything reads the samples.
    const size_t too_many = size_t{INT_MAX} + 1;
    // PROT_NONE makes any read fault, and MAP_NORESERVE keeps the 8 GiB span from claiming memory.
    void* reserved = ::mmap(nullptr, too_many * sizeof(float), PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(reserved, MAP_FAILED);
    const std::span<const float> second(speech_->data(), 16000);
    // The first sample that is not finite is named, wherever it is.
    std::vector<float> with_nan(second.begin(), second.end());
    // Index 7 comes before the infinity at 9, so the message must name 7.
    with_nan[7] = std::numeric_limits<float>::quiet_NaN();
    with_nan[9] = std::numeric_limits<float>::infinity();
    std::vector<float> with_infinity(second.begin(), second.end());
    with_infinity.back() = -std::numeric_limits<float>::infinity();
    struct Case {
        std::span<const float> samples;
        std::string cause;
        std::optional<int32_t> threads = 1;
    } cases[] = {
        {{}, "Input sample buffer was empty."},
        {{static_cast<const float*>(reserved), too_many},
         "Input sample buffer too long: 2147483648 samples, at most 2147483647 in one call."},
        {second, "Thread count was 0; at least 1 is needed.", 0},
        {second, "Thread count was -3; at least 1 is needed.", -3},
        {with_nan, "Sample 7 is not a finite number: nan."},
        {with_infinity, "Sample 15999 is not a finite number: -inf."},
    };
    for (const Case& c : cases) {
        bool called = false;
        TranscribeOptions options = test_options();
        options.threads = c.threads;
        options.progress_callback = [&](int32_t) { called = true; };
        auto [result, lines] = run(inst, c.samples, options);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().chain,
                  (std::vector<std::string>{"failed to run whisper full", c.cause}));
        // The setup lines are logged before the refusal, so "Starting transcription..." is the
        // last line each time.
        EXPECT_EQ(lines.back(), "INFO Starting transcription...");
        // Even a refused call clears the callback, and it never invokes it.
        EXPECT_FALSE(options.progress_callback);
        EXPECT_FALSE(called);
    }
    ::munmap(reserved, too_many * sizeof(float));

    // The instance stays usable after a refusal.
    TranscribeOptions options = test_options();
    options.language = "en";
    EXPECT_TRUE(
        transcribe_samples(inst, std::span<const float>(speech_->data(), 16000), options).ok());
}

}  // namespace
