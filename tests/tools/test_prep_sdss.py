"""korvandel-prep sdss: SDSS spectrum files (written here in the archive's
layout) -> the program's four-column spectra, their .json provenance, the
grid file and the emission-line mask; every kind of bad input."""

import gzip
import json
import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prep_fixtures as pf  # noqa: E402
sys.path.insert(0, os.path.join(pf.ROOT, "python"))
from korvandel import Config  # noqa: E402

prep = pf.load_prep()
C_KMS = 299792.458


class Physics(unittest.TestCase):
    def test_vacuum_to_air_at_known_lines(self):
        # (vacuum, air) wavelengths of galaxy lines, A (NIST; the SDSS line
        # list): [O II] 3727, 3730, H beta, [O III] 5007, H alpha, [N II] 6583.
        pairs = [(3727.09, 3726.03), (3729.88, 3728.82), (4862.68, 4861.33),
                 (5008.24, 5006.84), (6564.61, 6562.80), (6585.27, 6583.45)]
        vac, air = np.array(pairs).T
        np.testing.assert_allclose(prep.vac_to_air(vac), air, atol=0.01)
        np.testing.assert_allclose(prep.air_to_vac(prep.vac_to_air(vac)), vac, atol=1e-8)
        # n - 1 = 2.79e-4 at 5000 A (the formula by hand: s^2 = 4).
        n = 1 + 8.34254e-5 + 2.406147e-2 / 126 + 1.5998e-4 / 34.9
        self.assertAlmostEqual(prep.vac_to_air(np.array([5000.0]))[0], 5000.0 / n, places=9)

    def test_ccm_law_at_the_bands_of_its_table(self):
        # A(lambda)/A(V) for R_V = 3.1 at the x (1/micron) of the U, V, R, I
        # and J bands (Cardelli, Clayton & Mathis 1989, Table 3).
        x = np.array([2.78, 1.82, 1.43, 1.11, 0.80])
        np.testing.assert_allclose(prep.ccm_a_over_av(1e4 / x), [1.569, 1.000, 0.751, 0.479, 0.282],
                                   atol=0.0015)

    def test_shortest_single_precision_texts_read_back(self):
        rng = np.random.default_rng(5)
        values = np.concatenate([
            rng.standard_normal(3000).astype(np.float32) * np.float32(10.0) ** rng.integers(-30, 30, 3000),
            np.array([0.0, -0.0, 1.0, 0.1, 3540.5, 16777216.0, 16777218.0, 1e-45, 3.4028235e38],
                     np.float32)]).astype(np.float32)
        texts = prep.f32_texts(values)
        back = np.array([pf.f32_of_text(t) for t in texts], np.float32)
        np.testing.assert_array_equal(back.view(np.uint32), values.view(np.uint32))
        # Shortest: a value that 0.1 rounds to is written "0.1".
        self.assertEqual(prep.f32_texts(np.float32([0.1, 3540.5])), ["0.1", "3540.5"])
        # 1.3e10 lies exactly halfway between two float32 values and rounds
        # to the even one, the one it came from.
        self.assertEqual(prep.f32_texts(np.float32([1.3e10])), ["1.3e+10"])

        # As short as numpy's shortest round-trip digits (Dragon4, unique=True),
        # for every normal value.
        def digits(t):
            return len(t.lower().lstrip("-").split("e")[0].replace(".", "").strip("0")) or 1
        normal = np.abs(values) >= np.finfo(np.float32).tiny
        self.assertEqual([digits(t) for t, n in zip(texts, normal) if n],
                         [digits(np.format_float_scientific(v, unique=True))
                          for v in values[normal]])


