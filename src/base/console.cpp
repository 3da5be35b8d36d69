/*
 * Writes whole texts to the standard streams. A failed write to stdout or stderr panics at the
 * caller's location, carrying the errno's text, while note_line drops the write's error.
 */
#include "base/console.h"

#include <unistd.h>

#include "base/crash.h"
#include "base/fd_io.h"
#include "base/report.h"
#include "base/standard_error.h"

void print_stdout(std::string_view text, std::source_location location) {
    if (int e = write_all(STDOUT_FILENO, text)) {
        panic(fmt::format("failed printing to stdout: {}", system_error_text(e)), location);
    }
}

void print_stderr(std::string_view text, std::source_location location) {
    if (int e = write_stderr(text)) {
        panic(fmt::format("failed printing to stderr: {}", system_error_text(e)), location);
    }
}

void note_line(std::string_view line) {
    (void)write_stderr(line);
}
