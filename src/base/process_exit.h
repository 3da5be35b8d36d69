// Who ends the process. The entry point, a watchdog, a fatal library abort and a stop
// signal's handler may all be ending the process at once: the first to claim the exit
// decides the status, and the others wait for the end without touching anything.
#pragma once

#include <functional>

// True for the first caller only.
bool claim_process_exit();

// A mode that must finish what it writes before a watchdog ends the process (the
// recorder's file) sets this hook; the watchdog runs it before it claims the exit.
// Replaces any earlier hook.
void set_exit_hook(std::function<void()> hook);
void run_exit_hook();

// Sleeps until the process ends; for threads that lost the claim or have nothing
// left to do. Async-signal-safe.
[[noreturn]] void block_forever();
