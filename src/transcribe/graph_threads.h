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
// takes part in every graph: the share of wall-clock time in which it had a CPU.
#pragma once

#include "base/cpu_availability.h"

enum class GraphKind { Encoder, Decoder };

// A measurement window shorter than this says little: the scheduler hands out the CPU in
// ticks of a few milliseconds.
inline constexpr double kGraphShareWindowSeconds = 0.025;
// Below this share of its wall-clock time on a CPU, the calling thread is beside busy
// processes; on a quiet machine it computes or waits in short spins nearly all the time.
inline constexpr double kBusyCpuShare = 0.8;

// The counts of one transcription call and what it has measured so far.
struct GraphThreads {
    int quiet = 1;         // every graph of a quiet machine
    int busy_encoder = 1;  // the encoder's beside busy processes
    bool busy = false;
    // The calling thread's clocks (seconds) when the current window began; none yet below 0.
    double window_wall = -1;
    double window_cpu = 0;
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

// The threads of the next graph of `kind`, given the calling thread's clocks now (seconds
// of wall-clock and of CPU time). Each window of at least kGraphShareWindowSeconds decides
// anew whether the machine is busy.
int next_graph_threads(GraphThreads& threads, GraphKind kind, double wall, double cpu);

// The calling thread's clocks, for next_graph_threads.
struct ThreadClocks {
    double wall = 0;
    double cpu = 0;
};
ThreadClocks read_thread_clocks();
