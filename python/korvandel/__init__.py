"""Korvandel from Python: the configuration and grid files by name, the
output files as arrays, their figures.

    cfg = korvandel.Config.read("config.txt")     # the 73 values by name
    grid = korvandel.Grid(run_mode="FIT", runs=[korvandel.RunRecord(...)])
    korvandel.read_results("out/galaxy.out")      # results file as arrays
    korvandel.read_chains("out/galaxy.chains")    # chain-sample file

Needs numpy; the plots (korvandel.plot) need matplotlib.
"""

from ._require import MissingDependency, require

require("numpy")

from ._version import FORMAT, __version__  # noqa: E402
from .config import Config, ConfigError  # noqa: E402
from .grid import Grid, GridError, RunRecord  # noqa: E402
from .outputs import Chains, Results, Z_SUN, is_chain_file, read_chains, read_results  # noqa: E402
from .truth import read_truth  # noqa: E402

__all__ = ["Config", "ConfigError", "Grid", "GridError", "RunRecord", "read_results",
           "read_chains", "is_chain_file", "Results", "Chains", "read_truth", "Z_SUN",
           "MissingDependency", "__version__", "FORMAT"]
