"""Truth files of either layout read into one; what a file lacks is None."""

import json
import math
import os
import tempfile
import unittest

import support  # noqa: F401  (puts the package on the path)
from korvandel import read_truth

EXAMPLE = {"components": [{"name": "a", "age_yr": 1e10, "Z": 0.05, "x": 0.6, "mass_fraction": 0.9},
                          {"name": "b", "age_yr": 1e8, "Z": 0.004, "x": 0.4,
                           "mass_fraction": 0.1}],
           "AV": 0.35, "v0_kms": 90.0, "vd_kms": 130.0, "mean_log_age_light": 9.39,
           "mean_log_age_mass": 9.97, "mean_Z_light": 0.0266, "mean_Z_mass": 0.0414,
           "Mcor_tot": 2.27e6}
MOCK = {"components": [{"file": "f1", "name": "p000_t01.00", "age_yr": 1e9, "MH": 0.0, "Z": 0.019,
                        "light_fraction_4020": 0.2, "mass_fraction": 0.1},
                       {"file": "f2", "name": "p022_t15.85", "age_yr": 1.5849e10, "MH": 0.22,
                        "Z": 0.0315, "light_fraction_4020": 0.8, "mass_fraction": 0.9}],
        "AV": 0.3, "v0_kms": 60.0, "vd_kms": 150.0, "SN": None,
        "derived": {"light_weighted_mean_log_age_yr": 9.82, "mass_weighted_mean_log_age_yr": 10.1}}


class Truth(unittest.TestCase):
    def test_layouts(self):
        e = read_truth(EXAMPLE)
        self.assertEqual((e["AV"], e["v0"], e["vd"], e["Mcor_tot"]), (0.35, 90.0, 130.0, 2.27e6))
        self.assertEqual(e["mean_Z_light"], 0.0266)          # the file's own, not recomputed
        self.assertEqual([c["x"] for c in e["components"]], [0.6, 0.4])
        m = read_truth(MOCK)
        self.assertEqual((m["AV"], m["v0"], m["vd"]), (0.3, 60.0, 150.0))
        self.assertEqual(m["mean_log_age_light"], 9.82)      # under "derived"
        self.assertIsNone(m["Mcor_tot"])                      # absent
        self.assertAlmostEqual(m["mean_Z_light"], 0.2 * 0.019 + 0.8 * 0.0315)
        self.assertAlmostEqual(m["mean_Z_mass"], 0.1 * 0.019 + 0.9 * 0.0315)
        self.assertEqual([c["x"] for c in m["components"]], [0.2, 0.8])
        # Reading what read_truth gives changes nothing.
        self.assertEqual(read_truth(m), m)

    def test_missing_keys_and_means_from_the_components(self):
        t = read_truth({"components": [{"name": "a", "age_yr": 1e9, "x": 0.5},
                                       {"name": "b", "age_yr": 1e10, "x": 0.5, "Z": 0.02}],
                        "v0_kms": "fast"})
        self.assertIsNone(t["v0"])              # not a number
        self.assertIsNone(t["AV"])
        self.assertAlmostEqual(t["mean_log_age_light"], 9.5)
        self.assertIsNone(t["mean_Z_light"])    # one component has no Z
        self.assertIsNone(t["mean_log_age_mass"])
        self.assertEqual(read_truth({})["components"], [])

    def test_files_that_are_not_truth_files(self):
        with tempfile.TemporaryDirectory() as d:
            for name, text, msg in (("list.json", "[1, 2]", "holds no JSON object"),
                                    ("bad.json", "{", "is not a JSON file")):
                path = os.path.join(d, name)
                with open(path, "w") as fh:
                    fh.write(text)
                with self.subTest(name=name):
                    with self.assertRaisesRegex(ValueError, msg):
                        read_truth(path)
            path = os.path.join(d, "ok.json")
            with open(path, "w") as fh:
                json.dump(MOCK, fh)
            self.assertTrue(math.isclose(read_truth(path)["AV"], 0.3))


if __name__ == "__main__":
    unittest.main()
