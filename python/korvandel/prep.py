"""korvandel-prep: Korvandel's input files from FITS.

    korvandel-prep sdss FITS... --out DIR [--z Z] [--no-air] [--ebv E]
                   [--range L1 L2] [--mask-lines KMS]
                   [--grid GRID --config CONFIG --base BASE_LIST ...]
    korvandel-prep base FITS... --out DIR --list BASE_LIST
                   (--ages AGE... --z Z... | --table T | --miles)
                   [--fwhm-in F --fwhm-out G [--kms]]
    korvandel-prep cube CUBE.fits --out DIR [--target-sn 20] [--min-sn 3] [--z Z]
                   [--range L1 L2] [--grid GRID --config CONFIG --base BASE_LIST ...]

"sdss" turns SDSS spectrum files (spec-PLATE-MJD-FIBER.fits, the layout the
SDSS archive serves from DR8 on) into the program's four-column observed
spectra (rest-frame wavelength, flux, error, flag), each with a .json file
of its provenance beside it, and optionally a grid file with one run per
spectrum and an emission-line mask file.

"cube" bins the spaxels of a MaNGA or MUSE integral-field cube to a target
S/N and writes one observed spectrum per bin (korvandel.cube).

"base" turns 1-D model spectra stored as FITS images into two-column
component spectrum files and the base list file that names them.

Every number is written as the shortest decimal that reads back, as a
single-precision real, to the value meant: the program reads its inputs in
single precision, so nothing is lost or rounded twice on the way. Run
`korvandel-prep sdss --help` or `korvandel-prep base --help` for the options.

Needs Python 3 with numpy and astropy (Debian: python3-numpy, python3-astropy).
"""

import argparse
import decimal
import gzip
import json
import math
import os
import re
import sys
import warnings
import zlib

from ._require import require

require("numpy", "astropy")

import numpy as np  # noqa: E402
from astropy.io import fits  # noqa: E402

from . import lines  # noqa: E402
from .base import component_range, read_base_list  # noqa: E402
from .config import Config  # noqa: E402

PROG = "korvandel-prep"

# The program's limits: points of an observed or component spectrum (and of
# the fitting grid), and components of a base.
NL_MAX = 14000
NB_MAX = 300

C_KMS = 299792.458           # speed of light, km/s
FWHM_PER_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))   # 2.3548 for a Gaussian

# Bad pixels of an SDSS spectrum. The program resamples flux, error and flag
# alike onto its fitting grid, each fitting point taking the overlap-weighted
# mean of the pixels under it, and leaves out a point whose flag exceeds 1.
# A bad pixel's flag of 1e4 therefore leaves out every fitting point that
# takes more than 1e-4 of its width from a bad pixel (5e-5 A at a 0.5 A step,
# below the single-precision rounding of the wavelengths). The error of a bad
# pixel is 1e4 times the median error of the good ones: a fitting point that
# keeps its flag below 1 takes at most 1e-4 of it, so its error grows by at
# most one median error, and a grid file that ignores the flag column
# (IsFlagSpecAvailable 0) still gives bad pixels 1e-4 of a typical weight.
BAD_FLAG = 1.0e4
BAD_ERROR_FACTOR = 1.0e4

AIR_FORMULA = ("Morton 2000, ApJS 130, 403, eq. 3 (refractive index of standard air "
               "of Birch & Downs 1994): lambda_air = lambda_vac / n")


class PrepError(Exception):
    """A fault of one input file: the message says what is wrong with it."""


class Refusal(PrepError):
    """A command that would overwrite one of its inputs, or write two results
    under one name: refused before anything is written (exit status 2)."""


# --------------------------------------------------------------- files

def write_file(path, text):
    """Writes a text file whole or not at all: into a hidden temporary beside
    it (.NAME.PID), renamed into place once written, so that a full disk or a
    kill never leaves a cut or empty file under the final name."""
    folder, name = os.path.split(os.path.abspath(path))
    tmp = os.path.join(folder, ".%s.%d" % (name, os.getpid()))
    try:
        with open(tmp, "w") as fh:
            fh.write(text)
        os.replace(tmp, path)
    except OSError as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise PrepError("cannot write %s: %s" % (path, e.strerror or e)) from None


def remove_stale_temporaries(paths):
    """Removes the temporaries (.NAME.PID, write_file) of the files `paths`
    that a call killed while it wrote them left: those of a process gone."""
    by_folder = {}
    for path in paths:
        folder, name = os.path.split(os.path.abspath(path))
        by_folder.setdefault(folder, set()).add(name)
    for folder, names in by_folder.items():
        try:
            found = os.listdir(folder)
        except OSError:
            continue
        for f in found:
            m = re.fullmatch(r"\.(.+)\.(\d+)", f)
            if m is None or m.group(1) not in names or int(m.group(2)) == os.getpid():
                continue
            try:
                os.kill(int(m.group(2)), 0)
                continue                # its process lives: maybe another call writing
            except ProcessLookupError:
                pass
            except OSError:
                continue
            try:
                os.unlink(os.path.join(folder, f))
            except OSError:
                pass


