#include "base/fd_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

int wait_readable(int fd) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // Hang-up and errors are reported whatever was asked for; the next read sees them.
    while (::poll(&p, 1, -1) < 0) {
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
            errno = e;
            return -1;
        }
    }
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}
