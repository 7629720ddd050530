"""korvandel-catalog: gathers Korvandel results files into one table.

    korvandel-catalog DIR_OR_FILES... -o catalog.csv [--age-bins 0.5,3]
    korvandel-catalog DIR_OR_FILES... -o catalog.fits       (needs astropy)

One row per results file: the files of the run, its seed, its status, the fit
figures, the S/N, the warning flags, mean ages and metallicities, masses and
the light in age bins. A folder is read file by file (results, placeholder
and aborted-run files; other files are passed over with a note); a work
folder of korvandel-batch gives one row per run of its grid, with the run
number, and a run without a results file is listed as failed or missing.
A results file that cannot be read gives a row of status `unreadable`, one
whose run fitted nothing a row of status `degenerate`; the exit status is 1
when a row is anything but done.
The columns, their units and meanings head the CSV file as comment lines
("# name [unit]: meaning") and go into the FITS header (TUNITn, TCOMMn);
`korvandel-catalog --columns` prints them.
"""

import argparse
import csv
import json
import math
import os
import sys

from ._require import require

require("numpy")

from . import outputs, quality, realisations  # noqa: E402

# The values of the results file that go into the catalogue, with the line
# (1-based) and the label they stand at in the program's layout:
# (line, label, [(column, kind, key of korvandel.outputs.read_results)]).
HEADER_FIELDS = [
    (6, "[arq_obs]", [("arq_obs", "text", "arq_obs")]),
    (7, "[arq_base]", [("arq_base", "text", "arq_base")]),
    (9, "[arq_config]", [("arq_config", "text", "arq_config")]),
    (10, "[N_base]", [("N_base", "int", "N_base")]),
    (31, "[S/N in S/N window]", [("SN_SNwindow", "real", "SN_SNwindow")]),
    (32, "[S/N in norm. window]", [("SN_normwindow", "real", "SN_normwindow")]),
    (33, "[S/N_err in S/N window]", [("SNerr_SNwindow", "real", "SNerr_SNwindow")]),
    (34, "[S/N_err in norm. window]", [("SNerr_normwindow", "real", "SNerr_normwindow")]),
    (38, "[idum_orig]", [("idum_orig", "int", "idum_orig")]),
    (40, "[Nl_eff]", [("Nl_eff", "int", "Nl_eff")]),
    (41, "[Ntot_cliped & clip_method]", [("Ntot_cliped", "int", "Ntot_cliped")]),
    (45, "[Clip-Bug, RC-Crash & Burn-In warning-flags,",
     [("i_CLIP_BUG_FLAG", "int", "i_CLIP_BUG_FLAG"), ("i_RC_CRASH_FLAG", "int", "i_RC_CRASH_FLAG"),
      ("IsBurnInOver", "int", "IsBurnInOver")]),
    (50, "[chi2/Nl_eff]", [("chi2_Nl_eff", "real", "chi2/Nl_eff")]),
    (51, "[adev (%)]", [("adev", "real", "adev")]),
    (53, "[sum-of-x (%)]", [("sum_x", "real", "sum-of-x")]),
    (55, "[Mini_tot (???)]", [("Mini_tot", "real", "Mini_tot")]),
    (56, "[Mcor_tot (???)]", [("Mcor_tot", "real", "Mcor_tot")]),
    (58, "[v0_min  (km/s)]", [("v0", "real", "v0_min")]),
    (59, "[vd_min  (km/s)]", [("vd", "real", "vd_min")]),
    (60, "[AV_min  (mag)]", [("AV", "real", "AV_min")]),
    (61, "[YAV_min (mag)]", [("YAV", "real", "YAV_min")]),
]
TEXT_WIDTH = 40                 # the catalogue keeps the names' first 40 characters

