"""korvandel-report: a quality report of a survey run, as static HTML.

    korvandel-report WORK_OR_DIR... -o report/ [--all] [--sample N] [--jobs N]
                     [--age-bins 0.5,3] [--z-sun Z] [--log-lines N]
                     [--ignore-bits NAME,...]

Reads the work folders of korvandel-batch, folders of results files and
results files as korvandel-catalog does (one row per run) and writes into
the report folder:

    index.html       the summary (counts by status and by quality bit, run
                     time per spectrum, configuration and base files with
                     their checksums, the program's version), the runs that
                     went wrong first (failed, aborted, not finished,
                     degenerate, flagged) with the last lines of their logs,
                     the table of every run (sortable, filterable, paged), and
                     the survey plots
    report.js, report.css, data.js
                     the page's own script and style and the table's data: the
                     page opens from the file system, with no server and no
                     network
    runs/            a page and a figure (PNG) per run drawn: every flagged or
                     degenerate run and a sample of the others (--sample), or
                     every run with --all
    survey/          the survey plots, each PNG with its data in a CSV beside it
    state.json       what each figure was drawn from: a rerun draws only the
                     figures of new or changed results files
    rows.json.gz     the catalogue rows of the results files read: a rerun
                     reads only the new or changed files

Figures are drawn in parallel over --jobs processes (default: every core).
Exit status: 0 when the report is written; 2 for a bad command line or an
input that cannot be read.
"""

import argparse
import contextlib
import csv
import gzip
import hashlib
import html
import json
import math
import os
import shutil
import subprocess
import sys
import time

from ._require import require

require("numpy", "matplotlib")

import numpy as np  # noqa: E402

from . import catalog, outputs  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ASSETS = os.path.join(HERE, "report_assets")

# How a run went, most serious first: the order of the list of problems and
# the table's first order.
RANKS = ["failed", "aborted", "unreadable", "missing", "placeholder", "degenerate",
         "flagged", "ok"]
PROBLEMS = set(RANKS[:-1])
STATE_FORMAT = 1

# Zoom windows of the per-run figure, rest-frame Angstrom (air), with the
# lines marked: Ca II K 3933.66, H 3968.47; Mg b 5167.32, 5172.68, 5183.60;
# Na D2 5889.95, D1 5895.92.
ZOOMS = (("Ca II H+K", 3900.0, 4000.0, (3933.66, 3968.47)),
         ("Mg b", 5140.0, 5210.0, (5167.32, 5172.68, 5183.60)),
         ("Na D", 5870.0, 5915.0, (5889.95, 5895.92)))


# ---------------------------------------------------------------- the rows

def _quality_bits():
    """(bit, name, meaning) of the catalogue's quality column, when the
    package describes it."""
    try:
        from . import quality
        return list(quality.BITS)
    except (ImportError, AttributeError):
        return None


