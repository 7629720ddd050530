"""Figures of Korvandel's output files (matplotlib, no pyplot: the figures
draw into PNG files or show in a notebook without a display).

fit_figure(results)  a results file ("FIT", "FXK"): the observed and model
    spectra with the points the fit did not use marked (masked: weight 0,
    shaded; clipped: -1; flagged: -2); the residuals in flux and in units of
    the error; optional zoom panels on Ca II H+K, H beta and Mg b; the light
    and mass fractions against age, one colour per metallicity; the
    cumulative mass-assembly history; the age-metallicity maps of the light
    and mass fractions; the mean ages and [M/H] with the truth.
chains_figure(chains)  a chain-sample file ("PDF"): histograms of its derived
    quantities and the trace of log chi2 along every chain.

[M/H] is log10(Z / z_sun) with the base's own solar metallicity (default
0.019, that of MILES-like bases); the chain-sample file's log10(Z / 0.02)
is converted to it. A truth file (read_truth) marks the known values; what it
does not give is left out.

Also the command line of the plot tool (korvandel-plot):

    korvandel-plot FILE... [-o OUT] [--truth truth.json] [--zoom] [--z-sun Z]
"""

import argparse
import math
import os
import sys

from ._require import require

require("numpy", "matplotlib")

import numpy as np  # noqa: E402

import matplotlib  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

from .outputs import CHAIN_COLUMNS, Z_REF_CHAINS, Z_SUN, is_chain_file, read_chains, read_results  # noqa: E402,E501
from .truth import read_truth  # noqa: E402

MASKED_COLOUR = "0.88"
CLIPPED_COLOUR = "#d62728"
FLAGGED_COLOUR = "#1f77b4"
MODEL_COLOUR = "#ff7f0e"
TRUTH_COLOUR = "#d62728"
C_KMS = 299792.458  # speed of light, km/s

# Zoom windows, rest-frame Angstrom (air), and the lines marked in them:
# Ca II K 3933.66 and H 3968.47; H beta 4861.33; Mg b 5167.32, 5172.68, 5183.60.
ZOOMS = (("Ca II H+K", 3900.0, 4000.0, (3933.66, 3968.47)),
         ("H beta", 4820.0, 4900.0, (4861.33,)),
         ("Mg b", 5140.0, 5210.0, (5167.32, 5172.68, 5183.60)))


def _runs(mask):
    """(start, end) index pairs of the runs of True in a boolean array."""
    m = np.concatenate([[False], np.asarray(mask, bool), [False]])
    d = np.diff(m.astype(int))
    return list(zip(np.flatnonzero(d == 1), np.flatnonzero(d == -1) - 1))


def _shade(ax, l, mask, dl, label):
    first = True
    for a, b in _runs(mask):
        ax.axvspan(l[a] - dl / 2, l[b] + dl / 2, color=MASKED_COLOUR, lw=0,
                   label=label if first else None, zorder=0)
        first = False


def _fmt(value, fmt, absent="-"):
    if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value):
        return fmt % value
    return absent if value is None or isinstance(value, float) else str(value)


def _log10(v):
    return math.log10(v) if isinstance(v, (int, float)) and v > 0 else None


def _flux_range(fo, fs, used):
    """A flux scale set by the model and the used points, so that spikes
    (flagged cosmic rays) do not flatten the plot."""
    ref = np.concatenate([fs[np.isfinite(fs)], fo[used & np.isfinite(fo)]])
    lo, hi = (np.percentile(ref, 0.5), np.percentile(ref, 99.5)) if len(ref) else (0.0, 1.0)
    pad = 0.08 * (hi - lo if hi > lo else 1.0)
    return min(0.0, lo - pad), hi + 2 * pad, pad


