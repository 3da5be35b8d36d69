/*
 * Blocking-style I/O on descriptors that may be non-blocking. wait_readable and wait_writable sit
 * in poll with no timeout, and read_waiting and write_all call them on EAGAIN and retry.
 * poll_timeout_until turns a deadline into a poll timeout for other callers.
 */
#include "base/fd_io.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

int wait_readable(int fd) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // Hang-up and errors are reported whatever was asked for; the next read sees them.
    while (::poll(&p, 1, -1) < 0) {
        // The errno is returned rather than -1, so callers can hand it on as is.
        if (errno != EINTR) return errno;
    }
    return 0;
}

ssize_t read_waiting(int fd, void* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (int e = wait_readable(fd)) {
            // poll's error is moved into errno to keep read(2)'s -1-and-errno contract.
            errno = e;
            return -1;
        }
    }
}

int wait_writable(int fd) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    // Hang-up and errors are reported whatever was asked for; the next write sees them.
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
            if (int e = wait_writable(fd)) return e;
            continue;
        }
        // A zero-byte write would otherwise loop forever, so it is reported as EIO.
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

int poll_timeout_until(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With 1.2 ms left this gives 2; a deadline that has passed gives a negative value, clamped to
    // 0.
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}
