#include "base/process_signals.h"

#include <pthread.h>

void settle_inherited_signals() {
    struct sigaction action {};
    ::sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &action, nullptr);
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);

    sigset_t relied_on;
    ::sigemptyset(&relied_on);
    for (int signum : kStopSignals) ::sigaddset(&relied_on, signum);
    ::sigaddset(&relied_on, SIGCHLD);
    ::sigaddset(&relied_on, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &relied_on, nullptr);
}
