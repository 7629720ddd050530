"""korvandel-prep cube: an integral-field cube -> Voronoi bins -> one observed
spectrum per bin.

    korvandel-prep cube CUBE.fits --out DIR [--target-sn 20] [--min-sn 3]
                   [--z Z] [--range L1 L2] [--sn-window L1 L2]
                   [--covariance ALPHA] [--mask-lines KMS [--extra-lines]]
                   [--grid GRID --config CONFIG --base BASE_LIST ...]

Two layouts are read, told apart by their extensions (names matched without
regard to case):
- MaNGA DRP LOGCUBE: FLUX, IVAR, MASK, WAVE (vacuum wavelengths, log-uniform),
  SPECRES and PREDISP/DISP when present; a pixel is left out when its MASK has
  DONOTUSE (bit 10) or FORESTAR (bit 3), its IVAR is not positive or its flux
  not finite.
- MUSE: DATA and STAT (the variance), DQ when present (non-zero: left out);
  wavelength CRVAL3 + (k + 1 - CRPIX3) CD3_3 (or CDELT3), in air unless
  CTYPE3 is WAVE; NaN for missing data.

Steps:
1. Per-spaxel S/N in the S/N window (rest-frame air wavelengths, default
   5450-5550 A, --sn-window): the median flux of the window's good
   pixels over the square root of their median variance, per pixel. A
   spaxel with fewer than half of the window's pixels good has S/N 0.
   Spaxels below --min-sn are dropped (BINID -1).
2. Voronoi binning to --target-sn (korvandel.voronoi: Cappellari & Copin
   2003). For MaNGA the noise of a bin of N spaxels is multiplied by
   1 + ALPHA log10 N, ALPHA = 1.62 by default (the DRP's calibration of the
   spatial covariance of its cubes, Law et al. 2016, AJ 152, 83, Sect. 9.3;
   used by the survey's analysis pipeline, Westfall et al. 2019, AJ 158, 231):
   the same factor enters the binning and the bin spectra's errors. MUSE
   cubes get ALPHA = 0 (no published calibration); --covariance sets it for
   either.
3. One spectrum per bin: at every wavelength the mean flux of the bin's
   spaxels whose pixel is good there, its error sqrt(sum of variances) / n
   times the covariance factor of those n spaxels; a wavelength where none is
   good is flagged (flux 0, flag 1e4, error 1e4 x the median error, as for
   SDSS spectra). Rest frame, air wavelengths (MaNGA: vacuum -> air by
   Morton 2000; MUSE: air -> vacuum, divided by 1 + z, -> air), the
   program's four columns, numbers as the shortest single-precision texts.
4. DIR/bins.fits: BINID (int32 image on the cube's celestial WCS, -1 for
   spaxels in no bin), SN (the spaxels' S/N image), BINS (table: BIN,
   SPECTRUM, X, Y (0-based pixel coordinates of the S/N-weighted centre),
   RA, DEC, SN, NSPAX); DIR/cube.json: the provenance. With --grid, a grid
   file with one run per bin.

The cube is read in slabs of wavelength planes (astropy's section reads of a
file opened without memory mapping), so the memory stays bounded: the slab,
and three sums of (wavelengths x bins) values.
"""

import argparse
import json
import math
import os
import sys
import time
import warnings

from ._require import require

require("numpy", "astropy", "scipy")

import numpy as np  # noqa: E402
from astropy.io import fits  # noqa: E402
from astropy.wcs import WCS  # noqa: E402
from scipy import sparse  # noqa: E402

from . import prep as _prep  # noqa: E402
from .voronoi import voronoi_bin, BinningError  # noqa: E402

PROG = "korvandel-prep"
SLAB_VALUES = 3000000          # values of one wavelength slab of one extension
SUM_BYTES = 250000000          # bytes of the bins' sums held at once
MANGA_BAD_BITS = (1 << 10) | (1 << 3)      # DONOTUSE, FORESTAR of MANGA_DRP3PIXMASK
MANGA_COVARIANCE = 1.62
CUNIT_SCALE = {"": 1.0, "angstrom": 1.0, "angstroms": 1.0, "a": 1.0, "nm": 10.0, "um": 1.0e4,
               "micron": 1.0e4, "m": 1.0e10}


