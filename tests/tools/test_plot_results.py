"""The plot tool draws a PNG for a results file and for a chain-sample file,
with and without a truth file of either layout; bad input gives one line on
standard error, not a traceback; so does a Python without numpy."""

import contextlib
import io
import json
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
from korvandel import plot  # noqa: E402

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
PLOT_TOOL = os.path.join(ROOT, "tools", "korvandel-plot")
COMPARE = os.path.join(ROOT, "examples", "compare_truth.py")

# The example's layout: flat keys, components with "x".
TRUTH = {
    "components": [{"name": "t10_z020", "age_yr": 1e10, "Z": 0.02, "x": 0.6, "mass_fraction": 0.9},
                   {"name": "young pop", "age_yr": 1e9, "Z": 0.004, "x": 0.4,
                    "mass_fraction": 0.1}],
    "AV": 0.35, "v0_kms": 90.0, "vd_kms": 130.0, "mean_log_age_light": 9.6,
    "mean_log_age_mass": 9.9, "mean_Z_light": 0.0136, "mean_Z_mass": 0.018, "Mcor_tot": 2.2e6,
}
# A mock's layout: light fractions under another key, means under "derived",
# no mean Z and no mass.
MOCK_TRUTH = {
    "id": "mock03",
    "components": [{"file": "a.txt", "name": "t10_z020", "age_yr": 1e10, "MH": 0.02, "Z": 0.02,
                    "light_fraction_4020": 0.7, "mass_fraction": 0.95},
                   {"file": "b.txt", "name": "t00.1_z050", "age_yr": 1e8, "MH": 0.42, "Z": 0.05,
                    "light_fraction_4020": 0.3, "mass_fraction": 0.05}],
    "AV": 0.55, "v0_kms": 140.0, "vd_kms": 95.0, "SN": 40.0,
    "derived": {"light_weighted_mean_log_age_yr": 9.4, "mass_weighted_mean_log_age_yr": 9.95},
}


class Plots(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.results = self.path("fit.out")
        spectrum = []
        for i in range(1500):
            l = 3800.0 + i
            w = 0.0 if 4100 <= l <= 4110 else (-1.0 if i == 50 else (-2.0 if i == 200 else 20.0))
            spectrum.append((l, 1.0 + 0.001 * (i % 300) + (8.0 if w == -2.0 else 0.0),
                             1.0 + 0.001 * (i % 300), w))
        with open(self.results, "w") as fh:
            fh.write(fixtures.results_text(spectrum=spectrum))
        self.chains = self.path("pdf.chains")
        steps = [(1 + k % 3, 9.5 + 0.01 * (k % 7), -0.1, 9.9, 0.1, 0.3 + 0.001 * k, 6.3, 3.2)
                 for k in range(90)]
        with open(self.chains, "w") as fh:
            fh.write(fixtures.chains_text(steps))
        self.truth = self.json("truth.json", TRUTH)
        self.mock_truth = self.json("mock03_truth.json", MOCK_TRUTH)

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def json(self, name, obj):
        with open(self.path(name), "w") as fh:
            json.dump(obj, fh)
        return self.path(name)

    def assertPng(self, path):
        with open(path, "rb") as fh:
            self.assertEqual(fh.read(8), PNG_MAGIC, path)
        self.assertGreater(os.path.getsize(path), 10000, path)

    def draw(self, args):
        with contextlib.redirect_stdout(io.StringIO()):
            return plot.main(args)

    def test_each_kind_of_file_with_every_kind_of_truth(self):
        # Truth files: none, the example's, a mock's, and one with a single
        # key (every other quantity absent).
        partial = self.json("partial.json", {"AV": 0.4})
        cases = [(src, truth, []) for src in (self.results, self.chains)
                 for truth in (None, self.truth, self.mock_truth, partial)]
        cases += [(self.results, t, ["--zoom", "--z-sun", "0.02"]) for t in (None, self.mock_truth)]
        for k, (src, truth, extra) in enumerate(cases):
            with self.subTest(src=os.path.basename(src), truth=truth, extra=extra):
                out = self.path("%d.png" % k)
                args = [src, "-o", out] + (["--truth", truth] if truth else []) + extra
                self.assertEqual(self.draw(args), 0)
                self.assertPng(out)

    def test_several_files_go_into_a_directory(self):
        outdir = self.path("plots") + "/"
        self.assertEqual(self.draw([self.results, self.chains, "-o", outdir]), 0)
        for name in ("fit.out.png", "pdf.chains.png"):
            self.assertPng(os.path.join(outdir, name))

    def test_default_output_is_beside_the_file(self):
        self.assertEqual(self.draw([self.results]), 0)
        self.assertPng(self.results + ".png")

    def run_tool(self, script, args, python="/usr/bin/python3", flags=()):
        return subprocess.run([python, *flags, script, *args], capture_output=True, text=True,
                              cwd=self.tmp.name, env=dict(os.environ, MPLBACKEND="Agg"))

    def assertOneLine(self, p, *texts, status=1):
        self.assertEqual(p.returncode, status, p.stderr)
        self.assertNotIn("Traceback", p.stderr)
        lines = p.stderr.strip().split("\n")
        self.assertEqual(len(lines), 1, p.stderr)
        for t in texts:
            self.assertIn(t, lines[0])

    def test_bad_inputs_give_one_line(self):
        cut = self.path("cut.out")
        with open(self.results) as fh:
            text = fh.read()
        with open(cut, "w") as fh:
            fh.write(text[: text.index("  2  ", text.index("# j     x_j(%)"))])
        notjson = self.path("bad.json")
        with open(notjson, "w") as fh:
            fh.write("{ not json")
        cases = [
            ([self.truth], "is not a results file"),              # a JSON file given as results
            ([cut], "cut.out is not a complete results file"),
            ([self.path("missing.out")], "missing.out"),
            ([self.results, "--truth", notjson], "bad.json is not a JSON file"),
            ([self.results, "--truth", self.path("nope.json")], "nope.json"),
        ]
        for args, text in cases:
            with self.subTest(args=args[-1]):
                self.assertOneLine(self.run_tool(PLOT_TOOL, args), "korvandel-plot: ", text)

    def test_without_numpy_the_tools_say_what_to_install(self):
        # -S: no site directories, so Debian's numpy and matplotlib are not found.
        # The tools' launcher exits 2 (a missing dependency, as a bad command
        # line); the example's script 1.
        for script, args, status in ((PLOT_TOOL, [self.results], 2),
                                     (COMPARE, [self.truth, self.results], 1)):
            with self.subTest(script=os.path.basename(script)):
                p = self.run_tool(script, args, flags=["-S"])
                self.assertOneLine(p, "cannot import numpy", "python3-numpy", status=status)

    def test_compare_truth_takes_a_truth_of_another_layout(self):
        p = self.run_tool(COMPARE, [self.mock_truth, self.results, self.chains])
        self.assertEqual(p.returncode, 0, p.stderr)
        rows = {line[:28].strip(): line[28:].split() for line in p.stdout.splitlines()[1:]}
        self.assertEqual(rows["AV"][0], "0.550")
        self.assertEqual(rows["<log age>_L"][0], "9.400")
        # The mean Z comes from the components: log10((0.7*0.02 + 0.3*0.05)/0.019).
        self.assertEqual(rows["<[M/H]>_L"][0], "0.184")
        # No mass in the truth: the fit's value stands alone in its row.
        self.assertEqual(len(rows["log Mcor_tot"]), 4)  # fit, then the chains' "a +- b"
        self.assertEqual(rows["x t10_z020"], ["0.700", "0.553"])


if __name__ == "__main__":
    unittest.main()
