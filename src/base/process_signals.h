// The signals the engine relies on, and the state of them that a process inherits: a
// parent's ignored dispositions and its signal mask survive fork and exec, whatever
// the engine expects of them.
#pragma once

#include <signal.h>

// The signals that stop the engine: each mode either leaves them their default action
// or takes them itself (the recorder, and the ffmpeg fallback for its cleanup).
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The signals the engine ignores whatever the parent left, because their default
// action ends the process without a word where the failed call can report instead:
// SIGPIPE (a write to a gone reader fails with EPIPE) and SIGXFSZ (a write past an
// inherited file-size limit, RLIMIT_FSIZE, fails with EFBIG). A child the engine
// starts gets their default actions back.
inline constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};

// kStopSignals as a set, for masks and sigwait.
sigset_t stop_signal_set();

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
