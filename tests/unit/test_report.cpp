/*
 * Tests the layout render_report produces: numbered chain lines in bright red, then a magenta
 * location section naming where the Report was built, then the fixed backtrace hints. It also
 * tests the OS error texts. kHints and location_section rebuild that tail, so each test can
 * compare the whole output.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "base/report.h"

namespace {

const std::string kHints =
    "\n\nBacktrace omitted. Run with TARVIKD_BACKTRACE=1 environment variable to display it."
    "\nRun with TARVIKD_BACKTRACE=full to include source snippets.";

// Built from the report's own source location, so the expected text follows whichever line created
// the report.
std::string location_section(const Report& r) {
    return fmt::format("\n\nLocation:\n   \x1b[35m{}:{}\x1b[0m", r.location.file_name(),
                       r.location.line());
}

}  // namespace

// context pushes to the front of the chain, so the context is index 0, the original message 1 and
// the cause 2.
TEST(Report, ContextOverErrorWithCausePrintsThreeNumberedLines) {
    Report r = Report("failed to run whisper full")
                   .cause("the state is gone")
                   .context("transcribe failed");
    EXPECT_EQ(render_report(r),
              "\n   0: \x1b[91mtranscribe failed\x1b[0m"
              "\n   1: \x1b[91mfailed to run whisper full\x1b[0m"
              "\n   2: \x1b[91mthe state is gone\x1b[0m" +
                  location_section(r) + kHints);
}

TEST(Report, LocationIsWhereTheReportWasCreated) {
    // __LINE__ + 1 is the constructor's line, where the location is captured; the later context
    // call does not move it.
    const unsigned line = __LINE__ + 1;
    Report r("root");
    r.context("outer");
    EXPECT_EQ(r.location.line(), line);
    EXPECT_NE(std::string(r.location.file_name()).find("test_report.cpp"), std::string::npos);
    EXPECT_EQ(r.outermost(), "outer");
}

// Ten context calls put m0 to m9 ahead of "last", so index 10 shows that indices are right-aligned
// in four columns. Setting chain[1] to two lines shows that each later line of a message is
// indented six spaces and colored separately.
TEST(Report, IndicesAlignInFourColumnsAndContinuationLinesIndentSix) {
    Report r("last");
    for (int i = 0; i < 10; ++i) r.context(fmt::format("m{}", 9 - i));
    r.chain[1] = "first line\nsecond line";
    std::string text = render_report(r);
    EXPECT_EQ(text.find("\n   0: \x1b[91mm0\x1b[0m"), 0u);
    EXPECT_NE(text.find("\n   1: \x1b[91mfirst line\x1b[0m\n      \x1b[91msecond line\x1b[0m"),
              std::string::npos);
    EXPECT_NE(text.find("\n   9: \x1b[91mm9\x1b[0m\n  10: \x1b[91mlast\x1b[0m\n\nLocation:"),
              std::string::npos);
}

TEST(Report, SystemErrorText) {
    EXPECT_EQ(system_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(system_error_text(32), "Broken pipe (os error 32)");
}
