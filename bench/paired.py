#!/usr/bin/python3
"""Paired measurements: the project beside its reference, in alternating order.

Every benchmark runs through here. A pair is one run of each side, taken back to back;
the side that goes first alternates from pair to pair, so drift of a busy machine and
order effects (warm caches, a neighbour's burst) fall on both sides alike. The figure is
the median of the per-pair ratios, with their range; for the ratio of n pairs the range
is itself a distribution-free interval of the median (98.4 % for 7 pairs). The load
average is printed beside every figure.

Two ways in:

  paired.py run [--pairs N] [--project NAME] [--reference NAME] [--different-values]
                [--show KEY]... [--lead KEY[=LABEL]] -- PROJECT_ARGV... --vs REFERENCE_ARGV...
      Runs each side as its own process, once per pair. A side prints one JSON object
      as the last line of its standard output: "seconds" (the timed part), "values" (a
      digest of what it produced) and any further numbers, whose medians are shown for
      the keys named with --show. Every run of a side must give the same "values", and
      both sides the same ones unless --different-values. With --lead, the project's
      KEY (its median with an interval) comes first and the process ratio second.

  paired.py pairs [--project NAME] [--reference NAME] [--unit ms]
                  [--difference KEY[=LABEL]]... -- DRIVER_ARGV...
      The driver takes the pairs itself (when both sides must share one process, as a
      server and its client do) and prints one JSON object per pair: "project" and
      "reference" (seconds), "first" (which side went first), "same" (whether both gave
      the same values) and further numbers (seconds); --difference KEY[=LABEL] shows the
      median of one with its interval. Lines that are not JSON objects pass through.

Scripts in Python call measure_pairs() with a callable per side instead; the
statistics are importable too: pair_ratios(), median_interval(), load_average().
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time


def load_average():
    one, five, fifteen = os.getloadavg()
    return f"{one:.2f} {five:.2f} {fifteen:.2f}"


class Busy:
    """CPU-bound processes beside a run: started on entry, always stopped on exit."""

    def __init__(self, count):
        self.count = count
        self.procs = []

    def start(self):
        for _ in range(self.count):
            self.procs.append(subprocess.Popen(["/usr/bin/python3", "-c", "while True: pass"],
                                               stdin=subprocess.DEVNULL))

    def __enter__(self):
        try:
            self.start()
            if self.procs:
                time.sleep(0.5)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()
        self.procs = []


# One bursty process: pinned to its CPU, it takes it for BURST seconds at a time and
# sleeps a random GAP around the mean between bursts, each CPU in its own phase.
BURST_WORK = """
import os, random, sys, time
cpu, burst, gap = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
os.sched_setaffinity(0, {cpu})
rng = random.Random(cpu)
time.sleep(rng.uniform(0, gap))
while True:
    end = time.perf_counter() + burst
    while time.perf_counter() < end:
        pass
    time.sleep(rng.uniform(0.5, 1.5) * gap)
"""


class Bursty(Busy):
    """Bursts beside a run, as a host that takes its virtual CPUs away does: on each CPU
    of this process's affinity one process at a higher priority (nice -10 against the
    run's 0) takes the CPU for a few milliseconds at a time, about a sixth of it in all.
    The run's thread on that CPU waits for the burst's end, as it waits for a stolen
    vCPU. Needs the right to raise a priority (root)."""

    def __init__(self, burst=0.004, gap=0.02):
        super().__init__(0)
        self.burst = burst
        self.gap = gap

    def start(self):
        for cpu in sorted(os.sched_getaffinity(0)):
            p = subprocess.Popen(["/usr/bin/python3", "-c", BURST_WORK, str(cpu),
                                  str(self.burst), str(self.gap)], stdin=subprocess.DEVNULL)
            self.procs.append(p)
            os.setpriority(os.PRIO_PROCESS, p.pid, -10)


def cpu_count():
    return len(os.sched_getaffinity(0))


def quietest_cpu(sample_seconds=0.5):
    """The CPU of this process's affinity that was idle the longest over a short sample."""
    def idle_times():
        times = {}
        with open("/proc/stat") as f:
            for line in f:
                name, *fields = line.split()
                if name.startswith("cpu") and name != "cpu":
                    # idle and iowait
                    times[int(name[3:])] = int(fields[3]) + int(fields[4])
        return times

    allowed = os.sched_getaffinity(0)
    before = idle_times()
    time.sleep(sample_seconds)
    after = idle_times()
    return max(sorted(allowed), key=lambda cpu: after.get(cpu, 0) - before.get(cpu, 0))


