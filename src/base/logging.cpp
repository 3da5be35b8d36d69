/*
 * Holds the process-wide level filter and writes each enabled event to standard error as one line
 * stamped with UTC wall-clock time to the microsecond. install_logger sets the maximum level and
 * the colour choice once. log_write checks the level, builds the line through format_log_line and
 * writes it. format_log_line takes the time as an argument, so it can be called with a fixed time.
 */
#include "base/logging.h"

#include <sys/time.h>
#include <unistd.h>

#include <ctime>

#include "base/console.h"
#include "base/standard_error.h"
#include "base/report.h"

namespace logging_detail {
// Starts at Off, so log_enabled rejects every event until install_logger runs.
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
}

namespace {

std::atomic<bool> g_installed{false};
bool g_colors = false;  // written once by install_logger, read by every writer

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            // Padded to five characters like ERROR, DEBUG and TRACE, so the targets line up.
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "";
}

std::string_view level_color(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
        case Level::Off:
            break;
    }
    return "";
}

long long now_unix_micros() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds times a million plus the nanoseconds cut to microseconds: 12 s and 345678999 ns give
    // 12345678.
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

bool install_logger(Level max_level, bool colors) {
    // Only the first call takes effect; later calls change neither the level nor the colours.
    if (g_installed.exchange(true)) return false;
    g_colors = colors;
    logging_detail::g_max_level.store(static_cast<int>(max_level));
    return true;
}

std::string format_log_line(Level level, std::string_view target, std::string_view message,
                            bool colors, long long unix_micros) {
    time_t secs = static_cast<time_t>(unix_micros / 1000000);
    long long micros = unix_micros % 1000000;
    // Division truncates toward zero, so a time before the epoch borrows a second: -1 µs gives
    // secs 0 and micros -1, corrected to secs -1 and micros 999999.
    if (micros < 0) {
        micros += 1000000;
        secs -= 1;
    }
    tm utc{};
    ::gmtime_r(&secs, &utc);
    std::string stamp =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                    utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
    if (!colors) return fmt::format("{} {} {}: {}\n", stamp, level_text(level), target, message);
    return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", stamp,
                       level_color(level), level_text(level), target, message);
}

void log_write(Level level, std::string_view target, std::string_view message) {
    if (!log_enabled(level)) return;
    std::string line = format_log_line(level, target, message, g_colors, now_unix_micros());
    if (int e = write_stderr(line)) {
        // The line is lost; one attempt to say so, whose own failure is ignored.
        (void)write_stderr(fmt::format("failed to write a log line: {}\n", system_error_text(e)));
    }
}
