#include "base/console.h"

#include <unistd.h>

#include <cerrno>

#include "base/crash.h"
#include "base/report.h"

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

void print_stdout(std::string_view text, std::source_location location) {
    if (int e = write_all(STDOUT_FILENO, text)) {
        panic(fmt::format("failed printing to stdout: {}", system_error_text(e)), location);
    }
}

void print_stderr(std::string_view text, std::source_location location) {
    if (int e = write_all(STDERR_FILENO, text)) {
        panic(fmt::format("failed printing to stderr: {}", system_error_text(e)), location);
    }
}
