/*
 * Tests the stdin request server: InputReader's buffered reads, skips and hold tracking,
 * read_sample_count and read_samples, the serve_requests loop, and the reply builders. The loop
 * reads length-prefixed float chunks and answers each with one JSON line. Input comes from a memfd
 * or a pipe. serve() runs the loop with a transcriber stub that records each chunk, and captures
 * stderr and the output memfd. Each case can then compare the replies, the chunk sizes the
 * transcriber got and the final status.
 */
#include "server/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"

namespace {

// A descriptor reading `bytes` from the start, then the end of input.
int input_fd(const std::string& bytes) {
    // A memfd is an in-memory file; rewinding after the write makes reads start at byte 0 and end
    // at end of input.
    int fd = ::memfd_create("server-input", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string fd_contents(int fd) {
    std::string text;
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

std::string u32_bytes(uint32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), 4);
}

// A request of `count` samples, sample i being i * step.
std::string request(uint32_t count, float step = 0.001f) {
    std::string bytes = u32_bytes(count);
    for (uint32_t i = 0; i < count; ++i) {
        float sample = static_cast<float>(i) * step;
        bytes.append(reinterpret_cast<const char*>(&sample), 4);
    }
    return bytes;
}

Segment segment(std::string text) {
    return Segment{std::move(text), std::nullopt, 0, 100};
}

// Runs the request loop over `input` with a transcriber that records what it got.
struct Served {
    Status status;
    std::string replies;
    std::vector<std::vector<float>> chunks;
    std::string log;  // what went to stderr
};

// Without answer, the stub replies with one segment " chunk N", where N is the chunk size, a time
// of 7 and language "en". With answer set, it records the chunk and then delegates.
Served serve(const std::string& input,
             std::function<Result<TranscriptionResult>(std::span<const float>)> answer = {}) {
    ensure_test_logging();
    int in = input_fd(input);
    int out = ::memfd_create("server-output", 0);
    InputReader reader(in);
    Served served{Status(), "", {}, ""};
    testing::internal::CaptureStderr();
    served.status = serve_requests(reader, out, [&](std::span<const float> samples) {
        served.chunks.emplace_back(samples.begin(), samples.end());
        if (answer) return answer(samples);
        return Result<TranscriptionResult>(TranscriptionResult{
            {segment(" chunk " + std::to_string(samples.size()))}, 7, true, "en"});
    });
    served.log = testing::internal::GetCapturedStderr();
    served.replies = fd_contents(out);
    ::close(in);
    ::close(out);
    return served;
}

TEST(InputReader, HandsOutExactAmountsAcrossBlocks) {
    std::string data;
    // The values cycle every 251 bytes, so a read from a wrong offset shows up as a mismatch.
    for (int i = 0; i < 1000; ++i) data += static_cast<char>(i % 251);
    int fd = input_fd(data);
    InputReader reader(fd, 7);

    std::string got;
    // Small reads go through the block, large ones straight into the destination.
    for (size_t size : {1, 3, 6, 7, 8, 100, 2, 500}) {
        std::string buf(size, '\0');
        ReadOutcome r = reader.fill(std::as_writable_bytes(std::span(buf)));
        ASSERT_EQ(r.bytes, size);
        ASSERT_EQ(r.error, 0);
        got += buf;
    }
    ReadOutcome skipped = reader.skip(300);
    EXPECT_EQ(skipped.bytes, 300u);
    std::string rest(100, '\0');
    ReadOutcome last = reader.fill(std::as_writable_bytes(std::span(rest)));
    // The fills take 627 bytes and the skip 300, so only 73 of the 100 requested remain. A short
    // fill at end of input reports error 0, not a failure.
    EXPECT_EQ(last.bytes, 1000u - got.size() - 300u);
    EXPECT_EQ(last.error, 0);
    rest.resize(last.bytes);

    EXPECT_EQ(got, data.substr(0, got.size()));
    EXPECT_EQ(rest, data.substr(got.size() + 300));
    // Skipping at end of input returns 0 bytes.
    EXPECT_EQ(reader.skip(10).bytes, 0u);
    ::close(fd);
}

TEST(InputReader, ReportsTheSystemError) {
    // A write-only descriptor makes read fail with EBADF, which becomes the cause under the
    // count-reading context.
    int fd = ::open("/dev/null", O_WRONLY);
    InputReader reader(fd);
    auto count = read_sample_count(reader);
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().chain,
              (std::vector<std::string>{"Failed to read sample count from stdin",
                                        "Bad file descriptor (os error 9)"}));
    ::close(fd);
}

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    void write(const std::string& bytes) {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_writer() {
        ::close(fds[1]);
        fds[1] = -1;
    }
};

// The hold is taken with the first byte and let go only between requests, with nothing
// of the next one taken yet; the end of input found by the reader leaves it held.
TEST(InputReader, HoldsWhatItHasNotAnswered) {
    Pipe pipe;
    const std::string second = request(3);
    // This is the whole first request plus the first 5 of the second request's 16 bytes.
    pipe.write(request(2) + second.substr(0, 5));
    InputHold hold;
    InputReader reader(pipe.fds[0], 64, &hold);
    EXPECT_FALSE(hold.held());
    std::vector<float> samples;
    ASSERT_EQ(**read_sample_count(reader), 2u);
    EXPECT_TRUE(hold.held());
    ASSERT_TRUE(read_samples(reader, 2, samples).ok());
    reader.answered();
    EXPECT_TRUE(hold.held());  // five bytes of the next request are in the block

    pipe.write(second.substr(5));
    ASSERT_EQ(**read_sample_count(reader), 3u);
    ASSERT_TRUE(read_samples(reader, 3, samples).ok());
    reader.answered();
    EXPECT_FALSE(hold.held());

    pipe.close_writer();
    // At end of input the count read succeeds with no value, and the hold stays taken.
    EXPECT_FALSE(*read_sample_count(reader));
    EXPECT_TRUE(hold.held());
}

// Once the watchdog has closed the hold, the reader takes nothing more: for it the input
// has ended.
TEST(InputReader, ClosedHoldIsTheEndOfInput) {
    Pipe pipe;
    pipe.write(request(1));
    InputHold hold;
    ASSERT_TRUE(hold.close_if([] { return true; }));
    InputReader reader(pipe.fds[0], 64, &hold);
    auto count = read_sample_count(reader);
    ASSERT_TRUE(count.ok());
    EXPECT_FALSE(*count);
    std::string left(8, '\0');
    // All 8 bytes of request(1) are still in the pipe, so the reader read nothing once the hold
    // was closed.
    EXPECT_EQ(::read(pipe.fds[0], left.data(), left.size()), 8);
}

// A non-blocking descriptor with nothing in it yet is waited on, not failed on.
TEST(ServeRequests, WaitsOnANonBlockingInput) {
    ensure_test_logging();
    Pipe pipe;
    ASSERT_EQ(::fcntl(pipe.fds[0], F_SETFL, O_NONBLOCK), 0);
    int out = ::memfd_create("server-output", 0);
    InputHold hold;
    InputReader reader(pipe.fds[0], InputReader::kDefaultBlockSize, &hold);
    std::thread client([&] {
        // The zero-sample request gets the empty-chunk reply without calling the transcriber,
        // which is why held has two entries, not three.
        for (uint32_t n : {2u, 0u, 3u}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pipe.write(request(n));
        }
        pipe.close_writer();
    });
    std::vector<bool> held;
    Status status = serve_requests(reader, out, [&](std::span<const float> samples) {
        held.push_back(hold.held());
        return Result<TranscriptionResult>(
            TranscriptionResult{{segment(std::to_string(samples.size()))}, 1, true, {}});
    });
    client.join();
    EXPECT_TRUE(status.ok()) << render_report(status.error());
    EXPECT_EQ(fd_contents(out),
              "{\"text\":\"2\",\"time_ms\":1}\n{\"text\":\"\",\"time_ms\":0}\n"
              "{\"text\":\"3\",\"time_ms\":1}\n");
    // The hold is taken during every transcription call.
    EXPECT_EQ(held, (std::vector<bool>{true, true}));
    ::close(out);
}

TEST(ServeRequests, AnswersEveryRequestInOrder) {
    // These are the sample bytes of the refused count SERVER_MAX_SAMPLES + 1. They are skipped, so
    // the request after them still parses.
    const std::string big_junk(4 * (SERVER_MAX_SAMPLES + 1), '\x7f');
    struct Case {
        std::string name;
        std::string input;
        std::string replies;
        std::vector<size_t> transcribed;  // sample counts handed to the transcriber
        std::vector<std::string> error;   // chain of the loop's failure, empty on success
    } cases[] = {
        {"nothing", "", "", {}, {}},
        {"back to back",
         request(3) + request(1) + request(2),
         "{\"text\":\"chunk 3\",\"lang\":\"en\",\"time_ms\":7}\n"
         "{\"text\":\"chunk 1\",\"lang\":\"en\",\"time_ms\":7}\n"
         "{\"text\":\"chunk 2\",\"lang\":\"en\",\"time_ms\":7}\n",
         {3, 1, 2},
         {}},
        {"empty chunk",
         request(0) + request(2),
         "{\"text\":\"\",\"time_ms\":0}\n{\"text\":\"chunk 2\",\"lang\":\"en\",\"time_ms\":7}\n",
         {2},
         {}},
        {"largest chunk",
         request(SERVER_MAX_SAMPLES),
         "{\"text\":\"chunk 960000\",\"lang\":\"en\",\"time_ms\":7}\n",
         {SERVER_MAX_SAMPLES},
         {}},
        {"refused chunk is skipped",
         u32_bytes(SERVER_MAX_SAMPLES + 1) + big_junk + request(4),
         "{\"error\":\"sample_count too large\"}\n"
         "{\"text\":\"chunk 4\",\"lang\":\"en\",\"time_ms\":7}\n",
         {4},
         {}},
        {"input ends inside a refused chunk",
         u32_bytes(4000000000u) + "abcd",
         "{\"error\":\"sample_count too large\"}\n",
         {},
         {}},
        {"input ends inside a count",
         request(1) + std::string("\x02\x00", 2),
         "{\"text\":\"chunk 1\",\"lang\":\"en\",\"time_ms\":7}\n",
         {1},
         {}},
        {"input ends inside the samples",
         request(2) + request(3).substr(0, 4 + 9),
         "{\"text\":\"chunk 2\",\"lang\":\"en\",\"time_ms\":7}\n",
         {2},
         {"Failed to read audio samples from stdin", "the input ended after 9 of 12 bytes"}},
        {"input ends right after a count",
         u32_bytes(5),
         "",
         {},
         {"Failed to read audio samples from stdin", "the input ended after 0 of 20 bytes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Served served = serve(c.input);
        EXPECT_EQ(served.replies, c.replies);
        std::vector<size_t> sizes;
        for (const auto& chunk : served.chunks) sizes.push_back(chunk.size());
        EXPECT_EQ(sizes, c.transcribed);
        if (c.error.empty()) {
            EXPECT_TRUE(served.status.ok()) << render_report(served.status.error());
        } else {
            ASSERT_FALSE(served.status.ok());
            EXPECT_EQ(served.status.error().chain, c.error);
        }
    }
}

TEST(ServeRequests, HandsOverEverySampleFromTheFirstByteOn) {
    // The second request is the largest allowed chunk; the spot checks include its first and last
    // samples.
    Served served = serve(request(5, 0.25f) + request(SERVER_MAX_SAMPLES, 1e-6f));
    ASSERT_EQ(served.chunks.size(), 2u);
    EXPECT_EQ(served.chunks[0], (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 1.0f}));
    const std::vector<float>& big = served.chunks[1];
    for (uint32_t i : {0u, 1u, 65535u, 65536u, SERVER_MAX_SAMPLES - 1}) {
        EXPECT_EQ(big[i], static_cast<float>(i) * 1e-6f) << i;
    }
}

// The failed first call is answered with the report's outermost message only and is logged as an
// error. The second request is then served, and the loop still returns success.
TEST(ServeRequests, FailedTranscriptionIsAnsweredAndServingGoesOn) {
    int calls = 0;
    Served served = serve(request(1) + request(2), [&](std::span<const float>) {
        if (++calls == 1) {
            return Result<TranscriptionResult>(
                Report("failed to run whisper full").cause("Failed to run the encoder."));
        }
        return Result<TranscriptionResult>(TranscriptionResult{{segment("ok")}, 3, true, {}});
    });
    EXPECT_TRUE(served.status.ok());
    EXPECT_EQ(served.replies,
              "{\"error\":\"failed to run whisper full\"}\n{\"text\":\"ok\",\"time_ms\":3}\n");
    EXPECT_NE(served.log.find(" ERROR zorvanthel::server: Transcription failed: failed to run "
                              "whisper full\n"),
              std::string::npos)
        << served.log;
}

// SIGPIPE is ignored, so writing to a pipe with no reader fails with EPIPE instead of ending the
// process. The empty requests need no transcription, so the first reply write fails, and the loop
// returns that OS error.
TEST(ServeRequests, FailedReplyEndsServingWithTheSystemError) {
    ::signal(SIGPIPE, SIG_IGN);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);
    int in = input_fd(request(0) + request(0));
    InputReader reader(in);
    Status status = serve_requests(reader, pipe_fds[1], [](auto) -> Result<TranscriptionResult> {
        return TranscriptionResult{};
    });
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().chain, std::vector<std::string>{"Broken pipe (os error 32)"});
    ::close(pipe_fds[1]);
    ::close(in);
}

