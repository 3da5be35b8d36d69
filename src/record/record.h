// The `record` command: keeps one capture device running for as long as the recording
// lasts, restarting it when it is lost, goes silent or cannot be opened, and hands each
// captured period to the encoder thread (record_encoder.h). The recording stops on a
// stop signal (kStopSignals), at the end of standard input, when the encoder ends
// (standard output closed, an encoding error), or when the parent-process watchdog
// fires; it gives up after three failed capture starts in a row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/report.h"

// `device_type` "system" (exactly) records the system audio, anything else the
// microphone. `device` is a name as `list-devices` shows it in "id".
Status run_record(const std::optional<std::filesystem::path>& output,
                  const std::optional<std::string>& device, const std::string& device_type);

// Blocks heeded_stop_signal_set() in the calling thread and so in every thread it
// starts later; run_record then waits for the same set on its thread "ctrl-c". Called
// first thing for `record`, so that a stop signal at any moment stops the recording in
// order. One that the parent left ignored is neither blocked nor taken, and stays
// ignored. Returns 0 or an errno.
int block_stop_signals();

// The attempt history that decides when to give up.
namespace capture_attempt {
struct StartFailed {};
struct Died {
    std::uint64_t uptime_secs;
};
}  // namespace capture_attempt
using CaptureAttempt = std::variant<capture_attempt::StartFailed, capture_attempt::Died>;

// Failed starts at the end of the history, back to the last death or the beginning.
std::size_t consecutive_start_failures(const std::vector<CaptureAttempt>& history);

// A device name must pass to the capture layer as NUL-terminated text.
Status check_device_name(std::string_view device);

// The recording's result from the capture loop's error and the encoder thread's result.
Status combine_record_errors(const std::optional<std::string>& capture_error, Status encoder);

Report encoder_spawn_error(int errnum);
Report encoder_panic_error();
