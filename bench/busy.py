#!/usr/bin/python3
"""Speed on a busy machine: each job quiet and beside busy processes, in pairs.

Jobs (every one through the real `tarvikd` binary, a generated model of the real tiny
or base dimensions and 12 or 10 s of espeak-ng speech):
  transcribe   `tarvikd transcribe` at the default thread count, the whole process;
  vad          the voice-activity detection inside `transcribe --vad-model` over 62 s of
               speech, as the engine's own log line times it;
  server       one 1 s chunk through `tarvikd server` at the default thread count, from
               the request's write to its reply (a fresh server each time, unpinned);
  threads1     `tarvikd transcribe --threads 1`, the whole process;
  peer         whisper.cpp's own command-line tool on the same libraries at its default
               thread count, with the engine's decoding parameters;
  floor        the scheduler's own limit for 4 threads: 4 processes of fixed arithmetic
               that never wait for each other (about 1 s each on a quiet machine, near
               `transcribe`'s time), started together and timed until the last one ends.
               No job that keeps 4 threads beside busy processes keeps its speed better;
               the engine's encoder takes more there.

A pair is one quiet run and one busy run of the same job, back to back; which goes
first alternates from round to round. Busy means CPU-bound processes at nice 0 that
this script starts before the busy run and stops right after it: twice as many as CPUs
("full") and as many as CPUs ("half"); or bursty processes at a higher priority, one per
CPU, that take it for a few milliseconds at a time ("bursty"); or no load but
GOMP_SPINCOUNT=0 in the run's environment, so that every OpenMP wait ends in a sleep
("spin0"). Each pair prints its busy / quiet ratio and the load average at its end;
each job and load gives the median (min-max) of its ratios against the target (at most
3x beside full load, 2x beside half), and the engine's busy time beside the peer's. The
segments (or the server's text) of every run of a job must be the same in every
condition.

With --compare, sides run back to back in each condition instead (the load started once
per round, the order rotating from round to round), and each round's ratio of two sides
is held against its target: the engine's transcription at most 1.05x the peer's on a
quiet machine and at most 1x elsewhere (GOMP_SPINCOUNT=0 given to both there); the VAD
at most 1.3x itself pinned to one CPU, and with GOMP_SPINCOUNT=0 at most 1.5x its
default. A side is a job with modifiers: @Ncpu pins it to N CPUs, @spin=N sets
GOMP_SPINCOUNT, @threads=N gives an explicit thread count, @engine=PATH runs another
build of the engine.

With --baseline BINARY (a `tarvikd` built from an earlier commit) the quiet cost of the
change is measured too: pairs of the baseline and this build on a quiet machine, in
alternating order (target: at most 1.03x), and, with --baseline-busy, the baseline's
busy / quiet rows as well (--baseline-rounds rounds, 1 unless given: they are slow).
"""

import argparse
import hashlib
import json
import os
import re
import statistics
import struct
import subprocess
import sys
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from paired import Bursty, Busy, load_average  # noqa: E402

READY = b'{"status":"ready"}\n'
VAD_LINE = re.compile(r"VAD found \d+ speech regions in (\d+)ms")
TARGETS = {"full": 3.0, "half": 2.0}
QUIET_COST = 1.03
# Side against side in one condition (None: every condition not named).
COMPARE_TARGETS = {("transcribe", "peer"): {"quiet": 1.05, None: 1.0},
                   ("vad", "vad@1cpu"): {None: 1.3},
                   ("vad@spin=0", "vad"): {None: 1.5}}
FLOOR_WORK = "for _ in range(50_000_000): pass"


def digest(value):
    return hashlib.sha256(json.dumps(value, sort_keys=True).encode()).hexdigest()[:16]


