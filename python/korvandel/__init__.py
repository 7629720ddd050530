"""Korvandel from Python: configuration and grid files by name, runs of the
program, its output files as arrays, and one-call fits.

    import korvandel
    res = korvandel.fit(wave, flux, err, flag, base="base_list.txt", base_dir="base")
    res.v0, res.vd, res.AV, res["chi2/Nl_eff"]
    res.plot("fit.png")

    cfg = korvandel.Config.read("config.txt")     # the 73 values by name
    grid = korvandel.Grid(run_mode="FIT", runs=[korvandel.RunRecord(...)])
    korvandel.run(grid, workdir=".")              # one output per run record
    korvandel.read_results("out/galaxy.out")      # results file as arrays
    korvandel.read_chains("out/galaxy.chains")    # chain-sample file
    korvandel.read_base_list("base_list.txt")     # the base's components

Needs numpy; the plots need matplotlib.
"""

from ._require import MissingDependency, require

require("numpy")

from ._version import FORMAT, __version__  # noqa: E402
from .base import BaseComponent, BaseListError, read_base_list  # noqa: E402
from .config import Config, ConfigError  # noqa: E402
from .fit import FitResult, fit  # noqa: E402
from .grid import Grid, GridError, RunRecord  # noqa: E402
from .outputs import Chains, Results, Z_SUN, is_chain_file, read_chains, read_results  # noqa: E402
from .runner import KorvandelError, RunOutput, find_program, run  # noqa: E402
from .truth import read_truth  # noqa: E402

__all__ = ["Config", "ConfigError", "Grid", "GridError", "RunRecord", "run", "RunOutput",
           "KorvandelError", "find_program", "fit", "FitResult", "read_results", "read_chains",
           "is_chain_file", "Results", "Chains", "read_truth", "Z_SUN", "MissingDependency",
           "read_base_list", "BaseComponent", "BaseListError",
           "__version__", "FORMAT"]
