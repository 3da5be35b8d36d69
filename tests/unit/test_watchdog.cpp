#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "watchdog.h"

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

TEST(Watchdog, DevNullAndAnEmptyFileHaveEndedAtOnce) {
    Fd null{::open("/dev/null", O_RDONLY)};
    ASSERT_GE(null.fd, 0);
    wait_for_end_of_input(null.fd);

    FILE* empty = std::tmpfile();
    ASSERT_NE(empty, nullptr);
    wait_for_end_of_input(::fileno(empty));
    std::fclose(empty);
}

TEST(Watchdog, ClosedPipeAndSocketEnd) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    Fd reader{p[0]};
    ::close(p[1]);
    wait_for_end_of_input(reader.fd);

    int s[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    Fd ours{s[0]};
    ::close(s[1]);
    wait_for_end_of_input(ours.fd);
}

// The writer has gone but bytes are still unread: the wait lasts until the reader
// has taken them all, and the reader gets every byte.
TEST(Watchdog, UnreadBytesAreLeftForTheReader) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    Fd reader{p[0]};
    const std::string sent = "\x10\x00\x00\x00 first bytes of a chunk";
    ASSERT_EQ(::write(p[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    ::close(p[1]);

    std::thread waiter([&] { wait_for_end_of_input(reader.fd); });
    std::string received(sent.size(), '\0');
    ASSERT_EQ(::read(reader.fd, received.data(), received.size()),
              static_cast<ssize_t>(sent.size()));
    waiter.join();
    EXPECT_EQ(received, sent);
}

TEST(Watchdog, ProcessTableKnowsThisProcessAndItsParent) {
    std::vector<pid_t> table = read_process_table();
    EXPECT_TRUE(std::binary_search(table.begin(), table.end(), ::getpid()));
    EXPECT_EQ(read_parent_pid(::getpid()), ::getppid());
}

TEST(Watchdog, ReapedProcessIsGoneFromTheTable) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::vector<pid_t> table = read_process_table();
    EXPECT_FALSE(std::binary_search(table.begin(), table.end(), child));
    EXPECT_FALSE(read_parent_pid(child));
}