class How:
    """How a run is started: extra environment (GOMP_SPINCOUNT), the number of CPUs of
    this process's affinity it is pinned to (all when None) and an explicit thread count
    of a transcription (its default when None)."""

    def __init__(self, env=None, cpus=None):
        self.env = dict(env or {})
        self.cpus = cpus
        self.threads = None
        self.engine = None  # another tarvikd binary (an earlier build)

    @staticmethod
    def parse(modifiers, env):
        """Modifiers of a side's name ("vad@1cpu@spin=0") over a condition's environment."""
        how = How(env)
        for m in modifiers:
            if m.endswith("cpu"):
                how.cpus = int(m[:-3])
            elif m.startswith("spin="):
                how.env["GOMP_SPINCOUNT"] = m[len("spin="):]
            elif m.startswith("threads="):
                how.threads = m[len("threads="):]
            elif m.startswith("engine="):
                how.engine = m[len("engine="):]
            else:
                sys.exit(f"unknown modifier {m!r}")
        return how

    def popen_kwargs(self):
        kwargs = {}
        if self.env:
            kwargs["env"] = {**os.environ, **self.env}
        if self.cpus:
            cpus = set(sorted(os.sched_getaffinity(0))[:self.cpus])
            kwargs["preexec_fn"] = lambda: os.sched_setaffinity(0, cpus)
        return kwargs


PLAIN = How()


def checked(argv, how=PLAIN):
    t0 = time.monotonic()
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          **how.popen_kwargs())
    seconds = time.monotonic() - t0
    if done.returncode != 0:
        sys.exit(f"{argv[0]} ended with status {done.returncode}:\n{done.stderr[-2000:]}")
    return seconds, done


def segments_of(stdout):
    doc = json.loads(stdout)
    return [(s["start"], s["end"], s["text"]) for s in doc["segments"]]


class Jobs:
    def __init__(self, args):
        self.args = args
        with wave.open(args.speech) as w:
            frames = w.readframes(min(w.getnframes(), 16000))
        count = len(frames) // 2
        samples = struct.unpack(f"<{count}h", frames)
        self.chunk = struct.pack("<I", count) + struct.pack(f"<{count}f",
                                                            *(x / 32768 for x in samples))

    def transcribe(self, engine, how=PLAIN, *extra):
        a = self.args
        if how.threads:
            extra = (*extra, "--threads", how.threads)
        seconds, done = checked([engine, "transcribe", "-m", a.model, "-a", a.speech, *extra],
                                how)
        return seconds, digest(segments_of(done.stdout))

    def vad(self, engine, how=PLAIN):
        a = self.args
        _, done = checked([engine, "transcribe", "-m", a.vad_whisper, "-a", a.vad_speech,
                           "--vad-model", a.vad], how)
        found = VAD_LINE.search(done.stderr)
        if not found:
            sys.exit("the VAD-gated run logged no VAD time")
        return int(found.group(1)) / 1000, digest(segments_of(done.stdout))

    def server(self, engine, how=PLAIN):
        proc = subprocess.Popen([engine, "server", "-m", self.args.model], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                **how.popen_kwargs())
        try:
            if proc.stdout.readline() != READY:
                sys.exit("the server did not report ready")
            t0 = time.monotonic()
            proc.stdin.write(self.chunk)
            proc.stdin.flush()
            reply = proc.stdout.readline()
            seconds = time.monotonic() - t0
            proc.stdin.close()
            if proc.wait(timeout=120) != 0:
                sys.exit(f"the server ended with status {proc.returncode}")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return seconds, digest(json.loads(reply)["text"])

    def threads1(self, engine, how=PLAIN):
        return self.transcribe(engine, how, "--threads", "1")

    def floor(self, _engine, _how=PLAIN):
        t0 = time.monotonic()
        procs = [subprocess.Popen(["/usr/bin/python3", "-c", FLOOR_WORK],
                                  stdin=subprocess.DEVNULL) for _ in range(4)]
        statuses = [p.wait() for p in procs]
        seconds = time.monotonic() - t0
        if any(statuses):
            sys.exit(f"the floor's processes ended with {statuses}")
        return seconds, "fixed arithmetic"

    def peer(self, _engine, how=PLAIN):
        """whisper.cpp's tool at its default thread count with the engine's decoding
        parameters (beam 5, entropy threshold 2.8, 128 tokens of context, no flash
        attention, language detection)."""
        a = self.args
        threads = ["-t", how.threads] if how.threads else []
        seconds, done = checked([a.cli, "-m", a.model, "-f", a.speech, "-l", "auto", "-bs", "5",
                                 "-bo", "-1", "-et", "2.8", "-mc", "128", "-nfa", "-ng", "-np",
                                 *threads], how)
        return seconds, digest(done.stdout)


def conditions():
    """Each condition by name: the load beside the runs and the environment they get."""
    cpus = len(os.sched_getaffinity(0))
    return {"quiet": (lambda: Busy(0), {}),
            "half": (lambda: Busy(cpus), {}),
            "full": (lambda: Busy(2 * cpus), {}),
            "bursty": (Bursty, {}),
            "spin0": (lambda: Busy(0), {"GOMP_SPINCOUNT": "0"})}


