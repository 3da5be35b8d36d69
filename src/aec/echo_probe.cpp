/*
 * Measures how closely a microphone recording follows the reference: the normalized
 * cross-correlation of the first window of both signals over a range of lags, whose largest
 * magnitude is the probe's peak. Lag sums are computed in groups of up to 64 lags by one of three
 * vector kernels, picked once from the processor's features by ncc_peak or named directly by
 * ncc_peak_with. run_echo_probe times and reports the peak. When TARVIK_AEC_CALIBRATE is 1, it
 * also prints a table of peaks over fixed windows and lag ranges. duration_text and elapsed_since
 * format the timings.
 */
#include "aec/echo_probe.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "base/console.h"
#include "base/sample_rate.h"

namespace {

// The calibration grid: each window length in seconds, plus the whole recording, is crossed with
// each lag range in milliseconds. That gives four rows per window that holds at least two samples.
constexpr std::array<size_t, 4> kCalibrationWindowsSeconds = {2, 5, 10, 20};
constexpr std::array<size_t, 4> kCalibrationLagRangesMs = {50, 200, 500, 1000};

// Lags are summed side by side, one lag per vector lane, so that every lag's own sums
// still add their terms one at a time in index order: the result matches the plain loop
// bit for bit. Each instruction set gets lanes of its own register width.
using Lanes512 = float __attribute__((vector_size(64)));
using Lanes256 = float __attribute__((vector_size(32)));
using Lanes128 = float __attribute__((vector_size(16)));

// The peak search takes the sums of this many lags at a time, in increasing lag order.
constexpr size_t kGroupLags = 64;

// Energy and cross sums of `vectors` x lanes consecutive lags, the first at ref[0].
template <class V, size_t vectors>
[[gnu::always_inline]] inline void sum_lanes(const float* mic, const float* ref, size_t n,
                                             float* energy, float* cross) {
    // Example with Lanes256 and vectors 4: lanes is 8, so one call keeps four energy and four
    // cross accumulators and covers 32 consecutive lags, with lane j of vector v holding lag v * 8
    // + j. The memcpy loads are unaligned and read up to ref[n + 30], so the caller must leave
    // that much reference readable.
    constexpr size_t lanes = sizeof(V) / sizeof(float);
    static_assert(lanes > 1);
    V e[vectors] = {};
    V x[vectors] = {};
    for (size_t i = 0; i < n; ++i) {
        const float m = mic[i];
#pragma GCC unroll 16
        for (size_t v = 0; v < vectors; ++v) {
            V r;
            std::memcpy(&r, ref + i + v * lanes, sizeof r);
            e[v] += r * r;
            x[v] += m * r;
        }
    }
    // The vectors are stored back to back, so energy[v * lanes + j] is lane j of vector v, which
    // keeps the lags in order.
    std::memcpy(energy, e, sizeof e);
    std::memcpy(cross, x, sizeof x);
}

// energy[k] and cross[k] of lag first + k, for k < count <= kGroupLags: wide blocks of
// lanes first, then single vectors, then lag by lag.
template <class V, size_t vectors>
[[gnu::always_inline]] inline void lag_sums(const float* mic, const float* reference, size_t n,
                                            size_t first, size_t count, float* energy,
                                            float* cross) {
    // Example for SSE2 (4 lanes, 4 vectors) with count 45: two wide blocks cover lags 0..31, three
    // single vectors cover 32..43, and the scalar loop handles lag 44. The AVX2 and AVX-512 widths
    // both make 32-lag blocks, so a full group of 64 takes two wide calls.
    constexpr size_t lanes = sizeof(V) / sizeof(float);
    size_t k = 0;
    for (; k + vectors * lanes <= count; k += vectors * lanes) {
        sum_lanes<V, vectors>(mic, reference + first + k, n, energy + k, cross + k);
    }
    for (; k + lanes <= count; k += lanes) {
        sum_lanes<V, 1>(mic, reference + first + k, n, energy + k, cross + k);
    }
    for (; k < count; ++k) {
        const float* ref = reference + first + k;
        float e = 0.0f;
        float x = 0.0f;
        for (size_t i = 0; i < n; ++i) {
            e += ref[i] * ref[i];
            x += mic[i] * ref[i];
        }
        energy[k] = e;
        cross[k] = x;
    }
}

using LagSums = void (*)(const float*, const float*, size_t, size_t, size_t, float*, float*);

// Block widths measured fastest for each instruction set.
__attribute__((target("avx512f"))) void lag_sums_avx512(const float* mic, const float* ref,
                                                        size_t n, size_t first, size_t count,
                                                        float* energy, float* cross) {
    lag_sums<Lanes512, 2>(mic, ref, n, first, count, energy, cross);
}

__attribute__((target("avx2"))) void lag_sums_avx2(const float* mic, const float* ref, size_t n,
                                                   size_t first, size_t count, float* energy,
                                                   float* cross) {
    lag_sums<Lanes256, 4>(mic, ref, n, first, count, energy, cross);
}

void lag_sums_sse2(const float* mic, const float* ref, size_t n, size_t first, size_t count,
                   float* energy, float* cross) {
    lag_sums<Lanes128, 4>(mic, ref, n, first, count, energy, cross);
}

// Any value other than the two wider kernels falls through to SSE2, just as Sse2 itself does.
LagSums kernel_function(ProbeKernel kernel) {
    switch (kernel) {
        case ProbeKernel::Avx512:
            return lag_sums_avx512;
        case ProbeKernel::Avx2:
            return lag_sums_avx2;
        case ProbeKernel::Sse2:
            break;
    }
    return lag_sums_sse2;
}

// Tried widest first; SSE2 needs no check.
ProbeKernel widest_kernel() {
    if (probe_kernel_supported(ProbeKernel::Avx512)) return ProbeKernel::Avx512;
    if (probe_kernel_supported(ProbeKernel::Avx2)) return ProbeKernel::Avx2;
    return ProbeKernel::Sse2;
}

}  // namespace

