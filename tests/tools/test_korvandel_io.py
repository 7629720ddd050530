"""Readers of the results and chain-sample files (korvandel.outputs), on
small files laid out as the program writes them."""

import math
import os
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))

import fixtures  # noqa: E402
from korvandel import outputs as kio  # noqa: E402


class FileCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def write(self, name, text):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w") as fh:
            fh.write(text)
        return path


class ResultsHeader(FileCase):
    def test_every_labelled_value_under_its_label(self):
        r = kio.read_results(self.write("r.out", fixtures.results_text()))
        expected = {
            "arq_obs": "galaxy 1.txt", "arq_base": "base_list.txt", "arq_config": "config.txt",
            "N_base": 3, "N_YAV_components": 1, "i_FitPowerLaw": 0, "alpha_PowerLaw": -9.99,
            "red_law_option": "CCM", "q_norm": 1.456789,
            "l_ini": 3700.0, "l_fin": 5600.0, "dl": 1.0, "dl_cushion": 30.0,
            "l_norm": 4020.0, "llow_norm": 4010.0, "lupp_norm": 4060.0, "fobs_norm": 25.123456,
            "llow_SN": 4730.0, "lupp_SN": 4780.0, "SN_SNwindow": 31.5, "SN_normwindow": 30.25,
            "SNerr_SNwindow": 29.0, "fscale_chi2": 1.0,
            "idum_orig": -20240612, "NOl_eff": 1800, "Nl_eff": 1790,
            "Ntot_cliped": 10, "clip_method": "NSIGMA", "Nglobal_steps": 1234567,
            "N_chains": 2, "NEX0s_base": 3,
            "i_CLIP_BUG_FLAG": 0, "i_RC_CRASH_FLAG": 1, "IsBurnInOver": 1,
            "n_censored_weights": 7, "wei_nsig_threshold": 2.0, "wei_limit": 45.67,
            "idt_all": 42, "wdt_TotTime": 41.5, "wdt_UsrTime": 41.0, "wdt_SysTime": 0.5,
            "chi2/Nl_eff": 1.0523, "adev": 3.21, "sum-of-x": 99.6234, "Flux_tot": 31.25,
            "Mini_tot": 3.1e6, "Mcor_tot": 2.25e6,
            "v0_min": 88.5, "vd_min": 131.25, "AV_min": 0.3456, "YAV_min": -0.05,
            "v0_before_EX0s": 85.25, "vd_before_EX0s": 129.75, "Nl_obs": 5,
        }
        for key, value in expected.items():
            with self.subTest(key=key):
                self.assertIn(key, r.values)
                if isinstance(value, str):
                    self.assertEqual(r[key], value)
                else:
                    self.assertAlmostEqual(r[key], value, places=5)
        # An overflowing field reads as NaN.
        self.assertTrue(math.isnan(r["SNerr_normwindow"]))

    def test_files_that_are_not_results_say_why(self):
        cases = {
            "placeholder": ("This file will be overwritten in a few minutes...\n", "placeholder"),
            "aborted": ("## ATT: fobs_norm =   -1.000E+00\n## arq_obs = x\n## Run aborted:(\n",
                        "not positive"),
            "chains": (fixtures.chains_text([(1, 9.0, 0.0, 9.5, 0.1, 0.3, 6.0, 3.2)]),
                       "read_chains"),
        }
        for name, (text, why) in cases.items():
            with self.subTest(name=name):
                with self.assertRaisesRegex(ValueError, why):
                    kio.read_results(self.write(name, text))

    def test_names_stay_texts_and_every_value_knows_its_line(self):
        # A name that reads as a number, or holds a bracket, is the name.
        text = fixtures.results_text().replace(
            "galaxy 1.txt" + " " * 28 + " [arq_obs]", "2024" + " " * 36 + " [arq_obs]").replace(
            "base_list.txt" + " " * 27 + " [arq_base]", "b[1].list" + " " * 31 + " [arq_base]")
        r = kio.read_results(self.write("r.out", text))
        self.assertEqual((r["arq_obs"], r["arq_base"], r["red_law_option"]),
                         ("2024", "b[1].list", "CCM"))
        lines = text.split("\n")
        for key in ("arq_obs", "N_base", "Nl_eff", "clip_method", "dl_cushion", "YAV_min"):
            with self.subTest(key=key):
                self.assertIn("[", lines[r.value_lines[key] - 1])
        self.assertEqual((r.value_lines["arq_obs"], r.value_lines["Nl_eff"]), (6, 40))

    def test_kind_of_every_output_file(self):
        aborted = "## ATT: fobs_norm =   -1.000E+00\n## arq_obs = dark 1.txt   \n## Run aborted:(\n"
        cases = [
            ("results", fixtures.results_text(), "results"),
            ("chains", fixtures.chains_text([(1, 9.0, 0.0, 9.5, 0.1, 0.3, 6.0, 3.2)]), "chains"),
            ("placeholder", kio.PLACEHOLDER + "\n", "placeholder"),
            ("placeholder and more", kio.PLACEHOLDER + "\nmore\n", None),
            ("aborted", aborted, "aborted"),
            ("other", "something else\n", None),
            ("empty", "", None),
        ]
        for name, text, kind in cases:
            with self.subTest(name=name):
                self.assertEqual(kio.output_kind(self.write(name, text)), kind)
        self.assertEqual(kio.read_aborted(self.write("a", aborted)), {"arq_obs": "dark 1.txt"})
        self.assertEqual(kio.read_aborted(self.write("b", "## ATT: fobs_norm = 0\n")),
                         {"arq_obs": ""})
        with self.assertRaisesRegex(ValueError, "not the file of an aborted run"):
            kio.read_aborted(self.write("c", kio.PLACEHOLDER + "\n"))

    def test_truncated_file_is_refused(self):
        text = fixtures.results_text()
        cut = text[: text.index("## Synthetic spectrum")]
        with self.assertRaisesRegex(ValueError, "no synthetic spectrum"):
            kio.read_results(self.write("cut.out", cut))
        # Cut inside the component table: a ValueError naming the file, no IndexError.
        cut = text[: text.index("  2  ", text.index("# j     x_j(%)"))]
        with self.assertRaisesRegex(ValueError, "cut2.out is not a complete results file"):
            kio.read_results(self.write("cut2.out", cut))