# (name, unit, kind, meaning); the age-bin columns are added by their edges.
COLUMNS = [
    ("run", "", "int", "run number in the grid (from a korvandel-batch work folder)"),
    ("status", "", "text", "done; degenerate (a results file whose fit is not usable: no point"
     " fitted, or chi2 not finite); unreadable (a results file cut or damaged); placeholder"
     " (only the reservation line: running, or died); aborted (non-positive normalisation"
     " flux); failed or missing (no results file)"),
    ("quality", "", "int", "0, or the sum of 2^bit over the reasons to distrust the fit"
     " (korvandel-catalog --columns lists the bits)"),
    ("file", "", "text", "the results file"),
    ("arq_obs", "", "text", "observed spectrum"),
    ("arq_base", "", "text", "base list file"),
    ("arq_config", "", "text", "configuration file"),
    ("idum_orig", "", "int", "random seed of the run"),
    ("chi2_Nl_eff", "", "real", "chi2 / Nl_eff of the best model"),
    ("adev", "percent", "real", "mean absolute relative deviation of the best model"),
    ("sum_x", "percent", "real", "sum of the light fractions x_j at l_norm"),
    ("v0", "km/s", "real", "stellar velocity shift"),
    ("vd", "km/s", "real", "stellar velocity dispersion"),
    ("AV", "mag", "real", "V-band extinction of every component"),
    ("YAV", "mag", "real", "extra extinction of the flagged components"),
    ("SN_SNwindow", "", "real", "S/N from the flux scatter in the S/N window"),
    ("SN_normwindow", "", "real", "S/N from the flux scatter, at the normalisation flux"),
    ("SNerr_SNwindow", "", "real", "S/N from the errors in the S/N window"),
    ("SNerr_normwindow", "", "real", "S/N from the errors, at the normalisation flux"),
    ("Nl_eff", "", "int", "points used by the fit"),
    ("Ntot_cliped", "", "int", "points clipped"),
    ("i_CLIP_BUG_FLAG", "", "int", "1: the clipping went wrong"),
    ("i_RC_CRASH_FLAG", "", "int", "1: the fast chi2 series failed"),
    ("IsBurnInOver", "", "int", "1: the burn-in converged"),
    ("logt_L", "dex(yr)", "real", "light-weighted mean of log10(age / yr) (components of"
     " age > 0)"),
    ("logt_M", "dex(yr)", "real", "mass-weighted mean of log10(age / yr) (Mcor_j)"),
    ("logZ_L", "dex", "real", "log10(<Z>/Z_sun), <Z> the light-weighted mean metallicity,"
     " Z_sun = %(z_sun)g (--z-sun)"),
    ("logZ_M", "dex", "real", "log10(<Z>/Z_sun), <Z> the mass-weighted mean metallicity,"
     " Z_sun = %(z_sun)g (--z-sun)"),
    ("logMcor_tot", "dex", "real", "log10 of Mcor_tot, the present stellar mass, in the"
     " unit of the results file (input flux units over the L/M of the components)"),
    ("logMini_tot", "dex", "real", "log10 of Mini_tot, the initial stellar mass, same unit"),
] + [
    # From the .json that korvandel-prep sdss writes beside a spectrum.
    ("plate", "", "int", "SDSS plate (from the .json of korvandel-prep beside the spectrum)"),
    ("mjd", "", "int", "SDSS MJD of the observation (the .json)"),
    ("fiberid", "", "int", "SDSS fibre (the .json)"),
    ("ra", "deg", "real", "right ascension of the fibre, PLUG_RA (the .json)"),
    ("dec", "deg", "real", "declination of the fibre, PLUG_DEC (the .json)"),
    ("z", "", "real", "redshift the spectrum was brought to rest with (the .json)"),
    ("specobjid", "", "text", "SDSS SPECOBJID (the .json)"),
]
PROVENANCE = ["plate", "mjd", "fiberid", "ra", "dec", "z", "specobjid"]

# FITS units of the catalogue's units (TUNITn): what astropy reads back
# without a warning. The FITS standard has no percent (astropy writes it as
# 10**-2) and no dex: the logarithmic columns are dimensionless there, their
# comment (TCOMMn) saying what they hold.
FITS_UNITS = {"percent": "10**-2", "dex": "", "dex(yr)": ""}


