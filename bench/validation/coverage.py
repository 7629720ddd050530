#!/usr/bin/env python3
"""Calibration of the catalogue's errors on mocks: do the realisations'
p16-p84 ranges hold the truth as often as a 1-sigma range should (68 %)?

    coverage.py [--work DIR] [--per-sn N] [--sn 10,20,50] [--realisations N]
                [--jobs J] [--seed S] [--preset quick] [--bin DIR]

Makes N mocks per S/N (default 67, 201 in all) with the example generator
(build/bin/korvandel_example --mock ... --mix ...): the example's base of 18
toy components, the fit's own extinction law, kinematic convolution and
normal generator, each mock with its own AV (0.05-1.0 mag), v0 (-200 to 200
km/s), vd (60-250 km/s) and a mix of 2 to 4 components with random light
fractions; the S/N is at l_norm, photon-like elsewhere, with flagged cosmic
rays and masked emission lines. Fits them all with korvandel-batch, the
configuration examples/configs/PRESET.txt and --realisations N (default 20),
J processes at a time (default 6), then reads the catalogue of the work
folder and prints, per quantity and S/N:

    cover   the fraction of mocks whose truth lies inside [_p16, _p84] (goal
            0.60-0.76: 68 % within the binomial scatter of about 67 mocks)
    bias    the median of (value - truth) / _err, value the fit of the mock
    err     the median _err
    spread  1.4826 x the median absolute deviation of (value - truth) / _err
            (1 when the errors are right; with N = 20 the sample's p16-p84
            holds the truth only 61 % of the time even then)

and the CPU time of all processes (the program's, the driver's) per mock
and per fit. Quantities: v0, vd, AV and the light-weighted mean log age
logt_L. Everything goes into WORK (default build/coverage); a second call
with the same WORK resumes the batch. The standard library only.
"""

import argparse
import csv
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")

# The example's base (korvandel_example without --tiny): ages x metallicities
# and the extra ages at Z = 0.02.
AGES = [2.5e7, 1.0e8, 1.0e9, 5.0e9, 1.3e10]
ZS = [0.004, 0.02, 0.05]
COMPONENTS = [(a, z) for z in ZS for a in AGES] + [(a, 0.02) for a in (3.0e8, 2.5e9, 1.0e10)]

# (catalogue column, truth key, label)
QUANTITIES = [("v0", "v0_kms", "v0 (km/s)"), ("vd", "vd_kms", "vd (km/s)"), ("AV", "AV", "AV (mag)"),
              ("logt_L", "mean_log_age_light", "<log t>_L")]

GRID_HEAD = """{n}                    [N_runs]
base/                [base_dir]
spectra/             [obs_dir]
masks/               [mask_dir]
out/                 [out_dir]
-20240612            [idum_orig]
 4730.0              [llow_SN (A)]
 4780.0              [lupp_SN (A)]
 3700.0              [l_ini (A)]
 5600.0              [l_fin (A)]
    1.0              [dl (A)]
1.0                  [fscale_chi2]
FIT                  [run_mode]
1                    [IsErrSpecAvailable]
1                    [IsFlagSpecAvailable]
"""


def draw_mock(rng):
    """AV, v0, vd and a mix of 2-4 distinct components with light fractions."""
    k = rng.randint(2, 4)
    parts = rng.sample(COMPONENTS, k)
    w = [rng.uniform(0.1, 1.0) for _ in parts]
    s = sum(w)
    x = [round(v / s, 4) for v in w]
    x[-1] = round(1.0 - sum(x[:-1]), 4)
    return {"AV": round(rng.uniform(0.05, 1.0), 3), "v0": round(rng.uniform(-200, 200), 1),
            "vd": round(rng.uniform(60, 250), 1),
            "mix": [(a, z, f) for (a, z), f in zip(parts, x)]}


