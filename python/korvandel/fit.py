"""One fit from Python: `fit()` writes the inputs into a working folder, runs
the program on a one-run grid and returns a FitResult.

    import numpy as np, korvandel
    wave, flux, err, flag = np.loadtxt("spectra/galaxy.txt", unpack=True)
    res = korvandel.fit(wave, flux, err, flag, base="base_list.txt", base_dir="base")
    res.v0, res.vd, res.AV, res["chi2/Nl_eff"], res.mean_log_age_light
    res.plot("galaxy.png")
"""

import math
import os
import shutil
import tempfile
import warnings

import numpy as np

from .base import component_range, read_base_list
from .config import Config
from .grid import Grid, RunRecord
from .lines import absorption_warnings, line_windows
from .outputs import Z_SUN, unusable_reason
from .records import bare_or_quoted, real_text
from .runner import KorvandelError, run, stop_messages

__all__ = ["fit", "FitResult", "BUILT_IN_LAWS", "careful_config", "DEFAULT_MASK_KMS",
           "KorvandelWarning"]

BUILT_IN_LAWS = ("CCM", "CAL", "HZ1", "HZ2", "HZ3", "HZ4", "HZ5", "GD1", "GD2", "GD3")
NL_MAX = 14000  # points of a spectrum and of the fitting grid
# Half width of the windows of the default mask: the emission lines of
# korvandel.lines, as `korvandel-prep sdss --mask-lines 800` writes them.
DEFAULT_MASK_KMS = 800.0
_HERE = os.path.dirname(os.path.abspath(__file__))


class KorvandelWarning(UserWarning):
    """Inputs that fit() takes but that look wrong: a vacuum observed-frame
    wavelength grid, a mask window on a stellar absorption feature."""


_WARNED = set()  # the warnings given once per process


def _warn_once(kind, text):
    if kind not in _WARNED:
        _WARNED.add(kind)
        warnings.warn(text, KorvandelWarning, stacklevel=3)


def careful_config():
    """The careful configuration, examples/configs/careful.txt of the source
    tree (the installed package holds a copy in configs/), as a Config."""
    for path in (os.path.join(_HERE, "configs", "careful.txt"),
                 os.path.join(_HERE, os.pardir, os.pardir, "examples", "configs", "careful.txt")):
        if os.path.isfile(path):
            return Config.read(path)
    raise FileNotFoundError("the careful configuration (configs/careful.txt of the package) is "
                            "missing from %s: give config=" % _HERE)


def _looks_observed_vacuum(wave, z):
    """Why the wavelengths look like SDSS's observed-frame vacuum ones, or None:
    a log10 grid (SDSS's loglam column given as wave), or the SDSS grid, whose
    log10 lambda are whole multiples of 1e-4 dex (a rest-frame shift moves them
    off, the conversion to air bends them), or a redshift given."""
    if z is not None:
        return ("z = %g is given: fit() does not shift or convert the wavelengths" % z)
    w = np.asarray(wave, float)
    if len(w) < 100:
        return None
    if w[0] > 2.5 and w[-1] < 5.0:
        return "they lie from %.4g to %.4g, like SDSS's loglam column (log10 lambda)" % (w[0], w[-1])
    if w[0] > 0:
        lg = np.log10(w) / 1.0e-4
        steps = np.diff(lg)
        off = np.abs(lg - np.round(lg)) * 1.0e-4
        if np.all(np.abs(steps - 1.0) < 0.01) and np.max(off) < 3.0e-7:
            return ("they are the SDSS grid (log10 lambda on whole multiples of 1e-4 dex): "
                    "observed frame, vacuum")
    return None
# The program reads and computes in single precision.
F32_MAX = float(np.finfo(np.float32).max)       # 3.4e38
F32_TINY = float(np.finfo(np.float32).tiny)     # 1.2e-38, the smallest normal value
# A flux this many times its error (or, without errors, the median absolute
# flux) is no measurement: its square in units of the error, summed over up
# to NL_MAX points in single precision, would come near the float range
# (sqrt(3.4e38 / 14000) = 1.6e17), and the fit would clip or lose most of
# the spectrum around it.
RATIO_MAX = 1e15


