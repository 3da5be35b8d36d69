// The recorder's PcmFrames on their way to standard output, written without ever
// waiting for the reader: the file, the stop and the capture never depend on how fast
// the parent takes the stream. What the descriptor does not take at once waits in a
// queue bounded by an amount of audio; beyond it the oldest waiting frames are dropped.
// The descriptor's own flags are left alone (the parent shares its file description).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

class FrameOutbox {
  public:
    using Clock = std::chrono::steady_clock;

    // `limit_samples`: the most audio that may wait for the descriptor.
    FrameOutbox(int fd, std::size_t limit_samples);

    // Queues one frame of `samples` samples and writes what the descriptor takes now.
    // False once the descriptor is broken (the line saying so is printed once).
    bool push(std::string frame, std::size_t samples);

    // Writes waiting bytes while the descriptor takes them, waiting for it to become
    // writable until `deadline` (now: not at all). False once it is broken.
    bool write_until(Clock::time_point deadline);

    // At the end of the recording: writes until `deadline`, then drops what is left,
    // with a line saying how much.
    void finish(Clock::time_point deadline);

    bool broken() const { return broken_; }
    std::size_t queued_frames() const { return queue_.size(); }
    std::size_t queued_samples() const { return queued_samples_; }

  private:
    struct Frame {
        std::string bytes;
        std::size_t samples;
    };

    void drop_oldest();
    bool fail();

    int fd_;
    std::size_t limit_samples_;
    std::deque<Frame> queue_;
    std::size_t written_ = 0;  // bytes of the front frame already written
    std::size_t queued_samples_ = 0;
    // Frames dropped since the queue was last empty; told when it empties again.
    std::size_t dropped_frames_ = 0;
    std::size_t dropped_samples_ = 0;
    bool broken_ = false;
};
