#!/usr/bin/env python3
"""Compares what Korvandel recovered from the example's mock galaxy with the
values the mock was made from.

    python3 examples/compare_truth.py truth.json out/mock_fit.out [more results
                                      or chain-sample files]

For every results file: AV, v0, vd, the light- and mass-weighted mean log age
and metallicity, the total mass, and the light fraction of every component of
the mix (normalised to a sum of 1) with the light that went to components
outside the mix. For a chain-sample file: the median and the 16-84 percentile
half-range of its quantities.
"""

import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import korvandel_io as kio  # noqa: E402


# The light in three broad age bins: what a fit recovers far better than the
# fraction of single components, whose spectra are much alike.
AGE_BINS = [("x young (< 0.5 Gyr)", 0.0, 5e8), ("x intermediate (0.5-3 Gyr)", 5e8, 3e9),
            ("x old (>= 3 Gyr)", 3e9, float("inf"))]


def results_row(r, truth):
    x = r.light_fractions()
    m = r.mass_fractions()
    c = r.components
    Z = np.asarray(c["Z_j"], float)
    row = {
        "AV": r["AV_min"], "v0 (km/s)": r["v0_min"], "vd (km/s)": r["vd_min"],
        "<log age>_L": r.mean_log_age("light"), "<log age>_M": r.mean_log_age("mass"),
        "<log Z/0.02>_L": np.log10(np.sum(x * Z) / 0.02),
        "<log Z/0.02>_M": np.log10(np.sum(m * Z) / 0.02) if np.sum(m) > 0 else float("nan"),
        "log Mcor_tot": np.log10(r["Mcor_tot"]) if r["Mcor_tot"] > 0 else float("nan"),
    }
    names = list(c["component_j"])
    inside = 0.0
    for comp in truth["components"]:
        k = names.index(comp["name"]) if comp["name"] in names else None
        v = float(x[k]) if k is not None else float("nan")
        row["x " + comp["name"]] = v
        inside += 0.0 if k is None else v
    row["x other components"] = 1.0 - inside
    age = np.asarray(c["age_j"], float)
    for name, lo, hi in AGE_BINS:
        row[name] = float(np.sum(x[(age >= lo) & (age < hi)]))
    return row


def chains_row(ch):
    row = {}
    for key, name in (("AV", "AV"), ("at_flux", "<log age>_L"), ("at_mass", "<log age>_M"),
                      ("am_flux", "<log Z/0.02>_L"), ("am_mass", "<log Z/0.02>_M"),
                      ("log_Mass", "log Mcor_tot")):
        v = ch[key][np.isfinite(ch[key])]
        if len(v):
            lo, med, hi = np.percentile(v, [16, 50, 84])
            row[name] = (med, 0.5 * (hi - lo))
    return row


def truth_row(t):
    row = {"AV": t["AV"], "v0 (km/s)": t["v0_kms"], "vd (km/s)": t["vd_kms"],
           "<log age>_L": t["mean_log_age_light"], "<log age>_M": t["mean_log_age_mass"],
           "<log Z/0.02>_L": np.log10(t["mean_Z_light"] / 0.02),
           "<log Z/0.02>_M": np.log10(t["mean_Z_mass"] / 0.02),
           "log Mcor_tot": np.log10(t["Mcor_tot"])}
    for comp in t["components"]:
        row["x " + comp["name"]] = comp["x"]
    row["x other components"] = 0.0
    for name, lo, hi in AGE_BINS:
        row[name] = sum(comp["x"] for comp in t["components"] if lo <= comp["age_yr"] < hi)
    return row


def cell(v):
    if v is None:
        return ""
    if isinstance(v, tuple):
        return "%.3f +- %.3f" % v
    return "%.3f" % v


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    with open(argv[1]) as fh:
        truth = json.load(fh)
    columns = [("truth", truth_row(truth))]
    for path in argv[2:]:
        name = os.path.basename(path)
        if kio.is_chain_file(path):
            columns.append((name, chains_row(kio.read_chains(path))))
        else:
            columns.append((name, results_row(kio.read_results(path), truth)))
    keys = list(columns[0][1])
    width = max(len(k) for k in keys) + 2
    cw = [max(16, len(name) + 2) for name, _ in columns]
    print("".ljust(width) + "".join(name.rjust(w) for (name, _), w in zip(columns, cw)))
    for k in keys:
        print(k.ljust(width) + "".join(cell(col.get(k)).rjust(w) for (_, col), w in zip(columns, cw)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
