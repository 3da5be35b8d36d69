// Thread counts of whisper.cpp's graphs when the engine chooses them (no --threads):
// whisper.cpp's default for every graph on a quiet machine; beside busy processes, more
// threads for the encoder and one for the decoder.
//
// ggml's threads meet after every graph node, and beside busy processes each of them
// loses its CPU for milliseconds at a time. The encoder's nodes are large matrix products
// that the threads take in small chunks: the others wait only for the chunk that lost its
// CPU, so the encoder behaves like independent work and more threads win it a larger share
// of a busy machine. The decoder's nodes take microseconds: every node waits for the
// thread that lost its CPU, and one thread alone decodes several times faster than four.
//
// Whether the machine is busy is measured on the thread that calls whisper.cpp, which
// takes part in every graph: the share of wall-clock time in which it had a CPU, and the
// share in which it was ready to run but waited for one. A thread that sleeps in ggml's
// barriers (every OpenMP wait ends in a sleep when GOMP_SPINCOUNT is 0) loses CPU time
// without waiting for a CPU: that machine is quiet, and its threads wake at once.
#pragma once

#include <optional>
#include <string_view>

#include "base/cpu_availability.h"

enum class GraphKind { Encoder, Decoder };

// A measurement window shorter than this says little: the scheduler hands out the CPU in
// ticks of a few milliseconds.
inline constexpr double kGraphShareWindowSeconds = 0.025;
// Below this share of its wall-clock time on a CPU, the calling thread is beside busy
// processes; on a quiet machine it computes or waits in short spins nearly all the time.
inline constexpr double kBusyCpuShare = 0.8;
// ... provided that it waited for a CPU for at least this share of the time. Where the
// threads only slept, the wait after each wake-up is some microseconds in a window of
// milliseconds, a thousandth of it; beside bursts at a higher priority it is a tenth.
inline constexpr double kBusyRunDelayShare = 0.03;

// The counts of one transcription call and what it has measured so far.
struct GraphThreads {
    int quiet = 1;         // every graph of a quiet machine
    int busy_encoder = 1;  // the encoder's beside busy processes
    bool busy = false;
    // The calling thread's clocks (seconds) when the current window began; none yet below 0.
    double window_wall = -1;
    double window_cpu = 0;
    double window_run_delay = -1;  // below 0: the system did not say
};

// The most threads the encoder of a busy machine takes for a call whose default is
// `quiet`: the CPUs the process may use, at most twice `quiet`.
unsigned busy_encoder_most(int quiet, const CpuAvailability& cpus);

// The counts for a call whose default is `quiet`: beside busy processes the encoder takes
// busy_encoder_most threads, no more than `startable` can start, but never fewer than
// `quiet`. Busy from the first graph on when `cpus` shows fewer free CPUs than `quiet`.
GraphThreads graph_threads_for(int quiet, const CpuAvailability& cpus, unsigned startable);

// graph_threads_for with the system's present figures and the threads that can start now.
GraphThreads read_graph_threads(int quiet);

// The calling thread's clocks in seconds: wall-clock (monotonic), on a CPU, and waiting
// for one while ready to run (below 0 where the system does not say).
struct ThreadClocks {
    double wall = 0;
    double cpu = 0;
    double run_delay = -1;
};

// Whether a graph at `wall` opens a call's first window or ends the current one: the
// graphs whose clocks decide.
bool window_decides(const GraphThreads& threads, double wall);

// The threads of the next graph of `kind`, given the calling thread's clocks now. Each
// window of at least kGraphShareWindowSeconds decides anew whether the machine is busy:
// by the CPU share alone where the run delay is not known at both of its ends.
int next_graph_threads(GraphThreads& threads, GraphKind kind, const ThreadClocks& now);

// The calling thread's clocks, for the next graph of `threads`. The run delay, a file to
// read, is read only where the window decides; between, it is left unknown.
ThreadClocks read_thread_clocks(const GraphThreads& threads);

// The run delay in seconds of a /proc/.../schedstat text ("RUNTIME_NS RUN_DELAY_NS
// TIMESLICES").
std::optional<double> parse_run_delay(std::string_view schedstat);