def _spectrum_panel(ax, l, fo, fs, w, dl, legend=True):
    used, masked, clipped, flagged = w > 0, w == 0, w == -1, w == -2
    ylo, yhi, pad = _flux_range(fo, fs, used)
    _shade(ax, l, masked, dl, "masked (weight 0)")
    ax.plot(l, fo, color="k", lw=0.6, label="observed")
    ax.plot(l, fs, color=MODEL_COLOUR, lw=1.0, label="model")
    if clipped.any():
        ax.plot(l[clipped], np.clip(fo[clipped], ylo, yhi), "x", color=CLIPPED_COLOUR, ms=5,
                mew=1.2, label="clipped (-1): %d" % clipped.sum())
    if flagged.any():
        ax.plot(l[flagged], np.clip(fo[flagged], ylo, yhi - 0.5 * pad), "v",
                color=FLAGGED_COLOUR, ms=5, label="flagged (-2): %d" % flagged.sum())
    ax.set_ylim(ylo, yhi)
    if legend:
        ax.legend(loc="lower right", fontsize=8, ncol=5, framealpha=0.9)


def _residual_panels(ax_r, ax_n, l, fo, fs, w, dl):
    """Residuals in flux (used and clipped points) and in units of the error
    (used points: the weight is 1/error)."""
    used, masked, clipped = w > 0, w == 0, w == -1
    r = fo - fs
    for ax in (ax_r, ax_n):
        _shade(ax, l, masked, dl, None)
    ax_r.axhline(0.0, color=MODEL_COLOUR, lw=0.8)
    ax_r.plot(l[used], r[used], ".", color="k", ms=1.5)
    if clipped.any():
        ax_r.plot(l[clipped], r[clipped], "x", color=CLIPPED_COLOUR, ms=4)
    if used.sum() > 2:
        s = 1.4826 * np.median(np.abs(r[used] - np.median(r[used])))
        s = s if s > 0 else np.std(r[used])
        if s > 0:
            ax_r.set_ylim(-6 * s, 6 * s)
    ax_r.set_ylabel("obs - model")
    rn = r[used] * w[used]
    for y, ls in ((0.0, "-"), (-3.0, ":"), (3.0, ":")):
        ax_n.axhline(y, color=MODEL_COLOUR if y == 0 else "0.5", lw=0.8, ls=ls)
    ax_n.plot(l[used], np.clip(rn, -7.5, 7.5), ".", color="k", ms=1.5)
    ax_n.set_ylim(-8, 8)
    ax_n.set_ylabel("(obs - model) / err")
    if len(rn):
        ax_n.text(0.005, 0.95, "rms %.2f" % float(np.sqrt(np.mean(rn ** 2))), fontsize=8,
                  transform=ax_n.transAxes, va="top")


def _zoom_panels(fig, cells, l, fo, fs, w, dl, v0):
    """Observed and model spectra around Ca II H+K, H beta and Mg b, moved to
    the observed frame by v0; windows outside the spectrum are left out."""
    shift = 1.0 + (v0 if isinstance(v0, (int, float)) and math.isfinite(v0) else 0.0) / C_KMS
    shown = [z for z in ZOOMS if l[0] < z[2] * shift and z[1] * shift < l[-1]]
    for cell, (name, lo, hi, lines) in zip(cells, shown):
        ax = fig.add_subplot(cell)
        sel = (l >= lo * shift) & (l <= hi * shift)
        _spectrum_panel(ax, l[sel], fo[sel], fs[sel], w[sel], dl, legend=False)
        for x in lines:
            ax.axvline(x * shift, color="0.4", lw=0.8, ls=":")
        ax.set_xlim(lo * shift, hi * shift)
        ax.set_title(name, fontsize=10)
        ax.tick_params(labelsize=8)
    return shown


def _z_colours(Zs):
    cmap = matplotlib.colormaps["viridis"]
    return [cmap(v) for v in np.linspace(0.0, 0.85, max(len(Zs), 1))]


