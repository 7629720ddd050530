"""korvandel-prep cube and korvandel-maps on generated cubes in both layouts
(cube_fixtures: 20 x 20 spaxels, a rotating disc with a falling dispersion,
two masked spaxels, a slab of missing planes):

- the readers: layouts and extension names in either case, refusals;
- the bins' spectra: rest-frame air wavelengths, flagged planes, the MaNGA
  covariance factor, the same bytes whatever the slab and group sizes;
- bins.fits on the cube's WCS;
- end to end, cube -> bins -> korvandel-batch -> korvandel-maps, with the
  recovered v0 and vd compared with the truth of every bin (skipped when the
  program is not built).

The base and configuration are the example generator's small ones
(korvandel_example --tiny); binaries from KORVANDEL_BIN_DIR, else build/bin."""

import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from astropy.io import fits
from astropy.wcs import WCS

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cube_fixtures as cf  # noqa: E402
from korvandel import cube as kcube  # noqa: E402
from korvandel import maps as kmaps  # noqa: E402
from korvandel import prep  # noqa: E402

ROOT = cf.ROOT
BIN = os.environ.get("KORVANDEL_BIN_DIR", os.path.join(ROOT, "build", "bin"))
PROGRAM = os.path.join(BIN, "korvandel")
GENERATOR = os.path.join(BIN, "korvandel_example")
TOOLS = os.path.join(ROOT, "tools")
BUILT = os.path.exists(PROGRAM) and os.path.exists(GENERATOR)