def age_bin_columns(edges):
    """Columns of the light fractions in age bins (edges in Gyr)."""
    cols = []
    bounds = [0.0] + edges + [math.inf]
    for lo, hi in zip(bounds[:-1], bounds[1:]):
        if lo == 0:
            name, what = "x_age_lt_%gGyr" % hi, "age < %g Gyr" % hi
        elif hi == math.inf:
            name, what = "x_age_ge_%gGyr" % lo, "age >= %g Gyr" % lo
        else:
            name, what = "x_age_%g_%gGyr" % (lo, hi), "%g Gyr <= age < %g Gyr" % (lo, hi)
        cols.append((name, "", "real", "fraction of the light at l_norm in components of " + what,
                     lo * 1e9, hi * 1e9))
    cols.append(("x_age_0", "", "real", "fraction of the light in components of age 0"
                 " (a power-law component)", None, None))
    return cols


def error_columns(bins, chains=False):
    """Columns of the percentiles over the realisations of a run (or over
    the steps of a chain-sample file) of every quantity a fit gives."""
    cols = [("N_real", "", "int", "realisations (or chain steps) the percentiles are over")]
    units = {c[0]: c[1] for c in COLUMNS}
    units["log_Chi2"] = "dex"
    for name in realisation_quantities(bins) + (["log_Chi2"] if chains else []):
        for suffix, what in (("_p16", "16th percentile"), ("_p50", "median"),
                             ("_p84", "84th percentile"), ("_err", "(p84 - p16) / 2")):
            cols.append((name + suffix, units.get(name, ""), "real",
                         "%s of %s over the realisations" % (what, name)))
    return cols


def realisation_quantities(bins):
    return list(realisations.QUANTITIES) + [b[0] for b in bins]


def add_realisations(row, paths, bins):
    """The percentiles of the realisations' results files that are complete."""
    rows = []
    for path in paths:
        try:
            if outputs.output_kind(path) == "results":
                rows.append(results_row(path, bins))
        except (OSError, ValueError, NotResults):
            continue
    row["N_real"] = len(rows)
    row.update(realisations.summarise(rows, realisation_quantities(bins)))


def number(text, kind):
    t = text.strip()
    if not t or set(t) == {"*"}:
        return math.nan                 # a value too wide for its field
    return int(t) if kind == "int" else float(t)


def cell_value(v, kind):
    """A value of read_results as the catalogue holds it: a text cut to its
    first 40 characters, an int, or a float (NaN for asterisks)."""
    if kind == "text":
        return str(v)[:TEXT_WIDTH].strip()
    if isinstance(v, str):
        return number(v, kind)          # an empty field is NaN; another text a ValueError
    return float(v) if kind == "real" else v


class NotResults(Exception):
    pass


def provenance(spectrum):
    """The provenance columns from the .json beside a spectrum file (written
    by korvandel-prep sdss), or {} when there is none or it is another
    spectrum's."""
    try:
        with open(os.path.splitext(spectrum)[0] + ".json") as fh:
            info = json.load(fh)
    except (OSError, ValueError):
        return {}
    if not isinstance(info, dict) or info.get("spectrum", os.path.basename(spectrum)) != \
            os.path.basename(spectrum):
        return {}
    out = {}
    for key, (_, _, kind, _) in zip(PROVENANCE, COLUMNS[-len(PROVENANCE):]):
        v = info.get(key)
        if kind == "text" and v is not None:
            out[key] = str(v).strip()
        elif isinstance(v, (int, float)) and not isinstance(v, bool):
            out[key] = int(v) if kind == "int" and float(v).is_integer() else float(v)
    return out


def add_provenance(row, folders):
    """The provenance of the row's spectrum, found in the first of the folders
    that holds its .json."""
    name = row.get("arq_obs")
    if not name:
        return row
    for folder in folders:
        got = provenance(os.path.join(folder, name))
        if got:
            row.update(got)
            break
    return row
# Statuses of a row with a usable fit; any other row makes the exit status 1.
GOOD_STATUSES = ("done", "skipped")
# The first line of a results file: a file that starts so and cannot be read
# is a damaged results file, not another file.
RESULTS_FIRST_LINE = "#" * 67


