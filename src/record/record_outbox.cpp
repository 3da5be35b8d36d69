/*
 * Carries frames to a descriptor so that a slow reader never holds up the caller for longer than a
 * deadline it chooses. push() appends a frame, trims the oldest waiting frames once more audio
 * waits than the limit, and then writes only what the descriptor takes at once. write_until()
 * polls for room and writes at most PIPE_BUF bytes at a time, keeping in written_ how far into the
 * front frame it got, so a frame cut short resumes where it stopped on the next call. finish()
 * gives a last deadline and then drops the rest, and fail() marks the descriptor broken for good.
 */
#include "record/record_outbox.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/console.h"
#include "base/fd_io.h"
#include "base/sample_rate.h"

FrameOutbox::FrameOutbox(int fd, std::size_t limit_samples)
    : fd_(fd), limit_samples_(limit_samples) {}

bool FrameOutbox::push(std::string frame, std::size_t samples) {
    if (broken_) return false;
    queue_.push_back({std::move(frame), samples});
    queued_samples_ += samples;
    while (queued_samples_ > limit_samples_ && queue_.size() > 1) drop_oldest();
    // A deadline of now means poll waits zero milliseconds, so push() writes only what is writable
    // at once.
    return write_until(Clock::now());
}

// The oldest frame not yet begun; a frame begun must be finished, or the stream
// would lose its framing.
void FrameOutbox::drop_oldest() {
    // The loop in push() keeps at least two frames, so when the front frame is partly written,
    // begin()+1 still names a frame.
    auto oldest = queue_.begin() + (written_ > 0 ? 1 : 0);
    // The counters are reset only when the queue empties, so a run of drops prints this warning
    // once.
    if (dropped_frames_ == 0) {
        note(
            "[record] WARN Standard output is not keeping up; dropping its oldest frames "
            "beyond {}s of audio.\n",
            samples_to_seconds(limit_samples_));
    }
    ++dropped_frames_;
    dropped_samples_ += oldest->samples;
    queued_samples_ -= oldest->samples;
    queue_.erase(oldest);
}

bool FrameOutbox::write_until(Clock::time_point deadline) {
    while (!broken_ && !queue_.empty()) {
        pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
        const int ready = ::poll(&p, 1, poll_timeout_until(deadline));
        if (ready < 0 && errno != EINTR) return fail();
        // Nothing is lost on a timeout: the queue and written_ keep their place for the next call.
        if (ready == 0) return true;  // not writable in time; the bytes wait
        if (ready < 0) continue;
        // Writable means room for one pipe buffer: a write of at most PIPE_BUF bytes
        // then completes at once. An error or hang-up shows in the write.
        Frame& front = queue_.front();
        // Each write is capped at PIPE_BUF, so it fits the room poll reported; a frame longer than
        // that takes several passes of the loop.
        const std::size_t chunk = std::min<std::size_t>(front.bytes.size() - written_, PIPE_BUF);
        const ssize_t n = ::write(fd_, front.bytes.data() + written_, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A descriptor inherited non-blocking can refuse what poll promised.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Retries roughly every 10 ms (poll with no descriptors as a sleep) until the
                // deadline, instead of spinning.
                if (Clock::now() >= deadline) return true;
                ::poll(nullptr, 0, std::min(10, poll_timeout_until(deadline)));
                continue;
            }
            return fail();
        }
        // A write that takes no bytes is treated like a broken pipe, not retried.
        if (n == 0) return fail();
        written_ += static_cast<std::size_t>(n);
        // The frame is counted as sent and popped only once its last byte is written.
        if (written_ < front.bytes.size()) continue;
        queued_samples_ -= front.samples;
        queue_.pop_front();
        written_ = 0;
        // Reports the drops once the backlog is gone and starts a fresh count for the next
        // backlog.
        if (queue_.empty() && dropped_frames_ > 0) {
            note("[record] Standard output caught up after dropping {} frames ({} samples).\n",
                 dropped_frames_, dropped_samples_);
            dropped_frames_ = dropped_samples_ = 0;
        }
    }
    return !broken_;
}

void FrameOutbox::finish(Clock::time_point deadline) {
    write_until(deadline);
    // A broken descriptor has already been reported and its queue cleared, so there is nothing
    // left to count.
    if (broken_ || queue_.empty()) return;
    note("[record] Dropped {} frames ({} samples) that standard output did not take.\n",
         dropped_frames_ + queue_.size(), dropped_samples_ + queued_samples_);
    queue_.clear();
    queued_samples_ = written_ = dropped_frames_ = dropped_samples_ = 0;
}

bool FrameOutbox::fail() {
    note("[record] Stdout pipe broken, stopping recording stream.\n");
    broken_ = true;
    // With broken_ set and the queue empty, every later push() and write_until() returns false at
    // once.
    queue_.clear();
    queued_samples_ = written_ = 0;
    return false;
}
