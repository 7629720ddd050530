"""SDSS spectrum files (spec-PLATE-MJD-FIBER.fits, the layout the SDSS
archive serves from DR8 on): the rest-frame spectrum that korvandel-prep sdss
writes, as arrays.

    wave, flux, err, flag, meta = korvandel.read_sdss("spec-2488-54149-0001.fits")
    res = korvandel.fit(wave, flux, err, flag, base="base_list.txt")

wave is the rest-frame air wavelength (A): lambda_obs / (1 + z), z from the
SPECOBJ table (or z=), vacuum to air by Morton (2000); flux as in the file
(1e-17 erg/s/cm^2/A, observed frame), err 1 / sqrt(ivar); a bad pixel
(ivar 0 or an and_mask bit) has flag 1e4 and 1e4 times the median error.
All four are the single-precision values prep writes. meta holds what prep
writes into the .json beside the spectrum: plate, mjd, fiberid, ra, dec, z,
its source, Z_ERR, ZWARNING, CLASS, the conversion, the number of bad pixels
and the median resolution from wdisp (fwhm_median_kms, _A_observed, _A_rest).

Needs numpy and astropy.
"""

import math
import os

import numpy as np
from astropy.io import fits

from .prep import (AIR_FORMULA, BAD_ERROR_FACTOR, BAD_FLAG, C_KMS, FWHM_PER_SIGMA, NL_MAX,
                   PrepError, _first, _plain, ccm_a_over_av, columns, f32_text, find_hdu,
                   first_row, header_get, open_fits, stem_of, vac_to_air)

__all__ = ["read_sdss", "SDSSSpectrum"]


class SDSSSpectrum:
    """wave, flux, err, flag (float32 arrays: the values prep writes), bad
    (the pixels flagged) and meta (the .json record); unpacks as
    wave, flux, err, flag, meta."""

    def __init__(self, wave, flux, err, flag, bad, meta):
        self.wave, self.flux, self.err, self.flag, self.bad, self.meta = (
            wave, flux, err, flag, bad, meta)

    def __iter__(self):
        return iter((self.wave, self.flux, self.err, self.flag, self.meta))

    def __repr__(self):
        m = self.meta
        return ("<SDSSSpectrum plate %s mjd %s fiber %s z %.5f: %d pixels, %d bad, %.1f-%.1f A>"
                % (m["plate"], m["mjd"], m["fiberid"], m["z"], len(self.wave), m["n_bad"],
                   self.wave[0], self.wave[-1]))


def read_sdss(path, z=None, air=True, ebv=0.0, lrange=None):
    """The spectrum of an SDSS spectrum file, as korvandel-prep sdss writes it
    (the options are prep's: z instead of the file's redshift, air=False to
    keep vacuum wavelengths, ebv the Galactic E(B-V) to remove, lrange the
    rest-frame wavelengths to keep). Raises ValueError naming the file and
    what is wrong with it."""
    try:
        with open_fits(path) as hdul:
            try:
                return from_hdul(hdul, path, z, air, ebv, lrange)
            except PrepError:
                raise
            except Exception as e:    # a damaged file: astropy's own words
                raise PrepError("cannot read it: %s" % e)
    except PrepError as e:
        raise ValueError("%s: %s" % (path, e)) from None


