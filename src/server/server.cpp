/*
 * Serves the transcription protocol over standard input and output. InputReader reads the
 * descriptor in blocks and hands out exact amounts, and when it has a hold it keeps that hold from
 * the first byte of a request until the reply. read_sample_count, read_samples and skip_samples
 * build the protocol reads on fill() and skip(). serve_requests calls answered() at the top of
 * each pass, then reads a count and either refuses it, answers an empty chunk, or reads the
 * samples, transcribes them and writes a JSON line. run_server checks the language, loads the
 * model, writes the ready line, creates an instance and then runs the loop.
 */
#include "server/server.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/console.h"
#include "base/fd_io.h"
#include "base/json_out.h"
#include "base/logging.h"
#include "base/sample_rate.h"
#include "base/text.h"

static_assert(std::endian::native == std::endian::little,
              "requests carry little-endian samples, which are read in place");

namespace {

using log_targets::kServer;

// A read that stopped short: the system's error, or where the input ended.
Report read_error(std::string_view what, const ReadOutcome& outcome, uint64_t expected,
                  std::source_location where = std::source_location::current()) {
    Report report(std::string(what), where);
    // A system error takes precedence; otherwise the cause gives the bytes that arrived, e.g. "the
    // input ended after 2 of 4 bytes".
    if (outcome.error != 0) return std::move(report).cause(system_error_text(outcome.error));
    return std::move(report).cause(
        fmt::format("the input ended after {} of {} bytes", outcome.bytes, expected));
}

}  // namespace

InputReader::InputReader(int fd, size_t block_size, InputHold* hold)
    : fd_(fd), block_(std::max<size_t>(block_size, 1)), hold_(hold) {}

ssize_t InputReader::read_some(std::byte* into, size_t size) {
    // The reader waits until input is readable before it takes the hold, so an idle server holds
    // nothing between requests.
    if (hold_ != nullptr && !holding_) {
        // Waiting unheld takes nothing, so the stdin watchdog may end the process here;
        // once held, every byte taken is answered before the next release.
        (void)wait_readable(fd_);  // a failure shows in the read
        // A hold that cannot be taken reads as end of input, which makes the request loop end with
        // success.
        if (!hold_->hold()) return 0;
        holding_ = true;
    }
    return read_waiting(fd_, into, size);
}

void InputReader::answered() {
    // Bytes of the next request that are already in the block were read under this hold, so it
    // stays held until they are answered too.
    if (hold_ == nullptr || !holding_ || begin_ != end_) return;
    hold_->release();
    holding_ = false;
}

ReadOutcome InputReader::refill() {
    // Only called once the block is used up: fill() and skip() drain [begin_, end_) first.
    begin_ = end_ = 0;
    ssize_t n = read_some(block_.data(), block_.size());
    if (n < 0) return {0, errno};
    end_ = static_cast<size_t>(n);
    return {end_, 0};
}

ReadOutcome InputReader::fill(std::span<std::byte> out) {
    size_t done = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), block_.data() + begin_, done);
    begin_ += done;
    while (done < out.size()) {
        const size_t wanted = out.size() - done;
        // Example: with a 65536-byte block, 3 s of audio is 48000 floats or 192000 bytes; after
        // the buffered bytes are taken, the rest is read straight into `out` until less than one
        // block is still wanted.
        if (wanted >= block_.size()) {
            // Straight into the destination: no second copy of large payloads.
            ssize_t n = read_some(out.data() + done, wanted);
            if (n < 0) return {done, errno};
            if (n == 0) return {done, 0};
            done += static_cast<size_t>(n);
            continue;
        }
        ReadOutcome filled = refill();
        if (filled.error != 0) return {done, filled.error};
        if (filled.bytes == 0) return {done, 0};
        // Bytes beyond what was wanted stay in the block, from begin_, for the next fill() or
        // skip().
        const size_t take = std::min(wanted, end_);
        std::memcpy(out.data() + done, block_.data(), take);
        begin_ = take;
        done += take;
    }
    return {done, 0};
}

ReadOutcome InputReader::skip(uint64_t count) {
    uint64_t done = std::min<uint64_t>(count, end_ - begin_);
    begin_ += static_cast<size_t>(done);
    while (done < count) {
        ReadOutcome filled = refill();
        // An error or the end of the input stops the skip short, with the bytes dropped so far.
        if (filled.error != 0 || filled.bytes == 0) {
            return {static_cast<size_t>(done), filled.error};
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(count - done, end_));
        begin_ = take;
        done += take;
    }
    return {static_cast<size_t>(done), 0};
}

Result<std::optional<uint32_t>> read_sample_count(InputReader& input) {
    std::byte bytes[4];
    ReadOutcome got = input.fill(bytes);
    if (got.error != 0)
        return read_error("Failed to read sample count from stdin", got, sizeof bytes);
    // None or only some of the four bytes: the client has closed its end between requests.
    if (got.bytes < sizeof bytes) return std::optional<uint32_t>();
    uint32_t count = 0;
    std::memcpy(&count, bytes, sizeof count);
    return std::optional<uint32_t>(count);
}

Status read_samples(InputReader& input, uint32_t count, std::vector<float>& samples) {
    // `samples` lives across requests in serve_requests, so a chunk no larger than an earlier one
    // needs no new allocation.
    samples.resize(count);
    ReadOutcome got = input.fill(std::as_writable_bytes(std::span(samples)));
    // Computed in 64 bits so the byte count cannot wrap, even for counts near 2^32.
    const uint64_t expected = uint64_t{count} * sizeof(float);
    if (got.error != 0 || got.bytes < expected) {
        return read_error("Failed to read audio samples from stdin", got, expected);
    }
    return {};
}

