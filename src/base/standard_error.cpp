#include "base/standard_error.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/fd_io.h"
#include "base/unique_fd.h"

// A sanitizer build reports through this; its reports must not wait in the relay of a
// process that is about to end.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace {

using Clock = std::chrono::steady_clock;

// Room for what the libraries write while the relay waits for the reader.
constexpr int kRelayPipeBytes = 1 << 20;

// True when fd takes bytes (or has failed, which the next write names) by `deadline`.
bool room_by(int fd, Clock::time_point deadline) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    for (;;) {
        const int ready = ::poll(&p, 1, poll_timeout_until(deadline));
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return true;
    }
}

// One write that never blocks: at most PIPE_BUF bytes, which a pipe with room takes
// whole. Returns the byte count, or -1 with errno (EAGAIN while there is no room).
ssize_t write_some(const LineSink& sink, std::string_view bytes) {
    const size_t size = std::min(bytes.size(), size_t{PIPE_BUF});
    switch (sink.kind) {
        case LineSink::Kind::Socket:
            return ::send(sink.fd, bytes.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
        case LineSink::Kind::NonBlocking:
            return ::write(sink.fd, bytes.data(), size);
        case LineSink::Kind::Blocking:
            break;
    }
    if (!room_by(sink.fd, Clock::now())) {
        errno = EAGAIN;
        return -1;
    }
    return ::write(sink.fd, bytes.data(), size);
}

// Writes from the front of `bytes` until they are gone, `deadline` passes (ETIMEDOUT)
// or a write fails (its errno); what is left stays in `bytes`.
int put(LineSink& sink, std::string_view& bytes, Clock::time_point deadline) {
    if (sink.fd < 0) return EBADF;
    while (!bytes.empty()) {
        const ssize_t n = write_some(sink, bytes);
        if (n > 0) {
            sink.line_open = bytes[static_cast<size_t>(n) - 1] != '\n';
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return EIO;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        if (!room_by(sink.fd, deadline)) return ETIMEDOUT;
    }
    return 0;
}

void drop(LineSink& sink, std::string_view bytes) {
    sink.stalled = true;
    sink.dropped_lines +=
        static_cast<unsigned long long>(std::count(bytes.begin(), bytes.end(), '\n'));
    if (!bytes.empty() && bytes.back() != '\n') ++sink.dropped_lines;
}

// Room has come back after a drop: ends a line that was cut and counts what was lost.
// Formats without allocating: the out-of-memory line comes through here.
int resume(LineSink& sink, Clock::time_point deadline) {
    sink.stalled = false;
    char notice[96] = "\n";
    size_t size = sink.line_open ? 1 : 0;
    if (sink.dropped_lines > 0) {
        size = fmt::format_to_n(notice + size, sizeof notice - size,
                                "[tarvikd] Dropped {} {} that standard error did not take.\n",
                                sink.dropped_lines, sink.dropped_lines == 1 ? "line" : "lines")
                   .out -
               notice;
    }
    std::string_view rest(notice, std::min(size, sizeof notice));
    const int e = put(sink, rest, deadline);
    if (e == ETIMEDOUT) {
        sink.stalled = true;
        return 0;
    }
    if (e == 0) sink.dropped_lines = 0;
    return e;
}

// The process's standard error. Never destroyed: the relay thread and the exit
// handler use it while static destructors run.
struct StandardError {
    std::mutex mutex;  // held by whoever writes to the sink: the relay or an engine writer
    LineSink sink{.fd = STDERR_FILENO};
    int relay_read = -1;         // the read end of descriptor 2's pipe, with a relay
    char relay_buffer[1 << 16];  // off every stack: threads may run on small ones
};

StandardError& standard_error() {
    static StandardError* state = new StandardError;
    return *state;
}

// Progress updates may be written from a library's threads.
std::atomic<bool> g_line_open{false};

// Passes on what the libraries have written to descriptor 2 so far. Returns false once
// every writer of the pipe has gone.
bool pass_on_locked(StandardError& se) {
    if (se.relay_read < 0) return true;
    for (;;) {
        const ssize_t n = ::read(se.relay_read, se.relay_buffer, sizeof se.relay_buffer);
        if (n > 0) {
            // A reader that has gone takes nothing more; the bytes go with it.
            (void)sink_write(se.sink, std::string_view(se.relay_buffer, static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n != 0;
    }
}

void* relay_main(void*) {
    StandardError& se = standard_error();
    pollfd p{.fd = se.relay_read, .events = POLLIN, .revents = 0};
    for (;;) {
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return nullptr;
        }
        std::lock_guard lock(se.mutex);
        if (!pass_on_locked(se)) return nullptr;
    }
}

// A description of standard error's pipe or socket that the engine alone uses, so that
// its writes can refuse to wait without changing the parent's. Opening a pipe anew
// through /proc gives such a description; a socket cannot be opened, but each send can
// refuse to wait.
LineSink own_description(const struct stat& err) {
    if (S_ISSOCK(err.st_mode)) {
        return {.fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3), .kind = LineSink::Kind::Socket};
    }
    UniqueFd own(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (own.get() >= 0 && ::fstat(own.get(), &st) == 0 && st.st_dev == err.st_dev &&
        st.st_ino == err.st_ino) {
        return {.fd = own.release(), .kind = LineSink::Kind::NonBlocking};
    }
    // No reader (a FIFO refuses such an open) or no /proc: poll, then write what fits.
    return {.fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3), .kind = LineSink::Kind::Blocking};
}

bool start_relay_thread() {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Signals are for the threads that stop the modes, never for the relay. Set in the
    // attributes, the mask leaves the caller's own untouched even for a moment.
    sigset_t all;
    ::sigfillset(&all);
    pthread_t thread;
    const bool started = ::pthread_attr_setsigmask_np(&attr, &all) == 0 &&
                         ::pthread_create(&thread, &attr, relay_main, nullptr) == 0;
    ::pthread_attr_destroy(&attr);
    if (started) ::pthread_setname_np(thread, "stderr-relay");
    return started;
}

}  // namespace

int sink_write(LineSink& sink, std::string_view bytes, std::chrono::milliseconds wait) {
    if (bytes.empty()) return 0;
    const auto deadline = Clock::now() + wait;
    if (sink.stalled && room_by(sink.fd, Clock::now())) {
        if (int e = resume(sink, deadline)) return e;
    }
    if (sink.stalled) {
        drop(sink, bytes);
        return 0;
    }
    const int e = put(sink, bytes, deadline);
    if (e != ETIMEDOUT) return e;
    drop(sink, bytes);
    return 0;
}

void sink_report_dropped(LineSink& sink) {
    if (sink.dropped_lines == 0 || !room_by(sink.fd, Clock::now())) return;
    (void)resume(sink, Clock::now());
}

void install_stderr_relay() {
    std::atexit(finish_stderr);
    struct stat err {};
    struct stat out {};
    if (::fstat(STDERR_FILENO, &err) != 0) return;
    // Files and terminals take their bytes without a reader's help.
    if (!S_ISFIFO(err.st_mode) && !S_ISSOCK(err.st_mode)) return;
    // The reader of standard output reads these bytes too, in the order they were written.
    if (::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == err.st_dev && out.st_ino == err.st_ino) {
        return;
    }
    const LineSink own = own_description(err);
    UniqueFd own_fd(own.fd);
    int fds[2];
    if (own_fd.get() < 0 || ::pipe2(fds, O_CLOEXEC) != 0) return;
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    (void)::fcntl(write_end.get(), F_SETPIPE_SZ, kRelayPipeBytes);

    // The relay starts before descriptor 2 moves onto its pipe: a thread that cannot
    // start then leaves descriptor 2 as it was.
    StandardError& se = standard_error();
    se.sink = own;
    se.relay_read = read_end.get();
    if (!start_relay_thread()) {
        se.sink = LineSink{.fd = STDERR_FILENO};
        se.relay_read = -1;
        return;
    }
    (void)own_fd.release();
    (void)read_end.release();
    // Should the move fail, the libraries write to the parent's description as before,
    // and the relay, whose pipe then has no writer, ends.
    (void)::dup2(write_end.get(), STDERR_FILENO);
    if (__sanitizer_set_report_fd) {
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(own.fd)));
    }
}

int write_stderr(std::string_view bytes) {
    StandardError& se = standard_error();
    int e;
    {
        std::lock_guard lock(se.mutex);
        (void)pass_on_locked(se);
        e = sink_write(se.sink, bytes);
    }
    if (e == 0 && !bytes.empty()) g_line_open.store(bytes.back() != '\n');
    return e;
}

std::string_view open_line_break() {
    return g_line_open.load() ? "\n" : "";
}

void finish_stderr() {
    StandardError& se = standard_error();
    std::lock_guard lock(se.mutex);
    (void)pass_on_locked(se);
    sink_report_dropped(se.sink);
}
