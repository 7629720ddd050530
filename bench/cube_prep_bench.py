#!/usr/bin/env python3
"""Peak memory and time of `korvandel-prep cube` on a MUSE wide-field cube.

    /usr/bin/python3 bench/cube_prep_bench.py [--work DIR] [--keep]
        [--nx 300 --ny 300 --nwave 3681] [--target-sn 20]
        [--fit N] [--jobs J]

Writes a generated cube in the MUSE layout (DATA and STAT, float32, 300 x 300
spaxels x 3681 planes of 1.25 A from 4750 A in air: 2.6 GB) into DIR, plane
slab by plane slab (the generator never holds the cube), runs `korvandel-prep
cube` on it as its own process and reports that process's peak resident
memory (getrusage of the children) and wall time. The galaxy: the example
generator's full base (korvandel_example), a mix of an old and an
intermediate population, an exponential disc of 60 spaxels (axis ratio 0.7), a tanh rotation
curve of 150 km/s, a dispersion falling from 180 to 70 km/s, noise from the
flux and a sky floor; NaN in the notch-filter planes (5800-5970 A) and in a
few dead spaxels, as MUSE cubes have.

With --fit N, N bins spread evenly over the bins' numbers (all: N = 0) are
fitted by `korvandel-batch run --jobs J` (default: every core) with the quick
preset (examples/configs/quick.txt, normalised at 5500 A instead of 4020,
which the cube does not reach), then mapped by korvandel-maps, and the recovered v0
and vd are compared with the truth of each fitted bin (its flux-weighted
mean velocity and the dispersion of the summed line-of-sight distribution).

The work folder (default bench-cube beside this script's repository, under
build/) is removed at the end unless --keep. Check the free space first:
the cube needs 2.6 GB (the script refuses below 3.5 GB)."""

import argparse
import json
import math
import os
import re
import resource
import shutil
import subprocess
import sys
import time

import numpy as np
from astropy.io import fits

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools", "cube"))
from korvandel import prep  # noqa: E402
import cube_fixtures as cf  # noqa: E402

C_KMS = 299792.458


def fields(ny, nx):
    yy, xx = np.mgrid[0:ny, 0:nx].astype(np.float64)
    cx, cy = (nx - 1) / 2.0 + 0.3, (ny - 1) / 2.0 - 0.2
    dx, dy = xx - cx, yy - cy
    q = 0.7                                   # axis ratio of the inclined disc
    pa = math.radians(35.0)
    a = dx * math.cos(pa) + dy * math.sin(pa)
    b = (-dx * math.sin(pa) + dy * math.cos(pa)) / q
    r = np.hypot(a, b)
    v = 150.0 * np.tanh(r / 12.0) * np.divide(a, r, out=np.zeros_like(r), where=r > 0)
    vd = 70.0 + 110.0 * np.exp(-r / 20.0)
    sb = np.exp(-r / 60.0)
    return v, vd, sb


