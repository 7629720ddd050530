"""fit()'s defaults (the careful configuration, a 0.5 A step, the 13-line
mask) and its warnings: wavelengths that look like SDSS's observed-frame
vacuum grid, mask windows on stellar absorption."""

import importlib
import os
import tempfile
import unittest
import warnings

import numpy as np

import support
import korvandel
from korvandel import Config, Grid
from korvandel.lines import EMISSION_LINES, vac_to_air

ROOT = support.ROOT
kfit = importlib.import_module("korvandel.fit")


def caught(call):
    """The KorvandelWarning texts that call() gives (it may raise)."""
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        try:
            call()
        except (OSError, ValueError):
            pass
    return [str(w.message) for w in got if issubclass(w.category, kfit.KorvandelWarning)]


class Warnings(unittest.TestCase):
    def setUp(self):
        kfit._WARNED.clear()

    def test_which_wavelengths_look_observed_vacuum(self):
        k = np.arange(3000)
        loglam = 3.5800 + 1.0e-4 * k
        rest_vac = 10 ** loglam / 1.004018
        cases = [
            ("the SDSS grid", 10 ** loglam, None, "the SDSS grid"),
            ("the SDSS grid from float32 loglam", 10 ** loglam.astype(np.float32).astype(float),
             None, "the SDSS grid"),
            ("loglam itself", loglam, None, "like SDSS's loglam"),
            ("a z given", np.linspace(3800, 7000, 500), 0.02, "z = 0.02 is given"),
            ("rest frame, air", vac_to_air(rest_vac), None, None),
            ("rest frame at z = 0.05, air", vac_to_air(10 ** loglam / 1.05), None, None),
            ("a linear grid", np.arange(3800.0, 7000.0, 1.0), None, None),
            ("short", 10 ** loglam[:50], None, None),
        ]
        for what, wave, z, want in cases:
            got = kfit._looks_observed_vacuum(wave, z)
            if want is None:
                self.assertIsNone(got, what)
            else:
                self.assertIn(want, got or "", what)

    def test_warned_once_and_absorption_windows(self):
        wave = 10 ** (3.58 + 1.0e-4 * np.arange(500))
        flux = np.ones_like(wave)

        def call(**kw):
            return kfit.fit(wave, flux, base=os.path.join(ROOT, "no", "base.txt"), **kw)
        first = caught(call)
        self.assertEqual(len(first), 1, first)
        self.assertIn("fit() expects rest-frame air wavelengths", first[0])
        self.assertIn("korvandel.read_sdss", first[0])
        self.assertEqual(caught(call), [])              # once per process
        # A window of the user's mask on Ca II H, as a list and as a file;
        # the default mask and an empty one give none.
        self.assertEqual(caught(lambda: call(mask=[(3960.0, 3975.0), (4848.0, 4874.0, 0.0)])),
                         ["mask window 3960-3975 A (on [Ne III] 3967 and H epsilon) covers Ca II H "
                          "(stellar absorption: leaving it out moves v0 and vd)"])
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "m.txt")
            with open(path, "w") as fh:
                fh.write("1\n5860 5891 0.0\n")
            got = caught(lambda: call(mask=path))
            self.assertEqual(len(got), 1)
            self.assertTrue(got[0].startswith(
                path + ": window 5860-5891 A (record 2, on He I 5876) covers Na D"), got)
        self.assertEqual(caught(call), [])
        self.assertEqual(caught(lambda: call(mask=[])), [])


@unittest.skipUnless(support.BUILT, "korvandel and korvandel_example are not built")
class Defaults(unittest.TestCase):
    def test_careful_configuration_half_angstrom_and_the_line_mask(self):
        with tempfile.TemporaryDirectory() as d:
            ex = support.make_example(os.path.join(d, "ex"))
            wave, flux, err, flag = np.loadtxt(os.path.join(ex, "spectra", "mock_galaxy.txt"),
                                               unpack=True)
            work = os.path.join(d, "fit")
            res = korvandel.fit(wave, flux, err, flag, base=os.path.join(ex, "base_list.txt"),
                                base_dir=os.path.join(ex, "base"), l_range=(3700, 5600), workdir=work, binary=support.PROGRAM)
            careful = Config.read(os.path.join(ROOT, "examples", "configs", "careful.txt"))
            self.assertEqual(Config.read(os.path.join(work, "config.txt")), careful)
            self.assertEqual(kfit.careful_config(), careful)
            self.assertEqual(Grid.read(os.path.join(work, "grid.in")).dl, 0.5)
            mask = np.loadtxt(os.path.join(work, "masks", "mask.txt"), skiprows=1)
            self.assertEqual(len(mask), len(EMISSION_LINES))
            np.testing.assert_allclose(mask[2, :2], 4101.74 * (1 + np.array([-800, 800]) / 299792.458),
                                       rtol=1e-7)
            # The fit's grid is at 0.5 A.
            self.assertAlmostEqual(float(np.median(np.diff(res.wave))), 0.5, places=4)
            # A dict changes values of the careful configuration.
            work2 = os.path.join(d, "fit2")
            korvandel.fit(wave, flux, err, flag, base=os.path.join(ex, "base_list.txt"),
                          base_dir=os.path.join(ex, "base"), l_range=(3700, 5600), workdir=work2, binary=support.PROGRAM,
                          config={"N_chains": 3}, mask=[])
            cfg = Config.read(os.path.join(work2, "config.txt"))
            self.assertEqual(cfg.N_chains, 3)
            self.assertEqual(cfg.copy().update(N_chains=careful.N_chains), careful)
            with open(os.path.join(work2, "masks", "mask.txt")) as fh:
                self.assertEqual(fh.read().split()[0], "0")


if __name__ == "__main__":
    unittest.main()
