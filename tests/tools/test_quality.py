"""The catalogue's quality column: every bit on a small results file that
has just the one fault, with the box limits of a configuration file; the
bits that compare a fit with its catalogue; the thresholds as options."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "python"))

import fixtures  # noqa: E402
from fixtures import F, E, I  # noqa: E402
from test_catalog import catalog, read_csv  # noqa: E402
from korvandel import quality  # noqa: E402


def edit(text, label, field):
    """The results text with the field(s) before `label` replaced by `field`
    (of the same width)."""
    out = []
    hits = 0
    for line in text.split("\n"):
        at = line.find(label)
        if at >= 0 and not hits:
            hits += 1
            line = field.ljust(len(line[:at])) + line[at:]
        out.append(line)
    assert hits == 1, label
    return "\n".join(out)


def flags(clip_bug=0, rc_crash=0, burn_in=1):
    return I(clip_bug, 2) + "  " + I(rc_crash, 2) + "  " + I(burn_in, 2) + "    " + I(7, 5) \
        + "  " + F(2.0, 4, 1) + "  " + E(45.67, 10, 3) + "   "


FLAGS = "[Clip-Bug, RC-Crash"
# The configuration's box (examples/configs/quick.txt): AV and YAV -1 to 4,
# v0 -500 to 500, vd 0 to 500 km/s; 1 % of the box is 0.05 mag, 10 and 5 km/s.
CASES = [
    ("clean", [], []),
    ("unusable", [("[Nl_eff]", I(0, 6))], ["unusable"]),
    ("av_edge", [("[AV_min", F(3.96, 7, 4))], ["AV_edge"]),
    ("av_near", [("[AV_min", F(3.9, 7, 4))], []),
    ("av_low", [("[AV_min", F(-0.96, 7, 4))], ["AV_edge"]),
    ("yav_edge", [("[YAV_min", F(-0.97, 7, 4))], ["YAV_edge"]),
    ("yav_unused", [("[YAV_min", F(-0.97, 7, 4)), ("[N_YAV_components", I(0, 5))], []),
    ("v0_edge", [("[v0_min  (km/s)]", F(-491.0, 7, 2))], ["v0_edge"]),
    ("vd_edge", [("[vd_min  (km/s)]", F(4.0, 7, 2))], ["vd_edge"]),
    ("clipped", [("[Ntot_cliped", I(91, 6) + "    NSIGMA")], ["clipped"]),
    ("clip_5pc", [("[Ntot_cliped", I(90, 6) + "    NSIGMA")], []),
    ("clip_bug", [(FLAGS, flags(clip_bug=1))], ["clip_bug"]),
    ("rc_crash", [(FLAGS, flags(rc_crash=1))], ["rc_crash"]),
    ("burn_in", [(FLAGS, flags(burn_in=0))], ["burn_in"]),
    ("no_fit", [(FLAGS, flags(burn_in=-1))], ["unusable"]),
    ("low_sn", [("[S/N in S/N window]", F(4.9, 8, 3))], ["low_sn"]),
    ("high_chi2", [("[chi2/Nl_eff]", E(3.2, 12, 5))], ["high_chi2"]),
    ("two", [(FLAGS, flags(burn_in=0)), ("[S/N in S/N window]", F(2.0, 8, 3))],
     ["burn_in", "low_sn"]),
]


class QualityBits(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        shutil.copyfile(os.path.join(ROOT, "examples", "configs", "quick.txt"),
                        os.path.join(self.dir, "config.txt"))
        os.mkdir(os.path.join(self.dir, "out"))
        base = edit(fixtures.results_text(), FLAGS, flags())
        for name, edits, _ in CASES:
            text = base
            for label, field in edits:
                text = edit(text, label, field)
            with open(os.path.join(self.dir, "out", name + ".out"), "w") as fh:
                fh.write(text)

    def rows(self, *options):
        p = catalog(["out", "-o", "q.csv"] + list(options), self.dir)
        self.assertEqual(p.returncode, 1, p.stderr)         # two fits are not usable
        return {os.path.basename(r["file"])[:-4]: r for r in read_csv(
            os.path.join(self.dir, "q.csv"))[1]}

    def test_one_bit_per_fault(self):
        rows = self.rows()
        for name, _, bits in CASES:
            with self.subTest(name):
                self.assertEqual(quality.bit_names(int(rows[name]["quality"])), bits)

    def test_thresholds_are_options(self):
        rows = self.rows("--edge", "0.03", "--clip", "0.06", "--min-sn", "40", "--chi2", "4")
        for name, bits in (("av_near", ["AV_edge", "low_sn"]), ("clipped", ["low_sn"]),
                           ("high_chi2", ["low_sn"]), ("clean", ["low_sn"])):
            with self.subTest(name):
                self.assertEqual(quality.bit_names(int(rows[name]["quality"])), bits)

    def test_without_its_configuration_the_edges_are_not_judged(self):
        os.remove(os.path.join(self.dir, "config.txt"))
        rows = self.rows()
        self.assertEqual(rows["av_edge"]["quality"], "0")
        self.assertEqual(rows["burn_in"]["quality"], str(1 << 8))

    def test_columns_list_every_bit(self):
        p = catalog(["--columns"], self.dir)
        self.assertEqual(p.returncode, 0, p.stderr)
        for bit, name, _ in quality.BITS:
            self.assertRegex(p.stdout, r"(?m)^ *%d %s " % (bit, name))
        self.assertRegex(p.stdout, r"(?m)^quality ")


class CatalogueWideBits(unittest.TestCase):
    """chi2 and the realisations' spread against the catalogue's medians."""

    def row(self, chi2, v0_err, unusable=None):
        return {"_quality": {"unusable": unusable}, "chi2_Nl_eff": chi2, "v0_err": v0_err,
                "vd_err": 10.0}

    def test_medians_of_the_usable_fits(self):
        rows = [self.row(1.0, 5.0), self.row(1.1, 6.0), self.row(0.9, 5.5),
                self.row(3.5, 16.0), self.row(3.0, 16.5 - 0.1),
                # unusable: its chi2 and spread move neither median
                self.row(100.0, 500.0, unusable="no point fitted"),
                self.row(100.0, 500.0, unusable="no point fitted"),
                self.row(100.0, 500.0, unusable="no point fitted"),
                {"status": "missing"}]
        quality.assign(rows)
        # medians over the five usable fits: chi2 1.1, v0_err 6.0
        self.assertEqual([quality.bit_names(r["quality"]) for r in rows[:5]],
                         [[], [], [], ["high_chi2"], []])
        self.assertEqual(quality.bit_names(rows[5]["quality"]),
                         ["unusable", "high_chi2", "wide_errors"])
        self.assertNotIn("quality", rows[8])
        rows[4]["v0_err"] = 18.5
        quality.assign(rows, quality.Thresholds(spread=3.0))
        self.assertEqual(quality.bit_names(rows[4]["quality"]), ["wide_errors"])


if __name__ == "__main__":
    unittest.main()