class FitResult:
    """The result of fit(): the results file of the run, by name and as arrays.

    res["v0"], res.v0        scalars (see .scalars); res["q_norm"] and every
                             other labelled value of the results file
    res.components           the component table (arrays: "age_j", "Z_j",
                             "x_j", "Mini_j", "Mcor_j", ...; see read_results)
    res.age, res.Z, res.x, res.Mini, res.Mcor, res.names
    res.wave, res.observed, res.model, res.weight
                             the fitted spectrum in units of fobs_norm (the
                             median flux of the normalisation window); weight
                             0: masked, -1: clipped, -2: flagged
    res.plot(out=None, ...)  the figure of korvandel-plot
    res.results              the Results object; res.stdout the program's log
    """

    def __init__(self, results, stdout="", workdir=None, z_sun=Z_SUN):
        self.results = results
        self.stdout = stdout
        self.workdir = workdir
        self.z_sun = z_sun
        r = results
        self.scalars = {
            "v0": r["v0_min"], "vd": r["vd_min"], "AV": r["AV_min"], "YAV": r["YAV_min"],
            "chi2/Nl_eff": r["chi2/Nl_eff"], "adev": r["adev"], "sum-of-x": r["sum-of-x"],
            "Nl_eff": r["Nl_eff"], "fobs_norm": r["fobs_norm"],
            "Flux_tot": r["Flux_tot"], "Mini_tot": r["Mini_tot"], "Mcor_tot": r["Mcor_tot"],
            "mean_log_age_light": r.mean_log_age("light"),
            "mean_log_age_mass": r.mean_log_age("mass"),
            "mean_MH_light": r.mean_MH("light", z_sun),
            "mean_MH_mass": r.mean_MH("mass", z_sun),
        }

    def __getitem__(self, key):
        if key in self.scalars:
            return self.scalars[key]
        return self.results[key]

    def __contains__(self, key):
        return key in self.scalars or key in self.results

    v0 = property(lambda self: self.scalars["v0"], doc="velocity shift v0 (km/s)")
    vd = property(lambda self: self.scalars["vd"], doc="velocity dispersion vd (km/s)")
    AV = property(lambda self: self.scalars["AV"], doc="extinction AV (mag)")
    YAV = property(lambda self: self.scalars["YAV"], doc="extra extinction YAV (mag)")
    chi2 = property(lambda self: self.scalars["chi2/Nl_eff"], doc="chi2 / Nl_eff")
    adev = property(lambda self: self.scalars["adev"], doc="mean relative deviation (%)")
    Mcor_tot = property(lambda self: self.scalars["Mcor_tot"], doc="present stellar mass")
    Mini_tot = property(lambda self: self.scalars["Mini_tot"], doc="initial stellar mass")
    mean_log_age_light = property(lambda self: self.scalars["mean_log_age_light"])
    mean_log_age_mass = property(lambda self: self.scalars["mean_log_age_mass"])
    mean_MH_light = property(lambda self: self.scalars["mean_MH_light"])
    mean_MH_mass = property(lambda self: self.scalars["mean_MH_mass"])

    @property
    def components(self):
        return self.results.components

    age = property(lambda self: self.components["age_j"], doc="ages (yr)")
    Z = property(lambda self: self.components["Z_j"], doc="metallicities")
    x = property(lambda self: self.components["x_j"], doc="light fractions (%) at l_norm")
    Mini = property(lambda self: self.components["Mini_j"], doc="initial-mass fractions (%)")
    Mcor = property(lambda self: self.components["Mcor_j"], doc="present-mass fractions (%)")
    names = property(lambda self: self.components["component_j"])
    wave = property(lambda self: self.results.spectrum["l_obs"])
    observed = property(lambda self: self.results.spectrum["f_obs"])
    model = property(lambda self: self.results.spectrum["f_syn"])
    weight = property(lambda self: self.results.spectrum["wei"])

    def plot(self, out=None, truth=None, zoom=True, z_sun=None):
        """The figure of the fit (a matplotlib Figure), saved to `out` when
        given. truth: a truth file or dict; zoom: the Ca II H+K, H beta and
        Mg b panels."""
        from . import plot
        fig = plot.fit_figure(self.results, truth=truth, zoom=zoom,
                              z_sun=self.z_sun if z_sun is None else z_sun)
        if out is not None:
            fig.savefig(out, dpi=100)
        return fig

    def __repr__(self):
        s = self.scalars
        return ("<FitResult chi2/Nl_eff=%.4g v0=%.1f vd=%.1f AV=%.3f <log age>_L=%.3f "
                "of %d components>" % (s["chi2/Nl_eff"], s["v0"], s["vd"], s["AV"],
                                       s["mean_log_age_light"], len(self.age)))


