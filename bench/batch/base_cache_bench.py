#!/usr/bin/env python3
"""What the base kept between the runs of a process saves: the 156-component
MILES base read and put onto the fitting grid once per process instead of
once per run. Times, as the minimum over --reps repetitions (interleaved
between the programs given):

  - grids of 1 and of 10 runs that end after their preparation (the
    normalisation window of the careful configuration narrowed to one point,
    so the median flux there is 0 and no fit is made): a run's own cost is
    (t10 - t1) / 9, its inputs read and prepared, no fit;
  - `--check` of a grid of 200 runs on that base with the careful
    configuration.

    bench/batch/base_cache_bench.py [--data DIR] [--program PATH ...]
                                    [--work DIR] [--reps 7] [--check-reps 3]

--program may be given more than once (for instance the program before and
after a change); default build/bin/korvandel. Run from the project root; the
work goes to build/bench-base-cache.
"""

import argparse
import os
import subprocess
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MOCKS = ["mock01.txt", "mock02.txt", "mock03.txt", "mock04.txt"]


def grid(n, config, work):
    header = os.path.join(ROOT, "bench", "validation", "grid_mocks.in")
    with open(header) as f:
        head = f.read().split("\n")[1:15]
    head = [l.replace("../shared/data/", "data/").replace("build/validation/out/", "out/") for l in head]
    runs = [f"{MOCKS[k % 4]} '{config}' 'data/miles/base_miles156.txt' mask_emission_lines.txt "
            f"CCM 0.0 150.0 r{k}.out" for k in range(n)]
    name = os.path.join(work, f"grid{n}_{os.path.basename(config)}.in")
    with open(name, "w") as f:
        f.write("\n".join([f"{n}                    [N_runs]"] + head + runs) + "\n")
    return name


def wall(program, grid_file, work, args=()):
    with open(grid_file) as g:
        t = time.perf_counter()
        subprocess.run([program, *args], stdin=g, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, cwd=work, check=False)
        return time.perf_counter() - t


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--data", default=os.path.join(ROOT, "..", "shared", "data"))
    p.add_argument("--program", action="append")
    p.add_argument("--work", default=os.path.join(ROOT, "build", "bench-base-cache"))
    p.add_argument("--reps", type=int, default=7)
    p.add_argument("--check-reps", type=int, default=3)
    a = p.parse_args()
    programs = [os.path.abspath(x) for x in (a.program or [os.path.join(ROOT, "build/bin/korvandel")])]
    work = os.path.abspath(a.work)
    os.makedirs(os.path.join(work, "out"), exist_ok=True)
    link = os.path.join(work, "data")
    if os.path.islink(link):
        os.remove(link)
    os.symlink(os.path.abspath(a.data), link)

    careful = os.path.join(ROOT, "bench", "validation", "config_careful.txt")
    with open(careful) as f:
        lines = f.read().split("\n")
    # Records 7 and 8 (llow_norm, lupp_norm) become l_norm: a window of one point.
    lines[6] = lines[5].replace("[l_norm (A)]", "[llow_norm (A)]")
    lines[7] = lines[5].replace("[l_norm (A)]", "[lupp_norm (A)]")
    early = os.path.join(work, "early.cfg")
    with open(early, "w") as f:
        f.write("\n".join(lines))

    g1, g10 = grid(1, early, work), grid(10, early, work)
    g200 = grid(200, careful, work)
    best = {prog: {"1": 1e9, "10": 1e9, "check": 1e9} for prog in programs}
    for _ in range(a.reps):
        for prog in programs:
            best[prog]["1"] = min(best[prog]["1"], wall(prog, g1, work))
            best[prog]["10"] = min(best[prog]["10"], wall(prog, g10, work))
    for _ in range(a.check_reps):
        for prog in programs:
            best[prog]["check"] = min(best[prog]["check"],
                                      wall(prog, g200, work, ["--check", g200]))
    for prog in programs:
        b = best[prog]
        per_run = (b["10"] - b["1"]) / 9
        print(f"{prog}: 1 run {b['1'] * 1e3:.0f} ms, 10 runs {b['10'] * 1e3:.0f} ms, "
              f"one more run {per_run * 1e3:.1f} ms; --check of 200 runs {b['check']:.2f} s")


if __name__ == "__main__":
    main()
