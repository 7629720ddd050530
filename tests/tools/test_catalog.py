"""The catalogue of results files: one row per file, on the golden results
files of the end-to-end tests and on small files laid out as the program
writes them (including fields of asterisks), with placeholder and
aborted-run files, as CSV and as FITS."""

import csv
import json
import io
import math
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "python"))

import fixtures  # noqa: E402
from korvandel import outputs as kio  # noqa: E402

CATALOG = os.path.join(ROOT, "tools", "korvandel-catalog")
GOLDEN = os.path.join(ROOT, "tests", "e2e", "golden")

try:
    from astropy.io import fits
except ImportError:
    fits = None


def catalog(args, cwd):
    return subprocess.run([sys.executable, CATALOG] + args, cwd=cwd, capture_output=True,
                          text=True, timeout=120)


def read_csv(path):
    """(comment lines, rows as dicts of strings)."""
    with open(path) as fh:
        text = fh.read()
    comments = [s for s in text.splitlines() if s.startswith("#")]
    body = "\n".join(s for s in text.splitlines() if not s.startswith("#"))
    return comments, list(csv.DictReader(io.StringIO(body)))


class Catalog(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as fh:
            fh.write(text)
        return path

    def test_golden_results_files(self):
        # The golden files hold a masked timing line; nothing here reads it.
        p = catalog([os.path.join(GOLDEN, "fit_noisy.results"),
                     os.path.join(GOLDEN, "fxk_clean.results"), "-o", "g.csv"], self.dir)
        self.assertEqual(p.returncode, 0, p.stderr)
        _, rows = read_csv(os.path.join(self.dir, "g.csv"))
        self.assertEqual(len(rows), 2)
        fit = rows[0]
        expected = {"status": "done", "arq_obs": "obs1.txt", "arq_base": "Base.list",
                    "arq_config": "run.cfg", "idum_orig": "-7", "chi2_Nl_eff": "0.993062",
                    "adev": "2.02809", "sum_x": "97.82122", "v0": "65.09", "vd": "158.53",
                    "AV": "0.3936", "YAV": "0.0", "SN_SNwindow": "32.872",
                    "SN_normwindow": "31.52", "SNerr_SNwindow": "42.699",
                    "SNerr_normwindow": "40.943", "Nl_eff": "562", "Ntot_cliped": "4",
                    "i_CLIP_BUG_FLAG": "0", "i_RC_CRASH_FLAG": "0", "IsBurnInOver": "0",
                    "run": ""}
        self.assertEqual({k: fit[k] for k in expected}, expected)
        # The means agree with the reader of the results file.
        for row, name in zip(rows, ("fit_noisy.results", "fxk_clean.results")):
            r = kio.read_results(os.path.join(GOLDEN, name))
            self.assertAlmostEqual(float(row["logt_L"]), r.mean_log_age("light"), places=9)
            self.assertAlmostEqual(float(row["logt_M"]), r.mean_log_age("mass"), places=9)
            self.assertAlmostEqual(float(row["logMcor_tot"]), math.log10(r["Mcor_tot"]), places=9)
            self.assertAlmostEqual(float(row["logMini_tot"]), math.log10(r["Mini_tot"]), places=9)
            bins = sum(float(row[k]) for k in ("x_age_lt_0.5Gyr", "x_age_0.5_3Gyr",
                                               "x_age_ge_3Gyr", "x_age_0"))
            self.assertAlmostEqual(bins, 1.0, places=9)
        # fit_noisy: light 23.0176 % at 0.1 Gyr, 19.1370 % at 1 Gyr, 55.6667 % at 13 Gyr.
        total = 23.0176 + 19.1370 + 0.0 + 55.6667
        self.assertAlmostEqual(float(fit["x_age_lt_0.5Gyr"]), 23.0176 / total, places=9)
        self.assertAlmostEqual(float(fit["x_age_ge_3Gyr"]), 55.6667 / total, places=9)
        z = (23.0176 * 0.02 + 19.1370 * 0.008 + 55.6667 * 0.05) / total
        self.assertAlmostEqual(float(fit["logZ_L"]), math.log10(z / 0.019), places=9)
        # --z-sun moves logZ_* and says so in the column's description.
        p = catalog([os.path.join(GOLDEN, "fit_noisy.results"), "-o", "z.csv", "--z-sun",
                     "0.02"], self.dir)
        self.assertEqual(p.returncode, 0, p.stderr)
        comments, rows = read_csv(os.path.join(self.dir, "z.csv"))
        self.assertAlmostEqual(float(rows[0]["logZ_L"]), math.log10(z / 0.02), places=9)
        self.assertIn("Z_sun = 0.02 (--z-sun)", [c for c in comments if "logZ_L" in c][0])
        for bad in ("0", "-0.02", "x"):
            with self.subTest(z_sun=bad):
                p = catalog([os.path.join(GOLDEN, "fit_noisy.results"), "-o", "z.csv",
                             "--z-sun", bad], self.dir)
                self.assertEqual(p.returncode, 2)

    def test_folder_with_every_kind_of_file_and_age_bins(self):
        folder = os.path.join(self.dir, "out")
        os.mkdir(folder)
        self.write("out/a.out", fixtures.results_text())
        self.write("out/b.out", "This file will be overwritten in a few minutes...\n")
        self.write("out/c.out", "## ATT: fobs_norm =   -1.000E+00\n## arq_obs = dark.txt"
                   + " " * 92 + "\n## Run aborted:(\n")
        self.write("out/notes.txt", "something else\n")
        p = catalog(["out", "-o", "f.csv", "--age-bins", "0.5,5"], self.dir)
        # A placeholder and an aborted run are rows without a fit: exit status 1.
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("3 rows (1 aborted, 1 done, 1 placeholder)", p.stderr)
        self.assertIn("notes.txt: not a results file; passed over", p.stderr)
        comments, rows = read_csv(os.path.join(self.dir, "f.csv"))
        self.assertEqual([(r["file"], r["status"]) for r in rows],
                         [("out/a.out", "done"), ("out/b.out", "placeholder"),
                          ("out/c.out", "aborted")])
        self.assertEqual(rows[2]["arq_obs"], "dark.txt")
        self.assertEqual(rows[1]["chi2_Nl_eff"], "")        # no value: no results
        a = rows[0]
        self.assertEqual(a["arq_obs"], "galaxy 1.txt")
        self.assertEqual(a["SNerr_normwindow"], "nan")      # asterisks in the file
        self.assertEqual(a["YAV"], "-0.05")
        # Components: 55.1234 % at 10 Gyr, 30.5 % at 1 Gyr, 14.0 % at 0.1 Gyr.
        x = [55.1234, 30.5, 14.0]
        self.assertAlmostEqual(float(a["x_age_lt_0.5Gyr"]), x[2] / sum(x), places=9)
        self.assertAlmostEqual(float(a["x_age_0.5_5Gyr"]), x[1] / sum(x), places=9)
        self.assertAlmostEqual(float(a["x_age_ge_5Gyr"]), x[0] / sum(x), places=9)
        m = [92.25, 7.5, 0.25]
        self.assertAlmostEqual(float(a["logt_M"]), (m[0] * 10 + m[1] * 9 + m[2] * 8) / sum(m),
                               places=9)
        # Every column is named in the comment lines, with its unit.
        header = rows[0].keys()
        named = [c[2:].split(":")[0].split(" [")[0] for c in comments[2:]]
        self.assertEqual(named, list(header))
        self.assertIn("# v0 [km/s]: stellar velocity shift", comments)
        if fits is not None:
            p = catalog(["out", "-o", "f.fits", "--age-bins", "0.5,5"], self.dir)
            self.assertEqual(p.returncode, 1, p.stderr)
            with fits.open(os.path.join(self.dir, "f.fits")) as hdul:
                t = hdul[1]
                self.assertEqual(list(t.columns.names), list(header))
                self.assertEqual(t.columns["v0"].unit, "km/s")
                self.assertEqual(list(t.data["status"]), ["done", "placeholder", "aborted"])
                self.assertAlmostEqual(t.data["v0"][0], 88.5)
                self.assertTrue(math.isnan(t.data["v0"][1]))
                self.assertEqual(t.header["TCOMM%d" % (t.columns.names.index("v0") + 1)],
                                 "stellar velocity shift")

    def test_work_folder_of_a_batch_gives_one_row_per_run(self):
        # A work folder as korvandel-batch leaves it, in a folder `w`, with
        # the batch working in `d` (where the grid's relative names point).
        d = os.path.join(self.dir, "d")
        os.makedirs(os.path.join(d, "out"))
        os.makedirs(os.path.join(self.dir, "w"))
        self.write("d/out/r1.out", fixtures.results_text())
        self.write("d/out/r2.out", "This file will be overwritten in a few minutes...\n")
        self.write("d/r2.out", "a file of the user's, which the aborted run did not replace\n")
        self.write("d/r2.out.aborted", "## ATT: fobs_norm =   -1.000E+00\n## arq_obs = g2.txt"
                   + " " * 94 + "\n## Run aborted:(\n")
        self.write("w/batch.json", json.dumps({"runs": 4, "cwd": d, "run_mode": "FIT"}))
        runs = [{"run": k, "seed": -6 - k, "arq_obs": "g%d.txt" % k, "arq_base": "b.list",
                 "arq_config": "c.cfg", "arq_out": "r%d.out" % k, "output": "out/r%d.out" % k}
                for k in range(1, 5)]
        self.write("w/runs.jsonl", "".join(json.dumps(r) + "\n" for r in runs))
        # The journal as a full disk or a kill leaves it: a cut line, and a
        # run journaled done whose results went away.
        self.write("w/journal.jsonl", "".join(json.dumps(e) + "\n" for e in (
            {"run": 3, "state": "failed"}, [4], {"run": 4, "state": "done"},
            {"run": 4, "state": "lost"})) + '{"run": 1, "sta')
        p = catalog(["w", "-o", "w.csv"], self.dir)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("3 of 4 rows without a usable fit", p.stderr)
        _, rows = read_csv(os.path.join(self.dir, "w.csv"))
        self.assertEqual([(r["run"], r["status"], r["arq_obs"], r["idum_orig"]) for r in rows],
                         [("1", "done", "g1.txt", "-20240612"), ("2", "aborted", "g2.txt", "-8"),
                          ("3", "failed", "g3.txt", "-9"), ("4", "missing", "g4.txt", "-10")])
        self.assertEqual(rows[1]["file"], os.path.join(d, "r2.out.aborted"))
        # A damaged run table: one line, exit status 2.
        for what, text in (("cut", json.dumps(runs[0]) + "\n" + json.dumps(runs[1])[:20]),
                           ("out of order", json.dumps(runs[1]) + "\n"),
                           ("not objects", "[1]\n"), ("short", json.dumps(runs[0]) + "\n")):
            with self.subTest(what):
                self.write("w/runs.jsonl", text)
                p = catalog(["w", "-o", "w.csv"], self.dir)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                self.assertIn("runs.jsonl is damaged", p.stderr)

    def test_one_bad_file_is_one_bad_row(self):
        # Damaged results files are rows of status unreadable, fits of
        # nothing rows of status degenerate; the good file's row is written,
        # every bad one has its note, and the exit status is 1 with the counts.
        good = fixtures.results_text()
        lines = good.split("\n")

        def with_line(label, value):
            return "\n".join(value + s[len(value):] if label in s else s for s in lines)
        cases = [
            ("a_good.out", good, "done", None),
            ("cut.out", "\n".join(lines[:70]) + "\n", "unreadable", "no line starting"),
            ("cut_in_header.out", "\n".join(lines[:3]) + "\n", "unreadable",
             "no component table"),
            ("first_line_only.out", lines[0] + "\n", "unreadable",
             "not a complete results file"),
            ("relabelled.out", good.replace("[Nl_eff]", "[something else]"), "unreadable",
             "line 40 is not [Nl_eff]"),
            ("no_points.out", with_line("[Nl_eff]", "     0"), "degenerate",
             "no point fitted (Nl_eff 0)"),
            ("chi2_stars.out", with_line("[chi2/Nl_eff]", "*" * 12), "degenerate",
             "chi2/Nl_eff is not finite"),
            ("adev_stars.out", with_line("[adev (%)]", "*" * 12), "degenerate",
             "adev is not finite"),
            # The program marks a fit outside its box with the burn-in flag -1.
            ("outside_box.out", with_line("Burn-In warning-flags", " 0   1  -1"), "degenerate",
             "IsBurnInOver is -1"),
        ]
        os.mkdir(os.path.join(self.dir, "out"))
        for name, text, _, _ in cases:
            self.write("out/" + name, text)
        os.mkdir(os.path.join(self.dir, "out", "sub"))      # not a file: passed over
        p = catalog(["out", "-o", "x.csv"], self.dir)
        self.assertEqual(p.returncode, 1, p.stderr)
        _, rows = read_csv(os.path.join(self.dir, "x.csv"))
        got = {os.path.basename(r["file"]): r for r in rows}
        for name, _, status, note in cases:
            with self.subTest(name=name):
                self.assertEqual(got[name]["status"], status)
                if note:
                    self.assertIn("out/%s: %s: " % (name, status), p.stderr)
                    self.assertIn(note, p.stderr)
        self.assertEqual(got["a_good.out"]["v0"], "88.5")
        self.assertEqual(got["no_points.out"]["Nl_eff"], "0")   # the figures kept as written
        self.assertIn("9 rows (4 degenerate, 1 done, 4 unreadable)", p.stderr)
        self.assertIn("8 of 9 rows without a usable fit", p.stderr)
        self.assertNotIn("Traceback", p.stderr)
        # A file named on the command line that cannot be read is a row too.
        p = catalog(["out/a_good.out", "out/cut.out", "out/sub", "-o", "y.csv"], self.dir)
        self.assertEqual(p.returncode, 1, p.stderr)
        _, rows = read_csv(os.path.join(self.dir, "y.csv"))
        self.assertEqual([r["status"] for r in rows], ["done", "unreadable"])
        # The good files alone: exit status 0.
        p = catalog(["out/a_good.out", "-o", "z.csv"], self.dir)
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_provenance_from_the_json_beside_the_spectrum(self):
        # prep's .json: the provenance of the spectrum the results file names
        # (arq_obs), found beside the results file, in a --spectra folder or,
        # for a batch, in its grid's obs_dir. A .json of another spectrum, or
        # one that is not JSON, gives no provenance.
        meta = {"spectrum": "galaxy 1.txt", "plate": 266, "mjd": 51602, "fiberid": 4,
                "ra": 146.71421, "dec": -1.0413, "z": 0.0218, "specobjid": "299489677444933632",
                "class": "GALAXY"}
        os.makedirs(os.path.join(self.dir, "spectra"))
        os.makedirs(os.path.join(self.dir, "out"))
        self.write("out/a.out", fixtures.results_text())
        self.write("spectra/galaxy 1.json", json.dumps(meta))
        want = {"plate": "266", "mjd": "51602", "fiberid": "4", "ra": "146.71421",
                "dec": "-1.0413", "z": "0.0218", "specobjid": "299489677444933632"}
        for args, got in ((["out"], {k: "" for k in want}),
                          (["out", "--spectra", "spectra"], want),
                          (["out/a.out", "--spectra", "elsewhere", "--spectra", "spectra"], want)):
            with self.subTest(args=args):
                p = catalog(args + ["-o", "p.csv"], self.dir)
                self.assertEqual(p.returncode, 0, p.stderr)
                _, rows = read_csv(os.path.join(self.dir, "p.csv"))
                self.assertEqual({k: rows[0][k] for k in want}, got)
        for text in (json.dumps(dict(meta, spectrum="other.txt")), "{not json"):
            with self.subTest(json=text):
                self.write("out/galaxy 1.json", text)
                p = catalog(["out", "-o", "p.csv"], self.dir)
                self.assertEqual(p.returncode, 0, p.stderr)
                _, rows = read_csv(os.path.join(self.dir, "p.csv"))
                self.assertEqual(rows[0]["plate"], "")
        # A batch: the grid's obs_dir, relative to the batch's working folder.
        d = os.path.join(self.dir, "d")
        os.makedirs(os.path.join(d, "obs"))
        self.write("d/r1.out", fixtures.results_text())
        self.write("d/obs/galaxy 1.json", json.dumps(meta))
        header = ["1", "base/", "obs/", "masks/", "./", "-7", "4730", "4780", "3700", "5600",
                  "1", "1", "FIT", "1", "1"]
        grid = self.write("d/grid.in", "\n".join(header) +
                          "\n'galaxy 1.txt' c.cfg b.list m.txt CCM 0 150 r1.out\n")
        os.makedirs(os.path.join(self.dir, "w"))
        self.write("w/batch.json", json.dumps({"runs": 1, "cwd": d, "run_mode": "FIT",
                                               "grid": grid}))
        self.write("w/runs.jsonl", json.dumps({"run": 1, "seed": -7, "arq_obs": "galaxy 1.txt",
                                               "arq_base": "b.list", "arq_config": "c.cfg",
                                               "arq_out": "r1.out", "output": "r1.out"}) + "\n")
        p = catalog(["w", "-o", "w.csv"], self.dir)
        self.assertEqual(p.returncode, 0, p.stderr)
        _, rows = read_csv(os.path.join(self.dir, "w.csv"))
        self.assertEqual((rows[0]["status"], rows[0]["plate"], rows[0]["specobjid"]),
                         ("done", "266", "299489677444933632"))

    @unittest.skipIf(fits is None, "needs astropy")
    def test_fits_catalogue_reads_back_without_a_warning(self):
        import warnings
        from astropy.table import Table
        p = catalog([os.path.join(GOLDEN, "fit_noisy.results"), "-o", "g.fits"], self.dir)
        self.assertEqual(p.returncode, 0, p.stderr)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            t = Table.read(os.path.join(self.dir, "g.fits"))
        self.assertEqual(str(t["v0"].unit), "km / s")
        self.assertEqual(t["ra"].unit, "deg")
        # adev is in percent: the FITS standard writes it 10**-2.
        self.assertAlmostEqual(t["adev"].quantity[0].to_value(""), 0.0202809, places=9)
        self.assertIsNone(t["logt_L"].unit)     # dimensionless: its comment says what it holds
        with fits.open(os.path.join(self.dir, "g.fits")) as hdul:
            h = hdul[1].header
            comments = {h["TTYPE%d" % i]: h["TCOMM%d" % i] for i in range(1, h["TFIELDS"] + 1)}
        # The comments whole, as --columns prints them (up to its lists of
        # the realisations' columns and of the quality bits).
        p = catalog(["--columns"], self.dir)
        for line in p.stdout.splitlines():
            if line.endswith(":"):
                break
            name, _, what = line.split(None, 2)
            self.assertEqual(comments[name], what)
        self.assertIn("Z_sun = 0.019 (--z-sun)", comments["logZ_M"])

    def test_refusals(self):
        for bins in ("3,0.5", "x", "0,1"):
            with self.subTest(bins=bins):
                p = catalog(["any.out", "-o", "x.csv", "--age-bins", bins], self.dir)
                self.assertEqual(p.returncode, 2)


if __name__ == "__main__":
    unittest.main()
