"""Korvandel from Python: the configuration and grid files by name.

    cfg = korvandel.Config.read("config.txt")     # the 73 values by name
    grid = korvandel.Grid(run_mode="FIT", runs=[korvandel.RunRecord(...)])

Needs numpy.
"""

from ._require import MissingDependency, require

require("numpy")

from ._version import FORMAT, __version__  # noqa: E402
from .config import Config, ConfigError  # noqa: E402
from .grid import Grid, GridError, RunRecord  # noqa: E402

__all__ = ["Config", "ConfigError", "Grid", "GridError", "RunRecord", "MissingDependency",
           "__version__", "FORMAT"]
