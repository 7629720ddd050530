"""End to end: the example generator makes its small variant (--tiny), the
program fits it in "FIT" and "PDF" mode, and the readers and the plots take
the real output files. The mock is made from components of the base with
their true errors, so a sound fit reaches chi2/Nl_eff near 1 and finds the
mix's mean age and extinction.

The binaries: see support.py."""

import json
import os
import subprocess
import tempfile
import unittest

import numpy as np

import support
from korvandel import outputs as kio
from korvandel import plot as plot_results

PROGRAM, GENERATOR = support.PROGRAM, support.GENERATOR


@unittest.skipUnless(support.BUILT, "korvandel and korvandel_example are not built")
class ExampleRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        subprocess.run([GENERATOR, cls.dir, "--tiny"], check=True, capture_output=True)
        cls.logs = {}
        for mode in ("fit", "pdf"):
            with open(os.path.join(cls.dir, "grid_%s.in" % mode)) as grid:
                p = subprocess.run([PROGRAM], stdin=grid, cwd=cls.dir, capture_output=True,
                                   text=True, timeout=120)
            cls.logs[mode] = p
        with open(os.path.join(cls.dir, "truth.json")) as fh:
            cls.truth = json.load(fh)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def test_program_runs_quietly_on_standard_error(self):
        for mode, p in self.logs.items():
            with self.subTest(mode=mode):
                self.assertEqual(p.returncode, 0, p.stdout[-2000:])
                # Standard error is not a terminal here: no progress line.
                self.assertEqual(p.stderr, "")
                self.assertIn("Welcome to KORVANDEL", p.stdout)

    def test_results_file_of_the_fit(self):
        r = kio.read_results(self.path("out", "mock_fit.out"))
        t = self.truth
        self.assertEqual(r.N_base, 6)
        self.assertEqual(r["arq_obs"], "mock_galaxy.txt")
        self.assertEqual(r["red_law_option"], "CCM")
        self.assertEqual(r.N_chains, 4)
        self.assertEqual(r.chains["x"].shape, (6, 6))
        # The fit reaches the noise level and finds the mix.
        self.assertGreater(r["chi2/Nl_eff"], 0.7)
        self.assertLess(r["chi2/Nl_eff"], 1.5)
        self.assertAlmostEqual(r["AV_min"], t["AV"], delta=0.1)
        self.assertAlmostEqual(r.mean_log_age("light"), t["mean_log_age_light"], delta=0.15)
        self.assertAlmostEqual(r["sum-of-x"], 100.0, delta=10.0)
        self.assertAlmostEqual(float(np.sum(r.components["x_j"])), r["sum-of-x"], delta=0.01)
        self.assertAlmostEqual(float(np.sum(r.components["Mcor_j"])), 100.0, delta=0.01)

    def test_synthetic_spectrum_marks_the_flagged_pixels(self):
        r = kio.read_results(self.path("out", "mock_fit.out"))
        s = r.spectrum
        l_ini, l_fin = r["l_ini"], r["l_fin"]
        # The cushion points are left out: the points of [l_ini, l_fin] only.
        self.assertEqual(len(s["l_obs"]), r["Nl_obs"])
        self.assertEqual(len(s["l_obs"]), int(round((l_fin - l_ini) / r["dl"])) + 1)
        self.assertEqual(s["l_obs"][0], l_ini)
        self.assertEqual(s["l_obs"][-1], l_fin)
        # Every cosmic-ray pixel of the mock (flag 2) inside the range is -2.
        mock = np.loadtxt(self.path("spectra", "mock_galaxy.txt"))
        inside = (mock[:, 0] >= l_ini) & (mock[:, 0] <= l_fin)
        flagged = set(mock[inside & (mock[:, 3] > 1), 0])
        self.assertTrue(flagged)
        self.assertEqual(set(s["l_obs"][s["wei"] == -2]), flagged)
        used = s["wei"] > 0
        self.assertEqual(int(used.sum()), r["Nl_eff"])
        self.assertEqual(int(used.sum() + (s["wei"] == -1).sum()), r["NOl_eff"])

    def test_chain_sample_file_of_the_sampling_run(self):
        self.assertFalse(os.path.exists(self.path("out", "mock_pdf.out")))
        c = kio.read_chains(self.path("out", "mock_pdf.chains"))
        self.assertEqual(c.header["N_base"], 6)
        self.assertEqual(c.header["N_chains"], 4)
        self.assertGreater(len(c), 0)
        self.assertEqual(set(np.unique(c["i_chain"])), {1.0, 2.0, 3.0, 4.0})
        self.assertTrue(np.all(np.isfinite(c["AV"])))
        self.assertAlmostEqual(float(np.median(c["at_flux"])),
                               self.truth["mean_log_age_light"], delta=0.15)
        self.assertAlmostEqual(float(np.median(c["AV"])), self.truth["AV"], delta=0.1)

    def test_plots_of_the_real_files(self):
        for name in ("mock_fit.out", "mock_pdf.chains"):
            with self.subTest(name=name):
                out = plot_results.plot_file(self.path("out", name), self.path(name + ".png"),
                                             self.truth)
                self.assertGreater(os.path.getsize(out), 10000)


if __name__ == "__main__":
    unittest.main()