def _fractions(ax, c, values, title, truth_comps, truth_key, z_sun):
    """Stems of a fraction against log age, one colour (and a small offset) per Z."""
    age, Z = np.asarray(c["age_j"], float), np.asarray(c["Z_j"], float)
    vals = np.nan_to_num(np.asarray(values, float))
    has_age = age > 0
    Zs = sorted(set(Z[has_age]))
    colours = _z_colours(Zs)
    la = np.log10(np.where(has_age, age, 1.0))
    ages = np.unique(la[has_age])
    step = np.min(np.diff(ages)) if len(ages) > 1 else 0.3
    width = min(0.04, 0.25 * step)  # a small offset per metallicity, in dex

    def offset(z):
        k = Zs.index(z) if z in Zs else (len(Zs) - 1) / 2.0
        return (k - (len(Zs) - 1) / 2.0) * width

    for k, z in enumerate(Zs):
        sel = has_age & (Z == z)
        dx = offset(z)
        ax.vlines(la[sel] + dx, 0, vals[sel], color=colours[k], lw=2.5)
        ax.plot(la[sel] + dx, vals[sel], "o", color=colours[k], ms=4,
                label="Z = %g ([M/H] = %+.2f)" % (z, math.log10(z / z_sun)) if z > 0 else
                "Z = %g" % z)
    tx = [(math.log10(t["age_yr"]) + offset(t["Z"]), 100.0 * t[truth_key])
          for t in truth_comps if t.get(truth_key) is not None and t.get("age_yr")]
    if tx:
        ax.plot(*zip(*tx), "o", mfc="none", mec="k", ms=9, mew=1.2, label="truth")
    if (~has_age).any():  # e.g. a built-in power law
        ax.text(0.02, 0.95, "no age (power law): %.1f %%" % vals[~has_age].sum(),
                transform=ax.transAxes, va="top", fontsize=8)
    ax.set_title(title, fontsize=10)
    ax.set_ylim(bottom=0)
    ax.set_xlabel("log age (yr)")
    ax.legend(fontsize=7, loc="upper left" if not (~has_age).any() else "center left")
    ax.grid(alpha=0.3)


def _assembly(ax, c, truth_comps):
    """Cumulative mass-assembly history: the fraction of the mass formed
    (Mini_j) and of the present mass (Mcor_j) in components older than t."""
    age = np.asarray(c["age_j"], float)
    ok = age > 0
    for key, ls, label in (("Mini_j", "-", "mass formed (Mini_j)"),
                           ("Mcor_j", "--", "present mass (Mcor_j)")):
        m = np.nan_to_num(np.asarray(c[key], float))[ok]
        if m.sum() <= 0:
            continue
        _cumulative(ax, age[ok], m, ls, "k" if ls == "-" else "0.45", label)
    t = [(tc["age_yr"], tc["mass_fraction"]) for tc in truth_comps
         if tc.get("age_yr") and tc.get("mass_fraction") is not None]
    if t:
        a, m = (np.array(v, float) for v in zip(*t))
        _cumulative(ax, a, m, ":", TRUTH_COLOUR, "truth (mass fractions)")
    ax.set_xlabel("log age (yr)")
    ax.set_ylabel("fraction older than t")
    ax.set_ylim(-0.02, 1.05)
    ax.invert_xaxis()  # time runs from left (oldest) to right
    ax.set_title("cumulative mass assembly", fontsize=10)
    ax.legend(fontsize=7, loc="lower right")
    ax.grid(alpha=0.3)


def _cumulative(ax, age, mass, ls, colour, label):
    ages = np.unique(age)[::-1]
    frac = np.array([mass[age >= a].sum() for a in ages]) / mass.sum()
    la = np.log10(ages)
    # From 0 before the oldest component to 1 at the youngest.
    xs = np.concatenate([[la[0] + 0.1], la])
    ys = np.concatenate([[0.0], frac])
    ax.step(xs, ys, where="post", ls=ls, color=colour, lw=1.5, label=label)