class Conversion(unittest.TestCase):
    """One SDSS-layout file of 300 pixels at z = 0.05 with varied inverse
    variances, one pixel of ivar 0 and one with an and_mask bit."""

    N, Z, C0, C1 = 300, 0.05, 3.5800, 1.0e-4

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        rng = np.random.default_rng(3)
        cls.ivar = rng.uniform(0.5, 8.0, cls.N).astype(np.float32)
        cls.ivar[20] = 0.0
        cls.and_mask = np.zeros(cls.N, np.int32)
        cls.and_mask[200] = 1 << 26                       # NEARBADPIXEL
        cls.flux = (10.0 + rng.standard_normal(cls.N)).astype(np.float32)
        cls.fits = pf.write_sdss(os.path.join(cls.dir, "spec-0266-51602-0004.fits"), n=cls.N,
                                 z=cls.Z, coeff0=cls.C0, coeff1=cls.C1, flux=cls.flux,
                                 ivar=cls.ivar, and_mask=cls.and_mask)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def convert(self, *options, fits=None, out="out"):
        out = os.path.join(self.dir, out)
        p = pf.run_prep("sdss", fits or self.fits, "--out", out, *options)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, "")
        cols = pf.read_columns(os.path.join(out, "spec-0266-51602-0004.txt"))
        with open(os.path.join(out, "spec-0266-51602-0004.json")) as fh:
            return cols, json.load(fh)

    def exact_vacuum(self):
        return 10.0 ** (self.C0 + self.C1 * np.arange(self.N))

    def test_rest_frame_air_wavelengths_from_the_exact_grid(self):
        (lam, _, _, _), info = self.convert()
        z = float(np.float32(self.Z))                       # SPECOBJ Z is single precision
        expected = prep.vac_to_air(self.exact_vacuum() / (1 + z))
        self.assertLess(np.max(np.abs(lam - expected)), 2.5e-4)   # half a float32 step at 3800 A
        # The float32 loglam column alone would be off by up to 1e-3 A here.
        loglam32 = np.float32(self.C0 + self.C1 * np.arange(self.N)).astype(np.float64)
        rounded = prep.vac_to_air(10.0 ** loglam32 / (1 + z))
        self.assertGreater(np.max(np.abs(rounded - expected)), 6e-4)
        self.assertEqual(info["wavelength_grid"], "COEFF0 + COEFF1 * pixel")
        self.assertEqual(info["z_source"], "SPECOBJ Z")
        self.assertAlmostEqual(info["z"], z, places=12)
        self.assertIn("Morton 2000", info["wavelengths"])

    def test_flux_error_and_flags(self):
        (lam, flux, err, flag), info = self.convert()
        np.testing.assert_array_equal(flux, self.flux)
        bad = (self.ivar == 0) | (self.and_mask != 0)
        self.assertEqual(list(np.flatnonzero(bad)), [20, 200])
        good_err = (1.0 / np.sqrt(self.ivar[~bad].astype(np.float64))).astype(np.float32)
        np.testing.assert_array_equal(err[~bad], good_err)
        np.testing.assert_array_equal(flag[~bad], 0.0)
        np.testing.assert_array_equal(flag[bad], 1.0e4)
        bad_error = np.float32(1.0e4 * np.median(good_err.astype(np.float64)))
        np.testing.assert_allclose(err[bad], bad_error, rtol=1e-6)
        self.assertEqual((info["n_bad"], info["n_pixels"], info["bad_flag"]), (2, 300, 1.0e4))
        self.assertEqual((info["plate"], info["mjd"], info["fiberid"]), (266, 51602, 4))
        self.assertEqual(info["class"], "GALAXY")
        # wdisp 1.1 pixels of 1e-4 dex: FWHM 2.3548 x 1.1 x 69.03 km/s.
        self.assertAlmostEqual(info["fwhm_median_kms"], 2.35482 * 1.1 * C_KMS * np.log(10) * 1e-4,
                               places=2)
        self.assertAlmostEqual(info["fwhm_median_A_rest"] * (1 + self.Z),
                               info["fwhm_median_A_observed"], places=4)

    def test_options_vacuum_redshift_extinction_range(self):
        (lam0, flux0, err0, _), _ = self.convert(out="plain")
        cases = [
            ("--no-air", ["--no-air"]),
            ("--z", ["--z", "0.1"]),
            ("--ebv", ["--ebv", "0.2"]),
            ("--range", ["--range", "3650", "3750"]),
        ]
        for what, options in cases:
            with self.subTest(option=what):
                (lam, flux, err, flag), info = self.convert(*options, out=what)
                if what == "--no-air":
                    z = float(np.float32(self.Z))
                    np.testing.assert_allclose(lam, self.exact_vacuum() / (1 + z), atol=2.5e-4)
                    self.assertTrue(info["wavelengths"].endswith("vacuum"))
                elif what == "--z":
                    np.testing.assert_allclose(
                        lam, prep.vac_to_air(self.exact_vacuum() / 1.1), atol=2.5e-4)
                    self.assertEqual((info["z"], info["z_source"]), (0.1, "option --z"))
                elif what == "--ebv":
                    np.testing.assert_array_equal(lam, lam0)
                    # Removed in the observed frame: 10^(0.4 E R_V A/A_V).
                    k = 10 ** (0.4 * 0.2 * 3.1 * prep.ccm_a_over_av(self.exact_vacuum()))
                    good = flag == 0
                    np.testing.assert_allclose(flux / flux0, k, rtol=1e-6)
                    np.testing.assert_allclose(err[good] / err0[good], k[good], rtol=1e-6)
                    self.assertTrue(np.all(k > 1.4))
                else:
                    inside = (lam0 >= 3650) & (lam0 <= 3750)
                    np.testing.assert_array_equal(lam, lam0[inside])
                    np.testing.assert_array_equal(flux, flux0[inside])
                    self.assertEqual(info["range_A"], [3650.0, 3750.0])

    def test_names_matched_without_regard_to_case(self):
        os.makedirs(os.path.join(self.dir, "upper"), exist_ok=True)
        odd = pf.write_sdss(os.path.join(self.dir, "upper", "spec-0266-51602-0004.fits"),
                            n=self.N, z=self.Z, coeff0=self.C0, coeff1=self.C1, flux=self.flux, ivar=self.ivar, and_mask=self.and_mask,
                            upper_names=True, coadd_name="coadd",
                            specobjid="299489677444933632")
        (lam0, flux0, err0, flag0), plain = self.convert(out="plain_case")
        (lam, flux, err, flag), info = self.convert(fits=odd, out="odd_case")
        for a, b in ((lam, lam0), (flux, flux0), (err, err0), (flag, flag0)):
            np.testing.assert_array_equal(a, b)
        self.assertEqual(info["z_source"], "SPECOBJ Z")
        # SPECOBJID (a text, DR9 on), for the catalogue to join on; None without it.
        self.assertEqual((info["specobjid"], plain["specobjid"]), ("299489677444933632", None))

    def test_gzip_file_read_through_astropy_gives_the_same(self):
        # A plain file's SPECOBJ row is read from its bytes, a compressed
        # one's through astropy: both give the same spectrum and record.
        os.makedirs(os.path.join(self.dir, "gz"), exist_ok=True)
        gz = os.path.join(self.dir, "gz", "spec-0266-51602-0004.fits.gz")
        with open(self.fits, "rb") as src, gzip.open(gz, "wb") as dst:
            dst.write(src.read())
        cols0, info0 = self.convert(out="plain_gz")
        cols, info = self.convert(fits=gz, out="gz_out")
        for a, b in zip(cols, cols0):
            np.testing.assert_array_equal(a, b)
        self.assertEqual(info.pop("source"), "spec-0266-51602-0004.fits.gz")
        info0.pop("source")
        self.assertEqual(info, info0)

    def test_without_coefficients_the_loglam_column_gives_the_grid(self):
        os.makedirs(os.path.join(self.dir, "nocoeff"), exist_ok=True)
        f = pf.write_sdss(os.path.join(self.dir, "nocoeff", "spec-0266-51602-0004.fits"), n=self.N,
                          z=self.Z, coeff0=self.C0, coeff1=self.C1, keep_coeff=False)
        (lam, _, _, _), info = self.convert(fits=f, out="nocoeff_out")
        z = float(np.float32(self.Z))
        loglam32 = np.float32(self.C0 + self.C1 * np.arange(self.N)).astype(np.float64)
        np.testing.assert_allclose(lam, prep.vac_to_air(10 ** loglam32 / (1 + z)), atol=2.5e-4)
        self.assertEqual(info["wavelength_grid"], "loglam column (single precision)")