def busy_rows(jobs, names, engine, label, loads, rounds, values):
    """Quiet/busy pairs of each job; returns {(job, load): [(quiet, busy)]}."""
    known = conditions()
    results = {}
    for r in range(rounds):
        for name in names:
            for load in loads:
                measure = getattr(jobs, name)
                got = {}
                order = ["quiet", "busy"] if r % 2 == 0 else ["busy", "quiet"]
                for condition in order:
                    start, env = known[load if condition == "busy" else "quiet"]
                    with start():
                        got[condition] = measure(engine, How(env))
                quiet, busy = got["quiet"][0], got["busy"][0]
                results.setdefault((name, load), []).append((quiet, busy))
                for condition in order:
                    values.setdefault((label, name), set()).add(got[condition][1])
                print(f"  {label} {name:10} {load:6} ({order[0]} first): quiet {quiet:7.3f} s, "
                      f"busy {busy:7.3f} s, ratio {busy / quiet:6.2f}, load {load_average()}",
                      flush=True)
    return results


def compare(jobs, sides, engine, names, rounds, values):
    """Sides ("job@modifier...") run back to back in each condition, in an order that
    rotates from round to round; returns {(condition, side): [seconds per round]}."""
    known = conditions()
    results = {}
    for r in range(rounds):
        order = sides[r % len(sides):] + sides[:r % len(sides)]
        for name in names:
            start, env = known[name]
            got = {}
            with start():
                for side in order:
                    job, *modifiers = side.split("@")
                    how = How.parse(modifiers, env)
                    got[side] = getattr(jobs, job)(how.engine or engine, how)
                    values.setdefault(("compare", job), set()).add(got[side][1])
            for side in sides:
                results.setdefault((name, side), []).append(got[side][0])
            cells = ", ".join(f"{side} {got[side][0]:7.3f} s" for side in sides)
            print(f"  {name:6} ({order[0]} first): {cells}, load {load_average()}", flush=True)
    return results


def compare_summary(sides, names, results):
    failed = False
    for name in names:
        medians = ", ".join(f"{side} {statistics.median(results[(name, side)]):.3f} s"
                            for side in sides)
        print(f"{name:6}: median {medians}")
        for (a, b), targets in COMPARE_TARGETS.items():
            if a not in sides or b not in sides:
                continue
            ratios = [x / y for x, y in zip(results[(name, a)], results[(name, b)])]
            med = statistics.median(ratios)
            target = targets.get(name, targets[None])
            ok = med <= target
            failed |= not ok
            print(f"{name:6}: {a} / {b} {med:.3f} ({min(ratios):.3f}-{max(ratios):.3f}, "
                  f"{len(ratios)} rounds); target <= {target}: {'ok' if ok else 'MISSED'}")
    return failed


def summary(label, results, peer=None):
    failed = False
    for (name, load), pairs in results.items():
        ratios = [b / q for q, b in pairs]
        med = statistics.median(ratios)
        line = (f"{label} {name:10} {load:6}: busy/quiet {med:6.2f} ({min(ratios):.2f}-"
                f"{max(ratios):.2f}); quiet {statistics.median(q for q, _ in pairs):.3f} s, "
                f"busy {statistics.median(b for _, b in pairs):.3f} s")
        if name in ("transcribe", "vad", "server") and load in TARGETS:
            ok = med <= TARGETS[load]
            line += f"; target <= {TARGETS[load]:.0f}x: {'ok' if ok else 'MISSED'}"
            failed |= not ok
            # The peer's job is the whole transcription, like this one's.
            if name == "transcribe" and peer and ("peer", load) in peer:
                mine = statistics.median(b for _, b in pairs)
                theirs = statistics.median(b for _, b in peer[("peer", load)])
                line += f"; busy beside the peer's {theirs:.3f} s: {mine / theirs:.2f}x"
        print(line)
    return failed