def _column(name, a, n):
    a = np.asarray(a, dtype=float)
    if a.ndim != 1 or len(a) != n:
        raise ValueError("%s must be a 1-D array of %d values like wave, not of shape %s"
                         % (name, n, a.shape))
    return a


def _text32(a):
    """Values as the shortest decimals of their single-precision values: the
    program reads its reals in single precision."""
    return [str(v) for v in np.asarray(a, dtype=np.float32)]


def _write_spectrum(path, cols):
    rows = zip(*[_text32(c) for c in cols])
    with open(path, "w") as fh:
        fh.write("".join(" ".join(r) + "\n" for r in rows))


def _where(wave, i):
    return "point %d (%.6g A)" % (i + 1, wave[i])


def _beyond_single(name, a, wave):
    """ValueError for finite values beyond the single-precision range."""
    big = np.isfinite(a) & (np.abs(a) > F32_MAX)
    if big.any():
        i = int(np.argmax(big))
        raise ValueError("%s has %d finite values beyond the single-precision range of the "
                         "program (%.3g), the first %.6g at %s: fix or flag them"
                         % (name, int(big.sum()), F32_MAX, a[i], _where(wave, i)))


def _check_errors(wave, flux, err, flag):
    """ValueError for errors that give the fit no usable point or an
    infinite weight, and for fluxes the program's arithmetic cannot hold."""
    finite = np.isfinite(err)
    if not finite.any():
        raise ValueError("err has no finite value (all NaN or infinite): no point can be fitted")
    if not np.any(err[finite] != 0):
        raise ValueError("err is zero at every point with a finite error: no point can be "
                         "fitted (give 1-sigma errors, or err=None)")
    if not np.any(err[finite] > 0):
        raise ValueError("err is negative or zero at every point: no point can be fitted "
                         "(give 1-sigma errors, not a variance or its logarithm)")
    tiny = finite & (err > 0) & (err < F32_TINY)
    if tiny.any():
        i = int(np.argmax(tiny))
        raise ValueError("err has %d positive values below the smallest normal single-precision "
                         "number (%.3g; subnormal or 0 in the program), the first %.3g at %s: "
                         "their weights 1/err overflow" % (int(tiny.sum()), F32_TINY, err[i],
                                                           _where(wave, i)))
    use = finite & (err > 0) & np.isfinite(flux)
    if flag is not None:
        use &= ~(flag > 1)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        ratio = np.where(use, np.abs(flux) / np.where(use, err, 1.0), 0.0)
    if np.any(ratio > RATIO_MAX):
        i = int(np.argmax(ratio))
        raise ValueError("flux %.6g at %s is %.3g times its error %.3g: beyond what the fit's "
                         "single-precision chi2 can hold (at most %.0e); fix or flag the point"
                         % (flux[i], _where(wave, i), ratio[i], err[i], RATIO_MAX))