def results_row(path, bins):
    """The catalogue row of a results file."""
    res = outputs.read_results(path)
    row = {"status": "done", "file": path}
    for number_, label, fields in HEADER_FIELDS:
        for name, kind, key in fields:
            if res.value_lines.get(key) != number_:
                raise NotResults("%s: line %d is not %s: is it a results file of this program?"
                                 % (path, number_, label))
            row[name] = cell_value(res[key], kind)
    row.pop("N_base")
    row["_quality"] = quality.measures(res)
    why = outputs.unusable_reason(res)
    if why is not None:
        row["status"] = "degenerate"
        row["note"] = why
    comp = res.components
    x, mcor, age, Z = ([float(v) for v in comp[key]] for key in ("x_j", "Mcor_j", "age_j", "Z_j"))
    row.update(means(x, mcor, age, Z, bins))
    for src, dst in (("Mcor_tot", "logMcor_tot"), ("Mini_tot", "logMini_tot")):
        v = row.pop(src)
        row[dst] = math.log10(v) if v > 0 else math.nan
    return row


Z_SUN = outputs.Z_SUN   # --z-sun


def means(x, mcor, age, Z, bins):
    """Mean log ages and metallicities of the stellar components (age > 0),
    weighted by light (x_j) and by present mass (Mcor_j), and the light in
    the age bins as fractions of the whole light."""
    out = {}
    xs = [v for v in x if math.isfinite(v)]
    total = sum(xs)
    for tag, w in (("L", x), ("M", mcor)):
        pts = [(wj, aj, zj) for wj, aj, zj in zip(w, age, Z)
               if math.isfinite(wj) and math.isfinite(aj) and aj > 0]
        sw = sum(p[0] for p in pts)
        if sw > 0:
            out["logt_" + tag] = sum(p[0] * math.log10(p[1]) for p in pts) / sw
            mz = sum(p[0] * p[2] for p in pts) / sw
            out["logZ_" + tag] = math.log10(mz / Z_SUN) if mz > 0 else math.nan
        else:
            out["logt_" + tag] = out["logZ_" + tag] = math.nan
    for name, _, _, _, lo, hi in bins:
        if lo is None:
            inside = [v for v, a in zip(x, age) if math.isfinite(v) and a == 0]
        else:
            inside = [v for v, a in zip(x, age) if math.isfinite(v) and lo <= a < hi]
        out[name] = sum(inside) / total if total > 0 else math.nan
    return out


def chain_row(path, copy_to=None, thin=1):
    """The row of a chain-sample file: its names and the percentiles of the
    quantities it holds (korvandel.chain_summary)."""
    from .chain_summary import summarise_chains
    s = summarise_chains(path, copy_to, thin)
    row = {"status": "done", "file": path, "_chains": True}
    for key in ("arq_obs", "arq_base", "arq_config"):
        row[key] = str(s.header.get(key, ""))[:TEXT_WIDTH].strip()
    row.update(s.catalog_values())
    return row


def unreadable_row(path, why, notes):
    notes.append("%s: unreadable: %s" % (path, why))
    return {"status": "unreadable", "file": path}


def file_row(path, bins, notes, expected=False):
    """The row of one file, or None (not a file of the program). A results
    file that cannot be read, or a file that cannot be opened where a results
    file is `expected` (a run's output, a file named on the command line),
    gives a row of status unreadable."""
    try:
        kind = outputs.output_kind(path)
    except OSError as e:
        if expected:
            return unreadable_row(path, e.strerror or str(e), notes)
        notes.append("%s: %s" % (path, e.strerror))
        return None
    if kind is None and (expected or _starts_like_results(path)):
        return unreadable_row(path, "not a complete results file", notes)
    if kind == "results":
        try:
            row = results_row(path, bins)
        except (NotResults, ValueError, KeyError, IndexError, TypeError, OSError) as e:
            return unreadable_row(path, str(e), notes)
        if row["status"] == "degenerate":
            notes.append("%s: degenerate: %s" % (path, row.pop("note")))
        return row
    if kind == "chains":
        try:
            return chain_row(path)
        except (ValueError, OSError) as e:
            return unreadable_row(path, str(e), notes)
    if kind == "placeholder":
        return {"status": "placeholder", "file": path}
    if kind == "aborted":
        return {"status": "aborted", "file": path,
                "arq_obs": outputs.read_aborted(path)["arq_obs"]}
    notes.append("%s: not a results file; passed over" % path)
    return None


def _starts_like_results(path):
    try:
        with open(path, "rb") as fh:
            return fh.readline().rstrip(b"\r\n") == RESULTS_FIRST_LINE.encode()
    except OSError:
        return False


