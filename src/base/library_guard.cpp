#include "base/library_guard.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <ggml.h>

#include "base/process_exit.h"

namespace {

// Written by the main thread around its library calls; read by the abort handler on
// whichever thread ggml aborts.
std::atomic<const char*> g_call_in_progress{nullptr};

// ggml calls abort() if this returns, so it ends the process itself. Several workers
// may abort at once: the first to claim the exit prints, the others wait for the end.
[[noreturn]] void report_ggml_abort(const char* message) {
    if (!claim_process_exit()) block_forever();
    const char* call = g_call_in_progress.load();
    Report report(call ? call : "ggml failed");
    report.cause(fmt::format("ggml aborted: {}", message ? message : "(no message)"));
    std::fflush(stdout);
    print_error_report(report);
    ::_exit(1);
}

}  // namespace

void install_library_abort_report() {
    // ggml reads this when it would attach a debugger, whose output goes to stdout.
    ::setenv("GGML_NO_BACKTRACE", "1", 1);
    ggml_set_abort_callback(report_ggml_abort);
}

LibraryCallScope::LibraryCallScope(const char* failure)
    : previous_(g_call_in_progress.exchange(failure)) {}

LibraryCallScope::~LibraryCallScope() {
    g_call_in_progress.store(previous_);
}
