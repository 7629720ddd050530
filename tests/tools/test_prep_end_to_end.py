"""End to end: synthetic model spectra as FITS images -> `korvandel-prep
base`; two mock galaxies made of them, written as SDSS spectrum files
(observed frame, vacuum wavelengths on the log10 grid, float32 loglam, an
ivar = 0 pixel, an and_mask pixel with a spike, emission lines) ->
`korvandel-prep sdss --grid --mask-lines` -> the program -> results files.

The mocks are made in the models' own rest-frame air wavelengths and then
moved to the SDSS frame (air to vacuum, times 1 + z), so a fit of the
converted spectrum finds v0 near 0: a missing vacuum-to-air conversion
would show as +80 km/s, a wrong redshift as thousands.

The configuration is the example generator's small one (korvandel_example
--tiny). The binaries come from KORVANDEL_BIN_DIR (set by ctest), else
build/bin."""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
import prep_fixtures as pf  # noqa: E402
from korvandel import outputs as kio  # noqa: E402

prep = pf.load_prep()
BIN = os.environ.get("KORVANDEL_BIN_DIR", os.path.join(pf.ROOT, "build", "bin"))
PROGRAM = os.path.join(BIN, "korvandel")
GENERATOR = os.path.join(BIN, "korvandel_example")
C_KMS = 299792.458

# Absorption lines (air, A) and their depths in an old and a young model.
LINES = [(3933.66, 0.55, 0.10), (3968.47, 0.45, 0.10), (4101.74, 0.08, 0.45),
         (4226.73, 0.25, 0.02), (4300.0, 0.30, 0.03), (4340.47, 0.08, 0.45),
         (4383.55, 0.20, 0.02), (4455.0, 0.10, 0.01), (4531.0, 0.10, 0.01),
         (3889.05, 0.05, 0.40), (4045.8, 0.15, 0.02), (4063.6, 0.12, 0.02)]
MIX = {"old": 0.6, "young": 0.4}     # light fractions at 4020 A
AV, VD = 0.3, 120.0


def model(lam, kind):
    """A toy model: a power-law continuum with Gaussian absorption lines,
    metal lines strong when old, Balmer lines strong when young; the middle
    age has a flat continuum and line depths of its own."""
    slope, width, depth = {"old": (1.2, 1.2, lambda o, y: o),
                           "young": (-1.5, 2.0, lambda o, y: y),
                           "mid": (0.0, 1.5, lambda o, y: 0.3 * o + 0.9 * y)}[kind]
    f = (lam / 4500.0) ** slope
    for centre, d_old, d_young in LINES:
        f *= 1.0 - depth(d_old, d_young) * np.exp(-0.5 * ((lam - centre) / width) ** 2)
    return f


@unittest.skipUnless(os.path.exists(PROGRAM) and os.path.exists(GENERATOR),
                     "korvandel and korvandel_example are not built")
