"""The percentiles of a chain-sample file, read in bounded memory.

    summarise_chains(path, copy_to=None, thin=1) -> ChainSummary

A sampling run writes one line per step of every chain (millions of lines,
hundreds of MB for one spectrum): chain number, then seven values in fixed
columns of width 8 with 4 decimals (at_flux, am_flux, at_mass, am_mass, AV,
log_Mass, log_Chi2). Every value is a whole number of 1e-4, so the file is
summarised by counting how often each value occurs, per column, block by
block: the 16th, 50th and 84th percentiles come out exactly as from the whole
sorted column (linear interpolation between order statistics), in memory that
grows with the number of distinct values only. Every line of the file is a
step of the sampling run, which starts once the freeze-in is over, so every
line counts. A field of asterisks (a value too wide for its field) or any
other text that is not a number is left out of its column.

copy_to, thin: a copy of the file with its header and every thin-th step
line (the first, the thin+1-th, ...), written while the file is read.

The header is read by korvandel.outputs (read_chains' own parser).
"""

import math

import numpy as np

from . import outputs

__all__ = ["summarise_chains", "ChainSummary", "CATALOG_NAMES"]

HEADER_LINES = 15
LINE = 66                               # I2 + 7 x (1X F8.4) + newline
VALUES = outputs.CHAIN_COLUMNS[1:]
# The catalogue's names of the quantities of the file.
CATALOG_NAMES = {"at_flux": "logt_L", "am_flux": "logZ_L", "at_mass": "logt_M",
                 "am_mass": "logZ_M", "AV": "AV", "log_Mass": "logMcor_tot",
                 "log_Chi2": "log_Chi2"}

_DIGIT = np.zeros(256, dtype=np.int32)
_DIGIT[48:58] = np.arange(10)
_OK = np.zeros(256, dtype=bool)
_OK[48:58] = True
_OK[[32, 45, 46]] = True                # blank, minus, point
_ALL_SET = np.frombuffer(b"\x01" * 8, dtype=np.uint64)[0]
_DENSE_MAX = 1 << 22                    # widest dense histogram of one column


class _Counts:
    """How often each code (value x 1e4) occurs: a dense histogram over the
    codes seen, or value/count arrays once the range is too wide."""

    def __init__(self):
        self.lo = None
        self.dense = None
        self.values = None
        self.counts = None

    def add(self, codes):
        if codes.size == 0:
            return
        lo, hi = int(codes.min()), int(codes.max())
        if self.values is None:
            new_lo = lo if self.lo is None else min(lo, self.lo)
            new_hi = hi if self.lo is None else max(hi, self.lo + len(self.dense) - 1)
            if new_hi - new_lo < _DENSE_MAX:
                if self.lo is None:
                    self.lo, self.dense = new_lo, np.zeros(new_hi - new_lo + 1, dtype=np.int64)
                elif new_lo < self.lo or new_hi >= self.lo + len(self.dense):
                    d = np.zeros(new_hi - new_lo + 1, dtype=np.int64)
                    d[self.lo - new_lo:self.lo - new_lo + len(self.dense)] = self.dense
                    self.lo, self.dense = new_lo, d
                self.dense += np.bincount(codes - self.lo, minlength=len(self.dense))
                return
            self.values, self.counts = self._sparse()
        v, c = np.unique(codes, return_counts=True)
        allv = np.concatenate([self.values, v])
        allc = np.concatenate([self.counts, c])
        self.values, inv = np.unique(allv, return_inverse=True)
        self.counts = np.bincount(inv, weights=allc).astype(np.int64)

    def _sparse(self):
        if self.lo is None:
            return np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64)
        nz = np.flatnonzero(self.dense)
        return nz.astype(np.int64) + self.lo, self.dense[nz]

    def percentiles(self, qs):
        v, c = (self.values, self.counts) if self.values is not None else self._sparse()
        n = int(c.sum())
        if n == 0:
            return [math.nan] * len(qs), 0
        cum = np.cumsum(c)
        out = []
        for q in qs:
            pos = q * (n - 1)
            k = int(math.floor(pos))
            a = v[np.searchsorted(cum, k, side="right")]
            b = v[np.searchsorted(cum, min(k + 1, n - 1), side="right")]
            out.append((a + (b - a) * (pos - k)) / 1e4)
        return out, n


