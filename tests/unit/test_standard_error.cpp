#include "base/standard_error.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace {

using namespace std::chrono;

// A reader's end and a sink on the other end, of the given kind, as the engine finds
// them on a parent's standard error: a pipe handed over blocking, the engine's own
// non-blocking description of such a pipe, or a socket.
struct Channel {
    UniqueFd reader;
    UniqueFd parent_end;  // the writer's end as the parent handed it over
    LineSink sink;
};

Channel open_channel(LineSink::Kind kind) {
    int fds[2];
    Channel c;
    if (kind == LineSink::Kind::Socket) {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // A small buffer fills quickly.
        const int size = 4096;
        EXPECT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    } else {
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    }
    c.reader.reset(fds[0]);
    c.parent_end.reset(fds[1]);
    EXPECT_EQ(::fcntl(c.reader.get(), F_SETFL, O_NONBLOCK), 0);
    c.sink = {.fd = fds[1], .kind = kind};
    if (kind == LineSink::Kind::NonBlocking) {
        const std::string path = "/proc/self/fd/" + std::to_string(fds[1]);
        c.sink.fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(c.sink.fd, 0);
    }
    return c;
}

void close_sink(Channel& c) {
    if (c.sink.fd != c.parent_end.get()) ::close(c.sink.fd);
}

// Fills the channel through a non-blocking description of its own, as another writer
// of the parent's might; the parent's end stays blocking.
void fill(const Channel& c) {
    UniqueFd writer(::fcntl(c.parent_end.get(), F_DUPFD_CLOEXEC, 0));
    if (c.sink.kind != LineSink::Kind::Socket) {
        const std::string path = "/proc/self/fd/" + std::to_string(c.parent_end.get());
        writer.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    const std::string block(512, 'x');
    for (;;) {
        const ssize_t n = c.sink.kind == LineSink::Kind::Socket
                              ? ::send(writer.get(), block.data(), block.size(), MSG_DONTWAIT)
                              : ::write(writer.get(), block.data(), block.size());
        if (n <= 0) break;
    }
}

std::string drain(const Channel& c) {
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(c.reader.get(), buffer, sizeof buffer)) > 0) all.append(buffer, n);
    return all;
}

// What the sink wrote among the filler.
std::string text_of(const std::string& bytes) {
    const size_t start = bytes.find_first_not_of('x');
    return start == std::string::npos ? "" : bytes.substr(start);
}

class SinkKinds : public testing::TestWithParam<LineSink::Kind> {};

INSTANTIATE_TEST_SUITE_P(StandardError, SinkKinds,
                         testing::Values(LineSink::Kind::Blocking, LineSink::Kind::NonBlocking,
                                         LineSink::Kind::Socket),
                         [](const testing::TestParamInfo<LineSink::Kind>& info) {
                             switch (info.param) {
                                 case LineSink::Kind::Blocking:
                                     return "Blocking";
                                 case LineSink::Kind::NonBlocking:
                                     return "NonBlocking";
                                 case LineSink::Kind::Socket:
                                     return "Socket";
                             }
                             return "";
                         });

}  // namespace

// A reader that stops reading holds one write for the wait only; later writes are
// dropped at once. When it reads again, their count comes first, then the new lines.
TEST_P(SinkKinds, AnUnreadSinkDropsLinesAndCountsThemWhenReadAgain) {
    Channel c = open_channel(GetParam());
    EXPECT_EQ(sink_write(c.sink, "first\n"), 0);
    EXPECT_EQ(drain(c), "first\n");

    fill(c);
    auto t0 = steady_clock::now();
    EXPECT_EQ(sink_write(c.sink, "dropped\n", milliseconds(100)), 0);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(100));
    EXPECT_TRUE(c.sink.stalled);
    t0 = steady_clock::now();
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(sink_write(c.sink, "\rprogress 40%"), 0);
    EXPECT_EQ(sink_write(c.sink, "one\ntwo\n"), 0);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(100));
    EXPECT_EQ(c.sink.dropped_lines, 1003u);

    EXPECT_EQ(text_of(drain(c)), "");
    EXPECT_EQ(sink_write(c.sink, "back\n"), 0);
    EXPECT_EQ(drain(c), "[tarvikd] Dropped 1003 lines that standard error did not take.\nback\n");
    EXPECT_FALSE(c.sink.stalled);
    close_sink(c);
}

// A reader that never comes back hears of the dropped lines at the end only if there
// is room then; waiting for it is not an option. A progress update left open is ended
// first.
TEST_P(SinkKinds, TheCountAtTheEndWaitsForNothing) {
    Channel c = open_channel(GetParam());
    EXPECT_EQ(sink_write(c.sink, "\rTranscribing: 10%"), 0);
    EXPECT_EQ(drain(c), "\rTranscribing: 10%");
    fill(c);
    EXPECT_EQ(sink_write(c.sink, "\rTranscribing: 40%", milliseconds(0)), 0);
    const auto t0 = steady_clock::now();
    sink_report_dropped(c.sink);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(50));
    EXPECT_EQ(c.sink.dropped_lines, 1u);

    (void)drain(c);
    sink_report_dropped(c.sink);
    EXPECT_EQ(drain(c), "\n[tarvikd] Dropped 1 line that standard error did not take.\n");
    sink_report_dropped(c.sink);  // once
    EXPECT_EQ(drain(c), "");
    close_sink(c);
}

TEST_P(SinkKinds, AGoneReaderIsAFailedWrite) {
    // As in the engine, which ignores SIGPIPE.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    Channel c = open_channel(GetParam());
    c.reader.reset();
    EXPECT_EQ(sink_write(c.sink, "line\n"), EPIPE);
    close_sink(c);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// Longer than a pipe holds: a reader that keeps reading gets it all, in order.
TEST(StandardError, AReaderThatKeepsReadingGetsEveryByte) {
    Channel c = open_channel(LineSink::Kind::NonBlocking);
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
    std::string read;
    std::thread reader([&] {
        while (read.size() < text.size()) {
            read += drain(c);
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    EXPECT_EQ(sink_write(c.sink, text, seconds(30)), 0);
    reader.join();
    EXPECT_EQ(read, text);
    close_sink(c);
}
