#!/usr/bin/env python3
"""Table of recovered against true parameters for the real-data validation.

    table.py DATA_DIR WORK_DIR NAME...

For each NAME it reads the results file WORK_DIR/out/NAME.out, the run's
timing lines from the standard output saved in WORK_DIR/*.log, and, when a truth file
DATA_DIR/mocks/<mock>_truth.json exists for the spectrum, the true values
(NAME is "<mock>" or "<mock>_<anything>"). For NGC 3522 the reference is the
peer fit quoted in the validation notes (penalised pixel fitting with the same
base at its native resolution, CCM extinction).

Mean ages are log10(age / yr):
    light-weighted  <log t>_L = sum_j x_j log10(age_j) / sum_j x_j
    mass-weighted   <log t>_M = sum_j M_j log10(age_j) / sum_j M_j
with x_j the light fractions at l_norm = 4020 A of the results file and M_j
its present mass fractions Mcor_j. The truth files use the same definitions
(light fractions at 4020 A before the kinematic convolution; mass fractions
x_j / S_j(4020) with Mstars = 1, as in the base lists).

Only the standard library is used, so the table needs no numpy.
"""

import json
import math
import os
import re
import sys

# Peer fit of NGC 3522 (penalised pixel fitting, CCM, no polynomials, the
# same 156 MILES components at their native resolution); vd includes about
# 28 km/s of instrumental broadening in quadrature, as does ours.
PEER_NGC3522 = {"v0": 6.0, "vd": 101.0, "AV": 0.22, "logt_L": 9.90, "logt_M": None}



# The grid file of one fit of the validation: the 156-component MILES base,
# the S/N window and fitting range of the validation runs, CCM extinction and
# v0 = 0, vd = 150 km/s to start. obs_dir and mask_dir are whole folders.
GRID_ONE_RUN = """1                    [N_runs]
{data}/miles/ssp/
{obs_dir}/
{mask_dir}/
{out}/
{seed}            [idum_orig: random seed]
4730.0               [llow_SN (A): S/N window]
4780.0               [lupp_SN (A)]
3800.0               [l_ini (A): fitting range]
7000.0               [l_fin (A)]
{dl}                  [dl (A): step of the fitting grid]
1.0                  [fscale_chi2]
FIT                  [run_mode]
1                    [IsErrSpecAvailable]
1                    [IsFlagSpecAvailable]
{obs}  '{config}'  '{data}/miles/base_miles156.txt'  {mask}  CCM  0.0  150.0  {name}.out
"""


def one_run_grid(data, obs_dir, out, seed, dl, obs, config, name,
                 mask_dir=None, mask="mask_emission_lines.txt"):
    """The text of GRID_ONE_RUN; the mask by default the emission-line mask
    of the shared data's galaxies folder."""
    return GRID_ONE_RUN.format(data=data, obs_dir=obs_dir, out=out, seed=seed, dl=dl, obs=obs,
                               config=config, name=name, mask=mask,
                               mask_dir=mask_dir if mask_dir is not None else data + "/galaxies")


def number(text):
    """A field of the results file; asterisks (overflow) read as NaN."""
    text = text.strip()
    if not text or set(text) == {"*"}:
        return float("nan")
    return float(text)


def read_results(path):
    """The few values of a results file that the table needs."""
    vals = {}
    comps = []
    with open(path) as f:
        lines = f.read().splitlines()
    in_table = False
    for line in lines:
        if line.startswith("# j     x_j(%)"):
            in_table = True
            continue
        if in_table:
            if not line.strip():
                in_table = False
                continue
            # Fixed columns of the component line: j I3, x_j F10.4 after 2
            # blanks, Mini_j and Mcor_j E12.4, age_j E12.6, Z_j F7.5.
            comps.append({
                "x": number(line[5:15]),
                "Mcor": number(line[32:44]),
                "age": number(line[48:60]),
                "Z": number(line[62:69]),
            })
            continue
        m = re.match(r"^(.{1,40}?)\s+\[(v0_min|vd_min|AV_min)\b", line)
        if m and "before" not in line:
            vals[m.group(2)] = number(m.group(1))
        for key in ("chi2/Nl_eff", "Nl_eff", "Nglobal_steps", "NEX0s_base"):
            if line.rstrip().endswith("[" + key + "]") or ("[" + key + " ") in line:
                vals.setdefault(key, number(line.split("[")[0]))
        if "[idt_all," in line:
            parts = line.split("[")[0].split()
            vals["idt_all"], vals["cpu_all"] = int(parts[0]), float(parts[1])
    vals["components"] = comps
    return vals