def aborted_row(bare, arq_obs):
    """The row of the aborted-run file of a run: named arq_out in the working
    folder, or arq_out.aborted, arq_out.aborted.2 ... .9 when that name was
    taken by another file."""
    for name in [bare, bare + ".aborted"] + ["%s.aborted.%d" % (bare, k) for k in range(2, 10)]:
        if os.path.isfile(name):
            row = file_row(name, [], [])
            if row and row["status"] == "aborted" and row["arq_obs"] == arq_obs:
                return row
    return None


def journal_ends(work):
    """run -> the last entry of a korvandel-batch work folder's journal that
    ended it (done, skipped, aborted, failed); a run whose results went away
    afterwards (an entry "lost") has none. Lines cut by a full disk or a kill
    are passed over."""
    ended = {}
    try:
        with open(os.path.join(work, "journal.jsonl"), "rb") as fh:
            for line in fh:
                try:
                    e = json.loads(line)
                except ValueError:
                    continue
                if not isinstance(e, dict):
                    continue
                if e.get("state") in ("done", "skipped", "aborted", "failed"):
                    ended[e.get("run")] = e
                elif e.get("state") == "lost":
                    ended.pop(e.get("run"), None)
    except FileNotFoundError:
        pass
    return ended


def batch_rows(work, bins, notes, thin=0):
    """One row per run of a korvandel-batch work folder; for a PDF batch the
    summaries of its chain-sample files, each copied with every thin-th step
    into WORK/summary/ when thin is given."""
    with open(os.path.join(work, "batch.json")) as fh:
        meta = json.load(fh)
    ended = {k: e["state"] for k, e in journal_ends(work).items()}
    settings = realisations.read_settings(work)
    width = max(6, len(str(meta["runs"])))
    obs_dir = grid_obs_dir(meta)
    rows = []
    table = os.path.join(work, "runs.jsonl")
    with open(table) as fh:
        for k, line in enumerate(fh, 1):
            try:
                r = json.loads(line)
                if not isinstance(r, dict) or r.get("run") != k:
                    raise ValueError("not the line of run %d" % k)
                for key in ("output", "arq_out", "arq_obs", "arq_base", "arq_config", "seed"):
                    r[key]
            except (ValueError, KeyError) as e:
                raise NotResults("%s is damaged at line %d (%s): run korvandel-batch on the"
                                 " grid again, which rebuilds it" % (table, k, e)) from None
            # Names in the grid are relative to the folder the batch works in.
            out = os.path.join(meta["cwd"], r["output"])
            row = None
            if os.path.exists(out) and meta.get("run_mode") == "PDF" and \
                    outputs.output_kind(out) == "chains":
                copy = None
                if thin:
                    copy = realisations.folder(work, width, r["run"]).replace(
                        os.path.join(work, "real"), os.path.join(work, "summary"), 1) + ".chains"
                    os.makedirs(os.path.dirname(copy), exist_ok=True)
                try:
                    row = chain_row(out, copy, thin or 1)
                except (ValueError, OSError) as e:
                    row = unreadable_row(out, str(e), notes)
            elif os.path.exists(out):
                row = file_row(out, bins, notes, expected=True)
            if row is None or row["status"] == "placeholder":
                row = aborted_row(os.path.join(meta["cwd"], r["arq_out"]), r["arq_obs"]) or row
            if row is None:
                row = {"status": "failed" if ended.get(r["run"]) == "failed" else "missing",
                       "file": out}
            row["run"] = r["run"]
            row["_cwd"] = meta["cwd"]
            for key in ("arq_obs", "arq_base", "arq_config"):
                row[key] = r[key]       # the whole names, not cut to the file's 40 columns
            if row["status"] != "done":
                row["idum_orig"] = r["seed"]
            elif settings:
                add_realisations(row, realisations.result_paths(work, settings, width, r["run"]),
                                 bins)
            if obs_dir is not None:
                add_provenance(row, [os.path.join(meta["cwd"], obs_dir)])
            rows.append(row)
    if isinstance(meta.get("runs"), int) and len(rows) != max(0, meta["runs"]):
        raise NotResults("%s is damaged (%d lines for %d runs): run korvandel-batch on the grid"
                         " again, which rebuilds it" % (table, len(rows), meta["runs"]))
    return rows


