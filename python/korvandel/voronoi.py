"""Adaptive Voronoi binning of pixels on a regular grid to a target S/N.

    binid, info = voronoi_bin(x, y, signal, noise, target_sn)

The method of Cappellari & Copin (2003, MNRAS 342, 345):

1. Bin accretion (their Sect. 5.1). A bin starts at the pixel of highest
   S/N; it grows by the unbinned pixel next to it (within 1.2 pixels of one
   of its pixels) nearest to its centroid, while three tests hold:
   topological (the pixel touches the bin), morphological (the roundness
   R = r_max / r_eff - 1 stays below 0.3, r_max the largest distance of a
   pixel from the centroid, r_eff the radius of a disc of the bin's area)
   and uniformity (the S/N comes closer to the target). The uniformity test
   stops a bin only once the pixel would take its S/N to the target or past
   it: with a covariance factor the S/N of a bin can fall as it grows from
   one spaxel (MaNGA's 1 + 1.62 log10 N exceeds sqrt(N) up to N = 6), where
   the plain test would close every bin at its first pixel; for an S/N that
   grows with every pixel the two tests are the same. A closed bin that
   reaches 0.8 of the target is kept; its pixels, and those of a bin that
   does not, are taken. The next bin starts at the unbinned pixel nearest to
   the centroid of every kept bin. The pixels of the bins not kept go to
   the kept bin whose centroid is nearest (their Sect. 5.1, last step).
2. Centroidal Voronoi tessellation (their Sect. 4 and 5.2): the kept bins'
   centroids are the generators; each pixel goes to its nearest generator,
   each generator moves to the centroid of its pixels weighted by
   rho^2 = (S/N)^4 (Lloyd's algorithm with the density rho = (S/N)^2, which
   by Gersho's conjecture makes bins of equal "mass" sum rho, i.e. of equal
   S/N for noise that adds in quadrature), until no generator moves by more
   than 0.1 pixel in all (or after as many steps as bins).
3. A bin left in more than one piece by the discrete tessellation (a thin
   Voronoi cell can miss pixel centres along its length) keeps its largest
   8-connected piece; the other pieces go to the neighbouring bin they
   touch most, so that every bin is connected. (A piece that touches no
   other bin is an island of the pixels binned, apart from the rest: it
   stays with its bin.)

The S/N of a bin is sum(signal) / sqrt(sum(noise^2)), divided by the factor
`covariance(n)` when given (spatially correlated noise: MaNGA's
1 + 1.62 log10 n; see korvandel.cube).

Needs numpy and scipy.
"""

import math

import numpy as np
from scipy import ndimage
from scipy.spatial import cKDTree

__all__ = ["voronoi_bin", "bin_sn", "BinningError"]

ROUNDNESS_MAX = 0.3       # Cappellari & Copin 2003, Sect. 5.1
ADJACENT = 1.2            # a pixel within 1.2 pixels of a bin's pixel touches it
KEEP_FRACTION = 0.8       # an accreted bin is kept when its S/N reaches 0.8 of the target


class BinningError(ValueError):
    pass


def bin_sn(signal, noise, covariance=None):
    """S/N of one bin: sum(signal) / (sqrt(sum(noise^2)) * covariance(n))."""
    n = len(signal)
    s = float(np.sum(signal))
    e = math.sqrt(float(np.sum(np.square(noise))))
    if covariance is not None:
        e *= covariance(n)
    return s / e if e > 0 else 0.0


def _sn_of_bins(binid, nbin, signal, var, covariance):
    s = np.bincount(binid, weights=signal, minlength=nbin)
    v = np.bincount(binid, weights=var, minlength=nbin)
    n = np.bincount(binid, minlength=nbin)
    e = np.sqrt(v)
    if covariance is not None:
        e = e * np.array([covariance(k) if k > 0 else 1.0 for k in n])
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(e > 0, s / e, 0.0), n


