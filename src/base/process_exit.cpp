#include "base/process_exit.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

// Any thread may claim; lock-free, so a signal handler may claim too.
std::atomic<bool> g_exit_claimed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Set by a mode on the main thread, run by the parent watchdog.
std::mutex g_hook_mutex;
std::function<void()> g_exit_hook;

}  // namespace

bool claim_process_exit() {
    return !g_exit_claimed.exchange(true);
}

void set_exit_hook(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_exit_hook = std::move(hook);
}

void run_exit_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_exit_hook;
    }
    if (hook) hook();
}

void block_forever() {
    for (;;) ::pause();
}
