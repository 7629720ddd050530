#!/usr/bin/env python3
"""Time of `korvandel-prep sdss` over many SDSS spectrum files.

    /usr/bin/python3 bench/prep_sdss_bench.py [N] [DIR]

Writes N (default 1000) SDSS-layout files into DIR (default: a temporary
directory, removed afterwards; files already in DIR are used again) and times
one call of the converter on all of them. The files have the size of real
ones: 3800 to 4600 pixels, a primary header of some 160 cards, a SPECOBJ row
of 156 columns and a SPZLINE table; each has a few bad pixels at its ends
and five masked ones. Writing them takes about 0.1 s per file."""

import glob
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from astropy.io import fits

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
import prep_fixtures as pf  # noqa: E402


def write_files(n, directory):
    rng = np.random.default_rng(1)
    for k in range(n):
        name = os.path.join(directory, "spec-%04d-51602-%04d.fits" % (266 + k // 640, 1 + k % 640))
        npix = int(rng.integers(3800, 4601))
        pix = np.arange(npix)
        ivar = rng.uniform(0.5, 4.0, npix).astype(np.float32)
        ivar[:int(rng.integers(0, 30))] = 0.0
        ivar[npix - int(rng.integers(1, 10)):] = 0.0
        and_mask = np.zeros(npix, np.int32)
        and_mask[rng.integers(0, npix, 5)] = 1 << 26
        hdus = pf.sdss_hdus(n=npix, z=float(rng.uniform(0.01, 0.2)),
                            coeff0=float(rng.uniform(3.5785, 3.5800)),
                            flux=20 + 5 * np.sin(pix / 50.0) + rng.standard_normal(npix),
                            ivar=ivar, and_mask=and_mask, wdisp=rng.uniform(0.9, 1.3, npix),
                            plate=266 + k // 640, mjd=51602, fiber=1 + k % 640,
                            extra_specobj_columns=150)
        for j in range(140):
            hdus[0].header["KEY%04d" % j] = (float(j), "a keyword of the plate's observation")
        spzline = fits.BinTableHDU.from_columns(
            [fits.Column(name="LINENAME", format="13A", array=["H_alpha"] * 32)]
            + [fits.Column(name="C%02d" % i, format="E", array=np.zeros(32)) for i in range(20)],
            name="SPZLINE")
        fits.HDUList(hdus + [spzline]).writeto(name, overwrite=True)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    tmp = None
    if len(sys.argv) > 2:
        directory = sys.argv[2]
        os.makedirs(directory, exist_ok=True)
    else:
        tmp = tempfile.TemporaryDirectory()
        directory = tmp.name
    files = sorted(glob.glob(os.path.join(directory, "spec-*.fits")))
    if len(files) < n:
        t = time.time()
        write_files(n, directory)
        print("wrote %d files in %.1f s" % (n, time.time() - t))
        files = sorted(glob.glob(os.path.join(directory, "spec-*.fits")))
    files = files[:n]
    with tempfile.TemporaryDirectory() as out:
        t = time.time()
        subprocess.run([sys.executable, pf.PREP, "sdss", *files, "--out", out], check=True,
                       stdout=subprocess.DEVNULL)
        wall = time.time() - t
    print("korvandel-prep sdss: %d spectra in %.1f s (%.1f ms each)" % (n, wall, 1000 * wall / n))
    if tmp is not None:
        tmp.cleanup()


if __name__ == "__main__":
    main()
