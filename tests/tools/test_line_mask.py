"""The emission-line mask: the 13 default lines and the extra ones, the
warning for a window on a strong stellar absorption feature (in the mask prep
writes, in a user's mask file under --check-mask), and korvandel.read_sdss
giving the numbers prep writes."""

import json
import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prep_fixtures as pf  # noqa: E402

prep = pf.load_prep()
from korvandel import lines  # noqa: E402
import korvandel  # noqa: E402

C_KMS = 299792.458
DEFAULT = ["[O II] 3726", "[O II] 3729", "H delta", "H gamma", "H beta", "[O III] 4959",
           "[O III] 5007", "[O I] 6300", "[N II] 6548", "H alpha", "[N II] 6583", "[S II] 6716",
           "[S II] 6731"]


def mask_names(path):
    with open(path) as fh:
        recs = fh.read().splitlines()
    assert int(recs[0].split()[0]) == len(recs) - 1
    return [r.split(None, 3)[3] for r in recs[1:]]


class Overlaps(unittest.TestCase):
    def test_which_windows_cover_a_feature(self):
        cases = [
            # (window, air, features covered)
            ((3956.9, 3978.1, 0.0), True, ["Ca II H"]),
            ((3930.0, 3970.0, 0.0), True, ["Ca II K", "Ca II H"]),
            ((3968.47, 3970.0, 0.0), True, ["Ca II H"]),          # touches the line
            ((3968.48, 3970.0, 0.0), True, []),
            ((5891.0, 5860.0, 0.0), True, ["Na D 5890/5896"]),    # upper and lower swapped
            ((5180.0, 5190.0, 0.5), True, ["Mg b 5167-5184"]),    # down-weighted counts
            ((5180.0, 5190.0, 1.0), True, []),                   # weight 1 masks nothing
            ((4300.0, 4301.0, 0.0), True, ["G band 4300"]),
            ((5269.0, 5270.0, 0.0), True, ["Fe 5270"]),
            ((5330.0, 5331.0, 0.0), True, ["Fe 5335"]),
            ((4848.4, 4874.3, 0.0), True, []),                   # H beta: aside
            ((6530.0, 6600.0, 0.0), True, []),                   # H alpha and [N II]
            # Ca II H is at 3969.59 A in vacuum.
            ((3969.0, 3969.5, 0.0), False, []),
            ((3969.5, 3970.0, 0.0), False, ["Ca II H"]),
            ((3969.5, 3970.0, 0.0), True, []),
        ]
        for window, air, want in cases:
            got = lines.absorption_overlaps([window], air)
            self.assertEqual(got[0][1] if got else [], want, (window, air))

    def test_the_default_lines_stay_off_the_features_up_to_wide_windows(self):
        self.assertEqual([n for n, _ in lines.EMISSION_LINES], DEFAULT)
        for kms in (300.0, 800.0, 1200.0):
            self.assertEqual(lines.absorption_overlaps(lines.line_windows(kms)), [], kms)
            self.assertEqual(lines.absorption_overlaps(lines.line_windows(kms, air=False),
                                                       air=False), [], kms)
        # The extra lines: [Ne III] 3967 and H epsilon on Ca II H, He I on Na D.
        hits = lines.absorption_overlaps(lines.line_windows(800.0, extra=True))
        self.assertEqual([(w[3], f) for w, f in hits],
                         [("[Ne III] 3967", ["Ca II H"]), ("H epsilon", ["Ca II H"]),
                          ("He I 5876", ["Na D 5890/5896"])])
        msg = lines.absorption_warnings([hits[2][0]])[0]
        self.assertTrue(msg.startswith("mask window 5859.99-5891.35 A (He I 5876) covers Na D"),
                        msg)


