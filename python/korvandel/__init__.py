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
    wave, flux, err, flag, meta = korvandel.read_sdss("spec-2488-54149-0001.fits")

The tools are modules of the package, each with main(argv): korvandel.batch,
korvandel.catalog, korvandel.prep and korvandel.plot (python3 -m
korvandel.batch ..., or the korvandel-batch, ... commands).

Needs numpy; the plots need matplotlib, korvandel.prep astropy. The names
above are imported on first use, so that the batch driver, which needs
nothing but the standard library, imports the package without numpy.
"""

import importlib

from ._require import MissingDependency, require  # noqa: F401
from ._version import FORMAT, __version__  # noqa: F401

# Public name -> the module that defines it.
_NAMES = {
    "BaseComponent": "base", "BaseListError": "base", "read_base_list": "base",
    "Config": "config", "ConfigError": "config",
    "FitResult": "fit", "fit": "fit",
    "Grid": "grid", "GridError": "grid", "RunRecord": "grid",
    "Chains": "outputs", "Results": "outputs", "Z_SUN": "outputs",
    "is_chain_file": "outputs", "read_chains": "outputs", "read_results": "outputs",
    "KorvandelError": "runner", "RunOutput": "runner", "find_program": "runner", "run": "runner",
    "read_truth": "truth",
    "read_sdss": "sdss",
}
# Modules that need numpy to import.
_NEED_NUMPY = {"base", "config", "fit", "grid", "outputs", "runner", "truth", "plot", "prep",
               "catalog", "sdss"}

__all__ = sorted(_NAMES) + ["MissingDependency", "__version__", "FORMAT"]


def __getattr__(name):
    module = _NAMES.get(name)
    if module is None:
        raise AttributeError("module 'korvandel' has no attribute %r" % name)
    if module in _NEED_NUMPY:
        require("numpy")
    value = getattr(importlib.import_module("." + module, __name__), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_NAMES))
