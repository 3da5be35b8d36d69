#include "base/process_signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "base/crash.h"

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

std::atomic<pid_t> g_taken_on{0};

void note_the_taker(int) {
    g_taken_on.store(::gettid());
}

// The signal is blocked on the calling thread while the other threads run; returns
// what went wrong, empty when the signal waited for the calling thread.
std::string stop_signal_taker_problems(int signum) {
    std::string problems;
    const std::string name = strsignal(signum);
    struct sigaction action {
    }, previous{};
    action.sa_handler = note_the_taker;
    ::sigemptyset(&action.sa_mask);
    if (::sigaction(signum, &action, &previous) != 0) return name + ": no handler\n";
    std::atomic<bool> done{false};
    std::thread thread = spawn_thread("", [&] {
        while (!done.load()) ::usleep(1000);
    });
    // Blocked here only after the thread started, which would have inherited it.
    sigset_t just_this, before;
    ::sigemptyset(&just_this);
    ::sigaddset(&just_this, signum);
    ::pthread_sigmask(SIG_BLOCK, &just_this, &before);
    g_taken_on.store(0);
    ::kill(::getpid(), signum);
    ::usleep(100 * 1000);
    if (g_taken_on.load() != 0) problems += name + ": taken by another thread\n";
    sigset_t pending;
    ::sigpending(&pending);
    if (::sigismember(&pending, signum) != 1) problems += name + ": not pending\n";
    done.store(true);
    thread.join();

    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);  // delivered before this returns
    if (g_taken_on.load() != ::gettid()) problems += name + ": not taken by this thread\n";
    ::sigaction(signum, &previous, nullptr);
    return problems;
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
        // Past an inherited file-size limit a write fails with EFBIG instead.
        {SIGXFSZ, {.ignored = false, .blocked = true}, {.ignored = true, .blocked = false}},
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

// A process-directed signal goes to the main thread unless that thread blocks it or is
// busy with another one; then any other thread may take it. The engine's own threads
// never do, so two stop signals cannot be handled at once on two threads. Checked in a
// child of its own, whose one thread is the caller: threads that earlier tests left in
// this process (a transcription's OpenMP workers) would take the signal.
TEST(ProcessSignals, EngineThreadsLeaveStopSignalsToTheMainThread) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::string problems;
        for (int signum : kStopSignals) problems += stop_signal_taker_problems(signum);
        const bool written = ::write(fds[1], problems.data(), problems.size()) ==
                             static_cast<ssize_t>(problems.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    std::string problems;
    char buf[256];
    for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;) problems.append(buf, got);
    ::close(fds[0]);
    int status = -1;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(problems, "");
}

// A mode that waits for the stop signals leaves out the ones the parent set to be
// ignored: blocked, an ignored signal is queued, and sigwait would take it.
namespace {

// heeded_stop_signal_set() while `signum` has `handler` as its disposition.
sigset_t heeded_with(int signum, void (*handler)(int)) {
    struct sigaction action {
    }, previous{};
    action.sa_handler = handler;
    ::sigemptyset(&action.sa_mask);
    EXPECT_EQ(::sigaction(signum, &action, &previous), 0);
    const sigset_t heeded = heeded_stop_signal_set();
    ::sigaction(signum, &previous, nullptr);
    return heeded;
}

}  // namespace

TEST(ProcessSignals, HeededStopSignalsLeaveOutTheIgnoredOnes) {
    for (int ignored : kStopSignals) {
        const sigset_t heeded = heeded_with(ignored, SIG_IGN);
        for (int signum : kStopSignals) {
            EXPECT_EQ(::sigismember(&heeded, signum), signum == ignored ? 0 : 1)
                << strsignal(signum) << " with " << strsignal(ignored) << " ignored";
        }
    }
    // A handled signal is heeded like one with its default action.
    const sigset_t heeded = heeded_with(SIGTERM, note_the_taker);
    for (int signum : kStopSignals) EXPECT_EQ(::sigismember(&heeded, signum), 1);
    EXPECT_EQ(::sigismember(&heeded, SIGUSR1), 0);
}