def _accrete(x, y, signal, noise, target, covariance):
    """Bin accretion: the bin of every pixel (-1 for none yet) and which bins
    were kept."""
    npix = len(x)
    var = np.square(noise)
    sn1 = np.where(noise > 0, signal / np.where(noise > 0, noise, 1.0), 0.0)
    if covariance is not None:
        sn1 = sn1 / covariance(1)
    # Neighbours on the grid: pixels within ADJACENT of each other.
    tree = cKDTree(np.column_stack([x, y]))
    neigh = tree.query_ball_point(np.column_stack([x, y]), ADJACENT)
    binid = np.full(npix, -1, np.int64)
    kept = []
    current = int(np.argmax(sn1))
    sum_kept_x = sum_kept_y = 0.0
    n_kept = 0
    nbin = 0
    unbinned = np.ones(npix, bool)
    while True:
        members = [current]
        binid[current] = nbin
        unbinned[current] = False
        sx, sy = x[current], y[current]
        s_sum, v_sum = signal[current], var[current]
        sn = sn1[current]
        frontier = set(j for j in neigh[current] if unbinned[j])
        while frontier and sn < target:
            n = len(members)
            cx, cy = sx / n, sy / n
            cand = np.fromiter(frontier, np.int64)
            d2 = (x[cand] - cx) ** 2 + (y[cand] - cy) ** 2
            j = int(cand[int(np.argmin(d2))])
            # Morphological test on the bin with j.
            nx, ny = (sx + x[j]) / (n + 1), (sy + y[j]) / (n + 1)
            idx = members + [j]
            r_max = math.sqrt(float(np.max((x[idx] - nx) ** 2 + (y[idx] - ny) ** 2)))
            r_eff = math.sqrt((n + 1) / math.pi)
            if r_max / r_eff - 1.0 > ROUNDNESS_MAX:
                break
            e = math.sqrt(v_sum + var[j])
            if covariance is not None:
                e *= covariance(n + 1)
            new_sn = (s_sum + signal[j]) / e if e > 0 else 0.0
            if new_sn >= target and abs(new_sn - target) > abs(sn - target):
                break
            members.append(j)
            binid[j] = nbin
            unbinned[j] = False
            sx, sy, s_sum, v_sum, sn = sx + x[j], sy + y[j], s_sum + signal[j], v_sum + var[j], new_sn
            frontier.discard(j)
            frontier.update(k for k in neigh[j] if unbinned[k])
        if sn >= KEEP_FRACTION * target:
            kept.append(nbin)
            sum_kept_x += sx
            sum_kept_y += sy
            n_kept += len(members)
        nbin += 1
        rest = np.flatnonzero(unbinned)
        if len(rest) == 0:
            break
        if n_kept:
            cx, cy = sum_kept_x / n_kept, sum_kept_y / n_kept
        else:
            cx, cy = x[current], y[current]
        current = int(rest[int(np.argmin((x[rest] - cx) ** 2 + (y[rest] - cy) ** 2))])
    return binid, np.array(kept, np.int64)


def _centroids(binid, nbin, x, y, w=None):
    if w is None:
        w = np.ones_like(x)
    m = np.bincount(binid, weights=w, minlength=nbin)
    with np.errstate(divide="ignore", invalid="ignore"):
        return (np.bincount(binid, weights=w * x, minlength=nbin) / m,
                np.bincount(binid, weights=w * y, minlength=nbin) / m)


def _connect(binid, x, y):
    """Makes every bin 8-connected (step 3 of the module's description)."""
    ix = np.rint(x - x.min()).astype(np.int64)
    iy = np.rint(y - y.min()).astype(np.int64)
    img = np.full((iy.max() + 3, ix.max() + 3), -1, np.int64)
    img[iy + 1, ix + 1] = binid
    eight = np.ones((3, 3), bool)
    for _ in range(10):
        moved = False
        boxes = ndimage.find_objects(img + 1)
        for b, box in enumerate(boxes):
            if box is None:
                continue
            # The bin's bounding box with a one-pixel rim (the image has one).
            box = tuple(slice(max(s.start - 1, 0), s.stop + 1) for s in box)
            sub = img[box]
            lab, nlab = ndimage.label(sub == b, structure=eight)
            if nlab <= 1:
                continue
            sizes = np.bincount(lab.ravel())[1:]
            biggest = int(np.argmax(sizes)) + 1
            for k in range(1, nlab + 1):
                if k == biggest:
                    continue
                piece = lab == k
                ring = ndimage.binary_dilation(piece, structure=eight) & ~piece
                around = sub[ring]
                around = around[(around >= 0) & (around != b)]
                if len(around) == 0:
                    continue
                sub[piece] = np.bincount(around).argmax()
                moved = True
        if not moved:
            break
    return img[iy + 1, ix + 1]


