#include "transcribe/graph_threads.h"

#include <time.h>

#include <algorithm>

#include "base/thread_probe.h"

namespace {

double clock_seconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

unsigned busy_encoder_most(int quiet, const CpuAvailability& cpus) {
    return std::min(usable_cpus(cpus), static_cast<unsigned>(2 * std::max(quiet, 1)));
}

GraphThreads graph_threads_for(int quiet, const CpuAvailability& cpus, unsigned startable) {
    GraphThreads threads;
    threads.quiet = std::max(quiet, 1);
    const int most = static_cast<int>(std::min(busy_encoder_most(quiet, cpus), startable));
    threads.busy_encoder = std::max(threads.quiet, most);
    threads.busy = lockstep_threads(cpus, static_cast<unsigned>(threads.quiet)) <
                   static_cast<unsigned>(threads.quiet);
    return threads;
}

// libgomp starts the encoder's threads and ends the process when it cannot: only as many
// as can start now.
GraphThreads read_graph_threads(int quiet) {
    const CpuAvailability cpus = read_cpu_availability();
    return graph_threads_for(quiet, cpus, probe_threads(busy_encoder_most(quiet, cpus)).threads);
}

int next_graph_threads(GraphThreads& threads, GraphKind kind, double wall, double cpu) {
    if (threads.window_wall < 0) {
        threads.window_wall = wall;
        threads.window_cpu = cpu;
    } else if (const double span = wall - threads.window_wall; span >= kGraphShareWindowSeconds) {
        threads.busy = (cpu - threads.window_cpu) / span < kBusyCpuShare;
        threads.window_wall = wall;
        threads.window_cpu = cpu;
    }
    if (!threads.busy) return threads.quiet;
    return kind == GraphKind::Encoder ? threads.busy_encoder : 1;
}

ThreadClocks read_thread_clocks() {
    return {clock_seconds(CLOCK_MONOTONIC), clock_seconds(CLOCK_THREAD_CPUTIME_ID)};
}