def _age_z_map(fig, ax, c, values, title, truth_comps, truth_key, z_sun):
    """Fractions on the age-metallicity plane: the area and colour of each
    component's disc grow with its fraction; the base grid as small dots."""
    age, Z = np.asarray(c["age_j"], float), np.asarray(c["Z_j"], float)
    f = np.nan_to_num(np.asarray(values, float))
    ok = (age > 0) & (Z > 0)
    la, mh = np.log10(age[ok]), np.log10(Z[ok] / z_sun)
    f = f[ok] / f[ok].sum() if f[ok].sum() > 0 else f[ok]
    ax.plot(la, mh, ".", color="0.6", ms=3)
    big = f >= 0.005
    sc = ax.scatter(la[big], mh[big], s=40 + 1200 * f[big], c=f[big], cmap="magma_r",
                    vmin=0.0, vmax=max(float(f.max()), 1e-3), edgecolors="k", linewidths=0.5)
    fig.colorbar(sc, ax=ax, pad=0.02).ax.tick_params(labelsize=7)
    t = [(math.log10(tc["age_yr"]), math.log10(tc["Z"] / z_sun), tc[truth_key])
         for tc in truth_comps
         if tc.get(truth_key) is not None and tc.get("age_yr") and tc.get("Z")]
    if t:
        tl, tm, tf = zip(*t)
        ax.scatter(tl, tm, s=40 + 1200 * np.array(tf), facecolors="none", edgecolors=TRUTH_COLOUR,
                   linewidths=1.2, label="truth")
        ax.legend(fontsize=7, loc="upper left", markerscale=0.4)
    ax.set_xlabel("log age (yr)")
    ax.set_ylabel("[M/H] (Z_sun = %g)" % z_sun)
    ax.set_title(title, fontsize=10)
    ax.grid(alpha=0.3)
    if len(mh):
        ax.set_ylim(mh.min() - 0.25, mh.max() + 0.25)
        ax.set_xlim(la.min() - 0.3, la.max() + 0.3)


def _summary_table(ax, res, truth, z_sun):
    """The mean quantities of the fit beside the truth (absent: -)."""
    v = res.values
    t = truth or {}
    rows = [
        ("AV (mag)", v.get("AV_min"), t.get("AV"), "%.3f"),
        ("v0 (km/s)", v.get("v0_min"), t.get("v0"), "%.1f"),
        ("vd (km/s)", v.get("vd_min"), t.get("vd"), "%.1f"),
        ("<log age>_L", res.mean_log_age("light"), t.get("mean_log_age_light"), "%.3f"),
        ("<log age>_M", res.mean_log_age("mass"), t.get("mean_log_age_mass"), "%.3f"),
        ("<[M/H]>_L", res.mean_MH("light", z_sun), _mh(t.get("mean_Z_light"), z_sun), "%+.3f"),
        ("<[M/H]>_M", res.mean_MH("mass", z_sun), _mh(t.get("mean_Z_mass"), z_sun), "%+.3f"),
        ("log Mcor_tot", _log10(v.get("Mcor_tot")), _log10(t.get("Mcor_tot")), "%.3f"),
    ]
    lines = ["%-13s %9s %9s" % ("", "fit", "truth" if truth else "")]
    for name, fv, tv, fmt in rows:
        lines.append("%-13s %9s %9s" % (name, _fmt(fv, fmt), _fmt(tv, fmt) if truth else ""))
    lines.append("")
    lines.append("[M/H] = log10(<Z> / %g)" % z_sun)
    ax.axis("off")
    ax.text(0.02, 0.98, "\n".join(lines), va="top", ha="left", family="monospace", fontsize=9,
            transform=ax.transAxes)


def _mh(z, z_sun):
    return math.log10(z / z_sun) if isinstance(z, (int, float)) and z > 0 else None