def median_interval(values, confidence=0.95):
    """The median and a distribution-free interval for it from the order statistics: the
    k-th smallest and k-th largest values, with k the largest rank whose binomial tail
    stays within (1 - confidence) / 2. Returns (median, low, high, achieved confidence);
    with too few values for the confidence the interval is the whole range."""
    xs = sorted(values)
    n = len(xs)
    if n == 0:
        raise ValueError("no values")
    tail = (1.0 - confidence) / 2.0
    k = 0  # ranks 1..k below the interval (0: none)
    cumulative = 0.0
    for i in range(n // 2):
        cumulative += math.comb(n, i) / 2**n
        if cumulative > tail:
            break
        k = i + 1
    k = max(k, 1)
    excluded = sum(math.comb(n, i) for i in range(k)) / 2**n
    return statistics.median(xs), xs[k - 1], xs[n - k], 1.0 - 2.0 * excluded


def pair_ratios(project, reference):
    return [p / r for p, r in zip(project, reference)]


def ratio_line(name, ratios):
    med = statistics.median(ratios)
    return (f"{name}: {med:.3f} ({min(ratios):.3f}-{max(ratios):.3f}), median (min-max) of "
            f"{len(ratios)} pair ratios")


def run_side(argv):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.stdout.write(done.stdout)
        sys.exit(f"{argv[0]} ended with status {done.returncode}")
    lines = [line for line in done.stdout.splitlines() if line.strip()]
    try:
        measured = json.loads(lines[-1])
        float(measured["seconds"])
    except (IndexError, ValueError, KeyError, TypeError):
        sys.stdout.write(done.stdout)
        sys.exit(f"{argv[0]} printed no measurement line")
    return measured


def measure_pairs(project, reference, pairs, show=(), different_values=False, lead=None):
    """Runs the two sides in `pairs` pairs of alternating order and prints the figures.
    A side is (name, callable); the callable returns what a side's process prints (see
    the module's text). With `lead` (KEY or KEY=LABEL), the project's KEY leads the
    figures and the process ratio follows as the secondary one. Returns True when the
    values agree as they should."""
    sides = [("project", *project), ("reference", *reference)]
    names = {key: name for key, name, _ in sides}
    print(f"{pairs} pairs in alternating order; load average {load_average()} at the start",
          flush=True)
    runs = {"project": [], "reference": []}
    for i in range(pairs):
        order = sides if i % 2 == 0 else sides[::-1]
        got = {}
        for key, _, measure in order:
            got[key] = measure()
            runs[key].append(got[key])
        print(f"  pair {i + 1} ({order[0][1]} first): {names['project']} "
              f"{got['project']['seconds']:.4f} s, {names['reference']} "
              f"{got['reference']['seconds']:.4f} s, ratio "
              f"{got['project']['seconds'] / got['reference']['seconds']:.3f}", flush=True)

    ratios = pair_ratios([r["seconds"] for r in runs["project"]],
                         [r["seconds"] for r in runs["reference"]])
    if lead:
        key, _, label = lead.partition("=")
        values = [r[key] for r in runs["project"] if key in r]
        if not values:
            sys.exit(f"{names['project']} reported no {key}")
        med, low, high, level = median_interval(values)
        print(f"{label or key}: {med:.4f} [{low:.4f}, {high:.4f}] (median, {level * 100:.1f} % "
              f"interval, min-max {min(values):.4f}-{max(values):.4f}, n={len(values)})")
    for key in ["seconds", *show]:
        cells = []
        for side, name, _ in sides:
            values = [r[key] for r in runs[side] if key in r]
            if values:
                cells.append(f"{name} {statistics.median(values):.6g}")
        print(f"  median {key}: " + ", ".join(cells))
    print(ratio_line(f"{names['project']} / {names['reference']}", ratios)
          + (" (process times, secondary)" if lead else ""))

    same = True
    digests = {}
    for side, name, _ in sides:
        found = {r.get("values") for r in runs[side]}
        if len(found) != 1:
            print(f"values of {name} differ between its runs: {sorted(map(str, found))}")
            same = False
        digests[side] = found.pop()
    if different_values:
        print(f"values stable within each side: {'yes' if same else 'NO'}")
    else:
        same = same and digests["project"] == digests["reference"]
        print(f"same values on both sides: {'yes' if same else 'NO'} ({digests['project']})")
    print(f"load average {load_average()} at the end", flush=True)
    return same


def run_pairs(args):
    same = measure_pairs((args.project, lambda: run_side(args.project_argv)),
                         (args.reference, lambda: run_side(args.reference_argv)),
                         args.pairs, args.show, args.different_values, args.lead)
    return 0 if same else 1


def interval_line(label, values, unit_scale, unit):
    med, low, high, level = median_interval(values)
    return (f"{label}: {med * unit_scale:+.3f} {unit} "
            f"[{low * unit_scale:+.3f}, {high * unit_scale:+.3f}] "
            f"(median, {level * 100:.1f} % interval, n={len(values)})")


def run_driver_pairs(args):
    print(f"load average {load_average()} at the start", flush=True)
    proc = subprocess.Popen(args.driver_argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            text=True)
    pairs = []
    for line in proc.stdout:
        try:
            pair = json.loads(line)
        except ValueError:
            pair = None
        if isinstance(pair, dict) and "project" in pair and "reference" in pair:
            pairs.append(pair)
        else:
            sys.stdout.write(line)
            sys.stdout.flush()
    if proc.wait() != 0:
        sys.exit(f"{args.driver_argv[0]} ended with status {proc.returncode}")
    if not pairs:
        sys.exit(f"{args.driver_argv[0]} reported no pairs")

    scale = {"s": 1.0, "ms": 1e3, "us": 1e6}[args.unit]
    ratios = pair_ratios([p["project"] for p in pairs], [p["reference"] for p in pairs])
    firsts = {p.get("first") for p in pairs}
    print(f"{len(pairs)} pairs, first side alternating between {sorted(map(str, firsts))}")
    print(ratio_line(f"{args.project} / {args.reference}", ratios))
    for spec in args.difference:
        key, _, label = spec.partition("=")
        values = [p[key] for p in pairs if key in p]
        if not values:
            sys.exit(f"{args.driver_argv[0]} reported no {key}")
        print(interval_line(label or key, values, scale, args.unit))
    same = all(p.get("same", True) for p in pairs)
    print(f"same values on both sides: {'yes' if same else 'NO'}")
    print(f"load average {load_average()} at the end", flush=True)
    return 0 if same else 1


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="mode", required=True)
    run = sub.add_parser("run", help="each side as a process of its own, once per pair")
    run.add_argument("--pairs", type=int, default=7)
    run.add_argument("--project", default="project")
    run.add_argument("--reference", default="reference")
    run.add_argument("--different-values", action="store_true")
    run.add_argument("--show", action="append", default=[])
    run.add_argument("--lead", help="KEY[=LABEL]: the project's figure that leads")
    pairs = sub.add_parser("pairs", help="a driver that takes the pairs itself")
    pairs.add_argument("--project", default="project")
    pairs.add_argument("--reference", default="reference")
    pairs.add_argument("--unit", choices=["s", "ms", "us"], default="ms")
    pairs.add_argument("--difference", action="append", default=[])

    if "--" not in argv:
        p.error("the command lines follow --")
    split = argv.index("--")
    args = p.parse_args(argv[:split])
    rest = argv[split + 1:]
    if args.mode == "run":
        if "--vs" not in rest:
            p.error("run needs PROJECT_ARGV... --vs REFERENCE_ARGV...")
        vs = rest.index("--vs")
        args.project_argv, args.reference_argv = rest[:vs], rest[vs + 1:]
        if not args.project_argv or not args.reference_argv or args.pairs < 1:
            p.error("run needs two command lines and at least one pair")
        return run_pairs(args)
    if not rest:
        p.error("pairs needs the driver's command line")
    args.driver_argv = rest
    return run_driver_pairs(args)


if __name__ == "__main__":
    sys.exit(main())