def _spectrum(wave, flux, err, flag):
    wave = np.asarray(wave, dtype=float)
    if wave.ndim != 1 or len(wave) < 2:
        raise ValueError("wave must be a 1-D array of at least 2 wavelengths")
    n = len(wave)
    if n > NL_MAX:
        raise ValueError("the spectrum has %d points; the program takes at most %d" % (n, NL_MAX))
    if not np.all(np.isfinite(wave)) or np.any(np.diff(wave.astype(np.float32)) <= 0):
        raise ValueError("wave must be finite and strictly increasing (in single precision)")
    flux = _column("flux", flux, n)
    _beyond_single("flux", flux, wave)
    if err is None:
        if flag is not None:
            raise ValueError("a flag column needs an error column: give err as well")
        if not np.all(np.isfinite(flux)):
            raise ValueError("flux has %d non-finite values: give err and flag to mark them"
                             % np.sum(~np.isfinite(flux)))
        scale = np.median(np.abs(flux))
        if scale > 0 and np.max(np.abs(flux)) > RATIO_MAX * scale:
            i = int(np.argmax(np.abs(flux)))
            raise ValueError("flux %.6g at %s is more than %.0e times the median absolute flux "
                             "%.3g: fix it, or give err and flag to mark it"
                             % (flux[i], _where(wave, i), RATIO_MAX, scale))
        return [wave, flux]
    err = _column("err", err, n)
    flag = None if flag is None else _column("flag", flag, n)
    _beyond_single("err", err, wave)
    if flag is not None:
        _beyond_single("flag", flag, wave)
    _check_errors(wave, flux, err, flag)
    bad = ~(np.isfinite(flux) & np.isfinite(err))
    if flag is not None:
        bad |= ~np.isfinite(flag)
    if bad.any():
        # Non-finite points: zero flux and error, flag 2 (a flag above 1
        # excludes a point).
        flux, err = flux.copy(), err.copy()
        flag = np.zeros(n) if flag is None else flag.copy()
        flux[bad] = 0.0
        err[bad] = 0.0
        flag[bad] = 2.0
    cols = [wave, flux, err]
    if flag is not None:
        cols.append(flag)
    return cols


def _check_usable_points(cols, l_ini, l_fin):
    """ValueError when no point within the fitting range has a finite flux,
    a positive error and a flag of at most 1: the run would fit nothing."""
    wave = cols[0]
    use = (wave >= l_ini) & (wave <= l_fin) & np.isfinite(cols[1])
    if len(cols) > 2:
        use &= cols[2] > 0
    if len(cols) > 3:
        use &= ~(cols[3] > 1)
    if not use.any():
        raise ValueError("no point from %.6g to %.6g A has a finite flux, a positive error and "
                         "a flag of at most 1: the fit would fit nothing" % (l_ini, l_fin))


def _base_from_list(list_path, base_dir, work):
    """Links the components of a base list file into work/base/ and copies
    the list; returns the wavelength range of its first component."""
    list_path = os.fspath(list_path)
    base_dir = os.path.dirname(os.path.abspath(list_path)) if base_dir is None else os.fspath(base_dir)
    names = [c.file for c in read_base_list(list_path)]
    if not names:
        raise ValueError("base list %s names no component" % list_path)
    for name in names:
        src = os.path.join(base_dir, name)
        if not os.path.isfile(src):
            raise FileNotFoundError("component %s of the base list %s is not in %s (base_dir)"
                                    % (name, list_path, base_dir))
        dst = os.path.join(work, "base", name)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if not os.path.exists(dst):
            try:
                os.symlink(os.path.abspath(src), dst)
            except OSError:
                shutil.copyfile(src, dst)
    shutil.copyfile(list_path, os.path.join(work, "base_list.txt"))
    return component_range(os.path.join(base_dir, names[0]))


