#!/usr/bin/env python3
"""Plots of Korvandel's output files (PNG, matplotlib's Agg backend).

    python3 tools/plot_results.py out/mock_fit.out
    python3 tools/plot_results.py out/mock_fit.out out/mock_pdf.chains -o plots/
    python3 tools/plot_results.py out/mock_fit.out --truth truth.json -o fit.png

A results file ("FIT", "FXK") gives one figure: the observed and the model
spectrum with the points the fit did not use marked (masked: weight 0, shaded;
clipped: -1; flagged: -2), the residuals, and the light and mass fractions of
the components against age, one colour per metallicity.

A chain-sample file ("PDF") gives the histograms of its derived quantities
(light- and mass-weighted mean log age and metallicity, AV, log mass, log chi2)
and the trace of log chi2 along every chain.

--truth takes a JSON file of known values (the example's truth.json) and marks
them on the plots. Each figure is written next to its file (name + ".png")
unless -o names the output file (one input) or a directory (several).
"""

import argparse
import json
import os
import sys

import numpy as np

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import korvandel_io as kio  # noqa: E402

MASKED_COLOUR = "0.88"
CLIPPED_COLOUR = "#d62728"
FLAGGED_COLOUR = "#1f77b4"
MODEL_COLOUR = "#ff7f0e"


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


def _load_truth(path):
    if not path:
        return None
    with open(path) as fh:
        return json.load(fh)


def plot_fit(res, out, truth=None):
    """The figure of a results file."""
    sp = res.spectrum
    l, fo, fs, w = sp["l_obs"], sp["f_obs"], sp["f_syn"], sp["wei"]
    dl = float(np.median(np.diff(l))) if len(l) > 1 else 1.0
    used = w > 0
    masked = w == 0
    clipped = w == -1
    flagged = w == -2

    fig = plt.figure(figsize=(12, 9.5))
    # Spectrum and residuals on top; a spacer row; the fractions below.
    gs = fig.add_gridspec(4, 2, height_ratios=[3.0, 1.2, 0.5, 2.6], hspace=0.08, wspace=0.22,
                          left=0.07, right=0.98, top=0.92, bottom=0.06)
    ax_s = fig.add_subplot(gs[0, :])
    ax_r = fig.add_subplot(gs[1, :], sharex=ax_s)
    ax_x = fig.add_subplot(gs[3, 0])
    ax_m = fig.add_subplot(gs[3, 1], sharex=ax_x)

    # Spectrum: a scale set by the model and the used points, so that spikes
    # (flagged cosmic rays) do not flatten the plot; points beyond it are
    # drawn at its edge.
    ref = np.concatenate([fs[np.isfinite(fs)], fo[used & np.isfinite(fo)]])
    lo, hi = (np.percentile(ref, 0.5), np.percentile(ref, 99.5)) if len(ref) else (0.0, 1.0)
    pad = 0.08 * (hi - lo if hi > lo else 1.0)
    ylo, yhi = min(0.0, lo - pad), hi + 2 * pad
    _shade(ax_s, l, masked, dl, "masked (weight 0)")
    ax_s.plot(l, fo, color="k", lw=0.6, label="observed")
    ax_s.plot(l, fs, color=MODEL_COLOUR, lw=1.0, label="model")
    if clipped.any():
        ax_s.plot(l[clipped], np.clip(fo[clipped], ylo, yhi), "x", color=CLIPPED_COLOUR, ms=5,
                  mew=1.2, label="clipped (-1): %d" % clipped.sum())
    if flagged.any():
        y = np.clip(fo[flagged], ylo, yhi - 0.5 * pad)
        ax_s.plot(l[flagged], y, "v", color=FLAGGED_COLOUR, ms=5,
                  label="flagged (-2): %d" % flagged.sum())
    ax_s.set_ylim(ylo, yhi)
    ax_s.set_ylabel("flux / fobs_norm")
    ax_s.legend(loc="lower right", fontsize=8, ncol=5, framealpha=0.9)
    plt.setp(ax_s.get_xticklabels(), visible=False)
    v = res.values
    text = ("chi2/Nl_eff = %s   adev = %s %%   sum-of-x = %s %%\n"
            "AV = %s   v0 = %s km/s   vd = %s km/s   Nl_eff = %s   <log age>_L = %.2f"
            % (_fmt(v.get("chi2/Nl_eff"), "%.3f"), _fmt(v.get("adev"), "%.2f"),
               _fmt(v.get("sum-of-x"), "%.1f"), _fmt(v.get("AV_min"), "%.3f"),
               _fmt(v.get("v0_min"), "%.1f"), _fmt(v.get("vd_min"), "%.1f"),
               v.get("Nl_eff"), res.mean_log_age("light")))
    if truth:
        text += ("\ntruth: AV = %.3f   v0 = %.1f   vd = %.1f   <log age>_L = %.2f"
                 % (truth["AV"], truth["v0_kms"], truth["vd_kms"], truth["mean_log_age_light"]))
    # The figures of the fit above the spectrum, where they hide no data.
    fig.text(0.07, 0.93, text, va="bottom", ha="left", fontsize=9)

    # Residuals of the points the fit used (and of the clipped ones).
    r = fo - fs
    _shade(ax_r, l, masked, dl, None)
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
    ax_r.set_xlabel("wavelength (A)")
    ax_r.set_xlim(l[0] - dl, l[-1] + dl)

    _fractions(ax_x, res, res.components["x_j"], "light fraction x_j (%) at l_norm", truth, "x")
    _fractions(ax_m, res, res.components["Mcor_j"], "mass fraction Mcor_j (%)", truth,
               "mass_fraction")
    ax_x.set_xlabel("log age (yr)")
    ax_m.set_xlabel("log age (yr)")

    fig.suptitle("Korvandel fit of %s  (%s)" % (v.get("arq_obs"), os.path.basename(str(res.path))),
                 fontsize=11, y=0.995)
    fig.savefig(out, dpi=100)
    plt.close(fig)
    return out


