"""korvandel-prep base: 1-D model spectra in FITS images -> component
spectrum files and the base list; the six MILES models of the shared data
against their text twins, value by value."""

import glob
import math
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prep_fixtures as pf  # noqa: E402

prep = pf.load_prep()
MILES = os.path.join(pf.ROOT, "..", "shared", "data", "miles")
C_KMS = 299792.458


def read_base_list(path):
    """The base list as the program reads it: N_base, then seven values per
    component (file, age, Z, name, Mstars, YAV flag, a/Fe)."""
    with open(path) as fh:
        lines = fh.read().splitlines()
    n = int(lines[0].split()[0])
    rows = []
    for line in lines[1:1 + n]:
        v = line.split()
        rows.append((v[0], float(v[1]), float(v[2]), v[3], float(v[4]), int(v[5]), float(v[6])))
    return n, rows


class Tmp(pf.TmpCase):
    def prep(self, *args, status=0):
        p = pf.run_prep("base", *args)
        self.assertEqual(p.returncode, status, p.stderr)
        return p


@unittest.skipUnless(os.path.isdir(os.path.join(MILES, "fits")), "no shared MILES data")
class MilesTwins(Tmp):
    def test_six_miles_models_equal_their_text_twins(self):
        fits = sorted(glob.glob(os.path.join(MILES, "fits", "*.fits")))
        self.assertEqual(len(fits), 6)
        self.prep(*fits, "--out", self.path("ssp"), "--list", self.path("base.txt"), "--miles")
        n, rows = read_base_list(self.path("base.txt"))
        self.assertEqual(n, 6)
        for f, row in zip(fits, rows):
            stem = os.path.basename(f)[:-5]
            with self.subTest(model=stem):
                mine = self.path("ssp", stem + ".txt")
                twin = os.path.join(MILES, "ssp", stem + ".txt")
                l1, f1 = pf.read_columns(mine)
                l2, f2 = pf.read_columns(twin)
                self.assertEqual(len(l1), 4300)
                np.testing.assert_array_equal(l1, l2)
                np.testing.assert_array_equal(f1.view(np.uint32), f2.view(np.uint32))
                # The copyright and disclaimer block, unchanged, at the top.
                with open(mine) as fh:
                    head = fh.read().splitlines()[:51]
                with open(twin) as fh:
                    self.assertEqual(head, fh.read().splitlines()[:51])
                self.assertIn("# Copyright (C) 2010, MILES team", head)
                # Mun1.30Zm0.40T01.0000: [M/H] -0.40, 1 Gyr.
                mh = float(stem[9:13]) * (-1 if stem[8] == "m" else 1)
                self.assertEqual(row[0], stem + ".txt")
                self.assertEqual(np.float32(row[1]), np.float32(float(stem[14:]) * 1e9))
                self.assertEqual(np.float32(row[2]), np.float32(0.019 * 10 ** mh))
                self.assertEqual(row[3:], (stem[7:21], 1.0, 0, 0.0))


