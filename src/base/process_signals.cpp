/*
 * Builds the stop-signal sets, puts inherited dispositions and the mask into the shape the modes
 * expect, and installs scoped stop handlers. settle_inherited_signals comes first.
 * StopSignalHandlers then takes only the signals still at their default, and its handler calls
 * ignore_other_stop_signals first and end_by_default_action last.
 */
#include "base/process_signals.h"

#include <pthread.h>

sigset_t stop_signal_set() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int signum : kStopSignals) ::sigaddset(&set, signum);
    return set;
}

sigset_t heeded_stop_signal_set() {
    sigset_t set = stop_signal_set();
    for (int signum : kStopSignals) {
        struct sigaction current {};
        // A signal counts as ignored only when its plain handler is SIG_IGN; an SA_SIGINFO action
        // is a handler, so that signal stays in the set.
        if (::sigaction(signum, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_IGN) {
            ::sigdelset(&set, signum);
        }
    }
    return set;
}

void settle_inherited_signals() {
    struct sigaction action {};
    ::sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &action, nullptr);
    action.sa_handler = SIG_IGN;
    for (int signum : kIgnoredSignals) ::sigaction(signum, &action, nullptr);

    sigset_t relied_on = stop_signal_set();
    ::sigaddset(&relied_on, SIGCHLD);
    for (int signum : kIgnoredSignals) ::sigaddset(&relied_on, signum);
    ::pthread_sigmask(SIG_UNBLOCK, &relied_on, nullptr);
}

StopSignalHandlers::StopSignalHandlers(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigemptyset(&action.sa_mask);
    for (int signum : kStopSignals) ::sigaddset(&action.sa_mask, signum);
    // SA_RESTART lets system calls interrupted by the handler resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
        struct sigaction current {};
        if (::sigaction(kStopSignals[i], nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
        // Records only the signals it actually installed, so the destructor restores exactly those
        // and leaves every other action alone.
        installed_[i] = ::sigaction(kStopSignals[i], &action, &previous_[i]) == 0;
    }
}

StopSignalHandlers::~StopSignalHandlers() {
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
        if (installed_[i]) ::sigaction(kStopSignals[i], &previous_[i], nullptr);
    }
}

void ignore_other_stop_signals(int signum) {
    struct sigaction action {};
    ::sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_IGN;
    for (int other : kStopSignals) {
        if (other != signum) ::sigaction(other, &action, nullptr);
    }
}

void end_by_default_action(int signum) {
    struct sigaction action {};
    ::sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    ::sigaction(signum, &action, nullptr);
    ::raise(signum);
}
