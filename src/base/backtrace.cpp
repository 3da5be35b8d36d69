/*
 * Reads two environment variables once each, captures raw return addresses only when backtraces
 * are on, and later turns them into a numbered, demangled, filtered list of frames followed by
 * hint lines. capture_backtrace_if_enabled and render_backtrace_section work as a pair: the frames
 * are captured when a report is built and rendered together with that report's location. At full
 * verbosity, the source lines around the location are added, read from the file path recorded in
 * the location.
 */
#include "base/backtrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include <fmt/format.h>

namespace {

enum class Verbosity { Off, On, Full };

Verbosity verbosity() {
    // The lambda runs on the first call only, and the static keeps its result, so later changes to
    // the environment are ignored. Unset, empty or "0" means Off, exactly "full" means Full, and
    // any other value such as "1" or "yes" means On.
    static const Verbosity level = [] {
        const char* v = std::getenv("TARVIKD_BACKTRACE");
        if (v == nullptr || std::strcmp(v, "0") == 0 || *v == '\0') return Verbosity::Off;
        return std::strcmp(v, "full") == 0 ? Verbosity::Full : Verbosity::On;
    }();
    return level;
}

bool filtering() {
    static const bool on = [] {
        const char* v = std::getenv("TARVIKD_BACKTRACE_FILTER");
        // Filtering is on unless the variable is exactly "off", so an unset variable also filters.
        return v == nullptr || std::strcmp(v, "off") != 0;
    }();
    return on;
}

// "binary(mangled+0x12) [0x...]" -> demangled function name, or the raw line.
std::string frame_name(const char* raw) {
    const char* open = std::strchr(raw, '(');
    const char* plus = open ? std::strchr(open, '+') : nullptr;
    // For "app(_Z3foov+0x12) [0x4005]" the mangled part is "_Z3foov". A line with no '(' or no
    // '+', or with nothing between them as in "app(+0x12)", comes back unchanged.
    if (open == nullptr || plus == nullptr || plus == open + 1) return raw;
    std::string mangled(open + 1, plus);
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
    // A C function's name is not mangled C++, so demangling fails and the bare name between '('
    // and '+' is shown.
    return status == 0 && demangled ? std::string(demangled.get()) : mangled;
}

// Frames of the report machinery itself and of the C runtime's start-up.
bool is_runtime_frame(const std::string& name) {
    static constexpr const char* kHidden[] = {"capture_backtrace_if_enabled",
                                              "Report::Report",
                                              "crash_report",
                                              "panic",
                                              "__libc_start",
                                              "_start",
                                              "start_thread",
                                              "clone"};
    // Matching is by substring, so any frame whose demangled name merely contains an entry such as
    // "panic" or "clone" is hidden as well.
    for (const char* h : kHidden) {
        if (name.find(h) != std::string::npos) return true;
    }
    return false;
}

std::string source_snippet(std::source_location location) {
    std::ifstream in(location.file_name());
    // The recorded file name may be relative; it is then opened against the current directory, and
    // a file that cannot be opened gives no snippet.
    if (!in) return {};
    std::string out;
    std::string line;
    const unsigned first = location.line() > 2 ? location.line() - 2 : 1;
    for (unsigned n = 1; std::getline(in, line) && n <= location.line() + 2; ++n) {
        if (n >= first)
            out += fmt::format("\n{:>6} {} {}", n, n == location.line() ? '>' : '|', line);
    }
    return out;
}

}  // namespace

Backtrace capture_backtrace_if_enabled() {
    if (verbosity() == Verbosity::Off) return {};
    // At most 128 frames are taken, the innermost ones. The resize shrinks the vector to the count
    // that backtrace actually filled.
    Backtrace frames(128);
    frames.resize(static_cast<size_t>(::backtrace(frames.data(), static_cast<int>(frames.size()))));
    return frames;
}

std::string render_backtrace_section(const Backtrace& frames, std::source_location location) {
    std::string out;
    if (!frames.empty()) {
        out += "\n\nBacktrace:";
        std::unique_ptr<char*, decltype(&std::free)> symbols(
            backtrace_symbols(frames.data(), static_cast<int>(frames.size())), &std::free);
        size_t shown = 0;
        // If backtrace_symbols returns null, no frames are listed, but the heading and the hints
        // still appear.
        for (size_t i = 0; symbols && i < frames.size(); ++i) {
            std::string name = frame_name(symbols.get()[i]);
            if (filtering() && is_runtime_frame(name)) continue;
            // shown counts only the frames that are kept, so the numbers stay consecutive after
            // filtering.
            out += fmt::format("\n{:>4}: {}", shown++, name);
        }
        if (verbosity() == Verbosity::Full) out += source_snippet(location);
        out += "\n\nRun with TARVIKD_BACKTRACE_FILTER=off to include the runtime's own frames.";
        if (verbosity() != Verbosity::Full) {
            out += "\nRun with TARVIKD_BACKTRACE=full to include source snippets.";
        }
        return out;
    }
    // Empty frames mean capture was off (or no frame was found), so the hints explain how to turn
    // it on.
    out +=
        "\n\nBacktrace omitted. Run with TARVIKD_BACKTRACE=1 environment variable to display it.";
    out += "\nRun with TARVIKD_BACKTRACE=full to include source snippets.";
    return out;
}
