/*
 * Checks format_log_line, which takes a level, target, message, colour flag and microseconds since
 * the epoch. It builds a UTC timestamp with six fraction digits and a Z, the level right-aligned
 * in five columns, the target followed by a colon, then the message and a newline. With colour on,
 * the timestamp and target are dimmed and each level gets its own colour code.
 */
#include <gtest/gtest.h>

#include "base/logging.h"

namespace {

constexpr long long kStamp = 1797261600123456;  // 2026-12-14T15:20:00.123456Z

}  // namespace

TEST(Logging, PlainLineLayout) {
    struct Case {
        Level level;
        const char* line;
    } cases[] = {
        {Level::Error, "2026-12-14T15:20:00.123456Z ERROR tarvikd: gone\n"},
        {Level::Warn, "2026-12-14T15:20:00.123456Z  WARN tarvikd: gone\n"},
        {Level::Info, "2026-12-14T15:20:00.123456Z  INFO tarvikd: gone\n"},
        {Level::Debug, "2026-12-14T15:20:00.123456Z DEBUG tarvikd: gone\n"},
        {Level::Trace, "2026-12-14T15:20:00.123456Z TRACE tarvikd: gone\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_log_line(c.level, log_targets::kMain, "gone", false, kStamp), c.line);
    }
}

TEST(Logging, ColouredLineLayout) {
    EXPECT_EQ(format_log_line(Level::Warn, log_targets::kTranscribe, "slow", true, kStamp),
              "\x1b[2m2026-12-14T15:20:00.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
              "\x1b[2mzorvanthel::transcribe:\x1b[0m slow\n");
    // The plain timestamp is 27 characters, and its 4-byte dim and reset codes plus one space
    // bring the level to offset 36. The coloured level then takes 5 + 5 + 4 + 1 = 15 bytes.
    EXPECT_EQ(format_log_line(Level::Error, log_targets::kMain, "x", true, kStamp).substr(36, 15),
              "\x1b[31mERROR\x1b[0m ");
    EXPECT_EQ(format_log_line(Level::Info, log_targets::kMain, "x", true, kStamp).substr(36, 15),
              "\x1b[32m INFO\x1b[0m ");
    EXPECT_EQ(format_log_line(Level::Debug, log_targets::kMain, "x", true, kStamp).substr(36, 15),
              "\x1b[34mDEBUG\x1b[0m ");
    EXPECT_EQ(format_log_line(Level::Trace, log_targets::kMain, "x", true, kStamp).substr(36, 15),
              "\x1b[35mTRACE\x1b[0m ");
}

TEST(Logging, TimestampKeepsSixFractionDigits) {
    // A zero stamp prints the epoch, and 7 microseconds is zero-padded to .000007, so the fraction
    // always keeps its six digits.
    EXPECT_EQ(format_log_line(Level::Info, "t", "m", false, 0),
              "1970-01-01T00:00:00.000000Z  INFO t: m\n");
    EXPECT_EQ(format_log_line(Level::Info, "t", "m", false, 1797261600000007).substr(0, 27),
              "2026-12-14T15:20:00.000007Z");
}