def file_id(path):
    """(device, inode) of the file a name leads to (links followed), or None."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


def check_outputs(inputs, outputs):
    """Refuses (Refusal) a command where an output is one of the inputs (the
    same device and inode: hard and symbolic links included) or two outputs
    are one file. `inputs` are names; `outputs` are (name, what writes it)."""
    ids = {}
    for path in inputs:
        i = file_id(path)
        if i is not None:
            ids.setdefault(i, path)
    seen = {}
    for path, what in outputs:
        i = file_id(path)
        if i is not None and i in ids:
            raise Refusal("%s %s is the input %s: refused, it would be overwritten"
                          % (what, path, ids[i]))
        key = i or os.path.realpath(path)
        if key in seen:
            raise Refusal("%s and %s both write %s: refused (give the files distinct names)"
                          % (seen[key][1], what, path))
        seen[key] = (path, what)


# --------------------------------------------------------------- numbers

def f32_texts(values):
    """The shortest decimal texts that read back, correctly rounded to single
    precision as the program's reader does, to float32(values).

    For each value the fewest significant digits p (6, 7 or 8; 9 always do)
    whose p-digit rounding reads back to it are found in arithmetic, then the
    texts are written and read back once more to make sure. Reading a text
    through the nearest double gives the float32 nearest to the text unless
    that double lies within a few units of its last place of a point halfway
    between two float32 values; for those rare texts the nearest float32 is
    decided exactly, in decimal arithmetic."""
    a = np.ascontiguousarray(values, dtype=np.float32).ravel()
    if not np.all(np.isfinite(a)):
        raise ValueError("non-finite value")
    x = a.astype(np.float64)
    digits = np.full(a.shape, 9)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        e = np.floor(np.log10(np.abs(x)))
        for p in (8, 7, 6):
            # The p-digit rounding d 10^-k of x, k = p - 1 - e, formed with
            # the exact power 10^|k| (|k| <= 22) so that both steps round once.
            k = p - 1 - e
            pw = 10.0 ** np.abs(k)
            d = np.rint(np.where(k >= 0, x * pw, x / pw))
            back = np.where(k >= 0, d / pw, d * pw).astype(np.float32)
            digits = np.where(back == a, p, digits)
    digits[x == 0] = 1
    xs = x.tolist()
    texts = ["%.*g" % (p, v) for p, v in zip(digits.tolist(), xs)]
    back = np.array([float(t) for t in texts])
    with np.errstate(over="ignore", invalid="ignore"):
        r = back.astype(np.float32)
        toward = np.where(back > r.astype(np.float64), np.float32(np.inf), np.float32(-np.inf))
        mid = (r.astype(np.float64) + np.nextafter(r, toward).astype(np.float64)) * 0.5
        near_tie = ~(np.abs(back - mid) > 1e-15 * np.abs(back))
    for i in np.flatnonzero((r != a) | near_tie).tolist():
        if _f32_nearest(texts[i]) != a[i]:
            texts[i] = "%.9g" % xs[i]
    return texts


def _f32_nearest(text):
    """The float32 nearest to a decimal text (ties to even), decided exactly."""
    d = decimal.Decimal(text)
    r = np.float32(float(text))
    best = None
    with np.errstate(over="ignore"):
        around = (np.nextafter(r, np.float32(-np.inf)), r, np.nextafter(r, np.float32(np.inf)))
    for c in around:
        if np.isfinite(c):
            key = (abs(decimal.Decimal(float(c)) - d), int(c.view(np.uint32)) & 1)
            if best is None or key < best[0]:
                best = (key, c)
    return best[1]


def f32_text(value):
    return f32_texts([value])[0]


def fortran_text(name):
    """A text value for a free-format record: bare when it holds nothing that
    ends or changes a bare value (blank, comma, slash, quotes, a repeat
    count's asterisk), otherwise between apostrophes with inner ones doubled."""
    if name and not re.search(r"[\s,/'\"*]", name):
        return name
    return "'" + name.replace("'", "''") + "'"


# --------------------------------------------------------------- physics

def vac_to_air(lam_vac):
    """Air wavelength of a vacuum wavelength, Angstrom, by Morton (2000, ApJS
    130, 403, eq. 3), the refractive index of standard air (15 C, 101325 Pa,
    dry) of Birch & Downs (1994): with s = 1e4 / lambda_vac (1/micron),
    n = 1 + 8.34254e-5 + 2.406147e-2 / (130 - s^2) + 1.5998e-4 / (38.9 - s^2).
    Valid above 2000 A (air wavelengths are not used below)."""
    s2 = (1.0e4 / np.asarray(lam_vac, dtype=np.float64)) ** 2
    n = 1.0 + 8.34254e-5 + 2.406147e-2 / (130.0 - s2) + 1.5998e-4 / (38.9 - s2)
    return lam_vac / n


def air_to_vac(lam_air):
    """The inverse of vac_to_air, by fixed-point iteration (converges to
    1e-9 A in four steps: n varies slowly with wavelength)."""
    lam_air = np.asarray(lam_air, dtype=np.float64)
    vac = lam_air.copy()
    for _ in range(6):
        vac = vac * lam_air / vac_to_air(vac)
    return vac


def ccm_a_over_av(lam, R_V=3.1):
    """A(lambda)/A(V) of Cardelli, Clayton & Mathis (1989, ApJ 345, 245,
    eqs. 2-5), lambda in Angstrom in 0.3 <= x <= 8 (x = 1/lambda in 1/micron:
    1250 A to 3.3 micron)."""
    x = 1.0e4 / np.asarray(lam, dtype=np.float64)
    if np.any((x < 0.3) | (x > 8.0)):
        raise ValueError("outside 1250 A to 3.3 micron")
    a = np.empty_like(x)
    b = np.empty_like(x)
    ir = x < 1.1                                     # eq. 2
    a[ir] = 0.574 * x[ir] ** 1.61
    b[ir] = -0.527 * x[ir] ** 1.61
    op = (x >= 1.1) & (x < 3.3)                      # eq. 3
    y = x[op] - 1.82
    a[op] = np.polyval([0.32999, -0.77530, 0.01979, 0.72085, -0.02427, -0.50447, 0.17699, 1.0], y)
    b[op] = np.polyval([-2.09002, 5.30260, -0.62251, -5.38434, 1.07233, 2.28305, 1.41338, 0.0], y)
    uv = x >= 3.3                                    # eq. 4
    xu = x[uv]
    fa = np.where(xu >= 5.9, -0.04473 * (xu - 5.9) ** 2 - 0.009779 * (xu - 5.9) ** 3, 0.0)
    fb = np.where(xu >= 5.9, 0.2130 * (xu - 5.9) ** 2 + 0.1207 * (xu - 5.9) ** 3, 0.0)
    a[uv] = 1.752 - 0.316 * xu - 0.104 / ((xu - 4.67) ** 2 + 0.341) + fa
    b[uv] = -3.090 + 1.825 * xu + 1.206 / ((xu - 4.62) ** 2 + 0.263) + fb
    return a + b / R_V


# The emission lines of the mask file (korvandel.lines): the 13 lines a
# stellar-kinematics fit masks, and the 6 extra ones of --extra-lines, whose
# windows cover Ca II H and Na D.
EMISSION_LINES = lines.EMISSION_LINES
EXTRA_LINES = lines.EXTRA_LINES


def write_line_mask(path, half_width_kms, air=True, extra=False):
    """The mask file of EMISSION_LINES (and EXTRA_LINES with extra), weight 0
    over +-half_width_kms around each line (vacuum wavelengths when air is
    False); returns the windows written (lower, upper, weight, name)."""
    out, windows = [], []
    for name, lam_air in EMISSION_LINES + (EXTRA_LINES if extra else []):
        lam = lam_air if air else float(air_to_vac(lam_air))
        f = half_width_kms / C_KMS
        lo, hi = f32_text(lam * (1.0 - f)), f32_text(lam * (1.0 + f))
        out.append("%s  %s  0.0   %s" % (lo, hi, name))
        windows.append((float(lo), float(hi), 0.0, name))
    write_file(path, "%-6d [N_masks] emission lines +-%s km/s, %s wavelengths: lower, upper"
               " (A), weight\n" % (len(out), f32_text(half_width_kms), "air" if air else "vacuum")
               + "\n".join(out) + "\n")
    return windows


def warn_absorption(windows, air, where):
    """One line on standard error per mask window on a strong absorption
    feature (korvandel.lines.absorption_warnings); returns their number."""
    found = lines.absorption_warnings(windows, air, where)
    for line in found:
        sys.stderr.write("%s: warning: %s\n" % (PROG, line))
    return len(found)


# --------------------------------------------------------------- FITS helpers

def check_whole(path):
    """Refuses a FITS file that is damaged: a gzip member whose CRC or length
    is wrong or that is cut (read through once to its end, where gzip checks
    them), or an HDU whose data end before its header says (the reader would
    fill the rest with what follows, or fail on it). Only the headers are
    read: a large file costs no memory."""
    packed = False
    try:
        with open(path, "rb") as fh:
            packed = fh.read(2) == b"\x1f\x8b"
        if packed:
            size = 0
            with gzip.open(path, "rb") as g:
                for block in iter(lambda: g.read(1 << 20), b""):
                    size += len(block)
        else:
            size = os.path.getsize(path)
    except (OSError, EOFError, zlib.error) as e:
        if not packed:
            raise PrepError("cannot read it: %s" % (e.strerror or e))
        raise PrepError("damaged gzip file: %s" % (e or "cut short"))
    with (gzip.open if packed else open)(path, "rb") as fh:
        if fh.read(9) != b"SIMPLE  =":
            return                      # not FITS: the reader says so
        at, k = 0, 0
        while at < size:
            fh.seek(at)
            if k > 0 and fh.read(8) != b"XTENSION":
                return                  # what follows the last HDU is not ours to judge
            fh.seek(at)
            k += 1
            header = _read_header(fh)
            if header is None:
                raise PrepError("truncated: the header of HDU %d is cut" % k)
            text, n_bytes = header
            at += n_bytes
            try:
                data = _data_bytes(_header_cards(text))
            except (KeyError, ValueError):
                return                  # a header the reader judges
            if at + data > size:
                raise PrepError("truncated: the data of HDU %d take %d bytes, the file holds %d"
                                " of them" % (k, data, size - at))
            at += (data + 2879) // 2880 * 2880


def open_fits(path):
    if not os.path.isfile(path):
        raise PrepError("no such file")
    check_whole(path)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            hdul = fits.open(path, memmap=False)
    except Exception:
        raise PrepError("not a FITS file")
    if len(hdul) == 0:
        raise PrepError("not a FITS file")
    return hdul


def find_hdu(hdul, name):
    for hdu in hdul:
        if hdu.name.upper() == name:
            return hdu
    return None


def columns(hdu):
    """Column names of a table HDU by their lower-case form."""
    return {n.lower(): n for n in hdu.columns.names}


def header_get(header, key):
    """A header value by a keyword matched without regard to case."""
    for k in header.keys():
        if k.upper() == key:
            return header[k]
    return None


_TFORM = re.compile(r"^\s*(\d*)([LXBIJKAEDCMPQ])")
_TFORM_BYTES = {"L": 1, "B": 1, "I": 2, "J": 4, "K": 8, "A": 1, "E": 4, "D": 8, "C": 8,
                "M": 16, "P": 8, "Q": 16}
_TFORM_DTYPE = {"L": "i1", "B": "u1", "I": ">i2", "J": ">i4", "K": ">i8", "E": ">f4", "D": ">f8"}


def _header_cards(block_text):
    """Keyword -> value text of the cards of a header's raw text (strings
    without their quotes)."""
    cards = {}
    for k in range(0, len(block_text), 80):
        card = block_text[k:k + 80]
        key = card[:8].rstrip()
        if card[8:10] != "= ":
            continue
        v = card[10:].lstrip()
        if v.startswith("'"):
            m = re.match(r"'((?:[^']|'')*)'", v)
            v = m.group(1).replace("''", "'").rstrip() if m else ""
        else:
            v = v.split("/", 1)[0].strip()
        cards[key] = v
    return cards


def _has_end_card(block):
    k = block.find(_END_CARD)
    while k > 0 and k % 80:
        k = block.find(_END_CARD, k + 1)
    return k >= 0


_END_CARD = "END" + " " * 77


def _raw_hdus(fh):
    """(cards, data offset) of every HDU of an uncompressed FITS file, from
    its 2880-byte blocks."""
    at = 0
    while True:
        fh.seek(at)
        header = _read_header(fh)
        if header is None:
            return
        text, n_bytes = header
        at += n_bytes
        cards = _header_cards(text)
        yield cards, at
        at += (_data_bytes(cards) + 2879) // 2880 * 2880


def _read_header(fh):
    """(text, bytes read) of the header that starts at fh's position, read in
    2880-byte blocks up to the one with its END card; None when the file ends
    before that block."""
    text, n_bytes = "", 0
    while True:
        block = fh.read(2880)
        if len(block) < 2880:
            return None
        n_bytes += 2880
        block = block.decode("ascii", "replace")
        text += block
        if _has_end_card(block):
            return text, n_bytes


def _data_bytes(cards):
    """The size of an HDU's data from its header cards (FITS standard 4.4.1:
    |BITPIX| / 8 x GCOUNT x (PCOUNT + NAXIS1 x ... x NAXISn), none without
    axes)."""
    naxis = int(cards.get("NAXIS", 0))
    if naxis <= 0:
        return 0
    n = 1
    for i in range(1, naxis + 1):
        n *= int(cards["NAXIS%d" % i])
    return abs(int(cards["BITPIX"])) // 8 * int(cards.get("GCOUNT", 1)) \
        * (int(cards.get("PCOUNT", 0)) + n)


def first_row(hdul, path, name, keys):
    """The values of the fields `keys` (lower case; those the table has) in
    the first row of the binary table HDU `name`, or {} without that table.

    An SDSS SPECOBJ table has some 150 columns, and astropy parses every
    card and builds every column to give one row: in a plain file the row is
    read here from the file's bytes, by the header's NAXIS1 and TFORMn
    (compressed files, and fields that are not one number or a text, go
    through astropy)."""
    try:
        out = _first_row_raw(path, name, keys)
        if out is not None:
            return out
    except (OSError, ValueError, KeyError):
        pass
    hdu = find_hdu(hdul, name)
    if not isinstance(hdu, fits.BinTableHDU) or hdu.data is None or len(hdu.data) == 0:
        return {}
    cols = columns(hdu)
    r = hdu.data[0]
    out = {}
    for key in keys:
        if key in cols:
            v = r[cols[key]]
            out[key] = v.strip() if isinstance(v, str) else _plain(v)
    return out


def _first_row_raw(path, name, keys):
    """first_row from the file's bytes, or None where astropy must read it."""
    with open(path, "rb") as fh:
        if fh.read(9) != b"SIMPLE  =":
            return None
        for cards, at in _raw_hdus(fh):
            if cards.get("EXTNAME", "").strip().upper() == name:
                break
        else:
            return {}
        if cards.get("XTENSION", "").strip() != "BINTABLE" or int(cards.get("NAXIS2", 0)) < 1:
            return {}
        fields, offset = {}, 0
        for n in range(1, int(cards["TFIELDS"]) + 1):
            m = _TFORM.match(cards.get("TFORM%d" % n, ""))
            if m is None:
                return None
            repeat, code = int(m.group(1) or 1), m.group(2)
            key = cards.get("TTYPE%d" % n, "").strip().lower()
            if key in keys:
                if not (code == "A" or (code in _TFORM_DTYPE and repeat == 1)):
                    return None
                scale = float(cards.get("TSCAL%d" % n, 1))
                zero = float(cards.get("TZERO%d" % n, 0))
                fields[key] = (offset, repeat, code, scale, zero)
            offset += (repeat + 7) // 8 if code == "X" else repeat * _TFORM_BYTES[code]
        if offset != int(cards["NAXIS1"]):
            return None
        fh.seek(at)
        row = fh.read(offset)
    out = {}
    for key, (pos, repeat, code, scale, zero) in fields.items():
        if code == "A":
            out[key] = row[pos:pos + repeat].decode("ascii", "replace").rstrip(" \0")
        else:
            v = np.frombuffer(row, _TFORM_DTYPE[code], 1, pos)[0].item()
            out[key] = v * scale + zero if (scale, zero) != (1.0, 0.0) else v
    return out


def stem_of(path):
    name = os.path.basename(path)
    for ext in (".fits.gz", ".fit.gz", ".fits.fz", ".fits", ".fit", ".fz", ".gz"):
        if name.lower().endswith(ext):
            return name[:-len(ext)]
    return name


def check_name(name, what):
    if len(name) > 100:
        raise PrepError("%s %r is longer than the program's 100 characters" % (what, name))


# --------------------------------------------------------------- sdss

class Spectrum:
    """One converted SDSS spectrum: the file written and the wavelengths of
    its first and last good pixels."""

    def __init__(self, name, lam):
        self.name, self.lam = name, lam


def sdss_convert(path, out_dir, z=None, air=True, ebv=0.0, lrange=None):
    """Converts one SDSS spectrum file; returns its Spectrum or raises PrepError."""
    with open_fits(path) as hdul:
        try:
            return _sdss_convert(hdul, path, out_dir, z, air, ebv, lrange)
        except PrepError:
            raise
        except Exception as e:    # a damaged file: astropy's own words
            raise PrepError("cannot read it: %s" % e)


def _sdss_convert(hdul, path, out_dir, z_option, air, ebv, lrange):
    from .sdss import from_hdul  # (korvandel.sdss imports this module's helpers)
    sp = from_hdul(hdul, path, z_option, air, ebv, lrange)
    lam32, bad, info = sp.wave, sp.bad, sp.meta
    name = info["spectrum"]
    check_name(name, "output name")
    l_t, f_t, e_t = f32_texts(lam32), f32_texts(sp.flux), f32_texts(sp.err)
    bad_flag_text = f32_text(BAD_FLAG)
    g_t = [bad_flag_text if b else "0" for b in bad]
    write_file(os.path.join(out_dir, name),
               "\n".join(" ".join(r) for r in zip(l_t, f_t, e_t, g_t)) + "\n")
    # A value that is not a finite number (a NaN Z_ERR) has none in JSON.
    write_file(os.path.join(out_dir, stem_of(path) + ".json"),
               json.dumps({k: None if isinstance(v, float) and not math.isfinite(v) else v
                           for k, v in info.items()}, indent=1) + "\n")
    good = ~bad
    return Spectrum(name, (float(lam32[good][0]), float(lam32[good][-1])))


def _plain(v):
    return v.item() if hasattr(v, "item") else v


def _first(*values):
    for v in values:
        if v is not None:
            return _plain(v)
    return None


# --------------------------------------------------------------- grid file

def _rel_dir(path, start):
    d = os.path.relpath(os.path.abspath(path), os.path.abspath(start))
    d = "" if d == "." else d.replace(os.sep, "/") + "/"
    if len(d) > 99 or "  " in d:
        raise PrepError("directory %r: the grid file takes at most 99 characters and no two "
                        "blanks in a row" % d)
    return d


def _rel_file(path, start):
    f = os.path.relpath(os.path.abspath(path), os.path.abspath(start)).replace(os.sep, "/")
    check_name(f, "file name")
    return fortran_text(f)


def first_component(base_list):
    """The spectrum file of the first component of a base list, or None when
    the program could not read the list (or it names no component)."""
    try:
        comps = read_base_list(base_list)
    except (OSError, ValueError):
        return None
    return comps[0].file if comps else None


def spectrum_ends(path):
    """First and last wavelength of a component spectrum file, or None."""
    try:
        return component_range(path)
    except (OSError, ValueError):
        return None


def config_values(path):
    """l_norm, llow_norm, lupp_norm and dl_cushion of a configuration file,
    read as the program reads them (korvandel.Config.read_values: the file
    need not go on after dl_cushion), or None when they cannot be read."""
    try:
        return Config.read_values(path, ["l_norm", "llow_norm", "lupp_norm", "dl_cushion"])
    except (OSError, ValueError):
        return None


def grid_base(args):
    """The base directory of the grid file and the wavelengths its first
    component covers (None when unknown); refuses a base directory that does
    not hold the base list's first component."""
    base_dir = args.base_dir if args.base_dir is not None else os.path.dirname(os.path.abspath(args.base))
    comp = first_component(args.base)
    if comp is None:
        return base_dir, None
    path = os.path.join(base_dir, comp)
    if not os.path.isfile(path):
        raise PrepError("the base list's first component %s is not in %s: give the directory "
                        "of the component files with --base-dir" % (comp, base_dir))
    return base_dir, spectrum_ends(path)


def write_grid(args, spectra, mask_path, base_dir, cover):
    grid_dir = os.path.dirname(os.path.abspath(args.grid))
    results = args.results if args.results is not None else os.path.join(grid_dir, "out")
    cfg = config_values(args.config)
    if args.fit_range is not None:
        l_ini, l_fin = args.fit_range
    else:
        # Where every spectrum has good pixels, and the base has models also
        # under the kinematic kernel's cushion (the program leaves out the
        # points within dl_cushion of the base's ends).
        l_ini = math.ceil(max(s.lam[0] for s in spectra))
        l_fin = math.floor(min(s.lam[1] for s in spectra))
        if cover is not None:
            margin = cfg["dl_cushion"] if cfg is not None else 0.0
            l_ini = max(l_ini, math.ceil(cover[0] + margin))
            l_fin = min(l_fin, math.floor(cover[1] - margin))
    if not l_fin > l_ini:
        raise PrepError("no common fitting range (%s to %s A): give one with --fit-range"
                        % (l_ini, l_fin))
    # The program stops, and every later run of the grid file with it, when
    # l_norm is off the fitting grid.
    if cfg is not None and not l_ini <= cfg["l_norm"] <= l_fin:
        raise PrepError("the configuration's l_norm %s A lies outside the fitting range %s to "
                        "%s A" % (f32_text(cfg["l_norm"]), f32_text(l_ini), f32_text(l_fin)))
    n_grid = int((l_fin - l_ini) / args.dl + 1)
    if cfg is not None:
        n_grid += 2 * int(cfg["dl_cushion"] / args.dl)
    if n_grid > NL_MAX:
        raise PrepError("the fitting grid %s to %s A at %s A, with its cushion, has %d points, "
                        "more than the program's %d: use a larger --dl or a shorter --fit-range"
                        % (f32_text(l_ini), f32_text(l_fin), f32_text(args.dl), n_grid, NL_MAX))
    mask_dir = _rel_dir(os.path.dirname(os.path.abspath(mask_path)), grid_dir)
    mask_name = fortran_text(os.path.basename(mask_path))
    config = _rel_file(args.config, grid_dir)
    base = _rel_file(args.base, grid_dir)
    law = args.law
    os.makedirs(results, exist_ok=True)
    lines = [
        "%-20s [N_runs]" % len(spectra),
        "%-20s  [base_dir: directory of the component spectra]" % _rel_dir(base_dir, grid_dir),
        "%-20s  [obs_dir: directory of the observed spectra]" % _rel_dir(args.out, grid_dir),
        "%-20s  [mask_dir: directory of the mask files]" % mask_dir,
        "%-20s  [out_dir: directory of the results files]" % _rel_dir(results, grid_dir),
        "%-20d [idum_orig: random seed; 0 gives every run the seed -123456]" % args.seed,
        "%-20s [llow_SN (A): S/N window]" % f32_text(args.sn_window[0]),
        "%-20s [lupp_SN (A)]" % f32_text(args.sn_window[1]),
        "%-20s [l_ini (A): fitting range]" % f32_text(l_ini),
        "%-20s [l_fin (A)]" % f32_text(l_fin),
        "%-20s [dl (A): step of the fitting grid]" % f32_text(args.dl),
        "%-20s [fscale_chi2]" % "1.0",
        "%-20s [run_mode: FIT, FXK (fixed kinematics) or PDF (sampling)]" % args.mode,
        "%-20s [IsErrSpecAvailable: spectra have an error column]" % 1,
        "%-20s [IsFlagSpecAvailable: spectra have a flag column]" % 1,
    ]
    for s in spectra:
        out = fortran_text(os.path.splitext(s.name)[0] + (".chains" if args.mode == "PDF" else ".out"))
        lines.append("  ".join([fortran_text(s.name), config, base, mask_name, law,
                                f32_text(args.v0), f32_text(args.vd), out]))
    lines += ["", "Run record: arq_obs arq_config arq_base arq_masks red_law_option v0_ini vd_ini arq_out"]
    write_file(args.grid, "\n".join(lines) + "\n")
    return l_ini, l_fin


# --------------------------------------------------------------- base

MILES_NAME = re.compile(r"^(?P<imf>[A-Za-z]{1,3}?)(?P<slope>\d+\.\d+)Z(?P<zs>[mp])(?P<mh>\d+\.\d+)"
                        r"T(?P<age>\d+\.\d+)(?P<rest>.*)$")


def miles_properties(stem, z_sun):
    """Age (yr), Z, [alpha/Fe] and a 15-character name from a MILES file name
    such as Mun1.30Zm0.40T01.0000 (IMF type and slope, [M/H] with m/p for its
    sign, age in Gyr; an _Ep0.40 part gives [alpha/Fe]). Z = Z_sun 10^[M/H]."""
    m = MILES_NAME.match(stem)
    if m is None:
        raise PrepError("not a MILES model name (like Mun1.30Zm0.40T01.0000)")
    mh = float(m.group("mh")) * (-1.0 if m.group("zs") == "m" else 1.0)
    age = float(decimal.Decimal(m.group("age")) * decimal.Decimal(10) ** 9)
    afe = 0.0
    e = re.search(r"_E(?P<s>[mp])(?P<v>\d+\.\d+)", m.group("rest"))
    if e:
        afe = float(e.group("v")) * (-1.0 if e.group("s") == "m" else 1.0)
    name = stem[stem.index("Z"):][:15]
    return age, z_sun * 10.0 ** mh, afe, name


def read_table(path):
    """The model table: per line a file name, age (yr), Z, and optionally a
    name, Mstars, YAV flag and [alpha/Fe]; blank fields and # comments
    allowed. Rows are found by the file's name, with or without its
    extension."""
    rows = {}
    try:
        with open(path) as fh:
            text = fh.read()
    except (OSError, UnicodeDecodeError) as e:
        raise PrepError("cannot read the table %s: %s"
                        % (path, getattr(e, "strerror", None) or e)) from None
    for k, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        v = line.replace(",", " ").split()
        if len(v) < 3:
            raise PrepError("%s line %d: needs at least a file name, age and Z" % (path, k))
        try:
            row = {"age": float(v[1]), "Z": float(v[2])}
            if len(v) > 3:
                row["name"] = v[3]
            if len(v) > 4:
                row["Mstars"] = float(v[4])
            if len(v) > 5:
                row["YAV"] = int(v[5])
            if len(v) > 6:
                row["aFe"] = float(v[6])
        except ValueError:
            raise PrepError("%s line %d: a value is not a number" % (path, k))
        rows[v[0]] = row
        rows.setdefault(stem_of(v[0]), row)
    return rows


def image_hdu(hdul):
    for hdu in hdul:
        if isinstance(hdu, (fits.PrimaryHDU, fits.ImageHDU)) and hdu.data is not None:
            data = np.asarray(hdu.data)
            if data.ndim >= 1 and data.size > 1 and data.size == max(data.shape):
                return hdu, data.ravel()
            raise PrepError("image of shape %s is not one spectrum" % (data.shape,))
    raise PrepError("no 1-D image in the primary or an image HDU")


def wavelength_axis(header, n, axis=None):
    """Wavelengths (Angstrom) of the n pixels of a 1-D image: lambda_p =
    CRVAL1 + (p - CRPIX1) CDELT1 (or CD1_1), p = 1..n. The axis is
    logarithmic when `axis` says so ("log10" or "ln"), or when CTYPE1 holds
    LOG or DC-FLAG is 1: then CRVAL1 < 6 is read as log10 lambda, 6 <= CRVAL1
    < 15 as ln lambda, and larger values as the FITS WCS logarithmic axis
    lambda = CRVAL1 exp(w / CRVAL1) (Greisen et al. 2006, A&A 446, 747)."""
    crval = header_get(header, "CRVAL1")
    cdelt = header_get(header, "CDELT1")
    if cdelt is None:
        cdelt = header_get(header, "CD1_1")
    crpix = header_get(header, "CRPIX1")
    crpix = 1.0 if crpix is None else float(crpix)
    if not isinstance(crval, (int, float)) or not isinstance(cdelt, (int, float)) or cdelt == 0:
        raise PrepError("no wavelength axis (CRVAL1 and CDELT1 or CD1_1)")
    w = (np.arange(1, n + 1, dtype=np.float64) - crpix) * float(cdelt)
    ctype = str(header_get(header, "CTYPE1") or "").upper()
    if axis is None and ("LOG" in ctype or header_get(header, "DC-FLAG") == 1):
        axis = "log10" if crval < 6 else "ln" if crval < 15 else "wcs-log"
    if axis == "log10":
        lam = 10.0 ** (float(crval) + w)
    elif axis == "ln":
        lam = np.exp(float(crval) + w)
    elif axis == "wcs-log":
        lam = float(crval) * np.exp(w / float(crval))
    else:
        lam = float(crval) + w
    unit = str(header_get(header, "CUNIT1") or "").strip().lower()
    scale = {"": 1.0, "angstrom": 1.0, "angstroms": 1.0, "a": 1.0, "nm": 10.0, "um": 1.0e4,
             "micron": 1.0e4, "m": 1.0e10}.get(unit)
    if scale is None:
        raise PrepError("wavelength unit CUNIT1 = %r not known" % unit)
    return lam * scale, axis or "linear"


def header_comments(header):
    """The header's COMMENT cards as '#' lines, unchanged (a model's
    copyright and disclaimer block lives there), without the standard
    note on the FITS format. A card written as COMMENT = '...' gives the
    text between the apostrophes."""
    out = []
    for card in header.cards:
        if card.keyword != "COMMENT":
            continue
        text = str(card.value)
        if "Flexible Image Transport System" in text or "2001A&A...376..359H" in text \
                or "and Astrophysics', volume 376" in text:
            continue
        m = re.match(r"^\s*=\s*'(.*)'\s*$", text)
        if m:
            text = m.group(1).replace("''", "'")
        out.append(text if text.startswith("#") else "# " + text)
    return out


class GaussianKernel:
    """Convolution with a normalised Gaussian of width sigma (Angstrom, a
    number or one per pixel) on the grid lam, sampled at the pixels around
    each one and weighted by their widths (an uneven grid is smoothed as a
    flux density); at the ends the kernel is cut and normalised over the
    pixels it keeps.

    A Gaussian sampled at pixels narrower than about two of them has less
    variance than its sigma^2 (7 % less at sigma = 0.54 pixel, MILES smoothed
    from 2.51 to 2.76 A FWHM), and the variance is what adds to the fitted
    dispersion. The sampled kernel's width s is therefore solved, pixel by
    pixel, so that its second moment about the pixel is sigma^2: by bisection
    on log s (the moment grows with s)."""

    def __init__(self, lam, sigma):
        lam = np.asarray(lam, dtype=np.float64)
        sigma = np.broadcast_to(np.asarray(sigma, dtype=np.float64), lam.shape)
        n = len(lam)
        edges = np.concatenate(([lam[0] - 0.5 * (lam[1] - lam[0])], 0.5 * (lam[1:] + lam[:-1]),
                                [lam[-1] + 0.5 * (lam[-1] - lam[-2])]))
        width = np.diff(edges)
        reach = int(math.ceil(6.0 * float(np.max(sigma)) / float(np.min(np.diff(lam))))) + 1
        self.offsets = list(range(-reach, reach + 1))
        # Distance and width of pixel i + k, for every offset k (0 outside).
        dist = np.zeros((len(self.offsets), n))
        wk = np.zeros((len(self.offsets), n))
        for r, k in enumerate(self.offsets):
            i = np.arange(max(0, -k), min(n, n - k))
            dist[r, i] = lam[i + k] - lam[i]
            wk[r, i] = width[i + k]

        def weights(s):
            return np.exp(-0.5 * (dist / s) ** 2) * wk

        lo = np.full(n, math.log(1e-3 * float(np.min(np.diff(lam)))))
        hi = np.log(2.0 * sigma + float(np.max(np.diff(lam))))
        for _ in range(60):
            mid = 0.5 * (lo + hi)
            g = weights(np.exp(mid))
            low = (g * dist ** 2).sum(axis=0) < sigma ** 2 * g.sum(axis=0)
            lo, hi = np.where(low, mid, lo), np.where(low, hi, mid)
        g = weights(np.exp(0.5 * (lo + hi)))
        self.w = g / g.sum(axis=0)

    def __call__(self, flux):
        flux = np.asarray(flux, dtype=np.float64)
        n = len(flux)
        out = np.zeros(n)
        for r, k in enumerate(self.offsets):
            i = np.arange(max(0, -k), min(n, n - k))
            out[i] += self.w[r, i] * flux[i + k]
        return out


def gaussian_smooth(lam, flux, sigma):
    """flux convolved with a Gaussian of width sigma (GaussianKernel)."""
    return GaussianKernel(lam, sigma)(flux)


def base_convert(paths, args):
    """Writes the component files and the base list; returns the number of
    files that failed."""
    os.makedirs(args.out, exist_ok=True)
    table = read_table(args.table) if args.table else None
    if args.ages is not None and len(args.ages) != len(paths):
        raise PrepError("--ages gives %d ages for %d files" % (len(args.ages), len(paths)))
    if args.z is not None and len(args.z) not in (1, len(paths)):
        raise PrepError("--z gives %d values for %d files (give one, or one per file)"
                        % (len(args.z), len(paths)))
    if len(paths) > NB_MAX:
        raise PrepError("%d models, more than the program's %d components" % (len(paths), NB_MAX))
    sigma_note = None
    if args.fwhm_out is not None:
        sigma2 = args.fwhm_out ** 2 - args.fwhm_in ** 2
        unit = "km/s" if args.kms else "A"
        sigma = math.sqrt(sigma2) / FWHM_PER_SIGMA
        sigma_note = ("# Convolved from FWHM %s %s to %s %s: Gaussian sigma %s %s\n"
                      % (f32_text(args.fwhm_in), unit, f32_text(args.fwhm_out), unit,
                         f32_text(sigma), unit))
    rows, failed, grid, kernel = [], 0, None, None
    for k, path in enumerate(paths):
        try:
            stem = stem_of(path)
            if args.miles:
                age, Z, afe, name = miles_properties(stem, args.zsun)
                props = {"age": age, "Z": Z, "aFe": afe, "name": name}
            elif table is not None:
                props = table.get(os.path.basename(path)) or table.get(stem)
                if props is None:
                    raise PrepError("not in the table %s" % args.table)
                props = dict(props)
            else:
                props = {"age": args.ages[k], "Z": args.z[k if len(args.z) > 1 else 0]}
            with open_fits(path) as hdul:
                hdu, flux = image_hdu(hdul)
                flux = np.asarray(flux, dtype=np.float64)
                lam, axis = wavelength_axis(hdu.header, len(flux), args.axis)
                comments = header_comments(hdu.header)
            if len(lam) > NL_MAX:
                raise PrepError("%d pixels, more than the program's %d" % (len(lam), NL_MAX))
            if lam[-1] < lam[0]:
                lam, flux = lam[::-1], flux[::-1]
            if not np.all(np.isfinite(flux)):
                raise PrepError("pixel %d holds no finite flux" % (int(np.argmin(np.isfinite(flux))) + 1))
            lam32 = lam.astype(np.float32)
            if np.any(~(np.diff(lam32) > 0)):
                raise PrepError("wavelengths not increasing in single precision")
            if grid is None:
                grid = (path, lam32)
            elif len(lam32) != len(grid[1]) or np.any(lam32 != grid[1]):
                raise PrepError("its wavelength grid differs from that of %s: every component "
                                "must share one grid" % os.path.basename(grid[0]))
            if sigma_note is not None and sigma > 0:
                if kernel is None:      # every model is on this grid
                    kernel = GaussianKernel(lam, sigma * lam / C_KMS if args.kms else sigma)
                flux = kernel(flux)
            name = stem + ".txt"
            check_name(name, "component file name")
            text = [c + "\n" for c in comments]
            text.append("# Component spectrum for Korvandel, converted by korvandel-prep from %s\n"
                        % os.path.basename(path))
            text.append("# Wavelength axis: %s (Angstrom, as in the file)\n" % axis)
            if sigma_note is not None:
                text.append(sigma_note)
            text.append("# Columns: wavelength (A), flux (single-precision values of the file)\n")
            text.append("\n".join(a + " " + b for a, b in zip(f32_texts(lam32), f32_texts(flux))))
            write_file(os.path.join(args.out, name), "".join(text) + "\n")
            props.setdefault("name", stem[:15])
            rows.append((name, props))
        except PrepError as e:
            failed += 1
            report(path, e)
        except Exception as e:      # a damaged file the reader trips on: its own words
            failed += 1
            report(path, "cannot read it: %s" % (e or type(e).__name__))
    if rows:
        lines = ["%-6d [N_base] file, age (yr), Z, name, Mstars, YAV flag, a/Fe" % len(rows)]
        for name, p in rows:
            lines.append("%-30s %14s %12s %-15s %s %d %s" % (
                fortran_text(name), f32_text(p["age"]), f32_text(p["Z"]),
                fortran_text(p["name"][:15]), f32_text(p.get("Mstars", args.mstars)),
                p.get("YAV", 0), f32_text(p.get("aFe", 0.0))))
        d = os.path.dirname(os.path.abspath(args.list))
        os.makedirs(d, exist_ok=True)
        write_file(args.list, "\n".join(lines) + "\n")
    return failed, len(rows)


# --------------------------------------------------------------- command line

def report(path, err):
    sys.stderr.write("%s: %s: %s\n" % (PROG, path, err))


def parse_args(argv):
    p = argparse.ArgumentParser(prog=PROG, description="Korvandel's input files from FITS.")
    sub = p.add_subparsers(dest="command", required=True)

    s = sub.add_parser("sdss", help="SDSS spectrum files -> observed spectra (and a grid file)",
                       description="SDSS spectrum files (spec-PLATE-MJD-FIBER.fits) -> the "
                       "program's four-column spectra, rest frame, air wavelengths, with a "
                       ".json of the provenance beside each.")
    s.add_argument("fits", nargs="*", metavar="FITS")
    s.add_argument("--out", metavar="DIR", help="directory of the spectra")
    s.add_argument("--z", type=float, help="redshift to use instead of the file's")
    s.add_argument("--no-air", dest="air", action="store_false",
                   help="keep vacuum wavelengths (for a base in vacuum)")
    s.add_argument("--ebv", type=float, default=0.0, metavar="E",
                   help="Galactic E(B-V) to remove (CCM law, R_V = 3.1)")
    s.add_argument("--range", type=float, nargs=2, metavar=("L1", "L2"), dest="lrange",
                   help="keep the rest-frame wavelengths L1 to L2 (A)")
    s.add_argument("--mask-lines", type=float, metavar="KMS",
                   help="write mask_emission_lines.txt into DIR: the 13 strong emission lines "
                   "of galaxies ([O II] 3726, 3729, H delta, H gamma, H beta, [O III] 4959, 5007, "
                   "[O I] 6300, [N II] 6548, 6583, H alpha, [S II] 6716, 6731), +-KMS km/s")
    s.add_argument("--extra-lines", action="store_true",
                   help="with --mask-lines, also mask [Ne III] 3869, 3967, H epsilon, [O III] 4363, "
                   "He I 5876 and [O I] 6364; their windows cover the Ca II H and Na D absorption "
                   "of the stars, which moves v0 of an old population by several km/s: only for "
                   "spectra that show these lines")
    s.add_argument("--check-mask", metavar="MASK_FILE", nargs="+",
                   help="check mask files: one warning line per window that covers a strong "
                   "stellar absorption feature (Ca II K and H, G band, Mg b, Fe 5270, 5335, Na D); "
                   "no FITS file or --out needed")
    g = s.add_argument_group("grid file")
    g.add_argument("--grid", metavar="GRID", help="write a grid file with one run per spectrum")
    g.add_argument("--config", help="configuration file of every run (default: the package's "
                   "careful configuration, written as config_careful.txt beside the grid file)")
    g.add_argument("--base", metavar="BASE_LIST", help="base list file of every run")
    g.add_argument("--base-dir", help="directory of the component spectra (default: the base "
                   "list's)")
    g.add_argument("--mask", metavar="MASK_FILE", help="mask file of every run (default: the "
                   "file of --mask-lines, else an empty mask file in DIR)")
    g.add_argument("--law", default="CCM", help="extinction law (default CCM)")
    g.add_argument("--results", metavar="DIR", help="directory of the results files "
                   "(default: out beside the grid file)")
    g.add_argument("--mode", default="FIT", choices=("FIT", "FXK", "PDF"))
    g.add_argument("--seed", type=int, default=0, help="random seed (default 0: every run "
                   "gets the seed -123456)")
    g.add_argument("--dl", type=float, default=0.5, help="step of the fitting grid, A "
                   "(default 0.5)")
    g.add_argument("--fit-range", type=float, nargs=2, metavar=("L1", "L2"),
                   help="fitting range, A (default: where every spectrum and the base have data)")
    g.add_argument("--sn-window", type=float, nargs=2, metavar=("L1", "L2"),
                   default=(4730.0, 4780.0), help="S/N window, A (default 4730 4780)")
    g.add_argument("--v0", type=float, default=0.0, help="starting v0, km/s (default 0)")
    g.add_argument("--vd", type=float, default=150.0, help="starting vd, km/s (default 150)")

    b = sub.add_parser("base", help="FITS model spectra -> component files and a base list",
                       description="1-D model spectra in FITS images -> two-column component "
                       "spectrum files and the base list file naming them.")
    b.add_argument("fits", nargs="+", metavar="FITS")
    b.add_argument("--out", required=True, metavar="DIR", help="directory of the component files")
    b.add_argument("--list", required=True, metavar="BASE_LIST", help="base list file to write")
    src = b.add_mutually_exclusive_group(required=True)
    src.add_argument("--ages", type=float, nargs="+", metavar="AGE", help="age of each model, yr")
    src.add_argument("--table", metavar="T", help="table: file age Z [name Mstars YAV a/Fe] per line")
    src.add_argument("--miles", action="store_true", help="ages and [M/H] from MILES file names")
    b.add_argument("--z", type=float, nargs="+", metavar="Z",
                   help="metallicity of each model (or one for all), with --ages")
    b.add_argument("--zsun", type=float, default=0.019, help="Z of [M/H] = 0 for --miles "
                   "(default 0.019)")
    b.add_argument("--mstars", type=float, default=1.0, help="Mstars of every component not "
                   "given in a table (default 1.0)")
    ax = b.add_mutually_exclusive_group()
    ax.add_argument("--log10", dest="axis", action="store_const", const="log10",
                    help="the axis is log10 of the wavelength")
    ax.add_argument("--ln", dest="axis", action="store_const", const="ln",
                    help="the axis is the natural log of the wavelength")
    b.add_argument("--fwhm-in", type=float, metavar="F", help="resolution FWHM of the models")
    b.add_argument("--fwhm-out", type=float, metavar="G", help="resolution FWHM of the data")
    b.add_argument("--kms", action="store_true", help="FWHM in km/s instead of A")

    from . import cube
    cube.add_parser(sub)

    a = p.parse_args(argv)
    if a.command == "sdss":
        if a.check_mask is None and (not a.fits or a.out is None):
            p.error("give FITS files and --out DIR (or --check-mask MASK_FILE)")
        if a.extra_lines and a.mask_lines is None:
            p.error("--extra-lines goes with --mask-lines")
        if a.grid and not a.base:
            p.error("--grid needs --base")
        if a.mask and a.mask_lines is not None:
            p.error("--mask and --mask-lines both name the mask file: give one")
        for opt in ("config", "base", "mask"):
            f = getattr(a, opt)
            if a.grid and f and not os.path.isfile(f):
                p.error("--%s %s: no such file" % (opt, f))
        if a.dl <= 0:
            p.error("--dl must be positive")
        if not 1 <= len(a.law) <= 3 or " " in a.law:
            p.error("--law %r: an extinction law's name has one to three characters" % a.law)
        if a.mask_lines is not None and a.mask_lines <= 0:
            p.error("--mask-lines must be positive")
    elif a.command == "cube":
        cube.check_args(p, a)
    else:
        if a.ages is not None and a.z is None:
            p.error("--ages needs --z")
        if a.ages is None and a.z is not None:
            p.error("--z goes with --ages (a table or MILES names give Z themselves)")
        if (a.fwhm_in is None) != (a.fwhm_out is None):
            p.error("--fwhm-in and --fwhm-out go together")
        if a.fwhm_in is not None and (a.fwhm_in < 0 or a.fwhm_out < a.fwhm_in):
            p.error("--fwhm-out %s is below --fwhm-in %s: a convolution cannot sharpen the "
                    "models" % (a.fwhm_out, a.fwhm_in))
    return a


def check_masks(paths, air):
    """--check-mask: the windows of each mask file that cover an absorption
    feature, one warning line each, and a line of counts per file on standard
    output. Exit status 1 when a file cannot be read."""
    status = 0
    for path in paths:
        try:
            windows = lines.read_mask_file(path)
        except (OSError, ValueError) as e:
            report(path, e.strerror if isinstance(e, OSError) and e.strerror else e)
            status = 1
            continue
        n = warn_absorption(windows, air, "%s: window" % path)
        print("%s: %s: %d windows, %d on strong absorption features" % (PROG, path, len(windows), n))
    return status
def planned_files(args):
    """The files a command reads and those it writes, (name, what writes it)."""
    if args.command == "base":
        inputs = list(args.fits) + ([args.table] if args.table else [])
        outputs = [(os.path.join(args.out, stem_of(f) + ".txt"), "the component file of " + f)
                   for f in args.fits] + [(args.list, "--list")]
        return inputs, outputs
    cubes = [args.fits] if args.command == "cube" else []
    inputs = (cubes or list(args.fits)) + [f for f in (args.config, args.base, args.mask) if f]
    outputs, stems = [], set()
    for f in cubes:
        outputs += [(os.path.join(args.out, "bins.fits"), "the bins of " + f),
                    (os.path.join(args.out, "cube.json"), "the provenance of " + f)]
    for f in [] if cubes else args.fits:
        if stem_of(f) not in stems:     # a second file of one name is refused on its own
            stems.add(stem_of(f))
            outputs += [(os.path.join(args.out, stem_of(f) + ext), "the %s of %s" % (what, f))
                        for ext, what in ((".txt", "spectrum"), (".json", "provenance"))]
    if args.mask_lines is not None:
        outputs.append((os.path.join(args.out, "mask_emission_lines.txt"), "--mask-lines"))
    elif args.grid and not args.mask:
        outputs.append((os.path.join(args.out, "mask_none.txt"), "the empty mask file"))
    if args.grid:
        outputs.append((args.grid, "--grid"))
    return inputs, outputs


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    inputs, outputs = planned_files(args)
    try:
        check_outputs(inputs, outputs)
    except Refusal as e:
        sys.stderr.write("%s: %s\n" % (PROG, e))
        return 2
    remove_stale_temporaries([path for path, _ in outputs])
    if args.command == "cube":
        from . import cube
        try:
            return cube.run(args)
        except PrepError as e:
            report(args.fits, e)
            return 1
    try:
        if args.command == "base":
            failed, done = base_convert(args.fits, args)
            print("%s: %d components in %s, base list %s%s" % (
                PROG, done, args.out, args.list, "; %d failed" % failed if failed else ""))
            return 1 if failed else 0
        if args.check_mask is not None:
            return check_masks(args.check_mask, args.air)
        if args.grid:
            base_dir, cover = grid_base(args)
        os.makedirs(args.out, exist_ok=True)
        spectra, failed, names = [], 0, {}
        for path in args.fits:
            try:
                stem = stem_of(path)
                if stem in names:
                    raise PrepError("writes the same file as %s" % names[stem])
                names[stem] = path
                spectra.append(sdss_convert(path, args.out, args.z, args.air, args.ebv, args.lrange))
            except PrepError as e:
                failed += 1
                report(path, e)
        print("%s: %d spectra written in %s%s" % (PROG, len(spectra), args.out,
                                                  "; %d failed" % failed if failed else ""))
        mask = args.mask
        if args.mask_lines is not None:
            mask = os.path.join(args.out, "mask_emission_lines.txt")
            windows = write_line_mask(mask, args.mask_lines, args.air, args.extra_lines)
            warn_absorption(windows, args.air, "mask window")
        elif mask is not None and args.grid:
            try:
                warn_absorption(lines.read_mask_file(mask), args.air, "%s: window" % mask)
            except ValueError as e:
                sys.stderr.write("%s: warning: %s\n" % (PROG, e))
        if args.grid and spectra:
            if mask is None:
                mask = os.path.join(args.out, "mask_none.txt")
                write_file(mask, "0      [N_masks]\n")
            if args.config is None:
                # The shipped careful configuration, as korvandel.fit's default.
                from .fit import careful_config
                grid_dir = os.path.dirname(os.path.abspath(args.grid))
                os.makedirs(grid_dir, exist_ok=True)
                args.config = os.path.join(grid_dir, "config_careful.txt")
                careful_config().write(args.config)
            l_ini, l_fin = write_grid(args, spectra, mask, base_dir, cover)
            grid_dir = os.path.dirname(args.grid) or "."
            print("%s: grid file %s: %d runs, fitting %s to %s A at %s A; run it from its "
                  "directory: cd %s && korvandel < %s" % (
                      PROG, args.grid, len(spectra), f32_text(l_ini), f32_text(l_fin),
                      f32_text(args.dl), grid_dir, os.path.basename(args.grid)))
        return 1 if failed else 0
    except PrepError as e:
        sys.stderr.write("%s: %s\n" % (PROG, e))
        return 1
    except OSError as e:
        sys.stderr.write("%s: %s\n" % (PROG, e))
        return 1


if __name__ == "__main__":
    sys.exit(main())
