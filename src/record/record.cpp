#include "record/record.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/console.h"
#include "base/crash.h"
#include "base/fd_io.h"
#include "base/process_exit.h"
#include "base/process_signals.h"
#include "record/capture.h"
#include "record/record_channel.h"
#include "record/record_encoder.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto POLL_INTERVAL = 500ms;
constexpr std::uint64_t SILENCE_LIMIT_SECS = 10;
constexpr auto RESTART_DELAY = 750ms;
constexpr std::size_t MAX_CONSECUTIVE_START_FAILURES = 3;
// How long the parent-process watchdog lets a recording stop in order before it ends
// the process anyway.
constexpr auto kWatchdogStopLimit = 2s;

// One capture attempt's state, the user data of its sample callback. The device thread
// touches it only between capture_start and the return of capture_stop.
struct CaptureContext {
    PcmSender sender;
    Clock::time_point start;
    // Whole seconds from `start` to the latest callback; stored by the device thread,
    // read by the capture loop.
    std::atomic<std::uint64_t> last_callback_secs{0};

    CaptureContext(PcmSender sender, Clock::time_point start)
        : sender(std::move(sender)), start(start) {}
};

std::uint64_t whole_seconds_since(Clock::time_point start) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
    return elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
}

// Device thread, once per period: one allocation, one copy, a send that never waits.
void on_capture_samples(void* user_data, const std::int16_t* samples, std::uint32_t frame_count) {
    auto* context = static_cast<CaptureContext*>(user_data);
    (void)context->sender.send(PcmBlock::copy_of(samples, std::size_t{frame_count} * 2));
    context->last_callback_secs.store(whole_seconds_since(context->start),
                                      std::memory_order_relaxed);
}

std::atomic<bool> g_stop_signals_taken{false};

// The stop signals stay blocked in every thread; this one takes them as they come.
void wait_for_stop_signal(std::atomic<bool>& running) {
    const sigset_t set = heeded_stop_signal_set();
    for (;;) {
        int signum = 0;
        if (::sigwait(&set, &signum) == 0) running.store(false);
    }
}

Report ctrl_c_error(std::string detail) {
    return Report("Error setting Ctrl-C handler").cause("Ctrl-C error: " + std::move(detail));
}

Status take_stop_signals(std::shared_ptr<std::atomic<bool>> running) {
    if (g_stop_signals_taken.exchange(true)) {
        return ctrl_c_error("Ctrl-C signal handler already registered");
    }
    if (int e = block_stop_signals(); e != 0) {
        g_stop_signals_taken = false;
        return ctrl_c_error("Unexpected system error").cause(system_error_text(e));
    }
    spawn_thread("ctrl-c", [running] { wait_for_stop_signal(*running); }).detach();
    return {};
}

