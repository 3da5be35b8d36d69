// The echo probe of the aec command: the peak normalised cross-correlation between the
// start of a microphone recording and the start of the far-end reference, the probe
// line (and, on request, a calibration table over other windows and lag ranges), and
// the duration text form that every timing line of the command uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/sample_rate.h"

// The probe looks at the first 2 s of each signal for lags of up to 200 ms; its line
// names both in these units.
inline constexpr size_t kProbeWindowSeconds = 2;
inline constexpr size_t kProbeMaxLagMs = 200;
inline constexpr size_t kSamplesPerMs = kEngineSampleRate / 1000;
inline constexpr size_t PROBE_WINDOW_SAMPLES = kProbeWindowSeconds * kEngineSampleRate;
inline constexpr size_t PROBE_MAX_LAG_SAMPLES = kProbeMaxLagMs * kSamplesPerMs;
inline constexpr float NCC_ENERGY_FLOOR = 1.1920929e-7f;

// Peak over lags 0..lag_limit of |sum mic[i] ref[i+lag]| / sqrt(E_mic E_ref), over at most
// window_limit leading samples; 0 when no lag qualifies, never NaN. Every sum runs in
// single precision from index 0 upwards, so the result is reproducible to the last bit.
float ncc_peak(std::span<const float> mic, std::span<const float> reference, size_t window_limit,
               size_t lag_limit);

// The vector widths the probe can sum with; every one gives the same bits. ncc_peak uses
// the widest the processor has; tests and benchmarks name one, which must be supported.
enum class ProbeKernel { Sse2, Avx2, Avx512 };
bool probe_kernel_supported(ProbeKernel kernel);
float ncc_peak_with(ProbeKernel kernel, std::span<const float> mic,
                    std::span<const float> reference, size_t window_limit, size_t lag_limit);

// Times the probe, prints its line on stderr, prints the calibration table when
// TARVIK_AEC_CALIBRATE is exactly "1", and returns the probe's peak.
float run_echo_probe(std::span<const float> mic, std::span<const float> reference);

// The calibration table's lines (empty windows left out), each cell a separate probe.
// Each line goes to `emit` as soon as its cell is computed: the whole table can take
// minutes, and a reader should see every row that is done.
void calibration_rows(std::span<const float> mic, std::span<const float> reference,
                      const std::function<void(std::string_view line)>& emit);
std::string calibration_table(std::span<const float> mic, std::span<const float> reference);

// "2s", "12.3ms", "4.05µs", "0ns": the largest unit that keeps an integer part, with an
// exact fraction without trailing zeros. Negative durations print as 0ns.
std::string duration_text(std::chrono::nanoseconds duration);

// The time since start on the monotonic clock, zero if the clock went backwards.
std::chrono::nanoseconds elapsed_since(std::chrono::steady_clock::time_point start);