NGC3522 = os.path.join(pf.ROOT, "..", "shared", "data", "galaxies", "ngc3522_sdss.txt")


@unittest.skipUnless(os.path.exists(NGC3522), "no shared NGC 3522 spectrum")
class RealSpectrum(unittest.TestCase):
    def test_ngc3522_back_from_its_sdss_layout(self):
        # The shared text of the SDSS DR8 spectrum of NGC 3522 (plate 2488,
        # MJD 54149, fibre 1, z = 0.00401801) was converted from the archive's
        # file: its wavelengths, taken back to the observed vacuum frame, sit
        # on the SDSS grid 3.5802 + 1e-4 i. Written again in the archive's
        # layout, korvandel-prep gives the text back.
        text = np.loadtxt(NGC3522)
        z = 0.00401801
        loglam = np.log10(prep.air_to_vac(text[:, 0]) * (1 + z))
        n = len(text)
        np.testing.assert_allclose(loglam, 3.5802 + 1e-4 * np.arange(n), atol=3e-9)
        good = text[:, 3] == 0
        ivar = np.where(good, 1 / text[:, 2].astype(np.float64) ** 2, 0.0)
        with tempfile.TemporaryDirectory() as d:
            f = pf.write_sdss(os.path.join(d, "spec-2488-54149-0001.fits"), n=n, z=z,
                              coeff0=3.5802, coeff1=1e-4, flux=text[:, 1], ivar=ivar,
                              plate=2488, mjd=54149, fiber=1)
            p = pf.run_prep("sdss", f, "--out", d, "--z", repr(z))
            self.assertEqual(p.returncode, 0, p.stderr)
            lam, flux, err, flag = pf.read_columns(os.path.join(d, "spec-2488-54149-0001.txt"))
        np.testing.assert_allclose(lam, text[:, 0], atol=1e-4)
        np.testing.assert_array_equal(flux, text[:, 1].astype(np.float32))
        np.testing.assert_allclose(err[good], text[good, 2], rtol=1e-6)
        np.testing.assert_array_equal(flag != 0, ~good)


