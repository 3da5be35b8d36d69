// Standard error, which a parent may pipe and never read (many read it only after the
// child has ended). Nothing the engine or a library writes there may then hold the
// engine up: a write that finds no room waits at most 100 ms, then it is dropped, and
// later writes are dropped at once until the reader takes bytes again. The count of
// dropped lines is reported once the reader takes bytes again, or at the end.
//
// Descriptor 2 itself stays blocking: its open file description is the parent's, and
// often a terminal's. The engine writes through a description of its own instead, and
// libraries, which write to descriptor 2 directly, write into a pipe that a relay
// thread empties into it. Bytes keep their order: each of the engine's writes first
// passes on what the libraries have written before it.
#pragma once

#include <chrono>
#include <string_view>

// How long one write waits for a reader that does not take its bytes.
inline constexpr std::chrono::milliseconds kStandardErrorWait{100};

// Where lines go and what became of the last ones. Plain data, so that a test can
// point one at a pipe of its own; the process has one for standard error.
struct LineSink {
    enum class Kind {
        Blocking,     // a shared description: poll for room, then write what fits
        NonBlocking,  // a description of the sink's own with O_NONBLOCK
        Socket,       // a socket, written with MSG_DONTWAIT
    };
    int fd = -1;
    Kind kind = Kind::Blocking;
    bool stalled = false;    // the last write found no room in time
    bool line_open = false;  // the last byte that arrived was not a newline
    unsigned long long dropped_lines = 0;
};

// Writes `bytes` to the sink: waits up to `wait` for room, then drops the rest; a
// stalled sink drops at once while it has no room. When room comes back, a line that
// was cut is ended and the dropped lines are counted in one line first. Returns 0 (also
// for dropped bytes), or the errno of a failed write (EPIPE once the reader has gone).
int sink_write(LineSink& sink, std::string_view bytes,
               std::chrono::milliseconds wait = kStandardErrorWait);

// Writes the count of dropped lines, "[tarvikd] Dropped {} lines that standard error
// did not take." ("1 line" for one), when the sink takes it now; it waits for nothing.
void sink_report_dropped(LineSink& sink);

// When descriptor 2 is a pipe or a socket that standard output does not share, opens
// the engine's own description of it and puts the relay in front of descriptor 2. Call
// once at start-up, before any other thread starts. Where any of it cannot be had, the
// writes go to descriptor 2 as before, with the same bound on their wait.
void install_stderr_relay();

// The engine's writes to standard error (direct output, log lines, reports), through
// the process's sink; remembers whether the text left its line open, as a progress
// update does ("\rTranscribing: 40%" waits for the next update or the newline that
// ends it). Returns as sink_write does.
int write_stderr(std::string_view bytes);

// "\n" while the last text written through write_stderr left its line open, else "".
// A report printed after a progress update starts with it, so that it begins on a
// line of its own and the update stays as it was.
std::string_view open_line_break();

// Passes on what the libraries have written so far and reports the dropped lines; it
// waits for room as a write does. Runs at exit; ways out of the process that skip exit
// handlers call it first.
void finish_stderr();
