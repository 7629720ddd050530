"""The pieces of the realisations: the single-precision texts (the same as
korvandel-prep's), the percentiles, the normal deviates, the perturbed
spectrum of a results file, and fit(..., realisations=N)."""

import math
import os
import sys
import tempfile
import unittest

import numpy as np

import support
import korvandel
from korvandel import realisations as R
from korvandel._float32 import f32, f32_text

sys.path.insert(0, os.path.join(support.ROOT, "tests", "tools"))
import fixtures  # noqa: E402

try:
    from korvandel import prep
except ImportError:     # prep needs astropy
    prep = None


class Numbers(unittest.TestCase):
    @unittest.skipIf(prep is None, "korvandel.prep needs astropy")
    def test_texts_are_those_of_prep(self):
        rng = np.random.default_rng(3)
        v = np.concatenate([rng.standard_normal(20000) * 10.0 ** rng.integers(-40, 38, 20000),
                            rng.uniform(3000, 8000, 5000),
                            [0.1, 3540.5, 1.3e10, 3.4028235e38, -3.4028235e38, 1e-45, -0.0, 0.0,
                             1.0, 16777217.0, 0.30000001]]).astype(np.float32)
        v = v[np.isfinite(v)]
        self.assertEqual([f32_text(x) for x in v.tolist()], prep.f32_texts(v))
        for x in v.tolist()[:2000]:
            self.assertEqual(f32(float(f32_text(x))), x)
        with self.assertRaises(ValueError):
            f32_text(math.inf)

    def test_percentiles_as_numpy_gives_them(self):
        for values in ([3.0], [1.0, 2.0], [5.0, 1.0, 4.0, 2.0, 3.0],
                       list(np.random.default_rng(1).normal(size=20)),
                       [1.0, math.nan, 2.0, None, 4.0]):
            finite = [v for v in values if v is not None and math.isfinite(v)]
            p16, p50, p84, err = R.percentiles(values)
            np.testing.assert_allclose([p16, p50, p84], np.percentile(finite, [16, 50, 84]),
                                       rtol=0, atol=1e-12)
            self.assertAlmostEqual(err, (p84 - p16) / 2)
        self.assertTrue(all(math.isnan(v) for v in R.percentiles([math.nan, None])))

    def test_normal_deviates_and_seeds(self):
        a, b = R.Normal(5), R.Normal(5)
        x = [a() for _ in range(20000)]
        self.assertEqual(x[:100], [b() for _ in range(100)])
        self.assertAlmostEqual(sum(x) / len(x), 0.0, delta=0.03)
        self.assertAlmostEqual(math.sqrt(sum(v * v for v in x) / len(x)), 1.0, delta=0.02)
        self.assertAlmostEqual(sum(abs(v) < 1 for v in x) / len(x), 0.6827, delta=0.01)
        seeds = {R.run_seed(1, k, r) for k in range(1, 30) for r in range(1, 30)}
        self.assertEqual(len(seeds), 29 * 29)
        self.assertTrue(all(-2**31 < s < 0 for s in seeds))
        self.assertNotEqual(R.noise_seed(1, 2, 3), R.noise_seed(1, 3, 2))


class Perturbed(unittest.TestCase):
    def test_model_points_and_kept_points(self):
        # Synthetic spectrum at 4000..4004 A, fobs_norm 25.123456; the file's
        # fitted window is 3700-5600 A: 3650 A lies outside it.
        with tempfile.TemporaryDirectory() as tmp:
            res_path = os.path.join(tmp, "r.out")
            with open(res_path, "w") as fh:
                fh.write(fixtures.results_text(spectrum=[(4000.0, 1.0, 0.5, 1.0),
                                                          (4002.0, 1.0, 1.5, 1.0),
                                                          (4004.0, 1.0, 1.0, 1.0)]))
            res = korvandel.read_results(res_path)
            obs = os.path.join(tmp, "obs.txt")
            with open(obs, "w") as fh:
                fh.write("# a header line\n3650.0 7.0 0.5 0\n4001.0  9.0, 0.25 0.0\n"
                         "4003.0 9.0 0.5 2.0\n4004.0 9.0 0.0 0\n")
            zero = R.perturbed_spectrum(obs, res, 4, True, lambda: 0.0)
            self.assertEqual(zero.split("\n"), [
                "# a header line", "3650.0 7.0 0.5 0",
                # fobs_norm x (0.5 + 1.5) / 2, as the float32 text
                "4001.0 %s 0.25 0.0" % f32_text(res["fobs_norm"]),
                "4003.0 9.0 0.5 2.0",                 # flagged: kept
                "4004.0 %s 0.0 0" % f32_text(res["fobs_norm"]), ""])
            one = R.perturbed_spectrum(obs, res, 4, True, lambda: 1.0).split("\n")
            self.assertEqual(one[2], "4001.0 %s 0.25 0.0" % f32_text(res["fobs_norm"] + 0.25))
            with self.assertRaises(ValueError):
                R.perturbed_spectrum(obs, res, 2, True, lambda: 0.0)


@unittest.skipUnless(support.BUILT, "korvandel and korvandel_example are not built")
class FitRealisations(unittest.TestCase):
    def test_fit_returns_percentiles_reproducibly(self):
        with tempfile.TemporaryDirectory() as tmp:
            ex = support.make_example(os.path.join(tmp, "ex"))
            wave, flux, err, flag = np.loadtxt(os.path.join(ex, "spectra", "mock_galaxy.txt"),
                                               unpack=True)
            kw = dict(base=os.path.join(ex, "base_list.txt"), base_dir=os.path.join(ex, "base"),
                      config=os.path.join(ex, "config_example.txt"), l_range=(3900, 4500),
                      sn_window=(4440, 4480), mask=os.path.join(ex, "masks", "mask_example.txt"),
                      binary=support.PROGRAM)
            a = korvandel.fit(wave, flux, err, flag, realisations=3, **kw)
            self.assertEqual(len(a.realisations), 3)
            for name in ("v0", "vd", "AV", "logt_L", "logZ_M", "logMcor_tot", "chi2_Nl_eff",
                         "x_age_lt_0.5Gyr"):
                p16, p50, p84, e = a.percentiles[name]
                self.assertTrue(p16 <= p50 <= p84, name)
            self.assertGreater(a.percentiles["v0"][3], 0)
            b = korvandel.fit(wave, flux, err, flag, realisations=3, **kw)
            self.assertEqual(a.percentiles, b.percentiles)
            with self.assertRaises(ValueError):
                korvandel.fit(wave, flux, realisations=2, **kw)


if __name__ == "__main__":
    unittest.main()
