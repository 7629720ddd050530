#!/usr/bin/env python3
"""Accuracy and time of the shipped configurations (careful and quick; thorough
with --presets).

    presets.py [--data DIR] [--bin PROGRAM] [--work DIR] [--seeds N] [--steps DL...]
               [--mocks] [--presets NAME...]

Fits the SDSS spectrum of NGC 3522 with examples/configs/careful.txt and
examples/configs/quick.txt (or the NAME.txt given), with N seeds (default 5: -20240612 and the next
ones down) on each fitting-grid step (default 1.0 and 0.5 A), one process at a
time so that the wall-clock times can be compared; with --mocks it also fits
the four MILES mocks once per configuration and step. The grid files, logs
and results go to WORK (default build/presets); the data are read where they
are (default ../shared/data), nothing is copied into the project.

Printed: per configuration and step the whole-process wall time (min /
median), and the mean and range over the seeds of v0, vd, AV and the light-
and mass-weighted mean log ages (defined as in table.py); then, for quick,
the largest distance of a seed's value from the careful mean on the same
step. With --mocks, the values against the truth.

Only the standard library is used.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import table  # noqa: E402  (read_results, mean_log, truth_for, one_run_grid)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KEYS = [("v0", "v0 (km/s)", ".2f"), ("vd", "vd (km/s)", ".2f"), ("AV", "AV", ".3f"),
        ("logt_L", "<log t>_L", ".3f"), ("logt_M", "<log t>_M", ".3f")]



def values(path):
    r = table.read_results(path)
    comps = r["components"]
    ages = [c["age"] for c in comps]
    return {"v0": r.get("v0_min"), "vd": r.get("vd_min"), "AV": r.get("AV_min"),
            "logt_L": table.mean_log([c["x"] for c in comps], ages),
            "logt_M": table.mean_log([c["Mcor"] for c in comps], ages)}


def fit(args, preset, dl, seed, obs, obs_dir, name):
    """One run; returns (wall seconds of the whole process, values)."""
    out = os.path.join(args.work, "out")
    os.makedirs(out, exist_ok=True)
    grid = os.path.join(args.work, name + ".in")
    config = os.path.join("examples", "configs", preset + ".txt")
    with open(grid, "w") as f:
        f.write(table.one_run_grid(args.data, args.data + "/" + obs_dir, out, seed, dl,
                                   obs, config, name))
    result = os.path.join(out, name + ".out")
    if os.path.exists(result):
        os.remove(result)
    with open(grid) as stdin, open(os.path.join(args.work, name + ".log"), "w") as log:
        start = time.perf_counter()
        status = subprocess.call([args.bin], stdin=stdin, stdout=log, cwd=ROOT)
        wall = time.perf_counter() - start
    if status != 0:
        sys.exit("%s stopped with status %d (see %s.log)" % (name, status, name))
    return wall, values(result)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    p.add_argument("--data", default="../shared/data")
    p.add_argument("--bin", default="build/bin/korvandel")
    p.add_argument("--work", default="build/presets")
    p.add_argument("--seeds", type=int, default=5)
    p.add_argument("--steps", nargs="+", default=["1.0", "0.5"])
    p.add_argument("--presets", nargs="+", default=["careful", "quick"])
    p.add_argument("--mocks", action="store_true")
    args = p.parse_args(argv[1:])
    os.chdir(ROOT)
    args.data = os.path.abspath(args.data)
    args.bin = os.path.abspath(args.bin)
    args.work = os.path.abspath(args.work)
    if not os.path.exists(os.path.join(args.data, "miles", "base_miles156.txt")):
        print("no shared data in %s (give --data DIR)" % args.data)
        return 1
    seeds = [-20240612 - k for k in range(args.seeds)]

    runs = {}  # (preset, dl) -> list of (wall, values)
    for dl in args.steps:
        for preset in args.presets:
            for seed in seeds:
                name = "ngc3522_%s_dl%s_%d" % (preset, dl, -seed)
                runs.setdefault((preset, dl), []).append(
                    fit(args, preset, dl, seed, "ngc3522_sdss.txt", "galaxies", name))

    print("NGC 3522, %d seeds: wall s of the whole process (min / median), and mean [min, max] "
          "over the seeds" % len(seeds))
    head = "| configuration | dl (A) | wall s | " + " | ".join(k[1] for k in KEYS) + " |"
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    for (preset, dl), rs in runs.items():
        walls = [w for w, _ in rs]
        cells = []
        for key, _, form in KEYS:
            v = [r[key] for _, r in rs]
            cells.append("%s [%s, %s]" % (format(statistics.mean(v), form), format(min(v), form),
                                          format(max(v), form)))
        print("| %s | %s | %.1f / %.1f | %s |" % (preset, dl, min(walls), statistics.median(walls),
                                                 " | ".join(cells)))
    if "careful" in args.presets and "quick" in args.presets:
        print()
        print("quick against careful: the largest distance of a seed's value from the careful "
              "mean (vd in per cent)")
        head = "| dl (A) | " + " | ".join(k[1] for k in KEYS) + " |"
        print(head)
        print("|" + "---|" * (head.count("|") - 1))
        for dl in args.steps:
            cells = []
            for key, _, form in KEYS:
                ref = statistics.mean(r[key] for _, r in runs[("careful", dl)])
                far = max(abs(r[key] - ref) for _, r in runs[("quick", dl)])
                cells.append("%.1f %%" % (100 * far / ref) if key == "vd" else format(far, form))
            print("| %s | %s |" % (dl, " | ".join(cells)))

    if args.mocks:
        print()
        print("MILES mocks, seed %d: fit / truth" % seeds[0])
        head = "| mock | configuration | dl (A) | wall s | " + " | ".join(k[1] for k in KEYS) + " |"
        print(head)
        print("|" + "---|" * (head.count("|") - 1))
        for mock in ("mock01", "mock02", "mock03", "mock04"):
            truth = table.truth_for(args.data, mock)
            for preset in args.presets:
                for dl in args.steps:
                    name = "%s_%s_dl%s" % (mock, preset, dl)
                    wall, r = fit(args, preset, dl, seeds[0], mock + ".txt", "mocks", name)
                    cells = ["%s / %s" % (format(r[k], form), format(truth[k], form))
                             for k, _, form in KEYS]
                    print("| %s | %s | %s | %.1f | %s |" % (mock, preset, dl, wall, " | ".join(cells)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
