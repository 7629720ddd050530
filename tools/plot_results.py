#!/usr/bin/env python3
"""Plots of Korvandel's output files (PNG).

    plot_results.py out/mock_fit.out
    plot_results.py out/mock_fit.out out/mock_pdf.chains -o plots/
    plot_results.py out/mock_fit.out --truth truth.json --zoom -o fit.png

A results file ("FIT", "FXK") gives one figure: the observed and the model
spectrum with the points the fit did not use marked (masked: weight 0, shaded;
clipped: -1; flagged: -2), the residuals in flux and in units of the error,
with --zoom panels on Ca II H+K, H beta and Mg b, the light and mass fractions
against age, the cumulative mass-assembly history, the age-metallicity maps
of the light and mass fractions, and the mean ages and [M/H] (relative to
--z-sun, default 0.019).

A chain-sample file ("PDF") gives the histograms of its derived quantities
(light- and mass-weighted mean log age and [M/H], AV, log mass, log chi2) and
the trace of log chi2 along every chain.

--truth takes a JSON file of known values (the example's truth.json, or a
mock's truth file) and marks them; values the file does not give are left
out. Each figure is written next to its file (name + ".png") unless -o names
the output file (one input) or a directory (several).

The drawing is korvandel.plot (the Python package): installed as
korvandel-plot, or run from the source tree.
"""

import glob
import os
import sys


def _find_package():
    """Puts the korvandel package on sys.path when it is not there: beside
    this script in the source tree (../python), or in the prefix it was
    installed into (../lib/python3.X/dist-packages)."""
    here = os.path.dirname(os.path.realpath(__file__))
    places = [os.path.join(here, os.pardir, "python")]
    places += sorted(glob.glob(os.path.join(here, os.pardir, "lib", "python3*", "*-packages")))
    for place in places:
        if os.path.isfile(os.path.join(place, "korvandel", "__init__.py")):
            sys.path.insert(0, os.path.normpath(place))
            return


if __name__ == "__main__":
    name = os.path.basename(sys.argv[0])
    _find_package()
    try:
        from korvandel import plot
    except ImportError as e:  # numpy, matplotlib or the package itself
        print("%s: %s" % (name, e), file=sys.stderr)
        sys.exit(1)
    sys.exit(plot.main(prog=name))
