/*
 * Checks that a progress update begun with a carriage return leaves the stderr line open, so
 * open_line_break gives "\n" until text ends that line, and that an error report then starts on a
 * line of its own. StderrCapture points descriptor 2 at an unlinked temporary file while it lives,
 * and each test reads back the exact bytes written.
 */
#include "base/console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/standard_error.h"
#include "base/report.h"

namespace {

// Sends stderr to a scratch file for the life of the object.
class StderrCapture {
  public:
    StderrCapture() {
        char path[] = "/tmp/console-XXXXXX";
        // Unlinking the name at once leaves fd_ as the file's only handle, so the file vanishes
        // when fd_ is closed.
        fd_ = ::mkstemp(path);
        ::unlink(path);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd_, STDERR_FILENO);
    }
    ~StderrCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(fd_);
    }
    std::string text() const {
        // pread reads from offset 0 without moving the offset that later stderr writes share.
        std::string out(static_cast<size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
        EXPECT_EQ(::pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
        return out;
    }

  private:
    int fd_ = -1;
    int saved_ = -1;
};

}  // namespace

TEST(Console, AReportAfterAProgressUpdateStartsOnALineOfItsOwn) {
    StderrCapture capture;
    print_stderr("Running transcription...\n");
    EXPECT_EQ(open_line_break(), "");
    print_stderr("\rTranscribing: 40%");
    EXPECT_EQ(open_line_break(), "\n");
    print_stderr("\rTranscribing: 100%");
    print_error_report(Report("failed to run whisper full"));
    EXPECT_EQ(open_line_break(), "");
    const std::string text = capture.text();
    // Exactly one "\n" goes in after the last update, and none after the first line, which had
    // already ended.
    EXPECT_EQ(text.substr(0, text.find("Error: ") + 7),
              "Running transcription...\n\rTranscribing: 40%\rTranscribing: 100%\nError: ");
}

TEST(Console, TextEndingItsLineClosesTheUpdate) {
    StderrCapture capture;
    print_stderr("\rTranscribing: 100%");
    print_stderr("\n");
    EXPECT_EQ(open_line_break(), "");
    print_stderr("\rDiarization progress: 50%");
    // A whole line written here closes the pending update, so the report below needs no break of
    // its own.
    EXPECT_EQ(write_stderr("2026-12-14T15:20:00.123456Z  INFO tarvikd: a log line\n"), 0);
    EXPECT_EQ(open_line_break(), "");
    print_stderr("");  // writes nothing, so the line stays as it was
    EXPECT_EQ(open_line_break(), "");
    print_error_report(Report("Diarization failed"));
    EXPECT_NE(capture.text().find("a log line\nError: "), std::string::npos);
}
