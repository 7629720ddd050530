"""korvandel-maps: the fits of a binned cube as images on the cube's sky.

    korvandel-maps DIR -o maps.fits [--png PNGDIR] [--work WORK | --results RESULTS]

DIR is the folder `korvandel-prep cube` wrote (bins.fits, cube.json). The fits
are read as korvandel-catalog reads them: from the batch work folder of the
grid (default: GRID.batch, when it is there), else from the results folder
of the grid; a run is matched to its bin by its spectrum's name.

maps.fits holds one image extension per quantity: V0, VD, AV, LOGT_L,
LOGT_M, LOGZ_L, LOGZ_M, CHI2 (chi2/Nl_eff), QUALITY (when the catalogue has
the column), and NAME_ERR for every quantity whose error the catalogue gives
(runs with realisations); each on the cube's celestial WCS with BUNIT, every
spaxel of a bin holding the bin's value and every spaxel in no bin, or in a
bin without a usable fit, NaN; and the BINID image. --png writes one map per
quantity (NAME.png, a colour bar, the bins' outlines) and overview.png.

Exit status: 0; 1 when no bin has a fit; 2 for a bad command line or DIR.
"""

import argparse
import json
import math
import os
import sys

from ._require import require

require("numpy", "astropy")

import numpy as np  # noqa: E402
from astropy.io import fits  # noqa: E402

from . import catalog  # noqa: E402

PROG = "korvandel-maps"
# (extension, catalogue column, BUNIT, title)
QUANTITIES = [
    ("V0", "v0", "km/s", "stellar velocity v0"),
    ("VD", "vd", "km/s", "stellar velocity dispersion vd"),
    ("AV", "AV", "mag", "extinction A_V"),
    ("LOGT_L", "logt_L", "log(yr)", "light-weighted mean log age"),
    ("LOGT_M", "logt_M", "log(yr)", "mass-weighted mean log age"),
    ("LOGZ_L", "logZ_L", "dex", "light-weighted log Z/Z_sun"),
    ("LOGZ_M", "logZ_M", "dex", "mass-weighted log Z/Z_sun"),
    ("CHI2", "chi2_Nl_eff", "", "chi2 / Nl_eff"),
    ("QUALITY", "quality", "", "quality bits"),
]
OVERVIEW = ["V0", "VD", "AV", "LOGT_L", "LOGZ_L", "CHI2"]


class MapsError(Exception):
    pass


def read_bins(d):
    path = os.path.join(d, "bins.fits")
    if not os.path.isfile(path):
        raise MapsError("%s: no bins.fits (is it a folder of korvandel-prep cube?)" % d)
    with fits.open(path) as h:
        names = {x.name.upper(): x for x in h}
        if "BINID" not in names or "BINS" not in names:
            raise MapsError("%s: no BINID image or BINS table" % path)
        binid = np.asarray(names["BINID"].data, np.int64)
        header = names["BINID"].header.copy()
        spectra = [str(s).strip() for s in names["BINS"].data["SPECTRUM"]]
    return binid, header, spectra


def fit_rows(d, args):
    """The catalogue rows of the fits of DIR's grid."""
    side = {}
    try:
        with open(os.path.join(d, "cube.json")) as fh:
            side = json.load(fh)
    except (OSError, ValueError):
        pass
    grid = side.get("grid") or {}
    place = args.work or args.results
    if place is None and grid.get("file") and os.path.isfile(
            os.path.join(grid["file"] + ".batch", "batch.json")):
        place = grid["file"] + ".batch"
    if place is None:
        place = grid.get("results")
    if place is None or not os.path.isdir(place):
        raise MapsError("no results: give the batch work folder with --work or the results "
                        "folder with --results")
    bins = catalog.age_bin_columns([0.5, 3.0])
    notes = []
    if os.path.isfile(os.path.join(place, "batch.json")):
        rows = catalog.batch_rows(place, bins, notes)
    else:
        rows = catalog.gather([place], bins, notes)
    return rows, place


def bin_of_rows(rows, spectra):
    """Bin index of every row (None when it is no bin's run, or its fit is
    not usable)."""
    by_stem = {os.path.splitext(s)[0]: k for k, s in enumerate(spectra)}
    out = []
    for r in rows:
        if r.get("status", "done") != "done":
            # degenerate: a complete results file whose numbers are the
            # starting values; unreadable, aborted, failed, missing: no fit.
            out.append(None)
            continue
        k = None
        f = r.get("file")
        if f:
            k = by_stem.get(os.path.splitext(os.path.basename(f))[0])
        if k is None and r.get("arq_obs"):
            k = by_stem.get(os.path.splitext(os.path.basename(str(r["arq_obs"])))[0])
        out.append(k)
    return out


def values_per_bin(rows, which, nbin, column):
    v = np.full(nbin, np.nan)
    for r, k in zip(rows, which):
        if k is None:
            continue
        x = r.get(column)
        if isinstance(x, (int, float)) and x is not None and math.isfinite(float(x)):
            v[k] = float(x)
    return v


def make_maps(binid, header, rows, which):
    """[(extension, BUNIT, title, image)] for every quantity the rows give."""
    nbin = int(binid.max()) + 1 if binid.size and binid.max() >= 0 else 0
    inside = binid >= 0
    maps = []
    for ext, col, unit, title in QUANTITIES:
        for suffix, what in (("", title), ("_err", "error of the " + title)):
            c = col + suffix
            if not any(c in r for r in rows):
                continue
            if suffix and col == "chi2_Nl_eff":
                continue
            v = values_per_bin(rows, which, nbin, c)
            img = np.full(binid.shape, np.nan, np.float32)
            img[inside] = v[binid[inside]]
            maps.append((ext + suffix.upper(), unit, what, img))
    return maps


