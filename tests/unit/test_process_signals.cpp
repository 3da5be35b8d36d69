#include "base/process_signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

struct SignalState {
    bool ignored = false;
    bool blocked = false;
    bool operator==(const SignalState&) const = default;
};

// In a child of its own, so that this process keeps its signal state: the signal is
// left as a parent would leave it across exec, settled, and its state read back.
SignalState settle_in_child(int signum, SignalState from_parent) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(signum, from_parent.ignored ? SIG_IGN : SIG_DFL);
        sigset_t mask;
        ::sigemptyset(&mask);
        if (from_parent.blocked) ::sigaddset(&mask, signum);
        ::sigprocmask(SIG_SETMASK, &mask, nullptr);

        settle_inherited_signals();

        struct sigaction action {};
        ::sigaction(signum, nullptr, &action);
        ::sigprocmask(SIG_SETMASK, nullptr, &mask);
        const SignalState state{action.sa_handler == SIG_IGN, ::sigismember(&mask, signum) == 1};
        ::_exit(::write(fds[1], &state, sizeof state) == sizeof state ? 0 : 1);
    }
    ::close(fds[1]);
    SignalState state;
    EXPECT_EQ(::read(fds[0], &state, sizeof state), static_cast<ssize_t>(sizeof state));
    ::close(fds[0]);
    int status = -1;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    return state;
}

}  // namespace

TEST(ProcessSignals, SettlesWhatTheParentLeft) {
    struct Case {
        int signum;
        SignalState from_parent;
        SignalState settled;
    } cases[] = {
        // An ignored SIGCHLD would have the kernel reap every child unasked.
        {SIGCHLD, {.ignored = true, .blocked = true}, {.ignored = false, .blocked = false}},
        {SIGCHLD, {.ignored = false, .blocked = false}, {.ignored = false, .blocked = false}},
        {SIGPIPE, {.ignored = false, .blocked = true}, {.ignored = true, .blocked = false}},
        {SIGTERM, {.ignored = false, .blocked = true}, {.ignored = false, .blocked = false}},
        {SIGHUP, {.ignored = false, .blocked = true}, {.ignored = false, .blocked = false}},
        // Stop signals keep an ignored disposition, as a background job's do.
        {SIGINT, {.ignored = true, .blocked = true}, {.ignored = true, .blocked = false}},
        {SIGHUP, {.ignored = true, .blocked = false}, {.ignored = true, .blocked = false}},
        // Signals that no mode relies on are left as they came.
        {SIGUSR1, {.ignored = true, .blocked = true}, {.ignored = true, .blocked = true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(settle_in_child(c.signum, c.from_parent), c.settled)
            << strsignal(c.signum) << " ignored " << c.from_parent.ignored << " blocked "
            << c.from_parent.blocked;
    }
}