class Models(Tmp):
    def test_wavelength_axes(self):
        n = 50
        p = np.arange(1, n + 1, dtype=np.float64)
        cases = [
            ("CDELT1, CRPIX1 = 3", dict(crval=4000.0, cdelt=0.5, crpix=3.0), None,
             4000.0 + (p - 3) * 0.5),
            ("CD1_1 in an image extension", dict(crval=4000.0, cdelt=2.0, use_cd=True,
                                                 in_extension=True), None, 4000.0 + (p - 1) * 2.0),
            ("CTYPE1 LOG, log10", dict(crval=3.6, cdelt=1e-4, keys={"CTYPE1": "WAVE-LOG"}), None,
             10 ** (3.6 + (p - 1) * 1e-4)),
            ("DC-FLAG 1, ln", dict(crval=8.3, cdelt=2e-4, keys={"DC-FLAG": 1}), None,
             np.exp(8.3 + (p - 1) * 2e-4)),
            ("FITS WCS LOG", dict(crval=4000.0, cdelt=0.8, keys={"CTYPE1": "AWAV-LOG"}), None,
             4000.0 * np.exp((p - 1) * 0.8 / 4000.0)),
            ("--log10 option", dict(crval=3.6, cdelt=1e-4), "--log10", 10 ** (3.6 + (p - 1) * 1e-4)),
            ("CUNIT1 nm", dict(crval=400.0, cdelt=0.1, keys={"CUNIT1": "nm"}), None,
             4000.0 + (p - 1) * 1.0),
            ("decreasing axis", dict(crval=4049.0, cdelt=-1.0), None, 4000.0 + (p - 1)),
        ]
        flux = np.linspace(1.0, 2.0, n)
        for what, kw, option, expected in cases:
            with self.subTest(axis=what):
                d = self.path(what.replace(" ", "_").replace(",", ""))
                os.makedirs(d)
                f = pf.write_model(os.path.join(d, "model.fits"), flux, **kw)
                args = [f, "--out", d, "--list", os.path.join(d, "list.txt"), "--ages", "1e9",
                        "--z", "0.02"] + ([option] if option else [])
                self.prep(*args)
                lam, fl = pf.read_columns(os.path.join(d, "model.txt"))
                np.testing.assert_array_equal(lam, expected.astype(np.float32))
                f32 = np.float32(flux)
                np.testing.assert_array_equal(fl, f32[::-1] if kw.get("cdelt", 1) < 0 else f32)

    def test_fluxes_read_back_exactly_and_the_base_list(self):
        rng = np.random.default_rng(11)
        n = 400
        fluxes = [(rng.uniform(0.5, 2, n) * 10.0 ** rng.integers(-25, 20, n)).astype(np.float32)
                  for _ in range(3)]
        fits = [pf.write_model(self.path("m%d.fits" % k), f, comments=["a note"])
                for k, f in enumerate(fluxes)]
        with open(self.path("table.txt"), "w") as fh:
            fh.write("# file      age    Z      name       Mstars YAV a/Fe\n"
                     "m0.fits     1e8    0.004  young      0.9    1   0.0\n"
                     "m1          2.5e9  0.02\n"
                     "m2.fits,    1.3e10,0.05,  old,       0.6,   0,  0.3   # commas separate too\n")
        self.prep(*fits, "--out", self.path("out"), "--list", self.path("lists", "base.txt"),
                  "--table", self.path("table.txt"))
        for k, f in enumerate(fluxes):
            lam, fl = pf.read_columns(self.path("out", "m%d.txt" % k))
            np.testing.assert_array_equal(fl.view(np.uint32), f.view(np.uint32))
            np.testing.assert_array_equal(lam, np.float32(3500.0 + np.arange(n)))
            with open(self.path("out", "m%d.txt" % k)) as fh:
                self.assertEqual(fh.readline(), "# a note\n")
        n_base, rows = read_base_list(self.path("lists", "base.txt"))
        self.assertEqual(n_base, 3)
        self.assertEqual(rows, [("m0.txt", 1e8, 0.004, "young", 0.9, 1, 0.0),
                                ("m1.txt", 2.5e9, 0.02, "m1", 1.0, 0, 0.0),
                                ("m2.txt", 1.3e10, 0.05, "old", 0.6, 0, 0.3)])
        # Ages and metallicities as options: one Z for all.
        self.prep(*fits[:2], "--out", self.path("o2"), "--list", self.path("o2", "b.txt"),
                  "--ages", "1e9", "5e9", "--z", "0.008", "--mstars", "0.7")
        self.assertEqual(read_base_list(self.path("o2", "b.txt"))[1],
                         [("m0.txt", 1e9, 0.008, "m0", 0.7, 0, 0.0),
                          ("m1.txt", 5e9, 0.008, "m1", 0.7, 0, 0.0)])

    def test_miles_names(self):
        cases = [("Mun1.30Zm0.40T01.0000", 1.0e9, 0.019 * 10 ** -0.4, 0.0, "Zm0.40T01.0000"),
                 ("Mbi1.30Zp0.22T12.5893", 1.25893e10, 0.019 * 10 ** 0.22, 0.0, "Zp0.22T12.5893"),
                 ("Eku1.30Zp0.06T10.0000_iTp0.00_Ep0.40", 1.0e10, 0.019 * 10 ** 0.06, 0.4,
                  "Zp0.06T10.0000_")]
        for stem, age, Z, afe, name in cases:
            with self.subTest(name=stem):
                a, z, e, nm = prep.miles_properties(stem, 0.019)
                self.assertEqual((a, e, nm), (age, afe, name))
                self.assertAlmostEqual(z, Z, places=12)
        with self.assertRaises(prep.PrepError):
            prep.miles_properties("ssp_t10_z020", 0.019)

    def test_convolution_to_a_coarser_resolution(self):
        # A flat continuum with one Gaussian absorption line of sigma 1.066 A
        # (FWHM 2.51 A) on the MILES grid of 0.9 A: after the convolution its
        # variance grows by (G^2 - F^2) / 2.3548^2 and its equivalent width
        # stays. The kernel of 2.51 -> 2.76 A has sigma 0.54 pixel, where a
        # Gaussian merely sampled at the pixels has 7 % too little variance.
        lam = 5000.0 + 0.9 * np.arange(241)
        line = 0.5 * np.exp(-0.5 * ((lam - 5100.0) / 1.066) ** 2)
        f = pf.write_model(self.path("m.fits"), 1.0 - line, crval=5000.0, cdelt=0.9)

        def moments(path):
            la, fl = pf.read_columns(path)
            depth = 1.0 - fl.astype(np.float64)
            ew = depth.sum() * 0.9
            mean = (depth * la).sum() / depth.sum()
            return ew, (depth * (la - mean) ** 2).sum() / depth.sum()

        self.prep(f, "--out", self.dir, "--list", self.path("l.txt"), "--ages", "1e9", "--z", "0.02")
        ew0, var0 = moments(self.path("m.txt"))
        for what, fin, fout, options, extra in [
                ("A", 2.51, 2.76, [], (2.76 ** 2 - 2.51 ** 2) / 2.3548 ** 2),
                ("km/s", 60.0, 150.0, ["--kms"],
                 (5100.0 * math.sqrt(150 ** 2 - 60 ** 2) / 2.3548 / C_KMS) ** 2)]:
            with self.subTest(unit=what):
                d = self.path(what.replace("/", ""))
                self.prep(f, "--out", d, "--list", os.path.join(d, "l.txt"), "--ages", "1e9",
                          "--z", "0.02", "--fwhm-in", str(fin), "--fwhm-out", str(fout), *options)
                ew, var = moments(os.path.join(d, "m.txt"))
                self.assertAlmostEqual(ew, ew0, places=4)
                self.assertAlmostEqual(var - var0, extra, delta=0.001 * extra)
                with open(os.path.join(d, "m.txt")) as fh:
                    self.assertIn("# Convolved from FWHM %s %s to %s %s" % (
                        prep.f32_text(fin), what, prep.f32_text(fout), what), fh.read())
        p = self.prep(f, "--out", self.dir, "--list", self.path("l.txt"), "--ages", "1e9", "--z",
                      "0.02", "--fwhm-in", "2.76", "--fwhm-out", "2.51", status=2)
        self.assertIn("--fwhm-out 2.51 is below --fwhm-in 2.76", p.stderr)

    def test_bad_models_are_named_and_the_others_written(self):
        flux = np.ones(40)
        good = pf.write_model(self.path("Mun1.30Zp0.00T01.0000.fits"), flux)
        other_grid = pf.write_model(self.path("Mun1.30Zp0.00T02.0000.fits"), flux, crval=3600.0)
        two_d = self.path("Mun1.30Zp0.00T03.0000.fits")
        from astropy.io import fits
        fits.PrimaryHDU(np.ones((3, 40), np.float32)).writeto(two_d)
        no_axis = self.path("Mun1.30Zp0.00T04.0000.fits")
        fits.PrimaryHDU(np.ones(40, np.float32)).writeto(no_axis)
        not_miles = pf.write_model(self.path("model_b.fits"), flux)
        text = self.path("Mun1.30Zp0.00T05.0000.fits")
        with open(text, "w") as fh:
            fh.write("3500 1\n")
        p = self.prep(good, other_grid, two_d, no_axis, not_miles, text, "--out", self.path("o"),
                      "--list", self.path("o", "base.txt"), "--miles", status=1)
        errors = dict(line.split(": ", 2)[1:] for line in p.stderr.splitlines())
        self.assertEqual(errors, {
            other_grid: "its wavelength grid differs from that of Mun1.30Zp0.00T01.0000.fits: "
                        "every component must share one grid",
            two_d: "image of shape (3, 40) is not one spectrum",
            no_axis: "no wavelength axis (CRVAL1 and CDELT1 or CD1_1)",
            not_miles: "not a MILES model name (like Mun1.30Zm0.40T01.0000)",
            text: "not a FITS file"})
        self.assertEqual(read_base_list(self.path("o", "base.txt"))[0], 1)
        self.assertIn("1 components", p.stdout)
        self.assertIn("5 failed", p.stdout)


if __name__ == "__main__":
    unittest.main()
