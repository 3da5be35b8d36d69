// The GPU path on the software Vulkan device (lavapipe). ggml picks its devices once
// per process, so this runs as its own executable with GGML_VK_VISIBLE_DEVICES=0 set
// by CTest (lavapipe is a CPU-type device, which ggml hides otherwise).
#include <gtest/gtest.h>
#include <whisper.h>

#include <vector>

#include "fixtures.h"
#include "transcribe/transcribe.h"

namespace {

// The English test model on Vulkan device 0, with the log lines its loading wrote.
struct OnVulkan {
    Result<std::pair<WhisperModel, uint64_t>> loaded;
    Result<WhisperInstance> instance;
    std::string log;
};

OnVulkan on_vulkan() {
    ensure_test_logging();
    testing::internal::CaptureStderr();
    auto loaded = load_model(fixture_path("whisper-en.bin"), GpuMode::force_gpu(0));
    auto instance =
        loaded ? create_instance(loaded->first) : Result<WhisperInstance>(Report("no model"));
    return {std::move(loaded), std::move(instance), testing::internal::GetCapturedStderr()};
}

// 2 s of a square wave.
std::vector<float> square_wave() {
    std::vector<float> samples(2 * 16000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 64 < 32) ? 0.2f : -0.2f;
    return samples;
}

}  // namespace

TEST(GpuTranscribe, ForcedGpuRunsOnVulkan) {
    auto [loaded, instance, log] = on_vulkan();
    ASSERT_TRUE(loaded.ok()) << render_report(loaded.error());
    ASSERT_TRUE(instance.ok()) << render_report(instance.error());
    EXPECT_NE(log.find("INFO zorvanthel::transcribe: GPU mode: Forced vulkan (device 0)"),
              std::string::npos);
    // whisper.cpp's own line naming the backend its state computes on.
    EXPECT_NE(log.find("using Vulkan0 backend"), std::string::npos) << log;
    const std::vector<float> samples = square_wave();
    int updates = 0;
    TranscribeOptions options;
    options.language = "en";
    options.progress_callback = [&](int32_t percent) {
        EXPECT_GE(percent, 0);
        EXPECT_LE(percent, 100);
        ++updates;
    };
    auto result = transcribe_samples(*instance, samples, options);
    ASSERT_TRUE(result.ok()) << render_report(result.error());
    EXPECT_EQ(updates, static_cast<int>(result->segments.size()));
    EXPECT_EQ(result->language, "en");
    EXPECT_EQ(result->gpu_used, result->processing_time_ms < samples.size() / 8);
}

// Graphs that the GPU computes leave the CPU backend's thread count nothing to choose, and
// the calling thread waits for the device: whisper.cpp does not ask for a count there.
TEST(GpuTranscribe, GraphsOnTheGpuAskForNoThreadCount) {
    auto [loaded, instance, log] = on_vulkan();
    ASSERT_TRUE(loaded.ok()) << render_report(loaded.error());
    ASSERT_TRUE(instance.ok()) << render_report(instance.error());
    const std::vector<float> samples = square_wave();
    TranscribeOptions options;
    whisper_full_params params = transcribe_params(options);
    int asked = 0;
    params.graph_threads_callback = [](whisper_graph_kind, int n_threads, void* user_data) {
        ++*static_cast<int*>(user_data);
        return n_threads;
    };
    params.graph_threads_callback_user_data = &asked;
    ASSERT_EQ(whisper_full_with_state(loaded->first.context.get(), instance->state.get(), params,
                                      samples.data(), static_cast<int>(samples.size())),
              0);
    EXPECT_EQ(asked, 0);
}
