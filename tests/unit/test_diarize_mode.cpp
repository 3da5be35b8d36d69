/*
 * Checks the diarization progress callback. Each call writes one carriage-return line with the
 * percentage, and 0 of 0 reads 0%.
 */
#include <gtest/gtest.h>

#include <string>

#include "main/diarize_mode.h"

TEST(DiarizeMode, ProgressUpdateOverwritesTheLineAndContinues) {
    struct Case {
        int32_t processed, total;
        std::string line;
    } cases[] = {
        {0, 0, "\rDiarization progress: 0%"},
        {3, 4, "\rDiarization progress: 75%"},
        {1, 3, "\rDiarization progress: 33%"},
        {42, 42, "\rDiarization progress: 100%"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        const int32_t verdict = diarize_mode_progress_callback(c.processed, c.total);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        // Every call returns 0, whatever the percentage; the test name takes that value as letting
        // diarization go on.
        EXPECT_EQ(verdict, 0);
    }
}
