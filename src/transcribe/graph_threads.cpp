/*
 * Picks the thread count of each whisper.cpp graph from the calling thread's own clocks.
 * read_graph_threads fixes the counts once per call. Before each graph, read_thread_clocks takes
 * the clocks and next_graph_threads uses them, deciding busy anew each time a window of at least
 * kGraphShareWindowSeconds closes. The run delay is read from /proc only for the graphs that
 * decide.
 */
#include "transcribe/graph_threads.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/system_file.h"
#include "base/thread_probe.h"

namespace {

double clock_seconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    // Seconds plus nanoseconds as one double: 12 s and 500000000 ns give 12.5.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

unsigned busy_encoder_most(int quiet, const CpuAvailability& cpus) {
    // Example: quiet 4 with 16 usable CPUs gives min(16, 8) = 8. A quiet of 0 or below counts as
    // 1, so it gives at most 2.
    return std::min(usable_cpus(cpus), static_cast<unsigned>(2 * std::max(quiet, 1)));
}

GraphThreads graph_threads_for(int quiet, const CpuAvailability& cpus, unsigned startable) {
    GraphThreads threads;
    threads.quiet = std::max(quiet, 1);
    // Example: quiet 4, at most 8, but only 6 startable gives busy_encoder 6. With 2 startable it
    // stays at quiet, 4.
    const int most = static_cast<int>(std::min(busy_encoder_most(quiet, cpus), startable));
    threads.busy_encoder = std::max(threads.quiet, most);
    // This starts busy when lockstep_threads allows fewer than quiet. A call's first window only
    // opens, so this first guess holds until that window closes.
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

bool window_decides(const GraphThreads& threads, double wall) {
    return threads.window_wall < 0 || wall - threads.window_wall >= kGraphShareWindowSeconds;
}

int next_graph_threads(GraphThreads& threads, GraphKind kind, const ThreadClocks& now) {
    if (window_decides(threads, now.wall)) {
        if (threads.window_wall >= 0) {
            const double span = now.wall - threads.window_wall;
            // Example: a 0.05 s window with 0.03 s on a CPU gives 0.6, and 0.005 s of run delay
            // gives 0.1, so the machine is busy. An unknown delay counts as 1.0, which leaves the
            // CPU share to decide alone.
            const double cpu_share = (now.cpu - threads.window_cpu) / span;
            const bool delay_known = threads.window_run_delay >= 0 && now.run_delay >= 0;
            const double wait_share =
                delay_known ? (now.run_delay - threads.window_run_delay) / span : 1.0;
            threads.busy = cpu_share < kBusyCpuShare && wait_share >= kBusyRunDelayShare;
        }
        threads.window_wall = now.wall;
        threads.window_cpu = now.cpu;
        threads.window_run_delay = now.run_delay;
    }
    if (!threads.busy) return threads.quiet;
    return kind == GraphKind::Encoder ? threads.busy_encoder : 1;
}

ThreadClocks read_thread_clocks(const GraphThreads& threads) {
    ThreadClocks now{clock_seconds(CLOCK_MONOTONIC), clock_seconds(CLOCK_THREAD_CPUTIME_ID)};
    if (window_decides(threads, now.wall)) {
        // Only a deciding graph reads the file. Between windows the delay stays -1, and
        // next_graph_threads never looks at it then.
        now.run_delay =
            parse_run_delay(read_system_file("/proc/thread-self/schedstat")).value_or(-1);
    }
    return now;
}

std::optional<double> parse_run_delay(std::string_view schedstat) {
    const size_t space = schedstat.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    // The second field: "100 4500 3\n" gives 4500 ns, or 4.5e-6 s. An empty or non-numeric field
    // gives nullopt.
    std::string_view field = schedstat.substr(space + 1);
    field = field.substr(0, field.find_first_of(" \n"));
    uint64_t nanoseconds = 0;
    const char* last = field.data() + field.size();
    const auto [end, error] = std::from_chars(field.data(), last, nanoseconds);
    if (field.empty() || error != std::errc() || end != last) return std::nullopt;
    return static_cast<double>(nanoseconds) * 1e-9;
}
