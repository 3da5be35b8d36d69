// Failures inside whisper.cpp and ggml that would otherwise end the process without a
// report: a C++ exception thrown out of a library call, and ggml's abort (GGML_ASSERT).
//
// Every call into the libraries that can fail runs through library_call, which turns a
// thrown exception into that call's failure report and names the call for the abort
// handler: ggml aborts on whatever thread hit the fault, and the handler ends the
// process with status 1 after printing the report of the call in progress.
#pragma once

#include <exception>
#include <source_location>
#include <type_traits>

#include <fmt/format.h>

#include "base/report.h"

// Switches ggml's debugger backtrace off and routes ggml's abort to an error report.
// Called once at start-up, before any other thread exists.
void install_library_abort_report();

// Names the library call in progress on the calling thread's behalf until destroyed.
class LibraryCallScope {
  public:
    explicit LibraryCallScope(const char* failure);
    ~LibraryCallScope();
    LibraryCallScope(const LibraryCallScope&) = delete;
    LibraryCallScope& operator=(const LibraryCallScope&) = delete;

  private:
    const char* previous_;
};

// Runs `call` as the library call whose failure report reads `failure`.
template <class F>
Result<std::invoke_result_t<F&>> library_call(
    const char* failure, F&& call,
    std::source_location location = std::source_location::current()) {
    LibraryCallScope scope(failure);
    try {
        return call();
    } catch (const std::exception& e) {
        return Report(failure, location).cause(fmt::format("the library threw: {}", e.what()));
    } catch (...) {
        return Report(failure, location).cause("the library threw a non-standard exception");
    }
}