def write_cube(path, base_list, base_dir, nx, ny, nwave, z):
    v, vd, sb = fields(ny, nx)
    ln, model = cf.base_mix(base_list, base_dir, {"t10.000_z0.020": 0.7, "t01.000_z0.020": 0.3},
                            0.25, l_norm=5500.0)
    # Beyond the base (7000 A) the continuum goes on as its last 200 A's mean.
    ln_far = np.arange(ln[-1] + cf.DLN, math.log(9500.0 / (1 + z)), cf.DLN)
    ln = np.concatenate([ln, ln_far])
    model = np.concatenate([model, np.full(len(ln_far), model[-2000:].mean())])
    classes = np.linspace(vd.min(), vd.max(), 12)
    cls = np.abs(vd[..., None] - classes).argmin(-1)
    broadened = [cf.broaden(model, s) for s in classes]
    wave = 4750.0 + 1.25 * np.arange(nwave)
    lam_rest = prep.vac_to_air(prep.air_to_vac(wave) / (1 + z))
    notch = (wave >= 5800.0) & (wave <= 5970.0)
    dead = [(5, 7), (ny // 2 + 3, nx // 2 - 4), (ny - 1, 0)]
    hdr = fits.Header()
    hdr["NAXIS"], hdr["NAXIS1"], hdr["NAXIS2"], hdr["NAXIS3"] = 3, nx, ny, nwave
    cf.sky_header(hdr, ((nx - 1) / 2.0 + 1.3, (ny - 1) / 2.0 + 0.8), True)
    hdr["CTYPE3"], hdr["CUNIT3"] = "AWAV", "Angstrom"
    hdr["CRPIX3"], hdr["CRVAL3"], hdr["CD3_3"] = 1.0, 4750.0, 1.25
    hdr["BUNIT"] = "10**(-20)*erg/s/cm**2/Angstrom"
    rng = np.random.default_rng(11)
    fits.PrimaryHDU().writeto(path, overwrite=True)
    step = max(1, 4000000 // (nx * ny))
    for ext in ("DATA", "STAT"):
        h = hdr.copy()
        h.insert(0, ("XTENSION", "IMAGE"))
        h.insert(1, ("BITPIX", -32))
        h.insert("NAXIS3", ("PCOUNT", 0), after=True)
        h.insert("PCOUNT", ("GCOUNT", 1), after=True)
        h["EXTNAME"] = ext
        with fits.StreamingHDU(path, h) as s:
            for k0 in range(0, nwave, step):
                k1 = min(nwave, k0 + step)
                flux = np.empty((k1 - k0, ny, nx))
                for c in range(len(classes)):
                    m = cls == c
                    x = np.log(lam_rest[k0:k1, None] / (1.0 + v[m][None, :] / C_KMS))
                    flux[:, m] = np.interp(x, ln, broadened[c])
                flux *= 2000.0 * sb[None]
                var = 0.5 * np.maximum(flux, 0.0) + 15.0 ** 2     # photon noise and a sky floor
                if ext == "DATA":
                    out = flux + rng.standard_normal(flux.shape) * np.sqrt(var)
                else:
                    out = var
                out[notch[k0:k1]] = np.nan
                for (iy, ix) in dead:
                    out[:, iy, ix] = np.nan
                s.write(out.astype(">f4"))
    return {"v": v, "vd": vd, "sb": sb}


def quick_config(path):
    """examples/configs/quick.txt normalised at 5500 A (window 5450-5550)."""
    with open(os.path.join(ROOT, "examples", "configs", "quick.txt")) as fh:
        text = fh.read()
    text = re.sub(r"(?m)^4020\.0(\s+\[l_norm)", r"5500.0\1", text)
    text = re.sub(r"(?m)^4010\.0(\s+\[llow_norm)", r"5450.0\1", text)
    text = re.sub(r"(?m)^4060\.0(\s+\[lupp_norm)", r"5550.0\1", text)
    with open(path, "w") as fh:
        fh.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "bench-cube"))
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--nx", type=int, default=300)
    ap.add_argument("--ny", type=int, default=300)
    ap.add_argument("--nwave", type=int, default=3681)
    ap.add_argument("--target-sn", type=float, default=20.0)
    ap.add_argument("--fit", type=int, help="fit the first N bins (0: all)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    args = ap.parse_args()
    bindir = os.environ.get("KORVANDEL_BIN_DIR", os.path.join(ROOT, "build", "bin"))
    os.makedirs(args.work, exist_ok=True)
    need = 2 * 4 * args.nx * args.ny * args.nwave
    free = shutil.disk_usage(args.work).free
    if free < need + 9e8:
        sys.exit("cube_prep_bench: %.1f GB free in %s, the cube needs %.1f GB"
                 % (free / 1e9, args.work, need / 1e9))
    w = args.work
    report = {}
    try:
        subprocess.run([os.path.join(bindir, "korvandel_example"), os.path.join(w, "example")],
                       check=True, capture_output=True)
        cube = os.path.join(w, "DATACUBE_bench.fits")
        t = time.time()
        truth = write_cube(cube, os.path.join(w, "example", "base_list.txt"),
                           os.path.join(w, "example", "base"), args.nx, args.ny, args.nwave, 0.01)
        report["cube_bytes"] = os.path.getsize(cube)
        report["write_s"] = round(time.time() - t, 1)
        quick_config(os.path.join(w, "quick5500.txt"))
        cmd = [sys.executable, os.path.join(ROOT, "tools", "korvandel-prep"), "cube", cube,
               "--out", os.path.join(w, "bins"), "--z", "0.01", "--target-sn",
               str(args.target_sn), "--sn-window", "5450", "5550",
               "--grid", os.path.join(w, "grid.in"), "--config", os.path.join(w, "quick5500.txt"),
               "--base", os.path.join(w, "example", "base_list.txt"),
               "--base-dir", os.path.join(w, "example", "base")]
        t = time.time()
        p = subprocess.run(cmd, capture_output=True, text=True)
        report["prep_s"] = round(time.time() - t, 1)
        report["prep_peak_rss_MB"] = round(
            resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0, 1)
        report["prep_stdout"] = p.stdout.strip()
        if p.returncode:
            sys.exit("prep failed: " + p.stderr)
        with open(os.path.join(w, "bins", "cube.json")) as fh:
            side = json.load(fh)
        for k in ("n_spaxels_binned", "n_spaxels_dropped", "n_bins", "bin_sn_median",
                  "bin_sn_rms_scatter", "relaxation_steps", "seconds"):
            report[k] = side[k]
        if args.fit is not None:
            fit_bins(args, w, truth, report, bindir)
    finally:
        print(json.dumps(report, indent=1))
        if not args.keep:
            shutil.rmtree(w, ignore_errors=True)


def fit_bins(args, w, truth, report, bindir):
    grid = os.path.join(w, "grid.in")
    with open(grid) as fh:
        lines = fh.read().split("\n")
    n_all = int(lines[0].split()[0])
    n = n_all if not args.fit else min(args.fit, n_all)
    if n < n_all:
        # n runs spread evenly over the grid (the bins are numbered from the
        # centre outwards, so the first n would all be central): the grid's
        # header with N_runs = n.
        pick = np.unique(np.round(np.linspace(0, n_all - 1, n)).astype(int))
        n = len(pick)
        runs = [l for l in lines[15:] if l.strip()]
        lines = ["%-20d [N_runs]" % n] + lines[1:15] + [runs[k] for k in pick] + [""]
        with open(grid, "w") as fh:
            fh.write("\n".join(lines))
    env = dict(os.environ, KORVANDEL_BIN=os.path.join(bindir, "korvandel"))
    t = time.time()
    p = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "korvandel-batch"), "run",
                        "grid.in", "--jobs", str(args.jobs)], cwd=w, env=env,
                       capture_output=True, text=True)
    report["batch_runs"] = n
    report["batch_of"] = n_all
    report["batch_jobs"] = args.jobs
    report["batch_s"] = round(time.time() - t, 1)
    report["batch_s_per_run_per_job"] = round(report["batch_s"] * args.jobs / n, 2)
    report["batch_s_all_bins_extrapolated"] = round(report["batch_s"] * n_all / n, 0)
    report["batch_s_all_bins_on_%d_cores_estimated" % os.cpu_count()] = round(
        report["batch_s_per_run_per_job"] * n_all / os.cpu_count(), 0)
    report["batch_tail"] = p.stderr.strip().split("\n")[-1:]
    maps = os.path.join(w, "maps.fits")
    m = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "korvandel-maps"),
                        os.path.join(w, "bins"), "-o", maps, "--png", os.path.join(w, "png")],
                       capture_output=True, text=True)
    report["maps"] = m.stdout.strip()
    with fits.open(maps) as h:
        binid = h["BINID"].data.astype(np.int64)
        v0, vd = h["V0"].data, h["VD"].data
    tv, tvd = cf.bin_truth(binid, truth)
    fv = np.full(len(tv), np.nan)
    fvd = np.full(len(tv), np.nan)
    flat = binid.ravel()
    inside = np.flatnonzero(flat >= 0)
    first = inside[np.unique(flat[inside], return_index=True)[1]]
    fv[flat[first]] = v0.ravel()[first]
    fvd[flat[first]] = vd.ravel()[first]
    ok = np.isfinite(fv)
    dv, dvd = fv[ok] - tv[ok], fvd[ok] - tvd[ok]
    report["recovery"] = {
        "bins": int(ok.sum()),
        "v0_mean_diff": round(float(dv.mean()), 2), "v0_rms_diff": round(float(dv.std()), 2),
        "v0_truth_range": [round(float(tv[ok].min()), 1), round(float(tv[ok].max()), 1)],
        "vd_mean_diff": round(float(dvd.mean()), 2), "vd_rms_diff": round(float(dvd.std()), 2),
        "vd_truth_range": [round(float(tvd[ok].min()), 1), round(float(tvd[ok].max()), 1)],
    }


if __name__ == "__main__":
    main()
