"""Small FITS files for the tests of korvandel-prep (korvandel.prep), written here with
astropy: SDSS spectrum files in the layout of the SDSS archive (DR8 and
later) and 1-D model spectra as FITS images; and the tool itself, run as a
program or loaded as a module."""

import decimal
import importlib
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from astropy.io import fits

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
PREP = os.path.join(ROOT, "tools", "korvandel-prep")


class TmpCase(unittest.TestCase):
    """A test case with a temporary folder of its own, self.dir."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, *names):
        return os.path.join(self.dir, *names)


def load_prep():
    """The tool's module, korvandel.prep, from the source tree."""
    sys.path.insert(0, os.path.join(ROOT, "python"))
    return importlib.import_module("korvandel.prep")


def run_prep(*args, cwd=None):
    """Runs the tool with this interpreter (the one with numpy and astropy)."""
    return subprocess.run([sys.executable, PREP] + [str(a) for a in args], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def sdss_hdus(n=300, z=0.05, coeff0=3.5800, coeff1=1.0e-4, flux=None, ivar=None,
              and_mask=None, wdisp=None, loglam=None, plate=266, mjd=51602, fiber=4,
              keep_coeff=True, specobj=True, z_column=True, extra_specobj_columns=0,
              upper_names=False, coadd_name="COADD", specobjid=None):
    """The HDUs of an SDSS spectrum file spec-PLATE-MJD-FIBER.fits: a primary
    header with the plug-plate keywords and COEFF0, COEFF1 (no data); HDU 1
    COADD, a binary table of flux, loglam (float32), ivar, and_mask, or_mask,
    wdisp, sky, model; HDU 2 SPECOBJ, one row holding the redshift and the
    plate, MJD and fibre. Defaults: a smooth spectrum of flux about 10 and
    ivar 4 (error 0.5), no bad pixel."""
    pix = np.arange(n)
    if loglam is None:
        loglam = coeff0 + coeff1 * pix
    if flux is None:
        flux = 10.0 + 2.0 * np.sin(pix / 17.0)
    if ivar is None:
        ivar = np.full(n, 4.0)
    if and_mask is None:
        and_mask = np.zeros(n, np.int32)
    if wdisp is None:
        wdisp = np.full(n, 1.1)
    hdr = fits.Header()
    for key, value in [("TELESCOP", "SDSS 2.5-M"), ("FLAVOR", "science"), ("PLATEID", plate),
                       ("MJD", mjd), ("FIBERID", fiber), ("PLUG_RA", 185.123456),
                       ("PLUG_DEC", 12.345678), ("OBJTYPE", "GALAXY"), ("EXPTIME", 2700.0),
                       ("NEXP", 3), ("VERSCOMB", "v5_7_0"), ("RUN2D", "26"), ("DC-FLAG", 1)]:
        hdr[key] = value
    if keep_coeff:
        hdr["COEFF0"] = coeff0
        hdr["COEFF1"] = coeff1
    name = str.upper if upper_names else str.lower
    cols = [fits.Column(name=name("flux"), format="E", array=np.asarray(flux, np.float32)),
            fits.Column(name=name("loglam"), format="E", array=np.asarray(loglam, np.float32)),
            fits.Column(name=name("ivar"), format="E", array=np.asarray(ivar, np.float32)),
            fits.Column(name=name("and_mask"), format="J", array=np.asarray(and_mask, np.int32)),
            fits.Column(name=name("or_mask"), format="J", array=np.asarray(and_mask, np.int32)),
            fits.Column(name=name("wdisp"), format="E", array=np.asarray(wdisp, np.float32)),
            fits.Column(name=name("sky"), format="E", array=np.full(n, 3.0, np.float32)),
            fits.Column(name=name("model"), format="E", array=np.asarray(flux, np.float32))]
    hdus = [fits.PrimaryHDU(header=hdr),
            fits.BinTableHDU.from_columns(cols, name=coadd_name)]
    if specobj:
        up = str.lower if upper_names else str.upper
        sc = [fits.Column(name=up("PLATE"), format="J", array=[plate]),
              fits.Column(name=up("MJD"), format="J", array=[mjd]),
              fits.Column(name=up("FIBERID"), format="J", array=[fiber]),
              fits.Column(name=up("CLASS"), format="6A", array=["GALAXY"]),
              fits.Column(name=up("Z_ERR"), format="E", array=[1.2e-5]),
              fits.Column(name=up("ZWARNING"), format="J", array=[0])]
        if z_column:
            sc.insert(4, fits.Column(name=up("Z"), format="E", array=[z]))
        if specobjid is not None:   # DR9 on: a text of up to 19 digits
            sc.append(fits.Column(name=up("SPECOBJID"), format="19A", array=[specobjid]))
        for k in range(extra_specobj_columns):
            sc.append(fits.Column(name="EXTRA%03d" % k, format="E", array=[float(k)]))
        hdus.append(fits.BinTableHDU.from_columns(sc, name="SPECOBJ"))
    return hdus


def write_sdss(path, **kw):
    fits.HDUList(sdss_hdus(**kw)).writeto(path, overwrite=True)
    return path


def write_model(path, flux, crval=3500.0, cdelt=1.0, crpix=1.0, keys=None, comments=(),
                in_extension=False, use_cd=False):
    """A 1-D model spectrum as a float32 FITS image with a linear (or, with
    keys such as CTYPE1, logarithmic) wavelength axis."""
    data = np.asarray(flux, np.float32)
    hdr = fits.Header()
    hdr["CRVAL1"] = crval
    hdr["CD1_1" if use_cd else "CDELT1"] = cdelt
    hdr["CRPIX1"] = crpix
    for k, v in (keys or {}).items():
        hdr[k] = v
    for c in comments:
        hdr.add_comment(c)
    if in_extension:
        hdul = fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(data=data, header=hdr)])
    else:
        hdul = fits.HDUList([fits.PrimaryHDU(data=data, header=hdr)])
    hdul.writeto(path, overwrite=True)
    return path


