#!/usr/bin/env python3
"""v0 and vd of the shipped SDSS galaxy with the emission-line masks of
korvandel-prep beside the hand mask.

    line_masks.py [--data DIR] [--bin PROGRAM] [--work DIR] [--seeds N] [--dl D]
                  [--presets NAME...] [--jobs N]

Fits the SDSS spectrum of NGC 3522 (galaxies/ngc3522_sdss.txt of the data)
with three masks, each +-800 km/s around its lines: the hand mask shipped
with the data (galaxies/mask_emission_lines.txt, 13 lines), the one
`korvandel-prep sdss --mask-lines 800` writes (its default list) and the one
it writes with --extra-lines (the default list and [Ne III] 3869, 3967,
H epsilon, [O III] 4363, He I 5876, [O I] 6364: the list prep wrote before
the default changed). Each with examples/configs/quick.txt and careful.txt,
N seeds (default 3: -20240612 and the next ones down), fitting step dl
(default 0.5 A), at most --jobs fits at a time (default 2).

Printed: per mask and configuration the mean [min, max] over the seeds of v0
and vd, and the mean's distance from the hand mask's. The SDSS pipeline gives
z = 0.00401801 +- 0.0000063 for this spectrum, which the conversion to the
rest frame took out: v0 should be close to 0.

Needs numpy (the masks are written by korvandel.prep's own code).
"""

import argparse
import concurrent.futures
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "python"))
import table  # noqa: E402  (read_results, one_run_grid)


MASKS = [("hand (shipped, 13 lines)", "hand"), ("prep default (13 lines)", "prep13"),
         ("prep --extra-lines (19 lines)", "prep19")]


def write_masks(args):
    """The mask files of the three kinds; returns kind -> (directory, name)."""
    from korvandel import prep
    d = os.path.join(args.work, "masks")
    os.makedirs(d, exist_ok=True)
    prep.write_line_mask(os.path.join(d, "prep13.txt"), 800.0)
    prep.write_line_mask(os.path.join(d, "prep19.txt"), 800.0, extra=True)
    return {"hand": (os.path.join(args.data, "galaxies"), "mask_emission_lines.txt"),
            "prep13": (d, "prep13.txt"), "prep19": (d, "prep19.txt")}


def fit(args, masks, kind, preset, seed):
    out = os.path.join(args.work, "out")
    os.makedirs(out, exist_ok=True)
    name = "ngc3522_%s_%s_dl%s_%d" % (kind, preset, args.dl, -seed)
    grid = os.path.join(args.work, name + ".in")
    mask_dir, mask = masks[kind]
    with open(grid, "w") as f:
        f.write(table.one_run_grid(args.data, args.data + "/galaxies", out, seed, args.dl,
                                   "ngc3522_sdss.txt",
                                   os.path.join(ROOT, "examples", "configs", preset + ".txt"),
                                   name, mask_dir=mask_dir, mask=mask))
    result = os.path.join(out, name + ".out")
    if os.path.exists(result):
        os.remove(result)
    with open(grid) as stdin, open(os.path.join(args.work, name + ".log"), "w") as log:
        status = subprocess.call([args.bin], stdin=stdin, stdout=log, cwd=args.work)
    if status != 0:
        sys.exit("%s stopped with status %d (see %s.log)" % (name, status, name))
    r = table.read_results(result)
    return r["v0_min"], r["vd_min"]


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    p.add_argument("--data", default=os.path.join(ROOT, "..", "shared", "data"))
    p.add_argument("--bin", default=os.path.join(ROOT, "build", "bin", "korvandel"))
    p.add_argument("--work", default=os.path.join(ROOT, "build", "line_masks"))
    p.add_argument("--seeds", type=int, default=3)
    p.add_argument("--dl", default="0.5")
    p.add_argument("--presets", nargs="+", default=["quick", "careful"])
    p.add_argument("--jobs", type=int, default=2)
    args = p.parse_args(argv[1:])
    args.data, args.bin, args.work = (os.path.abspath(a) for a in (args.data, args.bin, args.work))
    if not os.path.exists(os.path.join(args.data, "galaxies", "ngc3522_sdss.txt")):
        print("no shared data in %s (give --data DIR)" % args.data)
        return 1
    os.makedirs(args.work, exist_ok=True)
    masks = write_masks(args)
    seeds = [-20240612 - k for k in range(args.seeds)]
    todo = [(kind, preset, seed) for _, kind in MASKS for preset in args.presets for seed in seeds]
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        got = dict(zip(todo, pool.map(lambda t: fit(args, masks, *t), todo)))

    print("NGC 3522 (SDSS), dl %s A, %d seeds: mean [min, max] over the seeds; "
          "d: the mean's distance from the hand mask's" % (args.dl, len(seeds)))
    print("| mask | configuration | v0 (km/s) | d v0 | vd (km/s) | d vd |")
    print("|---|---|---|---|---|---|")
    for preset in args.presets:
        ref = [statistics.mean(got[("hand", preset, s)][k] for s in seeds) for k in (0, 1)]
        for label, kind in MASKS:
            cells = []
            for k in (0, 1):
                v = [got[(kind, preset, s)][k] for s in seeds]
                m = statistics.mean(v)
                cells += ["%.2f [%.2f, %.2f]" % (m, min(v), max(v)), "%+.2f" % (m - ref[k])]
            print("| %s | %s | %s |" % (label, preset, " | ".join(cells)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
