#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "record/record_encoder.h"
#include "record/record_outbox.h"

namespace {

using namespace std::chrono_literals;

struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
    // Everything written so far.
    std::string take() {
        std::string out;
        ::fcntl(read_end, F_SETFL, O_NONBLOCK);
        char buf[65536];
        for (ssize_t n; (n = ::read(read_end, buf, sizeof buf)) > 0;) out.append(buf, n);
        ::fcntl(read_end, F_SETFL, 0);
        return out;
    }
};

// Frame i carries `size` copies of the sample i.
std::string numbered_frame(int16_t i, size_t size) {
    return encode_pcm_frame(std::vector<int16_t>(size, i));
}

// The numbers of the frames in the stream, which must hold whole frames only.
std::vector<int16_t> frame_numbers(const std::string& stream) {
    std::vector<int16_t> numbers;
    size_t at = 0;
    while (at < stream.size()) {
        uint32_t count;
        EXPECT_LE(at + 4, stream.size());
        std::memcpy(&count, stream.data() + at, 4);
        EXPECT_LE(at + 4 + 2 * count, stream.size()) << "a frame cut short";
        int16_t first;
        std::memcpy(&first, stream.data() + at + 4, 2);
        numbers.push_back(first);
        at += 4 + 2 * count;
    }
    return numbers;
}

struct Capture {
    Capture() { testing::internal::CaptureStderr(); }
    std::string lines() { return testing::internal::GetCapturedStderr(); }
};

}  // namespace

// A reader that stops reading: what the pipe holds is written, at most the limit waits,
// the oldest waiting frames go; once the reader is back the stream goes on in order.
TEST(RecordOutbox, StalledReaderHoldsBackNothingAndKeepsTheNewestAudio) {
    Pipe pipe;
    constexpr size_t kFrameSamples = 1000;
    FrameOutbox outbox(pipe.write_end, 10 * kFrameSamples);
    Capture capture;
    int16_t pushed = 0;
    // Far more than the pipe (64 KiB) and the queue (20 KB) hold together.
    for (; pushed < 100; ++pushed) {
        ASSERT_TRUE(outbox.push(numbered_frame(pushed, kFrameSamples), kFrameSamples));
        ASSERT_LE(outbox.queued_samples(), 10 * kFrameSamples);
    }
    EXPECT_EQ(outbox.queued_frames(), 10u);
    std::string stream = pipe.take();
    const std::vector<int16_t> before = frame_numbers(stream);
    ASSERT_FALSE(before.empty());
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i], static_cast<int16_t>(i));

    ASSERT_TRUE(outbox.write_until(FrameOutbox::Clock::now()));
    EXPECT_EQ(outbox.queued_frames(), 0u);
    stream += pipe.take();
    const std::vector<int16_t> numbers = frame_numbers(stream);
    const size_t dropped = 100 - numbers.size();
    // The ten newest frames waited and came out last, after the ones the pipe took.
    ASSERT_EQ(numbers.size(), before.size() + 10);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(numbers[before.size() + i], 90 + i);
    EXPECT_EQ(capture.lines(),
              "[record] WARN Standard output is not keeping up; dropping its oldest frames "
              "beyond 0.625s of audio.\n[record] Standard output caught up after dropping " +
                  std::to_string(dropped) + " frames (" + std::to_string(dropped * kFrameSamples) +
                  " samples).\n");
}

TEST(RecordOutbox, FinishGivesTheReaderUntilTheDeadlineThenCountsWhatItDrops) {
    Pipe pipe;
    FrameOutbox outbox(pipe.write_end, kStdoutQueueLimitSamples);
    Capture capture;
    size_t pushed = 0;
    while (outbox.queued_frames() < 3) {
        ASSERT_TRUE(outbox.push(numbered_frame(1, 2000), 2000));
        ++pushed;
    }
    const auto start = FrameOutbox::Clock::now();
    outbox.finish(start + 50ms);
    EXPECT_GE(FrameOutbox::Clock::now() - start, 50ms);
    EXPECT_EQ(outbox.queued_frames(), 0u);
    EXPECT_EQ(capture.lines(),
              "[record] Dropped 3 frames (6000 samples) that standard output did not take.\n");
    EXPECT_EQ(frame_numbers(pipe.take()).size(), pushed - 3);
}

TEST(RecordOutbox, ClosedReaderBreaksTheStreamOnce) {
    Pipe pipe;
    ::close(std::exchange(pipe.read_end, -1));
    // The engine ignores SIGPIPE, so that a closed reader shows as EPIPE.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    FrameOutbox outbox(pipe.write_end, kStdoutQueueLimitSamples);
    Capture capture;
    EXPECT_FALSE(outbox.push(numbered_frame(1, 10), 10));
    EXPECT_TRUE(outbox.broken());
    EXPECT_FALSE(outbox.push(numbered_frame(2, 10), 10));
    outbox.finish(FrameOutbox::Clock::now() + 1s);
    EXPECT_EQ(capture.lines(), "[record] Stdout pipe broken, stopping recording stream.\n");
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// A descriptor inherited non-blocking: a full pipe is a wait, not a break.
TEST(RecordOutbox, NonBlockingDescriptorIsNotBroken) {
    Pipe pipe;
    ::fcntl(pipe.write_end, F_SETFL, O_NONBLOCK);
    FrameOutbox outbox(pipe.write_end, kStdoutQueueLimitSamples);
    Capture capture;
    for (int16_t i = 0; i < 100; ++i) ASSERT_TRUE(outbox.push(numbered_frame(i, 1000), 1000));
    EXPECT_GT(outbox.queued_frames(), 0u);
    std::string stream = pipe.take();
    while (outbox.queued_frames() > 0) {
        ASSERT_TRUE(outbox.write_until(FrameOutbox::Clock::now()));
        stream += pipe.take();
    }
    const std::vector<int16_t> numbers = frame_numbers(stream);
    ASSERT_EQ(numbers.size(), 100u);
    for (int16_t i = 0; i < 100; ++i) EXPECT_EQ(numbers[i], i);
    EXPECT_EQ(capture.lines(), "");
}
