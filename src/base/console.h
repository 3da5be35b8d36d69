// Direct output of the modes: banners, progress, results and summaries. Each call is
// one write of the whole text; a write that fails is a broken invariant and crashes
// the printing thread with "failed printing to stdout/stderr: {error}", located at
// the printing call.
#pragma once

#include <source_location>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

void print_stdout(std::string_view text,
                  std::source_location location = std::source_location::current());
void print_stderr(std::string_view text,
                  std::source_location location = std::source_location::current());

// A format string that remembers where it was written.
template <class... Args>
struct LocatedFormat {
    fmt::format_string<Args...> format;
    std::source_location location;

    template <class S>
    consteval LocatedFormat(const S& s,
                            std::source_location where = std::source_location::current())
        : format(s), location(where) {}
};

template <class... Args>
void out(LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    print_stdout(fmt::format(f.format, std::forward<Args>(args)...), f.location);
}

template <class... Args>
void err(LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    print_stderr(fmt::format(f.format, std::forward<Args>(args)...), f.location);
}

// A line of the recorder's on standard error, where a line that cannot be written is
// dropped: the recording and its stops go on whether or not anyone still reads its
// messages, also when the reader has gone.
void note_line(std::string_view line);

template <class... Args>
void note(fmt::format_string<Args...> f, Args&&... args) {
    note_line(fmt::format(f, std::forward<Args>(args)...));
}