Result<bool> skip_samples(InputReader& input, uint32_t count) {
    // Every refused sample must still be consumed, or the next four bytes would be read as a count
    // from inside the audio.
    const uint64_t bytes = uint64_t{count} * sizeof(float);
    ReadOutcome got = input.skip(bytes);
    if (got.error != 0) return read_error("Failed to read audio samples from stdin", got, bytes);
    return got.bytes == bytes;
}

std::string joined_text(std::span<const Segment> segments) {
    std::string text;
    for (size_t i = 0; i < segments.size(); ++i) {
        // Example: segments " Hello" and "world " give "Hello world".
        if (i > 0) text += ' ';
        text += trim_unicode_whitespace(segments[i].text);
    }
    return text;
}

std::string ready_reply() {
    return json_compact(OrderedJson{{"status", "ready"}});
}

std::string empty_chunk_reply() {
    return json_compact(OrderedJson{{"text", ""}, {"time_ms", 0}});
}

std::string too_large_reply() {
    return error_reply("sample_count too large");
}

std::string error_reply(std::string_view message) {
    return json_compact(OrderedJson{{"error", message}});
}

std::string transcript_reply(const TranscriptionResult& result) {
    OrderedJson reply;
    reply["text"] = joined_text(result.segments);
    if (result.language) reply["lang"] = *result.language;
    reply["time_ms"] = result.processing_time_ms;
    return json_compact(reply);
}

Status write_reply(int fd, std::string_view reply) {
    std::string line;
    line.reserve(reply.size() + 1);
    // The line feed goes into the same buffer so that the reply and its line end go out in one
    // write_all call.
    line.append(reply).push_back('\n');
    if (int e = write_all(fd, line)) return Report(system_error_text(e));
    return {};
}

Status serve_requests(InputReader& input, int output_fd, const ChunkTranscriber& transcribe) {
    std::vector<float> samples;
    for (;;) {
        // On the first pass nothing is held yet; on later passes the previous reply has been
        // written.
        input.answered();
        auto count = read_sample_count(input);
        if (!count) return std::move(count).error();
        // An end of input between requests ends the loop with success.
        if (!*count) return {};
        const uint32_t n = **count;

        // Example: a count of 1000000 is above 960000, so the refusal is written first and then
        // 4000000 bytes are skipped.
        if (n > SERVER_MAX_SAMPLES) {
            log_warn(kServer, "Received unusually large sample count: {}", n);
            if (Status s = write_reply(output_fd, too_large_reply()); !s) return s;
            auto skipped = skip_samples(input, n);
            if (!skipped) return std::move(skipped).error();
            // The client closed its end inside a chunk that was already refused.
            if (!*skipped) return {};
            continue;
        }
        // A chunk of zero samples gets a reply without reading anything more or calling the
        // transcriber.
        if (n == 0) {
            log_debug(kServer, "Received empty chunk, skipping");
            if (Status s = write_reply(output_fd, empty_chunk_reply()); !s) return s;
            continue;
        }

        if (Status s = read_samples(input, n, samples); !s) return s;
        log_debug(kServer, "Received {} samples ({:.2f}s of audio)", n, samples_to_seconds(n));

        // A failed transcription is answered with its outermost message, and the loop keeps
        // serving requests.
        auto result = transcribe(samples);
        std::string reply;
        if (result) {
            reply = transcript_reply(*result);
        } else {
            const std::string& message = result.error().outermost();
            log_error(kServer, "Transcription failed: {}", message);
            reply = error_reply(message);
        }
        if (Status s = write_reply(output_fd, reply); !s) return s;
    }
}

Status run_server(const ServerSettings& settings, GpuMode mode) {
    // An unknown language fails before the model is loaded.
    if (Status known = check_language(settings.language); !known) return known;
    const std::filesystem::path& model_path = settings.model;

    err("=== Zorvanthel Server Mode ===\nModel: {}\nMode: {}\n\n", path_display(model_path),
        gpu_mode_debug(mode));

    auto loaded = load_model(model_path, mode);
    if (!loaded) return std::move(loaded).error();
    auto& [model, load_ms] = *loaded;
    err("Model loaded in {}ms\nReady to receive audio chunks on stdin...\n\n", load_ms);

    // From here on the server is the only reader of standard input. Its hold keeps the
    // stdin watchdog from ending the process before every request read is answered.
    InputReader input(STDIN_FILENO, InputReader::kDefaultBlockSize, &stdin_hold());
    log_info(kServer, "Server mode started. Waiting for audio chunks on stdin...");
    // The ready line goes out before the instance is created, so a failure to create it comes
    // after the client has seen it.
    if (Status s = write_reply(STDOUT_FILENO, ready_reply()); !s) return s;

    auto instance = create_instance(model);
    if (!instance) return std::move(instance).error();

    // The options are rebuilt from the same settings for every chunk.
    Status served = serve_requests(input, STDOUT_FILENO, [&](std::span<const float> samples) {
        TranscribeOptions options =
            transcribe_options(settings.language, settings.threads, settings.translate);
        return transcribe_samples(*instance, samples, options);
    });
    if (!served) return served;

    log_info(kServer, "EOF received, shutting down server");
    log_info(kServer, "Server shut down cleanly");
    return {};
}