class ResultsTables(FileCase):
    def test_component_columns(self):
        r = kio.read_results(self.write("r.out", fixtures.results_text()))
        c = r.components
        np.testing.assert_array_equal(c["j"], [1, 2, 3])
        np.testing.assert_allclose(c["x_j"], [55.1234, 30.5, 14.0])
        np.testing.assert_allclose(c["Mcor_j"], [92.25, 7.5, 0.25])
        np.testing.assert_allclose(c["age_j"], [1e10, 1e9, 1e8])
        np.testing.assert_allclose(c["Z_j"], [0.02, 0.004, 0.05])
        np.testing.assert_allclose(c["(L/M)_j"], [1.25e-5, 8.5e-5, 4.0e-4])
        np.testing.assert_array_equal(c["YAV?"], [0, 1, 0])
        # A component name may hold a blank: the columns are read by position.
        self.assertEqual(c["component_j"], ["t10_z020", "young pop", "t00.1_z050"])
        np.testing.assert_allclose(c["SSP_AV"], [0.25, -0.1, 1.5])
        np.testing.assert_allclose(c["SSP_x"], [98.0, 101.5, 80.0])
        # Light-weighted mean log age from the fractions.
        x = np.array([55.1234, 30.5, 14.0]) / 99.6234
        self.assertAlmostEqual(r.mean_log_age("light"), float(np.sum(x * [10, 9, 8])), places=6)
        # [M/H] of the mean metallicity, against the base's solar Z.
        z_mean = float(np.sum(x * [0.02, 0.004, 0.05]))
        self.assertAlmostEqual(r.mean_MH("light"), np.log10(z_mean / 0.019), places=6)
        self.assertAlmostEqual(r.mean_MH("light", z_sun=0.02), np.log10(z_mean / 0.02), places=6)
        m = np.array([92.25, 7.5, 0.25]) / 100.0
        self.assertAlmostEqual(r.mean_MH("mass"),
                               np.log10(np.sum(m * [0.02, 0.004, 0.05]) / np.sum(m) / 0.019),
                               places=6)

    def test_chain_statistics_with_and_without_continuation_lines(self):
        # 2 chains: 4 values per row; 19 chains: 21 values, 20 on the first
        # line and 1 on a continuation line; 40 chains: three lines.
        for n_chains in (2, 19, 40):
            with self.subTest(n_chains=n_chains):
                r = kio.read_results(self.write("r%d.out" % n_chains,
                                                fixtures.results_text(n_chains=n_chains)))
                cols = n_chains + 2
                ch = r.chains
                self.assertEqual(ch["x"].shape, (3, cols))
                np.testing.assert_allclose(ch["x"][1], [2 + 0.001 * k for k in range(cols)])
                np.testing.assert_allclose(ch["AV"], [0.3 + 0.01 * k for k in range(cols)])
                np.testing.assert_allclose(ch["chi2"], [1.0 + 0.1 * k for k in range(cols)])
                np.testing.assert_allclose(ch["Mass"], [2.0e6 + 1.0e4 * k for k in range(cols)])
                # The negative mass of component 2 under the mean vector: asterisks.
                self.assertTrue(math.isnan(ch["m"][1, 1]))
                np.testing.assert_allclose(ch["m"][2, 2:], [30.0 + k for k in range(2, cols)])
                self.assertAlmostEqual(r["v0_before_EX0s"], 85.25)

    def test_synthetic_spectrum_and_weight_markers(self):
        r = kio.read_results(self.write("r.out", fixtures.results_text()))
        s = r.spectrum
        np.testing.assert_allclose(s["l_obs"], [4000, 4001, 4002, 4003, 4004])
        np.testing.assert_allclose(s["f_syn"], [0.99, 1.0, 1.0, 1.01, 1.0])
        # used, masked (0), flagged (-2), clipped (-1), used
        np.testing.assert_allclose(s["wei"], [10.0, 0.0, -2.0, -1.0, 12.345])
        # -1234.5 does not fit F10.5 ("-1234.50000" needs 11 columns): asterisks.
        self.assertTrue(math.isnan(s["f_obs"][4]))
        self.assertAlmostEqual(s["f_obs"][2], 3.5)

    def test_announced_point_count_must_match(self):
        text = fixtures.results_text().replace("    5    [Nl_obs]", "    6    [Nl_obs]")
        with self.assertRaisesRegex(ValueError, "5 spectrum lines where 6"):
            kio.read_results(self.write("r.out", text))