class ChainSummary:
    """.header (as read_chains gives it), .steps (step lines read),
    .percentiles {column: (p16, p50, p84, err)}, .counts {column: values
    that were numbers}; catalog_values() in the catalogue's names."""

    def __init__(self, header, steps, percentiles, counts):
        self.header = header
        self.steps = steps
        self.percentiles = percentiles
        self.counts = counts

    def catalog_values(self):
        out = {"N_real": self.steps}
        for col, p in self.percentiles.items():
            name = CATALOG_NAMES[col]
            for suffix, v in zip(("_p16", "_p50", "_p84", "_err"), p):
                out[name + suffix] = v
        return out


def _decode(block):
    """codes (n, 7) int32 and valid (n, 7) of a block of whole lines of the
    exact layout; None when a line is not of it."""
    a = np.frombuffer(block, dtype=np.uint8)
    if a.size % LINE:
        return None
    a = a.reshape(-1, LINE)
    if not (np.all(a[:, LINE - 1] == 10) and np.all(a[:, 2:LINE - 1:9] == 32)):
        return None
    g = a[:, 2:LINE - 1].reshape(-1, 7, 9)[:, :, 1:]
    # Each field's 8 flags (or digits) as one 64-bit word: whole-field tests
    # and sums in a few passes over the block.
    valid = (_OK[g].view(np.uint64)[:, :, 0] == _ALL_SET) & (g[:, :, 3] == 46)
    neg = (g == 45).view(np.uint64)[:, :, 0] != 0
    d = _DIGIT[g]
    codes = d[:, :, 0].astype(np.int32) * 10**6
    for k, w in ((1, 10**5), (2, 10**4), (4, 10**3), (5, 10**2), (6, 10), (7, 1)):
        codes += d[:, :, k] * w
    codes = np.where(neg, -codes, codes)
    return codes, valid


def _decode_lines(block):
    """The same for lines of any layout: the values split on blanks."""
    rows, valid = [], []
    for line in block.decode("latin-1").splitlines():
        t = line.split()
        if not t:
            continue
        vals = []
        ok = []
        for tok in (t[1:8] + [""] * 7)[:7]:
            try:
                x = float(tok)
                good = math.isfinite(x)
            except ValueError:
                x, good = 0.0, False
            vals.append(int(round(x * 1e4)) if good else 0)
            ok.append(good)
        rows.append(vals)
        valid.append(ok)
    return (np.array(rows, dtype=np.int64).reshape(-1, 7),
            np.array(valid, dtype=bool).reshape(-1, 7))


def _add_block(block, counts, out, steps, thin):
    """Counts the values of a block of whole lines (and copies every thin-th
    step line, counting from the file's first); returns its step lines."""
    got = _decode(block)
    lines = None
    if got is None:
        got = _decode_lines(block)
        lines = [s for s in block.split(b"\n") if s.strip()]
    codes, valid = got
    for c, cnt in enumerate(counts):
        cnt.add(codes[valid[:, c], c])
    if out:
        first = (-steps) % thin
        if lines is None:
            out.write(np.frombuffer(block, dtype=np.uint8).reshape(-1, LINE)[first::thin].tobytes())
        else:
            out.write(b"".join(s + b"\n" for s in lines[first::thin]))
    return codes.shape[0]


def summarise_chains(path, copy_to=None, thin=1, block_bytes=LINE * (1 << 17)):
    """Reads a chain-sample file block by block (see the module)."""
    if thin < 1:
        raise ValueError("thin wants a positive step, not %r" % (thin,))
    counts = [_Counts() for _ in VALUES]
    steps = 0
    with open(path, "rb") as fh:
        head = [fh.readline() for _ in range(HEADER_LINES)]
        text = b"".join(head).decode("latin-1")
        header = outputs._parse_chains(path, text + "\n").header
        out = open(copy_to, "wb") if copy_to else None
        try:
            if out:
                out.write(b"".join(head))
            rest = b""
            while True:
                data = fh.read(block_bytes)
                if data:
                    data = rest + data
                    cut = data.rfind(b"\n") + 1
                    block, rest = data[:cut], data[cut:]
                else:
                    block, rest = rest, b""     # a last line without its newline
                    if block:
                        block += b"\n"
                if block:
                    steps += _add_block(block, counts, out, steps, thin)
                if not data:
                    break
        finally:
            if out:
                out.close()
    pcts, ns = {}, {}
    for name, cnt in zip(VALUES, counts):
        (p16, p50, p84), n = cnt.percentiles((0.16, 0.50, 0.84))
        pcts[name] = (p16, p50, p84, (p84 - p16) / 2.0)
        ns[name] = n
    return ChainSummary(header, steps, pcts, ns)