def _finite(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def unusable(row, status="done"):
    """Why a run's fit cannot be used (None when it can, or when the run's
    status is not `status`): the figures a fit with no point or a broken
    chi2 leaves in the row."""
    if row.get("status") != status:
        return None
    n = row.get("Nl_eff")
    if not _finite(n) or n <= 0:
        return "Nl_eff = %s: no point was fitted" % n
    for key in ("chi2_Nl_eff", "adev"):
        if not _finite(row.get(key)):
            return "%s is not finite" % key
    return None


# Without a quality column, the warning flags of the results file, by the
# names of the quality bits they become.
FLAG_NAMES = ("clip_bug", "rc_crash", "burn_in")


def warning_names(row, bits):
    """The names of the quality bits (or, without a quality column, of the
    results file's warning flags) that a row has."""
    q = row.get("quality")
    if _finite(q) and q:
        q = int(q)
        named = {b: n for b, n, _ in bits or []}
        return [named.get(b, "bit %d" % b) for b in range(64) if q >> b & 1]
    if "quality" in row:
        return []
    out = []
    if row.get("i_CLIP_BUG_FLAG") == 1:
        out.append("clip_bug")
    if row.get("i_RC_CRASH_FLAG") == 1:
        out.append("rc_crash")
    if row.get("status") == "done" and row.get("IsBurnInOver") == 0:
        out.append("burn_in")
    return out


def classify(row, bits, ignore=()):
    """The row's place in the report (one of RANKS) and its note; the bits
    named in `ignore` are counted in the summary but flag no run."""
    status = row.get("status")
    if status == "degenerate":
        return "degenerate", (row.get("_reason") or unusable(row, "degenerate")
                              or "the fit cannot be used")
    if status != "done":
        return (status if status in RANKS else "failed"), row.get("_reason") or ""
    why = unusable(row)
    if why:
        return "degenerate", why
    flags = [f for f in warning_names(row, bits) if f not in ignore]
    if flags:
        return "flagged", ", ".join(flags)
    return "ok", ""


def log_of(work, meta, run):
    """The log file of run `run` of a work folder (korvandel-batch's names)."""
    width = max(6, len(str(meta["runs"])))
    return os.path.join(work, "logs", "%03d" % ((run - 1) // 1000), "run%0*d.log" % (width, run))


def tail(path, count, limit=65536):
    """The last `count` non-empty lines of a text file ([] when it is absent)."""
    try:
        with open(path, "rb") as fh:
            fh.seek(0, 2)
            size = fh.tell()
            fh.seek(max(0, size - limit))
            text = fh.read().decode("latin-1")
    except OSError:
        return []
    return [s.rstrip() for s in text.splitlines() if s.strip()][-count:]


class Source:
    """One input of the report: a work folder, a folder or a file."""

    def __init__(self, path):
        self.path = path
        self.meta = None
        self.journal = {}
        if os.path.isdir(path) and os.path.exists(os.path.join(path, "batch.json")):
            with open(os.path.join(path, "batch.json")) as fh:
                self.meta = json.load(fh)
            self.journal = catalog.journal_ends(path)
        base = path if os.path.isdir(path) else os.path.dirname(path) or "."
        # Where the input names of the runs are relative to.
        self.cwd = self.meta["cwd"] if self.meta else base
        # The folder of the base's component files: the grid's base_dir.
        self.base_dir = None
        if self.meta:
            try:
                from .grid import Grid
                self.base_dir = os.path.join(self.cwd, Grid.read(self.meta["grid"]).base_dir)
            except (OSError, ValueError, KeyError):
                pass


def _assign_quality(rows):
    """The catalogue's quality column, with its default thresholds, when the
    package computes one."""
    try:
        from . import quality
        assign = quality.assign
    except (ImportError, AttributeError):
        return
    if not any("quality" in r for r in rows):
        assign(rows)


def _reasons(rows, notes):
    """The reason the catalogue's notes give for a row's status
    ("FILE: degenerate: WHY", "FILE: unreadable: WHY"), as row["_reason"]."""
    why = {}
    for n in notes:
        for status in ("degenerate", "unreadable"):
            f, sep, rest = n.partition(": %s: " % status)
            if sep:
                why[(f, status)] = rest
    for r in rows:
        k = (r.get("file"), r.get("status"))
        if k in why:
            r["_reason"] = why[k]


def gather(paths, bins, log_lines, ignore=()):
    """The catalogue rows of every input, each with the report's own keys:
    _rank, _note, _log, _err (the .err file), _message, _seconds, _source."""
    notes, rows, sources = [], [], []
    bits = _quality_bits()
    per_source = []
    for p in paths:
        sources.append(Source(p))
        seen = len(notes)
        part = catalog.gather([p], bins, notes)
        _reasons(part, notes[seen:])
        per_source.append(part)
    _assign_quality([r for part in per_source for r in part])
    for k, (p, src, part) in enumerate(zip(paths, sources, per_source)):
        for row in part:
            row["_source"] = k
            rank, note = classify(row, bits, ignore)
            row["_rank"], row["_note"] = rank, note
            run = row.get("run")
            if src.meta and isinstance(run, int):
                row["_log"] = log_of(p, src.meta, run)
                err = row["_log"][:-4] + ".err"
                row["_errlog"] = err if os.path.exists(err) else None
                e = src.journal.get(run, {})
                if e.get("state") in ("done", "aborted") and _finite(e.get("seconds")):
                    row["_seconds"] = float(e["seconds"])
                if rank in PROBLEMS and rank not in ("degenerate", "flagged"):
                    msg = [str(s) for s in e.get("message", [])]
                    msg = msg or tail(row["_log"], log_lines)
                    row["_message"] = ([note] if note else []) + msg
            if "_message" not in row and note:
                row["_message"] = [note]
            rows.append(row)
    return rows, sources, notes, bits


class RowCache:
    """The catalogue rows of the results files read by the last report
    (rows.json.gz in the report's folder), each with the size and time of
    its file: a rerun on a grown survey reads only the new and changed
    files. While active(), catalog.file_row goes through the cache; every
    row, read or cached, is the JSON form of the catalogue's row, so that
    the two are the same."""

    NAME = "rows.json.gz"

    def __init__(self, out):
        self.path = os.path.join(out, self.NAME)
        self.old, self.new, self.read, self.kept = {}, {}, 0, 0
        try:
            with gzip.open(self.path, "rt") as fh:
                data = json.load(fh)
            if data.get("format") == STATE_FORMAT:
                self.old = data["rows"]
        except (OSError, ValueError, KeyError, EOFError):
            pass

    def _row(self, original, path, bins, notes, *args, **kw):
        try:
            st = os.stat(path)
            key = json.dumps([os.path.abspath(path), bins, args, kw], sort_keys=True)
            sig = [st.st_size, st.st_mtime_ns]
        except (OSError, TypeError):
            return original(path, bins, notes, *args, **kw)
        hit = self.old.get(key) or self.new.get(key)
        if hit and hit["sig"] == sig:
            self.new[key] = hit
            self.kept += 1
            notes.extend(hit["notes"])
            return json.loads(hit["row"])
        self.read += 1
        seen = len(notes)
        row = original(path, bins, notes, *args, **kw)
        try:
            text = json.dumps(row)
        except (TypeError, ValueError):
            return row
        self.new[key] = {"sig": sig, "row": text, "notes": notes[seen:]}
        return json.loads(text)

    @contextlib.contextmanager
    def active(self):
        original = catalog.file_row
        catalog.file_row = lambda *a, **kw: self._row(original, *a, **kw)
        try:
            yield self
        finally:
            catalog.file_row = original

    def save(self):
        tmp = self.path + ".tmp"
        with gzip.open(tmp, "wt", compresslevel=3) as fh:
            json.dump({"format": STATE_FORMAT, "rows": self.new}, fh, separators=(",", ":"))
        os.replace(tmp, self.path)


# ---------------------------------------------------------------- summary

def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as fh:
        for block in iter(lambda: fh.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def input_files(rows, sources, key):
    """(name as given, path found or None, checksum, number of runs, source)
    of the configuration or base files the runs name."""
    count = {}
    for r in rows:
        name = r.get(key)
        if name:
            k = (r["_source"], name)
            count[k] = count.get(k, 0) + 1
    out, seen = [], {}
    for (s, name), n in sorted(count.items(), key=lambda kv: (kv[0][1], kv[0][0])):
        path = os.path.join(sources[s].cwd, name)
        path = path if os.path.isfile(path) else None
        digest = seen.get(path) if path else None
        if path and digest is None:
            try:
                digest = seen[path] = sha256(path)
            except OSError:
                path = None
        out.append((name, path, digest, n, s))
    return out


def components_digest(list_path, base_dir):
    """A SHA-256 of the base's spectra: over the name and the SHA-256 of each
    component file of the base list, in the list's order; (digest, number of
    files), or (None, why) when a file cannot be read."""
    from .base import read_base_list
    try:
        comps = read_base_list(list_path)
        h = hashlib.sha256()
        for c in comps:
            h.update(c.file.encode() + b"\0" + sha256(os.path.join(base_dir, c.file)).encode()
                     + b"\n")
    except (OSError, ValueError) as e:
        return None, str(e)
    return h.hexdigest(), len(comps)


def program_versions(sources):
    """The version line of each program the work folders ran."""
    found = {}
    for src in sources:
        prog = (src.meta or {}).get("program")
        if not prog or prog in found:
            continue
        try:
            p = subprocess.run([prog, "--version"], capture_output=True, text=True, timeout=30,
                               stdin=subprocess.DEVNULL)
            found[prog] = (p.stdout.strip().splitlines() or ["?"])[0]
        except (OSError, subprocess.SubprocessError):
            found[prog] = "(cannot run it now)"
    return found


def run_times(rows):
    t = np.array([r["_seconds"] for r in rows if "_seconds" in r], dtype=float)
    if not len(t):
        return None
    return {"n": len(t), "median": float(np.median(t)), "mean": float(t.mean()),
            "max": float(t.max()), "total": float(t.sum())}


# ---------------------------------------------------------------- figures

def _stem(row):
    """A name for a run's page and figure, the same on every rerun."""
    f = os.path.abspath(row["file"])
    base = os.path.basename(f)
    base = "".join(c if c.isalnum() or c in "-_." else "_" for c in base)[:60]
    tag = "run%06d-" % row["run"] if isinstance(row.get("run"), int) else ""
    return "%s%s-%s" % (tag, base, hashlib.sha1(f.encode()).hexdigest()[:8])


def _signature(path):
    st = os.stat(path)
    return [os.path.abspath(path), st.st_size, st.st_mtime_ns]


def run_figure(res, z_sun):
    """The figure of one run: observed and synthetic spectra, residuals in
    units of the error with the masked and clipped points marked, zooms on
    Ca II H+K, Mg b and Na D, the light and mass fractions on the
    age-metallicity plane."""
    from matplotlib.figure import Figure
    from . import plot
    sp = res.spectrum
    l, fo, fs, w = sp["l_obs"], sp["f_obs"], sp["f_syn"], sp["wei"]
    if len(l) == 0:
        raise ValueError("the results file holds no spectrum point")
    dl = float(np.median(np.diff(l))) if len(l) > 1 else 1.0
    fig = Figure(figsize=(12, 10.5))
    gs = fig.add_gridspec(4, 6, height_ratios=[2.4, 1.3, 1.9, 2.6], hspace=0.42, wspace=0.9,
                          left=0.07, right=0.97, top=0.95, bottom=0.06)
    ax_s = fig.add_subplot(gs[0, :])
    plot._spectrum_panel(ax_s, l, fo, fs, w, dl)
    ax_s.set_ylabel("flux / fobs_norm")
    ax_s.set_xlim(l[0] - dl, l[-1] + dl)
    _error_residuals(fig.add_subplot(gs[1, :], sharex=ax_s), l, fo, fs, w, dl, plot)
    v0 = res.values.get("v0_min")
    shift = 1.0 + (v0 if _finite(v0) else 0.0) / plot.C_KMS
    for k, (name, lo, hi, lines) in enumerate(ZOOMS):
        ax = fig.add_subplot(gs[2, 2 * k:2 * k + 2])
        sel = (l >= lo * shift) & (l <= hi * shift)
        ax.set_title(name, fontsize=10)
        ax.tick_params(labelsize=8)
        if sel.sum() < 2:
            ax.text(0.5, 0.5, "outside the fitted range", ha="center", va="center",
                    transform=ax.transAxes, fontsize=9, color="0.4")
            ax.set_xticks([])
            ax.set_yticks([])
            continue
        plot._spectrum_panel(ax, l[sel], fo[sel], fs[sel], w[sel], dl, legend=False)
        for x in lines:
            ax.axvline(x * shift, color="0.4", lw=0.8, ls=":")
        ax.set_xlim(lo * shift, hi * shift)
    c = res.components
    plot._age_z_map(fig, fig.add_subplot(gs[3, 0:3]), c, c["x_j"], "light fractions x_j", [],
                    "x", z_sun)
    plot._age_z_map(fig, fig.add_subplot(gs[3, 3:6]), c, c["Mcor_j"], "mass fractions Mcor_j",
                    [], "mass_fraction", z_sun)
    fig.suptitle("%s  (%s)" % (res.values.get("arq_obs"), os.path.basename(str(res.path))),
                 fontsize=11)
    return fig


def _error_residuals(ax, l, fo, fs, w, dl, plot):
    """(obs - model) / error: the used points (weight 1/error), the clipped
    ones (weight -1, their error taken from the used neighbours') as
    crosses, the masked ranges shaded."""
    used, masked, clipped = w > 0, w == 0, w == -1
    plot._shade(ax, l, masked, dl, "masked")
    r = fo - fs
    for y, ls in ((0.0, "-"), (-3.0, ":"), (3.0, ":")):
        ax.axhline(y, color=plot.MODEL_COLOUR if y == 0 else "0.5", lw=0.8, ls=ls)
    if used.any():
        rn = r[used] * w[used]
        ax.plot(l[used], np.clip(rn, -9.5, 9.5), ".", color="k", ms=1.5, label="used")
        ax.text(0.005, 0.93, "rms %.2f" % float(np.sqrt(np.mean(rn ** 2))), fontsize=8,
                transform=ax.transAxes, va="top")
        if clipped.any():
            wc = np.interp(l[clipped], l[used], w[used])
            ax.plot(l[clipped], np.clip(r[clipped] * wc, -9.5, 9.5), "x",
                    color=plot.CLIPPED_COLOUR, ms=4, label="clipped: %d" % clipped.sum())
    ax.set_ylim(-10, 10)
    ax.set_ylabel("(obs - model) / err")
    ax.set_xlabel("wavelength (A)")
    ax.legend(loc="lower right", fontsize=7, ncol=3, framealpha=0.9)


def draw_run(job):
    """Draws one run's figure (in a worker): (png, None) or (png, error)."""
    path, png, z_sun = job
    try:
        fig = run_figure(outputs.read_results(path), z_sun)
        tmp = png + ".tmp.png"
        fig.savefig(tmp, dpi=72)
        os.replace(tmp, png)
        return png, None
    except Exception as e:  # a figure that cannot be drawn is noted on its page
        return png, "%s: %s" % (type(e).__name__, e)


def draw_all(jobs, n_jobs):
    if not jobs:
        return []
    if n_jobs <= 1 or len(jobs) == 1:
        return [draw_run(j) for j in jobs]
    import multiprocessing
    ctx = multiprocessing.get_context("fork" if sys.platform.startswith("linux") else None)
    with ctx.Pool(min(n_jobs, len(jobs))) as pool:
        return pool.map(draw_run, jobs, chunksize=max(1, len(jobs) // (8 * n_jobs)))


# ---------------------------------------------------------------- survey plots

def _column(rows, key):
    return np.array([r.get(key) if _finite(r.get(key)) else math.nan for r in rows], float)


def survey_plots(rows, folder):
    """The survey plots of the usable runs, each PNG with a CSV of its data;
    returns [(png, csv, title)]."""
    from matplotlib.figure import Figure
    os.makedirs(folder, exist_ok=True)
    good = [r for r in rows if r["_rank"] in ("ok", "flagged")]
    out = []

    def save(fig, name, title, header, data):
        fig.savefig(os.path.join(folder, name + ".png"), dpi=80)
        with open(os.path.join(folder, name + ".csv"), "w", newline="") as fh:
            fh.write("# %s: %d usable runs\n" % (title, len(good)))
            w = csv.writer(fh, lineterminator="\n")
            w.writerow(header)
            for rec in data:
                w.writerow(["" if isinstance(v, float) and math.isnan(v) else v for v in rec])
        out.append((name + ".png", name + ".csv", title))

    def figure():
        fig = Figure(figsize=(6, 4.2))
        return fig, fig.add_axes([0.13, 0.13, 0.8, 0.78])

    runs = [r.get("run", "") for r in good]
    files = [r.get("file", "") for r in good]
    sn, vd, v0 = _column(good, "SN_SNwindow"), _column(good, "vd"), _column(good, "v0")
    chi, age, av = _column(good, "chi2_Nl_eff"), _column(good, "logt_L"), _column(good, "AV")

    fig, ax = figure()
    ax.plot(sn, vd, ".", ms=3, color="k")
    ax.set_xlabel("S/N in the S/N window")
    ax.set_ylabel("vd (km/s)")
    ax.set_title("vd against S/N", fontsize=10)
    ax.grid(alpha=0.3)
    save(fig, "vd_vs_sn", "vd against S/N", ["run", "file", "SN_SNwindow", "vd"],
         zip(runs, files, sn, vd))

    for key, vals, label in (("chi2_Nl_eff", chi, "chi2 / Nl_eff"), ("v0", v0, "v0 (km/s)"),
                             ("vd", vd, "vd (km/s)")):
        fig, ax = figure()
        ok = vals[np.isfinite(vals)]
        counts, edges = np.histogram(ok, bins=min(50, max(5, int(np.sqrt(len(ok)) + 1))))\
            if len(ok) else (np.zeros(0, int), np.zeros(1))
        if len(ok):
            ax.stairs(counts, edges, fill=True, color="#4c72b0", alpha=0.85)
        ax.set_xlabel(label)
        ax.set_ylabel("runs")
        ax.set_title("distribution of %s" % label, fontsize=10)
        ax.grid(alpha=0.3)
        save(fig, key + "_hist", "distribution of %s" % label, ["lower", "upper", "runs"],
             zip(edges[:-1], edges[1:], counts))

    fig, ax = figure()
    sc = ax.scatter(vd, age, c=av, s=8, cmap="viridis")
    if np.isfinite(av).any():
        fig.colorbar(sc, ax=ax, pad=0.02).set_label("AV (mag)")
    ax.set_xlabel("vd (km/s)")
    ax.set_ylabel("light-weighted log age (yr)")
    ax.set_title("age against vd, coloured by AV", fontsize=10)
    ax.grid(alpha=0.3)
    save(fig, "age_vs_vd", "age against vd, coloured by AV", ["run", "file", "vd", "logt_L", "AV"],
         zip(runs, files, vd, age, av))
    return out


# ---------------------------------------------------------------- the pages

def _e(v):
    return html.escape(str(v), quote=True)


def _link(target, here):
    """A relative link from folder `here` to a file (as a URL path)."""
    from urllib.parse import quote
    return quote(os.path.relpath(os.path.abspath(target), os.path.abspath(here)).replace(os.sep, "/"))


def _shown(path):
    """A file's name as the pages show it: relative to the folder the report
    is made in when the file is below it, else absolute."""
    rel = os.path.relpath(os.path.abspath(path))
    return rel if not rel.startswith(os.pardir) else os.path.abspath(path)


def _num(v):
    """A value as the table shows and sorts it: None for no value."""
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, int):
        return v
    if isinstance(v, float):
        return float("%.6g" % v) if math.isfinite(v) else None
    return v


def table_columns(rows, columns):
    """The catalogue's columns that the rows have, each followed by its
    error columns (NAME_err, _p16, _p50, _p84) when the catalogue gives them."""
    have = set()
    for r in rows:
        have.update(k for k in r if not k.startswith("_"))
    known = [c for c in columns if c[0] in have]
    names = {c[0] for c in known}
    extra = sorted(have - names)
    out = []
    for c in known:
        out.append(c)
        for suffix in ("_err", "_p16", "_p50", "_p84"):
            if c[0] + suffix in extra:
                out.append((c[0] + suffix, c[1], "real", "%s of %s" % (suffix[1:], c[0])))
                extra.remove(c[0] + suffix)
    for name in extra:
        kinds = {type(r[name]) for r in rows if name in r and r[name] is not None}
        kind = "text" if str in kinds else ("int" if kinds <= {int} else "real")
        out.append((name, "", kind, name))
    return out


def encode_text(values):
    """A text column as data.js holds it: the distinct values and a code per
    row when they are few (states, configurations), else each value cut at
    its last "/" into a folder (coded) and a name; the page rebuilds the texts."""
    distinct = {}
    for v in values:
        distinct.setdefault(v, len(distinct))
    if len(distinct) <= max(16, len(values) // 4):
        return {"dict": list(distinct), "codes": [distinct[v] for v in values]}
    dirs, code, names = {}, [], []
    for v in values:
        if v is None:
            code.append(-1)
            names.append("")
            continue
        k = v.rfind("/") + 1
        code.append(dirs.setdefault(v[:k], len(dirs)))
        names.append(v[k:])
    return {"dirs": list(dirs), "dir": code, "names": names}


def write_data(path, rows, columns, out):
    """data.js: the table's columns, one array of values each, and the links
    of the rows, as one script that the page loads from the file system
    (JSON text parsed by JSON.parse: much quicker than a literal of the
    same size)."""
    cols = [{"name": n, "unit": u, "kind": k, "meaning": m} for n, u, k, m in columns]
    cols.insert(1, {"name": "state", "unit": "", "kind": "text",
                    "meaning": "how the run went: " + ", ".join(RANKS)})
    cols.append({"name": "note", "unit": "", "kind": "text",
                 "meaning": "why the run is a problem (flags, reason)"})
    for c in cols:
        n = c["name"]
        if n == "state":
            vals = [r["_rank"] for r in rows]
        elif n == "note":
            vals = [r["_note"] for r in rows]
        else:
            vals = [_num(r.get(n)) for r in rows]
        if c["kind"] == "text":
            c.update(encode_text([None if v is None else str(v) for v in vals]))
        else:
            c["values"] = vals
    links = {"page": encode_text([r.get("_page") for r in rows]),
             "res": encode_text([_link(r["file"], out) if r.get("file") else None for r in rows]),
             "log": encode_text([_link(r["_log"], out) if r.get("_log") else None for r in rows]),
             "rank": [RANKS.index(r["_rank"]) for r in rows]}
    text = json.dumps({"n": len(rows), "columns": cols, "links": links}, separators=(",", ":"),
                      allow_nan=False, ensure_ascii=True)
    with open(path + ".tmp", "w") as fh:
        fh.write("window.KORVANDEL_REPORT = JSON.parse('")
        fh.write(text.replace("\\", "\\\\").replace("'", "\\'"))
        fh.write("');\n")
    os.replace(path + ".tmp", path)


PAGE_HEAD = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>%s</title>
<link rel="stylesheet" href="%sreport.css">
</head><body>
"""


def _value_table(row, columns):
    """The values of a run with their errors and percentiles, when given."""
    lines = ["<table class='values'><thead><tr><th>quantity</th><th>value</th><th>error</th>"
             "<th>p16</th><th>p50</th><th>p84</th><th>unit</th><th>meaning</th></tr></thead>"
             "<tbody>"]
    for name, unit, kind, meaning in columns:
        if kind == "text" or name.endswith(("_err", "_p16", "_p50", "_p84")) or name not in row:
            continue
        cells = [row.get(name)] + [row.get(name + s) for s in ("_err", "_p16", "_p50", "_p84")]
        txt = ["" if v is None else ("%.6g" % v if isinstance(v, float) else str(v))
               for v in cells]
        lines.append("<tr><td>%s</td>%s<td>%s</td><td>%s</td></tr>"
                     % (_e(name), "".join("<td class='n'>%s</td>" % _e(t) for t in txt),
                        _e(unit), _e(meaning)))
    lines.append("</tbody></table>")
    return "\n".join(lines)


def write_run_page(row, columns, runs_dir, error):
    stem = _stem(row)
    page = os.path.join(runs_dir, stem + ".html")
    title = "%s: %s" % (row.get("arq_obs") or os.path.basename(row["file"]), row["_rank"])
    parts = [PAGE_HEAD % (_e(title), "../"),
             "<p><a href='../index.html'>&larr; the report</a></p>",
             "<h1>%s</h1>" % _e(title),
             "<p>status <b>%s</b>%s; results file <a href='%s'>%s</a>%s</p>"
             % (_e(row.get("status")), (" (%s)" % _e(row["_note"])) if row["_note"] else "",
                _link(row["file"], runs_dir), _e(_shown(row["file"])),
                ("; <a href='%s'>log</a>" % _link(row["_log"], runs_dir))
                if row.get("_log") else "")]
    if error:
        parts.append("<p class='bad'>The figure could not be drawn: %s</p>" % _e(error))
    else:
        parts.append("<p><img class='fig' src='%s.png' alt='fit of the run'></p>" % _e(stem))
    parts.append(_value_table(row, columns))
    parts.append("</body></html>\n")
    with open(page, "w") as fh:
        fh.write("\n".join(parts))
    return "runs/%s.html" % stem


def _counts(rows, key):
    c = {}
    for r in rows:
        c[r[key]] = c.get(r[key], 0) + 1
    return c


def summary_html(rows, sources, bits, out):
    parts = ["<section id='summary'><h2>Summary</h2>"]
    status, ranks = _counts(rows, "status"), _counts(rows, "_rank")
    parts.append("<div class='cards'>")
    parts.append("<table class='counts' id='by-status'><caption>runs by status</caption>"
                 + "".join("<tr><td>%s</td><td class='n'>%d</td></tr>" % (_e(k), v)
                           for k, v in sorted(status.items()))
                 + "<tr class='total'><td>all</td><td class='n'>%d</td></tr></table>" % len(rows))
    parts.append("<table class='counts' id='by-state'><caption>runs by state</caption>"
                 + "".join("<tr class='%s'><td>%s</td><td class='n'>%d</td></tr>"
                           % (k, k, ranks[k]) for k in RANKS if k in ranks) + "</table>")
    if any("quality" in r for r in rows):
        qs = [int(r["quality"]) for r in rows if _finite(r.get("quality"))]
        described = bits or []
        used = sorted({b for q in qs for b in range(64) if q >> b & 1} | {b for b, _, _ in described})
        named = {b: (n, m) for b, n, m in described}
        parts.append("<table class='counts' id='by-quality'><caption>runs by quality bit"
                     "</caption>" + "".join(
                         "<tr><td>%d</td><td title='%s'>%s</td><td class='n'>%d</td></tr>"
                         % (b, _e(named.get(b, ("", ""))[1]), _e(named.get(b, ("bit %d" % b,))[0]),
                            sum(1 for q in qs if q >> b & 1)) for b in used)
                     + "<tr class='total'><td></td><td>quality 0</td><td class='n'>%d</td></tr>"
                     "</table>" % sum(1 for q in qs if q == 0))
    else:
        flags = dict.fromkeys(FLAG_NAMES, 0)
        for r in rows:
            for f in warning_names(r, None):
                flags[f] += 1
        parts.append("<table class='counts' id='by-quality'><caption>runs by warning flag"
                     " (no quality column)</caption>" + "".join(
                         "<tr><td>%s</td><td class='n'>%d</td></tr>" % (_e(k), v)
                         for k, v in sorted(flags.items())) + "</table>")
    t = run_times(rows)
    parts.append("<table class='counts' id='times'><caption>run time per spectrum</caption>")
    if t:
        parts.append("".join("<tr><td>%s</td><td class='n'>%s</td></tr>" % (k, v) for k, v in (
            ("runs timed", t["n"]), ("median", "%.3g s" % t["median"]),
            ("mean", "%.3g s" % t["mean"]), ("longest", "%.3g s" % t["max"]),
            ("sum", "%.4g s" % t["total"]))))
    else:
        parts.append("<tr><td>not known (no journal of korvandel-batch)</td></tr>")
    parts.append("</table></div>")
    for key, what in (("arq_config", "configuration"), ("arq_base", "base list")):
        files = input_files(rows, sources, key)
        base = key == "arq_base"
        parts.append("<table class='files' id='%s'><caption>%s files</caption><tr><th>name</th>"
                     "<th>file</th><th>sha256</th>%s<th>runs</th></tr>"
                     % (key, what, "<th>sha256 of its component files</th>" if base else ""))
        for name, path, digest, n, s in files:
            extra = ""
            if base:
                d, count = (components_digest(path, sources[s].base_dir)
                            if path and sources[s].base_dir else (None, "base_dir not known"))
                extra = ("<td class='mono'>%s (%d files)</td>" % (d, count) if d
                         else "<td>%s</td>" % _e(count))
            parts.append("<tr><td>%s</td><td>%s</td><td class='mono'>%s</td>%s<td class='n'>%d"
                         "</td></tr>" % (_e(name), ("<a href='%s'>%s</a>" % (_link(path, out),
                                                                             _e(_shown(path))))
                                         if path else "(not found)", _e(digest or ""), extra, n))
        parts.append("</table>")
    versions = program_versions(sources)
    from ._version import __version__ as tools_version
    parts.append("<p id='versions'>program: %s; tools: korvandel %s</p>" % (
        "; ".join("<span title='%s'>%s</span>" % (_e(p), _e(v)) for p, v in versions.items())
        or "not known",
        _e(tools_version)))
    parts.append("</section>")
    return "\n".join(parts)


def problems_html(rows, out, limit):
    bad = [r for r in rows if r["_rank"] in PROBLEMS]
    bad.sort(key=lambda r: (RANKS.index(r["_rank"]), r["_source"], r.get("run") or 0))
    parts = ["<section id='problems'><h2>Runs that went wrong (%d)</h2>" % len(bad)]
    if not bad:
        parts.append("<p>None: every run is done and unflagged.</p>")
    parts.append("<ol class='problems'>")
    for r in bad[:limit]:
        links = []
        if r.get("_page"):
            links.append("<a href='%s'>page</a>" % _e(r["_page"]))
        if r.get("_log"):
            links.append("<a href='%s'>log</a>" % _link(r["_log"], out))
        if r.get("_errlog"):
            links.append("<a href='%s'>stderr</a>" % _link(r["_errlog"], out))
        if r.get("file") and os.path.exists(r["file"]):
            links.append("<a href='%s'>results file</a>" % _link(r["file"], out))
        head = "run %s" % r["run"] if isinstance(r.get("run"), int) else ""
        parts.append("<li class='%s'><span class='state'>%s</span> %s <b>%s</b> %s %s<pre>%s</pre>"
                     "</li>" % (r["_rank"], r["_rank"], _e(head), _e(r.get("arq_obs") or ""),
                                _e(r["_note"]), " ".join(links),
                                _e("\n".join(r.get("_message") or []))))
    parts.append("</ol>")
    if len(bad) > limit:
        parts.append("<p>... and %d more: choose them in the table by state.</p>"
                     % (len(bad) - limit))
    parts.append("</section>")
    return "\n".join(parts)


def write_index(out, rows, sources, bits, plots, started):
    parts = [PAGE_HEAD % ("Korvandel report", ""),
             "<h1>Korvandel report</h1>",
             "<p class='sub'>%d runs from %s; written %s</p>" % (
                 len(rows), ", ".join(_e(_shown(s.path)) for s in sources),
                 time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(started))),
             problems_html(rows, out, 500),
             summary_html(rows, sources, bits, out),
             "<section id='runs'><h2>Every run</h2>",
             "<div class='controls'><label>filter <input id='filter' size='48' "
             "placeholder='text, or column op value: vd>100 state=flagged file~out'></label> "
             "<label>state <select id='state'><option value=''>any</option>%s</select></label> "
             "<label>rows a page <select id='pagesize'><option>25</option><option selected>100"
             "</option><option>500</option></select></label> "
             "<span id='count'></span> <span id='filter-error' class='bad'></span></div>"
             % "".join("<option>%s</option>" % k for k in RANKS),
             "<div class='pager'><button id='first'>&laquo;</button><button id='prev'>&lsaquo;"
             "</button> <span id='page'></span> <button id='next'>&rsaquo;</button><button "
             "id='last'>&raquo;</button></div>",
             "<div class='scroll'><table id='table'><thead></thead><tbody></tbody></table></div>",
             "<noscript>The table needs JavaScript; data.js holds its rows.</noscript>",
             "</section>",
             "<section id='survey'><h2>Survey plots</h2><div class='plots'>"]
    for png, csv_name, title in plots:
        parts.append("<figure><img src='survey/%s' alt='%s'><figcaption>%s (<a href='survey/%s'>"
                     "data</a>)</figcaption></figure>" % (png, _e(title), _e(title), csv_name))
    parts.append("</div></section>")
    parts.append("<script src='data.js'></script><script src='report.js'></script>")
    parts.append("</body></html>\n")
    tmp = os.path.join(out, "index.html.tmp")
    with open(tmp, "w") as fh:
        fh.write("\n".join(parts))
    os.replace(tmp, os.path.join(out, "index.html"))


# ---------------------------------------------------------------- the report

def choose_drawn(rows, sample, every):
    """The rows that get a page: the flagged and degenerate runs with a
    results file and `sample` others spread evenly over the runs."""
    drawable = [r for r in rows if r.get("status") in ("done", "degenerate")]
    if every:
        return drawable
    chosen = [r for r in drawable if r["_rank"] != "ok"]
    others = [r for r in drawable if r["_rank"] == "ok"]
    if sample > 0 and others:
        step = len(others) / min(sample, len(others))
        chosen += [others[int(k * step)] for k in range(min(sample, len(others)))]
    return chosen


def load_state(out):
    try:
        with open(os.path.join(out, "state.json")) as fh:
            st = json.load(fh)
        if st.get("format") == STATE_FORMAT:
            return st
    except (OSError, ValueError):
        pass
    return {"format": STATE_FORMAT, "figures": {}}


def build(rows, sources, bits, out, columns, sample=20, every=False, jobs=1, z_sun=None,
          log=sys.stderr):
    """Writes the report of `rows` (gather's) into folder `out`; returns
    (figures drawn, figures kept)."""
    started = time.time()
    z_sun = outputs.Z_SUN if z_sun is None else z_sun
    runs_dir = os.path.join(out, "runs")
    os.makedirs(runs_dir, exist_ok=True)
    for name in ("report.js", "report.css"):
        shutil.copyfile(os.path.join(ASSETS, name), os.path.join(out, name))
    state = load_state(out)
    figures = state["figures"]
    todo, kept, sigs = [], 0, {}
    chosen = choose_drawn(rows, sample, every)
    for r in chosen:
        stem = _stem(r)
        png = os.path.join(runs_dir, stem + ".png")
        try:
            sig = _signature(r["file"]) + [z_sun]
        except OSError:
            continue
        sigs[stem] = sig
        old = figures.get(stem)
        if old and old.get("source") == sig and (old.get("error") or os.path.exists(png)):
            kept += 1
        else:
            todo.append((r["file"], png, z_sun))
    drawn = draw_all(todo, jobs)
    for png, error in drawn:
        stem = os.path.basename(png)[:-4]
        figures[stem] = {"source": sigs[stem], "error": error}
    columns = table_columns(rows, columns)
    for r in chosen:
        stem = _stem(r)
        if stem in sigs:
            r["_page"] = write_run_page(r, columns, runs_dir, figures[stem].get("error"))
    plots = survey_plots(rows, os.path.join(out, "survey"))
    write_data(os.path.join(out, "data.js"), rows, columns, out)
    write_index(out, rows, sources, bits, plots, started)
    tmp = os.path.join(out, "state.json.tmp")
    with open(tmp, "w") as fh:
        json.dump(state, fh, indent=0)
    os.replace(tmp, os.path.join(out, "state.json"))
    return len(drawn), kept


def main(argv=None):
    ap = argparse.ArgumentParser(prog="korvandel-report", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("paths", nargs="+", metavar="WORK_OR_DIR",
                    help="work folders of korvandel-batch, folders of results files, results files")
    ap.add_argument("-o", "--output", required=True, help="the report's folder")
    ap.add_argument("--all", action="store_true", help="a page and a figure for every run")
    ap.add_argument("--sample", type=int, default=20,
                    help="pages for this many unflagged runs besides the flagged ones"
                    " (default %(default)s)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1,
                    help="processes drawing the figures (default: every core)")
    ap.add_argument("--age-bins", default="0.5,3",
                    help="edges of the catalogue's age bins in Gyr (default 0.5,3)")
    ap.add_argument("--z-sun", type=float, default=outputs.Z_SUN,
                    help="solar metallicity of the base for [M/H] (default %(default)s)")
    ap.add_argument("--log-lines", type=int, default=8,
                    help="last lines of a log shown for a failed run (default %(default)s)")
    ap.add_argument("--ignore-bits", default="", metavar="NAME,...",
                    help="quality bits (by name: burn_in, clip_bug, ...) that are counted but flag"
                    " no run, such as burn_in for runs on a short schedule")
    args = ap.parse_args(argv)
    if args.jobs < 1:
        ap.error("--jobs wants a positive number")
    if args.sample < 0:
        ap.error("--sample wants 0 or more")
    if not args.z_sun > 0:
        ap.error("--z-sun must be positive")
    try:
        edges = [float(v) for v in args.age_bins.split(",") if v.strip()]
    except ValueError:
        ap.error("--age-bins wants numbers separated by commas")
    ignore = {v.strip() for v in args.ignore_bits.split(",") if v.strip()}
    known = {n for _, n, _ in _quality_bits() or []} | set(FLAG_NAMES)
    if ignore - known:
        ap.error("--ignore-bits: no quality bit %s (the bits: %s)"
                 % (", ".join(sorted(ignore - known)), ", ".join(sorted(known))))
    bins = catalog.age_bin_columns(edges)
    columns = catalog.COLUMNS + [c[:4] for c in bins]
    for p in args.paths:
        if not os.path.exists(p):
            sys.stderr.write("korvandel-report: %s does not exist\n" % p)
            return 2
    t0 = time.time()
    cache = RowCache(args.output)
    try:
        with cache.active():
            rows, sources, notes, bits = gather(args.paths, bins, args.log_lines, ignore)
    except (catalog.NotResults, OSError, ValueError, KeyError) as e:
        sys.stderr.write("korvandel-report: %s\n" % e)
        return 2
    for n in notes:
        sys.stderr.write("korvandel-report: %s\n" % n)
    t1 = time.time()
    drawn, kept = build(rows, sources, bits, args.output, columns, args.sample, args.all,
                        args.jobs, args.z_sun)
    cache.save()
    ranks = _counts(rows, "_rank")
    sys.stderr.write("korvandel-report: %d runs (%s); %d results files read, %d from the last"
                     " report; %d figures drawn, %d kept; read in %.1f s, written in %.1f s: %s\n"
                     % (len(rows), ", ".join("%d %s" % (ranks[k], k) for k in RANKS if k in ranks),
                        cache.read, cache.kept, drawn, kept, t1 - t0, time.time() - t1,
                        os.path.join(args.output, "index.html")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