TEST(Replies, AreCompactJsonInDeclaredOrder) {
    EXPECT_EQ(ready_reply(), R"({"status":"ready"})");
    EXPECT_EQ(empty_chunk_reply(), R"({"text":"","time_ms":0})");
    EXPECT_EQ(too_large_reply(), R"({"error":"sample_count too large"})");
    EXPECT_EQ(error_reply("bad \"x\"\n"), R"({"error":"bad \"x\"\n"})");

    struct Case {
        std::vector<std::string> texts;
        std::optional<std::string> lang;
        std::string reply;
    } cases[] = {
        {{}, std::nullopt, R"({"text":"","time_ms":42})"},
        {{" Hello.", " World."}, "en", R"({"text":"Hello. World.","lang":"en","time_ms":42})"},
        // An empty text still takes its place, so two spaces meet.
        {{" a", " \t", "b\xC2\xA0"}, "de", R"({"text":"a  b","lang":"de","time_ms":42})"},
        {{" say \"hi\"\n", "back\\slash", "\x01\x1f\b\f\r\tz", "caf\xC3\xA9 \xE2\x9C\x93"},
         std::nullopt,
         R"({"text":"say \"hi\" back\\slash \u0001\u001f\b\f\r\tz café ✓","time_ms":42})"},
    };
    for (const Case& c : cases) {
        TranscriptionResult result;
        for (const std::string& text : c.texts) result.segments.push_back(segment(text));
        result.processing_time_ms = 42;
        result.language = c.lang;
        EXPECT_EQ(transcript_reply(result), c.reply);
    }
}

}  // namespace
