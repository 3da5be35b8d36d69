#include "record/record_encoder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

#include "base/console.h"
#include "base/fd_io.h"
#include "base/sample_rate.h"
#include "base/unique_fd.h"
#include "record/record_outbox.h"

static_assert(std::endian::native == std::endian::little,
              "PcmBlock bytes and PcmFrames are little-endian; convert on other hosts");

namespace {

Report library_error(std::string_view library, std::string_view function, int code,
                     std::source_location location = std::source_location::current()) {
    return Report(fmt::format("Library error: {} error calling {}: {}", library, function,
                              vorbis_error_text(code)),
                  location);
}

Report io_error(int errnum) {
    return Report("I/O error: " + system_error_text(errnum));
}

Result<std::int32_t> random_serial() {
    unsigned char bytes[4];
    size_t done = 0;
    while (done < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Report("RNG error: " + system_error_text(errno));
        }
        done += static_cast<size_t>(n);
    }
    std::int32_t serial;
    std::memcpy(&serial, bytes, sizeof serial);
    return serial;
}

// Clears `running` on every way out of the encoder thread, a crash included.
struct ClearOnExit {
    std::atomic<bool>& running;
    ~ClearOnExit() { running.store(false); }
};

}  // namespace

std::string encode_pcm_frame(std::span<const std::int16_t> samples) {
    auto count = static_cast<std::uint32_t>(samples.size());
    std::string frame(4 + 2 * samples.size(), '\0');
    std::memcpy(frame.data(), &count, 4);
    if (!samples.empty()) std::memcpy(frame.data() + 4, samples.data(), 2 * samples.size());
    return frame;
}

std::string vorbis_error_text(int code) {
    switch (code) {
        case OV_FALSE:
            return "OV_FALSE";
        case OV_EOF:
            return "OV_EOF: stream at end of file";
        case OV_HOLE:
            return "OV_HOLE: stream data interruption. Try repairing the stream";
        case OV_EREAD:
            return "OV_EREAD: I/O error";
        case OV_EFAULT:
            return "OV_EFAULT: internal error";
        case OV_EIMPL:
            return "OV_EIMPL: not implemented. Maybe try other parameters?";
        case OV_EINVAL:
            return "OV_EINVAL: invalid parameter";
        case OV_ENOTVORBIS:
            return "OV_ENOTVORBIS: not Vorbis data";
        case OV_EBADHEADER:
            return "OV_EBADHEADER: invalid Vorbis stream header";
        case OV_EVERSION:
            return "OV_EVERSION: Vorbis version mismatch";
        case OV_ENOTAUDIO:
            return "OV_ENOTAUDIO: not audio data";
        case OV_EBADPACKET:
            return "OV_EBADPACKET: invalid packet";
        case OV_EBADLINK:
            return "OV_EBADLINK: invalid stream";
        case OV_ENOSEEK:
            return "OV_ENOSEEK: not seekable";
        default:
            return fmt::format("Other: {}", code);
    }
}

// The encoder's library states point at each other, so they live at a fixed address.
struct OggVorbisWriter::State {
    UniqueFd fd;
    const std::atomic<bool>* running = nullptr;
    std::optional<std::chrono::steady_clock::time_point> give_up_at;
    ogg_stream_state stream{};
    vorbis_info info{};
    vorbis_dsp_state dsp{};
    vorbis_block block{};
    bool stream_ready = false, info_ready = false, dsp_ready = false, block_ready = false;
    bool finished = false;

    ~State() {
        // Dropped unfinished: one last attempt to end the stream, errors ignored, and
        // a file that takes nothing is not waited for.
        if (dsp_ready && !finished) {
            give_up_at = std::chrono::steady_clock::now();
            if (vorbis_analysis_wrote(&dsp, 0) == 0) (void)drain();
        }
        release();
    }

    void release() {
        if (stream_ready) ogg_stream_clear(&stream);
        if (block_ready) vorbis_block_clear(&block);
        if (dsp_ready) vorbis_dsp_clear(&dsp);
        if (info_ready) vorbis_info_clear(&info);
        stream_ready = info_ready = dsp_ready = block_ready = false;
    }

    Status write_page(const ogg_page& page) {
        if (Status s = write_bytes(page.header, page.header_len); !s) return s;
        return write_bytes(page.body, page.body_len);
    }

