#!/usr/bin/env python3
"""Inputs of a run at the program's limits, for the memory measurement.

    make_limits.py DATA_DIR OUT_DIR

writes into OUT_DIR (never into the project):
  base_limits.txt   a base list of 300 components (the program's limit): the
                    156 MILES files of DATA_DIR/miles/ssp repeated under new
                    component names;
  limits_obs.txt    a synthetic observed spectrum of 14000 points, 3650 to
                    7149.75 A in steps of 0.25 A (wavelength, flux, error,
                    flag): a sloped continuum with Gaussian absorption lines
                    at the wavelengths of strong stellar lines and 1 % errors;
  grid_limits.in    a grid file whose fitting grid, 3700 to 7149.75 A at
                    0.25 A with a 25 A cushion on each side, has exactly
                    14000 points.
The configuration is bench/validation/config_limits.txt (a short schedule:
the run is there to measure memory, not to fit well); the grid file is read
from the project root.
"""

import math
import os
import sys


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2])
        return 2
    # Names are written into the grid file as given: run the program from the
    # project root, and keep them short (directory records hold 100 characters).
    data_dir, out_dir = argv[1], argv[2]
    os.makedirs(os.path.join(out_dir, "out"), exist_ok=True)

    with open(os.path.join(data_dir, "miles", "base_miles156.txt")) as f:
        rows = [line.split() for line in f.read().splitlines()[1:] if line.strip()]
    with open(os.path.join(out_dir, "base_limits.txt"), "w") as f:
        f.write("300    [N_base] MILES components repeated under new names\n")
        for k in range(300):
            r = rows[k % len(rows)]
            f.write("%s  %s  %s  r%03d_%s  %s  %s  %s\n" % (r[0], r[1], r[2], k + 1, r[3][:7],
                                                            r[4], r[5], r[6]))

    lines = [(3933.7, 8.0, 0.5), (3968.5, 8.0, 0.4), (4101.7, 3.0, 0.2), (4304.4, 6.0, 0.2),
             (4340.5, 3.0, 0.2), (4861.3, 3.0, 0.15), (5175.4, 5.0, 0.15), (5269.0, 3.0, 0.1),
             (5892.9, 4.0, 0.15), (6562.8, 3.0, 0.1)]
    with open(os.path.join(out_dir, "limits_obs.txt"), "w") as f:
        for i in range(14000):
            lam = 3650.0 + 0.25 * i
            flux = 100.0 * (lam / 5000.0) ** 1.5
            for l0, sig, depth in lines:
                flux *= 1.0 - depth * math.exp(-0.5 * ((lam - l0) / sig) ** 2)
            f.write("%.2f %.7E %.7E 0\n" % (lam, flux, 0.01 * flux))

    with open(os.path.join(out_dir, "grid_limits.in"), "w") as f:
        f.write("1                    [N_runs]\n")
        f.write(os.path.join(data_dir, "miles", "ssp") + "/\n")
        f.write(out_dir + "/\n")
        f.write(os.path.join(data_dir, "galaxies") + "/\n")
        f.write(os.path.join(out_dir, "out") + "/\n")
        f.write("-20240612            [idum_orig]\n")
        f.write("4730.0               [llow_SN]\n4780.0               [lupp_SN]\n")
        f.write("3700.0               [l_ini]\n7149.75              [l_fin]\n")
        f.write("0.25                 [dl]\n1.0                  [fscale_chi2]\n")
        f.write("FIT                  [run_mode]\n1                    [IsErrSpecAvailable]\n")
        f.write("1                    [IsFlagSpecAvailable]\n")
        f.write("limits_obs.txt  'bench/validation/config_limits.txt'  '%s'  "
                "mask_emission_lines.txt  CCM  0.0  150.0  limits.out\n"
                % os.path.join(out_dir, "base_limits.txt"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
