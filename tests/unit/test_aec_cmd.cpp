/*
 * Tests the echo-cancellation command's helpers: the float-to-PCM16 conversion, how loader and
 * WAV-finalize errors are reworded, and the canceller itself, fed synthetic signals through
 * run_canceller with a per-frame callback that checks each output frame.
 */
#include "aec/aec_cmd.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <fmt/format.h>

TEST(AecCmd, ToPcm16ScalesClampsAndTruncates) {
    // Samples are scaled by 32767 and truncated toward zero: 0.5 gives 16383.5, kept as 16383, and
    // 0.99999 gives 32766. The low clamp is -32768, reached only past -1.0, and NaN becomes 0.
    const std::pair<float, int16_t> cases[] = {
        {1.0f, 32767},
        {-1.0f, -32767},
        {0.5f, 16383},
        {-0.5f, -16383},
        {1.5f, 32767},
        {-1.5f, -32768},
        {0.0f, 0},
        {0.99999f, 32766},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768},
    };
    for (const auto& [x, expected] : cases) EXPECT_EQ(to_pcm16(x), expected) << x;
}

TEST(AecCmd, LoadErrorsKeepOnlyTheLoadersOutermostMessage) {
    // The cause "deeper" is dropped: each wrapper keeps the outermost message under its own prefix
    // as a single link.
    const Report loader = Report("Audio file does not exist: a.wav").cause("deeper");
    EXPECT_EQ(mic_load_error(loader).chain,
              std::vector<std::string>{"loading mic: Audio file does not exist: a.wav"});
    EXPECT_EQ(reference_load_error(loader).chain,
              std::vector<std::string>{"loading reference: Audio file does not exist: a.wav"});
}

TEST(AecCmd, FinalizeErrorPutsItsContextOverTheWritersError) {
    EXPECT_TRUE(wav_finalize_error(Status()).ok());
    Status failed = wav_finalize_error(Report("No space left on device (os error 28)"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(
        failed.error().chain,
        (std::vector<std::string>{"finalizing WAV", "No space left on device (os error 28)"}));
}

// A 40 ms, half-level echo of noise, as a loopback recording would hold it.
TEST(AecCmd, CancellerRemovesAnEchoOfNoise) {
    constexpr size_t kFrames = 400;
    constexpr size_t kDelay = 640;
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    std::vector<float> far(kFrames * AEC_FRAME_SAMPLES);
    for (float& x : far) x = dist(gen);
    std::vector<float> mic(far.size(), 0.0f);
    for (size_t i = kDelay; i < mic.size(); ++i) mic[i] = 0.5f * far[i - kDelay];

    AecState aec(0);
    double in_energy = 0.0, out_energy = 0.0;
    size_t f = 0;
    const Status pass = run_canceller(aec, mic, far, [&](AecState::Frame out) -> Status {
        const size_t at = f * AEC_FRAME_SAMPLES;
        for (size_t i = 0; i < AEC_FRAME_SAMPLES; ++i) {
            // Written as a negated comparison so that NaN samples fail too.
            if (!(std::fabs(out[i]) <= 1.0f)) {
                return Report(fmt::format("frame {} holds {} at {}", f, out[i], i));
            }
            // Energy counts only the second half, leaving the canceller's first 200 frames to
            // converge.
            if (f >= kFrames / 2) {
                in_energy += double(mic[at + i]) * mic[at + i];
                out_energy += double(out[i]) * out[i];
            }
        }
        ++f;
        return {};
    });
    ASSERT_TRUE(pass.ok()) << pass.error().outermost();
    ASSERT_EQ(f, kFrames);
    // Above 25 dB, the output keeps under 0.32% of the input's energy; the floor keeps the ratio
    // finite for silent output.
    EXPECT_GT(10.0 * std::log10(in_energy / std::max(out_energy, 1e-20)), 25.0);
}

TEST(AecCmd, CancellerAcceptsDelaysBeyondItsSignedRange) {
    AecState aec(std::numeric_limits<uint32_t>::max());
    std::array<float, AEC_FRAME_SAMPLES> frame{};
    frame.fill(0.1f);
    // Passes when fifty frames run with a delay of uint32 max without a crash or sanitizer
    // finding.
    for (int i = 0; i < 50; ++i) (void)aec.process_aec_frame(frame, frame);
}