def grid_obs_dir(meta):
    """obs_dir of a batch's grid file (None when the grid cannot be read)."""
    from . import batch
    try:
        g = batch.Grid(meta["grid"])
        g.file.close()
        return batch.dir_part(g.values["obs_dir"])
    except (OSError, batch.BatchError, KeyError):
        return None


def gather(paths, bins, notes, spectra=(), thin=0):
    rows = []
    for p in paths:
        if os.path.isdir(p) and os.path.exists(os.path.join(p, "batch.json")):
            rows.extend(batch_rows(p, bins, notes, thin))
        elif os.path.isdir(p):
            for name in sorted(os.listdir(p)):
                f = os.path.join(p, name)
                # Hidden files are the program's temporary ones (a run killed
                # while it wrote), not results.
                if os.path.isfile(f) and not name.startswith("."):
                    row = file_row(f, bins, notes)
                    if row:
                        rows.append(add_provenance(row, list(spectra) + [p]))
        else:
            row = file_row(p, bins, notes, expected=os.path.exists(p))
            if row:
                rows.append(add_provenance(row, list(spectra) + [os.path.dirname(p)]))
    return rows


def cell(v):
    if v is None:
        return ""
    if isinstance(v, float):
        return "nan" if math.isnan(v) else repr(v)
    return str(v)


def write_csv(path, columns, rows):
    with open(path, "w", newline="") as fh:
        fh.write("# korvandel-catalog: one row per results file (or per run of a batch)\n")
        fh.write("# Empty: no value (no results file); nan: a field of asterisks in the file\n")
        for name, unit, _, what in columns:
            fh.write("# %s%s: %s\n" % (name, " [%s]" % unit if unit else "", what))
        w = csv.writer(fh, lineterminator="\n")
        w.writerow([c[0] for c in columns])
        for row in rows:
            w.writerow([cell(row.get(c[0])) for c in columns])


def write_fits(path, columns, rows):
    try:
        import numpy as np
        from astropy.io import fits
    except ImportError:
        raise SystemExit("korvandel-catalog: writing FITS needs astropy (python3-astropy);"
                         " give a .csv name instead")
    cols = []
    for name, unit, kind, _ in columns:
        vals = [row.get(name) for row in rows]
        if kind == "text":
            data = np.array([v or "" for v in vals], dtype=str)
            fmt = "%dA" % max(1, max((len(v.encode()) for v in data), default=1))
            cols.append(fits.Column(name=name, format=fmt, array=data))
        elif kind == "int":
            null = -2**63
            data = np.array([null if v is None or (isinstance(v, float) and math.isnan(v))
                             else v for v in vals], dtype=np.int64)
            cols.append(fits.Column(name=name, format="K", array=data, null=null,
                                    unit=FITS_UNITS.get(unit, unit) or None))
        else:
            data = np.array([math.nan if v is None else v for v in vals], dtype=np.float64)
            cols.append(fits.Column(name=name, format="D", array=data,
                                    unit=FITS_UNITS.get(unit, unit) or None))
    hdu = fits.BinTableHDU.from_columns(cols, name="CATALOG")
    for i, (_, _, _, what) in enumerate(columns, start=1):
        # Whole: astropy writes a long value on CONTINUE cards (the descriptions
        # hold no apostrophe, which astropy 5 misreads on a CONTINUE card).
        hdu.header["TCOMM%d" % i] = what
    hdu.header.add_comment("korvandel-catalog: one row per results file (or per run of a batch)")
    hdu.writeto(path, overwrite=True)