def tool(name, *args, cwd=None, env=None):
    return subprocess.run([sys.executable, os.path.join(TOOLS, name)] + [str(a) for a in args],
                          cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


def read_spectrum(path):
    return np.loadtxt(path)


class MapsOfRows(unittest.TestCase):
    """The maps of catalogue rows as runs with realisations give them: an
    error image for each quantity with a _err column, the quality image, no
    error of chi2; a bin without a usable fit (no value, or a degenerate
    row, whose numbers are the starting values) and the spaxels in no bin
    NaN."""

    def test_errors_quality_and_missing_fits(self):
        binid = np.array([[-1, 0, 0], [1, 1, 2], [2, -1, 3]])
        spectra = ["c_bin0000.txt", "c_bin0001.txt", "c_bin0002.txt", "c_bin0003.txt"]
        rows = [
            {"file": "out/c_bin0001.out", "v0": 12.0, "v0_err": 3.0, "vd": 90.0,
             "chi2_Nl_eff": 0.9, "chi2_Nl_eff_err": 0.1, "quality": 4},
            {"file": "out/c_bin0000.out", "v0": -7.5, "v0_err": 2.5, "vd": 110.0,
             "chi2_Nl_eff": 1.1, "quality": 0},
            {"file": "out/c_bin0003.out", "v0": float("nan"), "vd": None, "quality": 64},
            {"file": "out/other_spectrum.out", "v0": 999.0},
            {"file": "out/c_bin0002.out", "status": "degenerate", "v0": 0.0, "vd": 150.0,
             "quality": 0},
        ]
        which = kmaps.bin_of_rows(rows, spectra)
        self.assertEqual(which, [1, 0, 3, None, None])
        maps = {m[0]: m for m in kmaps.make_maps(binid, fits.Header(), rows, which)}
        self.assertEqual(sorted(maps), ["CHI2", "QUALITY", "V0", "V0_ERR", "VD"])
        nan = np.nan
        np.testing.assert_array_equal(maps["V0"][3], [[nan, -7.5, -7.5], [12, 12, nan],
                                                      [nan, nan, nan]])
        np.testing.assert_array_equal(maps["V0_ERR"][3], [[nan, 2.5, 2.5], [3, 3, nan],
                                                          [nan, nan, nan]])
        np.testing.assert_array_equal(maps["QUALITY"][3], [[nan, 0, 0], [4, 4, nan],
                                                           [nan, nan, 64]])
        self.assertEqual(maps["V0_ERR"][1], "km/s")


class ReaderPixels(unittest.TestCase):
    """The readers on tiny cubes: which MaNGA MASK bits leave a pixel out
    (DONOTUSE, FORESTAR; not NOCOV, LOWCOV or DEADFIBER alone), the MUSE
    wavelength axis from CDELT3 and in nm, vacuum when CTYPE3 is WAVE."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_manga_mask_bits(self):
        bits = [0, 1 << 0, 1 << 1, 1 << 2, 1 << 3, 1 << 10, (1 << 1) | (1 << 10)]
        left_out = [False, False, False, False, True, True, True]
        mask = np.zeros((len(bits), 1, 2), np.int32)
        mask[:, 0, 0] = bits
        flux = np.ones(mask.shape, np.float32)
        ivar = np.ones(mask.shape, np.float32)
        ivar[2, 0, 1] = 0.0
        flux[3, 0, 1] = np.nan
        path = os.path.join(self.tmp.name, "m.fits")
        fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(flux, name="FLUX"),
                      fits.ImageHDU(ivar, name="IVAR"), fits.ImageHDU(mask, name="MASK"),
                      fits.ImageHDU(4000.0 * 10 ** (1e-4 * np.arange(len(bits))),
                                    name="WAVE")]).writeto(path)
        c = kcube.Cube(path)
        try:
            f, var, bad = c.slab(0, len(bits))
        finally:
            c.close()
        self.assertEqual(bad[:, 0, 0].tolist(), left_out)
        self.assertEqual(np.flatnonzero(bad[:, 0, 1]).tolist(), [2, 3])
        self.assertTrue(np.all(var[bad] == 0) and np.all(f[bad] == 0))

    def test_muse_wavelength_axis(self):
        cases = [
            # name, cards, first wavelengths (A), in air
            ("CDELT3", {"CRVAL3": 4750.0, "CRPIX3": 2.0, "CDELT3": 1.25}, [4748.75, 4750.0], True),
            ("nm, CD3_3", {"CRVAL3": 475.0, "CD3_3": 0.125, "CUNIT3": "nm"}, [4750.0, 4751.25],
             True),
            ("vacuum", {"CRVAL3": 4750.0, "CD3_3": 1.25, "CTYPE3": "WAVE"}, [4750.0, 4751.25],
             False),
        ]
        for name, cards, first, air in cases:
            with self.subTest(case=name):
                h = fits.Header()
                for k, v in cards.items():
                    h[k] = v
                data = np.ones((4, 2, 2), np.float32)
                path = os.path.join(self.tmp.name, name.replace(",", "").replace(" ", "_")
                                    + ".fits")
                fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(data, header=h, name="DATA"),
                              fits.ImageHDU(data, name="STAT")]).writeto(path)
                c = kcube.Cube(path)
                c.close()
                np.testing.assert_allclose(c.lam_obs[:2], first)
                self.assertEqual(c.air, air)


@unittest.skipUnless(BUILT, "korvandel_example is not built (it makes the base)")
class CubeToBins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.d = cls.tmp.name
        subprocess.run([GENERATOR, os.path.join(d, "ex"), "--tiny"], check=True,
                       capture_output=True)
        cls.base_list = os.path.join(d, "ex", "base_list.txt")
        cls.base_dir = os.path.join(d, "ex", "base")
        cls.truth = {}
        # MaNGA with lower-case extension names, MUSE with a rotated WCS.
        for layout, case in (("manga", str.lower), ("muse", str.upper)):
            cls.truth[layout] = cf.make_cube(os.path.join(d, layout + ".fits"), layout,
                                             cls.base_list, cls.base_dir, ext_case=case)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def prep(self, layout, out, *extra, grid=False):
        args = ["cube", os.path.join(self.d, layout + ".fits"), "--out", out, "--z", "0.02",
                "--sn-window", "4440", "4480"] + list(extra)
        if grid:
            args += ["--grid", os.path.join(out, "grid.in"), "--config",
                     os.path.join(self.d, "ex", "config_example.txt"), "--base", self.base_list,
                     "--base-dir", self.base_dir]
        return tool("korvandel-prep", *args)

    def test_refusals_are_one_line(self):
        plain = os.path.join(self.d, "plain.fits")
        fits.HDUList([fits.PrimaryHDU(np.zeros((3, 4, 4), np.float32)),
                      fits.ImageHDU(np.zeros(3), name="FLUX")]).writeto(plain, overwrite=True)
        text = os.path.join(self.d, "text.fits")
        with open(text, "w") as fh:
            fh.write("not a cube\n")
        # An output that is the input (here a hard link of it) is refused
        # before any work.
        own = os.path.join(self.d, "own")
        os.makedirs(own, exist_ok=True)
        os.link(os.path.join(self.d, "muse.fits"), os.path.join(own, "bins.fits"))
        out = ["--out", os.path.join(self.d, "r")]
        cases = [
            ("no layout", [plain, "--z", "0.02"] + out, 1, "neither a MaNGA LOGCUBE"),
            ("not FITS", [text] + out, 1, "not a FITS file"),
            ("MaNGA without z", [os.path.join(self.d, "manga.fits")] + out, 1,
             "give it with --z"),
            ("window off the cube", [os.path.join(self.d, "muse.fits"), "--sn-window", "6000",
                                     "6100"] + out, 1, "S/N window"),
            ("nothing above min-sn", [os.path.join(self.d, "muse.fits"), "--sn-window", "4440",
                                      "4480", "--min-sn", "1000"] + out, 1, "reaches --min-sn"),
            ("output is the input", [os.path.join(own, "bins.fits"), "--out", own], 2,
             "refused, it would be overwritten"),
        ]
        for name, args, status, words in cases:
            with self.subTest(case=name):
                p = tool("korvandel-prep", "cube", *args)
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertEqual(len(p.stderr.strip().split("\n")), 1, p.stderr)
                self.assertIn(words, p.stderr)

    def test_bins_spectra_and_bins_fits(self):
        for layout in ("manga", "muse"):
            with self.subTest(layout=layout):
                out = os.path.join(self.d, "bins-" + layout)
                # MaNGA's covariance factor takes many more spaxels to a target.
                p = self.prep(layout, out, "--target-sn", "12" if layout == "manga" else "30")
                self.assertEqual(p.returncode, 0, p.stderr)
                with fits.open(os.path.join(out, "bins.fits")) as h:
                    binid = h["BINID"].data
                    table = h["BINS"].data
                    with fits.open(os.path.join(self.d, layout + ".fits")) as c:
                        cube_wcs = WCS(c[1].header).celestial
                    bin_wcs = WCS(h["BINID"].header)
                # The cube's WCS, rotation included.
                np.testing.assert_allclose(bin_wcs.wcs.cd if bin_wcs.wcs.has_cd() else
                                           bin_wcs.pixel_scale_matrix,
                                           cube_wcs.pixel_scale_matrix, rtol=1e-9)
                np.testing.assert_allclose(bin_wcs.wcs.crval, cube_wcs.wcs.crval)
                # The masked spaxels are in no bin; every bin is in the table
                # with its spaxel count; no spaxel of S/N >= 3 is lost.
                for iy, ix in self.truth[layout]["masked"]:
                    self.assertEqual(binid[iy, ix], -1)
                nbin = int(binid.max()) + 1
                self.assertEqual(len(table), nbin)
                np.testing.assert_array_equal(table["NSPAX"], np.bincount(binid[binid >= 0]))
                with fits.open(os.path.join(out, "bins.fits")) as h:
                    sn = h["SN"].data
                np.testing.assert_array_equal(binid >= 0, sn >= 3)
                self.assertGreater(nbin, 5)
                # Spectra: rest-frame air wavelengths from 3860 A (the
                # fixture's first rest-frame wavelength), the missing slab
                # (4150-4175 A rest) flagged in every bin, the rest not.
                names = [str(s) for s in table["SPECTRUM"]]
                for name in names:
                    s = read_spectrum(os.path.join(out, "spectra", name))
                    self.assertAlmostEqual(s[0, 0], 3860.0, delta=1.3)
                    slab = (s[:, 0] >= 4151.0) & (s[:, 0] <= 4172.5)
                    self.assertTrue(np.all(s[slab, 3] == 1e4))
                    self.assertTrue(np.all(s[slab, 1] == 0))
                    outside = (s[:, 0] < 4147.0) | (s[:, 0] > 4177.0)
                    self.assertTrue(np.all(s[outside, 3] == 0))

    def test_covariance_factor_and_slabs(self):
        out0 = os.path.join(self.d, "cov0")
        out1 = os.path.join(self.d, "cov-default")
        self.assertEqual(self.prep("manga", out0, "--covariance", "0").returncode, 0)
        self.assertEqual(self.prep("manga", out1).returncode, 0)
        with fits.open(os.path.join(out1, "bins.fits")) as h:
            t = h["BINS"].data
            names, nspax = list(t["SPECTRUM"]), t["NSPAX"]
        # The default for MaNGA: the error of N spaxels times 1 + 1.62 log10 N
        # (the binning itself differs, so the bins are compared in
        # one run: the factor against the plain errors of the same sums).
        with fits.open(os.path.join(self.d, "manga.fits")) as c:
            ivar = c["IVAR"].data
        with fits.open(os.path.join(out1, "bins.fits")) as h:
            binid = h["BINID"].data
        for b in np.flatnonzero(nspax > 3)[:3]:
            s = read_spectrum(os.path.join(out1, "spectra", str(names[b])))
            iv = ivar[:, binid == b].astype(np.float64)
            good = np.all(iv > 0, axis=1)
            plain = np.sqrt(np.sum(1.0 / iv[good], axis=1)) / nspax[b]
            np.testing.assert_allclose(s[good, 2], plain * (1 + 1.62 * np.log10(nspax[b])),
                                       rtol=1e-6)
        # Slabs of 7 planes and groups of 3 bins write the same bytes.
        out2 = os.path.join(self.d, "cov-slabs")
        saved = kcube.SLAB_VALUES, kcube.SUM_BYTES
        kcube.SLAB_VALUES, kcube.SUM_BYTES = 7 * 400, 3 * 20 * 723
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                rc = prep.main(["cube", os.path.join(self.d, "manga.fits"), "--out", out2, "--z",
                                "0.02", "--sn-window", "4440", "4480"])
        finally:
            kcube.SLAB_VALUES, kcube.SUM_BYTES = saved
        self.assertEqual(rc, 0)
        for name in names:
            with open(os.path.join(out1, "spectra", name)) as a, \
                    open(os.path.join(out2, "spectra", name)) as b:
                self.assertEqual(a.read(), b.read(), name)


@unittest.skipUnless(BUILT, "korvandel and korvandel_example are not built")
class CubeEndToEnd(unittest.TestCase):
    """cube -> bins -> korvandel-batch (4 workers) -> korvandel-maps."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.d = cls.tmp.name
        subprocess.run([GENERATOR, os.path.join(d, "ex"), "--tiny"], check=True,
                       capture_output=True)
        env = dict(os.environ, KORVANDEL_BIN=PROGRAM)
        cls.runs = {}
        for layout in ("manga", "muse"):
            truth = cf.make_cube(os.path.join(d, layout + ".fits"), layout,
                                 os.path.join(d, "ex", "base_list.txt"),
                                 os.path.join(d, "ex", "base"))
            out = os.path.join(d, layout)
            # The fixture's noise is independent between spaxels: no
            # covariance factor for the MaNGA layout here.
            p = tool("korvandel-prep", "cube", layout + ".fits", "--out", layout, "--z", "0.02",
                     "--sn-window", "4440", "4480", "--target-sn", "40", "--covariance", "0",
                     "--grid", os.path.join(layout, "grid.in"), "--config",
                     "ex/config_example.txt", "--base", "ex/base_list.txt", "--base-dir",
                     "ex/base", cwd=d)
            assert p.returncode == 0, p.stderr
            b = tool("korvandel-batch", "run", "grid.in", "--jobs", "4", cwd=out, env=env)
            png = os.path.join(d, "png-" + layout) if layout == "muse" else None
            m = tool("korvandel-maps", out, "-o", os.path.join(d, layout + "-maps.fits"),
                     *(["--png", png] if png else []))
            cls.runs[layout] = (truth, b, m, png)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_maps_recover_the_velocity_field_and_the_dispersion(self):
        for layout, (truth, b, m, png) in self.runs.items():
            with self.subTest(layout=layout):
                self.assertEqual(b.returncode, 0, b.stderr[-2000:])
                self.assertEqual(m.returncode, 0, m.stderr)
                with fits.open(os.path.join(self.d, layout + "-maps.fits")) as h:
                    names = [x.name for x in h[1:]]
                    binid = h["BINID"].data.astype(int)
                    v0, vd, chi2 = h["V0"].data, h["VD"].data, h["CHI2"].data
                    self.assertEqual(h["V0"].header["BUNIT"], "km/s")
                    self.assertEqual(h["AV"].header["BUNIT"], "mag")
                    with fits.open(os.path.join(self.d, layout + ".fits")) as c:
                        cube_wcs = WCS(c[1].header).celestial
                    np.testing.assert_allclose(WCS(h["V0"].header).pixel_scale_matrix,
                                               cube_wcs.pixel_scale_matrix, rtol=1e-9)
                for n in ("V0", "VD", "AV", "LOGT_L", "LOGT_M", "LOGZ_L", "LOGZ_M", "CHI2",
                          "BINID"):
                    self.assertIn(n, names)
                # Spaxels in no bin are NaN, the others share their bin's value.
                self.assertTrue(np.all(np.isnan(v0[binid < 0])))
                for iy, ix in truth["masked"]:
                    self.assertTrue(np.isnan(vd[iy, ix]))
                nbin = binid.max() + 1
                fv = np.array([v0[binid == k][0] for k in range(nbin)])
                fvd = np.array([vd[binid == k][0] for k in range(nbin)])
                for k in range(nbin):
                    self.assertTrue(np.all(v0[binid == k] == fv[k]))
                self.assertTrue(np.all(np.isfinite(fv)))
                tv, tvd = cf.bin_truth(binid, truth)
                # The bins (S/N about 40) against their truth: the rotation
                # (+-100 km/s) followed bin by bin, no offset beyond the
                # noise (a vacuum/air slip would be 80 km/s), the dispersion
                # (80 to 150 km/s) within its larger noise.
                dv, dvd = fv - tv, fvd - tvd
                self.assertGreater(np.corrcoef(fv, tv)[0, 1], 0.9)
                self.assertLess(abs(dv.mean()), 8.0)
                self.assertLess(np.sqrt(np.mean(dv ** 2)), 20.0)
                self.assertLess(abs(dvd.mean()), 15.0)
                self.assertLess(np.sqrt(np.mean(dvd ** 2)), 30.0)
                self.assertLess(float(np.nanmax(chi2)), 2.0)
                if png:
                    for f in ("V0.png", "VD.png", "overview.png"):
                        self.assertGreater(os.path.getsize(os.path.join(png, f)), 5000)


if __name__ == "__main__":
    unittest.main()
