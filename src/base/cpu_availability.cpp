/*
 * Gathers the affinity mask, the cgroup CPU quota and the current run queue into a
 * CpuAvailability, then derives thread counts from it. free_cpus charges the allowed CPUs with
 * their even share of the other tasks and caps the result by the quota. frame_threads keeps one
 * CPU for the caller, lockstep_threads counts the caller among its threads, and usable_cpus
 * ignores load. The parsers take file contents rather than paths.
 */
#include "base/cpu_availability.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "base/system_file.h"

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
}

template <class T>
std::optional<T> number(std::string_view s) {
    T value{};
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole text must be the number: "100\n" fails, which is why callers trim first.
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// The lowest limit on the way from the group up to the root: a parent's quota binds its
// children too.
template <class Limit>
double lowest_limit(const std::string& root, std::string_view path, Limit limit_at) {
    double lowest = 0;
    std::string dir = root + std::string(path);
    for (;;) {
        while (dir.size() > root.size() && dir.back() == '/') dir.pop_back();
        // A lowest of 0 means no limit has been found yet. For a group granting 2.0 under a parent
        // granting 0.5, the result is 0.5.
        if (std::optional<double> cpus = limit_at(dir); cpus && (lowest == 0 || *cpus < lowest)) {
            lowest = *cpus;
        }
        if (dir.size() <= root.size()) return lowest;
        // Cuts at the last slash, but never into the root: "/sys/fs/cgroup/a/b" becomes ".../a"
        // and then the root, which is checked once more before returning.
        dir.erase(std::max(dir.rfind('/'), root.size()));
    }
}

double cgroup_limit() {
    const std::string groups = read_system_file("/proc/self/cgroup");
    // The v2 unified entry "0::PATH" is preferred; the v1 cpu hierarchy is tried only without one.
    if (std::optional<std::string_view> path = parse_cgroup_path(groups, "")) {
        return lowest_limit("/sys/fs/cgroup", *path, [](const std::string& dir) {
            return parse_cpu_max(read_system_file(dir + "/cpu.max"));
        });
    }
    if (std::optional<std::string_view> path = parse_cgroup_path(groups, "cpu")) {
        // The first mount point that exists is used; with neither present, the result is 0,
        // meaning no quota.
        for (const char* root : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
            if (::access(root, F_OK) != 0) continue;
            return lowest_limit(root, *path, [](const std::string& dir) {
                return parse_cfs_quota(read_system_file(dir + "/cpu.cfs_quota_us"),
                                       read_system_file(dir + "/cpu.cfs_period_us"));
            });
        }
    }
    return 0;
}

// CPUs free for the caller, its own included. Other tasks are taken to be spread over
// the machine's CPUs evenly.
double free_cpus(const CpuAvailability& cpus) {
    const double allowed = std::max(cpus.allowed, 1u);
    const double online = std::max<double>(cpus.online, allowed);
    // With 4 allowed, 8 online and 2 others, free is 4 - 2*4/8 = 3. Raising online to at least
    // allowed keeps the share at or below 1, and negative others count as 0.
    double free = allowed - std::max(cpus.others, 0.0) * allowed / online;
    // A quota of 1.5 CPUs caps that 3 to 1.5.
    if (cpus.limit > 0) free = std::min(free, cpus.limit);
    return free;
}

}  // namespace

unsigned frame_threads(const CpuAvailability& cpus, unsigned most) {
    const double free = free_cpus(cpus);
    // Frame threads wait for each other in order: one without a CPU of its own stalls
    // them all, which costs more than the threads gain. So each needs a free CPU, and
    // the caller keeps one.
    const double spare = std::floor(free - 1);
    // A free of 3.0 gives spare 2 and so 2 threads; a free of 2.9 gives spare 1 and so a single
    // thread.
    if (spare < 2) return 1;
    // A most of 0 is taken as 1.
    return static_cast<unsigned>(std::min<double>(spare, std::max(most, 1u)));
}

