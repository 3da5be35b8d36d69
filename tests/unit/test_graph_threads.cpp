#include "transcribe/graph_threads.h"

#include <gtest/gtest.h>
#include <whisper.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures.h"
#include "transcribe/transcribe.h"

namespace {

TEST(GraphThreads, CountsOfACallFollowTheCpusItMayUse) {
    struct Case {
        const char* what;
        int quiet;
        CpuAvailability cpus;
        unsigned startable;
        int busy_encoder;
        bool busy;
    } cases[] = {
        {"quiet 8 CPUs", 4, {8, 8, 0, 0}, 8, 8, false},
        {"8 CPUs, twice as many busy", 4, {8, 8, 0, 16}, 8, 8, true},
        {"8 CPUs, as many busy", 4, {8, 8, 0, 8}, 8, 8, true},
        {"8 CPUs, 4 busy: each thread still finds a CPU", 4, {8, 8, 0, 4}, 8, 8, false},
        {"8 CPUs, 5 busy", 4, {8, 8, 0, 5}, 8, 8, true},
        {"64 CPUs: at most twice the quiet count", 4, {64, 64, 0, 0}, 8, 8, false},
        {"affinity of 6", 4, {8, 6, 0, 0}, 8, 6, false},
        {"quota of 2.5 CPUs: never fewer than the quiet count", 4, {8, 8, 2.5, 0}, 8, 4, true},
        {"quota of 6.5 CPUs", 4, {8, 8, 6.5, 0}, 8, 6, false},
        {"only 5 threads can start", 4, {8, 8, 0, 0}, 5, 5, false},
        {"2 CPUs", 2, {2, 2, 0, 0}, 4, 2, false},
        {"2 CPUs, 4 busy", 2, {2, 2, 0, 4}, 4, 2, true},
        {"one CPU", 1, {1, 1, 0, 0}, 2, 1, false},
        {"no count at all", 0, {1, 1, 0, 0}, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GraphThreads threads = graph_threads_for(c.quiet, c.cpus, c.startable);
        EXPECT_EQ(threads.quiet, std::max(c.quiet, 1));
        EXPECT_EQ(threads.busy_encoder, c.busy_encoder);
        EXPECT_EQ(threads.busy, c.busy);
    }
}

TEST(GraphThreads, EachWindowOfTheCallingThreadsCpuShareDecides) {
    GraphThreads threads = graph_threads_for(4, {8, 8, 0, 0}, 8);
    // Clocks without a run delay: the CPU share alone decides.
    const auto next = [&](GraphKind kind, double wall, double cpu) {
        return next_graph_threads(threads, kind, {wall, cpu, -1});
    };
    // The first graph opens the window and keeps the call's first reading.
    EXPECT_EQ(next(GraphKind::Encoder, 100.0, 5.0), 4);
    // A window shorter than the scheduler's granularity decides nothing, however idle.
    EXPECT_EQ(next(GraphKind::Decoder, 100.02, 5.0), 4);
    // Half of 30 ms on a CPU: busy. The encoder takes more threads, the decoder one.
    EXPECT_EQ(next(GraphKind::Decoder, 100.03, 5.015), 1);
    EXPECT_EQ(next(GraphKind::Encoder, 100.04, 5.02), 8);
    // That window began at the flip: 0.045 s of 0.06 s is still too little.
    EXPECT_EQ(next(GraphKind::Decoder, 100.09, 5.06), 1);
    // 0.054 s of 0.06 s: quiet again.
    EXPECT_EQ(next(GraphKind::Decoder, 100.15, 5.114), 4);
    EXPECT_EQ(next(GraphKind::Encoder, 100.16, 5.115), 4);

    GraphThreads busy_from_the_start = graph_threads_for(4, {8, 8, 0, 16}, 8);
    EXPECT_EQ(next_graph_threads(busy_from_the_start, GraphKind::Encoder, {1.0, 1.0, -1}), 8);
    EXPECT_EQ(next_graph_threads(busy_from_the_start, GraphKind::Decoder, {1.01, 1.01, -1}), 1);
}

// A thread that lost CPU time without waiting for a CPU slept in the barriers of its own
// graphs: a quiet machine whose waits end in sleeps.
TEST(GraphThreads, OnlyTimeSpentWaitingForACpuMakesTheMachineBusy) {
    struct Case {
        const char* what;
        double cpu;        // seconds on a CPU in a window of 0.1 s
        double run_delay;  // seconds waiting for one; below 0 where not known
        int decoder;
    } cases[] = {
        {"on a CPU throughout", 0.098, 0.0, 4},
        {"asleep in barriers for a third, woken at once", 0.065, 0.0002, 4},
        {"waited for a CPU, beside bursts at a higher priority", 0.075, 0.012, 1},
        {"waited for a CPU, beside twice as many busy processes", 0.045, 0.05, 1},
        {"waited, but lost too little to matter", 0.09, 0.008, 4},
        {"delay not known: the share decides", 0.065, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphThreads threads = graph_threads_for(4, {8, 8, 0, 0}, 8);
        const double delay_before = c.run_delay < 0 ? -1 : 2.0;
        const double delay_after = c.run_delay < 0 ? -1 : 2.0 + c.run_delay;
        EXPECT_EQ(next_graph_threads(threads, GraphKind::Decoder, {10.0, 1.0, delay_before}), 4);
        EXPECT_EQ(next_graph_threads(threads, GraphKind::Decoder, {10.1, 1.0 + c.cpu, delay_after}),
                  c.decoder);
    }
}

TEST(GraphThreads, RunDelayIsTheSecondFieldOfSchedstat) {
    EXPECT_EQ(parse_run_delay("3123456789 1500000000 2048\n"), 1.5);
    EXPECT_EQ(parse_run_delay("1 0 1"), 0.0);
    for (const char* bad : {"", "12", "12 ", "12 x 3", "12 -5 3", "12 5x 3"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parse_run_delay(bad), std::nullopt);
    }
}

TEST(GraphThreads, ClocksOfTheCallingThreadAdvance) {
    // A call's first graph opens its window, so its clocks include the run delay.
    const GraphThreads opening;
    const ThreadClocks before = read_thread_clocks(opening);
    volatile double sink = 0;
    for (int i = 0; i < 2'000'000; ++i) sink = sink + i;
    const ThreadClocks after = read_thread_clocks(opening);
    EXPECT_GT(after.cpu, before.cpu);
    EXPECT_GE(after.wall - before.wall, after.cpu - before.cpu - 1e-3);
    // Linux says how long the thread waited for a CPU; that never runs backwards.
    ASSERT_GE(before.run_delay, 0);
    EXPECT_GE(after.run_delay, before.run_delay);
    EXPECT_LE(after.run_delay - before.run_delay, after.wall - before.wall + 1e-3);
}

// whisper.cpp asks before each graph, naming it, and computes it on the count it gets:
// any count gives the same segments.
TEST(GraphThreads, WhisperAsksBeforeEachGraphAndGivesTheSameSegments) {
    ensure_test_logging();
    auto loaded = load_model(fixture_path("whisper-multi.bin"), GpuMode::force_cpu());
    ASSERT_TRUE(loaded.ok()) << render_report(loaded.error());
    const WhisperModel model = std::move(loaded).value().first;
    const std::vector<float> speech = fixture_samples("speech.wav");

    struct Asked {
        std::vector<whisper_graph_kind> kinds;
        std::vector<int> counts;
        int answer = 1;
    };
    const auto segments = [&](Asked* asked) {
        auto instance = create_instance(model);
        EXPECT_TRUE(instance.ok());
        TranscribeOptions options;
        options.threads = 2;
        whisper_full_params params = transcribe_params(options);
        if (asked != nullptr) {
            params.graph_threads_callback = [](whisper_graph_kind kind, int n_threads,
                                               void* user_data) {
                auto& a = *static_cast<Asked*>(user_data);
                a.kinds.push_back(kind);
                a.counts.push_back(n_threads);
                return a.answer;
            };
            params.graph_threads_callback_user_data = asked;
        }
        whisper_state* state = instance->state.get();
        EXPECT_EQ(whisper_full_with_state(model.context.get(), state, params, speech.data(),
                                          static_cast<int>(speech.size())),
                  0);
        std::vector<std::tuple<int64_t, int64_t, std::string>> found;
        for (int i = 0; i < whisper_full_n_segments_from_state(state); ++i) {
            found.emplace_back(whisper_full_get_segment_t0_from_state(state, i),
                               whisper_full_get_segment_t1_from_state(state, i),
                               whisper_full_get_segment_text_from_state(state, i));
        }
        return found;
    };

    const auto on_two = segments(nullptr);
    ASSERT_FALSE(on_two.empty());
    for (int answer : {1, 3}) {
        SCOPED_TRACE(answer);
        Asked asked;
        asked.answer = answer;
        EXPECT_EQ(segments(&asked), on_two);
        // Language detection encodes and decodes once, then the one window of audio is
        // encoded and decoded token by token.
        ASSERT_GE(asked.kinds.size(), 4u);
        EXPECT_EQ(asked.kinds[0], WHISPER_GRAPH_ENCODER);
        EXPECT_EQ(asked.kinds[1], WHISPER_GRAPH_DECODER);
        EXPECT_EQ(asked.kinds[2], WHISPER_GRAPH_ENCODER);
        EXPECT_EQ(std::count(asked.kinds.begin(), asked.kinds.end(), WHISPER_GRAPH_ENCODER), 2);
        EXPECT_TRUE(
            std::all_of(asked.counts.begin(), asked.counts.end(), [](int n) { return n == 2; }));
    }
}

}  // namespace
