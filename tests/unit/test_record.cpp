/*
 * Unit tests for the recording pipeline: the gain and PCM framing helpers, Vorbis error texts,
 * device-name checks, error combining, the PCM channel between capture and encoder, and the Ogg
 * Vorbis writer and encoder loop. The helpers at the top turn sample vectors into PcmBlocks and
 * back. They also parse a written Ogg file page by page, so that expect_complete_stream can check
 * where the headers sit, the granule positions and the serial numbers. Encoder tests write to
 * per-process temp files and remove them afterwards. Where run_audio_encoder writes frames to
 * stdout and status lines to stderr, both streams are captured and compared byte for byte.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "record/record.h"
#include "record/record_channel.h"
#include "record/record_encoder.h"

namespace {

// The byte length is twice the sample count because each int16_t sample is two bytes, so an empty
// vector gives an empty block.
PcmBlock block_of(const std::vector<int16_t>& samples) {
    return PcmBlock::copy_of(samples.data(), samples.size() * 2);
}

// This is the inverse of block_of; the integer division drops an odd trailing byte, if there is
// one.
std::vector<int16_t> samples_of(const PcmBlock& block) {
    std::vector<int16_t> out(block.bytes().size() / 2);
    std::memcpy(out.data(), block.bytes().data(), out.size() * 2);
    return out;
}

// Holds the fields of one Ogg page that the checks need: lacing is the segment table, and body is
// the segment payloads joined in order.
struct OggPage {
    uint8_t flags;
    int64_t granule;
    uint32_t serial;
    std::vector<uint8_t> lacing;
    std::string body;
    // A lacing value below 255 ends a packet, so counting them gives the packets finished on this
    // page. For example, lacing {255, 255, 30} is one 540-byte packet ending here, while a
    // trailing 255 means the packet goes on into the next page.
    int packets_ended() const {
        int n = 0;
        for (uint8_t v : lacing) n += v < 255;
        return n;
    }
};

// Reads the whole file, then walks it page by page using the Ogg header layout: header type at +5,
// granule position at +6, serial at +14, segment count at +26 and the lacing table from +27. A
// missing capture pattern records a failure and stops the scan, so the pages read so far are still
// returned.
std::vector<OggPage> read_pages(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<OggPage> pages;
    size_t at = 0;
    while (at < data.size()) {
        EXPECT_EQ(data.compare(at, 4, "OggS"), 0) << "page at " << at;
        if (data.compare(at, 4, "OggS") != 0) break;
        OggPage page;
        page.flags = static_cast<uint8_t>(data[at + 5]);
        std::memcpy(&page.granule, data.data() + at + 6, 8);
        std::memcpy(&page.serial, data.data() + at + 14, 4);
        size_t segments = static_cast<uint8_t>(data[at + 26]);
        size_t body = 0;
        for (size_t i = 0; i < segments; ++i) {
            page.lacing.push_back(static_cast<uint8_t>(data[at + 27 + i]));
            body += page.lacing.back();
        }
        page.body = data.substr(at + 27 + segments, body);
        // The page length is 27 + segments + body. With three segments laced {255, 255, 30}, the
        // next page starts 27 + 3 + 540 = 570 bytes further on.
        at += 27 + segments + body;
        pages.push_back(std::move(page));
    }
    return pages;
}

// Header pages come first, hold the three header packets and nothing else; the last
// page ends the stream at the number of samples written.
void expect_complete_stream(const std::vector<OggPage>& pages, int64_t samples) {
    // front() and back() are checked as different pages with different flags, so at least two
    // pages are required.
    ASSERT_GE(pages.size(), 2u);
    EXPECT_EQ(pages.front().flags & 0x02, 0x02);  // beginning of stream
    // The first page must hold only the identification packet, which starts with type byte 1
    // followed by "vorbis".
    EXPECT_EQ(pages.front().packets_ended(), 1);
    EXPECT_EQ(pages.front().body.compare(0, 7, "\x01vorbis"), 0);
    int header_packets = 0;
    // Walks pages until three packets have ended. Each of those pages must have granule 0 and a
    // last lacing value below 255, so no header packet runs past the end of its page.
    for (size_t i = 0; i < pages.size() && header_packets < 3; ++i) {
        EXPECT_EQ(pages[i].granule, 0);
        header_packets += pages[i].packets_ended();
        EXPECT_LT(pages[i].lacing.back(), 255) << "a header page ends inside a packet";
    }
    EXPECT_EQ(header_packets, 3);
    EXPECT_EQ(pages.back().flags & 0x04, 0x04);  // end of stream
    // The granule position of the last page must equal the sample count the caller passes in.
    EXPECT_EQ(pages.back().granule, samples);
    // One serial across all pages means the file holds a single logical stream.
    for (const OggPage& page : pages) EXPECT_EQ(page.serial, pages.front().serial);
}

// The process id in the name keeps concurrent runs of the test binary from sharing files.
std::filesystem::path temp_file(const std::string& name) {
    return std::filesystem::temp_directory_path() /
           ("tarvikd_test_" + std::to_string(::getpid()) + "_" + name);
}

}  // namespace

// Doubling saturates at the int16_t range. 16384 * 2 = 32768 is one past the maximum and clamps to
// 32767, and -16385 * 2 = -32770 clamps to -32768. -16384 doubles exactly to -32768, and 16383
// gives 32766.
TEST(Record, GainDoublesAndSaturates) {
    struct Case {
        int16_t in, out;
    } cases[] = {{16384, 32767}, {-16385, -32768}, {20000, 32767},   {-20000, -32768},
                 {100, 200},     {0, 0},           {-16384, -32768}, {16383, 32766}};
    for (const Case& c : cases) EXPECT_EQ(apply_record_gain(c.in), c.out) << c.in;
}

// A frame is a 4-byte little-endian count followed by the samples. Three samples give 03 00 00 00,
// then 1 as 01 00, -2 as fe ff and 0x1234 as 34 12; an empty frame is only the zero count.
TEST(Record, PcmFrameIsCountThenSamplesLittleEndian) {
    const int16_t samples[] = {1, -2, 0x1234};
    EXPECT_EQ(encode_pcm_frame(samples),
              std::string("\x03\x00\x00\x00\x01\x00\xfe\xff\x34\x12", 10));
    EXPECT_EQ(encode_pcm_frame({}), std::string(4, '\0'));
}

// Each named library code maps to a fixed text. Any other code, including -4 between the named
// ones and positive values, formats as "Other: " plus the number.
TEST(Record, LibraryErrorTexts) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {-1, "OV_FALSE"},
        {-2, "OV_EOF: stream at end of file"},
        {-3, "OV_HOLE: stream data interruption. Try repairing the stream"},
        {-128, "OV_EREAD: I/O error"},
        {-129, "OV_EFAULT: internal error"},
        {-130, "OV_EIMPL: not implemented. Maybe try other parameters?"},
        {-131, "OV_EINVAL: invalid parameter"},
        {-132, "OV_ENOTVORBIS: not Vorbis data"},
        {-133, "OV_EBADHEADER: invalid Vorbis stream header"},
        {-134, "OV_EVERSION: Vorbis version mismatch"},
        {-135, "OV_ENOTAUDIO: not audio data"},
        {-136, "OV_EBADPACKET: invalid packet"},
        {-137, "OV_EBADLINK: invalid stream"},
        {-138, "OV_ENOSEEK: not seekable"},
        {-4, "Other: -4"},
        {1, "Other: 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(vorbis_error_text(c.code), c.text) << c.code;
}

// A NUL at index 3 ("Mic", NUL, "X") is rejected with a two-entry chain whose cause gives the
// position.
TEST(Record, DeviceNameWithNulByteIsRejected) {
    EXPECT_TRUE(check_device_name("Monitor of TestSink").ok());
    Status bad = check_device_name(std::string("Mic\0X", 5));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().chain,
              (std::vector<std::string>{"device ID contains null byte",
                                        "nul byte found in provided data at position: 3"}));
}

// With neither error the result is success. A single error passes through with its chain
// unchanged. With both, the result is one entry: the capture message with the encoder chain,
// joined by ": ", appended in parentheses.
TEST(Record, ResultCombinesCaptureAndEncoderErrors) {
    const std::string capture = "Failed to start miniaudio recording after 3 consecutive attempts.";
    Report encoder = Report("Library error: x").cause("inner").cause("root");

    EXPECT_TRUE(combine_record_errors(std::nullopt, Status()).ok());
    Status only_capture = combine_record_errors(capture, Status());
    EXPECT_EQ(only_capture.error().chain, std::vector<std::string>{capture});
    Status only_encoder = combine_record_errors(std::nullopt, encoder);
    EXPECT_EQ(only_encoder.error().chain, encoder.chain);
    Status both = combine_record_errors(capture, encoder);
    EXPECT_EQ(both.error().chain,
              std::vector<std::string>{capture +
                                       " (encoder also failed: Library error: x: inner: root)"});

    // On Linux EAGAIN is errno 11; the OS error text becomes the cause under the spawn message.
    EXPECT_EQ(encoder_spawn_error(EAGAIN).chain,
              (std::vector<std::string>{"Failed to spawn audio encoding thread",
                                        "Resource temporarily unavailable (os error 11)"}));
    EXPECT_EQ(encoder_panic_error().outermost(), "Audio encoding thread panicked");
}

// Only the run of StartFailed at the end of the list counts, because a Died entry resets it.
// {StartFailed, StartFailed, Died, StartFailed} gives 1, and a list of only Died entries gives 0.
TEST(Record, OnlyTrailingStartFailuresCount) {
    using capture_attempt::Died;
    using capture_attempt::StartFailed;
    EXPECT_EQ(consecutive_start_failures({}), 0u);
    EXPECT_EQ(consecutive_start_failures({StartFailed{}, StartFailed{}}), 2u);
    EXPECT_EQ(consecutive_start_failures({StartFailed{}, StartFailed{}, Died{4}, StartFailed{}}),
              1u);
    EXPECT_EQ(consecutive_start_failures({Died{0}, Died{10}}), 0u);
}

// Blocks arrive in send order, and an empty block is delivered like any other rather than ending
// the stream. Once the queue is drained, try_receive returns nothing and receive waits out its
// timeout before reporting TimedOut.
TEST(RecordChannel, DeliversInOrderAndTimesOut) {
    PcmChannel channel = make_pcm_channel();
    EXPECT_TRUE(channel.sender.send(block_of({1, 2})));
    EXPECT_TRUE(channel.sender.send(block_of({})));
    EXPECT_TRUE(channel.sender.send(block_of({3})));

    PcmBlock block;
    ASSERT_EQ(channel.receiver.receive(RECEIVE_TIMEOUT, block), ReceiveStatus::Received);
    EXPECT_EQ(samples_of(block), (std::vector<int16_t>{1, 2}));
    ASSERT_EQ(channel.receiver.receive(RECEIVE_TIMEOUT, block), ReceiveStatus::Received);
    EXPECT_TRUE(block.bytes().empty());
    std::optional<PcmBlock> last = channel.receiver.try_receive();
    ASSERT_TRUE(last);
    EXPECT_EQ(samples_of(*last), std::vector<int16_t>{3});
    EXPECT_FALSE(channel.receiver.try_receive());
    EXPECT_EQ(channel.receiver.receive(std::chrono::milliseconds(20), block),
              ReceiveStatus::TimedOut);
}

// Disconnected comes only after every sender copy is gone. The copy in the inner scope goes first,
// but the moved sender keeps the channel open until the thread resets it. A channel whose receiver
// is gone refuses sends by returning false.
TEST(RecordChannel, DisconnectsWhenSendersAreGoneAndRefusesWithoutReceiver) {
    PcmChannel channel = make_pcm_channel();
    {
        PcmSender extra = channel.sender;
        EXPECT_TRUE(extra.send(block_of({7})));
    }
    // Holding the last sender in an optional lets the other thread drop it at a chosen moment.
    std::optional<PcmSender> sender(std::move(channel.sender));
    std::thread drop([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sender.reset();
    });
    PcmBlock block;
    // The block sent through the dropped copy is still delivered: queued blocks outlive the sender
    // that queued them.
    EXPECT_EQ(channel.receiver.receive(RECEIVE_TIMEOUT, block), ReceiveStatus::Received);
    // Woken by the last sender leaving, long before a 10 s timeout.
    EXPECT_EQ(channel.receiver.receive(std::chrono::seconds(10), block),
              ReceiveStatus::Disconnected);
    drop.join();

    PcmChannel other = make_pcm_channel();
    { PcmReceiver gone = std::move(other.receiver); }
    EXPECT_FALSE(other.sender.send(block_of({1})));
}

// Four threads each send 2000 blocks of {sender, index}. The receiver checks that each sender's
// indices arrive as 0, 1, 2, and so on, and that 8000 arrive in all. Interleaving between senders
// is allowed, but nothing may be lost or reordered within one sender.
TEST(RecordChannel, ManySendersLoseNothingAndKeepTheirOrder) {
    PcmChannel channel = make_pcm_channel();
    constexpr int kSenders = 4, kBlocks = 2000;
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
        // channel.sender stays alive, so the loop below never sees Disconnected. It ends on the
        // count, and the 5 s timeout bounds the wait if a block never arrives.
        threads.emplace_back([sender = channel.sender, s] {
            for (int i = 0; i < kBlocks; ++i) {
                sender.send(block_of({static_cast<int16_t>(s), static_cast<int16_t>(i)}));
            }
        });
    }
    std::vector<int> next(kSenders, 0);
    int received = 0;
    PcmBlock block;
    while (received < kSenders * kBlocks &&
           channel.receiver.receive(std::chrono::seconds(5), block) == ReceiveStatus::Received) {
        std::vector<int16_t> s = samples_of(block);
        ASSERT_EQ(s.size(), 2u);
        // s[0] is the sender number and selects its counter; the post-increment compares first,
        // then advances to the next expected index.
        EXPECT_EQ(s[1], next[s[0]]++);
        ++received;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(received, kSenders * kBlocks);
}

// Ten blocks of 1600 sine samples, each followed by an empty encode, must produce a complete
// stream whose final granule is 16000.
TEST(RecordEncoder, WritesACompleteStreamWithHeadersOnTheirOwnPages) {
    auto path = temp_file("sine.ogg");
    std::atomic<bool> running{true};
    Result<OggVorbisWriter> writer = OggVorbisWriter::create(path, running);
    ASSERT_TRUE(writer.ok()) << writer.error().outermost();
    std::vector<int16_t> samples(1600);
    int64_t written = 0;
    for (int block = 0; block < 10; ++block) {
        for (size_t i = 0; i < samples.size(); ++i) {
            // Using written + i carries the phase across blocks, so the signal has no jump at
            // block boundaries.
            samples[i] = static_cast<int16_t>(8000 * std::sin(0.17 * (written + i)));
        }
        ASSERT_TRUE(writer->encode(samples).ok());
        ASSERT_TRUE(writer->encode({}).ok());  // gives the encoder nothing
        written += static_cast<int64_t>(samples.size());
    }
    ASSERT_TRUE(writer->finish().ok());
    std::vector<OggPage> pages = read_pages(path);
    expect_complete_stream(pages, written);

    // Every file draws its own serial number.
    auto other = temp_file("other.ogg");
    // A writer finished without any samples must still produce a complete stream, with final
    // granule 0.
    Result<OggVorbisWriter> second = OggVorbisWriter::create(other, running);
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(second->finish().ok());
    std::vector<OggPage> other_pages = read_pages(other);
    expect_complete_stream(other_pages, 0);
    EXPECT_NE(pages.front().serial, other_pages.front().serial);
    std::filesystem::remove(path);
    std::filesystem::remove(other);
}

// Creating a file in a missing directory fails with only the ENOENT text. run_audio_encoder with
// the same path prints nothing and returns that error. It also clears running and drops the
// receiver, so later sends fail.
TEST(RecordEncoder, FileInAMissingDirectoryFailsWithTheSystemError) {
    std::atomic<bool> running{true};
    Result<OggVorbisWriter> writer = OggVorbisWriter::create("/nonexistent-dir/x.ogg", running);
    ASSERT_FALSE(writer.ok());
    EXPECT_EQ(writer.error().chain,
              std::vector<std::string>{"No such file or directory (os error 2)"});

    PcmChannel channel = make_pcm_channel();
    testing::internal::CaptureStderr();
    Status result = run_audio_encoder(std::move(channel.receiver),
                                      std::filesystem::path("/nonexistent-dir/x.ogg"), running);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().outermost(), "No such file or directory (os error 2)");
    EXPECT_FALSE(running);
    EXPECT_FALSE(channel.sender.send(block_of({1})));
}

// Neither a FIFO without a reader nor one whose reader takes nothing may hold the
// recorder: the first fails at once, the second once the recording has stopped.
TEST(RecordEncoder, FifoThatTakesNothingFails) {
    auto path = temp_file("unread.fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::atomic<bool> running{true};
    // The expected error is the one POSIX gives when a FIFO is opened write-only and non-blocking
    // with no reader.
    Result<OggVorbisWriter> unread = OggVorbisWriter::create(path, running);
    ASSERT_FALSE(unread.ok());
    EXPECT_EQ(unread.error().chain,
              std::vector<std::string>{"No such device or address (os error 6)"});

    // Opening non-blocking keeps open from waiting for a writer; this reader stays open but never
    // reads.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int filler = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    const std::vector<char> bytes(4096);
    // A non-blocking write returns -1 once the pipe buffer is full, which ends the loop with the
    // FIFO full.
    while (::write(filler, bytes.data(), bytes.size()) > 0) {
    }
    ::close(filler);
    // With running already false, create must fail on the header write into the full FIFO instead
    // of waiting for the reader.
    running = false;
    Result<OggVorbisWriter> stalled = OggVorbisWriter::create(path, running);
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().chain,
              std::vector<std::string>{"I/O error: failed to write whole buffer"});
    ::close(reader);
    std::filesystem::remove(path);
}

// running starts false, yet the three queued blocks are still drained. Each is gain-doubled,
// framed to stdout and encoded, so the file ends at 4 + 0 + 2 = 6 samples.
TEST(RecordEncoder, StopKeepsTheBlocksAlreadyQueued) {
    auto path = temp_file("queued.ogg");
    PcmChannel channel = make_pcm_channel();
    channel.sender.send(block_of({100, 16384, -16385, 0}));
    channel.sender.send(block_of({}));
    channel.sender.send(block_of({-1, 3}));
    std::atomic<bool> running{false};

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Status result = run_audio_encoder(std::move(channel.receiver), path, running);
    std::string stdout_bytes = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Recording... Press Ctrl+C to stop.\nFinished OGG encoding and closed file.\n");
    ASSERT_TRUE(result.ok()) << result.error().outermost();

    // 100 doubles to 200, 16384 saturates to 32767 and -16385 to -32768; -1 and 3 become -2 and 6.
    const int16_t first[] = {200, 32767, -32768, 0};
    const int16_t last[] = {-2, 6};
    EXPECT_EQ(stdout_bytes,
              encode_pcm_frame(first) + encode_pcm_frame({}) + encode_pcm_frame(last));
    expect_complete_stream(read_pages(path), 6);
    std::filesystem::remove(path);
}

// Without a file path, only frames go to stdout, and stderr gets only the start line, not the
// closing one.
TEST(RecordEncoder, WithoutFileOnlyFramesAreWritten) {
    PcmChannel channel = make_pcm_channel();
    std::atomic<bool> running{true};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::thread encoder([&] {
        EXPECT_TRUE(run_audio_encoder(std::move(channel.receiver), std::nullopt, running).ok());
    });
    channel.sender.send(block_of({5, -5}));
    // The block is already queued when running turns false, and queued blocks are still written,
    // so the output does not depend on thread timing.
    running = false;
    encoder.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              encode_pcm_frame(std::vector<int16_t>{10, -10}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Recording... Press Ctrl+C to stop.\n");
}
