/*
 * Pins down how frame_threads and lockstep_threads turn a CpuAvailability into a thread count
 * under a cap. It also checks the parsers for the cgroup quota, load-average and cgroup membership
 * texts, and that a live reading stays within bounds. As the case names show, the four figures are
 * online CPUs, CPUs allowed, the quota (0 for none) and the busy others.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/cpu_availability.h"

namespace {

TEST(CpuAvailability, FrameThreadsFollowTheFreeCpus) {
    // frame_threads keeps one free CPU for the caller. Quiet 4 gives 4 - 1 = 3, and 8 with 5 busy
    // gives 3 - 1 = 2. A 3.5 quota less the caller's CPU leaves 2 whole threads. Others spread
    // over all 8 load an affinity of 4 by 4 * 4 / 8 = 2, leaving 4 - 2 - 1 = 1. The result never
    // exceeds the cap and never falls below 1.
    struct Case {
        const char* what;
        CpuAvailability cpus;
        unsigned threads;
    } cases[] = {
        {"quiet 8 CPUs", {8, 8, 0, 0}, 4},
        {"quiet 2 CPUs: the caller and one more", {2, 2, 0, 0}, 1},
        {"quiet 3 CPUs", {3, 3, 0, 0}, 2},
        {"quiet 4 CPUs", {4, 4, 0, 0}, 3},
        {"8 CPUs, 3 busy", {8, 8, 0, 3}, 4},
        {"8 CPUs, 5 busy", {8, 8, 0, 5}, 2},
        {"8 CPUs, 6 busy", {8, 8, 0, 6}, 1},
        {"8 CPUs, 30 busy", {8, 8, 0, 30}, 1},
        {"affinity of 2 on a quiet machine", {8, 2, 0, 0}, 1},
        {"affinity of 4 on a quiet machine", {8, 4, 0, 0}, 3},
        {"affinity of 4, others spread over all 8", {8, 4, 0, 4}, 1},
        {"quota of 2 CPUs", {8, 8, 2.0, 0}, 1},
        {"quota of 3.5 CPUs", {8, 8, 3.5, 0}, 2},
        {"quota above the free CPUs", {8, 8, 16.0, 5}, 2},
        {"one CPU", {1, 1, 0, 0}, 1},
        {"nothing known", {0, 0, 0, 0}, 1},
        {"64 quiet CPUs", {64, 64, 0, 0}, 4},
    };
    for (const Case& c : cases) EXPECT_EQ(frame_threads(c.cpus, 4), c.threads) << c.what;
    // The cap applies as given, and a cap of 0 still yields one thread.
    EXPECT_EQ(frame_threads({64, 64, 0, 0}, 8), 8u);
    EXPECT_EQ(frame_threads({64, 64, 0, 0}, 0), 1u);
}

TEST(CpuAvailability, LockstepThreadsEachFindAFreeCpu) {
    // Lockstep threads take every free CPU, the caller's included. Quiet 3 gives 3, 8 with 5 busy
    // gives 3, and a 16 quota with 5 busy gives the 3 free ones.
    struct Case {
        const char* what;
        CpuAvailability cpus;
        unsigned threads;
    } cases[] = {
        {"quiet 8 CPUs", {8, 8, 0, 0}, 4},
        {"quiet 2 CPUs: the caller and one more", {2, 2, 0, 0}, 2},
        {"quiet 3 CPUs", {3, 3, 0, 0}, 3},
        {"8 CPUs, 4 busy", {8, 8, 0, 4}, 4},
        {"8 CPUs, 5 busy", {8, 8, 0, 5}, 3},
        {"8 CPUs, 6 busy", {8, 8, 0, 6}, 2},
        {"8 CPUs, 7 busy", {8, 8, 0, 7}, 1},
        {"8 CPUs, twice as many busy", {8, 8, 0, 16}, 1},
        {"affinity of 2 on a quiet machine", {8, 2, 0, 0}, 2},
        {"affinity of 4, others spread over all 8", {8, 4, 0, 4}, 2},
        {"quota of 2.5 CPUs", {8, 8, 2.5, 0}, 2},
        {"quota above the free CPUs", {8, 8, 16.0, 5}, 3},
        {"one CPU", {1, 1, 0, 0}, 1},
        {"nothing known", {0, 0, 0, 0}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(lockstep_threads(c.cpus, 4), c.threads) << c.what;
    EXPECT_EQ(lockstep_threads({64, 64, 0, 0}, 8), 8u);
    EXPECT_EQ(lockstep_threads({64, 64, 0, 0}, 0), 1u);
}

TEST(CpuAvailability, ParsesTheSystemsFiles) {
    // cpu.max holds quota and period, so 200000 / 100000 is 2 CPUs; "max" or a zero period means
    // no limit.
    EXPECT_EQ(parse_cpu_max("200000 100000\n"), 2.0);
    EXPECT_EQ(parse_cpu_max("150000 100000"), 1.5);
    EXPECT_EQ(parse_cpu_max("max 100000\n"), std::nullopt);
    EXPECT_EQ(parse_cpu_max(""), std::nullopt);
    EXPECT_EQ(parse_cpu_max("50000 0"), std::nullopt);

    EXPECT_EQ(parse_cfs_quota("400000\n", "100000\n"), 4.0);
    EXPECT_EQ(parse_cfs_quota("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(parse_cfs_quota("", ""), std::nullopt);

    // The running count is the number before the slash in the fourth field of a load-average line.
    EXPECT_EQ(parse_running("0.52 0.58 0.59 3/188 4123\n"), 3u);
    EXPECT_EQ(parse_running("31.66 20.11 10.93 34/313 26923"), 34u);
    EXPECT_EQ(parse_running("0.52 0.58"), std::nullopt);
    EXPECT_EQ(parse_running("a b c x/1 2"), std::nullopt);

    const std::string v2 = "0::/user.slice/session-3.scope\n";
    // A v2 line has hierarchy 0 and no controllers, so only the empty name selects it; v1 lines
    // match a name within their comma list.
    EXPECT_EQ(parse_cgroup_path(v2, ""), "/user.slice/session-3.scope");
    EXPECT_EQ(parse_cgroup_path(v2, "cpu"), std::nullopt);
    const std::string v1 =
        "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n";
    EXPECT_EQ(parse_cgroup_path(v1, "cpu"), "/docker/abc");
    EXPECT_EQ(parse_cgroup_path(v1, "cpuacct"), "/docker/abc");
    EXPECT_EQ(parse_cgroup_path(v1, ""), std::nullopt);
    EXPECT_EQ(parse_cgroup_path("", "cpu"), std::nullopt);
}

// The live figures are within their bounds, whatever the machine's state.
TEST(CpuAvailability, ReadsThisMachine) {
    const CpuAvailability cpus = read_cpu_availability();
    EXPECT_GE(cpus.online, 1u);
    EXPECT_GE(cpus.allowed, 1u);
    EXPECT_GE(cpus.limit, 0.0);
    EXPECT_GE(cpus.others, 0.0);
    const unsigned threads = frame_threads(cpus, 4);
    EXPECT_GE(threads, 1u);
    EXPECT_LE(threads, 4u);
    const unsigned lockstep = lockstep_threads(cpus, 4);
    EXPECT_GE(lockstep, 1u);
    EXPECT_LE(lockstep, 4u);
}

}  // namespace
