#include "base/process_signals.h"

#include <pthread.h>

sigset_t stop_signal_set() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int signum : kStopSignals) ::sigaddset(&set, signum);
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