def fit_figure(res, truth=None, zoom=False, z_sun=Z_SUN):
    """The figure of a Results object (see the module); returns a Figure."""
    truth = read_truth(truth)
    tcomps = truth["components"] if truth else []
    sp = res.spectrum
    l, fo, fs, w = sp["l_obs"], sp["f_obs"], sp["f_syn"], sp["wei"]
    if len(l) == 0:
        raise ValueError("%s: the results file holds no spectrum point" % res.path)
    dl = float(np.median(np.diff(l))) if len(l) > 1 else 1.0
    v = res.values

    ratios = [3.0, 1.0, 1.0, 0.55]
    if zoom:
        ratios += [2.2, 0.55]
    ratios += [2.6, 0.6, 2.6]
    height = 1.4 + 1.1 * sum(ratios)
    fig = Figure(figsize=(13, height))
    gs = fig.add_gridspec(len(ratios), 3, height_ratios=ratios, hspace=0.08, wspace=0.28,
                          left=0.07, right=0.98, top=1 - 1.05 / height, bottom=0.45 / height)
    ax_s = fig.add_subplot(gs[0, :])
    ax_r = fig.add_subplot(gs[1, :], sharex=ax_s)
    ax_n = fig.add_subplot(gs[2, :], sharex=ax_s)
    _spectrum_panel(ax_s, l, fo, fs, w, dl)
    ax_s.set_ylabel("flux / fobs_norm")
    _residual_panels(ax_r, ax_n, l, fo, fs, w, dl)
    for ax in (ax_s, ax_r):
        for lab in ax.get_xticklabels():
            lab.set_visible(False)
    ax_n.set_xlabel("wavelength (A)")
    ax_n.set_xlim(l[0] - dl, l[-1] + dl)
    row = 4
    if zoom:
        _zoom_panels(fig, [gs[row, k] for k in range(3)], l, fo, fs, w, dl, v.get("v0_min"))
        row += 2
    c = res.components
    _fractions(fig.add_subplot(gs[row, 0]), c, c["x_j"], "light fraction x_j (%) at l_norm",
               tcomps, "x", z_sun)
    _fractions(fig.add_subplot(gs[row, 1]), c, c["Mcor_j"], "mass fraction Mcor_j (%)",
               tcomps, "mass_fraction", z_sun)
    _assembly(fig.add_subplot(gs[row, 2]), c, tcomps)
    row += 2
    _age_z_map(fig, fig.add_subplot(gs[row, 0]), c, c["x_j"], "light fractions", tcomps, "x",
               z_sun)
    _age_z_map(fig, fig.add_subplot(gs[row, 1]), c, c["Mcor_j"], "mass fractions (Mcor_j)",
               tcomps, "mass_fraction", z_sun)
    _summary_table(fig.add_subplot(gs[row, 2]), res, truth, z_sun)

    text = ("chi2/Nl_eff = %s   adev = %s %%   sum-of-x = %s %%\n"
            "AV = %s   v0 = %s km/s   vd = %s km/s   Nl_eff = %s   <log age>_L = %s"
            % (_fmt(v.get("chi2/Nl_eff"), "%.3f"), _fmt(v.get("adev"), "%.2f"),
               _fmt(v.get("sum-of-x"), "%.1f"), _fmt(v.get("AV_min"), "%.3f"),
               _fmt(v.get("v0_min"), "%.1f"), _fmt(v.get("vd_min"), "%.1f"),
               _fmt(v.get("Nl_eff"), "%d"), _fmt(res.mean_log_age("light"), "%.2f")))
    if truth:
        known = [("AV", truth["AV"], "%.3f"), ("v0", truth["v0"], "%.1f"),
                 ("vd", truth["vd"], "%.1f"), ("<log age>_L", truth["mean_log_age_light"], "%.2f")]
        given = ["%s = %s" % (k, fmt % x) for k, x, fmt in known if x is not None]
        text += "\ntruth: " + ("   ".join(given) if given else "(no values)")
    fig.text(0.07, 1 - 0.98 / height, text, va="bottom", ha="left", fontsize=9)
    fig.suptitle("Korvandel fit of %s  (%s)" % (v.get("arq_obs"), os.path.basename(str(res.path))),
                 fontsize=11, y=1 - 0.12 / height)
    return fig


CHAIN_LABELS = {
    "at_flux": "<log age>, light-weighted",
    "am_flux": "<[M/H]>, light-weighted",
    "at_mass": "<log age>, mass-weighted",
    "am_mass": "<[M/H]>, mass-weighted",
    "AV": "AV (mag)",
    "log_Mass": "log Mass",
    "log_Chi2": "log chi2",
}


def _chain_truth(truth, z_sun):
    if not truth:
        return {}
    t = {"AV": truth["AV"], "at_flux": truth["mean_log_age_light"],
         "at_mass": truth["mean_log_age_mass"],
         "am_flux": _mh(truth["mean_Z_light"], z_sun), "am_mass": _mh(truth["mean_Z_mass"], z_sun),
         "log_Mass": _log10(truth["Mcor_tot"])}
    return {k: x for k, x in t.items() if x is not None}


