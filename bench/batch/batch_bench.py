#!/usr/bin/env python3
"""Throughput of korvandel-batch on this machine: 32 spectra (NGC 3522 and the
four MILES mocks, repeated: each repeat is another run of the grid, so it has
another seed and another output name) with the quick configuration and the
156-component MILES base, run with --jobs 1, 2, 4, 8 and 16. Prints the wall
time, spectra per minute, the speed-up and the efficiency against one worker
(speed-up / workers), the mean wall seconds of one run (which grow when the
workers slow each other down: shared caches, memory bandwidth, other load),
and the "order limit": the best efficiency that starting the runs in grid
order allows for the CPU times of the runs of the first pass (the last runs
to start set the end). Checks that every --jobs gave the same results.

    bench/batch/batch_bench.py [--data DIR] [--program PATH] [--work DIR]
                               [--jobs 1,2,4,8,16] [--spectra 32]

--data: the shared test data (default ../shared/data, from the project root);
--program: default build/bin/korvandel; --work: default build/bench-batch.
Run from the project root. The machine should be quiet: the load average is
printed before every pass.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SPECTRA = ["ngc3522_sdss.txt", "mock01.txt", "mock02.txt", "mock03.txt", "mock04.txt"]

HEADER = """\
{n}                    [N_runs]
data/miles/ssp/
obs/
data/galaxies/
out{jobs}/
-20240612            [idum_orig: run k gets -20240612 - (k - 1)]
4730.0               [llow_SN (A): S/N window]
4780.0               [lupp_SN (A)]
3800.0               [l_ini (A): fitting range]
7000.0               [l_fin (A)]
1.0                  [dl (A)]
1.0                  [fscale_chi2]
FIT                  [run_mode]
1                    [IsErrSpecAvailable]
1                    [IsFlagSpecAvailable]
"""


def without_timing(path):
    with open(path, "rb") as fh:
        lines = fh.read().split(b"\n")
    return b"\n".join(lines[:45] + lines[46:])


def cpu_seconds(path):
    """wdt_TotTime of a results file: the run's CPU seconds."""
    with open(path) as fh:
        line = fh.read().split("\n")[45]
    return float(line.split()[1])


def run_seconds(work):
    """Wall seconds of every run (by run number), from the batch's journal."""
    secs = {}
    with open(os.path.join(work, "journal.jsonl")) as fh:
        for line in fh:
            e = json.loads(line)
            if e.get("state") == "done":
                secs[e["run"]] = e["seconds"]
    return [secs[k] for k in sorted(secs)]


def in_order_limit(times, jobs):
    """The efficiency that starting the runs in grid order on `jobs` workers
    allows at best, for runs of the given times: sum / (jobs x makespan)."""
    free = [0.0] * jobs
    for t in times:
        k = free.index(min(free))
        free[k] += t
    return sum(times) / (jobs * max(free))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", default=os.path.join(ROOT, "..", "shared", "data"))
    ap.add_argument("--program", default=os.path.join(ROOT, "build", "bin", "korvandel"))
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "bench-batch"))
    ap.add_argument("--jobs", default="1,2,4,8,16")
    ap.add_argument("--spectra", type=int, default=32)
    args = ap.parse_args()
    data = os.path.abspath(args.data)
    if not os.path.exists(os.path.join(data, "miles", "base_miles156.txt")):
        sys.exit("no shared data in %s (give --data DIR)" % data)
    if not os.access(args.program, os.X_OK):
        sys.exit("no program %s (build it with: make build, or give --program)" % args.program)
    jobs = [int(j) for j in args.jobs.split(",")]
    program = os.path.abspath(args.program)
    work = os.path.abspath(args.work)

    # Short names for the grid's directory records: a link to the data, and
    # one folder holding the five spectra.
    os.makedirs(os.path.join(work, "obs"), exist_ok=True)
    link = os.path.join(work, "data")
    if os.path.islink(link):
        os.unlink(link)
    os.symlink(data, link)
    for name in SPECTRA:
        sub = "galaxies" if name.startswith("ngc") else "mocks"
        dst = os.path.join(work, "obs", name)
        if not os.path.lexists(dst):
            os.symlink(os.path.join("..", "data", sub, name), dst)
    shutil.copy(os.path.join(ROOT, "bench", "batch", "config_quick.txt"), work)
    records = []
    for k in range(1, args.spectra + 1):
        obs = SPECTRA[(k - 1) % len(SPECTRA)]
        records.append("%s  config_quick.txt  'data/miles/base_miles156.txt'  "
                       "mask_emission_lines.txt  CCM  0.0  150.0  b%02d_%s.out"
                       % (obs, k, obs.split("_")[0].split(".")[0]))

    driver = os.path.join(ROOT, "tools", "korvandel-batch")
    print("%d spectra, quick configuration, 156 components; %d cores; program %s"
          % (args.spectra, os.cpu_count(), program))
    print("%5s %6s %7s %12s %9s %11s %9s %12s" % (
        "jobs", "load", "wall s", "spectra/min", "speed-up", "efficiency", "s/run",
        "order limit"))
    base_rate = None
    first = None
    single = None                       # CPU seconds of the runs of the first pass
    for j in jobs:
        grid = "grid_%d.in" % j
        with open(os.path.join(work, grid), "w") as fh:
            fh.write(HEADER.format(n=args.spectra, jobs=j) + "\n".join(records) + "\n")
        for d in ("out%d" % j, grid + ".batch"):
            shutil.rmtree(os.path.join(work, d), ignore_errors=True)
        os.makedirs(os.path.join(work, "out%d" % j))
        load = os.getloadavg()[0]
        t0 = time.monotonic()
        p = subprocess.run([sys.executable, driver, "run", grid, "--jobs", str(j),
                            "--program", program], cwd=work, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, universal_newlines=True)
        wall = time.monotonic() - t0
        rate = args.spectra / wall * 60
        if base_rate is None:
            base_rate = rate / jobs[0]      # one worker's rate (jobs[0] is normally 1)
        speed = rate / base_rate
        if p.returncode != 0:
            print(p.stdout)
            sys.exit(1)
        secs = run_seconds(os.path.join(work, grid + ".batch"))
        out = os.path.join(work, "out%d" % j)
        if single is None:
            # The runs' CPU seconds: their cost, whatever else the machine did.
            single = [cpu_seconds(os.path.join(out, n)) for n in sorted(os.listdir(out))]
        print("%5d %6.2f %7.1f %12.2f %9.2f %11.3f %9.2f %12.3f"
              % (j, load, wall, rate, speed, speed / j, sum(secs) / len(secs),
                 in_order_limit(single, j)))
        sys.stdout.flush()
        results = {n: without_timing(os.path.join(out, n)) for n in sorted(os.listdir(out))}
        if first is None:
            first = results
        elif results != first:
            print("the results of --jobs %d differ from those of --jobs %d" % (j, jobs[0]))
            sys.exit(1)
    print("results identical (timing lines aside) for every --jobs: yes")
    print("CPU seconds per spectrum with --jobs %d: mean %.2f, min %.2f, max %.2f"
          % (jobs[0], sum(single) / len(single), min(single), max(single)))


if __name__ == "__main__":
    main()