class SdssToResults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.dir = cls.tmp.name
        subprocess.run([GENERATOR, os.path.join(d, "example"), "--tiny"], check=True,
                       capture_output=True)
        os.rename(os.path.join(d, "example", "config_example.txt"), os.path.join(d, "config.txt"))

        # The base: three models on 3550-4850 A at 1 A, as FITS images.
        lam = 3550.0 + np.arange(1301)
        cls.models = {k: model(lam, k) for k in ("old", "mid", "young")}
        fits = []
        for name, age in (("young", 1e8), ("mid", 1e9), ("old", 1e10)):
            fits.append(pf.write_model(os.path.join(d, "ssp_%s.fits" % name),
                                       cls.models[name] * 1e-4, crval=3550.0, cdelt=1.0))
        p = pf.run_prep("base", *fits, "--out", os.path.join(d, "base"), "--list",
                        os.path.join(d, "base_list.txt"), "--ages", "1e8", "1e9", "1e10",
                        "--z", "0.02")
        assert p.returncode == 0, p.stderr

        # The mocks: the mix, reddened by AV (CCM), broadened by VD, with
        # [O II] 3727 and H gamma emission; then moved to the SDSS frame.
        i4020 = int(4020 - 3550)
        mock = sum(x * cls.models[k] / cls.models[k][i4020] for k, x in MIX.items())
        mock = mock * 10 ** (-0.4 * AV * prep.ccm_a_over_av(lam))
        mock = prep.gaussian_smooth(lam, mock, lam * VD / C_KMS)
        for centre, height in ((3727.4, 1.5), (4340.47, 0.6)):
            mock = mock + height * np.exp(-0.5 * ((lam - centre) / 1.5) ** 2)
        rng = np.random.default_rng(2024)
        cls.specs = []
        for fiber, z in ((12, 0.03), (345, 0.045)):
            n = 1000
            loglam = 3.58 + 1e-4 * np.arange(n)
            rest_air = prep.vac_to_air(10 ** loglam / (1 + np.float32(z)))
            flux = 20.0 * np.interp(rest_air, lam, mock)
            err = flux / 40.0
            flux = flux + err * rng.standard_normal(n)
            ivar = 1.0 / err ** 2
            and_mask = np.zeros(n, np.int32)
            ivar[300], flux[300] = 0.0, 0.0               # no data: SDSS writes flux 0
            and_mask[500], flux[500] = 1 << 22, 5 * flux[500]   # a masked spike
            name = "spec-2488-54149-%04d.fits" % fiber
            pf.write_sdss(os.path.join(d, name), n=n, z=z, coeff0=3.58, coeff1=1e-4, flux=flux,
                          ivar=ivar, and_mask=and_mask, plate=2488, mjd=54149, fiber=fiber)
            cls.specs.append((name, rest_air))
        cls.converted = pf.run_prep("sdss", *[s[0] for s in cls.specs], "--out", "spectra",
                                    "--grid", "grid.in", "--config", "config.txt", "--base",
                                    "base_list.txt", "--base-dir", "base", "--mask-lines", "600",
                                    "--sn-window", "4400", "4450", cwd=d)
        with open(os.path.join(d, "grid.in")) as grid:
            cls.fit = subprocess.run([PROGRAM], stdin=grid, cwd=d, capture_output=True, text=True,
                                     timeout=300)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_program_fits_every_converted_spectrum(self):
        self.assertEqual(self.converted.returncode, 0, self.converted.stderr)
        self.assertEqual(self.fit.returncode, 0, self.fit.stdout[-3000:])
        # The spectra have the four columns promised, and the fitting range
        # chosen leaves room for the kernel inside the base.
        self.assertNotIn("You said", self.fit.stdout)
        self.assertNotIn("LIMITS WARNING", self.fit.stdout)
        for name, rest_air in self.specs:
            with self.subTest(spectrum=name):
                r = kio.read_results(os.path.join(self.dir, "out", name.replace(".fits", ".out")))
                self.assertEqual(r["arq_obs"], name.replace(".fits", ".txt"))
                self.assertEqual(r["dl"], 0.5)
                self.assertGreater(r["chi2/Nl_eff"], 0.6)
                self.assertLess(r["chi2/Nl_eff"], 1.6)
                self.assertLess(abs(r["v0_min"]), 15.0)
                self.assertAlmostEqual(r["vd_min"], VD, delta=25.0)
                self.assertAlmostEqual(r["AV_min"], AV, delta=0.1)
                x = dict(zip(r.components["component_j"], r.components["x_j"]))
                self.assertAlmostEqual(x["ssp_young"], 100 * MIX["young"], delta=15.0)

    def test_bad_pixels_are_flagged_and_the_lines_masked_in_the_fit(self):
        for name, rest_air in self.specs:
            with self.subTest(spectrum=name):
                s = kio.read_results(os.path.join(self.dir, "out", name.replace(".fits", ".out"))).spectrum
                l, w = s["l_obs"], s["wei"]
                # Every fitting point within the two bad pixels' bins is left out.
                for i in (300, 500):
                    lo = 0.5 * (rest_air[i - 1] + rest_air[i])
                    hi = 0.5 * (rest_air[i] + rest_air[i + 1])
                    inside = (l + 0.25 > lo) & (l - 0.25 < hi)
                    self.assertGreaterEqual(int(inside.sum()), 2)
                    np.testing.assert_array_equal(w[inside], -2.0)
                # [O II] and H gamma: weight 0 within +-600 km/s.
                for centre in (3726.03, 3728.82, 4340.47):
                    near = np.abs(l - centre) < centre * 590 / C_KMS
                    self.assertTrue(np.any(near))
                    np.testing.assert_array_equal(w[near], 0.0)
                self.assertGreater(int((w > 0).sum()), 1500)


if __name__ == "__main__":
    unittest.main()
