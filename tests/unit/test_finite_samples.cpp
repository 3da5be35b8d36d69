/*
 * Tests check_finite_samples. It reports the first sample that is NaN or infinite, or whose
 * magnitude exceeds kLargestSample, as an error chain of one message. The report carries the
 * caller's source location.
 */
#include "base/finite_samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

TEST(FiniteSamples, NamesTheFirstSampleThatIsNotFiniteOrTooLarge) {
    using limits = std::numeric_limits<float>;
    // The passing row shows that values up to plus or minus kLargestSample, denormals, and
    // magnitudes far past the 16-bit range all pass.
    struct Case {
        std::vector<float> samples;
        std::string message;  // empty when the samples pass
    } cases[] = {
        {{}, ""},
        {{0.0f, -1.0f, 1.5f, -32768.0f, 2.1e9f, kLargestSample, -kLargestSample,
          limits::denorm_min()},
         ""},
        {{0.0f, limits::quiet_NaN(), limits::infinity()}, "Sample 1 is not a finite number: nan."},
        {{0.5f, 0.5f, 0.5f, -limits::infinity()}, "Sample 3 is not a finite number: -inf."},
        {{limits::infinity()}, "Sample 0 is not a finite number: inf."},
        {{-limits::quiet_NaN()}, "Sample 0 is not a finite number: -nan."},
        {{0.5f, std::nextafter(kLargestSample, limits::infinity())},
         "Sample 1 is too large for audio: 1000000050000000."},
        {{0.0f, -1e30f, limits::quiet_NaN()}, "Sample 1 is too large for audio: -1e+30."},
        {{limits::max()}, "Sample 0 is too large for audio: 3.4028235e+38."},
    };
    // Only the first bad sample is reported, whichever check it fails: in {0, -1e30, NaN} the
    // too-large value at index 1 wins.
    for (const Case& c : cases) {
        Status checked = check_finite_samples(c.samples);
        if (c.message.empty()) {
            EXPECT_TRUE(checked.ok()) << checked.error().outermost();
        } else {
            ASSERT_FALSE(checked.ok()) << c.message;
            EXPECT_EQ(checked.error().chain, std::vector<std::string>{c.message});
        }
    }
}

TEST(FiniteSamples, TheReportIsLocatedAtTheCaller) {
    const float nan[] = {std::numeric_limits<float>::quiet_NaN()};
    // The next line is the call, and the report must carry that line and this file, not a place
    // inside the checker.
    const int line = __LINE__ + 1;
    Status checked = check_finite_samples(nan);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().location.line(), static_cast<unsigned>(line));
    EXPECT_EQ(std::string(checked.error().location.file_name()), __FILE__);
}
