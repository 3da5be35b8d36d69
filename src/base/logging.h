// Log events: a level, a target and a message, filtered by one process-wide maximum
// level and written to standard error one line each. Events before init_logging are
// dropped; a filtered event costs one comparison and is never formatted.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <fmt/format.h>

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace log_targets {
inline constexpr std::string_view kMain = "tarvikd";
inline constexpr std::string_view kTranscribe = "zorvanthel::transcribe";
inline constexpr std::string_view kAudio = "zorvanthel::audio";
inline constexpr std::string_view kServer = "zorvanthel::server";
inline constexpr std::string_view kRepetition = "zorvanthel::repetition_detector";
}  // namespace log_targets

namespace logging_detail {
// Written once by install_logger before any other engine thread exists.
extern std::atomic<int> g_max_level;
}  // namespace logging_detail

inline bool log_enabled(Level level) {
    return static_cast<int>(level) <= logging_detail::g_max_level.load(std::memory_order_relaxed);
}

// Installs the subscriber; false when one is already installed.
bool install_logger(Level max_level, bool colors);

// The line as written (without the trailing newline handling of the writer).
std::string format_log_line(Level level, std::string_view target, std::string_view message,
                            bool colors, long long unix_micros);

void log_write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log_at(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!log_enabled(level)) return;
    log_write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log_at(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log_at(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log_at(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log_at(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log_at(Level::Trace, target, f, std::forward<Args>(args)...);
}
