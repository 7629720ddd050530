"""Generated integral-field cubes for the tests of korvandel-prep cube and
korvandel-maps, written with astropy in the two layouts the reader takes:

- MaNGA DRP LOGCUBE: FLUX, IVAR, MASK (MANGA_DRP3PIXMASK bits), WAVE (vacuum,
  log-uniform, step 1e-4 dex), SPECRES, PREDISP; CTYPE3 WAVE-LOG.
- MUSE: DATA, STAT (variance); air wavelengths from CRVAL3, CD3_3; NaN for
  missing data; a rotated celestial WCS (a full CD matrix).

Every spaxel's spectrum is one mix of components of a base (the example
generator's tiny one), reddened, broadened by the spaxel's dispersion and
shifted by its velocity, times an exponential surface brightness, with
Gaussian noise. The rest-frame model is made in air wavelengths, moved to
the cube's frame exactly as the reader moves it back (air -> vacuum, times
1 + z; MUSE: then back to air), so that the fits should find the truth."""

import math
import os
import sys

import numpy as np
from astropy.io import fits

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))
from korvandel import prep  # noqa: E402
from korvandel.base import read_base_list  # noqa: E402

C_KMS = 299792.458
DLN = 10.0 / C_KMS           # the model's log-lambda step: 10 km/s


def read_component(path):
    a = np.loadtxt(path, comments="#")
    return a[:, 0], a[:, 1]


def base_mix(base_list, base_dir, mix, av, l_norm=4020.0):
    """The mixed rest-frame model on a log-lambda grid: (lnlam, flux), light
    fractions `mix` {component name: x} at l_norm, reddened by av (CCM)."""
    comps = {c.name: c for c in read_base_list(base_list)}
    total = None
    for name, x in mix.items():
        lam, f = read_component(os.path.join(base_dir, comps[name].file))
        if total is None:
            ln = np.arange(math.log(lam[0]) + 0.01, math.log(lam[-1]) - 0.01, DLN)
            total = np.zeros_like(ln)
        g = np.interp(np.exp(ln), lam, f)
        total += x * g / np.interp(l_norm, lam, f)
    return ln, total * 10 ** (-0.4 * av * prep.ccm_a_over_av(np.exp(ln)))


def broaden(flux, vd):
    s = vd / 10.0
    k = np.arange(-int(6 * s) - 1, int(6 * s) + 2)
    g = np.exp(-0.5 * (k / s) ** 2)
    g /= g.sum()
    return np.convolve(np.pad(flux, len(k), mode="edge"), g, mode="same")[len(k):-len(k)]


def truth_fields(ny, nx, centre, vmax=100.0, r_turn=3.0, pa_deg=30.0):
    """Velocity (a tanh rotation curve along the major axis at pa_deg),
    dispersion (150 km/s at the centre falling to 80) and surface brightness
    (exponential, scale 4 spaxels) on the spaxel grid."""
    yy, xx = np.mgrid[0:ny, 0:nx].astype(np.float64)
    dx, dy = xx - centre[0], yy - centre[1]
    r = np.hypot(dx, dy)
    pa = math.radians(pa_deg)
    along = dx * math.cos(pa) + dy * math.sin(pa)
    v = vmax * np.tanh(r / r_turn) * np.divide(along, r, out=np.zeros_like(r), where=r > 0)
    vd = 80.0 + 70.0 * np.exp(-r / 4.0)
    sb = np.exp(-r / 4.0)
    return v, vd, sb


def spaxel_spectra(ln, model, lam_rest_air, v, vd):
    """Model flux at the rest-frame air wavelengths of the cube's planes for
    every spaxel: (nwave, ny, nx)."""
    out = np.empty((len(lam_rest_air),) + v.shape)
    for iy in range(v.shape[0]):
        for ix in range(v.shape[1]):
            m = broaden(model, vd[iy, ix])
            out[:, iy, ix] = np.interp(np.log(lam_rest_air / (1.0 + v[iy, ix] / C_KMS)), ln, m)
    return out


def sky_header(h, crpix, rotated):
    h["CTYPE1"], h["CTYPE2"] = "RA---TAN", "DEC--TAN"
    h["CUNIT1"], h["CUNIT2"] = "deg", "deg"
    h["CRVAL1"], h["CRVAL2"] = 150.125, 2.25
    h["CRPIX1"], h["CRPIX2"] = crpix
    s = (0.2 if rotated else 0.5) / 3600.0
    a = math.radians(25.0 if rotated else 0.0)
    h["CD1_1"], h["CD1_2"] = -s * math.cos(a), s * math.sin(a)
    h["CD2_1"], h["CD2_2"] = s * math.sin(a), s * math.cos(a)
    h["CD3_1"] = h["CD3_2"] = h["CD1_3"] = h["CD2_3"] = 0.0


