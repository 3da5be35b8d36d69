// Optional backtraces for error and crash reports, and the hint lines that close both.
// By default nothing is captured: TARVIKD_BACKTRACE=1 captures and shows the engine's
// frames, TARVIKD_BACKTRACE=full also shows the source lines around the location, and
// TARVIKD_BACKTRACE_FILTER=off keeps the runtime's own frames.
#pragma once

#include <source_location>
#include <string>
#include <vector>

using Backtrace = std::vector<void*>;

Backtrace capture_backtrace_if_enabled();

// What follows the location line of a report: the backtrace section when one was
// captured, then the hint lines. Starts with the blank line that separates it.
std::string render_backtrace_section(const Backtrace& frames, std::source_location location);
