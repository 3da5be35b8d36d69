/*
 * Builds error reports as a message chain, a creation location and an optional backtrace, and
 * renders them for standard error. context prepends and cause appends, each in lvalue and rvalue
 * forms, so that a temporary can be chained and returned directly. render_report numbers the chain
 * from 0 and adds the location and backtrace sections; print_error_report writes the result after
 * "Error: ".
 */
#include "base/report.h"

#include <cstring>

#include <fmt/format.h>

#include "base/backtrace.h"
#include "base/standard_error.h"

Report::Report(std::string message, std::source_location where)
    : chain{std::move(message)}, location(where), backtrace(capture_backtrace_if_enabled()) {}

Report& Report::context(std::string message) & {
    chain.insert(chain.begin(), std::move(message));
    return *this;
}

Report&& Report::context(std::string message) && {
    return std::move(context(std::move(message)));
}

Report& Report::cause(std::string message) & {
    chain.push_back(std::move(message));
    return *this;
}

Report&& Report::cause(std::string message) && {
    return std::move(cause(std::move(message)));
}

namespace {

constexpr const char* kBrightRed = "\x1b[91m";
constexpr const char* kMagenta = "\x1b[35m";
constexpr const char* kReset = "\x1b[0m";

// One chain entry: the index right-aligned in four columns, continuation lines under the text.
void append_entry(std::string& out, size_t index, const std::string& message) {
    out += fmt::format("\n{:>4}: {}", index, kBrightRed);
    for (char c : message) {
        if (c == '\n') {
            out += kReset;
            // Six spaces match the four-column index plus ": ", so continuation lines start under
            // the text; the colour is reset before the newline and reopened after it.
            out += "\n      ";
            out += kBrightRed;
        } else {
            out += c;
        }
    }
    out += kReset;
}

}  // namespace

std::string render_report(const Report& report) {
    std::string out;
    for (size_t i = 0; i < report.chain.size(); ++i) append_entry(out, i, report.chain[i]);
    out += fmt::format("\n\nLocation:\n   {}{}:{}{}", kMagenta, report.location.file_name(),
                       report.location.line(), kReset);
    out += render_backtrace_section(report.backtrace, report.location);
    return out;
}

void print_error_report(const Report& report) {
    (void)write_stderr(fmt::format("{}Error: {}\n", open_line_break(), render_report(report)));
}

std::string system_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the text, possibly not in buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errnum);
}