def _fmt(value, fmt):
    return fmt % value if isinstance(value, (int, float)) else str(value)


def _fractions(ax, res, values, title, truth, truth_key):
    """Stems of a fraction against log age, one colour (and a small offset) per Z."""
    c = res.components
    age, Z = np.asarray(c["age_j"], float), np.asarray(c["Z_j"], float)
    vals = np.nan_to_num(np.asarray(values, float))
    has_age = age > 0
    Zs = sorted(set(Z[has_age]))
    colours = plt.cm.viridis(np.linspace(0.0, 0.85, max(len(Zs), 1)))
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
        ax.plot(la[sel] + dx, vals[sel], "o", color=colours[k], ms=4, label="Z = %g" % z)
    if truth:
        tx, ty = [], []
        for comp in truth["components"]:
            tx.append(np.log10(comp["age_yr"]) + offset(comp["Z"]))
            ty.append(100.0 * comp[truth_key])
        ax.plot(tx, ty, "o", mfc="none", mec="k", ms=9, mew=1.2, label="truth")
    if (~has_age).any():  # e.g. a built-in power law
        ax.text(0.02, 0.95, "no age (power law): %.1f %%" % vals[~has_age].sum(),
                transform=ax.transAxes, va="top", fontsize=8)
    ax.set_title(title, fontsize=10)
    ax.set_ylim(bottom=0)
    ax.legend(fontsize=8, loc="upper left" if not (~has_age).any() else "center left")
    ax.grid(alpha=0.3)


CHAIN_LABELS = {
    "at_flux": "<log age>, light-weighted",
    "am_flux": "<log Z/0.02>, light-weighted",
    "at_mass": "<log age>, mass-weighted",
    "am_mass": "<log Z/0.02>, mass-weighted",
    "AV": "AV (mag)",
    "log_Mass": "log Mass",
    "log_Chi2": "log chi2",
}


def _chain_truth(truth):
    if not truth:
        return {}
    t = {"AV": truth["AV"], "at_flux": truth["mean_log_age_light"],
         "at_mass": truth["mean_log_age_mass"]}
    if truth.get("mean_Z_light", 0) > 0:
        t["am_flux"] = np.log10(truth["mean_Z_light"] / 0.02)
    if truth.get("mean_Z_mass", 0) > 0:
        t["am_mass"] = np.log10(truth["mean_Z_mass"] / 0.02)
    if truth.get("Mcor_tot", 0) > 0:
        t["log_Mass"] = np.log10(truth["Mcor_tot"])
    return t


def plot_chains(ch, out, truth=None):
    """The figure of a chain-sample file."""
    fig, axes = plt.subplots(2, 4, figsize=(13, 6.5))
    tv = _chain_truth(truth)
    for ax, key in zip(axes.flat, kio.CHAIN_COLUMNS[1:]):
        v = ch[key][np.isfinite(ch[key])]
        if len(v):
            ax.hist(v, bins=40, color="#4c72b0", alpha=0.85)
            ax.axvline(np.median(v), color="k", lw=1, ls="--", label="median %.3f" % np.median(v))
        if key in tv:
            ax.axvline(tv[key], color=CLIPPED_COLOUR, lw=1.5, label="truth %.3f" % tv[key])
        ax.set_title(CHAIN_LABELS[key], fontsize=10)
        ax.legend(fontsize=7, loc="upper right")
        ax.tick_params(labelsize=8)
    # Trace of log chi2 along each chain (steps in file order).
    ax = axes.flat[7]
    ic = ch["i_chain"]
    for c in np.unique(ic[np.isfinite(ic)]):
        y = ch["log_Chi2"][ic == c]
        ax.plot(np.arange(len(y)), y, lw=0.5)
    ax.set_title("log chi2 along each chain", fontsize=10)
    ax.set_xlabel("step", fontsize=8)
    ax.tick_params(labelsize=8)
    h = ch.header
    fig.suptitle("Korvandel sampling of %s: %d steps, %s chains, N_FreezeIn = %s"
                 % (h.get("arq_obs", "?").strip(), len(ch), h.get("N_chains"), h.get("N_FreezeIn")),
                 fontsize=11)
    fig.tight_layout(rect=(0, 0, 1, 0.95))
    fig.savefig(out, dpi=100)
    plt.close(fig)
    return out


def plot_file(path, out=None, truth=None):
    """Draws the figure of one output file; returns the PNG's name."""
    out = out or path + ".png"
    if kio.is_chain_file(path):
        return plot_chains(kio.read_chains(path), out, truth)
    return plot_fit(kio.read_results(path), out, truth)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("files", nargs="+", help="results or chain-sample files")
    p.add_argument("-o", "--out", help="output PNG (one file) or directory (several)")
    p.add_argument("--truth", help="JSON file of known values to mark (the example's truth.json)")
    a = p.parse_args(argv)
    truth = _load_truth(a.truth)
    outdir = None
    if a.out and (len(a.files) > 1 or os.path.isdir(a.out) or a.out.endswith("/")):
        outdir = a.out
        os.makedirs(outdir, exist_ok=True)
    for f in a.files:
        if outdir:
            out = os.path.join(outdir, os.path.basename(f) + ".png")
        else:
            out = a.out
        print("wrote", plot_file(f, out, truth))
    return 0


if __name__ == "__main__":
    sys.exit(main())