class CubeError(_prep.PrepError):
    pass


# --------------------------------------------------------------- readers

class Cube:
    """A cube open for slab reads: layout, shape (nwave, ny, nx), observed
    wavelengths (Angstrom), whether they are in air, the celestial WCS header
    and the flux unit."""

    def __init__(self, path):
        self.path = path
        if not os.path.isfile(path):
            raise CubeError("no such file")
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                self.hdul = fits.open(path, memmap=False)
                names = {h.name.upper(): h for h in self.hdul}
        except Exception:
            raise CubeError("not a FITS file")
        self.info = {}
        if all(n in names for n in ("FLUX", "IVAR", "WAVE")):
            self._manga(names)
        elif all(n in names for n in ("DATA", "STAT")):
            self._muse(names)
        else:
            raise CubeError("neither a MaNGA LOGCUBE (extensions FLUX, IVAR, MASK, WAVE) nor a "
                            "MUSE cube (extensions DATA, STAT): extensions %s"
                            % ", ".join(sorted(n or "PRIMARY" for n in names)))
        shape = self.flux.shape
        if len(shape) != 3:
            raise CubeError("%s is not a 3-D image" % self.flux.name)
        for h in self.others:
            if h.shape != shape:
                raise CubeError("%s has shape %s, %s %s" % (h.name, h.shape, self.flux.name, shape))
        self.nwave, self.ny, self.nx = shape
        if len(self.lam_obs) != self.nwave:
            raise CubeError("%d wavelengths for %d planes" % (len(self.lam_obs), self.nwave))
        if not np.all(np.diff(self.lam_obs) > 0):
            raise CubeError("wavelengths not increasing")
        self.wcs_header = celestial_header(self.flux.header)
        self.bunit = str(self.flux.header.get("BUNIT", "")).strip()

    def _manga(self, names):
        self.layout = "MaNGA"
        self.flux, self.ivar = names["FLUX"], names["IVAR"]
        self.mask = names.get("MASK")
        self.others = [self.ivar] + ([self.mask] if self.mask is not None else [])
        self.lam_obs = np.asarray(names["WAVE"].data, np.float64).ravel()
        self.air = False
        for key, what in (("SPECRES", "median spectral resolution R (SPECRES)"),
                          ("PREDISP", "median instrumental dispersion, A (PREDISP)"),
                          ("DISP", "median instrumental dispersion, A (DISP)")):
            h = names.get(key)
            if h is not None and h.data is not None:
                d = np.asarray(h.section[:] if h.data.ndim == 1 else h.section[:, h.shape[1] // 2,
                                                                               h.shape[2] // 2])
                d = d[np.isfinite(d) & (d > 0)]
                if len(d):
                    self.info[what] = float(np.median(d))

    def _muse(self, names):
        self.layout = "MUSE"
        self.flux, self.stat = names["DATA"], names["STAT"]
        self.dq = names.get("DQ")
        self.others = [self.stat] + ([self.dq] if self.dq is not None else [])
        h = self.flux.header
        crval, crpix = h.get("CRVAL3"), h.get("CRPIX3", 1.0)
        step = h.get("CD3_3", h.get("CDELT3"))
        if not isinstance(crval, (int, float)) or not isinstance(step, (int, float)) or step == 0:
            raise CubeError("DATA has no wavelength axis (CRVAL3 and CD3_3 or CDELT3)")
        unit = str(h.get("CUNIT3", "")).strip().lower()
        if unit not in CUNIT_SCALE:
            raise CubeError("wavelength unit CUNIT3 = %r not known" % unit)
        n = h.get("NAXIS3", 0)
        self.lam_obs = (crval + (np.arange(n) + 1.0 - crpix) * step) * CUNIT_SCALE[unit]
        self.air = str(h.get("CTYPE3", "AWAV")).strip().upper() != "WAVE"

    def slab(self, k0, k1):
        """flux, variance (float64, 0 where bad) and the bad-pixel mask of the
        planes k0 .. k1-1."""
        with np.errstate(invalid="ignore", divide="ignore"):
            f = np.asarray(self.flux.section[k0:k1], np.float64)
            if self.layout == "MaNGA":
                iv = np.asarray(self.ivar.section[k0:k1], np.float64)
                bad = ~(np.isfinite(iv) & (iv > 0)) | ~np.isfinite(f)
                if self.mask is not None:
                    bad |= (np.asarray(self.mask.section[k0:k1]).astype(np.int64)
                            & MANGA_BAD_BITS) != 0
                var = np.where(bad, 0.0, 1.0 / np.where(bad, 1.0, iv))
                del iv
            else:
                var = np.asarray(self.stat.section[k0:k1], np.float64)
                bad = ~(np.isfinite(var) & (var > 0)) | ~np.isfinite(f)
                if self.dq is not None:
                    bad |= np.asarray(self.dq.section[k0:k1]) != 0
                var[bad] = 0.0
        f[bad] = 0.0
        return f, var, bad

    def slabs(self, k0=0, k1=None):
        k1 = self.nwave if k1 is None else k1
        step = max(1, SLAB_VALUES // (self.ny * self.nx))
        for a in range(k0, k1, step):
            b = min(k1, a + step)
            yield a, b, self.slab(a, b)

    def close(self):
        self.hdul.close()


def celestial_header(header):
    """The 2-D celestial WCS of a cube's header (the whole CD or PC matrix,
    rotation kept), as a header."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            w = WCS(header).celestial
        if w.naxis == 2:
            return w.to_header()
    except Exception:
        pass
    return fits.Header()


# --------------------------------------------------------------- steps

def rest_air(cube, z):
    """Rest-frame air wavelengths of the cube's planes: the redshift divides
    vacuum wavelengths."""
    vac = cube.lam_obs if not cube.air else _prep.air_to_vac(cube.lam_obs)
    rest = vac / (1.0 + z)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(rest >= 2000.0, _prep.vac_to_air(rest), np.nan)


def spaxel_sn(cube, lam, window):
    """Per-spaxel signal and noise (per pixel) in the window of rest-frame
    wavelengths: median good flux, square root of the median good variance."""
    inside = np.flatnonzero((lam >= window[0]) & (lam <= window[1]))
    if len(inside) < 2:
        raise CubeError("the S/N window %s-%s A holds %d planes of the cube: give another with "
                        "--sn-window" % (_prep.f32_text(window[0]), _prep.f32_text(window[1]),
                                         len(inside)))
    k0, k1 = int(inside[0]), int(inside[-1]) + 1
    f, var, bad = cube.slab(k0, k1)
    f, var = f.copy(), var.copy()
    f[bad], var[bad] = np.nan, np.nan
    ngood = (~bad).sum(axis=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        signal = np.nanmedian(f, axis=0)
        noise = np.sqrt(np.nanmedian(var, axis=0))
    enough = (ngood >= 0.5 * (k1 - k0)) & np.isfinite(signal) & (noise > 0)
    signal = np.where(enough, signal, 0.0)
    noise = np.where(enough, noise, 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        sn = np.where(enough, signal / np.where(enough, noise, 1.0), 0.0)
    return signal, noise, sn, (k0, k1)


def covariance_law(alpha):
    if not alpha:
        return None
    return lambda n: 1.0 + alpha * math.log10(max(n, 1))


def bin_spectra(cube, binid_img, bins, alpha):
    """The mean spectra of the bins `bins` (an index range): flux, error
    (covariance factor applied) and the number of good spaxels at every
    plane, (nwave, len(bins)) each, summed slab by slab."""
    flat = binid_img.ravel()
    use = np.flatnonzero((flat >= bins.start) & (flat < bins.stop))
    nb = len(bins)
    A = sparse.csr_matrix((np.ones(len(use)), (flat[use] - bins.start, np.arange(len(use)))),
                          shape=(nb, len(use)))
    fsum = np.zeros((cube.nwave, nb))
    vsum = np.zeros((cube.nwave, nb))
    ngood = np.zeros((cube.nwave, nb), np.float32)
    for a, b, (f, var, bad) in cube.slabs():
        n = b - a
        fsum[a:b] = (A @ f.reshape(n, -1)[:, use].T).T
        vsum[a:b] = (A @ var.reshape(n, -1)[:, use].T).T
        ngood[a:b] = (A @ (~bad).reshape(n, -1)[:, use].T.astype(np.float64)).T
        del f, var, bad
    with np.errstate(invalid="ignore", divide="ignore"):
        np.divide(fsum, np.maximum(ngood, 1), out=fsum)
        fsum[ngood == 0] = 0.0
        np.sqrt(vsum, out=vsum)
        vsum /= np.maximum(ngood, 1)
        if alpha:
            vsum *= 1.0 + alpha * np.log10(np.maximum(ngood, 1))
    return fsum, vsum, ngood


def bin_groups(cube, nbin):
    """Ranges of bins whose three (nwave x bins) sums stay within
    SUM_BYTES: one pass over the cube for each."""
    per = max(1, SUM_BYTES // (20 * cube.nwave))
    return [range(a, min(nbin, a + per)) for a in range(0, nbin, per)]


def write_bin_spectrum(path, lam32, flux, err, good):
    bad = ~good
    bad_error = _prep.BAD_ERROR_FACTOR * float(np.median(err[good]))
    err = np.where(bad, bad_error, err)
    flux = np.where(bad, 0.0, flux)
    l_t, f_t, e_t = _prep.f32_texts(lam32), _prep.f32_texts(flux), _prep.f32_texts(err)
    bad_flag = _prep.f32_text(_prep.BAD_FLAG)
    with open(path, "w") as fh:
        fh.write("\n".join("%s %s %s %s" % (l, f, e, bad_flag if b else "0")
                           for l, f, e, b in zip(l_t, f_t, e_t, bad)))
        fh.write("\n")
    return bad_error


def write_bins_fits(path, cube, binid_img, sn_img, info, names):
    hdr = cube.wcs_header.copy()
    b = fits.ImageHDU(binid_img.astype(np.int32), header=hdr, name="BINID")
    b.header["BUNIT"] = ""
    b.header.add_comment("Voronoi bin of every spaxel (0-based); -1: in no bin (masked, or "
                         "below --min-sn)")
    s = fits.ImageHDU(sn_img.astype(np.float32), header=hdr.copy(), name="SN")
    s.header.add_comment("S/N per pixel of every spaxel in the S/N window")
    ra = dec = np.full(len(names), np.nan)
    try:
        if len(cube.wcs_header):
            w = WCS(cube.wcs_header)
            ra, dec = w.wcs_pix2world(info["x"], info["y"], 0)
    except Exception:
        pass
    cols = [fits.Column(name="BIN", format="J", array=np.arange(len(names))),
            fits.Column(name="SPECTRUM", format="%dA" % max(len(n) for n in names), array=names),
            fits.Column(name="X", format="D", array=info["x"], unit="pix"),
            fits.Column(name="Y", format="D", array=info["y"], unit="pix"),
            fits.Column(name="RA", format="D", array=ra, unit="deg"),
            fits.Column(name="DEC", format="D", array=dec, unit="deg"),
            fits.Column(name="SN", format="D", array=info["sn"]),
            fits.Column(name="NSPAX", format="J", array=info["npix"])]
    t = fits.BinTableHDU.from_columns(cols, name="BINS")
    t.header.add_comment("X, Y: 0-based pixel coordinates of the S/N^2-weighted centre")
    fits.HDUList([fits.PrimaryHDU(), b, s, t]).writeto(path, overwrite=True)


# --------------------------------------------------------------- command

def add_parser(sub):
    s = sub.add_parser("cube", help="MaNGA or MUSE cube -> Voronoi bins -> one spectrum per bin",
                       description="An integral-field cube (MaNGA DRP LOGCUBE or MUSE) -> "
                       "spaxels binned to a target S/N (Voronoi) -> one four-column spectrum "
                       "per bin, rest frame, air wavelengths; bins.fits and cube.json in DIR.")
    s.add_argument("fits", metavar="CUBE")
    s.add_argument("--out", required=True, metavar="DIR")
    s.add_argument("--target-sn", type=float, default=20.0, help="S/N per pixel of a bin "
                   "(default 20)")
    s.add_argument("--min-sn", type=float, default=3.0, help="spaxels below this S/N are "
                   "dropped (default 3)")
    s.add_argument("--z", type=float, help="redshift (MaNGA cubes hold none: required there; "
                   "MUSE: default 0)")
    s.add_argument("--range", type=float, nargs=2, metavar=("L1", "L2"), dest="lrange",
                   help="keep the rest-frame wavelengths L1 to L2 (A)")
    s.add_argument("--sn-window", type=float, nargs=2, metavar=("L1", "L2"),
                   default=(5450.0, 5550.0), help="rest-frame S/N window, A (default 5450 "
                   "5550); also the grid's")
    s.add_argument("--covariance", type=float, metavar="ALPHA",
                   help="noise of a bin of N spaxels times 1 + ALPHA log10 N (default 1.62 "
                   "for MaNGA, 0 for MUSE)")
    s.add_argument("--mask-lines", type=float, metavar="KMS",
                   help="write mask_emission_lines.txt into DIR: the 13 strong emission lines "
                   "of galaxies (as korvandel-prep sdss), +-KMS km/s")
    s.add_argument("--extra-lines", action="store_true",
                   help="with --mask-lines, also the 6 weaker lines of korvandel-prep sdss "
                   "--extra-lines (their windows cover Ca II H and Na D)")
    g = s.add_argument_group("grid file")
    g.add_argument("--grid", metavar="GRID", help="write a grid file with one run per bin")
    g.add_argument("--config")
    g.add_argument("--base", metavar="BASE_LIST")
    g.add_argument("--base-dir")
    g.add_argument("--mask", metavar="MASK_FILE")
    g.add_argument("--law", default="CCM")
    g.add_argument("--results", metavar="DIR")
    g.add_argument("--mode", default="FIT", choices=("FIT", "FXK", "PDF"))
    g.add_argument("--seed", type=int, default=0)
    g.add_argument("--dl", type=float, default=1.0, help="step of the fitting grid, A "
                   "(default 1)")
    g.add_argument("--fit-range", type=float, nargs=2, metavar=("L1", "L2"))
    g.add_argument("--v0", type=float, default=0.0)
    g.add_argument("--vd", type=float, default=150.0)
    return s


def check_args(p, a):
    if a.grid and (not a.config or not a.base):
        p.error("--grid needs --config and --base")
    if a.mask and a.mask_lines is not None:
        p.error("--mask and --mask-lines both name the mask file: give one")
    if a.extra_lines and a.mask_lines is None:
        p.error("--extra-lines goes with --mask-lines")
    if a.mask_lines is not None and a.mask_lines <= 0:
        p.error("--mask-lines must be positive")
    if not 1 <= len(a.law) <= 3 or " " in a.law:
        p.error("--law %r: an extinction law's name has one to three characters" % a.law)
    for opt in ("config", "base", "mask"):
        f = getattr(a, opt)
        if a.grid and f and not os.path.isfile(f):
            p.error("--%s %s: no such file" % (opt, f))
    if not a.target_sn > 0:
        p.error("--target-sn must be positive")
    if a.dl <= 0:
        p.error("--dl must be positive")
    if a.sn_window[1] <= a.sn_window[0]:
        p.error("--sn-window wants L1 < L2")


def run(args):
    """korvandel-prep cube: returns the exit status."""
    t0 = time.time()
    cube = Cube(args.fits)
    try:
        return _run(cube, args, t0)
    finally:
        cube.close()


def _run(cube, args, t0):
    if args.z is None and cube.layout == "MaNGA":
        raise CubeError("a MaNGA cube holds no redshift: give it with --z (the DRPall or NSA "
                        "catalogue's)")
    if args.grid:
        base_dir, cover = _prep.grid_base(args)     # before the work: a wrong base stops here
    z = 0.0 if args.z is None else args.z
    if not z > -1:
        raise CubeError("redshift %r is not above -1" % z)
    alpha = args.covariance
    if alpha is None:
        alpha = MANGA_COVARIANCE if cube.layout == "MaNGA" else 0.0
    cov = covariance_law(alpha)
    lam = rest_air(cube, z)
    keep = np.isfinite(lam)
    if args.lrange is not None:
        keep &= (lam >= args.lrange[0]) & (lam <= args.lrange[1])
    if not np.any(keep):
        raise CubeError("no plane in the rest-frame range kept")
    if not np.all(keep[np.argmax(keep):len(keep) - np.argmax(keep[::-1])]):
        raise CubeError("rest-frame wavelengths below 2000 A inside the range: cut them with "
                        "--range")
    k_lo = int(np.argmax(keep))
    k_hi = len(keep) - int(np.argmax(keep[::-1]))
    if k_hi - k_lo > _prep.NL_MAX:
        raise CubeError("%d planes, more than the program's %d: cut them with --range"
                        % (k_hi - k_lo, _prep.NL_MAX))

    signal, noise, sn, window = spaxel_sn(cube, lam, args.sn_window)
    if cov is not None:
        sn = sn / cov(1)
    use = sn >= args.min_sn
    use &= sn > 0
    n_use = int(use.sum())
    if n_use == 0:
        raise CubeError("no spaxel reaches --min-sn %s (highest S/N %s)"
                        % (_prep.f32_text(args.min_sn), _prep.f32_text(float(sn.max()))))
    yy, xx = np.nonzero(use)
    try:
        binid, info = voronoi_bin(xx, yy, signal[use], noise[use], args.target_sn, cov)
    except BinningError as e:
        raise CubeError(str(e))
    t_bin = time.time()
    nbin = len(info["sn"])
    binid_img = np.full((cube.ny, cube.nx), -1, np.int64)
    binid_img[yy, xx] = binid

    spec_dir = os.path.join(args.out, "spectra")
    os.makedirs(spec_dir, exist_ok=True)
    stem = _prep.stem_of(cube.path)
    width = max(4, len(str(nbin - 1)))
    names = ["%s_bin%0*d.txt" % (stem, width, b) for b in range(nbin)]
    for n in names:
        _prep.check_name(n, "output name")
    lam32 = lam[k_lo:k_hi].astype(np.float32)
    if np.any(~(np.diff(lam32) > 0)):
        raise CubeError("wavelengths not increasing in single precision after conversion")
    spectra, n_empty, n_flagged = [], 0, 0
    for group in bin_groups(cube, nbin):
        flux, err, ngood = bin_spectra(cube, binid_img, group, alpha)
        n_flagged += int(np.sum(ngood[k_lo:k_hi] == 0))
        for j, b in enumerate(group):
            good = ngood[k_lo:k_hi, j] > 0
            if not np.any(good):
                n_empty += 1
                continue
            write_bin_spectrum(os.path.join(spec_dir, names[b]), lam32, flux[k_lo:k_hi, j],
                               err[k_lo:k_hi, j], good)
            spectra.append(_prep.Spectrum(names[b], (float(lam32[good][0]),
                                                     float(lam32[good][-1]))))
        del flux, err, ngood
    write_bins_fits(os.path.join(args.out, "bins.fits"), cube, binid_img,
                    np.where(np.isfinite(sn), sn, 0.0), info, names)

    mask = args.mask
    if args.mask_lines is not None:
        mask = os.path.join(args.out, "mask_emission_lines.txt")
        _prep.write_line_mask(mask, args.mask_lines, True, args.extra_lines)
    grid = None
    if args.grid and spectra:
        if mask is None:
            mask = os.path.join(args.out, "mask_none.txt")
            with open(mask, "w") as fh:
                fh.write("0      [N_masks]\n")
        gargs = argparse.Namespace(**vars(args))
        gargs.out = spec_dir
        l_ini, l_fin = _prep.write_grid(gargs, spectra, mask, base_dir, cover)
        grid = {"file": os.path.abspath(args.grid), "l_ini": l_ini, "l_fin": l_fin,
                "results": os.path.abspath(args.results if args.results is not None else
                                           os.path.join(os.path.dirname(os.path.abspath(
                                               args.grid)), "out"))}

    sidecar = {
        "source": os.path.abspath(cube.path),
        "layout": cube.layout,
        "shape": [cube.nwave, cube.ny, cube.nx],
        "flux_units": cube.bunit or "as in the file",
        "bin_flux": "mean flux of a bin's spaxels with a good pixel at each wavelength "
                    "(per spaxel, the cube's units)",
        "z": z,
        "z_source": "option --z" if args.z is not None else "none given: 0",
        "wavelengths": "rest frame, air (%s): %s" % (
            "vacuum WAVE, divided by 1 + z, to air" if not cube.air else
            "air to vacuum, divided by 1 + z, back to air", _prep.AIR_FORMULA),
        "planes_kept": [k_lo, k_hi],
        "first_A": float(lam32[0]), "last_A": float(lam32[-1]),
        "sn_window_A": list(args.sn_window),
        "sn_window_planes": list(window),
        "sn": "per pixel: median good flux over sqrt(median good variance) in the window",
        "min_sn": args.min_sn,
        "target_sn": args.target_sn,
        "covariance_alpha": alpha,
        "covariance": ("noise of N spaxels x (1 + %s log10 N)" % alpha) if alpha else "none",
        "binning": "Voronoi: Cappellari & Copin 2003 accretion and centroidal relaxation",
        "n_spaxels": cube.ny * cube.nx,
        "n_spaxels_binned": n_use,
        "n_spaxels_dropped": int(cube.ny * cube.nx - n_use),
        "n_bins": nbin,
        "n_spectra": len(spectra),
        "n_bins_without_data": n_empty,
        "bin_sn_median": float(np.median(info["sn"])),
        "bin_sn_rms_scatter": float(np.std(info["sn"][info["npix"] > 1] / args.target_sn - 1.0))
        if np.any(info["npix"] > 1) else None,
        "relaxation_steps": int(info["steps"]),
        "n_flagged_pixels": n_flagged,
        "bad_pixels": "no good spaxel of the bin at that wavelength: flux 0, flag %s, error %s "
                      "x the median error" % (_prep.f32_text(_prep.BAD_FLAG),
                                              _prep.f32_text(_prep.BAD_ERROR_FACTOR)),
        "spectra_dir": os.path.abspath(spec_dir),
        "grid": grid,
        "instrument": cube.info,
        "seconds": {"binning": round(t_bin - t0, 3), "total": round(time.time() - t0, 3)},
    }
    with open(os.path.join(args.out, "cube.json"), "w") as fh:
        json.dump(sidecar, fh, indent=1)
        fh.write("\n")
    print("%s: %s cube %dx%dx%d: %d spaxels binned into %d bins (median S/N %s), %d dropped; "
          "spectra in %s" % (PROG, cube.layout, cube.nx, cube.ny, cube.nwave, n_use, nbin,
                             _prep.f32_text(sidecar["bin_sn_median"]),
                             sidecar["n_spaxels_dropped"], spec_dir))
    if grid:
        print("%s: grid file %s: %d runs, fitting %s to %s A" % (
            PROG, args.grid, len(spectra), _prep.f32_text(grid["l_ini"]),
            _prep.f32_text(grid["l_fin"])))
    return 0


def main(argv=None):
    """korvandel-prep cube ARGS (for tests): the exit status."""
    return _prep.main(["cube"] + list(sys.argv[1:] if argv is None else argv))
