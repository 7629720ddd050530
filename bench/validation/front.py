#!/usr/bin/env python3
"""Accuracy against CPU time of schedule settings: the measured front.

    front.py [--data DIR] [--bin PROGRAM] [--work DIR] [--seeds N] [--jobs J]
             [--dl DL] [--only NAME...] [--report] [--list]

Fits the four MILES mocks and the SDSS spectrum of NGC 3522 with a set of
configurations (the shipped presets and variants of their schedule values:
N_chains, N_loops, fN_sim, fNmax_steps, Temp_ini, the step divisors, the R
thresholds, the reduced-base refit), N seeds each (default 3), on the fitting
grid step DL (default 0.5 A), J processes at a time (default 6). Every run is
one process with one grid file; its CPU seconds are the user and system time
of that process (so the figures include reading the base and the preparation).

Errors: against the truth files for the mocks; for NGC 3522, against the mean
over the seeds of the careful configuration run with ten times its steps
(variant "ref10"). Per configuration and object the root mean square over the
seeds of fit - truth is taken for v0, vd, AV and the light-weighted mean log
age; the table also gives their mean over the objects.

Runs already in WORK/runs.jsonl are not run again, so the study can be
stopped and resumed, or widened with --only. --report only reads the runs
and writes WORK/front.md (the table) and WORK/front.png (error against CPU
seconds, the shipped presets marked; the plot needs matplotlib).
--list prints the variants.

The data are read where they are (default ../shared/data); nothing is copied
into the project.
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import table  # noqa: E402  (read_results, mean_log, truth_for, one_run_grid)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KEYS = [("v0", "v0 km/s", ".2f"), ("vd", "vd km/s", ".2f"), ("AV", "AV", ".3f"),
        ("logt_L", "<log t>_L dex", ".3f")]
OBJECTS = [("mock01", "mocks", "mock01.txt"), ("mock02", "mocks", "mock02.txt"),
           ("mock03", "mocks", "mock03.txt"), ("mock04", "mocks", "mock04.txt"),
           ("ngc3522", "galaxies", "ngc3522_sdss.txt")]
REFERENCE = "ref10"

# Both stages' step counts: the first fits and the reduced-base refit.
def steps(sim, nmax, sim_ex0=None, nmax_ex0=None):
    return {"fN_sim": sim, "fNmax_steps": nmax,
            "fN_sim_EX0s": sim if sim_ex0 is None else sim_ex0,
            "fNmax_steps_EX0s": nmax if nmax_ex0 is None else nmax_ex0}


# The schedule of the careful preset before this study (commit 5b5609b): every
# variant is written from examples/configs/careful.txt with these values and
# its own changes, so that the study does not depend on the preset shipped.
CAREFUL = {"N_chains": 7, "Temp_ini": 100.0, "Temp_fin": 1.0, "fini_eps": 10.0,
           "ffin_eps": 1000.0, "R_ini": 1.3, "R_fin": 1.2, "N_loops": 5, "fN_sim": 10.0,
           "fNmax_steps": 1000.0, "R_BurnIn": 1.2, "EX0s_Threshold": 0.02,
           "Temp_ini_EX0s": 1.0, "Temp_fin_EX0s": 1.0, "fini_eps_EX0s": 100.0,
           "ffin_eps_EX0s": 1000.0, "R_ini_EX0s": 1.2, "R_fin_EX0s": 1.2, "N_loops_EX0s": 3,
           "fN_sim_EX0s": 10.0, "fNmax_steps_EX0s": 1000.0}
# The quick preset of that commit, as changes of it.
QUICK = dict(steps(5, 300), N_chains=4, R_ini=1.4, R_fin=1.3, N_loops=3, R_BurnIn=1.3,
             R_ini_EX0s=1.3, R_fin_EX0s=1.3, N_loops_EX0s=2)

# name -> changed records by label.
# The order is the order of the study: the presets and the reference first,
# then one value at a time around careful, then combinations.
VARIANTS = {
    "careful": {},
    "quick": QUICK,
    REFERENCE: steps(100, 10000),
    # step counts
    "nmax300": steps(10, 300),
    "nmax3000": steps(10, 3000),
    "sim5": steps(5, 1000),
    "sim30": steps(30, 1000),
    "x3": steps(30, 3000),
    # chains and loops
    "chains4": {"N_chains": 4},
    "chains12": {"N_chains": 12},
    "loops3": {"N_loops": 3},
    "loops8": {"N_loops": 8},
    # temperature and step divisors
    "tini10": {"Temp_ini": 10.0},
    "tini1000": {"Temp_ini": 1000.0},
    "eps_fin100": {"ffin_eps": 100.0},
    "eps_fin1e4": {"ffin_eps": 1.0e4},
    "eps_ini100": {"fini_eps": 100.0},
    # convergence thresholds
    "r12_11": {"R_ini": 1.2, "R_fin": 1.1, "R_BurnIn": 1.1,
                           "R_ini_EX0s": 1.1, "R_fin_EX0s": 1.1},
    "r14_13": {"R_ini": 1.4, "R_fin": 1.3, "R_BurnIn": 1.3,
                           "R_ini_EX0s": 1.3, "R_fin_EX0s": 1.3},
    # the reduced-base refit
    "ex0_none": {"N_loops_EX0s": 0},
    "ex0_loops5": {"N_loops_EX0s": 5},
    "ex0_nmax3000": {"fNmax_steps_EX0s": 3000.0, "fN_sim_EX0s": 30.0},
    "ex0_thr01": {"EX0s_Threshold": 0.01},
    "ex0_thr05": {"EX0s_Threshold": 0.05},
    # combinations
    "q_a": dict(steps(5, 400, 5, 400), N_chains=4, N_loops=3, N_loops_EX0s=2),
    "q_b": dict(steps(10, 500), N_chains=5, N_loops=3),
    "q_c": dict(steps(10, 400, 10, 1000), N_chains=4, N_loops=4),
    "c_a": dict(steps(10, 1500), N_loops=3),
    "c_b": dict(steps(10, 700, 10, 2000), N_loops=4),
    "c_c": dict(steps(10, 800, 30, 3000), N_loops=4, N_chains=6),
    "cold": {"Temp_fin": 0.3, "Temp_ini_EX0s": 0.3, "Temp_fin_EX0s": 0.3},
    # second round, around q_c (a longer refit than the first fits)
    "q_d": dict(steps(10, 300, 10, 1000), N_chains=4, N_loops=3),
    "q_e": dict(steps(10, 400, 10, 1000), N_chains=4, N_loops=4, N_loops_EX0s=2),
    "c_d": dict(steps(10, 400, 10, 1000), N_loops=4),
    "c_e": dict(steps(10, 600, 10, 2000), N_chains=6, N_loops=4),
    "t_c": dict(steps(10, 3000, 30, 10000)),
    "t_d": dict(steps(10, 1000, 30, 5000), N_chains=12, N_loops=4),
    "t_a": dict(steps(30, 3000, 30, 10000), N_loops=7),
    "t_b": dict(steps(30, 5000), N_chains=12, N_loops=5),
}


# The variants shipped as the presets of examples/configs (marked in the plot).
CHOSEN = {"q_c": "quick", "c_c": "careful", REFERENCE: "thorough"}


def label_key(line):
    """The label of a value record: the word after '[' (up to ' ', ':', ']')."""
    if "[" not in line or line.startswith("#"):
        return None
    rest = line.split("[", 1)[1]
    for i, ch in enumerate(rest):
        if ch in " :]":
            return rest[:i]
    return rest


def write_config(path, changes):
    with open(os.path.join(ROOT, "examples", "configs", "careful.txt")) as f:
        lines = f.read().splitlines()
    left = dict(CAREFUL, **changes)
    out = []
    for line in lines:
        key = label_key(line)
        if key in left:
            value = left.pop(key)
            old = line.split()[0]
            text = ("%g" % value) if isinstance(value, float) else str(value)
            if isinstance(value, float) and "." not in text and "e" not in text:
                text += ".0"
            line = text.ljust(max(len(old), len(text))) + line[len(old):]
        out.append(line)
    if left:
        sys.exit("no record labelled %s in careful.txt" % ", ".join(left))
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")




def values(path):
    r = table.read_results(path)
    comps = r["components"]
    return {"v0": r.get("v0_min"), "vd": r.get("vd_min"), "AV": r.get("AV_min"),
            "logt_L": table.mean_log([c["x"] for c in comps], [c["age"] for c in comps]),
            "steps": r.get("Nglobal_steps")}


def run_one(args, variant, obj, seed):
    """One process: returns the record of the run."""
    name_obj, obs_dir, obs = obj
    name = "%s_%s_%d" % (variant, name_obj, -seed)
    out = os.path.join(args.work, "out")
    grid = os.path.join(args.work, "grids", name + ".in")
    config = os.path.join(args.work, "configs", variant + ".txt")
    with open(grid, "w") as f:
        f.write(table.one_run_grid(args.data, args.data + "/" + obs_dir, out, seed, args.dl,
                                   obs, config, name))
    result = os.path.join(out, name + ".out")
    if os.path.exists(result):
        os.remove(result)
    with open(grid) as stdin, open(os.path.join(args.work, "logs", name + ".log"), "w") as log:
        start = time.perf_counter()
        p = subprocess.Popen([args.bin], stdin=stdin, stdout=log, stderr=subprocess.STDOUT,
                             cwd=ROOT)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        wall = time.perf_counter() - start
    if p.returncode != 0:
        print("%s stopped with status %d" % (name, p.returncode), flush=True)
        return None
    rec = {"variant": variant, "object": name_obj, "seed": seed, "dl": args.dl,
           "cpu": usage.ru_utime + usage.ru_stime, "wall": wall}
    rec.update(values(result))
    return rec


def load(work):
    path = os.path.join(work, "runs.jsonl")
    recs = []
    if os.path.exists(path):
        with open(path) as f:
            recs = [json.loads(line) for line in f if line.strip()]
    return recs


def study(args, names):
    for d in ("out", "grids", "logs", "configs"):
        os.makedirs(os.path.join(args.work, d), exist_ok=True)
    for v in names:
        write_config(os.path.join(args.work, "configs", v + ".txt"), VARIANTS[v])
    done = {(r["variant"], r["object"], r["seed"], r["dl"]) for r in load(args.work)}
    seeds = [-20240612 - k for k in range(args.seeds)]
    todo = [(v, o, s) for v in names for o in OBJECTS for s in seeds
            if (v, o[0], s, args.dl) not in done]
    lock = threading.Lock()
    path = os.path.join(args.work, "runs.jsonl")
    count = [0]

    def job(item):
        rec = run_one(args, *item)
        if rec is None:
            return
        with lock:
            with open(path, "a") as f:
                f.write(json.dumps(rec) + "\n")
            count[0] += 1
            print("[%d/%d] %s %s %d: %.1f s CPU" % (count[0], len(todo), rec["variant"],
                                                     rec["object"], -rec["seed"], rec["cpu"]),
                  flush=True)

    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        list(pool.map(job, todo))


def rms(xs):
    return math.sqrt(sum(x * x for x in xs) / len(xs)) if xs else float("nan")


def summarise(recs, dl):
    """variant -> {"cpu": mean CPU s per run, "n": runs, "err": {obj: {key: (rms, bias)}},
    "mean": {key: mean over objects of rms}}"""
    recs = [r for r in recs if r["dl"] == dl]
    truth = {o[0]: table.truth_for(ARGS_DATA[0], o[0]) for o in OBJECTS if o[0] != "ngc3522"}
    ref = [r for r in recs if r["variant"] == REFERENCE and r["object"] == "ngc3522"]
    if ref:
        truth["ngc3522"] = {k: statistics.mean(r[k] for r in ref) for k, _, _ in KEYS}
    out = {}
    for v in VARIANTS:
        rv = [r for r in recs if r["variant"] == v]
        if not rv:
            continue
        s = {"cpu": statistics.mean(r["cpu"] for r in rv), "n": len(rv), "err": {},
             "cpu_obj": {}, "steps": statistics.mean(r["steps"] or 0 for r in rv)}
        for o, _, _ in OBJECTS:
            ro = [r for r in rv if r["object"] == o]
            if not ro or o not in truth:
                continue
            s["cpu_obj"][o] = statistics.mean(r["cpu"] for r in ro)
            s["err"][o] = {}
            for k, _, _ in KEYS:
                d = [r[k] - truth[o][k] for r in ro]
                s["err"][o][k] = (rms(d), statistics.mean(d), len(d))
        s["mean"] = {k: statistics.mean(e[k][0] for e in s["err"].values())
                     for k, _, _ in KEYS} if s["err"] else {}
        out[v] = s
    return out, truth


ARGS_DATA = [None]


def describe(v):
    changes = VARIANTS[v]
    if not changes:
        return "the former careful"
    return "careful with %s" % ", ".join("%s %g" % (k, c) for k, c in changes.items())


def report(args):
    recs = load(args.work)
    summ, truth = summarise(recs, args.dl)
    lines = ["Schedule study at dl %s A: %d runs. CPU s and chain steps (M): mean over the "
             "runs of a variant (one process each, %d at a time). Errors: RMS over the seeds of fit - truth "
             "(NGC 3522: against the mean of %s); 'mean' is over the objects."
             % (args.dl, len([r for r in recs if r["dl"] == args.dl]), args.jobs, REFERENCE), ""]
    objs = [o[0] for o in OBJECTS]
    head = ("| variant | runs | CPU s | M steps | " + " | ".join("mean %s" % k[1] for k in KEYS) + " | "
            + " | ".join("%s <log t>_L / vd / v0 / AV" % o for o in objs) + " |")
    lines.append(head)
    lines.append("|" + "---|" * (head.count("|") - 1))
    for v, s in sorted(summ.items(), key=lambda kv: kv[1]["cpu"]):
        cells = [format(s["mean"].get(k, float("nan")), f) for k, _, f in KEYS]
        per = []
        for o in objs:
            e = s["err"].get(o)
            per.append("-" if e is None else "%.3f / %.2f / %.2f / %.3f" % (
                e["logt_L"][0], e["vd"][0], e["v0"][0], e["AV"][0]))
        lines.append("| %s | %d | %.1f | %.2f | %s | %s |" % (v, s["n"], s["cpu"], s["steps"] / 1e6,
                                                             " | ".join(cells),
                                                       " | ".join(per)))
    lines.append("")
    lines.append("Mean signed error (bias) over the seeds, <log t>_L dex / vd km/s:")
    lines.append("")
    head = "| variant | " + " | ".join(objs) + " |"
    lines.append(head)
    lines.append("|" + "---|" * (head.count("|") - 1))
    for v, s in sorted(summ.items(), key=lambda kv: kv[1]["cpu"]):
        per = []
        for o in objs:
            e = s["err"].get(o)
            per.append("-" if e is None else "%+.3f / %+.2f" % (e["logt_L"][1], e["vd"][1]))
        lines.append("| %s | %s |" % (v, " | ".join(per)))
    lines.append("")
    lines.append("CPU s per run by object:")
    lines.append("")
    head = "| variant | " + " | ".join(objs) + " |"
    lines.append(head)
    lines.append("|" + "---|" * (head.count("|") - 1))
    for v, s in sorted(summ.items(), key=lambda kv: kv[1]["cpu"]):
        lines.append("| %s | %s |" % (v, " | ".join(
            "%.1f" % s["cpu_obj"][o] if o in s["cpu_obj"] else "-" for o in objs)))
    lines.append("")
    lines.append("Variants:")
    lines.append("")
    for v in summ:
        lines.append("- %s: %s" % (v, describe(v)))
    if "ngc3522" in truth:
        lines.append("")
        lines.append("NGC 3522 reference (%s, mean of the seeds): %s" % (
            REFERENCE, ", ".join("%s %s" % (k, format(truth["ngc3522"][k], f))
                                 for k, _, f in KEYS)))
    text = "\n".join(lines) + "\n"
    with open(os.path.join(args.work, "front.md"), "w") as f:
        f.write(text)
    print(text)
    plot(args, summ)


def plot(args, summ):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("(no matplotlib: no plot)")
        return
    fig, axes = plt.subplots(2, 2, figsize=(11, 8))
    for ax, (k, lab, _) in zip(axes.flat, KEYS):
        for v, s in summ.items():
            if k not in s["mean"]:
                continue
            x, y = s["cpu"], s["mean"][k]
            shipped = v in ("careful", "quick")
            chosen = v in CHOSEN
            ax.plot(x, y, "s" if shipped else "^" if chosen else "o",
                    color="C3" if shipped else "C2" if chosen else "C0",
                    ms=8 if shipped or chosen else 5)
            text = "%s (new %s)" % (v, CHOSEN[v]) if chosen else v
            ax.annotate(text, (x, y), fontsize=6, xytext=(3, 2), textcoords="offset points")
        ax.set_xscale("log")
        ax.set_xlabel("CPU s per run (mean)")
        ax.set_ylabel("RMS error of %s, mean over objects" % lab)
        ax.grid(alpha=0.3)
    fig.suptitle("Schedule variants at dl %s A (red squares: the former careful and quick; "
                 "green triangles: the new presets)" % args.dl)
    fig.tight_layout()
    fig.savefig(os.path.join(args.work, "front.png"), dpi=110)
    print("plot: %s" % os.path.join(args.work, "front.png"))


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    p.add_argument("--data", default="../shared/data")
    p.add_argument("--bin", default="build/bin/korvandel")
    p.add_argument("--work", default="build/front")
    p.add_argument("--seeds", type=int, default=3)
    p.add_argument("--jobs", type=int, default=6)
    p.add_argument("--dl", default="0.5")
    p.add_argument("--only", nargs="+")
    p.add_argument("--report", action="store_true")
    p.add_argument("--list", action="store_true")
    args = p.parse_args(argv[1:])
    os.chdir(ROOT)
    args.data = os.path.abspath(args.data)
    args.bin = os.path.abspath(args.bin)
    args.work = os.path.abspath(args.work)
    ARGS_DATA[0] = args.data
    if args.list:
        for v in VARIANTS:
            print("%-14s %s" % (v, describe(v)))
        return 0
    if not os.path.exists(os.path.join(args.data, "miles", "base_miles156.txt")):
        print("no shared data in %s (give --data DIR)" % args.data)
        return 1
    if not args.report:
        names = args.only or list(VARIANTS)
        unknown = [n for n in names if n not in VARIANTS]
        if unknown:
            sys.exit("unknown variants: %s (see --list)" % ", ".join(unknown))
        study(args, names)
    report(args)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
