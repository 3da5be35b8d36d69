// Watchdogs that keep the engine from outliving the product that started it: one
// ends the process when standard input reaches its end, the other when the parent
// process found at start has gone. Both end the process with status 0 from their
// own detached thread. Neither waits for the main thread, except that the stdin
// watchdog lets the server answer the input it holds (see input_hold.h).
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "base/input_hold.h"
#include "main/args.h"

struct WatchdogSet {
    bool stdin_watchdog = false;
    bool parent_pid_watchdog = false;
};

// Both in server mode unless the subcommand is `record`; only the parent watchdog
// for `record` (the recorder watches standard input itself); none otherwise.
WatchdogSet watchdogs_for(const Args& args);

// Starts the watchdogs that args ask for, each on its own detached, unnamed thread.
void spawn_watchdogs(const Args& args);

// Thread bodies; they return only when the watchdog disables itself.
void stdin_watchdog();
void parent_pid_watchdog();

// Blocks until the input on fd has ended: its writers are gone, nothing is left unread
// and its reader holds nothing it has not answered; the hold is then closed. It never
// reads, so whoever reads fd gets every byte. /dev/null and an exhausted regular file
// have ended at once; other files and devices without hang-up never end.
void wait_for_end_of_input(int fd, InputHold& hold);

// The process table as /proc shows it: every process id, ascending; absent when /proc
// cannot be read (for one, when every descriptor the process may have is in use).
std::optional<std::vector<pid_t>> read_process_table();
// Whether a table read again shows the parent gone. A table that could not be read
// says nothing about the parent: the next cycle reads it again.
bool parent_gone(const std::optional<std::vector<pid_t>>& table, pid_t parent);
// The parent of a process; absent when it has none or cannot be read.
std::optional<pid_t> read_parent_pid(pid_t pid);
