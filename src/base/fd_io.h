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

// write_all with a bound: waits at most `limit` in all for the descriptor to take the
// bytes (a pipe that nobody empties never does), then gives up with ETIMEDOUT. Returns
// 0, ETIMEDOUT, or the errno of a failed write. Each write follows a poll that found
// room and holds at most PIPE_BUF bytes, which a pipe with room takes without blocking.
int write_within(int fd, std::string_view bytes, std::chrono::milliseconds limit);

// The poll(2) timeout for the time left until `deadline`: whole milliseconds rounded up,
// so that a wait never ends before it, 0 once it has passed, and at most INT_MAX.
int poll_timeout_until(std::chrono::steady_clock::time_point deadline);

// write_all to stderr, remembering whether the text left its line open, as a progress
// update does ("\rTranscribing: 40%" waits for the next update or the newline that
// ends it). The modes' direct output, the log lines and the reports go through here.
int write_stderr(std::string_view bytes);

// "\n" while the last text written through write_stderr left its line open, else "".
// A report printed after a progress update starts with it, so that it begins on a
// line of its own and the update stays as it was.
std::string_view open_line_break();

// Blocks until fd has input, has hung up or has failed; an interrupted wait resumes.
// It reads nothing. Returns 0, or the errno of a failed poll.
int wait_readable(int fd);

// Blocks until fd has room for a write, has hung up or has failed; an interrupted wait
// resumes. Returns 0, or the errno of a failed poll.
int wait_writable(int fd);