def main(argv=None):
    ap = argparse.ArgumentParser(prog="korvandel-catalog", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("paths", nargs="*", metavar="DIR_OR_FILE")
    ap.add_argument("-o", "--output", help="catalog.csv, or catalog.fits (with astropy)")
    ap.add_argument("--age-bins", default="0.5,3",
                    help="edges of the age bins in Gyr, increasing (default 0.5,3)")
    ap.add_argument("--z-sun", type=float, default=outputs.Z_SUN, metavar="Z",
                    help="solar metallicity of logZ_L, logZ_M (default %g, that of MILES-like "
                    "bases, as in korvandel-plot)" % outputs.Z_SUN)
    ap.add_argument("--spectra", action="append", default=[], metavar="DIR",
                    help="folder of the spectra and their .json of korvandel-prep, for the "
                    "provenance columns of results files given by name or folder (a batch "
                    "folder uses its grid's obs_dir); repeatable")
    ap.add_argument("--columns", action="store_true", help="print the columns and stop")
    ap.add_argument("--pdf-thin", type=int, default=0, metavar="K",
                    help="a PDF batch's chain-sample files are copied into WORK/summary/ with"
                    " every K-th step (the summary itself takes every step)")
    q = ap.add_argument_group("thresholds of the quality bits")
    q.add_argument("--edge", type=float, default=0.01, metavar="EDGE",
                   help="AV, YAV, v0, vd this close to a box limit, as a fraction of the box"
                   " (default 0.01)")
    q.add_argument("--clip", type=float, default=0.05, metavar="CLIP",
                   help="fraction of the points clipped (default 0.05)")
    q.add_argument("--min-sn", type=float, default=5.0, metavar="MIN_SN",
                   help="S/N in the S/N window (default 5)")
    q.add_argument("--chi2", type=float, default=3.0, metavar="CHI2",
                   help="chi2/Nl_eff over the catalogue's median (default 3)")
    q.add_argument("--spread", type=float, default=3.0, metavar="SPREAD",
                   help="a realisations' spread over its catalogue median (default 3)")
    args = ap.parse_args(argv)
    if not args.z_sun > 0:
        ap.error("--z-sun must be positive")
    global Z_SUN
    Z_SUN = args.z_sun
    try:
        edges = [float(v) for v in args.age_bins.split(",") if v.strip()]
    except ValueError:
        ap.error("--age-bins wants numbers separated by commas")
    if any(b <= a for a, b in zip(edges, edges[1:])) or any(e <= 0 for e in edges):
        ap.error("--age-bins wants positive, increasing edges")
    if args.pdf_thin < 0:
        ap.error("--pdf-thin wants a positive step")
    bins = age_bin_columns(edges)
    columns = [(n, u, k, w % {"z_sun": args.z_sun} if "%(z_sun)" in w else w)
               for n, u, k, w in COLUMNS] + [c[:4] for c in bins]
    errors = error_columns(bins)
    if args.columns:
        for name, unit, _, what in columns:
            print("%-18s %-14s %s" % (name, unit or "-", what))
        print("With realisations (korvandel-batch run --realisations N):")
        for name, unit, _, what in errors:
            print("%-18s %-14s %s" % (name, unit or "-", what))
        print("Bits of quality (EDGE, CLIP, MIN_SN, CHI2, SPREAD: the options below):")
        for bit, name, what in quality.BITS:
            print("%3d %-14s %s" % (bit, name, what))
        return 0
    if not args.paths or not args.output:
        ap.error("give the results folders or files and -o OUTPUT")
    notes = []
    try:
        rows = gather(args.paths, bins, notes, args.spectra, args.pdf_thin)
    except (NotResults, OSError, ValueError, KeyError) as e:
        sys.stderr.write("korvandel-catalog: %s\n" % e)
        return 2
    for n in notes:
        sys.stderr.write("korvandel-catalog: %s\n" % n)
    quality.assign(rows, quality.Thresholds(args.edge, args.clip, args.min_sn, args.chi2,
                                            args.spread))
    if any("N_real" in r for r in rows):
        columns = columns + error_columns(bins, any("_chains" in r for r in rows))
    if args.output.lower().endswith((".fits", ".fit", ".fits.gz")):
        write_fits(args.output, columns, rows)
    else:
        write_csv(args.output, columns, rows)
    counts = {}
    for r in rows:
        counts[r["status"]] = counts.get(r["status"], 0) + 1
    sys.stderr.write("korvandel-catalog: %d rows (%s) in %s\n" % (
        len(rows), ", ".join("%d %s" % (v, k) for k, v in sorted(counts.items())), args.output))
    bad = sum(v for k, v in counts.items() if k not in GOOD_STATUSES)
    if bad:
        sys.stderr.write("korvandel-catalog: %d of %d rows without a usable fit\n"
                         % (bad, len(rows)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
