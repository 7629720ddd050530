"""Realisations: a parametric bootstrap of a fit, reproducible byte for byte.

A realisation of a fitted spectrum is a copy of the observed spectrum file in
which every point of the fitted window (l_ini <= wavelength <= l_fin) gets as
flux the best model plus its error times a standard normal deviate:

    flux_i = fobs_norm f_syn(l_i) + err_i g_i

f_syn is the results file's synthetic spectrum (in units of the normalisation
flux fobs_norm, on the fitting grid), brought onto the observed wavelengths
l_i so that the program's own resampling (the overlap-weighted average over
each bin of the fitting grid) gives f_syn back: a linear interpolation,
corrected by the interpolated misfit of its resampled values a few times
(Van Cittert 1931). A plain interpolation smooths the spectrum, and the
resampling a second time: on an SDSS spectrum fitted on a 1 A grid that
alone raised vd by 6 km/s (3 times its error) in the realisations.
Wavelengths, errors and flags are kept as written; a flagged
point (flag above 1, left out by the fit) and every point outside the window
keep their flux too. Fitting N such copies with the same configuration and
base gives the spread that the noise alone puts on every fitted quantity
(Press et al., Numerical Recipes, 2nd ed., sect. 15.6, "Monte Carlo
simulation of synthetic data sets").

Seeds: realisation r of run k of a batch with realisation seed S draws its
deviates from random.Random(noise_seed(S, k, r)) and runs the program with
the seed run_seed(S, k, r); both come from SHA-256 of the three numbers, so
they do not depend on the order in which realisations are made, nor on the
machine. Normal deviates come from random.random() by the Box-Muller
transform (Box & Muller 1958): random() is the part of the random module
whose sequence Python keeps from version to version. The fluxes are written
as the shortest texts that read back to their single-precision values.

The standard library alone is used: the batch driver makes realisations on
cluster nodes whatever python3 they have.

In korvandel-batch (`run GRID --realisations N [--realisation-seed S]`) the
work folder holds
    realisations.json          N, S and the number of runs
    real/journal.jsonl         the realisations' journal (as journal.jsonl)
    real/000/run000001/rNN.*   per realisation: .txt the spectrum, .json its
                               seeds, .in the one-run grid, .out the results,
                               .log/.err the program's output
"""

import bisect
import hashlib
import json
import math
import os
import random

from . import records
from ._float32 import f32_text

__all__ = ["noise_seed", "run_seed", "Normal", "perturbed_spectrum", "percentiles",
           "summarise", "QUANTITIES", "FORMAT"]

FORMAT = 1
# The catalogue's quantities that a fit gives; the age-bin fractions join them.
QUANTITIES = ("v0", "vd", "AV", "YAV", "logt_L", "logt_M", "logZ_L", "logZ_M", "logMcor_tot",
              "chi2_Nl_eff")


def _digest(*parts):
    return int.from_bytes(hashlib.sha256(":".join(str(p) for p in parts).encode()).digest()[:8],
                          "big")


def noise_seed(seed, run, r):
    """The seed of the normal deviates of realisation r of run `run`."""
    return _digest("noise", seed, run, r)


def run_seed(seed, run, r):
    """The program's seed for realisation r of run `run`: negative, 32 bits."""
    return -(1 + _digest("fit", seed, run, r) % (2**31 - 2))


class Normal:
    """Standard normal deviates from random.Random(seed), Box-Muller pairs."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.spare = None

    def __call__(self):
        if self.spare is not None:
            g, self.spare = self.spare, None
            return g
        u1 = 1.0 - self.rng.random()    # in (0, 1]: the logarithm is finite
        u2 = self.rng.random()
        rad = math.sqrt(-2.0 * math.log(u1))
        self.spare = rad * math.sin(2.0 * math.pi * u2)
        return rad * math.cos(2.0 * math.pi * u2)


def model_flux(results):
    """(l_ini, l_fin, function l -> best-model flux in the input units, by
    linear interpolation; None outside the fitting grid) of a Results
    (lists or arrays alike)."""
    lam, fsyn, norm = _model(results)

    def at(x):
        v = _interp(lam, fsyn, x)
        return None if v is None else norm * v
    return float(results["l_ini"]), float(results["l_fin"]), at


def _model(results):
    spec = results.spectrum
    lam = [float(v) for v in spec["l_obs"]]
    fsyn = [float(v) for v in spec["f_syn"]]
    norm = float(results["fobs_norm"])
    if len(lam) < 2 or not all(b > a for a, b in zip(lam, lam[1:])):
        raise ValueError("%s: its synthetic spectrum has fewer than 2 points or wavelengths"
                         " that do not increase" % results.path)
    if not (math.isfinite(norm) and norm > 0):
        raise ValueError("%s: fobs_norm is not a positive number" % results.path)
    return lam, fsyn, norm


def _interp(lam, f, x):
    """f at x by linear interpolation on the increasing lam; None outside."""
    i = bisect.bisect_right(lam, x)
    if i <= 0:
        return f[0] if x == lam[0] else None
    if i >= len(lam):
        return f[-1] if x == lam[-1] else None
    t = (x - lam[i - 1]) / (lam[i] - lam[i - 1])
    return f[i - 1] + t * (f[i] - f[i - 1])


def _edges(lam):
    """Bin edges of a grid: midpoints, the outer bins as wide as their
    neighbour's half-distance on the outside too."""
    e = [lam[0] - 0.5 * (lam[1] - lam[0])]
    e += [0.5 * (a + b) for a, b in zip(lam, lam[1:])]
    e.append(lam[-1] + 0.5 * (lam[-1] - lam[-2]))
    return e


