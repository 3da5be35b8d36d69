// The signals the engine relies on, and the state of them that a process inherits: a
// parent's ignored dispositions and its signal mask survive fork and exec, whatever
// the engine expects of them.
#pragma once

#include <signal.h>

#include <iterator>

// The signals that stop the engine: each mode either leaves them their default action
// or takes them itself (the recorder, and the ffmpeg fallback and the echo canceller's
// WAV writer for their cleanup).
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The signals the engine ignores whatever the parent left, because their default
// action ends the process without a word where the failed call can report instead:
// SIGPIPE (a write to a gone reader fails with EPIPE) and SIGXFSZ (a write past an
// inherited file-size limit, RLIMIT_FSIZE, fails with EFBIG). A child the engine
// starts gets their default actions back.
inline constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};

// kStopSignals as a set, for masks and sigwait.
sigset_t stop_signal_set();

// The stop signals whose disposition is not to be ignored: the set that a mode taking
// them with sigwait blocks and waits for. A blocked signal is queued even while it is
// ignored, and sigwait would take it; left unblocked, an ignored one is dropped.
sigset_t heeded_stop_signal_set();

// Puts the inherited signal state into the shape the modes rely on:
// - SIGCHLD gets its default action: ignored, it has the kernel reap children
//   unasked, and the wait for a child that has succeeded finds none;
// - kIgnoredSignals are ignored;
// - the stop signals, SIGCHLD and kIgnoredSignals are unblocked: a stop signal blocked by the
//   parent would otherwise stay pending for the whole run of a mode that stops by its
//   default action.
// A stop signal that the parent set to be ignored stays ignored, as shells expect of
// their background jobs. Call before any thread or child starts: they inherit the mask.
void settle_inherited_signals();

// For its lifetime, gives `handler` to each stop signal that still has its default
// action; a signal that the mode already handles or ignores keeps its own action: such a
// mode stops in its own way. The handler runs with all stop signals blocked. Used to
// clean up what the engine is making before a stop ends the process.
class StopSignalHandlers {
  public:
    explicit StopSignalHandlers(void (*handler)(int));
    ~StopSignalHandlers();
    StopSignalHandlers(const StopSignalHandlers&) = delete;
    StopSignalHandlers& operator=(const StopSignalHandlers&) = delete;

  private:
    bool installed_[std::size(kStopSignals)] = {};
    struct sigaction previous_[std::size(kStopSignals)]{};
};

// In such a handler, first: the first stop signal taken decides the status, so the others
// are ignored from then on (which drops them if they are pending already).
void ignore_other_stop_signals(int signum);

// In such a handler, last: gives `signum` its default action and raises it, so that it
// ends the process with its usual status as soon as the handler returns.
void end_by_default_action(int signum);
