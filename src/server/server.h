// The transcription server: keeps one Whisper model loaded and answers audio chunks
// sent on standard input with one compact JSON line each on standard output.
//
// A request is a sample count N (u32, little-endian) followed by N f32 little-endian
// samples of 16 kHz mono audio, back to back with the next request. The first reply
// is {"status":"ready"}; every reply is flushed as soon as it is complete. Requests
// are served one after the other until the input ends.
//
// The parts below (the buffered reader, the protocol reads, the replies and the
// request loop) are separate so that each can be driven on its own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/input_hold.h"
#include "base/report.h"
#include "base/sample_rate.h"
#include "transcribe/gpu_mode.h"
#include "transcribe/transcribe.h"

// The largest chunk that is transcribed: 60 s of audio (960000 samples).
inline constexpr uint32_t SERVER_MAX_SAMPLES = 60 * kEngineSampleRate;

// What the server runs with; the command line fills it in.
struct ServerSettings {
    std::filesystem::path model;
    std::optional<std::string> language;  // absent: detect
    std::optional<int32_t> threads;       // absent: whisper.cpp's default
    bool translate = false;
};

// Loads the model of `settings` and serves requests from standard input until it
// ends. The language, thread count and translate flag apply to every chunk.
Status run_server(const ServerSettings& settings, GpuMode mode);

// How far one read got: `bytes` arrived; `error` is the errno that stopped it, or 0
// when it stopped at the end of the input or because everything asked for arrived.
struct ReadOutcome {
    size_t bytes = 0;
    int error = 0;
};

// Reads one descriptor in large blocks and hands the bytes out in exact amounts. Large
// requests bypass the block buffer, so samples land in their final place in one copy.
// A non-blocking descriptor is waited on, never failed on.
//
// With a hold, the reader holds it from the first byte it takes until answered() finds
// the block empty; between requests it waits for input before taking any, unheld.
class InputReader {
  public:
    static constexpr size_t kDefaultBlockSize = size_t{1} << 16;

    explicit InputReader(int fd, size_t block_size = kDefaultBlockSize, InputHold* hold = nullptr);

    // Fills `out`; fewer bytes only when the input ends or a read fails first.
    ReadOutcome fill(std::span<std::byte> out);
    // Reads and drops `count` bytes; fewer only when the input ends or a read fails.
    ReadOutcome skip(uint64_t count);
    // Every request taken so far is answered: the hold is released unless bytes of the
    // next one are already in the block.
    void answered();

  private:
    // One read(2) into the block buffer, which must be empty.
    ReadOutcome refill();
    // One read(2), taking the hold first; -1 with errno on failure.
    ssize_t read_some(std::byte* into, size_t size);

    int fd_;
    std::vector<std::byte> block_;
    size_t begin_ = 0;  // unread bytes of the block are [begin_, end_)
    size_t end_ = 0;
    InputHold* hold_;
    bool holding_ = false;
};

// The next request's sample count, or none when the input ends before all four bytes
// of it arrived.
Result<std::optional<uint32_t>> read_sample_count(InputReader& input);
// The `count` samples of a request, into `samples` (resized to `count`). The input
// ending inside them is an error.
Status read_samples(InputReader& input, uint32_t count, std::vector<float>& samples);
// Drops the samples of a refused request so that the next count is read in step with
// the client. Returns false when the input ended among them.
Result<bool> skip_samples(InputReader& input, uint32_t count);

// The segments' trimmed texts joined with one space, in order ("" without segments).
std::string joined_text(std::span<const Segment> segments);

// Replies as single compact JSON objects, without the line feed.
std::string ready_reply();
std::string empty_chunk_reply();
std::string too_large_reply();
std::string error_reply(std::string_view message);
std::string transcript_reply(const TranscriptionResult& result);

// Writes the reply and its line feed in one write; a failure is the system's error.
Status write_reply(int fd, std::string_view reply);

using ChunkTranscriber = std::function<Result<TranscriptionResult>(std::span<const float>)>;

// The request loop: answers every request from `input` on `output_fd` until the input
// ends (success) or reading or writing fails. A failed transcription is answered with
// its outermost message and the loop goes on. Once a reply is written, `input` is told
// that everything before it is answered.
Status serve_requests(InputReader& input, int output_fd, const ChunkTranscriber& transcribe);
