"""python3 -m korvandel FILE...  prints a summary of results and chain-sample
files; python3 -m korvandel --version prints the version."""

import sys

import numpy as np

from . import FORMAT, __version__
from .outputs import CHAIN_COLUMNS, is_chain_file, read_chains, read_results


def summary(path):
    if is_chain_file(path):
        c = read_chains(path)
        print("%s: chain-sample file, %d steps of %s chains" % (path, len(c), c.header.get("N_chains")))
        for key in CHAIN_COLUMNS[1:]:
            v = c[key][np.isfinite(c[key])]
            if len(v):
                print("  %-9s mean %10.4f  std %9.4f  [%9.4f .. %9.4f]"
                      % (key, v.mean(), v.std(), v.min(), v.max()))
        return
    r = read_results(path)
    print("%s: results of %s with %d components" % (path, r["arq_obs"], r.N_base))
    for key in ("chi2/Nl_eff", "adev", "sum-of-x", "AV_min", "YAV_min", "v0_min", "vd_min",
                "Nl_eff", "Ntot_cliped", "Mcor_tot"):
        if key in r:
            print("  %-12s %s" % (key, r[key]))
    print("  <log age>_L %.3f   <log age>_M %.3f   <[M/H]>_L %+.3f   <[M/H]>_M %+.3f"
          % (r.mean_log_age("light"), r.mean_log_age("mass"), r.mean_MH("light"),
             r.mean_MH("mass")))
    x = r.components["x_j"]
    for k in np.argsort(-np.nan_to_num(x))[:8]:
        if x[k] > 0.5:
            print("  %-15s x = %6.2f %%   Mcor = %6.2f %%"
                  % (r.components["component_j"][k], x[k], r.components["Mcor_j"][k]))


def main(argv):
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__)
        return 0 if argv else 2
    if argv[0] == "--version":
        print("korvandel %s (files of format %s)" % (__version__, FORMAT))
        return 0
    status = 0
    for p in argv:
        try:
            summary(p)
        except (OSError, ValueError) as e:
            print("korvandel: %s" % e, file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
