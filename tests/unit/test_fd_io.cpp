#include "base/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace {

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
    EXPECT_EQ(read_waiting(pipe.fds[0], buffer, sizeof buffer), 0);
    EXPECT_NE(::fcntl(pipe.fds[0], F_GETFL) & O_NONBLOCK, 0);
}

TEST(ReadWaiting, OtherErrorsAreReturned) {
    char buffer[4];
    errno = 0;
    EXPECT_EQ(read_waiting(-1, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EBADF);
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
    EXPECT_EQ(wait_readable(pipe.fds[0]), 0);
}

namespace {

// Fills the pipe's buffer through a second, non-blocking description of its write end,
// leaving the first one blocking, as a parent would hand it over. Returns the bytes it
// took.
size_t fill(const Pipe& pipe) {
    const std::string path = "/proc/self/fd/" + std::to_string(pipe.fds[1]);
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_GE(writer, 0);
    const std::string block(4096, 'x');
    size_t filled = 0;
    ssize_t n;
    while ((n = ::write(writer, block.data(), block.size())) > 0) filled += n;
    ::close(writer);
    return filled;
}

std::string drain(const Pipe& pipe) {
    std::string all;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(pipe.fds[0], buffer, sizeof buffer)) > 0) all.append(buffer, n);
    return all;
}

}  // namespace

// A blocking pipe that nobody empties holds a bounded write for its limit only; one
// that is emptied meanwhile takes the whole text, however long.
TEST(WriteWithin, GivesUpOnAFullPipeAndFinishesOnOneThatDrains) {
    using namespace std::chrono;
    Pipe pipe;
    ASSERT_EQ(::fcntl(pipe.fds[1], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(write_within(pipe.fds[1], "line\n", milliseconds(0)), 0);
    EXPECT_EQ(drain(pipe), "line\n");

    const size_t filled = fill(pipe);
    ASSERT_GT(filled, 0u);
    const auto t0 = steady_clock::now();
    EXPECT_EQ(write_within(pipe.fds[1], "dropped\n", milliseconds(100)), ETIMEDOUT);
    const auto waited = steady_clock::now() - t0;
    EXPECT_GE(waited, milliseconds(100));
    EXPECT_LT(waited, seconds(5));

    const std::string text(200000, 'y');  // more than the pipe holds at once
    std::string read;
    std::thread reader([&] {
        std::this_thread::sleep_for(milliseconds(50));
        // Until the end of the pipe: the writer closes it when it is done.
        while (wait_readable(pipe.fds[0]) == 0) {
            const std::string got = drain(pipe);
            if (got.empty()) break;
            read += got;
        }
    });
    EXPECT_EQ(write_within(pipe.fds[1], text, seconds(30)), 0);
    pipe.close_writer();
    reader.join();
    EXPECT_EQ(read, std::string(filled, 'x') + text);

    EXPECT_EQ(write_within(-1, "x", milliseconds(10)), EBADF);
}
