"""Voronoi binning (korvandel.voronoi) against the properties Cappellari &
Copin (2003) state for it: every pixel in exactly one bin, every bin
connected, the S/N of the bins close to the target; and its two limits (one
bin when all pixels together miss the target, one bin per pixel when every
pixel reaches it)."""

import math
import os
import sys
import unittest

import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "python"))
from korvandel.voronoi import voronoi_bin  # noqa: E402


def galaxy(n, scale, sn0, floor=4.0, hole=None, seed=1):
    """Pixels of an exponential galaxy with photon noise and a floor, the
    S/N above 3 kept (and a hole cut out of the middle)."""
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:n, 0:n].astype(np.float64)
    r = np.hypot(xx - n / 2 + 0.3, yy - n / 2 - 0.2)
    sig = sn0 ** 2 * np.exp(-r / scale)
    noise = np.sqrt(sig + floor) * rng.uniform(0.9, 1.1, sig.shape)
    keep = sig / noise > 3
    if hole is not None:
        keep &= ~((np.abs(xx - hole[0]) < 2) & (np.abs(yy - hole[1]) < 2))
    return xx[keep], yy[keep], sig[keep], noise[keep]


def manga_factor(n):
    return 1.0 + 1.62 * math.log10(n)


class VoronoiProperties(unittest.TestCase):
    CASES = [
        # name, pixels, target, covariance
        ("exponential galaxy", galaxy(60, 8.0, 30.0), 20.0, None),
        ("galaxy with a hole", galaxy(50, 7.0, 25.0, hole=(30, 18)), 15.0, None),
        ("correlated noise (MaNGA factor)", galaxy(50, 9.0, 25.0), 10.0, manga_factor),
    ]

    def test_every_pixel_in_one_connected_bin_near_the_target(self):
        for name, (x, y, s, e), target, cov in self.CASES:
            with self.subTest(case=name):
                binid, info = voronoi_bin(x, y, s, e, target, covariance=cov)
                nbin = len(info["sn"])
                self.assertEqual(binid.shape, x.shape)
                self.assertEqual(sorted(set(binid.tolist())), list(range(nbin)))
                self.assertEqual(int(info["npix"].sum()), len(x))
                self.assertGreater(nbin, 20)
                img = np.full((int(y.max()) + 1, int(x.max()) + 1), -1)
                img[y.astype(int), x.astype(int)] = binid
                # A bin is one 8-connected piece, or more where the pixels
                # kept are themselves apart (a lone pixel above the S/N cut
                # beyond the edge): each piece but the largest is then a
                # whole island of the pixels kept.
                eight = np.ones((3, 3))
                islands, _ = ndimage.label(img >= 0, structure=eight)
                for b in range(nbin):
                    lab, pieces = ndimage.label(img == b, structure=eight)
                    if pieces == 1:
                        continue
                    sizes = np.bincount(lab.ravel())[1:]
                    for k in np.flatnonzero(np.arange(1, pieces + 1) != np.argmax(sizes) + 1):
                        piece = lab == k + 1
                        whole = islands == islands[piece][0]
                        self.assertTrue(np.array_equal(piece, whole),
                                        "bin %d in %d pieces" % (b, pieces))
                # The bins of more than one pixel (single pixels are above the
                # target by themselves) scatter by a few per cent about it.
                multi = info["npix"] > 1
                rel = info["sn"][multi] / target - 1.0
                self.assertLess(float(np.sqrt(np.mean(rel ** 2))), 0.12)
                self.assertGreater(float(info["sn"][multi].min()), 0.7 * target)
                self.assertTrue(np.all(info["sn"][~multi] >= 0.7 * target))
                # The centres lie inside their bins' area.
                for b in np.flatnonzero(multi)[:20]:
                    m = binid == b
                    self.assertLess(np.min(np.hypot(x[m] - info["x"][b], y[m] - info["y"][b])),
                                    1.5)

    def test_limits(self):
        x, y = np.meshgrid(np.arange(8.0), np.arange(6.0))
        x, y = x.ravel(), y.ravel()
        # All together below the target: one bin of every pixel.
        binid, info = voronoi_bin(x, y, np.ones(48), np.full(48, 1.0), 50.0)
        self.assertTrue(np.all(binid == 0))
        self.assertEqual(info["npix"].tolist(), [48])
        # Every pixel above the target: a bin of its own each.
        binid, info = voronoi_bin(x, y, np.full(48, 30.0), np.ones(48), 20.0)
        self.assertEqual(sorted(binid.tolist()), list(range(48)))
        # Bin 0 is the one of the brightest pixel.
        s = np.ones(48)
        s[13] = 40.0
        binid, _ = voronoi_bin(x, y, s, np.ones(48), 5.0)
        self.assertEqual(binid[13], 0)

    def test_refuses_pixels_without_noise(self):
        with self.assertRaises(ValueError):
            voronoi_bin([0, 1], [0, 0], [1.0, 1.0], [1.0, 0.0], 5.0)


if __name__ == "__main__":
    unittest.main()
