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
        # A fitting grid of 2 A with a narrow absorption line at 4030 A;
        # observed points every 1.3 A from 3995.35 A, one flagged, and one
        # at 3650 A, outside the fitted window (3700-5600 A).
        grid = [4000.0 + 2 * k for k in range(31)]
        model = [1.0 - 0.6 * math.exp(-0.5 * ((l - 4030.0) / 2.5) ** 2) for l in grid]
        with tempfile.TemporaryDirectory() as tmp:
            res_path = os.path.join(tmp, "r.out")
            with open(res_path, "w") as fh:
                fh.write(fixtures.results_text(spectrum=[(l, 1.0, m, 1.0)
                                                          for l, m in zip(grid, model)]))
            res = korvandel.read_results(res_path)
            norm = res["fobs_norm"]
            model = [float(v) * norm for v in res.spectrum["f_syn"]]   # as the file has it
            lams = [3650.0] + [round(3995.35 + 1.3 * k, 2) for k in range(52)]
            lines = ["# a header line"] + ["%.2f 25.0 0.25 %d" % (l, 2 if k == 20 else 0)
                                           for k, l in enumerate(lams)]
            obs = os.path.join(tmp, "obs.txt")
            with open(obs, "w") as fh:
                fh.write("\n".join(lines) + "\n")
            zero = R.perturbed_spectrum(obs, res, 4, True, lambda: 0.0).split("\n")
            self.assertEqual(zero[:2], lines[:2])                  # the header, 3650 A
            self.assertEqual(zero[21], lines[21])                  # flagged: kept
            got = [[float(v) for v in line.split()] for line in zero[1:-1]]
            self.assertEqual([g[0] for g in got], lams)
            self.assertEqual({(g[2], g[3]) for k, g in enumerate(got) if k != 20},
                             {(0.25, 0.0)})
            # The points beyond the synthetic spectrum (below 4000 A, above
            # 4060 A) keep their flux; resampled onto the fitting grid as the
            # program does, the others give the model back, which a plain
            # interpolation does not (it fills in the line).
            self.assertEqual([g[1] for g in got if g[0] < 4000 or g[0] > 4060],
                             [25.0] * 7)
            back = R.resample([g[0] for g in got], [g[1] for g in got], grid)
            kept = [k for k, l in enumerate(lams) if k == 20 or not 4000 <= l <= 4060]
            plain = R.resample(lams, [25.0 if k in kept
                               else R.model_flux(res)[2](l)
                               for k, l in enumerate(lams)], grid)
            # Away from the bins of the kept points (the edges, 4020 A).
            inner = [i for i in range(2, 29) if not 9 <= i <= 11]
            self.assertLess(max(abs(back[i] - model[i]) for i in inner), 2e-3 * norm)
            self.assertGreater(abs(plain[15] - model[15]), 0.02 * norm)
            # A deviate of 1 adds the error, point by point.
            one = R.perturbed_spectrum(obs, res, 4, True, lambda: 1.0).split("\n")
            for k, (a, b) in enumerate(zip(zero[1:-1], one[1:-1])):
                fa, fb = float(a.split()[1]), float(b.split()[1])
                self.assertAlmostEqual(fb - fa, 0.0 if k in kept else 0.25, delta=1e-5 * norm)
            with self.assertRaises(ValueError):
                R.perturbed_spectrum(obs, res, 2, True, lambda: 0.0)

    def test_resample_as_the_program(self):
        # Overlap-weighted averages: a constant stays; a step between bins
        # is shared by overlap; beyond the input counts as zero.
        self.assertEqual(R.resample([1.0, 2.0, 3.0], [5.0, 5.0, 5.0], [1.5, 2.5]), [5.0, 5.0])
        self.assertEqual(R.resample([1.0, 2.0, 3.0, 4.0], [0.0, 0.0, 4.0, 4.0], [2.0, 4.0]),
                         [1.0, 3.0])
        self.assertEqual(R.resample([1.0, 2.0], [2.0, 2.0], [2.0, 3.0]), [2.0, 0.0])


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