def _component(item, j):
    """(wave, flux, age, Z, Mstars, name, yav, aFe) of one base entry."""
    if isinstance(item, dict):
        try:
            w, f, age, z = item["wave"], item["flux"], item["age"], item["Z"]
        except KeyError as e:
            raise ValueError("base component %d lacks %s" % (j, e)) from None
        extra = (item.get("Mstars", 1.0), item.get("name"), item.get("yav", 0),
                 item.get("aFe", 0.0))
    else:
        if not 4 <= len(item) <= 6:
            raise ValueError("base component %d: give (wave, flux, age, Z[, Mstars[, name]])" % j)
        w, f, age, z = item[:4]
        extra = (item[4] if len(item) > 4 else 1.0, item[5] if len(item) > 5 else None, 0, 0.0)
    return (np.asarray(w, float), np.asarray(f, float), float(age), float(z)) + extra


def _base_from_arrays(items, work):
    """Writes each component and the base list; returns the wavelength range."""
    comps = [_component(it, j) for j, it in enumerate(items, 1)]
    if not comps:
        raise ValueError("the base holds no component")
    grid = comps[0][0].astype(np.float32)
    used = set()
    lines = ["%d   [N_base]" % len(comps)]
    for j, (w, f, age, z, mstars, name, yav, afe) in enumerate(comps, 1):
        if w.shape != f.shape or w.ndim != 1 or not np.array_equal(w.astype(np.float32), grid):
            raise ValueError("base component %d: every component needs the wavelengths of the "
                             "first one, and as many fluxes as wavelengths" % j)
        if not np.all(np.isfinite(f)):
            raise ValueError("base component %d has non-finite fluxes" % j)
        if name is None:
            name = "t%06.3f_z%.4f" % (age / 1e9, z)
        if len(name) > 15 or name in used:
            name = "comp%03d" % j
        used.add(name)
        fname = "comp%03d.txt" % j
        with open(os.path.join(work, "base", fname), "w") as fh:
            fh.write("# base component %d: %s, age = %r yr, Z = %r\n" % (j, name, age, z))
            fh.write("".join("%s %s\n" % r for r in zip(_text32(w), _text32(f))))
        lines.append("  ".join([fname, real_text(age), real_text(z), bare_or_quoted(name),
                                real_text(mstars), str(int(yav)), real_text(afe)]))
    with open(os.path.join(work, "base_list.txt"), "w") as fh:
        fh.write("\n".join(lines) + "\n")
    return float(grid[0]), float(grid[-1])


def _warn_absorption(mask):
    """A KorvandelWarning per mask window on a strong absorption feature."""
    if isinstance(mask, (str, os.PathLike)):
        from .lines import read_mask_file
        try:
            windows, where = read_mask_file(mask), "%s: window" % os.fspath(mask)
        except (OSError, ValueError):
            return   # the program says what is wrong with it
    else:
        windows = [(m[0], m[1], m[2] if len(m) > 2 else 0.0) for m in mask if 2 <= len(m) <= 3]
        where = "mask window"
    for line in absorption_warnings(windows, where=where):
        warnings.warn(line, KorvandelWarning, stacklevel=4)


def _masks(mask, work):
    path = os.path.join(work, "masks", "mask.txt")
    if mask is None:
        mask = []
    if isinstance(mask, (str, os.PathLike)):
        shutil.copyfile(mask, path)
        return
    lines = ["%d   [N_masks]" % len(mask)]
    for m in mask:
        if not 2 <= len(m) <= 3:
            raise ValueError("a mask is (lower, upper[, weight]), not %r" % (m,))
        lo, hi = float(m[0]), float(m[1])
        w = float(m[2]) if len(m) > 2 else 0.0
        lines.append("%s  %s  %s" % (real_text(lo), real_text(hi), real_text(w)))
    with open(path, "w") as fh:
        fh.write("\n".join(lines) + "\n")


