/*
 * Tests the repetition statistics and filter over transcript segments, and the time-range label.
 * segments() builds back-to-back segments 100 units long with no speaker. filter_warnings extracts
 * the messages of the detector's WARN lines from captured stderr. Each case can then compare both
 * the texts kept and what was logged.
 */
#include "transcribe/repetition_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Start and end advance by 100 per text, so segment i spans 100i to 100i + 100.
std::vector<Segment> segments(const std::vector<std::string>& texts) {
    std::vector<Segment> out;
    int64_t t = 0;
    for (const std::string& text : texts) {
        out.push_back(Segment{text, std::nullopt, t, t + 100});
        t += 100;
    }
    return out;
}

std::vector<std::string> texts(const std::vector<Segment>& list) {
    std::vector<std::string> out;
    for (const Segment& s : list) out.push_back(s.text);
    return out;
}

// The message of every repetition_detector log line in the captured text.
std::vector<std::string> filter_warnings(const std::string& captured) {
    std::vector<std::string> out;
    const std::string marker = " WARN zorvanthel::repetition_detector: ";
    for (size_t at = captured.find(marker); at != std::string::npos;
         at = captured.find(marker, at + 1)) {
        size_t begin = at + marker.size();
        // The message runs to the next newline. If there is none, find returns npos and substr
        // takes the rest of the text.
        out.push_back(captured.substr(begin, captured.find('\n', begin) - begin));
    }
    return out;
}

// Texts are trimmed of Unicode whitespace, including no-break and ideographic spaces, before
// counting. Case stays significant ("a" vs "A") and inner runs of spaces are kept ("a  b" differs
// from "a b"). Blank texts count toward total but not distinct. repeated_pct is (max_count - 1) /
// total * 100; for {"B", "", "B", "", "B"} that is 2 / 5 = 40.
TEST(RepetitionStats, CountsTrimmedTexts) {
    const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
    struct Case {
        std::vector<std::string> texts;
        std::optional<std::string> most;
        size_t max_count, total, distinct;
        double pct;
    } cases[] = {
        {{}, std::nullopt, 0, 0, 0, 0.0},
        {{"", " ", "\t\n"}, std::nullopt, 0, 3, 0, 0.0},
        {{"X", "X", "Y", "Z"}, "X", 2, 4, 3, 25.0},
        {{" A", "A ", nbsp + "A" + ideographic, "a"}, "A", 3, 4, 2, 50.0},
        {{"one", "two", ""}, "one", 1, 3, 2, 0.0},
        {{"B", "", "B", "", "B"}, "B", 3, 5, 1, 40.0},
        {{"a  b", "a b"}, "a  b", 1, 2, 2, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.texts));
        const auto list = segments(c.texts);
        RepetitionStats stats = repetition_stats(list);
        EXPECT_EQ(stats.most_repeated, c.most);
        EXPECT_EQ(stats.max_count, c.max_count);
        EXPECT_EQ(stats.total, c.total);
        EXPECT_EQ(stats.distinct, c.distinct);
        EXPECT_DOUBLE_EQ(stats.repeated_pct, c.pct);
    }
}

// In a run of the same trimmed text, the first three are kept and the rest dropped. Blank texts
// are dropped without breaking the run, so {"A", "", "A", "A", "A"} keeps three A. The logged
// percentage is repeats dropped over input size: 1 / 6 = 16.7%, 1 / 5 = 20.0%, 2 / 6 = 33.3%. Runs
// of exactly three log nothing.
TEST(FilterRepetitions, CutsRunsAfterTheThirdAndDropsEmptyTexts) {
    ensure_test_logging();
    struct Case {
        std::vector<std::string> in, out;
        std::vector<std::string> warnings;
    } cases[] = {
        {{"A", "A", "A", "A", "B", "A"},
         {"A", "A", "A", "B", "A"},
         {"Filtered 1 repetitive segments (16.7% of total)"}},
        {{"A", "", "A", "A", "A"},
         {"A", "A", "A"},
         {"Filtered 1 repetitive segments (20.0% of total)"}},
        {{" A", "A ", "A", "\tA\n", "A", "a"},
         {" A", "A ", "A", "a"},
         {"Filtered 2 repetitive segments (33.3% of total)"}},
        {{"", " ", "\xE2\x80\xA8"}, {}, {}},
        {{}, {}, {}},
        {{"A", "A", "A", "B", "B", "B", "A"}, {"A", "A", "A", "B", "B", "B", "A"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        const auto input = segments(c.in);
        CaptureStderr();
        // The input is compared afterwards to show that filtering builds a new vector and leaves
        // its argument as it was.
        std::vector<Segment> kept = filter_repetitions(input);
        EXPECT_EQ(filter_warnings(GetCapturedStderr()), c.warnings);
        EXPECT_EQ(texts(kept), c.out);
        EXPECT_EQ(texts(input), c.in);  // the input is left alone
    }
}

// Kept segments come back whole, with the untrimmed text, speaker and times. Trimming only decides
// which segments match.
TEST(FilterRepetitions, KeepsSegmentsWhole) {
    std::vector<Segment> input = {
        {" hi ", 3, 10, 20}, {"", 1, 20, 30}, {"hi", std::nullopt, 30, 45}};
    std::vector<Segment> kept = filter_repetitions(input);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].text, " hi ");
    EXPECT_EQ(kept[0].speaker_id, 3);
    EXPECT_EQ(kept[0].start, 10);
    EXPECT_EQ(kept[0].end, 20);
    EXPECT_EQ(kept[1].text, "hi");
    EXPECT_EQ(kept[1].speaker_id, std::nullopt);
    EXPECT_EQ(kept[1].start, 30);
    EXPECT_EQ(kept[1].end, 45);
}

// Times count hundredths of a second: 250 is 2.5 s, and 6123 is 61.23 s, shown as 01:01.230. Each
// bound is formatted on its own. It uses mm:ss.mmm below 360000 (one hour) and hh:mm:ss.mmm from
// there, with the hour field growing past two digits, as in 100 hours.
TEST(FormatTimeRange, MinutesBelowAnHourHoursFromThere) {
    struct Case {
        int64_t start, end;
        std::string label;
    } cases[] = {
        {0, 250, "[00:00.000 -> 00:02.500]"},
        {359999, 360000, "[59:59.990 -> 01:00:00.000]"},
        {0, 36000000, "[00:00.000 -> 100:00:00.000]"},
        {6123, 366101, "[01:01.230 -> 01:01:01.010]"},
        {1, 99, "[00:00.010 -> 00:00.990]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_time_range(c.start, c.end), c.label) << c.start << " " << c.end;
    }
}

}  // namespace