def resample(l_in, f_in, l_out):
    """The overlap-weighted average of the piecewise-constant f_in over each
    bin of l_out (the program's general resampling scheme); input beyond
    its first and last bin counts as zero."""
    ei, eo = _edges(l_in), _edges(l_out)
    cum = [0.0]
    for k, f in enumerate(f_in):
        cum.append(cum[-1] + f * (ei[k + 1] - ei[k]))

    def integral(x):
        if x <= ei[0]:
            return 0.0
        if x >= ei[-1]:
            return cum[-1]
        j = bisect.bisect_right(ei, x) - 1
        return cum[j] + f_in[j] * (x - ei[j])
    vals = [integral(x) for x in eo]
    return [(b - a) / (eo[k + 1] - eo[k]) for k, (a, b) in enumerate(zip(vals, vals[1:]))]


COMPENSATION_STEPS = 5


def compensated_model(results, lams, fluxes, free):
    """The fluxes at the wavelengths `lams` (increasing) with those of the
    points marked free replaced by the best model, such that the program's
    resampling of the whole spectrum onto the fitting grid gives the model
    there (see the module); returns (fluxes, the free points inside the
    fitting grid, which are those replaced)."""
    lam, fsyn, norm = _model(results)
    target = [norm * v for v in fsyn]
    free = [k for k in free if _interp(lam, target, lams[k]) is not None]
    out = list(fluxes)
    for k in free:
        out[k] = _interp(lam, target, lams[k])
    if len(lams) < 2:
        return out, free
    for _ in range(COMPENSATION_STEPS):
        misfit = [t - r for t, r in zip(target, resample(lams, out, lam))]
        for k in free:
            out[k] += _interp(lam, misfit, lams[k])
    return out, free


def perturbed_spectrum(path, results, ncol, header_line, deviate):
    """The text of a realisation of the observed spectrum file `path` (ncol
    columns, 3 or 4, read as the program reads them; a first record skipped
    as a header when header_line): the first record copied when it is a
    header, then one line per point, its wavelength, error and flag as
    written and the flux as described in the module. deviate() gives the
    normal deviates, one per perturbed point in the order of the points."""
    if ncol < 3:
        raise ValueError("a realisation needs the spectrum's error column")
    l_ini, l_fin = float(results["l_ini"]), float(results["l_fin"])
    rd = records.RecordReader.from_file(path)
    out = []
    if header_line:
        out.append(rd.field())
    points = []
    while True:
        toks = rd.tokens(ncol, at_end_ok=True)
        if toks is None:
            break
        if any(t is None or t[1] for t in toks):
            raise ValueError("%s, record %d: a point without its %d values"
                             % (path, rd.record, ncol))
        texts = [t[0] for t in toks]
        vals = [records.parse_real(t) for t in texts]
        if any(v is None for v in vals):
            raise ValueError("%s, record %d: not %d reals" % (path, rd.record, ncol))
        points.append((texts, vals))
    lams = [v[0] for _, v in points]
    if not all(b > a for a, b in zip(lams, lams[1:])):
        raise ValueError("%s: wavelengths that do not increase" % path)
    free = [k for k, (_, v) in enumerate(points)
            if l_ini <= v[0] <= l_fin and not (ncol > 3 and v[3] > 1.0)]
    model, free = compensated_model(results, lams, [v[1] for _, v in points], free)
    free = set(free)
    for k, (texts, vals) in enumerate(points):
        if k in free:
            texts = list(texts)
            texts[1] = f32_text(model[k] + vals[2] * deviate())
        out.append(" ".join(texts))
    return "\n".join(out) + "\n"


def percentiles(values):
    """(p16, p50, p84, err) of the finite values, err = (p84 - p16) / 2;
    linear interpolation between order statistics (numpy's default).
    NaNs when there is no finite value."""
    v = sorted(x for x in values if x is not None and math.isfinite(x))
    if not v:
        return (math.nan,) * 4

    def q(f):
        pos = f * (len(v) - 1)
        lo = int(math.floor(pos))
        hi = min(lo + 1, len(v) - 1)
        return v[lo] + (v[hi] - v[lo]) * (pos - lo)
    p16, p50, p84 = q(0.16), q(0.50), q(0.84)
    return p16, p50, p84, (p84 - p16) / 2.0


def summarise(rows, names):
    """{NAME_p16, NAME_p50, NAME_p84, NAME_err} over the rows (dicts) for
    each name."""
    out = {}
    for name in names:
        p = percentiles([row.get(name) for row in rows])
        for suffix, v in zip(("_p16", "_p50", "_p84", "_err"), p):
            out[name + suffix] = v
    return out


# ------------------------------------------------------- the work folder

def folder(work, width, run):
    """The folder of run `run`'s realisations in a work folder."""
    return os.path.join(work, "real", "%03d" % ((run - 1) // 1000), "run%0*d" % (width, run))


def stem(n, r):
    return "r%0*d" % (max(2, len(str(n))), r)


def read_settings(work):
    """The realisations.json of a work folder, or None."""
    try:
        with open(os.path.join(work, "realisations.json")) as fh:
            return json.load(fh)
    except FileNotFoundError:
        return None


def result_paths(work, settings, width, run):
    """The results files of run `run`'s realisations (some may not exist)."""
    d = folder(work, width, run)
    n = settings["N"]
    return [os.path.join(d, stem(n, r) + ".out") for r in range(1, n + 1)]