class GridFile(unittest.TestCase):
    def test_grid_with_one_run_per_spectrum_and_the_line_mask(self):
        with tempfile.TemporaryDirectory() as d:
            names = ["spec-0266-51602-0001", "spec-0266-51602-0002", "spec-1000-52000-0640"]
            fits = [pf.write_sdss(os.path.join(d, n + ".fits"), n=2000, z=0.02 * (k + 1))
                    for k, n in enumerate(names)]
            for f in ("config.txt", "base/base_list.txt"):
                os.makedirs(os.path.dirname(os.path.join(d, f)) or d, exist_ok=True)
                open(os.path.join(d, f), "w").close()
            p = pf.run_prep("sdss", *fits, "--out", "spectra", "--grid", "grid.in",
                            "--config", "config.txt", "--base", "base/base_list.txt",
                            "--mask-lines", "800", "--law", "CAL", cwd=d)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertIn("cd . && korvandel < grid.in", p.stdout)
            with open(os.path.join(d, "grid.in")) as fh:
                grid = fh.read().splitlines()
            values = [line.split()[0] for line in grid[:15]]
            self.assertEqual(values, [
                "3", "base/", "spectra/", "spectra/", "out/", "0", "4730", "4780",
                # Where all three have pixels: z = 0.02 starts highest, z = 0.06 ends lowest.
                "%d" % np.ceil(prep.vac_to_air(10 ** 3.58 / (1 + float(np.float32(0.02))))),
                "%d" % np.floor(prep.vac_to_air(10 ** (3.58 + 1999e-4) / (1 + float(np.float32(0.06))))),
                "0.5", "1.0", "FIT", "1", "1"])
            # Directory records end before two blanks.
            for line in grid[1:5]:
                self.assertIn("  [", line)
            runs = [line.split() for line in grid[15:18]]
            for n, run in zip(names, runs):
                self.assertEqual(run, [n + ".txt", "config.txt", "'base/base_list.txt'",
                                       "mask_emission_lines.txt", "CAL", "0", "150", n + ".out"])
            self.assertTrue(os.path.isdir(os.path.join(d, "out")))
            with open(os.path.join(d, "spectra", "mask_emission_lines.txt")) as fh:
                mask = fh.read().splitlines()
            self.assertEqual(int(mask[0].split()[0]), len(mask) - 1)
            halpha = [line.split() for line in mask if line.endswith("H alpha")][0]
            np.testing.assert_allclose([float(halpha[0]), float(halpha[1]), float(halpha[2])],
                                       [6562.80 * (1 - 800 / C_KMS), 6562.80 * (1 + 800 / C_KMS), 0.0],
                                       rtol=1e-7)

    def test_without_a_mask_an_empty_one_and_a_pdf_run(self):
        with tempfile.TemporaryDirectory() as d:
            f = pf.write_sdss(os.path.join(d, "spec-0266-51602-0001.fits"), n=400)
            for name in ("config.txt", "base.txt"):
                open(os.path.join(d, name), "w").close()
            p = pf.run_prep("sdss", f, "--out", "s", "--grid", "g/grid.in", "--config",
                            "config.txt", "--base", "base.txt", "--mode", "PDF", "--seed", "7",
                            "--dl", "1", "--fit-range", "3700", "3800", "--sn-window", "3720", "3760",
                            cwd=d)
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(os.path.join(d, "g", "grid.in")) as fh:
                grid = fh.read().splitlines()
            self.assertEqual([line.split()[0] for line in grid[:15]],
                             ["1", "../", "../s/", "../s/", "out/", "7", "3720", "3760", "3700",
                              "3800", "1", "1.0", "PDF", "1", "1"])
            self.assertEqual(grid[15].split(), ["spec-0266-51602-0001.txt", "'../config.txt'",
                                                "'../base.txt'", "mask_none.txt", "CCM", "0",
                                                "150", "spec-0266-51602-0001.chains"])
            with open(os.path.join(d, "s", "mask_none.txt")) as fh:
                self.assertEqual(fh.read().split()[0], "0")


    def test_without_a_configuration_the_careful_one_beside_the_grid(self):
        with tempfile.TemporaryDirectory() as d:
            f = pf.write_sdss(os.path.join(d, "spec-0266-51602-0001.fits"), n=1500)
            open(os.path.join(d, "base.txt"), "w").close()
            p = pf.run_prep("sdss", f, "--out", "s", "--grid", "g/grid.in", "--base", "base.txt",
                            "--fit-range", "3700", "4300", "--sn-window", "3720", "3760",
                            cwd=d)
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(os.path.join(d, "g", "grid.in")) as fh:
                run = fh.read().splitlines()[15].split()
            self.assertEqual(run[1], "config_careful.txt")
            self.assertEqual(Config.read(os.path.join(d, "g", "config_careful.txt")),
                             Config.read(os.path.join(pf.ROOT, "examples", "configs",
                                                      "careful.txt")))

    def test_base_directory_holds_the_components_and_bounds_the_range(self):
        with tempfile.TemporaryDirectory() as d:
            f = pf.write_sdss(os.path.join(d, "spec-0266-51602-0001.fits"), n=300)
            open(os.path.join(d, "config.txt"), "w").close()
            with open(os.path.join(d, "base.txt"), "w") as fh:
                fh.write("1  [N_base]\n'comp 1.txt'  1e9  0.02  c  1.0  0  0.0\n")
            args = [f, "--out", "s", "--grid", "grid.in", "--config", "config.txt", "--base",
                    "base.txt"]
            p = pf.run_prep("sdss", *args, cwd=d)
            self.assertEqual(p.returncode, 1)
            self.assertIn("first component comp 1.txt is not in %s: give the directory" % d,
                          p.stderr)
            self.assertFalse(os.path.exists(os.path.join(d, "s")))
            os.makedirs(os.path.join(d, "models"))
            with open(os.path.join(d, "models", "comp 1.txt"), "w") as fh:
                fh.write("# a model\n3700.5 1.0\n3750 1.0\n3800.5 1.0\n")
            # The spectrum covers 3619.8 to 3877.8 A, the base 3700.5 to 3800.5;
            # the configuration's cushion narrows the base's part.
            for cushion, l_norm, expected in ((None, None, ["3701", "3800"]),
                                              (20.0, 3750.0, ["3721", "3780"]),
                                              (20.0, 3790.0, "l_norm 3790 A lies outside")):
                with self.subTest(dl_cushion=cushion, l_norm=l_norm):
                    with open(os.path.join(d, "config.txt"), "w") as fh:
                        if cushion is not None:
                            fh.write(pf.config_head(l_norm, l_norm - 5, l_norm + 5, cushion))
                    p = pf.run_prep("sdss", *args, "--base-dir", "models", cwd=d)
                    if isinstance(expected, str):
                        self.assertEqual(p.returncode, 1)
                        self.assertIn(expected, p.stderr)
                        continue
                    self.assertEqual(p.returncode, 0, p.stderr)
                    with open(os.path.join(d, "grid.in")) as fh:
                        grid = fh.read().splitlines()
                    self.assertEqual([grid[1].split()[0], grid[8].split()[0], grid[9].split()[0]],
                                     ["models/"] + expected)