bool probe_kernel_supported(ProbeKernel kernel) {
    switch (kernel) {
        case ProbeKernel::Avx512:
            // __builtin_cpu_supports asks the running processor rather than the build target. The
            // functions carrying target attributes above therefore run only where this returns
            // true.
            return __builtin_cpu_supports("avx512f");
        case ProbeKernel::Avx2:
            return __builtin_cpu_supports("avx2");
        case ProbeKernel::Sse2:
            break;
    }
    return true;  // the x86-64 baseline
}

float ncc_peak(std::span<const float> mic, std::span<const float> reference, size_t window_limit,
               size_t lag_limit) {
    // Chosen once, on the first call, by a function-local static whose initialization C++ makes
    // thread-safe; later calls reuse it.
    static const ProbeKernel kernel = widest_kernel();
    return ncc_peak_with(kernel, mic, reference, window_limit, lag_limit);
}

float ncc_peak_with(ProbeKernel kernel, std::span<const float> mic,
                    std::span<const float> reference, size_t window_limit, size_t lag_limit) {
    // Example: a mic of 48000 samples, a reference of 40000, window_limit 80000 and lag_limit 8000
    // give window 40000, max_lag 8000 and n = 32000. Lag k sums mic[0..n) against
    // reference[k..k+n), so the highest index read, max_lag + n - 1, is window - 1 and stays
    // inside both signals.
    const size_t window = std::min({mic.size(), reference.size(), window_limit});
    const size_t max_lag = std::min(lag_limit, window == 0 ? 0 : window - 1);
    // This holds only when window is 0 or lag_limit reaches window - 1, which would leave n at 1
    // or less; the peak is then 0.
    if (window <= max_lag + 1) return 0.0f;
    const size_t n = window - max_lag;

    float mic_energy = 0.0f;
    for (size_t i = 0; i < n; ++i) mic_energy += mic[i] * mic[i];
    // A silent or near-silent mic leaves every ratio without a usable denominator, so the probe
    // reports 0 instead.
    if (mic_energy <= NCC_ENERGY_FLOOR) return 0.0f;

    const LagSums lag_sums = kernel_function(kernel);
    float peak = 0.0f;
    std::array<float, kGroupLags> energy;
    std::array<float, kGroupLags> cross;
    // Continuing the example: lags 0..7999 come in 125 groups of 64, and lag 8000 comes in a final
    // group of one, which the scalar loop handles.
    for (size_t first = 0; first <= max_lag; first += kGroupLags) {
        const size_t count = std::min(kGroupLags, max_lag + 1 - first);
        lag_sums(mic.data(), reference.data(), n, first, count, energy.data(), cross.data());
        for (size_t k = 0; k < count; ++k) {
            // A NaN energy is not at or below the floor; its NaN ncc then never wins below.
            if (energy[k] <= NCC_ENERGY_FLOOR) continue;
            // The magnitude is taken, so an inverted echo counts as much as one in phase. Lags
            // where the reference is near silence are skipped above, and the peak starts at 0 and
            // only grows.
            const float ncc = std::fabs(cross[k]) / std::sqrt(mic_energy * energy[k]);
            if (ncc > peak) peak = ncc;
        }
    }
    return peak;
}

