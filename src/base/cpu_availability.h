// How many CPUs a computation may keep busy without slowing itself down: what the process
// may run on (its affinity mask and cgroup CPU limit) less what other work keeps busy there.
#pragma once

#include <optional>
#include <string_view>

// What the system says, read once when a load starts.
struct CpuAvailability {
    unsigned online = 1;   // CPUs of the machine
    unsigned allowed = 1;  // CPUs in the process's affinity mask
    double limit = 0;      // CPUs' worth of time the cgroup quota grants; 0: no quota
    double others = 0;     // tasks runnable on the machine besides the caller
};

// FLAC frame threads for a decode on the calling thread: 1 (decode on the caller alone)
// unless at least two threads find a free CPU each beside the caller, which hands them
// the packets and mixes down what they decode; at most `most`. Other tasks are taken to
// be spread over the machine's CPUs evenly.
unsigned frame_threads(const CpuAvailability& cpus, unsigned most);

// Threads for a computation whose threads wait for each other after every step (ggml's
// graphs): as many as find a free CPU each, the caller's thread among them, so that none
// of them waits for one that has no CPU; at least 1, at most `most`.
unsigned lockstep_threads(const CpuAvailability& cpus, unsigned most);

// The CPUs the process may keep busy at once: its affinity mask, within the cgroup quota
// (whole CPUs of it); at least 1.
unsigned usable_cpus(const CpuAvailability& cpus);

// The system's present figures (affinity, cgroup v2 cpu.max or v1 CFS quota, the run
// queue of /proc/loadavg).
CpuAvailability read_cpu_availability();

// Parsers of the files read_cpu_availability reads, given their contents.
// cgroup v2 cpu.max ("QUOTA PERIOD" or "max PERIOD"): CPUs granted, or nothing.
std::optional<double> parse_cpu_max(std::string_view text);
// cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us (-1: no quota): CPUs granted.
std::optional<double> parse_cfs_quota(std::string_view quota, std::string_view period);
// /proc/loadavg: its fourth field's running count ("3/188"), the reader included.
std::optional<unsigned> parse_running(std::string_view loadavg);
// /proc/self/cgroup: the path of the v2 group ("0::PATH"), or of the v1 hierarchy that
// holds `controller` ("N:a,controller,b:PATH").
std::optional<std::string_view> parse_cgroup_path(std::string_view text,
                                                  std::string_view controller);