def _law(law, work):
    """The law code for the run record; a law given as arrays, or a law file
    ExtinctionLaw.XXX of the current directory, goes into the working folder."""
    if isinstance(law, str):
        if law not in BUILT_IN_LAWS:
            if len(law) != 3:
                raise ValueError("an extinction law is a code of 3 characters (%s, or one of "
                                 "an ExtinctionLaw.XXX file), not %r" % (", ".join(BUILT_IN_LAWS), law))
            src = "ExtinctionLaw." + law
            if os.path.isfile(src):
                shutil.copyfile(src, os.path.join(work, src))
        return law
    wl, q = (np.asarray(a, float) for a in law)
    if wl.shape != q.shape or wl.ndim != 1 or len(wl) < 2:
        raise ValueError("law: give (wavelengths, A(lambda)/A(V)) of equal length")
    with open(os.path.join(work, "ExtinctionLaw.USR"), "w") as fh:
        fh.write("".join("%s %s\n" % r for r in zip(_text32(wl), _text32(q))))
    return "USR"


def _realise(res, grid, work, ncol, n, seed, binary, timeout):
    """The realisations of a fit (run 1 of a batch of one, in the seeds'
    terms), each a one-run grid of its own with its own seed."""
    from . import catalog, realisations as R
    bins = catalog.age_bin_columns([0.5, 3.0])
    spectrum = os.path.join(work, "spectra", "spectrum.txt")
    rows, results = [], []
    record = grid.runs[0]
    for r in range(1, n + 1):
        name = R.stem(n, r)
        text = R.perturbed_spectrum(spectrum, res.results, ncol, False,
                                    R.Normal(R.noise_seed(seed, 1, r)))
        with open(os.path.join(work, "spectra", name + ".txt"), "w") as fh:
            fh.write(text)
        g = Grid(idum_orig=R.run_seed(seed, 1, r), llow_SN=grid.llow_SN, lupp_SN=grid.lupp_SN,
                 l_ini=grid.l_ini, l_fin=grid.l_fin, dl=grid.dl, run_mode=grid.run_mode,
                 IsErrSpecAvailable=grid.IsErrSpecAvailable,
                 IsFlagSpecAvailable=grid.IsFlagSpecAvailable)
        g.runs.append(RunRecord(name + ".txt", record.arq_config, record.arq_base,
                                record.arq_masks, record.red_law_option, record.v0_ini,
                                record.vd_ini, name + ".out"))
        out = run(g, work, binary=binary, timeout=timeout)
        if out[0] is None:
            raise KorvandelError(0, stop_messages(out.stdout, out.stderr), out.stdout,
                                 out.stderr, what="realisation %d ended without results" % r)
        results.append(out[0])
        rows.append(catalog.results_row(os.path.join(work, "out", name + ".out"), bins))
    res.realisations = results
    names = catalog.realisation_quantities(bins)
    values = R.summarise(rows, names)
    res.percentiles = {k: tuple(values[k + s] for s in ("_p16", "_p50", "_p84", "_err"))
                       for k in names}