def quiet_cost(jobs, names, baseline, engine, rounds, values):
    failed = False
    for name in names:
        measure = getattr(jobs, name)
        ratios = []
        for r in range(rounds):
            sides = [("baseline", baseline), ("this", engine)]
            got = {}
            for side, binary in (sides if r % 2 == 0 else sides[::-1]):
                got[side] = measure(binary)
                values.setdefault(("quiet-cost", name), set()).add(got[side][1])
            ratios.append(got["this"][0] / got["baseline"][0])
            print(f"  quiet {name:10}: baseline {got['baseline'][0]:7.3f} s, this "
                  f"{got['this'][0]:7.3f} s, ratio {ratios[-1]:.3f}, load {load_average()}",
                  flush=True)
        med = statistics.median(ratios)
        ok = med <= QUIET_COST
        failed |= not ok
        print(f"quiet cost {name:10}: this / baseline {med:.3f} ({min(ratios):.3f}-"
              f"{max(ratios):.3f}); target <= {QUIET_COST}: {'ok' if ok else 'MISSED'}")
    return failed


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--engine", required=True)
    p.add_argument("--cli", required=True, help="whisper.cpp's command-line tool")
    p.add_argument("--model", required=True)
    p.add_argument("--speech", required=True)
    p.add_argument("--vad", required=True)
    p.add_argument("--vad-speech", help="the VAD job's speech (default: --speech)")
    p.add_argument("--vad-whisper", help="the VAD job's Whisper model (default: --model)")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--jobs", default="transcribe,vad,server,threads1,peer,floor")
    p.add_argument("--loads", default="full,half",
                   help="busy sides of the quiet/busy pairs: full, half, bursty, spin0")
    p.add_argument("--compare", action="append", default=[],
                   help="sides to run back to back, e.g. transcribe,peer or "
                        "vad,vad@1cpu,vad@spin=0 (modifiers: @Ncpu, @spin=N, @threads=N, @engine=PATH)")
    p.add_argument("--conditions", default="quiet,spin0,bursty,half,full",
                   help="conditions of the --compare sides")
    p.add_argument("--compare-rounds", type=int, default=7)
    p.add_argument("--baseline", help="a tarvikd of an earlier commit, for the quiet cost")
    p.add_argument("--baseline-busy", action="store_true",
                   help="also the baseline's busy / quiet rows")
    p.add_argument("--baseline-rounds", type=int, default=1,
                   help="rounds of the baseline's busy rows (they are slow)")
    p.add_argument("--quiet-rounds", type=int, default=7)
    args = p.parse_args(argv)
    args.vad_speech = args.vad_speech or args.speech
    args.vad_whisper = args.vad_whisper or args.model
    names = [n for n in args.jobs.split(",") if n]
    loads = args.loads.split(",")
    jobs = Jobs(args)
    values = {}

    print(f"{len(os.sched_getaffinity(0))} CPUs; load average {load_average()} at the start",
          flush=True)
    failed = False
    if args.baseline:
        own = [n for n in names if n in ("transcribe", "vad", "server")]
        failed |= quiet_cost(jobs, own, args.baseline, args.engine, args.quiet_rounds, values)
    compared = []
    for sides in args.compare:
        sides = sides.split(",")
        compared.append((sides, compare(jobs, sides, args.engine, args.conditions.split(","),
                                        args.compare_rounds, values)))
    engine_rows = [n for n in names if n not in ("peer", "floor")]
    results = busy_rows(jobs, engine_rows, args.engine, "this", loads, args.rounds, values)
    others = {}
    for other in ("peer", "floor"):
        if other in names:
            others[other] = busy_rows(jobs, [other], None, other, loads, args.rounds, values)
    before = {}
    if args.baseline and args.baseline_busy:
        before = busy_rows(jobs, engine_rows, args.baseline, "baseline", loads,
                           args.baseline_rounds, values)

    for sides, rows in compared:
        failed |= compare_summary(sides, args.conditions.split(","), rows)
    failed |= summary("this", results, others.get("peer"))
    for other, rows in others.items():
        summary(other, rows)
    if before:
        summary("baseline", before)
    # Every run of a job gives the same segments, quiet or busy, this build or the baseline.
    by_job = {}
    for (_, name), found in values.items():
        by_job.setdefault(name, set()).update(found)
    same = all(len(found) == 1 for found in by_job.values())
    for name, found in sorted(by_job.items()):
        print(f"values of {name}: {'the same in every run' if len(found) == 1 else 'DIFFER'} "
              f"({', '.join(sorted(found))})")
    print(f"load average {load_average()} at the end", flush=True)
    return 1 if failed or not same else 0


if __name__ == "__main__":
    sys.exit(main())
