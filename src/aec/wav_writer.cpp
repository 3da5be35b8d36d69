#include "aec/wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/process_signals.h"
#include "base/sample_rate.h"

namespace {

constexpr size_t kHeaderBytes = 44;
constexpr uint16_t kChannels = 1;
constexpr uint16_t kBitsPerSample = 16;

void put_u16(char* at, uint16_t value) {
    at[0] = static_cast<char>(value & 0xff);
    at[1] = static_cast<char>(value >> 8);
}

void put_u32(char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// The header with both size fields 0, as an unfinished file keeps it.
void put_header(char* at) {
    std::memcpy(at, "RIFF\0\0\0\0WAVEfmt ", 16);
    put_u32(at + 16, 16);
    put_u16(at + 20, 1);  // integer PCM
    put_u16(at + 22, kChannels);
    put_u32(at + 24, kEngineSampleRate);
    put_u32(at + 28, kEngineSampleRate * kChannels * kBitsPerSample / 8);
    put_u16(at + 32, kChannels * kBitsPerSample / 8);
    put_u16(at + 34, kBitsPerSample);
    std::memcpy(at + 36, "data\0\0\0\0", 8);
}

Status write_u32_at(int fd, off_t offset, uint32_t value) {
    char bytes[4];
    put_u32(bytes, value);
    for (;;) {
        const ssize_t written = ::pwrite(fd, bytes, sizeof bytes, offset);
        if (written == static_cast<ssize_t>(sizeof bytes)) return {};
        if (written < 0 && errno == EINTR) continue;
        // A short 4-byte write only happens on a full device.
        return Report(system_error_text(written < 0 ? errno : ENOSPC));
    }
}

// The file being written, for a stop signal: its descriptor (-1: none). One writer at a
// time is armed; the engine has one.
std::atomic<int> g_stop_fd{-1};

static_assert(std::atomic<int>::is_always_lock_free);

// The whole samples on disk behind the header, as the file's length says: a count kept
// beside the writes would lag behind a write that has just landed when the stop comes.
uint32_t data_bytes_on_disk(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= static_cast<off_t>(kHeaderBytes)) return 0;
    const uint64_t bytes = static_cast<uint64_t>(st.st_size) - kHeaderBytes;
    return static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX - 36) & ~uint64_t{1});
}

// A stop ends the process by its default action, which runs no destructor: the header
// gets the size of the samples that are on disk first, so that the file is a whole WAV
// of the audio up to the stop.
void finish_wav_on_signal(int signum) {
    const int saved = errno;
    ignore_other_stop_signals(signum);
    if (const int fd = g_stop_fd.exchange(-1); fd >= 0) {
        // The whole header, which may not have reached the file yet either.
        const uint32_t data_bytes = data_bytes_on_disk(fd);
        char header[kHeaderBytes];
        put_header(header);
        put_u32(header + 4, 36 + data_bytes);
        put_u32(header + 40, data_bytes);
        (void)!::pwrite(fd, header, sizeof header, 0);
    }
    end_by_default_action(signum);
    errno = saved;
}

}  // namespace

Result<WavWriter> WavWriter::create(const std::filesystem::path& path, uint64_t max_samples) {
    // The header's sizes are written last, in place: a pipe or FIFO cannot take them, and
    // would only have got a WAV that claims no samples. Non-blocking, the open of a FIFO
    // without a reader fails at once instead of waiting for one.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
    if (fd.get() < 0) return Report(system_error_text(errno));
    if (::lseek(fd.get(), 0, SEEK_CUR) < 0) {
        return Report(
            fmt::format("not a file that can be written in place: {}", system_error_text(errno)));
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
        return Report(system_error_text(errno));
    }
    WavWriter writer(std::move(fd), max_samples);
    put_header(writer.buffer_.get());
    writer.used_ = kHeaderBytes;
    g_stop_fd.store(writer.fd_.get());
    writer.stop_handlers_ = std::make_unique<StopSignalHandlers>(finish_wav_on_signal);
    return writer;
}

WavWriter::WavWriter(UniqueFd fd, uint64_t max_samples)
    : fd_(std::move(fd)), max_samples_(max_samples), buffer_(new char[kBufferSize]) {}

WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd_(std::move(other.fd_)),
      max_samples_(other.max_samples_),
      buffer_(std::move(other.buffer_)),
      used_(other.used_),
      samples_(other.samples_),
      bytes_on_disk_(other.bytes_on_disk_),
      finished_(other.finished_),
      stop_handlers_(std::move(other.stop_handlers_)) {}

WavWriter::~WavWriter() {
    if (fd_.get() < 0) return;
    if (!finished_) {
        // Best effort: describe only the samples that reached the file, so the header
        // never claims data that is not there.
        (void)flush();
        const uint64_t on_disk = bytes_on_disk_ > kHeaderBytes ? bytes_on_disk_ - kHeaderBytes : 0;
        if (bytes_on_disk_ >= kHeaderBytes) (void)write_size_fields(on_disk & ~uint64_t{1});
    }
    disarm_stop_finish();
}

void WavWriter::disarm_stop_finish() {
    int armed = fd_.get();
    g_stop_fd.compare_exchange_strong(armed, -1);
    stop_handlers_.reset();
}

Status WavWriter::flush() {
    size_t done = 0;
    while (done < used_) {
        const ssize_t written = ::write(fd_.get(), buffer_.get() + done, used_ - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            std::memmove(buffer_.get(), buffer_.get() + done, used_ - done);
            used_ -= done;
            bytes_on_disk_ += done;
            return Report(system_error_text(error));
        }
        done += static_cast<size_t>(written);
    }
    bytes_on_disk_ += done;
    used_ = 0;
    return {};
}

Status WavWriter::too_long() const {
    return Report(fmt::format("a WAV file holds at most {} samples (the size fields are 32-bit)",
                              max_samples_));
}

Status WavWriter::write_size_fields(uint64_t data_bytes) {
    if (Status riff = write_u32_at(fd_.get(), 4, static_cast<uint32_t>(36 + data_bytes)); !riff) {
        return riff;
    }
    return write_u32_at(fd_.get(), 40, static_cast<uint32_t>(data_bytes));
}

Status WavWriter::finish() {
    finished_ = true;
    if (Status flushed = flush(); !flushed) return flushed;
    if (Status sizes = write_size_fields(samples_ * 2); !sizes) return sizes;
    disarm_stop_finish();
    if (::close(fd_.release()) != 0) return Report(system_error_text(errno));
    return {};
}