def make_cube(path, layout, base_list, base_dir, ny=20, nx=20, z=0.02, sn0=14.0, seed=7,
              mix=None, av=0.3, masked=((2, 17), (15, 4)), nan_slab_A=(4150.0, 4175.0),
              ext_case=str.upper):
    """Writes a cube; returns the truth: v, vd, sb images, z, masked spaxels."""
    mix = mix or {"t10.000_z0.020": 0.6, "t01.000_z0.020": 0.4}
    ln, model = base_mix(base_list, base_dir, mix, av)
    rest_lo, rest_hi = 3860.0, 4560.0      # inside the tiny base with room for the kernel
    if layout == "manga":
        l0 = math.log10(prep.air_to_vac(rest_lo) * (1 + z))
        n = int((math.log10(prep.air_to_vac(rest_hi) * (1 + z)) - l0) / 1e-4)
        wave = 10 ** (round(l0, 4) + 1e-4 * np.arange(n))
        lam_rest = prep.vac_to_air(wave / (1 + z))
    else:
        crval = round(prep.vac_to_air(prep.air_to_vac(rest_lo) * (1 + z)), 2)
        step = 1.25
        n = int((rest_hi - rest_lo) * (1 + z) / step)
        wave = crval + step * np.arange(n)
        lam_rest = prep.vac_to_air(prep.air_to_vac(wave) / (1 + z))
    centre = ((nx - 1) / 2.0 + 0.3, (ny - 1) / 2.0 - 0.2)
    v, vd, sb = truth_fields(ny, nx, centre)
    flux = 25.0 * sb[None] * spaxel_spectra(ln, model, lam_rest, v, vd)
    # Noise: sky-limited outside, growing with the flux inside; S/N about
    # sn0 at the centre.
    err = np.sqrt(25.0 * sb[None] * 25.0 / sn0 ** 2 * 0.5 + (25.0 * np.exp(-2.5) / 8.0) ** 2
                  + 0.0 * flux)
    rng = np.random.default_rng(seed)
    obs = flux + err * rng.standard_normal(flux.shape)
    slab = (wave >= nan_slab_A[0] * (1 + z)) & (wave <= nan_slab_A[1] * (1 + z))
    hdr = fits.Header()
    sky_header(hdr, (centre[0] + 1, centre[1] + 1), layout == "muse")
    if layout == "manga":
        hdr["CTYPE3"], hdr["CUNIT3"] = "WAVE-LOG", "Angstrom"
        hdr["CRPIX3"], hdr["CRVAL3"] = 1.0, float(wave[0])
        hdr["CD3_3"] = float(wave[0] * math.log(10) * 1e-4)
        hdr["BUNIT"] = "1E-17 erg/s/cm^2/Angstrom/spaxel"
        ivar = 1.0 / err ** 2
        mask = np.zeros(obs.shape, np.int32)
        obs[slab] = np.nan
        ivar[slab] = 0.0
        mask[slab] |= 1 << 10
        for (iy, ix) in masked:
            mask[:, iy, ix] = (1 << 2) | (1 << 10)      # DEADFIBER, DONOTUSE
            obs[:, iy, ix] = 1.0e4
        hdus = [fits.PrimaryHDU(),
                fits.ImageHDU(obs.astype(np.float32), header=hdr, name=ext_case("FLUX")),
                fits.ImageHDU(ivar.astype(np.float32), header=hdr, name=ext_case("IVAR")),
                fits.ImageHDU(mask, header=hdr, name=ext_case("MASK")),
                fits.ImageHDU(wave, name=ext_case("WAVE")),
                fits.ImageHDU(np.full(n, 2000.0), name=ext_case("SPECRES")),
                fits.ImageHDU(np.full(obs.shape, 1.1, np.float32), name=ext_case("PREDISP"))]
    else:
        hdr["CTYPE3"], hdr["CUNIT3"] = "AWAV", "Angstrom"
        hdr["CRPIX3"], hdr["CRVAL3"], hdr["CD3_3"] = 1.0, float(wave[0]), step
        hdr["BUNIT"] = "10**(-20)*erg/s/cm**2/Angstrom"
        var = err ** 2
        obs[slab] = np.nan
        var[slab] = np.nan
        for (iy, ix) in masked:
            obs[:, iy, ix] = np.nan
            var[:, iy, ix] = np.nan
        hdus = [fits.PrimaryHDU(),
                fits.ImageHDU(obs.astype(np.float32), header=hdr, name=ext_case("DATA")),
                fits.ImageHDU(var.astype(np.float32), header=hdr, name=ext_case("STAT"))]
    fits.HDUList(hdus).writeto(path, overwrite=True)
    return {"v": v, "vd": vd, "sb": sb, "z": z, "masked": list(masked)}


def bin_truth(binid, truth):
    """Per bin: the flux-weighted mean velocity and the dispersion of the
    summed line-of-sight distribution (sqrt of the weighted mean of
    vd^2 + (v - mean v)^2): what the fit of a bin's mean spectrum sees."""
    nbin = int(binid.max()) + 1
    v, vd, w = truth["v"], truth["vd"], truth["sb"]
    out_v, out_vd = np.full(nbin, np.nan), np.full(nbin, np.nan)
    for b in range(nbin):
        m = binid == b
        ww = w[m] / w[m].sum()
        mv = float(np.sum(ww * v[m]))
        out_v[b] = mv
        out_vd[b] = math.sqrt(float(np.sum(ww * (vd[m] ** 2 + (v[m] - mv) ** 2))))
    return out_v, out_vd