def chains_figure(ch, truth=None, z_sun=Z_SUN):
    """The figure of a Chains object (see the module); returns a Figure."""
    truth = read_truth(truth)
    fig = Figure(figsize=(13, 6.5))
    axes = fig.subplots(2, 4)
    tv = _chain_truth(truth, z_sun)
    shift = math.log10(Z_REF_CHAINS / z_sun)  # log(Z/0.02) -> log(Z/z_sun)
    for ax, key in zip(axes.flat, CHAIN_COLUMNS[1:]):
        v = ch[key][np.isfinite(ch[key])]
        if key in ("am_flux", "am_mass"):
            v = v + shift
        if len(v):
            ax.hist(v, bins=40, color="#4c72b0", alpha=0.85)
            ax.axvline(np.median(v), color="k", lw=1, ls="--", label="median %.3f" % np.median(v))
        if key in tv:
            ax.axvline(tv[key], color=TRUTH_COLOUR, lw=1.5, label="truth %.3f" % tv[key])
        label = CHAIN_LABELS[key]
        if key in ("am_flux", "am_mass"):
            label += " (Z_sun = %g)" % z_sun
        ax.set_title(label, fontsize=10)
        ax.legend(fontsize=7, loc="upper right")
        ax.tick_params(labelsize=8)
    # Trace of log chi2 along each chain (steps in file order).
    ax = axes.flat[7]
    ic = ch["i_chain"]
    for k in np.unique(ic[np.isfinite(ic)]):
        y = ch["log_Chi2"][ic == k]
        ax.plot(np.arange(len(y)), y, lw=0.5)
    ax.set_title("log chi2 along each chain", fontsize=10)
    ax.set_xlabel("step", fontsize=8)
    ax.tick_params(labelsize=8)
    h = ch.header
    fig.suptitle("Korvandel sampling of %s: %d steps, %s chains, N_FreezeIn = %s"
                 % (str(h.get("arq_obs", "?")).strip(), len(ch), h.get("N_chains"),
                    h.get("N_FreezeIn")), fontsize=11)
    fig.tight_layout(rect=(0, 0, 1, 0.95))
    return fig


def plot_file(path, out=None, truth=None, zoom=False, z_sun=Z_SUN):
    """Draws the figure of one output file into a PNG; returns its name."""
    out = out or str(path) + ".png"
    if is_chain_file(path):
        fig = chains_figure(read_chains(path), truth, z_sun)
    else:
        fig = fit_figure(read_results(path), truth, zoom, z_sun)
    fig.savefig(out, dpi=100)
    return out


def main(argv=None, prog=None):
    """The plot tool: returns the exit status (1 when a file could not be drawn)."""
    p = argparse.ArgumentParser(prog=prog, description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("files", nargs="+", help="results or chain-sample files")
    p.add_argument("-o", "--out", help="output PNG (one file) or directory (several)")
    p.add_argument("--truth", help="JSON file of known values to mark (the example's "
                   "truth.json or a mock's truth file; missing values are left out)")
    p.add_argument("--zoom", action="store_true",
                   help="add zoom panels on Ca II H+K, H beta and Mg b")
    p.add_argument("--z-sun", type=float, default=Z_SUN,
                   help="solar metallicity of the base for [M/H] (default %(default)s)")
    a = p.parse_args(argv)
    name = p.prog
    if not a.z_sun > 0:
        p.error("--z-sun must be positive")
    try:
        truth = read_truth(a.truth)
    except (OSError, ValueError) as e:
        print("%s: %s" % (name, e), file=sys.stderr)
        return 1
    outdir = None
    if a.out and (len(a.files) > 1 or os.path.isdir(a.out) or a.out.endswith("/")):
        outdir = a.out
        os.makedirs(outdir, exist_ok=True)
    status = 0
    for f in a.files:
        out = os.path.join(outdir, os.path.basename(f) + ".png") if outdir else a.out
        try:
            print("wrote", plot_file(f, out, truth, a.zoom, a.z_sun))
        except (OSError, ValueError) as e:
            print("%s: %s" % (name, e if str(f) in str(e) else "%s: %s" % (f, e)),
                  file=sys.stderr)
            status = 1
    return status
