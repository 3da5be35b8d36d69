#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "main/watchdog.h"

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
    InputHold hold;
    wait_for_end_of_input(null.fd, hold);

    FILE* empty = std::tmpfile();
    ASSERT_NE(empty, nullptr);
    InputHold file_hold;
    wait_for_end_of_input(::fileno(empty), file_hold);
    std::fclose(empty);
}

TEST(Watchdog, ClosedPipeAndSocketEnd) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    Fd reader{p[0]};
    ::close(p[1]);
    InputHold pipe_hold;
    wait_for_end_of_input(reader.fd, pipe_hold);

    int s[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    Fd ours{s[0]};
    ::close(s[1]);
    InputHold socket_hold;
    wait_for_end_of_input(ours.fd, socket_hold);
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

    InputHold hold;
    std::thread waiter([&] { wait_for_end_of_input(reader.fd, hold); });
    std::string received(sent.size(), '\0');
    ASSERT_EQ(::read(reader.fd, received.data(), received.size()),
              static_cast<ssize_t>(sent.size()));
    waiter.join();
    EXPECT_EQ(received, sent);
}

// The reader has taken every byte but not answered them yet: the end of input waits
// for its release, and a reader that comes back afterwards finds the hold closed.
TEST(Watchdog, InputHeldByTheReaderIsAnsweredFirst) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    Fd reader{p[0]};
    ASSERT_EQ(::write(p[1], "request", 7), 7);
    ::close(p[1]);
    InputHold hold;
    ASSERT_TRUE(hold.hold());
    char taken[7];
    ASSERT_EQ(::read(reader.fd, taken, sizeof taken), 7);

    std::atomic<bool> ended{false};
    std::thread waiter([&] {
        wait_for_end_of_input(reader.fd, hold);
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ended);
    hold.release();
    waiter.join();
    EXPECT_FALSE(hold.hold());
}

TEST(InputHold, ClosesOnlyWhenNothingIsHeldAndTheInputHasEnded) {
    InputHold hold;
    EXPECT_FALSE(hold.held());
    EXPECT_FALSE(hold.close_if([] { return false; }));
    ASSERT_TRUE(hold.hold());
    EXPECT_TRUE(hold.hold());  // holding twice is holding
    EXPECT_TRUE(hold.held());

    // The watchdog asks about the input only once the reader has let go.
    std::atomic<bool> asked_while_held{false};
    std::thread watchdog([&] {
        EXPECT_TRUE(hold.close_if([&] {
            asked_while_held = asked_while_held || hold.held();
            return true;
        }));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hold.release();
    watchdog.join();
    EXPECT_FALSE(asked_while_held);
    EXPECT_FALSE(hold.hold());
    EXPECT_FALSE(hold.held());
    EXPECT_TRUE(hold.close_if([] { return false; }));
}

TEST(Watchdog, ProcessTableKnowsThisProcessAndItsParent) {
    std::optional<std::vector<pid_t>> table = read_process_table();
    ASSERT_TRUE(table);
    EXPECT_TRUE(std::binary_search(table->begin(), table->end(), ::getpid()));
    EXPECT_EQ(read_parent_pid(::getpid()), ::getppid());
    EXPECT_FALSE(parent_gone(table, ::getppid()));
}

// A recorder holds many descriptors of its sound server; with none left over the
// table cannot be read, and that was taken for the parent's death.
TEST(Watchdog, TableUnreadableWithoutAFreeDescriptorLeavesTheParentAlive) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Every descriptor the limit allows is taken, as in a recorder at its limit.
        rlimit limit{8, 8};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        while (::open("/dev/null", O_RDONLY) >= 0) {
        }
        const std::optional<std::vector<pid_t>> table = read_process_table();
        ::_exit(table ? 3 : parent_gone(table, ::getppid()) ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Watchdog, ReapedProcessIsGoneFromTheTable) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::optional<std::vector<pid_t>> table = read_process_table();
    ASSERT_TRUE(table);
    EXPECT_FALSE(std::binary_search(table->begin(), table->end(), child));
    EXPECT_TRUE(parent_gone(table, child));
    EXPECT_FALSE(read_parent_pid(child));
}
