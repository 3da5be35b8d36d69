/*
 * Tests the echo probe's normalized cross-correlation peak and the calibration table built on it.
 * A plain loop defines the expected peak. Each vectorized kernel the CPU supports, and the
 * dispatching ncc_peak, must match it bit for bit on seeded noise. Further cases fix the result
 * for identical, short, silent, NaN-bearing and shifted signals. Others cover the table's rows,
 * labels and streaming, and the text form of durations.
 */
#include "aec/echo_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace {

// The probe as written out in its definition: one lag at a time, every sum afresh.
float plain_ncc_peak(const std::vector<float>& mic, const std::vector<float>& ref,
                     size_t window_limit, size_t lag_limit) {
    // w is the usable length and l the largest lag that still leaves an overlap; with 5000 mic and
    // 4000 reference samples, a 32000 window and lag limit 3200, w = 4000 and l = 3200.
    const size_t w = std::min({mic.size(), ref.size(), window_limit});
    const size_t l = std::min(lag_limit, w == 0 ? 0 : w - 1);
    // Fewer than two overlapping samples give no peak; n = w - l is the same overlap for every
    // lag, so e_mic is summed once.
    if (w <= l + 1) return 0.0f;
    const size_t n = w - l;
    float e_mic = 0.0f;
    for (size_t i = 0; i < n; ++i) e_mic += mic[i] * mic[i];
    if (e_mic <= NCC_ENERGY_FLOOR) return 0.0f;
    float peak = 0.0f;
    for (size_t lag = 0; lag <= l; ++lag) {
        float e_ref = 0.0f;
        for (size_t i = 0; i < n; ++i) e_ref += ref[lag + i] * ref[lag + i];
        if (e_ref <= NCC_ENERGY_FLOOR) continue;
        float x = 0.0f;
        for (size_t i = 0; i < n; ++i) x += mic[i] * ref[lag + i];
        // A NaN in either sum makes the ratio NaN, and since NaN > peak is false it never replaces
        // the peak, so such input reads 0.
        const float ncc = std::fabs(x) / std::sqrt(e_mic * e_ref);
        if (ncc > peak) peak = ncc;
    }
    return peak;
}

// Seeded uniform noise in [-amplitude, amplitude], so each run sees the same signals.
std::vector<float> noise(size_t n, uint32_t seed, float amplitude = 0.3f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> out(n);
    for (float& x : out) x = dist(gen);
    return out;
}

// Edge cases compare at four decimals, so sums that differ only in their last bits still give the
// expected text.
std::string four_decimals(float x) {
    return fmt::format("{:.4f}", x);
}

// A trailing newline does not add an empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(EchoProbe, EveryKernelIsBitIdenticalToThePlainLoop) {
    struct Case {
        size_t mic, ref, window, lag;
    };
    // Lag counts around the group sizes (16 and 64 lanes), the probe's own shape, and
    // an echo that makes the peak depend on the cross sums' last bits.
    const Case cases[] = {{40000, 40000, 32000, 3200}, {5000, 4000, 32000, 3200},
                          {300, 300, 1000, 15},        {300, 300, 1000, 16},
                          {300, 300, 1000, 63},        {300, 300, 1000, 64},
                          {500, 700, 400, 129},        {1000, 1000, 2000, 0}};
    // The seed advances per signal, so mic and reference never share a noise stream.
    uint32_t seed = 1;
    for (const Case& c : cases) {
        std::vector<float> mic = noise(c.mic, seed++);
        std::vector<float> ref = noise(c.ref, seed++, 0.05f);
        // Adds the reference 37 samples ahead at half strength, an echo the search reaches only
        // where the lag limit is 37 or more.
        for (size_t i = 0; i + 37 < std::min(c.mic, c.ref); ++i) mic[i] += 0.5f * ref[i + 37];
        const float plain = plain_ncc_peak(mic, ref, c.window, c.lag);
        for (ProbeKernel kernel : {ProbeKernel::Sse2, ProbeKernel::Avx2, ProbeKernel::Avx512}) {
            // Kernels the running CPU lacks are skipped, not failed.
            if (!probe_kernel_supported(kernel)) continue;
            const float fast = ncc_peak_with(kernel, mic, ref, c.window, c.lag);
            EXPECT_EQ(std::bit_cast<uint32_t>(fast), std::bit_cast<uint32_t>(plain))
                << "kernel " << static_cast<int>(kernel) << ", " << c.mic << " " << c.ref << " "
                << c.window << " " << c.lag << ": " << fast << " vs " << plain;
        }
        // The dispatching entry point must agree too, whichever kernel it picks.
        EXPECT_EQ(std::bit_cast<uint32_t>(ncc_peak(mic, ref, c.window, c.lag)),
                  std::bit_cast<uint32_t>(plain));
    }
}