unsigned lockstep_threads(const CpuAvailability& cpus, unsigned most) {
    // Here the caller is one of the threads, so a free of 3.0 allows 3.
    const double free = std::floor(free_cpus(cpus));
    if (free < 2) return 1;
    return static_cast<unsigned>(std::min<double>(free, std::max(most, 1u)));
}

unsigned usable_cpus(const CpuAvailability& cpus) {
    double usable = std::max(cpus.allowed, 1u);
    // A quota of 0.5 still yields 1 CPU; a quota of 2.5 with 4 allowed yields 2.
    if (cpus.limit > 0) usable = std::min(usable, std::max(std::floor(cpus.limit), 1.0));
    return static_cast<unsigned>(usable);
}

CpuAvailability read_cpu_availability() {
    CpuAvailability cpus;
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpus.online = online > 0 ? static_cast<unsigned>(online) : 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    // If the affinity cannot be read, every online CPU is taken as allowed.
    cpus.allowed = ::sched_getaffinity(0, sizeof set, &set) == 0
                       ? static_cast<unsigned>(std::max(CPU_COUNT(&set), 1))
                       : cpus.online;
    cpus.limit = cgroup_limit();
    // The run queue now, not a minute's average: the fewest of a few looks, so that a
    // task that just woke does not count as load, and the reader itself does not either.
    std::optional<unsigned> fewest;
    for (int look = 0; look < 3; ++look) {
        // Looks are 1 ms apart, so a briefly woken task can drop out of the fewest count.
        if (look > 0) ::usleep(1000);
        std::optional<unsigned> running = parse_running(read_system_file("/proc/loadavg"));
        if (running && (!fewest || *running < *fewest)) fewest = running;
    }
    // The reader is itself running while it reads /proc/loadavg, so one is subtracted. An unread
    // or zero count gives 0.
    cpus.others = fewest && *fewest > 0 ? *fewest - 1 : 0;
    return cpus;
}

std::optional<double> parse_cpu_max(std::string_view text) {
    text = trimmed(text);
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view quota = text.substr(0, space);
    const std::optional<double> period = number<double>(text.substr(space + 1));
    // "max 100000" gives no quota; "150000 100000" gives 1.5 CPUs.
    if (quota == "max" || !period || *period <= 0) return std::nullopt;
    const std::optional<double> granted = number<double>(quota);
    if (!granted || *granted <= 0) return std::nullopt;
    return *granted / *period;
}

std::optional<double> parse_cfs_quota(std::string_view quota, std::string_view period) {
    const std::optional<double> q = number<double>(trimmed(quota));
    const std::optional<double> p = number<double>(trimmed(period));
    // The v1 "-1" for no quota fails the sign check and gives nothing.
    if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
    return *q / *p;
}

std::optional<unsigned> parse_running(std::string_view loadavg) {
    // "0.52 0.58 0.59 3/188 4123": the fourth field is running/total.
    size_t at = 0;
    // Steps past three single spaces: in "0.52 0.58 0.59 3/188 4123" this lands on "3", which
    // parses to 3.
    for (int field = 0; field < 3; ++field) {
        at = loadavg.find(' ', at);
        if (at == std::string_view::npos) return std::nullopt;
        ++at;
    }
    const size_t slash = loadavg.find('/', at);
    if (slash == std::string_view::npos) return std::nullopt;
    return number<unsigned>(loadavg.substr(at, slash - at));
}

std::optional<std::string_view> parse_cgroup_path(std::string_view text,
                                                  std::string_view controller) {
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline is still examined.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const size_t first = line.find(':');
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        // Lines with fewer than two colons are skipped. The path is everything after the second
        // colon, so it may itself contain colons.
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (controller.empty()) {
            // An empty controller asks for the v2 entry: id "0" with an empty controller list.
            if (id == "0" && controllers.empty()) return path;
            continue;
        }
        for (std::string_view rest = controllers; !rest.empty();) {
            const size_t comma = rest.find(',');
            // Items match whole: "cpu,cpuacct" matches "cpu", but "cpuset" does not.
            if (rest.substr(0, comma) == controller) return path;
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    return std::nullopt;
}