void calibration_rows(std::span<const float> mic, std::span<const float> reference,
                      const std::function<void(std::string_view line)>& emit) {
    std::array<size_t, kCalibrationWindowsSeconds.size() + 1> windows;
    std::copy(kCalibrationWindowsSeconds.begin(), kCalibrationWindowsSeconds.end(),
              windows.begin());
    // The fifth window is the mic's length in whole seconds; a 7.5 s recording adds a 7 s row.
    // Windows longer than the signals are cut to them inside ncc_peak.
    windows.back() = mic.size() / kEngineSampleRate;

    for (size_t seconds : windows) {
        const size_t window_limit = seconds * kEngineSampleRate;
        // Windows under two samples get no rows; ncc_peak would return 0 for them anyway.
        if (std::min({window_limit, mic.size(), reference.size()}) < 2) continue;
        for (size_t range_ms : kCalibrationLagRangesMs) {
            const float peak = ncc_peak(mic, reference, window_limit, range_ms * kSamplesPerMs);
            emit(fmt::format("  calib  window={:>3}s  delay_range=0..{:>4}ms  peak_ncc={:.4f}\n",
                             seconds, range_ms, peak));
        }
    }
}

std::string calibration_table(std::span<const float> mic, std::span<const float> reference) {
    std::string table;
    // The same rows, gathered into one string instead of printed.
    calibration_rows(mic, reference, [&](std::string_view line) { table += line; });
    return table;
}

float run_echo_probe(std::span<const float> mic, std::span<const float> reference) {
    const auto start = std::chrono::steady_clock::now();
    const float peak = ncc_peak(mic, reference, PROBE_WINDOW_SAMPLES, PROBE_MAX_LAG_SAMPLES);
    const auto elapsed = elapsed_since(start);
    err("NCC probe: peak={:.4f} (window={}s, delay_search=0..{}ms) in {}\n", peak,
        kProbeWindowSeconds, kProbeMaxLagMs, duration_text(elapsed));

    // Only the exact value 1 turns calibration on; any other value, or none, leaves just the
    // single probe line.
    const char* calibrate = std::getenv("TARVIK_AEC_CALIBRATE");
    if (calibrate != nullptr && std::string_view(calibrate) == "1") {
        calibration_rows(mic, reference, [](std::string_view line) { print_stderr(line); });
    }
    return peak;
}

std::string duration_text(std::chrono::nanoseconds duration) {
    // Negative durations count as zero. Examples: 1500000000 ns gives 1.5s, 2000000 ns gives 2ms,
    // 1050000 ns gives 1.05ms, 1234 ns gives 1.234µs and 999 ns gives 999ns.
    const uint64_t total = duration.count() > 0 ? static_cast<uint64_t>(duration.count()) : 0;
    const uint64_t seconds = total / 1'000'000'000;
    const uint64_t nanos = total % 1'000'000'000;

    struct Form {
        uint64_t whole;
        uint64_t fraction;
        int digits;
        std::string_view unit;
    };
    const Form form = seconds > 0          ? Form{seconds, nanos, 9, "s"}
                      : nanos >= 1'000'000 ? Form{nanos / 1'000'000, nanos % 1'000'000, 6, "ms"}
                      : nanos >= 1'000     ? Form{nanos / 1'000, nanos % 1'000, 3, "\u00b5s"}
                                           : Form{nanos, 0, 0, "ns"};
    // A zero fraction would trim to nothing, so the whole part is printed alone.
    if (form.fraction == 0) return fmt::format("{}{}", form.whole, form.unit);
    // Zero-padded to the unit's width before trimming, so 50000 of 6 digits becomes 050000 and
    // then 05, keeping the leading zero.
    std::string fraction = fmt::format("{:0{}}", form.fraction, form.digits);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    return fmt::format("{}.{}{}", form.whole, fraction, form.unit);
}

std::chrono::nanoseconds elapsed_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                    std::chrono::nanoseconds::zero());
}
