#!/usr/bin/env python3
"""Time and memory of the chain-sample summary on a file the size of a
sampling run of one SDSS spectrum.

    chain_summary_bench.py [--lines N] [--work DIR] [--thin K]

Writes a chain-sample file of N step lines (default 4000000, 264 MB: 7 chains
around a posterior of realistic widths, some fields of asterisks) into DIR
(default build/bench_chains), then summarises it in a fresh interpreter,
korvandel.chain_summary.summarise_chains, with a thinned copy when --thin is
given, and prints the wall time and the peak resident memory of that
process. The goal: under 5 s and under 200 MB for 264 MB.
"""

import argparse
import os
import resource
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HEADER = ("#" * 79 + "\n" + "##  OUTPUT OF KorvandelChains_v04 - SAMPLE-PDF option! -\n" + "#" * 79
          + "\n#\n" + "# arq_obs       %-100s\n" % "bench.txt" + "# arq_base      %-100s\n" % "base.txt"
          + "# arq_config    %-100s\n" % "config.txt" + "# red_law       CCM\n"
          + "# N_base      %8d\n# N_chains    %8d\n# N_sim       %8d\n# N_FreezeIn  %8d\n"
          "# Nmax_steps  %8d\n" % (156, 7, 1000, 285714, 571428)
          + "#\n# i_chain at_flux am_flux at_mass am_mass AV log(Mass) & log(Chi2)\n")
# (centre, spread) of at_flux, am_flux, at_mass, am_mass, AV, log_Mass, log_Chi2
POSTERIOR = [(9.75, 0.05), (-0.20, 0.08), (10.05, 0.06), (-0.10, 0.07), (0.30, 0.02),
             (7.20, 0.04), (3.55, 0.002)]


def f84(codes):
    """The F8.4 fields of integer codes (value x 1e4), (n, 8) bytes."""
    n = codes.size
    out = np.full((n, 8), 32, dtype=np.uint8)
    mag = np.abs(codes)
    for pos, k in zip((7, 6, 5, 4, 2, 1, 0), range(7)):
        d = (mag // 10**k) % 10
        out[:, pos] = 48 + d
    out[:, 3] = 46
    lead = mag < 10**6                      # hundreds digit: blank when zero
    out[lead, 0] = 32
    lead2 = mag < 10**5
    out[lead2, 1] = 32
    neg = codes < 0
    # The minus goes just before the first digit (position 1 or 0).
    out[neg & lead2, 1] = 45
    out[neg & ~lead2 & lead, 0] = 45
    return out


def generate(path, lines):
    rng = np.random.default_rng(7)
    with open(path, "wb") as fh:
        fh.write(HEADER.encode())
        done = 0
        while done < lines:
            n = min(500000, lines - done)
            rows = np.full((n, 66), 32, dtype=np.uint8)
            chain = (np.arange(done, done + n) // 1000) % 7 + 1
            rows[:, 1] = 48 + chain
            for c, (mu, sd) in enumerate(POSTERIOR):
                codes = np.rint((mu + sd * rng.standard_normal(n)) * 1e4).astype(np.int64)
                rows[:, 3 + 9 * c:11 + 9 * c] = f84(codes)
            stars = rng.random(n) < 1e-4                  # a few values too wide
            rows[stars, 57:65] = 42
            rows[:, 65] = 10
            fh.write(rows.tobytes())
            done += n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=4000000)
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "bench_chains"))
    ap.add_argument("--thin", type=int, default=0)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    path = os.path.join(args.work, "big.chains")
    if not os.path.exists(path) or os.path.getsize(path) != len(HEADER) + 66 * args.lines:
        generate(path, args.lines)
    size = os.path.getsize(path)
    copy = os.path.join(args.work, "thin.chains") if args.thin else None
    code = ("import sys; sys.path.insert(0, %r); from korvandel.chain_summary import summarise_chains;"
            " s = summarise_chains(%r, %r, %d); print(s.steps, s.percentiles['at_flux'],"
            " s.percentiles['log_Chi2'], s.counts['log_Chi2'])"
            % (os.path.join(ROOT, "python"), path, copy, max(args.thin, 1)))
    t0 = time.perf_counter()
    p = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, universal_newlines=True,
                       check=True)
    wall = time.perf_counter() - t0
    rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
    print(p.stdout.strip())
    print("%.0f MB, %d lines: %.2f s wall, %.0f MB peak resident memory (interpreter and numpy"
          " included)" % (size / 1e6, args.lines, wall, rss))


if __name__ == "__main__":
    main()
