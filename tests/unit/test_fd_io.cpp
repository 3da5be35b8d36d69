/*
 * Tests read_waiting and wait_readable on real pipes. read_waiting blocks on an empty non-blocking
 * pipe until data or end of file, and returns -1 with errno for other errors. wait_readable
 * returns 0 on hang-up without consuming anything.
 */
#include "base/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace {

// Owns both pipe ends and closes whichever are still open; the read end is non-blocking, so a bare
// read on it would fail with EAGAIN.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    void close_writer() {
        ::close(fds[1]);
        fds[1] = -1;
    }
};

}  // namespace

// A non-blocking pipe with nothing in it yet: the read waits for the writer instead
// of failing with EAGAIN, and leaves the descriptor non-blocking.
TEST(ReadWaiting, WaitsOnANonBlockingPipe) {
    Pipe pipe;
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(::write(pipe.fds[1], "abc", 3), 3);
        pipe.close_writer();
    });
    char buffer[8] = {};
    EXPECT_EQ(read_waiting(pipe.fds[0], buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    writer.join();
    // Once the writer has closed, the next read reports end of file as 0.
    EXPECT_EQ(read_waiting(pipe.fds[0], buffer, sizeof buffer), 0);
    EXPECT_NE(::fcntl(pipe.fds[0], F_GETFL) & O_NONBLOCK, 0);
}

TEST(ReadWaiting, OtherErrorsAreReturned) {
    char buffer[4];
    errno = 0;
    EXPECT_EQ(read_waiting(-1, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EBADF);
    // A write-only descriptor makes the read fail with EBADF too.
    int fd = ::open("/dev/null", O_WRONLY);
    EXPECT_EQ(read_waiting(fd, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EBADF);
    ::close(fd);
}

TEST(WaitReadable, ReturnsOnHangUpWithoutReading) {
    Pipe pipe;
    ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1);
    pipe.close_writer();
    EXPECT_EQ(wait_readable(pipe.fds[0]), 0);
    char c = 0;
    EXPECT_EQ(::read(pipe.fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    // The byte has been consumed, yet the hang-up still leaves the pipe readable.
    EXPECT_EQ(wait_readable(pipe.fds[0]), 0);
}