def voronoi_bin(x, y, signal, noise, target_sn, covariance=None, max_iter=None):
    """Voronoi binning of pixels at (x, y) (grid coordinates, pixel size 1).

    Returns (binid, info): binid[i] in 0 .. nbin-1 for every pixel, the bins
    numbered by increasing distance of their centroid from the pixel of
    highest S/N; info holds the bins' x, y (S/N-weighted centroids),
    sn, npix and the number of relaxation steps."""
    x = np.asarray(x, np.float64)
    y = np.asarray(y, np.float64)
    signal = np.asarray(signal, np.float64)
    noise = np.asarray(noise, np.float64)
    if not (len(x) == len(y) == len(signal) == len(noise)) or len(x) == 0:
        raise BinningError("no pixels to bin")
    if not np.all(np.isfinite(signal) & np.isfinite(noise) & (noise > 0)):
        raise BinningError("every pixel needs a finite signal and a positive noise")
    var = np.square(noise)
    total, _ = _sn_of_bins(np.zeros(len(x), np.int64), 1, signal, var, covariance)
    if total[0] < target_sn:
        # Not even all pixels together reach the target: one bin.
        binid = np.zeros(len(x), np.int64)
        steps = 0
    else:
        binid, kept = _accrete(x, y, signal, noise, target_sn, covariance)
        nbin = int(binid.max()) + 1
        if len(kept) == 0:
            kept = np.array([int(np.argmax(_sn_of_bins(binid, nbin, signal, var, covariance)[0]))])
        gx, gy = _centroids(binid, nbin, x, y)
        gx, gy = gx[kept], gy[kept]
        # Step 2: Lloyd iterations with the density rho = (S/N)^2.
        sn_pix = signal / noise
        w = np.maximum(sn_pix, 0.0) ** 4 + 1e-300
        pts = np.column_stack([x, y])
        steps = 0
        limit = max_iter if max_iter is not None else max(1, len(gx))
        for steps in range(1, limit + 1):
            _, binid = cKDTree(np.column_stack([gx, gy])).query(pts)
            nx, ny = _centroids(binid, len(gx), x, y, w)
            empty = ~np.isfinite(nx)
            nx[empty], ny[empty] = gx[empty], gy[empty]
            shift = math.sqrt(float(np.sum((nx - gx) ** 2 + (ny - gy) ** 2)))
            gx, gy = nx, ny
            if shift < 0.1:
                break
        _, binid = cKDTree(np.column_stack([gx, gy])).query(pts)
        binid = _connect(np.asarray(binid, np.int64), x, y)
    # Renumber: bins in use, by distance from the brightest pixel.
    used = np.unique(binid)
    binid = np.searchsorted(used, binid)
    nbin = len(used)
    sn_pix = signal / noise
    cx, cy = _centroids(binid, nbin, x, y, np.maximum(sn_pix, 0.0) ** 2 + 1e-300)
    b0 = int(np.argmax(sn_pix))
    order = np.argsort((cx - x[b0]) ** 2 + (cy - y[b0]) ** 2, kind="stable")
    rank = np.empty(nbin, np.int64)
    rank[order] = np.arange(nbin)
    binid = rank[binid]
    cx, cy = cx[order], cy[order]
    sn, npix = _sn_of_bins(binid, nbin, signal, var, covariance)
    return binid, {"x": cx, "y": cy, "sn": sn, "npix": npix, "steps": steps}