    Status write_bytes(const unsigned char* bytes, long size) {
        while (size > 0) {
            ssize_t n = ::write(fd.get(), bytes, static_cast<size_t>(size));
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return io_error(errno);
                if (Status s = wait_writable(); !s) return s;
                continue;
            }
            if (n == 0) return no_bytes_taken();
            bytes += n;
            size -= n;
        }
        return {};
    }

    // A file that takes nothing now (a FIFO whose reader lags) is waited for while the
    // recording runs; once it has stopped, for kFileStopLimit in all, and then the
    // rest of the file is given up, so that no reader can hold the stop.
    Status wait_writable() {
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (!give_up_at && !running->load()) give_up_at = now + kFileStopLimit;
            if (give_up_at && now >= *give_up_at) return no_bytes_taken();
            const int timeout = give_up_at ? poll_timeout_until(*give_up_at)
                                           : static_cast<int>(RECEIVE_TIMEOUT.count());
            pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
            // An error or a gone reader shows in the next write.
            const int ready = ::poll(&p, 1, timeout);
            if (ready > 0) return {};
            if (ready < 0 && errno != EINTR) return io_error(errno);
        }
    }

    static Report no_bytes_taken() { return Report("I/O error: failed to write whole buffer"); }

    // Moves every packet the encoder can produce into the stream, and every page
    // that completes into the file.
    Status drain() {
        int got;
        while ((got = vorbis_analysis_blockout(&dsp, &block)) == 1) {
            if (int r = vorbis_analysis(&block, nullptr); r != 0) {
                return library_error("libvorbis", "vorbis_analysis", r);
            }
            if (int r = vorbis_bitrate_addblock(&block); r != 0) {
                return library_error("libvorbis", "vorbis_bitrate_addblock", r);
            }
            ogg_packet packet;
            int flushed;
            while ((flushed = vorbis_bitrate_flushpacket(&dsp, &packet)) == 1) {
                if (int r = ogg_stream_packetin(&stream, &packet); r != 0) {
                    return library_error("libogg", "ogg_stream_packetin", r);
                }
                ogg_page page;
                while (ogg_stream_pageout(&stream, &page) != 0) {
                    if (Status s = write_page(page); !s) return s;
                }
            }
            if (flushed < 0)
                return library_error("libvorbis", "vorbis_bitrate_flushpacket", flushed);
        }
        if (got < 0) return library_error("libvorbis", "vorbis_analysis_blockout", got);
        return {};
    }
};

OggVorbisWriter::OggVorbisWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
OggVorbisWriter::OggVorbisWriter(OggVorbisWriter&&) noexcept = default;
OggVorbisWriter& OggVorbisWriter::operator=(OggVorbisWriter&&) noexcept = default;
OggVorbisWriter::~OggVorbisWriter() = default;

