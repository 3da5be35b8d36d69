// Writer of 16-bit mono 16 kHz PCM WAV files with the plain 44-byte header. Samples go
// front to back through an 8192-byte buffer; both size fields hold 0 until the file is
// finished, so an interrupted file is recognisable as unfinished.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/process_signals.h"
#include "base/report.h"
#include "base/unique_fd.h"

// The RIFF size field (36 + data bytes) must fit in 32 bits.
inline constexpr uint64_t kWavMaxSamples = (UINT32_MAX - 36) / 2;

class WavWriter {
  public:
    // Creates or truncates the file (mode 0666 less the umask) and buffers the header.
    // max_samples below kWavMaxSamples is for tests of the length limit.
    static Result<WavWriter> create(const std::filesystem::path& path,
                                    uint64_t max_samples = kWavMaxSamples);

    WavWriter(WavWriter&& other) noexcept;
    WavWriter& operator=(WavWriter&&) = delete;
    // An unfinished file still gets size fields for the samples that reached it.
    ~WavWriter();

    Status write_sample(int16_t sample) {
        if (samples_ == max_samples_) return too_long();
        if (used_ + 2 > kBufferSize) {
            if (Status flushed = flush(); !flushed) return flushed;
        }
        const auto bits = static_cast<uint16_t>(sample);
        buffer_[used_++] = static_cast<char>(bits & 0xff);
        buffer_[used_++] = static_cast<char>(bits >> 8);
        ++samples_;
        return {};
    }

    // Flushes, writes the RIFF and data sizes, and closes. Called at most once.
    Status finish();

  private:
    static constexpr size_t kBufferSize = 8192;

    WavWriter(UniqueFd fd, uint64_t max_samples);
    Status flush();
    Status too_long() const;
    Status write_size_fields(uint64_t data_bytes);
    // Before the descriptor closes, which would let a later open take its number.
    void disarm_stop_finish();

    UniqueFd fd_;
    uint64_t max_samples_;
    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;
    uint64_t samples_ = 0;        // accepted by write_sample
    uint64_t bytes_on_disk_ = 0;  // header included
    bool finished_ = false;
    // While the file is open, a stop signal writes its header before it ends the process.
    std::unique_ptr<StopSignalHandlers> stop_handlers_;
};