// Only the end of standard input stops the recording; the data means nothing. An
// input inherited non-blocking is waited for, not taken for its end.
void watch_stdin_eof(std::atomic<bool>& running) {
    char buffer[256];
    while (read_waiting(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    running.store(false);
}

// The encoder thread stores its result only when it returns; a crash leaves it empty.
Result<std::thread> spawn_encoder(PcmReceiver receiver,
                                  const std::optional<std::filesystem::path>& output,
                                  std::atomic<bool>& running, std::optional<Status>& result) {
    try {
        return std::thread([blocks = std::move(receiver), &output, &running, &result]() mutable {
            ::pthread_setname_np(::pthread_self(), "audio-encode");
            try {
                result = run_audio_encoder(std::move(blocks), output, running);
            } catch (const std::exception& e) {
                panic(e.what());
            }
        });
    } catch (const std::system_error& e) {
        return encoder_spawn_error(e.code().value());
    }
}

// When the parent-process watchdog fires during a recording, the file is finished
// before the process ends: the watchdog clears `running` and waits for the recording
// to end. Exactly one of the two threads then ends the process: the watchdog if it
// was waiting, else the main thread with the recording's own result.
class WatchdogStop {
  public:
    explicit WatchdogStop(std::shared_ptr<std::atomic<bool>> running)
        : running_(std::move(running)) {}

    // Runs on the watchdog's thread just before it ends the process.
    void on_watchdog_exit() {
        std::unique_lock lock(mutex_);
        if (finished_) {
            lock.unlock();
            block_forever();  // the main thread is already ending the process
        }
        watchdog_waiting_ = true;
        running_->store(false);
        finished_cv_.wait_for(lock, kWatchdogStopLimit, [this] { return finished_; });
    }

    // Runs on the main thread when the recording has ended; does not return when the
    // watchdog is about to end the process.
    void recording_finished() {
        std::unique_lock lock(mutex_);
        finished_ = true;
        finished_cv_.notify_all();
        if (watchdog_waiting_) {
            lock.unlock();
            block_forever();
        }
    }

  private:
    std::shared_ptr<std::atomic<bool>> running_;
    std::mutex mutex_;
    std::condition_variable finished_cv_;
    bool finished_ = false;
    bool watchdog_waiting_ = false;
};

// Tells the watchdog on every way out of run_record that the recording has ended.
struct RecordingEnd {
    std::shared_ptr<WatchdogStop> stop;
    ~RecordingEnd() { stop->recording_finished(); }
};

}  // namespace

int block_stop_signals() {
    const sigset_t set = heeded_stop_signal_set();
    return ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::size_t consecutive_start_failures(const std::vector<CaptureAttempt>& history) {
    std::size_t count = 0;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (!std::holds_alternative<capture_attempt::StartFailed>(*it)) break;
        ++count;
    }
    return count;
}

Status check_device_name(std::string_view device) {
    if (size_t nul = device.find('\0'); nul != std::string_view::npos) {
        return Report("device ID contains null byte")
            .cause(fmt::format("nul byte found in provided data at position: {}", nul));
    }
    return {};
}

Status combine_record_errors(const std::optional<std::string>& capture_error, Status encoder) {
    if (!capture_error) return encoder;
    if (encoder) return Report(*capture_error);
    std::string chain;
    for (const std::string& message : encoder.error().chain) {
        if (!chain.empty()) chain += ": ";
        chain += message;
    }
    return Report(fmt::format("{} (encoder also failed: {})", *capture_error, chain));
}

Report encoder_spawn_error(int errnum) {
    return Report("Failed to spawn audio encoding thread").cause(system_error_text(errnum));
}

Report encoder_panic_error() {
    return Report("Audio encoding thread panicked");
}

Status run_record(const std::optional<std::filesystem::path>& output,
                  const std::optional<std::string>& device, const std::string& device_type) {
    // Shared with detached threads that may outlive this call.
    auto running = std::make_shared<std::atomic<bool>>(true);

    if (Status taken = take_stop_signals(running); !taken) return taken;
    auto watchdog_stop = std::make_shared<WatchdogStop>(running);
    set_exit_hook([watchdog_stop] { watchdog_stop->on_watchdog_exit(); });
    RecordingEnd recording_end{watchdog_stop};
    spawn_thread("", [running] { watch_stdin_eof(*running); }).detach();

    const bool system_audio = device_type == "system";
    PcmChannel channel = make_pcm_channel();

    if (device) {
        if (Status valid = check_device_name(*device); !valid) return valid;
    }
    const char* device_name = device ? device->c_str() : nullptr;

    std::vector<CaptureAttempt> history;
    std::optional<std::string> capture_error;
    std::optional<std::thread> encoder;
    std::optional<Status> encoder_result;

    while (running->load()) {
        const std::size_t attempt = history.size() + 1;
        auto context = std::make_unique<CaptureContext>(channel.sender, Clock::now());
        // After the context, so that the device's callbacks have ended before it goes.
        UniqueCapture capture(
            capture_start(device_name, system_audio ? 1 : 0, on_capture_samples, context.get()));
        if (!capture) {
            context.reset();
            history.emplace_back(capture_attempt::StartFailed{});
            if (consecutive_start_failures(history) >= MAX_CONSECUTIVE_START_FAILURES) {
                capture_error = fmt::format(
                    "Failed to start miniaudio recording after {} consecutive attempts. Check "
                    "if the audio device exists.",
                    MAX_CONSECUTIVE_START_FAILURES);
                break;
            }
            note("[miniaudio] Capture start failed; restarting (attempt {})...\n",
                 history.size() + 1);
            std::this_thread::sleep_for(RESTART_DELAY);
            continue;
        }

        const bool loopback = capture_is_loopback(capture.get()) != 0;
        if (!encoder) {
            Result<std::thread> spawned =
                spawn_encoder(std::move(channel.receiver), output, *running, encoder_result);
            if (!spawned) return std::move(spawned).error();
            encoder = std::move(*spawned);
        } else {
            note("[miniaudio] Capture restarted; recording resumed (attempt {}).\n", attempt);
        }

        std::optional<std::string> death;
        while (!death) {
            std::this_thread::sleep_for(POLL_INTERVAL);
            if (!running->load()) break;
            const std::uint64_t elapsed = whole_seconds_since(context->start);
            const std::uint64_t last = context->last_callback_secs.load(std::memory_order_relaxed);
            const std::uint64_t silent = elapsed > last ? elapsed - last : 0;
            if (!capture_is_alive(capture.get())) {
                death = "device stopped \u2014 lost, or the audio backend restarted";
            } else if (!loopback && silent >= SILENCE_LIMIT_SECS) {
                death = fmt::format("no audio callbacks for {}s", silent);
            }
        }
        if (!death) break;

        const std::uint64_t uptime = whole_seconds_since(context->start);
        history.emplace_back(capture_attempt::Died{uptime});
        // Closed before the pause, and before the context its callbacks used.
        capture.reset();
        context.reset();
        note("[miniaudio] Capture died ({}) after {}s; restarting (attempt {})...\n", *death,
             uptime, history.size() + 1);
        std::this_thread::sleep_for(RESTART_DELAY);
    }

    running->store(false);
    Status encoder_status;
    if (encoder) {
        try {
            encoder->join();
        } catch (const std::system_error& e) {
            panic(fmt::format("failed to join the audio encoding thread: {}",
                              system_error_text(e.code().value())));
        }
        encoder_status = encoder_result ? std::move(*encoder_result) : encoder_panic_error();
    }
    return combine_record_errors(capture_error, std::move(encoder_status));
}
