#include "base/crash.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "base/backtrace.h"
#include "base/process_signals.h"
#include "base/standard_error.h"

namespace {

std::atomic<bool> g_installed{false};

void write_crash_report(const char* message, std::source_location location) {
    std::string out(open_line_break());
    out += "\x1b[31mThe application panicked (crashed).\x1b[0m\n";
    out += fmt::format("Message:  \x1b[36m{}\x1b[0m\n",
                       message ? message : "<non string panic payload>");
    out += fmt::format("Location: \x1b[35m{}:{}\x1b[0m", location.file_name(), location.line());
    out += render_backtrace_section(capture_backtrace_if_enabled(), location);
    out += "\n";
    (void)write_stderr(out);  // a crash report that cannot be written is dropped
}

[[noreturn]] void end_after_crash() {
    if (on_main_thread()) ::_exit(101);
    ::pthread_exit(nullptr);
}

[[noreturn]] void on_terminate() {
    const char* message = nullptr;
    std::string what;
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            what = e.what();
            message = what.c_str();
        } catch (...) {
        }
    }
    write_crash_report(message, std::source_location::current());
    // An exception escaped a thread the engine does not own: nothing can end only it.
    ::_exit(101);
}

}  // namespace

bool on_main_thread() {
    return ::syscall(SYS_gettid) == ::getpid();
}

Status install_error_reporting() {
    if (g_installed.exchange(true))
        return Report("the error report handlers are already installed");
    std::set_terminate(on_terminate);
    return {};
}

void panic(std::string_view message, std::source_location location) {
    write_crash_report(std::string(message).c_str(), location);
    end_after_crash();
}

std::thread spawn_thread(std::string name, std::function<void()> body,
                         std::source_location location) {
    auto run = [name = std::move(name), body = std::move(body)] {
        if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        try {
            body();
        } catch (const std::exception& e) {
            panic(e.what());
        }
    };
    // A new thread starts with its creator's mask. Blocked in all of the engine's own
    // threads, a stop signal only ever comes to the main thread (or to a thread that
    // waits for it with sigwait): a handler blocks the others while it runs, so two
    // stop signals are taken one after the other, and the first decides the ending.
    const sigset_t stops = stop_signal_set();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
    try {
        std::thread thread(std::move(run));
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return thread;
    } catch (const std::system_error& e) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        panic(fmt::format("failed to spawn thread: {}", system_error_text(e.code().value())),
              location);
    }
}
