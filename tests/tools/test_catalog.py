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
        self.assertAlmostEqual(float(fit["logZ_L"]), math.log10(z / 0.02), places=9)

    def test_folder_with_every_kind_of_file_and_age_bins(self):
        folder = os.path.join(self.dir, "out")
        os.mkdir(folder)
        self.write("out/a.out", fixtures.results_text())
        self.write("out/b.out", "This file will be overwritten in a few minutes...\n")
        self.write("out/c.out", "## ATT: fobs_norm =   -1.000E+00\n## arq_obs = dark.txt"
                   + " " * 92 + "\n## Run aborted:(\n")
        self.write("out/notes.txt", "something else\n")
        p = catalog(["out", "-o", "f.csv", "--age-bins", "0.5,5"], self.dir)
        self.assertEqual(p.returncode, 0, p.stderr)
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
            self.assertEqual(p.returncode, 0, p.stderr)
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
        self.write("w/journal.jsonl", json.dumps({"run": 3, "state": "failed"}) + "\n")
        p = catalog(["w", "-o", "w.csv"], self.dir)
        self.assertEqual(p.returncode, 0, p.stderr)
        _, rows = read_csv(os.path.join(self.dir, "w.csv"))
        self.assertEqual([(r["run"], r["status"], r["arq_obs"], r["idum_orig"]) for r in rows],
                         [("1", "done", "g1.txt", "-20240612"), ("2", "aborted", "g2.txt", "-8"),
                          ("3", "failed", "g3.txt", "-9"), ("4", "missing", "g4.txt", "-10")])
        self.assertEqual(rows[1]["file"], os.path.join(d, "r2.out.aborted"))

    def test_refusals(self):
        broken = fixtures.results_text().replace("[Nl_eff]", "[something else]")
        self.write("broken.out", broken)
        p = catalog(["broken.out", "-o", "x.csv"], self.dir)
        self.assertEqual(p.returncode, 2)
        self.assertIn("line 40 is not [Nl_eff]", p.stderr)
        for bins in ("3,0.5", "x", "0,1"):
            with self.subTest(bins=bins):
                p = catalog(["broken.out", "-o", "x.csv", "--age-bins", bins], self.dir)
                self.assertEqual(p.returncode, 2)


if __name__ == "__main__":
    unittest.main()