def mean_log(weights, ages):
    s = sum(w for w in weights)
    if s <= 0:
        return float("nan")
    return sum(w * math.log10(a) for w, a in zip(weights, ages) if w != 0) / s


def read_times(work_dir, name):
    """Wall-clock (QivTIME) and CPU (TotTIME) seconds per stage of the run
    whose results file is NAME.out, from the summary lines of any log in
    WORK_DIR (a grid file of several runs writes them all into one log)."""
    out = {}
    for log in sorted(os.listdir(work_dir)):
        if not log.endswith(".log"):
            continue
        with open(os.path.join(work_dir, log)) as f:
            for line in f:
                if line.rstrip().split("fit = ")[-1] != name + ".out":
                    continue
                for tag, key in (("*QivTIME>", "wall"), ("*TotTIME>", "cpu")):
                    if line.startswith(tag):
                        nums = re.findall(r"(FF|RF|BI|EX0|ALL)=\s*([-0-9.*]+)", line)
                        out[key] = {k: number(v) for k, v in nums}
    return out


def truth_for(data_dir, name):
    mock = name.split("_")[0]
    path = os.path.join(data_dir, "mocks", mock + "_truth.json")
    if os.path.exists(path):
        with open(path) as f:
            t = json.load(f)
        d = t["derived"]
        return {"v0": t["v0_kms"], "vd": t["vd_kms"], "AV": t["AV"],
                "logt_L": d["light_weighted_mean_log_age_yr"],
                "logt_M": d["mass_weighted_mean_log_age_yr"]}
    if mock.lower().startswith("ngc3522"):
        return PEER_NGC3522
    return None


def fmt(v, form):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "-"
    return format(v, form)


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip().splitlines()[2])
        return 2
    data_dir, work_dir, names = argv[1], argv[2], argv[3:]
    head = ("| run | v0 fit / ref | vd fit / ref | AV fit / ref | <log t>_L fit / ref "
            "| <log t>_M fit / ref | chi2/Nl_eff | NEX0s_base | steps | wall s (FF RF BI EX0) |")
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    for name in names:
        res_path = os.path.join(work_dir, "out", name + ".out")
        if not os.path.exists(res_path):
            print("| %s | no results file |" % name)
            continue
        r = read_results(res_path)
        comps = r["components"]
        ages = [c["age"] for c in comps]
        logt_L = mean_log([c["x"] for c in comps], ages)
        logt_M = mean_log([c["Mcor"] for c in comps], ages)
        t = truth_for(data_dir, name) or {}
        times = read_times(work_dir, name).get("wall", {})
        stages = " ".join(fmt(times.get(k), ".0f") for k in ("FF", "RF", "BI", "EX0"))

        def pair(fit, key, form):
            return "%s / %s" % (fmt(fit, form), fmt(t.get(key), form))

        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s (%s) |" % (
            name,
            pair(r.get("v0_min"), "v0", ".1f"),
            pair(r.get("vd_min"), "vd", ".1f"),
            pair(r.get("AV_min"), "AV", ".3f"),
            pair(logt_L, "logt_L", ".3f"),
            pair(logt_M, "logt_M", ".3f"),
            fmt(r.get("chi2/Nl_eff"), ".4f"),
            fmt(r.get("NEX0s_base"), ".0f"),
            fmt(r.get("Nglobal_steps"), ".0f"),
            fmt(r.get("idt_all"), "d") if "idt_all" in r else "-",
            stages))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