class ChainSamples(FileCase):
    def test_header_and_columns(self):
        steps = [(1, 9.5, -0.1, 9.9, 0.2, 0.35, 6.35, 3.25),
                 (1, 9.4, -0.2, 9.8, 0.1, 0.36, 6.34, 3.24),
                 (2, 9.3, 0.0, 9.7, 0.0, -0.01, 6.30, 3.30),
                 (100, 9.2, float("nan"), 9.6, 0.0, 0.4, 6.2, 1234.5)]
        c = kio.read_chains(self.write("c.chains", fixtures.chains_text(steps)))
        self.assertEqual(c.header["arq_obs"], "mock_galaxy.txt")
        self.assertEqual(c.header["red_law"], "CCM")
        self.assertEqual(c.header["N_base"], 18)
        self.assertEqual(c.header["N_chains"], 3)
        self.assertEqual(c.header["N_FreezeIn"], 2100)
        self.assertEqual(c.header["Nmax_steps"], 4200)
        self.assertEqual(len(c), 4)
        np.testing.assert_allclose(c["i_chain"][:3], [1, 1, 2])
        np.testing.assert_allclose(c["AV"], [0.35, 0.36, -0.01, 0.4])
        np.testing.assert_allclose(c["log_Mass"], [6.35, 6.34, 6.30, 6.2])
        # Chain 100 does not fit I2, a non-finite value and 1234.5 do not fit F8.4.
        for key in ("i_chain", "am_flux", "log_Chi2"):
            self.assertTrue(math.isnan(c[key][3]), key)
        self.assertTrue(kio.is_chain_file(c.path))

    def test_empty_sampling_gives_empty_columns(self):
        c = kio.read_chains(self.write("c.chains", fixtures.chains_text([])))
        self.assertEqual(len(c), 0)
        self.assertEqual(set(c.columns), set(kio.CHAIN_COLUMNS))

    def test_results_file_is_refused(self):
        with self.assertRaisesRegex(ValueError, "not a chain-sample file"):
            kio.read_chains(self.write("r.out", fixtures.results_text()))


if __name__ == "__main__":
    unittest.main()
