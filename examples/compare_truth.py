#!/usr/bin/env python3
"""Compares what Korvandel recovered from a mock galaxy with the values the
mock was made from.

    compare_truth.py [--z-sun Z] truth.json out/mock_fit.out [more results
                     or chain-sample files]

For every results file: AV, v0, vd, the light- and mass-weighted mean log age
and [M/H] (log10 of the mean Z over the base's solar Z, default 0.019), the
total mass, and the light fraction of every component of the mix (normalised
to a sum of 1) with the light that went to components outside the mix. For a
chain-sample file: the median and the 16-84 percentile half-range of its
quantities. The truth file may be the example's truth.json or a mock's truth
file of another layout; a quantity it does not give is left blank.
"""

import math
import os
import sys


def _find_package():
    """The korvandel package of the source tree (../python), unless the
    interpreter already finds one."""
    here = os.path.dirname(os.path.realpath(__file__))
    place = os.path.join(here, os.pardir, "python")
    if os.path.isfile(os.path.join(place, "korvandel", "__init__.py")):
        sys.path.insert(0, os.path.normpath(place))


# The light in three broad age bins: what a fit recovers far better than the
# fraction of single components, whose spectra are much alike.
AGE_BINS = [("x young (< 0.5 Gyr)", 0.0, 5e8), ("x intermediate (0.5-3 Gyr)", 5e8, 3e9),
            ("x old (>= 3 Gyr)", 3e9, float("inf"))]


def _log10(v):
    return math.log10(v) if v is not None and v > 0 else None


def results_row(r, truth, z_sun):
    import numpy as np
    x = r.light_fractions()
    c = r.components
    row = {
        "AV": r["AV_min"], "v0 (km/s)": r["v0_min"], "vd (km/s)": r["vd_min"],
        "<log age>_L": r.mean_log_age("light"), "<log age>_M": r.mean_log_age("mass"),
        "<[M/H]>_L": r.mean_MH("light", z_sun), "<[M/H]>_M": r.mean_MH("mass", z_sun),
        "log Mcor_tot": _log10(r["Mcor_tot"]),
    }
    names = list(c["component_j"])
    inside = 0.0
    for comp in truth["components"]:
        k = names.index(comp["name"]) if comp["name"] in names else None
        v = float(x[k]) if k is not None else None
        row["x " + str(comp["name"])] = v
        inside += v or 0.0
    if truth["components"]:
        row["x other components"] = 1.0 - inside
    age = np.asarray(c["age_j"], float)
    for name, lo, hi in AGE_BINS:
        row[name] = float(np.sum(x[(age >= lo) & (age < hi)]))
    return row


def chains_row(ch, z_sun):
    import numpy as np
    from korvandel.outputs import Z_REF_CHAINS
    shift = math.log10(Z_REF_CHAINS / z_sun)
    row = {}
    for key, name in (("AV", "AV"), ("at_flux", "<log age>_L"), ("at_mass", "<log age>_M"),
                      ("am_flux", "<[M/H]>_L"), ("am_mass", "<[M/H]>_M"),
                      ("log_Mass", "log Mcor_tot")):
        v = ch[key][np.isfinite(ch[key])]
        if key.startswith("am_"):
            v = v + shift
        if len(v):
            lo, med, hi = np.percentile(v, [16, 50, 84])
            row[name] = (med, 0.5 * (hi - lo))
    return row


def truth_row(t, z_sun):
    mh = lambda z: _log10(z / z_sun) if z is not None else None  # noqa: E731
    row = {"AV": t["AV"], "v0 (km/s)": t["v0"], "vd (km/s)": t["vd"],
           "<log age>_L": t["mean_log_age_light"], "<log age>_M": t["mean_log_age_mass"],
           "<[M/H]>_L": mh(t["mean_Z_light"]), "<[M/H]>_M": mh(t["mean_Z_mass"]),
           "log Mcor_tot": _log10(t["Mcor_tot"])}
    comps = t["components"]
    for comp in comps:
        row["x " + str(comp["name"])] = comp["x"]
    if comps:
        row["x other components"] = 0.0
    for name, lo, hi in AGE_BINS:
        given = [c for c in comps if c["x"] is not None and c["age_yr"] is not None]
        row[name] = (sum(c["x"] for c in given if lo <= c["age_yr"] < hi)
                     if comps and len(given) == len(comps) else None)
    return row


def cell(v):
    if v is None or (isinstance(v, float) and not math.isfinite(v)):
        return ""
    if isinstance(v, tuple):
        return "%.3f +- %.3f" % v
    return "%.3f" % v


def main(argv):
    args = list(argv[1:])
    z_sun = None
    if args[:1] == ["--z-sun"] and len(args) > 1:
        z_sun = float(args[1])
        args = args[2:]
    if len(args) < 2:
        print(__doc__)
        return 2
    _find_package()
    try:
        import korvandel
        korvandel.require("numpy")
    except ImportError as e:
        print("compare_truth.py: %s" % e, file=sys.stderr)
        return 1
    z_sun = korvandel.Z_SUN if z_sun is None else z_sun
    try:
        truth = korvandel.read_truth(args[0])
        columns = [("truth", truth_row(truth, z_sun))]
        for path in args[1:]:
            name = os.path.basename(path)
            if korvandel.is_chain_file(path):
                columns.append((name, chains_row(korvandel.read_chains(path), z_sun)))
            else:
                columns.append((name, results_row(korvandel.read_results(path), truth, z_sun)))
    except (OSError, ValueError) as e:
        print("compare_truth.py: %s" % e, file=sys.stderr)
        return 1
    keys = list(columns[0][1])
    for _, col in columns[1:]:
        keys += [k for k in col if k not in keys]
    width = max(len(k) for k in keys) + 2
    cw = [max(16, len(name) + 2) for name, _ in columns]
    print("".ljust(width) + "".join(name.rjust(w) for (name, _), w in zip(columns, cw)))
    for k in keys:
        print(k.ljust(width) + "".join(cell(col.get(k)).rjust(w) for (_, col), w in zip(columns, cw)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
