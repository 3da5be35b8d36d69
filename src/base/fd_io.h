// Reads and writes of descriptors the engine shares with its parent. Any of them may
// arrive in non-blocking mode (the file description is the parent's, flags included),
// so a read or write that would block waits for the descriptor with poll instead of
// failing. The descriptor's mode is never changed: the parent would see the change too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string_view>

// read(2) as it behaves on a blocking descriptor: an interrupted call is retried, and
// EAGAIN or EWOULDBLOCK waits until fd is readable (or hung up) and reads again.
// Returns the byte count, 0 at the end of input, or -1 with errno set.
ssize_t read_waiting(int fd, void* buffer, size_t size);

// Writes everything to the descriptor, retrying interrupted and partial writes; EAGAIN
// or EWOULDBLOCK waits until fd takes bytes (or has failed) and writes again. Returns 0
// or the errno of the failed write.
int write_all(int fd, std::string_view bytes);

// The poll(2) timeout for the time left until `deadline`: whole milliseconds rounded up,
// so that a wait never ends before it, 0 once it has passed, and at most INT_MAX.
int poll_timeout_until(std::chrono::steady_clock::time_point deadline);

// Blocks until fd has input, has hung up or has failed; an interrupted wait resumes.
// It reads nothing. Returns 0, or the errno of a failed poll.
int wait_readable(int fd);

// Blocks until fd has room for a write, has hung up or has failed; an interrupted wait
// resumes. Returns 0, or the errno of a failed poll.
int wait_writable(int fd);