Result<OggVorbisWriter> OggVorbisWriter::create(const std::filesystem::path& path,
                                                const std::atomic<bool>& running) {
    auto state = std::make_unique<State>();
    state->running = &running;
    // A FIFO without a reader would hold a blocking open, and one whose reader stalls a
    // blocking write, and with them every stop of the recording. Non-blocking, the open
    // fails at once (ENXIO) and the writes wait in poll, where the stop is seen.
    state->fd.reset(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
    if (state->fd.get() < 0) return Report(system_error_text(errno));

    Result<std::int32_t> serial = random_serial();
    if (!serial) return std::move(serial).error();

    vorbis_comment comment;
    vorbis_comment_init(&comment);
    struct CommentGuard {
        vorbis_comment* comment;
        ~CommentGuard() { vorbis_comment_clear(comment); }
    } comment_guard{&comment};

    if (int r = ogg_stream_init(&state->stream, *serial); r != 0) {
        return library_error("libogg", "ogg_stream_init", r);
    }
    state->stream_ready = true;
    vorbis_info_init(&state->info);
    state->info_ready = true;
    if (int r = vorbis_encode_init_vbr(&state->info, 1, kEngineSampleRate, VORBIS_QUALITY);
        r != 0) {
        return library_error("libvorbisenc", "vorbis_encode_init_vbr", r);
    }
    if (int r = vorbis_analysis_init(&state->dsp, &state->info); r != 0) {
        return library_error("libvorbis", "vorbis_analysis_init", r);
    }
    state->dsp_ready = true;
    if (int r = vorbis_block_init(&state->dsp, &state->block); r != 0) {
        return library_error("libvorbis", "vorbis_block_init", r);
    }
    state->block_ready = true;

    ogg_packet identification, comments, setup;
    if (int r =
            vorbis_analysis_headerout(&state->dsp, &comment, &identification, &comments, &setup);
        r != 0) {
        return library_error("libvorbis", "vorbis_analysis_headerout", r);
    }
    for (ogg_packet* packet : {&identification, &comments, &setup}) {
        if (int r = ogg_stream_packetin(&state->stream, packet); r != 0) {
            return library_error("libogg", "ogg_stream_packetin", r);
        }
    }
    // Flushed at once, so that no audio shares a page with the headers.
    ogg_page page;
    while (ogg_stream_flush(&state->stream, &page) != 0) {
        if (Status s = state->write_page(page); !s) return std::move(s).error();
    }
    return OggVorbisWriter(std::move(state));
}

Status OggVorbisWriter::encode(std::span<const std::int16_t> samples) {
    // Zero samples would tell the encoder that the stream has ended.
    if (samples.empty()) return {};
    float** buffer = vorbis_analysis_buffer(&state_->dsp, static_cast<int>(samples.size()));
    if (!buffer) return library_error("libvorbis", "vorbis_analysis_buffer", OV_EFAULT);
    for (size_t i = 0; i < samples.size(); ++i) buffer[0][i] = samples[i] / 32767.0f;
    if (int r = vorbis_analysis_wrote(&state_->dsp, static_cast<int>(samples.size())); r != 0) {
        return library_error("libvorbis", "vorbis_analysis_wrote", r);
    }
    return state_->drain();
}

Status OggVorbisWriter::finish() {
    State& s = *state_;
    if (int r = vorbis_analysis_wrote(&s.dsp, 0); r != 0) {
        return library_error("libvorbis", "vorbis_analysis_wrote", r);
    }
    if (Status drained = s.drain(); !drained) return drained;
    s.finished = true;
    s.release();
    if (::close(s.fd.release()) != 0 && errno != EINTR) return io_error(errno);
    return {};
}

Status run_audio_encoder(PcmReceiver receiver, const std::optional<std::filesystem::path>& output,
                         std::atomic<bool>& running) {
    ClearOnExit clear_running{running};
    // Dropped before `running` is cleared: later sends of the device thread then fail.
    PcmReceiver blocks = std::move(receiver);

    std::optional<OggVorbisWriter> file;
    if (output) {
        Result<OggVorbisWriter> created = OggVorbisWriter::create(*output, running);
        if (!created) return std::move(created).error();
        file.emplace(std::move(*created));
    }
    note("Recording... Press Ctrl+C to stop.\n");

    FrameOutbox stdout_frames(STDOUT_FILENO, kStdoutQueueLimitSamples);
    std::vector<std::int16_t> samples;
    auto record = [&](const PcmBlock& block) -> Status {
        std::span<const std::uint8_t> bytes = block.bytes();
        samples.resize(bytes.size() / 2);
        if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        for (std::int16_t& sample : samples) sample = apply_record_gain(sample);
        if (file) {
            if (Status s = file->encode(samples); !s) return s;
        }
        stdout_frames.push(encode_pcm_frame(samples), samples.size());
        return {};
    };

    auto stop_seen = FrameOutbox::Clock::now();
    Status status = [&]() -> Status {
        while (running.load() && !stdout_frames.broken()) {
            PcmBlock block;
            if (blocks.receive(RECEIVE_TIMEOUT, block) == ReceiveStatus::Received) {
                if (Status s = record(block); !s) return s;
            } else {
                stdout_frames.write_until(FrameOutbox::Clock::now());
            }
        }
        stop_seen = FrameOutbox::Clock::now();
        // The end of the recording is already queued: keep it rather than cut it off. A
        // device that delivers faster than real time (ALSA's null plugin) may have queued
        // far more than a real one ever does; beyond the limit the rest is discarded, so
        // that the stop does not wait for it to be encoded.
        std::size_t kept_samples = 0;
        while (kept_samples < kStopQueueLimitSamples) {
            std::optional<PcmBlock> block = blocks.try_receive();
            if (!block) break;
            kept_samples += block->bytes().size() / 2;
            if (Status s = record(*block); !s) return s;
        }
        if (file) {
            if (Status s = file->finish(); !s) return s;
            note("Finished OGG encoding and closed file.\n");
        }
        return {};
    }();
    // The file is complete whatever the reader of standard output does; the reader gets
    // a little longer to take what is still waiting for it.
    stdout_frames.finish(stop_seen + kStdoutDrainLimit);
    return status;
}
