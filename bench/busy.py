#!/usr/bin/python3
"""Speed on a busy machine: each job quiet and beside busy processes, in pairs.

Jobs (every one through the real `tarvikd` binary, a generated model of the real tiny
dimensions and 12 s of espeak-ng speech):
  transcribe   `tarvikd transcribe` at the default thread count, the whole process;
  vad          the voice-activity detection inside `transcribe --vad-model`, as the
               engine's own log line times it;
  server       one 1 s chunk through `tarvikd server` at the default thread count, from
               the request's write to its reply (a fresh server each time, unpinned);
  threads1     `tarvikd transcribe --threads 1`, the whole process;
  peer         whisper.cpp's own command-line tool on the same libraries, 4 threads;
  floor        the scheduler's own limit for 4 threads: 4 processes of fixed arithmetic
               that never wait for each other (about 1 s each on a quiet machine, near
               `transcribe`'s time), started together and timed until the last one ends.
               No job that keeps 4 threads beside busy processes keeps its speed better;
               the engine's encoder takes more there.

A pair is one quiet run and one busy run of the same job, back to back; which goes
first alternates from round to round. Busy means CPU-bound processes at nice 0 that
this script starts before the busy run and stops right after it: twice as many as CPUs
("full") and as many as CPUs ("half"). Each pair prints its busy / quiet ratio and the
load average at its end; each job and load gives the median (min-max) of its ratios
against the target (at most 3x beside full load, 2x beside half), and the engine's busy
time beside the peer's. The segments (or the server's text) of every run of a job must
be the same in every condition.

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
from paired import Busy, load_average  # noqa: E402

READY = b'{"status":"ready"}\n'
VAD_LINE = re.compile(r"VAD found \d+ speech regions in (\d+)ms")
TARGETS = {"full": 3.0, "half": 2.0}
QUIET_COST = 1.03
FLOOR_WORK = "for _ in range(50_000_000): pass"


def digest(value):
    return hashlib.sha256(json.dumps(value, sort_keys=True).encode()).hexdigest()[:16]


def checked(argv, **kwargs):
    t0 = time.monotonic()
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          **kwargs)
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

    def transcribe(self, engine, *extra):
        a = self.args
        seconds, done = checked([engine, "transcribe", "-m", a.model, "-a", a.speech, *extra])
        return seconds, digest(segments_of(done.stdout))

    def vad(self, engine):
        a = self.args
        _, done = checked([engine, "transcribe", "-m", a.model, "-a", a.speech, "--vad-model",
                           a.vad])
        found = VAD_LINE.search(done.stderr)
        if not found:
            sys.exit("the VAD-gated run logged no VAD time")
        return int(found.group(1)) / 1000, digest(segments_of(done.stdout))

    def server(self, engine):
        proc = subprocess.Popen([engine, "server", "-m", self.args.model], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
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

    def threads1(self, engine):
        return self.transcribe(engine, "--threads", "1")

    def floor(self, _engine):
        t0 = time.monotonic()
        procs = [subprocess.Popen(["/usr/bin/python3", "-c", FLOOR_WORK],
                                  stdin=subprocess.DEVNULL) for _ in range(4)]
        statuses = [p.wait() for p in procs]
        seconds = time.monotonic() - t0
        if any(statuses):
            sys.exit(f"the floor's processes ended with {statuses}")
        return seconds, "fixed arithmetic"

    def peer(self, _engine):
        a = self.args
        seconds, done = checked([a.cli, "-m", a.model, "-f", a.speech, "-t", "4", "-l", "auto",
                                 "-bs", "5", "-et", "2.8", "-mc", "128", "-ng", "-np"])
        return seconds, digest(done.stdout)


def busy_rows(jobs, names, engine, label, loads, rounds, values):
    """Quiet/busy pairs of each job; returns {(job, load): [(quiet, busy)]}."""
    cpus = len(os.sched_getaffinity(0))
    counts = {"full": 2 * cpus, "half": cpus}
    results = {}
    for r in range(rounds):
        for name in names:
            for load in loads:
                measure = getattr(jobs, name)
                got = {}
                order = ["quiet", "busy"] if r % 2 == 0 else ["busy", "quiet"]
                for condition in order:
                    with Busy(counts[load] if condition == "busy" else 0):
                        got[condition] = measure(engine)
                quiet, busy = got["quiet"][0], got["busy"][0]
                results.setdefault((name, load), []).append((quiet, busy))
                for condition in order:
                    values.setdefault((label, name), set()).add(got[condition][1])
                print(f"  {label} {name:10} {load:4} ({order[0]} first): quiet {quiet:7.3f} s, "
                      f"busy {busy:7.3f} s, ratio {busy / quiet:6.2f}, load {load_average()}",
                      flush=True)
    return results


def summary(label, results, peer=None):
    failed = False
    for (name, load), pairs in results.items():
        ratios = [b / q for q, b in pairs]
        med = statistics.median(ratios)
        line = (f"{label} {name:10} {load:4}: busy/quiet {med:6.2f} ({min(ratios):.2f}-"
                f"{max(ratios):.2f}); quiet {statistics.median(q for q, _ in pairs):.3f} s, "
                f"busy {statistics.median(b for _, b in pairs):.3f} s")
        if name in ("transcribe", "vad", "server"):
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
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--jobs", default="transcribe,vad,server,threads1,peer,floor")
    p.add_argument("--loads", default="full,half")
    p.add_argument("--baseline", help="a tarvikd of an earlier commit, for the quiet cost")
    p.add_argument("--baseline-busy", action="store_true",
                   help="also the baseline's busy / quiet rows")
    p.add_argument("--baseline-rounds", type=int, default=1,
                   help="rounds of the baseline's busy rows (they are slow)")
    p.add_argument("--quiet-rounds", type=int, default=7)
    args = p.parse_args(argv)
    names = args.jobs.split(",")
    loads = args.loads.split(",")
    jobs = Jobs(args)
    values = {}

    print(f"{len(os.sched_getaffinity(0))} CPUs; load average {load_average()} at the start",
          flush=True)
    failed = False
    if args.baseline:
        own = [n for n in names if n in ("transcribe", "vad", "server")]
        failed |= quiet_cost(jobs, own, args.baseline, args.engine, args.quiet_rounds, values)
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