class PrepMask(unittest.TestCase):
    def test_default_mask_extra_lines_and_their_warnings(self):
        with tempfile.TemporaryDirectory() as d:
            f = pf.write_sdss(os.path.join(d, "spec-0266-51602-0001.fits"), n=300)
            p = pf.run_prep("sdss", f, "--out", "s", "--mask-lines", "800", cwd=d)
            self.assertEqual((p.returncode, p.stderr), (0, ""))
            path = os.path.join(d, "s", "mask_emission_lines.txt")
            self.assertEqual(mask_names(path), DEFAULT)
            p = pf.run_prep("sdss", f, "--out", "s", "--mask-lines", "800", "--extra-lines", cwd=d)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(len(mask_names(path)), 19)
            warn = p.stderr.splitlines()
            self.assertEqual(len(warn), 3, p.stderr)
            self.assertTrue(all(w.startswith("korvandel-prep: warning: mask window ") for w in warn))
            self.assertIn("(H epsilon) covers Ca II H", warn[1])
            self.assertIn("(He I 5876) covers Na D", warn[2])
            # --extra-lines alone says what it goes with.
            p = pf.run_prep("sdss", f, "--out", "s", "--extra-lines", cwd=d)
            self.assertEqual(p.returncode, 2)
            self.assertIn("--extra-lines goes with --mask-lines", p.stderr)

    def test_check_mask_on_users_files(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "mine.txt"), "w") as fh:
                fh.write("3   [N_masks]\n3960 3975 0.0  my Ca H window\n"
                         "4848, 4874, 0.0\n5160.0 5200.0 1.0   weight 1: not a mask\n")
            with open(os.path.join(d, "bad.txt"), "w") as fh:
                fh.write("2\n3960 3975 0.0\n")
            p = pf.run_prep("sdss", "--check-mask", "mine.txt", "bad.txt", cwd=d)
            self.assertEqual(p.returncode, 1)
            out, err = p.stdout.splitlines(), p.stderr.splitlines()
            self.assertEqual(out, ["korvandel-prep: mine.txt: 3 windows, 1 on strong absorption "
                                   "features"])
            self.assertTrue(err[0].startswith(
                "korvandel-prep: warning: mine.txt: window 3960-3975 A (record 2, on [Ne III] "
                "3967 and H epsilon) covers Ca II H"), err)
            self.assertTrue(err[1].startswith("korvandel-prep: bad.txt: mask file bad.txt"), err)
            self.assertEqual(len(err), 2, err)
            # A --mask of a grid is checked too.
            f = pf.write_sdss(os.path.join(d, "spec-0266-51602-0001.fits"), n=300)
            for name in ("config.txt", "base.txt"):
                open(os.path.join(d, name), "w").close()
            p = pf.run_prep("sdss", f, "--out", "s", "--grid", "grid.in", "--config", "config.txt",
                            "--base", "base.txt", "--mask", "mine.txt", cwd=d)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertIn("warning: mine.txt: window 3960-3975 A (record 2, on [Ne III] 3967 and "
                          "H epsilon) covers Ca II H",
                          p.stderr)


class ReadSdss(unittest.TestCase):
    def test_the_arrays_and_record_prep_writes(self):
        with tempfile.TemporaryDirectory() as d:
            n = 900
            ivar = np.full(n, 4.0)
            ivar[[0, 400]] = 0.0
            wdisp = np.full(n, 1.2)
            f = pf.write_sdss(os.path.join(d, "spec-2488-54149-0001.fits"), n=n, z=0.004,
                              ivar=ivar, wdisp=wdisp, plate=2488, mjd=54149, fiber=1)
            p = pf.run_prep("sdss", f, "--out", "s", "--ebv", "0.03", cwd=d)
            self.assertEqual(p.returncode, 0, p.stderr)
            lam, flux, err, flag = pf.read_columns(os.path.join(d, "s", "spec-2488-54149-0001.txt"))
            with open(os.path.join(d, "s", "spec-2488-54149-0001.json")) as fh:
                meta = json.load(fh)
            sp = korvandel.read_sdss(f, ebv=0.03)
            wave, flux2, err2, flag2, meta2 = sp
            for mine, written in ((wave, lam), (flux2, flux), (err2, err), (flag2, flag)):
                self.assertEqual(mine.dtype, np.float32)
                np.testing.assert_array_equal(mine, np.asarray(written, np.float32))
            self.assertEqual(meta2, meta)
            self.assertEqual((meta2["plate"], meta2["mjd"], meta2["fiberid"]), (2488, 54149, 1))
            self.assertEqual(int(np.sum(sp.bad)), 2)
            self.assertAlmostEqual(meta2["fwhm_median_kms"],
                                   2.3548 * 1.2 * np.log(10) * 1e-4 * C_KMS, delta=0.1)
            with self.assertRaisesRegex(ValueError, "nothing.fits: no such file"):
                korvandel.read_sdss(os.path.join(d, "nothing.fits"))


if __name__ == "__main__":
    unittest.main()
