"""Emission lines to mask in a stellar-population fit, and the strong
stellar absorption features that a mask should leave in it.

    from korvandel import lines
    lines.line_windows(800.0)                   # the 13 default lines, +-800 km/s
    lines.line_windows(800.0, extra=True)       # and the 6 extra ones
    lines.absorption_warnings(windows)          # one line per window on a feature
    lines.read_mask_file("mask.txt")            # (lower, upper, weight, label) per window

The default list is what a stellar-kinematics fit masks: the strong nebular
lines of galaxy spectra. The extra lines ([Ne III] 3869 and 3967, H epsilon,
[O III] 4363, He I 5876, [O I] 6364) are weak in all but strongly star-forming
or active galaxies, and three of their windows sit on stellar absorption that
carries the kinematics of an old population: [Ne III] 3967 and H epsilon on
Ca II H, He I 5876 on Na D. Masking them moves v0 of an elliptical by several
km/s; mask them only when the spectrum shows them.

Standard library only (the batch driver's rule for the package's plain
modules).
"""

import math

from .records import RecordError, RecordReader

__all__ = ["C_KMS", "EMISSION_LINES", "EXTRA_LINES", "ABSORPTION_FEATURES", "line_windows",
           "absorption_overlaps", "absorption_warnings", "read_mask_file", "vac_to_air",
           "air_to_vac"]

C_KMS = 299792.458  # speed of light, km/s

# Air wavelengths in Angstrom (NIST Atomic Spectra Database; the values of the
# SDSS line lists).
EMISSION_LINES = [
    ("[O II] 3726", 3726.03), ("[O II] 3729", 3728.82), ("H delta", 4101.74),
    ("H gamma", 4340.47), ("H beta", 4861.33), ("[O III] 4959", 4958.91),
    ("[O III] 5007", 5006.84), ("[O I] 6300", 6300.30), ("[N II] 6548", 6548.05),
    ("H alpha", 6562.80), ("[N II] 6583", 6583.45), ("[S II] 6716", 6716.44),
    ("[S II] 6731", 6730.82),
]
EXTRA_LINES = [
    ("[Ne III] 3869", 3868.76), ("[Ne III] 3967", 3967.47), ("H epsilon", 3970.07),
    ("[O III] 4363", 4363.21), ("He I 5876", 5875.67), ("[O I] 6364", 6363.78),
]

# Strong absorption features of old stellar populations, air wavelengths in
# Angstrom (lower, upper): the lines' centres (a doublet or a blend from its
# first to its last line), the G band the CH band head region. The Balmer
# lines are left out: their absorption lies under the emission lines that
# are masked on purpose.
ABSORPTION_FEATURES = [
    ("Ca II K", 3933.66, 3933.66),
    ("Ca II H", 3968.47, 3968.47),
    ("G band 4300", 4298.0, 4312.0),
    ("Mg b 5167-5184", 5167.32, 5183.60),
    ("Fe 5270", 5269.54, 5269.54),
    ("Fe 5335", 5328.04, 5332.90),
    ("Na D 5890/5896", 5889.95, 5895.92),
]


def vac_to_air(lam_vac):
    """Air wavelength of a vacuum one (Angstrom, above 2000 A): Morton 2000,
    ApJS 130, 403, eq. 3."""
    s2 = (1.0e4 / lam_vac) ** 2
    n = 1.0 + 8.34254e-5 + 2.406147e-2 / (130.0 - s2) + 1.5998e-4 / (38.9 - s2)
    return lam_vac / n


def air_to_vac(lam_air):
    """The vacuum wavelength whose air wavelength is lam_air, by fixed-point
    iteration (to 1e-9 A in four steps: n varies slowly with wavelength)."""
    vac = lam_air
    for _ in range(6):
        vac = vac * lam_air / vac_to_air(vac)
    return vac


def line_windows(half_width_kms, extra=False, air=True):
    """(lower, upper, weight 0, name) of each line, +-half_width_kms around
    it; vacuum wavelengths when air is False."""
    f = float(half_width_kms) / C_KMS
    out = []
    for name, lam_air in EMISSION_LINES + (EXTRA_LINES if extra else []):
        lam = lam_air if air else air_to_vac(lam_air)
        out.append((lam * (1.0 - f), lam * (1.0 + f), 0.0, name))
    return out


def absorption_overlaps(windows, air=True):
    """For each window (lower, upper, weight[, label]) of weight below 1 that
    covers part of an absorption feature: (window, [feature names]). The
    features in vacuum wavelengths when air is False."""
    feats = [(n, lo, hi) if air else (n, air_to_vac(lo), air_to_vac(hi))
             for n, lo, hi in ABSORPTION_FEATURES]
    out = []
    for w in windows:
        lo, hi, weight = float(w[0]), float(w[1]), float(w[2])
        if not weight < 1.0 or not (math.isfinite(lo) and math.isfinite(hi)):
            continue
        lo, hi = min(lo, hi), max(lo, hi)
        hit = [n for n, f_lo, f_hi in feats if lo <= f_hi and hi >= f_lo]
        if hit:
            out.append((w, hit))
    return out


def _a(v):
    return ("%.2f" % v).rstrip("0").rstrip(".")


def absorption_warnings(windows, air=True, where="mask window"):
    """One warning line per window that covers a strong absorption feature,
    naming both: "mask window 3956.88-3978.06 A ([Ne III] 3967) covers Ca II H
    (stellar absorption: leaving it out moves v0 and vd)". A window that is
    not one of the listed lines' (a user's, labelled by its record) names
    the listed emission lines it holds: "window 3960-3975 A (record 2, on
    [Ne III] 3967 and H epsilon) covers Ca II H"."""
    known = {name for name, _ in EMISSION_LINES + EXTRA_LINES}
    lines = []
    for w, hit in absorption_overlaps(windows, air):
        label = w[3] if len(w) > 3 and w[3] else ""
        if label not in known:
            lo, hi = min(w[0], w[1]), max(w[0], w[1])
            inside = [name for name, lam in EMISSION_LINES + EXTRA_LINES
                      if lo <= (lam if air else air_to_vac(lam)) <= hi]
            if inside:
                label += (", on " if label else "on ") + " and ".join(inside)
        label = " (%s)" % label if label else ""
        lines.append("%s %s-%s A%s covers %s (stellar absorption: leaving it out moves v0 and vd)"
                     % (where, _a(min(w[0], w[1])), _a(max(w[0], w[1])), label, " and ".join(hit)))
    return lines


def read_mask_file(path):
    """The windows of a mask file as the program reads it: N_masks on the
    first record, then one record per window, lower and upper wavelength and
    weight; returns (lower, upper, weight, "record N") per window. Raises
    ValueError naming the file and record when the program could not read it."""
    rd = RecordReader.from_file(path)
    try:
        (n,) = rd.read(["int"], what=["N_masks"])
        out = []
        for _ in range(max(n or 0, 0)):
            lo, hi, w = rd.read(["real", "real", "real"], what=["lower", "upper", "weight"])
            out.append((lo or 0.0, hi or 0.0, 0.0 if w is None else w, "record %d" % rd.record))
    except RecordError as e:
        raise ValueError("mask file %s: %s" % (path, e)) from None
    return out