def fit(wave, flux, err=None, flag=None, *, base, base_dir=None, config=None, law="CCM",
        v0=0.0, vd=150.0, mask=None, l_range=None, dl=0.5, sn_window=(4730.0, 4780.0),
        seed=20240612, mode="FIT", z_sun=Z_SUN, workdir=None, binary=None, timeout=None,
        z=None, realisations=0, realisation_seed=1):
    """Fits one spectrum and returns a FitResult ("FIT", "FXK") or the
    Chains of the sampling ("PDF").

    The defaults are those of korvandel-prep and of the careful preset: the
    careful configuration (examples/configs/careful.txt), a fitting step of
    0.5 A, the mask of the 13 emission lines of korvandel.lines +-800 km/s.

    wave, flux, err, flag  the observed spectrum: REST-FRAME wavelengths in
                  Angstrom, in AIR when the base is in air (as MILES is),
                  increasing; err: 1-sigma errors (None: the program takes
                  the flux scatter in the S/N window); flag: a flag above 1
                  excludes a point. Non-finite (NaN, infinite) fluxes,
                  errors or flags are flagged (given err; without err a
                  non-finite flux raises ValueError); a point with an error
                  that is not positive is left out by the program. Raises
                  ValueError when no error is usable (all NaN, zero or
                  negative), for an error below the smallest normal
                  single-precision value (1.2e-38), for a value beyond the
                  single-precision range, and for a flux more than 1e15
                  times its error, or when no point is left to fit.
                  SDSS gives observed-frame vacuum wavelengths (loglam):
                  korvandel.read_sdss(path) converts them as korvandel-prep
                  does. fit() warns once (KorvandelWarning) when the
                  wavelengths look like SDSS's own, or when z is given; an
                  air base fitted to vacuum wavelengths finds v0 84 km/s too
                  high, one fitted to the observed frame finds c z.
    base          a base list file (its component files in base_dir, by
                  default the list's own folder), or a list of components
                  (wave, flux, age_yr, Z[, Mstars[, name]]) or dicts with those
                  keys, all on one wavelength grid
    config        a Config, a configuration file, a dict of values to change
                  in the careful configuration, or None (the careful
                  configuration, korvandel.fit.careful_config())
    law           an extinction law code (CCM, CAL, HZ1-HZ5, GD1-GD3, or XXX
                  with a file ExtinctionLaw.XXX here), or the arrays
                  (wavelength, A(lambda)/A(V))
    v0, vd        starting kinematics (km/s); the fixed ones with mode="FXK"
    mask          a mask file, or a list of (lower, upper[, weight]) ranges
                  (weight 0 by default: the points are left out); None: the
                  13 emission lines of korvandel.lines +-800 km/s; []: no
                  mask. A window on a strong stellar absorption feature (Ca II
                  K and H, G band, Mg b, Fe 5270, 5335, Na D) gets a warning
    l_range       (l_ini, l_fin): the fitting range; by default the part of
                  the spectrum that the base covers with room for the
                  kinematic cushion, on whole steps dl
    sn_window     the window of the S/N figures (Angstrom)
    seed          the random seed of the run: the same seed, the same result
    workdir       a folder to keep the input and output files in (default: a
                  temporary one, removed afterwards)
    binary        the program (default: found beside the package, on PATH or
                  in the build tree)
    z             the redshift of wavelengths still in the observed frame:
                  fit() does not shift them, it warns (give rest-frame ones)
    realisations  N > 0: after the fit, N fits of copies of the spectrum
                  perturbed by its errors around the best model, as
                  korvandel-batch --realisations makes them (needs err; see
                  korvandel.realisations); the result then holds
                  .realisations (their Results) and .percentiles {name:
                  (p16, p50, p84, err)} for the catalogue's quantities (v0,
                  vd, AV, YAV, logt_L, ..., chi2_Nl_eff, the age bins)
    realisation_seed  the seed S of the realisations: the same S, the same
                  perturbed spectra

    Raises ValueError for inputs the program would refuse or misread, and
    KorvandelError with the program's messages when it stopped, or with
    the reason (korvandel.outputs.unusable_reason) when its results file
    holds a fit that is not usable (no point fitted, chi2 not finite): a
    result whose v0 and vd are only the starting values is never returned.
    """
    if mode not in ("FIT", "FXK", "PDF"):
        raise ValueError("mode must be FIT, FXK or PDF, not %r" % (mode,))
    if realisations and (mode == "PDF" or err is None):
        raise ValueError("realisations need a results file and the errors: give err, and"
                         " mode FIT or FXK")
    cols = _spectrum(wave, flux, err, flag)
    why = _looks_observed_vacuum(cols[0], z)
    if why is not None:
        _warn_once("vacuum", "fit() expects rest-frame air wavelengths, and these look like "
                   "SDSS's observed-frame vacuum ones: %s. korvandel.read_sdss(path) gives "
                   "rest-frame air wavelengths (lambda_obs / (1 + z), then vacuum to air)" % why)
    if mask is None:
        mask = [w[:3] for w in line_windows(DEFAULT_MASK_KMS)]
    else:
        _warn_absorption(mask)
    if config is None:
        cfg = careful_config()
    elif isinstance(config, Config):
        cfg = config.copy()
    elif isinstance(config, (str, os.PathLike)):
        cfg = Config.read(config)
    else:
        cfg = careful_config().update(config)

    tmp = None
    if workdir is None:
        tmp = tempfile.TemporaryDirectory(prefix="korvandel_fit_")
        work = tmp.name
    else:
        work = os.path.abspath(os.fspath(workdir))
    try:
        for sub in ("base", "spectra", "masks", "out"):
            os.makedirs(os.path.join(work, sub), exist_ok=True)
        if isinstance(base, (str, os.PathLike)):
            b_lo, b_hi = _base_from_list(base, base_dir, work)
        else:
            b_lo, b_hi = _base_from_arrays(base, work)
        _masks(mask, work)
        law_code = _law(law, work)
        if l_range is None:
            lo = max(float(cols[0][0]), b_lo + cfg.dl_cushion)
            hi = min(float(cols[0][-1]), b_hi - cfg.dl_cushion)
            l_ini, l_fin = math.ceil(lo / dl) * dl, math.floor(hi / dl) * dl
            if not l_ini < l_fin:
                raise ValueError("the spectrum (%.1f-%.1f A) and the base (%.1f-%.1f A, less a "
                                 "cushion of %.1f A) do not overlap"
                                 % (cols[0][0], cols[0][-1], b_lo, b_hi, cfg.dl_cushion))
        else:
            l_ini, l_fin = (float(v) for v in l_range)
        n_cushion = int(cfg.dl_cushion / dl)
        n_grid = int((l_fin - l_ini + 2 * n_cushion * dl) / dl + 1)
        if n_grid > NL_MAX:
            raise ValueError("the fitting grid %.1f-%.1f A at dl = %g with its cushion has %d "
                             "points; the program takes at most %d" % (l_ini, l_fin, dl, n_grid, NL_MAX))
        _check_usable_points(cols, l_ini, l_fin)
        _write_spectrum(os.path.join(work, "spectra", "spectrum.txt"), cols)
        cfg.write(os.path.join(work, "config.txt"))
        # The chain-sample file goes under its name as given, the results
        # file into out_dir.
        out_name = "out/fit.chains" if mode == "PDF" else "fit.out"
        grid = Grid(idum_orig=int(seed), llow_SN=float(sn_window[0]), lupp_SN=float(sn_window[1]),
                    l_ini=l_ini, l_fin=l_fin, dl=float(dl), run_mode=mode,
                    IsErrSpecAvailable=int(len(cols) > 2), IsFlagSpecAvailable=int(len(cols) > 3))
        grid.runs.append(RunRecord("spectrum.txt", "config.txt", "base_list.txt", "mask.txt",
                                   law_code, float(v0), float(vd), out_name))
        grid.write(os.path.join(work, "grid.in"))
        out = run(grid, work, binary=binary, timeout=timeout)
        if out[0] is None:
            raise KorvandelError(0, stop_messages(out.stdout, out.stderr), out.stdout, out.stderr,
                                 what="the run ended without results")
        if mode == "PDF":
            return out[0]
        why = unusable_reason(out[0])
        if why is not None:
            raise KorvandelError(0, ["the results file holds no usable fit: " + why],
                                 out.stdout, out.stderr, what="the fit is not usable")
        res = FitResult(out[0], out.stdout, None if tmp else work, z_sun)
        if realisations:
            _realise(res, grid, work, len(cols), int(realisations), int(realisation_seed),
                     binary, timeout)
        return res
    finally:
        if tmp is not None:
            tmp.cleanup()


class _CallableModule(type(os)):
    """korvandel.fit is both this module and the function: the package imports
    its names on first use, and importing the module korvandel.fit (for
    careful_config, say) binds the package's attribute `fit` to the module."""

    def __call__(self, *args, **kw):
        return fit(*args, **kw)


import sys as _sys  # noqa: E402
_sys.modules[__name__].__class__ = _CallableModule