TEST(EchoProbe, EdgeCases) {
    const std::vector<float> signal = noise(8000, 7);
    std::vector<float> shifted_later(signal.size() - 100);  // mic[i] = ref[i + 100]
    std::copy(signal.begin() + 100, signal.end(), shifted_later.begin());
    std::vector<float> shifted_earlier(signal.size(), 0.0f);  // mic[i] = ref[i - 100]
    std::copy(signal.begin(), signal.end() - 100, shifted_earlier.begin() + 100);
    std::vector<float> with_nan = signal;
    with_nan[10] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> silent(8000, 0.0f);
    // With a lag limit of 3200 or more, 3201 samples meet the plain loop's early return w <= l +
    // 1.
    const std::vector<float> short_signal(signal.begin(), signal.begin() + 3201);

    struct Case {
        const char* name;
        const std::vector<float>& mic;
        const std::vector<float>& ref;
        const char* expected;  // four decimals, or nullptr for the range checks below
    };
    const Case cases[] = {
        {"identical", signal, signal, "1.0000"},
        {"short mic", short_signal, signal, "0.0000"},
        {"short reference", signal, short_signal, "0.0000"},
        {"silent mic", silent, signal, "0.0000"},
        {"silent reference", signal, silent, "0.0000"},
        {"NaN in the mic", with_nan, signal, "0.0000"},
        {"reference content earlier in the mic", shifted_later, signal, "1.0000"},
    };
    // Identical signals peak at lag 0; shifted_later peaks at lag 100.
    for (const Case& c : cases) {
        EXPECT_EQ(
            four_decimals(ncc_peak(c.mic, c.ref, PROBE_WINDOW_SAMPLES, PROBE_MAX_LAG_SAMPLES)),
            c.expected)
            << c.name;
    }
    // The mic is never shifted against the reference: a delayed echo is not searched.
    EXPECT_LT(ncc_peak(shifted_earlier, signal, PROBE_WINDOW_SAMPLES, PROBE_MAX_LAG_SAMPLES), 0.1f);
}

TEST(EchoProbe, CalibrationTableGroupsByWindow) {
    const std::vector<float> reference = noise(60 * 16000, 3);
    // The mic is the reference from sample 40 on, three seconds at 16000 samples per second,
    // halved; scaling cancels in the ratio, so any range covering 40 samples peaks at 1.
    std::vector<float> mic(reference.begin() + 40, reference.begin() + 40 + 3 * 16000);
    for (float& x : mic) x *= 0.5f;

    const std::vector<std::string> lines = lines_of(calibration_table(mic, reference));
    // 20 rows, read as 5 groups of 4 delay ranges.
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[0], "  calib  window=  2s  delay_range=0..  50ms  peak_ncc=1.0000");
    EXPECT_EQ(lines[19].substr(0, 43), "  calib  window=  3s  delay_range=0..1000ms");
    // Windows 5, 10, 20 and 3 s all reduce to the mic's 48000 samples.
    const auto cell = [&](size_t i) { return lines[i].substr(lines[i].find("delay_range")); };
    for (size_t group = 2; group < 5; ++group) {
        for (size_t row = 0; row < 4; ++row) EXPECT_EQ(cell(group * 4 + row), cell(4 + row));
    }

    // Each row leaves as soon as its cell is done, not with the whole table at the end.
    std::vector<std::string> emitted;
    calibration_rows(mic, reference, [&](std::string_view line) { emitted.emplace_back(line); });
    ASSERT_EQ(emitted.size(), 20u);
    // Each streamed row carries its own newline, which lines_of strips from the table.
    for (size_t i = 0; i < emitted.size(); ++i) EXPECT_EQ(emitted[i], lines[i] + "\n");
}

TEST(EchoProbe, CalibrationTableLeavesOutEmptyWindowsAndTooShortRanges) {
    const std::vector<float> reference = noise(3 * 16000, 5);
    const std::vector<float> short_mic(reference.begin(), reference.begin() + 12800);  // 0.8 s
    // At 0.8 s one group of four rows is left out, leaving 16.
    EXPECT_EQ(lines_of(calibration_table(short_mic, reference)).size(), 16u);

    // A 1.5 s mic gives a 1 s window, too short for a 1000 ms lag range.
    const std::vector<float> mic(reference.begin(), reference.begin() + 24000);
    const std::vector<std::string> lines = lines_of(calibration_table(mic, reference));
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[18], "  calib  window=  1s  delay_range=0.. 500ms  peak_ncc=1.0000");
    // The too-short range stays in the table with a peak of zero instead of being dropped.
    EXPECT_EQ(lines[19], "  calib  window=  1s  delay_range=0..1000ms  peak_ncc=0.0000");

    // An empty mic yields no rows at all.
    EXPECT_EQ(calibration_table({}, reference), "");
}

TEST(EchoProbe, DurationTextForms) {
    using std::chrono::nanoseconds;
    const std::pair<int64_t, const char*> cases[] = {
        {2'000'000'000, "2s"},
        {1'500'000'000, "1.5s"},
        {12'300'000, "12.3ms"},
        {4050, "4.05\u00b5s"},
        {0, "0ns"},
        {12'000'300'001, "12.000300001s"},
        {999, "999ns"},
        {1000, "1\u00b5s"},
        {999'999, "999.999\u00b5s"},
        {1'000'000, "1ms"},
        {999'999'999, "999.999999ms"},
        {-5, "0ns"},
    };
    // Units step by factors of 1000, trailing zeros are dropped, every nanosecond digit is kept
    // and negatives print as 0ns.
    for (const auto& [ns, text] : cases) EXPECT_EQ(duration_text(nanoseconds(ns)), text) << ns;
}
