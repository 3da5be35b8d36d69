// The recorder's encoder: the body of the thread "audio-encode". It takes the blocks of
// the recording channel in order, doubles their level (with saturation), encodes them
// into an OGG/Vorbis file when one is named, and writes each as a PcmFrame on standard
// output: a u32 little-endian sample count, then that many s16 little-endian samples.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/report.h"
#include "base/sample_rate.h"
#include "record/record_channel.h"

inline constexpr std::chrono::milliseconds RECEIVE_TIMEOUT{100};
inline constexpr int RECORD_GAIN = 2;
inline constexpr float VORBIS_QUALITY = 0.5f;
// The most audio that waits for a reader of standard output that does not keep up.
inline constexpr std::size_t kStdoutQueueLimitSamples = 60 * std::size_t{kEngineSampleRate};
// The most audio still queued at a stop that the recording keeps.
inline constexpr std::size_t kStopQueueLimitSamples = std::size_t{kEngineSampleRate};
// How long a stopped recording still offers its waiting frames to standard output.
inline constexpr std::chrono::milliseconds kStdoutDrainLimit{1000};
// How long a stopped recording still waits for a file that does not take its pages (a
// FIFO whose reader stalls) before it gives up on the rest of the file.
inline constexpr std::chrono::milliseconds kFileStopLimit{1000};

// A sample times RECORD_GAIN, limited to the signed 16-bit range.
inline std::int16_t apply_record_gain(std::int16_t sample) {
    int gained = sample * RECORD_GAIN;
    if (gained > INT16_MAX) return INT16_MAX;
    if (gained < INT16_MIN) return INT16_MIN;
    return static_cast<std::int16_t>(gained);
}

// The PcmFrame of these (already gained) samples.
std::string encode_pcm_frame(std::span<const std::int16_t> samples);

// The description of a libvorbis/libogg result code ("OV_EINVAL: invalid parameter").
std::string vorbis_error_text(int code);

// One OGG/Vorbis file being written: 16000 Hz, one channel, VBR at VORBIS_QUALITY, a
// random stream serial. Every completed page is written to the file at once. Dropped
// unfinished, it makes one more attempt to end the stream (errors ignored) and closes.
class OggVorbisWriter {
  public:
    // Creates (or truncates) the file and writes the three headers on their own pages.
    // A file that does not take a page at once is waited for; once `running` is cleared,
    // for at most kFileStopLimit, after which every write fails.
    static Result<OggVorbisWriter> create(const std::filesystem::path& path,
                                          const std::atomic<bool>& running);

    OggVorbisWriter(OggVorbisWriter&&) noexcept;
    OggVorbisWriter& operator=(OggVorbisWriter&&) noexcept;
    ~OggVorbisWriter();

    // Encodes the samples; an empty span gives the encoder nothing.
    Status encode(std::span<const std::int16_t> samples);
    // Ends the stream (its last page marked), releases the encoder, closes the file.
    Status finish();

    struct State;

  private:
    explicit OggVorbisWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Runs until `running` is cleared, standard output breaks, or encoding fails; then
// encodes the blocks still queued, finishes the file, gives standard output at most
// kStdoutDrainLimit for the frames still waiting for it, and clears `running` itself.
// Standard output never holds up the file: frames it does not take wait in a queue of
// at most kStdoutQueueLimitSamples.
Status run_audio_encoder(PcmReceiver receiver, const std::optional<std::filesystem::path>& output,
                         std::atomic<bool>& running);
