"""The catalogue's `quality` column: one bit per reason to distrust a fit.

    BITS                       [(bit, name, meaning)], the documented bits
    Thresholds(...)            the limits of the bits (defaults below)
    measures(results)          what a results file tells of its own fit
    assign(rows, thresholds)   sets row["quality"] on catalogue rows

quality = sum of 2^bit over the bits set; 0 is a fit with no known fault. The
bits of one fit come from its results file alone (and, for the box edges,
the limits of its configuration file); bits 10 and 11 compare the fit with
the other fits of the same catalogue.
"""

import math
import os

from .config import Config, ConfigError
from .outputs import unusable_reason
from .records import RecordError

__all__ = ["BITS", "Thresholds", "measures", "assign", "bit_names", "unusable_reason"]

BITS = [
    (0, "unusable", "the fit is unusable: no point fitted (Nl_eff <= 0), chi2/Nl_eff or adev"
     " not finite, or the burn-in flag -1 (the fit ended outside its box, at the speed of"
     " light, without a finite chi2 or without light)"),
    (1, "AV_edge", "AV within EDGE (default 1 %) of the width of its box from AV_low or AV_upp"),
    (2, "YAV_edge", "YAV within EDGE of YAV_low or YAV_upp (only with components that carry it)"),
    (3, "v0_edge", "v0 within EDGE of v0_low or v0_upp"),
    (4, "vd_edge", "vd within EDGE of vd_low or vd_upp"),
    (5, "clipped", "more than CLIP (default 5 %) of the usable points clipped"
     " (Ntot_cliped / NOl_eff)"),
    (6, "clip_bug", "i_CLIP_BUG_FLAG: the clipping went wrong"),
    (7, "rc_crash", "i_RC_CRASH_FLAG: the fast chi2 series failed"),
    (8, "burn_in", "the final burn-in did not converge (burn-in flag 0)"),
    (9, "low_sn", "S/N in the S/N window (SN_SNwindow) below MIN_SN (default 5)"),
    (10, "high_chi2", "chi2/Nl_eff above CHI2 (default 3) times the median of the catalogue's"
     " usable fits"),
    (11, "wide_errors", "the realisations' spread (_err) of v0, vd, AV, logt_L, logt_M, logZ_L"
     " or logZ_M above SPREAD (default 3) times its median over the catalogue"),
]

# The spreads that bit 11 looks at.
SPREAD_NAMES = ("v0", "vd", "AV", "logt_L", "logt_M", "logZ_L", "logZ_M")
# Box limits of the configuration file, per parameter.
BOX = {"AV": ("AV_low", "AV_upp"), "YAV": ("YAV_low", "YAV_upp"),
       "v0": ("v0_low", "v0_upp"), "vd": ("vd_low", "vd_upp")}


class Thresholds:
    def __init__(self, edge=0.01, clip=0.05, min_sn=5.0, chi2=3.0, spread=3.0):
        self.edge, self.clip, self.min_sn, self.chi2, self.spread = edge, clip, min_sn, chi2, spread


def bit_names(q):
    """The names of the bits set in a quality value."""
    return [name for bit, name, _ in BITS if q >= 0 and (q >> bit) & 1]


def _finite(v):
    return isinstance(v, (int, float)) and math.isfinite(v)


def measures(results):
    """The values of a results file that the bits need, {name: value}."""
    v = results.values
    m = {k: v.get(k) for k in ("AV_min", "YAV_min", "v0_min", "vd_min", "N_YAV_components",
                               "Ntot_cliped", "NOl_eff", "i_CLIP_BUG_FLAG", "i_RC_CRASH_FLAG",
                               "IsBurnInOver", "SN_SNwindow", "chi2/Nl_eff")}
    m["unusable"] = unusable_reason(results)
    if not m["unusable"] and m["IsBurnInOver"] == -1:
        m["unusable"] = "the burn-in flag is -1: the program found the fit unusable"
    return m


_box_cache = {}


def box_of(config_path):
    """The box limits of a configuration file, {name: value}; None when it
    cannot be read."""
    if config_path not in _box_cache:
        try:
            names = [n for pair in BOX.values() for n in pair]
            _box_cache[config_path] = Config.read_values(config_path, names)
        except (OSError, ConfigError, RecordError, ValueError, KeyError):
            _box_cache[config_path] = None
    return _box_cache[config_path]


def file_bits(m, box, th):
    """Bits 0-9 of one fit from its measures and configuration box."""
    q = 0
    if m.get("unusable"):
        q |= 1 << 0
    if box:
        for bit, name, key in ((1, "AV", "AV_min"), (2, "YAV", "YAV_min"), (3, "v0", "v0_min"),
                               (4, "vd", "vd_min")):
            if name == "YAV" and not (_finite(m.get("N_YAV_components"))
                                      and m["N_YAV_components"] > 0):
                continue
            lo, hi = (box[k] for k in BOX[name])
            x = m.get(key)
            if _finite(x) and hi > lo and min(x - lo, hi - x) <= th.edge * (hi - lo):
                q |= 1 << bit
    clip, n = m.get("Ntot_cliped"), m.get("NOl_eff")
    if _finite(clip) and _finite(n) and n > 0 and clip > th.clip * n:
        q |= 1 << 5
    if m.get("i_CLIP_BUG_FLAG") == 1:
        q |= 1 << 6
    if m.get("i_RC_CRASH_FLAG") == 1:
        q |= 1 << 7
    if m.get("IsBurnInOver") == 0:
        q |= 1 << 8
    sn = m.get("SN_SNwindow")
    if _finite(sn) and sn < th.min_sn:
        q |= 1 << 9
    return q


def _median(values):
    v = sorted(x for x in values if _finite(x))
    if not v:
        return math.nan
    h = len(v) // 2
    return v[h] if len(v) % 2 else 0.5 * (v[h - 1] + v[h])


def assign(rows, th=None):
    """Sets row["quality"] on the rows that come from a results file (those
    holding "_quality", the measures of results_row); the configuration is
    row["arq_config"], relative to row["_cwd"] when given."""
    th = th or Thresholds()
    fitted = [r for r in rows if "_quality" in r]
    for r in fitted:
        cfg = r.get("arq_config") or ""
        path = cfg if os.path.isabs(cfg) else os.path.join(r.get("_cwd", ""), cfg)
        r["quality"] = file_bits(r["_quality"], box_of(path) if cfg else None, th)
    usable = [r for r in fitted if not r["quality"] & 1]
    chi2_med = _median(r.get("chi2_Nl_eff") for r in usable)
    spread_med = {n: _median(r.get(n + "_err") for r in usable) for n in SPREAD_NAMES}
    for r in fitted:
        c = r.get("chi2_Nl_eff")
        if _finite(c) and _finite(chi2_med) and c > th.chi2 * chi2_med:
            r["quality"] |= 1 << 10
        for n in SPREAD_NAMES:
            e, med = r.get(n + "_err"), spread_med[n]
            if _finite(e) and _finite(med) and med > 0 and e > th.spread * med:
                r["quality"] |= 1 << 11
                break
