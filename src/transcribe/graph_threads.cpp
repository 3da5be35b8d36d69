#include "transcribe/graph_threads.h"

#include <time.h>

#include <algorithm>

namespace {

double clock_seconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

GraphThreads graph_threads_for(int quiet, const CpuAvailability& cpus, unsigned startable) {
    GraphThreads threads;
    threads.quiet = std::max(quiet, 1);
    const int most = static_cast<int>(
        std::min({usable_cpus(cpus), startable, static_cast<unsigned>(2 * threads.quiet)}));
    threads.busy_encoder = std::max(threads.quiet, most);
    threads.busy = lockstep_threads(cpus, static_cast<unsigned>(threads.quiet)) <
                   static_cast<unsigned>(threads.quiet);
    return threads;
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