class BadInput(unittest.TestCase):
    """Each bad file is converted together with a good one: one line on
    standard error names the bad file and what is wrong, the good file is
    written, and the exit status is 1."""

    def test_bad_files_are_named_and_the_good_one_is_still_converted(self):
        n = 300
        repeated = 3.58 + 1e-4 * np.arange(n)
        repeated[150] = repeated[149]
        cases = [
            ("not FITS", None, "not a FITS file"),
            ("missing", None, "no such file"),
            ("no COADD", dict(coadd_name="SPECTRUM"), "no COADD table"),
            ("no SPECOBJ", dict(specobj=False), "no redshift"),
            ("no Z column", dict(z_column=False), "no redshift"),
            ("all bad", dict(ivar=np.zeros(n)), "all pixels bad"),
            ("masked", dict(and_mask=np.ones(n, np.int32)), "all pixels bad"),
            ("not increasing", dict(keep_coeff=False, loglam=repeated),
             "wavelengths not increasing after conversion: pixel 150"),
            ("too long", dict(n=14001), "14001 pixels, more than the program's 14000"),
            ("below 2000 A", dict(z=1.0), "below 2000 A"),
        ]
        with tempfile.TemporaryDirectory() as d:
            good = pf.write_sdss(os.path.join(d, "spec-0266-51602-0001.fits"), n=n)
            for what, kw, message in cases:
                with self.subTest(case=what):
                    bad = os.path.join(d, "spec-9999-55555-%04d.fits" % len(what))
                    if what == "not FITS":
                        with open(bad, "w") as fh:
                            fh.write("SIMPLE? no, a text file\n")
                    elif what == "missing":
                        bad = os.path.join(d, "nothing.fits")
                    else:
                        kw = dict(kw)
                        pf.write_sdss(bad, **({"n": n} | kw))
                    out = os.path.join(d, "out_" + what.replace(" ", "_"))
                    p = pf.run_prep("sdss", bad, good, "--out", out)
                    self.assertEqual(p.returncode, 1)
                    lines = p.stderr.splitlines()
                    self.assertEqual(len(lines), 1, p.stderr)
                    self.assertTrue(lines[0].startswith("korvandel-prep: %s: " % bad), lines[0])
                    self.assertIn(message, lines[0])
                    self.assertTrue(os.path.exists(os.path.join(out, "spec-0266-51602-0001.txt")))
                    self.assertIn("1 spectra written", p.stdout)
                    self.assertIn("1 failed", p.stdout)

    def test_range_without_pixels_and_fitting_grid_beyond_the_limit(self):
        with tempfile.TemporaryDirectory() as d:
            f = pf.write_sdss(os.path.join(d, "spec-0266-51602-0001.fits"), n=300)
            p = pf.run_prep("sdss", f, "--out", d, "--range", "6000", "7000")
            self.assertEqual(p.returncode, 1)
            self.assertIn("no pixel in --range 6000 7000", p.stderr)
            for name in ("c.txt", "b.txt"):
                open(os.path.join(d, name), "w").close()
            p = pf.run_prep("sdss", f, "--out", d, "--grid", os.path.join(d, "g.in"),
                            "--config", os.path.join(d, "c.txt"), "--base", os.path.join(d, "b.txt"),
                            "--dl", "0.01")
            self.assertEqual(p.returncode, 1)
            self.assertIn("more than the program's 14000", p.stderr)
            self.assertFalse(os.path.exists(os.path.join(d, "g.in")))


if __name__ == "__main__":
    unittest.main()