def make_mocks(args, ex):
    """The base and the mocks in ex/; returns the list of (name, S/N)."""
    gen = os.path.join(args.bin, "korvandel_example")
    if not os.path.isdir(os.path.join(ex, "base")):
        subprocess.run([gen, ex], check=True, stdout=subprocess.DEVNULL)
    shutil.copyfile(os.path.join(ROOT, "examples", "configs", args.preset + ".txt"),
                    os.path.join(ex, args.preset + ".txt"))
    os.makedirs(os.path.join(ex, "truth"), exist_ok=True)
    rng = random.Random(args.seed)
    mocks = []
    tmp = os.path.join(args.work, "gen")
    for sn in args.sn:
        for i in range(args.per_sn):
            p = draw_mock(rng)
            name = "mock_sn%02d_%03d" % (sn, i + 1)
            mocks.append((name, sn))
            spec = os.path.join(ex, "spectra", name + ".txt")
            if os.path.exists(spec):
                continue
            mix = ",".join("%r:%r:%r" % m for m in p["mix"])
            noise = -(100000 + len(mocks))
            shutil.rmtree(tmp, ignore_errors=True)
            subprocess.run([gen, tmp, "--mock", "%r,%r,%r,%r,%d" % (p["AV"], p["v0"], p["vd"],
                                                                    float(sn), noise),
                            "--mix", mix], check=True, stdout=subprocess.DEVNULL)
            shutil.copyfile(os.path.join(tmp, "truth.json"),
                            os.path.join(ex, "truth", name + ".json"))
            shutil.copyfile(os.path.join(tmp, "spectra", "mock_galaxy.txt"), spec + ".tmp")
            os.replace(spec + ".tmp", spec)
    shutil.rmtree(tmp, ignore_errors=True)
    return mocks


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "coverage"))
    ap.add_argument("--per-sn", type=int, default=67)
    ap.add_argument("--sn", default="10,20,50")
    ap.add_argument("--realisations", type=int, default=20)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--seed", type=int, default=20240612)
    ap.add_argument("--preset", default="quick")
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    args = ap.parse_args(argv)
    args.sn = [int(v) for v in args.sn.split(",")]
    args.work = os.path.abspath(args.work)
    ex = os.path.join(args.work, "ex")
    os.makedirs(args.work, exist_ok=True)
    mocks = make_mocks(args, ex)

    grid = os.path.join(ex, "coverage.in")
    with open(grid, "w") as fh:
        fh.write(GRID_HEAD.format(n=len(mocks)))
        for name, _ in mocks:
            fh.write("%s.txt  %s.txt  base_list.txt  mask_example.txt  CCM  0.0  150.0  %s.out\n"
                     % (name, args.preset, name))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.time()
    p = subprocess.run([sys.executable, os.path.join(TOOLS, "korvandel-batch"), "run", "coverage.in",
                        "--jobs", str(args.jobs), "--realisations", str(args.realisations),
                        "--program", os.path.join(args.bin, "korvandel")],
                       cwd=ex, stdout=subprocess.PIPE, universal_newlines=True)
    wall = time.time() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    sys.stdout.write(p.stdout)
    cat = os.path.join(args.work, "catalog.csv")
    subprocess.run([sys.executable, os.path.join(TOOLS, "korvandel-catalog"), "coverage.in.batch",
                    "-o", cat], cwd=ex, check=True)
    with open(cat) as fh:
        rows = list(csv.DictReader(line for line in fh if not line.startswith("#")))
    report(args, mocks, rows, ex, cpu, wall)
    return 0


def report(args, mocks, rows, ex, cpu, wall):
    by_run = {int(r["run"]): r for r in rows}
    print()
    print("Coverage of the truth by [p16, p84] over %d realisations, preset %s, %d mocks"
          % (args.realisations, args.preset, len(mocks)))
    print()
    print("| quantity | S/N | mocks | cover | bias / err | median err | spread / err |")
    print("|---|---|---|---|---|---|---|")
    for col, key, label in QUANTITIES:
        for sn in args.sn:
            inside, bias, errs = [], [], []
            for k, (name, s) in enumerate(mocks, 1):
                r = by_run.get(k)
                if s != sn or r is None or r["status"] != "done" or not r.get(col + "_err"):
                    continue
                with open(os.path.join(ex, "truth", name + ".json")) as fh:
                    truth = json.load(fh)[key]
                lo, hi, err = (float(r[col + s_]) for s_ in ("_p16", "_p84", "_err"))
                if not err == err:        # NaN: no realisation gave a value
                    continue
                inside.append(lo <= truth <= hi)
                errs.append(err)
                if err > 0:
                    bias.append((float(r[col]) - truth) / err)
            if not inside:
                continue
            med = statistics.median(bias) if bias else float("nan")
            spread = 1.4826 * statistics.median([abs(b - med) for b in bias]) if bias \
                else float("nan")
            print("| %s | %d | %d | %.2f | %+.2f | %.4g | %.2f |"
                  % (label, sn, len(inside), sum(inside) / len(inside), med,
                     statistics.median(errs), spread))
    fits = len(mocks) * (1 + args.realisations)
    print()
    print("CPU time: %.0f s for %d mocks x (1 + %d) fits: %.1f s per mock, %.2f s per fit"
          " (wall %.0f s with %d processes)" % (cpu, len(mocks), args.realisations,
                                                cpu / len(mocks), cpu / fits, wall, args.jobs))


if __name__ == "__main__":
    sys.exit(main())