def f32_of_text(text):
    """The single-precision value nearest to a decimal text, ties to even,
    decided exactly (with decimal arithmetic), as a correctly rounding reader
    like the program's takes it."""
    d = decimal.Decimal(text)
    r = np.float32(float(text))
    best = None
    with np.errstate(over="ignore"):
        around = (np.nextafter(r, np.float32(-np.inf)), r, np.nextafter(r, np.float32(np.inf)))
    for c in around:
        if not np.isfinite(c):
            continue
        key = (abs(decimal.Decimal(float(c)) - d), int(c.view(np.uint32)) & 1)
        if best is None or key < best[0]:
            best = (key, c)
    return best[1]


def read_columns(path):
    """A text spectrum or component file as float32 columns, read the way the
    program reads it: leading '#' lines skipped, every text correctly rounded
    to single precision."""
    rows = []
    with open(path) as fh:
        for line in fh:
            if line.startswith("#") or not line.strip():
                continue
            rows.append(line.split())
    return [np.array([f32_of_text(v) for v in c], dtype=np.float32) for c in zip(*rows)]


def config_head(l_norm=4020.0, llow_norm=4010.0, lupp_norm=4060.0, dl_cushion=30.0):
    """The first 34 records of a configuration file, as far as korvandel-prep
    reads one: section headers, the normalisation, the parameter box, the
    clipping, dl_cushion. A blank line before a value is passed over."""
    head = ["## header"] * 5 + ["%s  [l_norm]" % l_norm, "", "%s  [llow_norm]" % llow_norm,
                                "%s, [lupp_norm]" % lupp_norm]
    head += ["## header"] * 4 + ["0.0  [a value of the box]"] * 10
    head += ["", "## header", "", ""] + ["NSIGMA", "3.0", "0.0"]
    head += ["## header"] * 4 + ["%s  [dl_cushion]" % dl_cushion]
    return "\n".join(head) + "\n"