def from_hdul(hdul, path, z_option=None, air=True, ebv=0.0, lrange=None):
    """The spectrum of an open SDSS file (astropy HDUList); raises PrepError
    saying what is wrong with it."""
    primary = hdul[0].header
    coadd = find_hdu(hdul, "COADD")
    if coadd is None or not isinstance(coadd, fits.BinTableHDU):
        raise PrepError("no COADD table (HDU 1 of an SDSS spectrum file)")
    cols = columns(coadd)
    data = coadd.data
    for need in ("flux", "ivar"):
        if need not in cols:
            raise PrepError("COADD table has no column '%s'" % need)
    if data is None or len(data) < 2:
        raise PrepError("COADD table holds fewer than 2 pixels")
    n = len(data)

    def col(name, dtype=np.float64):
        return np.asarray(data[cols[name]], dtype=dtype).ravel()

    flux32 = col("flux", np.float32)
    ivar = col("ivar")
    and_mask = col("and_mask", np.int64) if "and_mask" in cols else np.zeros(n, np.int64)

    # Wavelengths: SDSS grids are uniform in log10 lambda (vacuum, observed
    # frame); loglam is stored in single precision, which rounds it by up to
    # 1.2e-7 dex (0.003 A at 9000 A), and the primary header's COEFF0 and
    # COEFF1 restore the exact grid.
    c0, c1 = header_get(primary, "COEFF0"), header_get(primary, "COEFF1")
    loglam = col("loglam") if "loglam" in cols else None
    grid = None
    if isinstance(c0, (int, float)) and isinstance(c1, (int, float)):
        exact = float(c0) + float(c1) * np.arange(n)
        if loglam is None or np.max(np.abs(exact - loglam)) < 1.0e-6:
            grid, loglam = "COEFF0 + COEFF1 * pixel", exact
    if grid is None:
        if loglam is None:
            raise PrepError("no wavelengths: no loglam column and no COEFF0, COEFF1 in the header")
        grid = "loglam column (single precision)"
    lam_obs = 10.0 ** loglam

    # Redshift.
    sp = first_row(hdul, path, "SPECOBJ",
                   ("z", "z_err", "zwarning", "class", "subclass", "plate", "mjd", "fiberid",
                    "specobjid"))
    if z_option is not None:
        z, z_source = float(z_option), "option --z"
    elif isinstance(sp.get("z"), (int, float)) and math.isfinite(sp["z"]):
        z, z_source = float(sp["z"]), "SPECOBJ Z"
    else:
        raise PrepError("no redshift (no Z in a SPECOBJ table): give it with --z")
    if not z > -1.0:
        raise PrepError("redshift %r is not above -1" % z)

    # Good pixels: a positive finite inverse variance, no bit of the AND of
    # the exposures' masks, a finite flux.
    bad = ~(np.isfinite(ivar) & (ivar > 0)) | (and_mask != 0) | ~np.isfinite(flux32)
    flux = np.where(np.isfinite(flux32), flux32.astype(np.float64), 0.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        err = np.where(bad, 0.0, 1.0 / np.sqrt(np.where(bad, 1.0, ivar)))

    # Galactic extinction, in the observed frame where it happened.
    if ebv:
        try:
            k = 10.0 ** (0.4 * ebv * 3.1 * ccm_a_over_av(lam_obs, 3.1))
        except ValueError:
            raise PrepError("wavelengths outside the CCM law's 1250 A to 3.3 micron")
        flux, err = flux * k, err * k

    lam_rest = lam_obs / (1.0 + z)
    if air:
        with np.errstate(invalid="ignore", divide="ignore"):
            lam = np.where(lam_rest >= 2000.0, vac_to_air(lam_rest), np.nan)
    else:
        lam = lam_rest

    if lrange is not None:
        keep = (lam >= lrange[0]) & (lam <= lrange[1])
        if not np.any(keep):
            raise PrepError("no pixel in --range %s %s" % (f32_text(lrange[0]), f32_text(lrange[1])))
        lam, flux, err, bad = lam[keep], flux[keep], err[keep], bad[keep]
        wd_keep = keep
    else:
        wd_keep = np.ones(n, bool)
    if air and np.any(np.isnan(lam)):
        raise PrepError("rest-frame wavelengths below 2000 A, where there are no air "
                        "wavelengths: cut them with --range or keep vacuum with --no-air")
    if len(lam) > NL_MAX:
        raise PrepError("%d pixels, more than the program's %d: cut it with --range"
                        % (len(lam), NL_MAX))
    if np.all(bad):
        raise PrepError("all pixels bad (inverse variance 0 or and_mask set)")
    lam32 = lam.astype(np.float32)
    steps = np.diff(lam32)
    if np.any(~(steps > 0)):
        i = int(np.argmax(~(steps > 0)))
        raise PrepError("wavelengths not increasing after conversion: pixel %d at %s A, "
                        "pixel %d at %s A" % (i + 1, f32_text(lam32[i]), i + 2, f32_text(lam32[i + 1])))

    good_err = err[~bad]
    bad_error = BAD_ERROR_FACTOR * float(np.median(good_err))
    err = np.where(bad, bad_error, err)
    flag = np.where(bad, BAD_FLAG, 0.0)

    # Instrumental resolution: wdisp is the Gaussian sigma of the line-spread
    # function in pixels of the log10 grid.
    info = {
        "source": os.path.basename(path),
        "spectrum": stem_of(path) + ".txt",
        "plate": _first(header_get(primary, "PLATEID"), sp.get("plate")),
        "mjd": _first(header_get(primary, "MJD"), sp.get("mjd")),
        "fiberid": _first(header_get(primary, "FIBERID"), sp.get("fiberid")),
        "ra": _plain(header_get(primary, "PLUG_RA")),
        "dec": _plain(header_get(primary, "PLUG_DEC")),
        "z": z,
        "z_source": z_source,
        "z_err": sp.get("z_err"),
        "zwarning": sp.get("zwarning"),
        "class": sp.get("class"),
        "specobjid": None if sp.get("specobjid") in (None, "") else str(sp["specobjid"]),
        "wavelengths": ("rest frame lambda_obs / (1 + z), " +
                        ("air: " + AIR_FORMULA if air else "vacuum")),
        "wavelength_grid": grid,
        "galactic_ebv": ebv,
        "galactic_extinction": ("Cardelli, Clayton & Mathis 1989, R_V = 3.1, removed "
                                "in the observed frame" if ebv else None),
        "range_A": list(lrange) if lrange is not None else None,
        "n_pixels": int(len(lam)),
        "first_A": float(lam32[0]),
        "last_A": float(lam32[-1]),
        "flux_units": "as in the file (SDSS: 1e-17 erg/s/cm^2/A, observed frame)",
        "error": "1 / sqrt(ivar)",
        "n_bad": int(np.sum(bad)),
        "bad_pixels": "inverse variance 0 or and_mask set: flag %s, error %s (%s x the "
                      "median error of the good pixels)"
                      % (f32_text(BAD_FLAG), f32_text(bad_error), f32_text(BAD_ERROR_FACTOR)),
        "bad_flag": BAD_FLAG,
        "bad_error": float(np.float32(bad_error)),
    }
    if "wdisp" in cols:
        wdisp = col("wdisp")[wd_keep]
        use = ~bad & np.isfinite(wdisp) & (wdisp > 0)
        if np.any(use):
            dlog = float(c1) if grid.startswith("COEFF") else float(np.median(np.diff(loglam)))
            w_med = float(np.median(wdisp[use]))
            fwhm_obs = FWHM_PER_SIGMA * wdisp[use] * math.log(10.0) * dlog * lam_obs[wd_keep][use]
            info["wdisp_median_pixels"] = w_med
            info["fwhm_median_kms"] = FWHM_PER_SIGMA * w_med * math.log(10.0) * dlog * C_KMS
            info["fwhm_median_A_observed"] = float(np.median(fwhm_obs))
            info["fwhm_median_A_rest"] = float(np.median(fwhm_obs)) / (1.0 + z)
    meta = {k: None if isinstance(v, float) and not math.isfinite(v) else v
            for k, v in info.items()}
    return SDSSSpectrum(lam32, flux.astype(np.float32), err.astype(np.float32),
                        flag.astype(np.float32), bad, meta)
