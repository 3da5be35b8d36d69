// The aec command: removes the echo of the system audio (the far-end reference) from a
// microphone recording with an AEC3 echo canceller run frame by frame, or passes the
// microphone through when auto-skip is on and the echo probe finds no echo, and writes
// the result as a 16-bit mono 16 kHz WAV file. All its lines go to stderr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/sample_rate.h"

inline constexpr size_t AEC_FRAME_SAMPLES = kEngineSampleRate / 100;  // 10 ms: 160
inline constexpr size_t AEC_PREROLL_FRAMES = 100;
inline constexpr float SKIP_THRESHOLD = 0.15f;

Status run_aec(const std::filesystem::path& mic, const std::filesystem::path& reference,
               const std::filesystem::path& output, uint32_t initial_delay_ms, bool auto_skip);

// The canceller of one run in its default configuration (16 kHz, one render and one
// capture channel), its two frame buffers and the capture high-pass filter.
class AecState {
  public:
    using Frame = std::span<const float, AEC_FRAME_SAMPLES>;

    // Delays beyond the canceller's signed 32-bit range are held at its maximum.
    explicit AecState(uint32_t initial_delay_ms);
    ~AecState();
    AecState(const AecState&) = delete;
    AecState& operator=(const AecState&) = delete;

    // One 10 ms step; the cleaned capture frame stays valid until the next call.
    Frame process_aec_frame(Frame render, Frame capture);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Pads both signals with silence to the whole frames that hold the longer; returns
// their number.
size_t pad_to_aec_frames(std::vector<float>& mic, std::vector<float>& reference);

// The canceller's pass over two signals of equal whole frames (pad_to_aec_frames):
// AEC_PREROLL_FRAMES of silence first, then every frame in order, each cleaned capture
// frame handed to `take`, whose first failure ends the pass.
Status run_canceller(AecState& aec, std::span<const float> mic, std::span<const float> reference,
                     const std::function<Status(AecState::Frame cleaned)>& take);

// x * 32767, clamped to the 16-bit range and truncated; NaN becomes 0.
int16_t to_pcm16(float sample);

// Load failures keep only the loader's outermost message.
Report mic_load_error(const Report& load_error);
Report reference_load_error(const Report& load_error);
Status wav_finalize_error(Status finished);
