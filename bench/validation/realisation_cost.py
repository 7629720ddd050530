#!/usr/bin/env python3
"""CPU cost per spectrum of a fit with its realisations, for each shipped
configuration.

    realisation_cost.py [--data DIR] [--bin DIR] [--work DIR] [--realisations N]
                        [--jobs J] [--presets careful,quick]

Fits the SDSS spectrum of NGC 3522 with the 156 MILES populations (3800-7000
A, dl 1 A, as presets.py) with each configuration of examples/configs/, as a
korvandel-batch of one run with --realisations N (default 20), J processes at
a time (default 4), and prints the CPU time of all processes (the program's
and the driver's, which makes the perturbed spectra) per spectrum, per fit,
and the realisations' p16-p84 half-widths of v0, vd, AV and <log t>_L next to
the fit's values. The data are read where they are (default ../shared/data);
everything else goes into WORK (default build/realisation_cost), a fresh
folder per call. Standard library only.
"""

import argparse
import csv
import os
import resource
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")

GRID = """1                    [N_runs]
{data}/miles/ssp/
{data}/galaxies/
{data}/galaxies/
out/
-20240612            [idum_orig: random seed]
4730.0               [llow_SN (A): S/N window]
4780.0               [lupp_SN (A)]
3800.0               [l_ini (A): fitting range]
7000.0               [l_fin (A)]
1.0                  [dl (A): step of the fitting grid]
1.0                  [fscale_chi2]
FIT                  [run_mode]
1                    [IsErrSpecAvailable]
1                    [IsFlagSpecAvailable]
ngc3522_sdss.txt  '{config}'  '{data}/miles/base_miles156.txt'  mask_emission_lines.txt  CCM  0.0  150.0  ngc3522_{preset}.out
"""


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--data", default=os.path.join(os.path.dirname(ROOT), "shared", "data"))
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "realisation_cost"))
    ap.add_argument("--realisations", type=int, default=20)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--presets", default="careful,quick")
    args = ap.parse_args(argv)
    data = os.path.abspath(args.data)
    if not os.path.isdir(os.path.join(data, "miles")):
        sys.exit("realisation_cost.py: no MILES base in %s (give --data)" % data)
    print("| configuration | CPU s per spectrum (1 + %d fits) | CPU s per fit | wall s (%d"
          " processes) | v0 +- err | vd +- err | AV +- err | <log t>_L +- err |"
          % (args.realisations, args.jobs))
    print("|---|---|---|---|---|---|---|---|")
    for preset in args.presets.split(","):
        work = os.path.join(os.path.abspath(args.work), preset)
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(os.path.join(work, "out"))
        config = os.path.join(ROOT, "examples", "configs", preset + ".txt")
        with open(os.path.join(work, "grid.in"), "w") as fh:
            fh.write(GRID.format(data=data, config=config, preset=preset))
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.time()
        p = subprocess.run([sys.executable, os.path.join(TOOLS, "korvandel-batch"), "run",
                            "grid.in", "--jobs", str(args.jobs), "--realisations",
                            str(args.realisations), "--program",
                            os.path.join(args.bin, "korvandel")],
                           cwd=work, stdout=subprocess.PIPE, universal_newlines=True)
        wall = time.time() - t0
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
        if p.returncode != 0:
            sys.stderr.write(p.stdout)
            sys.exit("realisation_cost.py: the batch of %s failed" % preset)
        cat = os.path.join(work, "catalog.csv")
        subprocess.run([sys.executable, os.path.join(TOOLS, "korvandel-catalog"), "grid.in.batch",
                        "-o", cat], cwd=work, check=True, stderr=subprocess.DEVNULL)
        with open(cat) as fh:
            row = next(csv.DictReader(line for line in fh if not line.startswith("#")))
        cells = [fmt % (float(row[q]), float(row[q + "_err"]))
                 for q, fmt in (("v0", "%.2f +- %.2f"), ("vd", "%.1f +- %.1f"),
                                ("AV", "%.3f +- %.3f"), ("logt_L", "%.3f +- %.3f"))]
        print("| %s | %.0f | %.2f | %.0f | %s |" % (preset, cpu, cpu / (1 + args.realisations),
                                                   wall, " | ".join(cells)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