def write_fits(path, maps, binid, header, source):
    prim = fits.PrimaryHDU()
    prim.header["ORIGIN"] = "korvandel-maps"
    prim.header.add_comment("fits of the Voronoi bins of %s" % os.path.basename(source)[:60])
    hdus = [prim]
    for ext, unit, what, img in maps:
        h = fits.ImageHDU(img, header=header.copy(), name=ext)
        for key in ("BUNIT", "COMMENT"):
            if key in h.header:
                del h.header[key]
        h.header["BUNIT"] = unit
        h.header["BTYPE"] = what[:68]
        hdus.append(h)
    b = fits.ImageHDU(binid.astype(np.int32), header=header.copy(), name="BINID")
    hdus.append(b)
    tmp = path + ".tmp"
    fits.HDUList(hdus).writeto(tmp, overwrite=True)
    os.replace(tmp, path)


def outline_segments(binid):
    """Segments along the pixel edges between different bins (and around
    the binned area), in pixel coordinates."""
    segs = []
    pad = np.pad(binid, 1, constant_values=-1)
    # Vertical edges: between columns j-1 and j.
    dv = pad[1:-1, 1:] != pad[1:-1, :-1]
    both = (pad[1:-1, 1:] >= 0) | (pad[1:-1, :-1] >= 0)
    for i, j in zip(*np.nonzero(dv & both)):
        segs.append([(j - 0.5, i - 0.5), (j - 0.5, i + 0.5)])
    dh = pad[1:, 1:-1] != pad[:-1, 1:-1]
    both = (pad[1:, 1:-1] >= 0) | (pad[:-1, 1:-1] >= 0)
    for i, j in zip(*np.nonzero(dh & both)):
        segs.append([(j - 0.5, i - 0.5), (j + 0.5, i - 0.5)])
    return segs


def _panel(ax, fig, ext, unit, what, img, segs):
    from matplotlib.collections import LineCollection
    finite = img[np.isfinite(img)]
    kw = {"cmap": "viridis"}
    if len(finite):
        lo, hi = np.percentile(finite, [2, 98])
        if ext == "V0":
            m = max(abs(lo), abs(hi)) or 1.0
            kw = {"cmap": "RdBu_r", "vmin": -m, "vmax": m}
        elif hi > lo:
            kw.update(vmin=lo, vmax=hi)
    im = ax.imshow(img, origin="lower", interpolation="nearest", **kw)
    ax.add_collection(LineCollection(segs, colors="k", linewidths=0.4))
    ax.set_title("%s: %s" % (ext, what), fontsize=9)
    ax.set_xlabel("x (spaxel)")
    ax.set_ylabel("y (spaxel)")
    cb = fig.colorbar(im, ax=ax, shrink=0.85)
    cb.set_label(unit or "-")


def write_pngs(d, maps, binid):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    os.makedirs(d, exist_ok=True)
    segs = outline_segments(binid)
    for ext, unit, what, img in maps:
        fig, ax = plt.subplots(figsize=(5.5, 4.6))
        _panel(ax, fig, ext, unit, what, img, segs)
        fig.tight_layout()
        fig.savefig(os.path.join(d, ext + ".png"), dpi=110)
        plt.close(fig)
    shown = [m for e in OVERVIEW for m in maps if m[0] == e]
    if shown:
        cols = 3
        rows = (len(shown) + cols - 1) // cols
        fig, axes = plt.subplots(rows, cols, figsize=(4.6 * cols, 3.9 * rows), squeeze=False)
        for ax, m in zip(axes.ravel(), shown):
            _panel(ax, fig, *m, segs)
        for ax in axes.ravel()[len(shown):]:
            ax.axis("off")
        fig.tight_layout()
        fig.savefig(os.path.join(d, "overview.png"), dpi=100)
        plt.close(fig)


def main(argv=None):
    ap = argparse.ArgumentParser(prog=PROG, description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("dir", metavar="DIR", help="the folder of korvandel-prep cube")
    ap.add_argument("-o", "--output", required=True, help="maps.fits")
    ap.add_argument("--png", metavar="PNGDIR", help="write PNG maps into PNGDIR")
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--work", help="the batch work folder (default: GRID.batch)")
    g.add_argument("--results", help="the results folder (default: the grid's)")
    args = ap.parse_args(sys.argv[1:] if argv is None else argv)
    try:
        binid, header, spectra = read_bins(args.dir)
        rows, place = fit_rows(args.dir, args)
    except (MapsError, OSError, ValueError, KeyError, catalog.NotResults) as e:
        sys.stderr.write("%s: %s\n" % (PROG, e))
        return 2
    which = bin_of_rows(rows, spectra)
    maps = make_maps(binid, header, rows, which)
    v0 = next((m[3] for m in maps if m[0] == "V0"), None)
    fitted = 0 if v0 is None else len(np.unique(binid[np.isfinite(v0)]))
    write_fits(args.output, maps, binid, header, args.dir)
    if args.png:
        write_pngs(args.png, maps, binid)
    nbin = int(binid.max()) + 1 if binid.max() >= 0 else 0
    print("%s: %d maps of %d bins (%d with a fit, from %s) in %s" % (
        PROG, len(maps), nbin, fitted, place, args.output))
    return 0 if fitted else 1


if __name__ == "__main__":
    sys.exit(main())
