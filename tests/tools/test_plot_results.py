"""The plotting script draws a PNG for a results file and for a chain-sample
file, with and without a truth file."""

import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

import fixtures  # noqa: E402
import plot_results  # noqa: E402

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"

TRUTH = {
    "components": [{"name": "t10_z020", "age_yr": 1e10, "Z": 0.02, "x": 0.6, "mass_fraction": 0.9},
                   {"name": "young pop", "age_yr": 1e9, "Z": 0.004, "x": 0.4,
                    "mass_fraction": 0.1}],
    "AV": 0.35, "v0_kms": 90.0, "vd_kms": 130.0, "mean_log_age_light": 9.6,
    "mean_log_age_mass": 9.9, "mean_Z_light": 0.0136, "mean_Z_mass": 0.018, "Mcor_tot": 2.2e6,
}


class Plots(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.results = self.path("fit.out")
        spectrum = []
        for i in range(300):
            l = 4000.0 + i
            w = 0.0 if 4100 <= l <= 4110 else (-1.0 if i == 50 else (-2.0 if i == 200 else 20.0))
            spectrum.append((l, 1.0 + 0.001 * i + (8.0 if w == -2.0 else 0.0), 1.0 + 0.001 * i, w))
        with open(self.results, "w") as fh:
            fh.write(fixtures.results_text(spectrum=spectrum))
        self.chains = self.path("pdf.chains")
        steps = [(1 + k % 3, 9.5 + 0.01 * (k % 7), -0.1, 9.9, 0.1, 0.3 + 0.001 * k, 6.3, 3.2)
                 for k in range(90)]
        with open(self.chains, "w") as fh:
            fh.write(fixtures.chains_text(steps))
        self.truth = self.path("truth.json")
        with open(self.truth, "w") as fh:
            json.dump(TRUTH, fh)

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def assertPng(self, path):
        with open(path, "rb") as fh:
            self.assertEqual(fh.read(8), PNG_MAGIC, path)
        self.assertGreater(os.path.getsize(path), 10000, path)

    def test_each_kind_of_file_with_and_without_truth(self):
        for src in (self.results, self.chains):
            for truth in (None, self.truth):
                with self.subTest(src=os.path.basename(src), truth=bool(truth)):
                    out = self.path(os.path.basename(src) + ("_t" if truth else "") + ".png")
                    args = [src, "-o", out] + (["--truth", truth] if truth else [])
                    self.assertEqual(plot_results.main(args), 0)
                    self.assertPng(out)

    def test_several_files_go_into_a_directory(self):
        outdir = self.path("plots") + "/"
        self.assertEqual(plot_results.main([self.results, self.chains, "-o", outdir]), 0)
        for name in ("fit.out.png", "pdf.chains.png"):
            self.assertPng(os.path.join(outdir, name))

    def test_default_output_is_beside_the_file(self):
        self.assertEqual(plot_results.main([self.results]), 0)
        self.assertPng(self.results + ".png")


if __name__ == "__main__":
    unittest.main()
