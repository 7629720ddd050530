"""Known values of a mock spectrum ("truth" files), in one layout whatever
the file's own.

read_truth(path or dict) -> dict with the keys below; a quantity the file
does not give is None (shown as absent by the plots and tables):

    AV, v0, vd                       extinction (mag), kinematics (km/s)
    mean_log_age_light, mean_log_age_mass
                                     weighted means of log10(age / yr)
    mean_Z_light, mean_Z_mass        weighted means of Z (their log over Z_sun
                                     is the [M/H] of the means)
    Mcor_tot                         present stellar mass
    components                       list of {"name", "age_yr", "Z", "x",
                                     "mass_fraction"} (x: light fraction at
                                     l_norm, sum 1)

Two layouts are known: the example's truth.json (flat keys "AV", "v0_kms",
"mean_log_age_light", ... and components with "x") and the mock files with
components holding "light_fraction_4020" and the means under "derived".
Means missing from the file are computed from its components when they give
the fractions. Reading the dict that read_truth returns gives it back.
"""

import json
import math

__all__ = ["read_truth", "TRUTH_KEYS"]

TRUTH_KEYS = ("AV", "v0", "vd", "mean_log_age_light", "mean_log_age_mass", "mean_Z_light",
              "mean_Z_mass", "Mcor_tot")

# Our key -> the keys that files use for it, first match wins (a dotted name
# looks inside a sub-object).
_ALIASES = {
    "AV": ("AV",),
    "v0": ("v0_kms", "v0"),
    "vd": ("vd_kms", "vd"),
    "mean_log_age_light": ("mean_log_age_light", "derived.light_weighted_mean_log_age_yr"),
    "mean_log_age_mass": ("mean_log_age_mass", "derived.mass_weighted_mean_log_age_yr"),
    "mean_Z_light": ("mean_Z_light",),
    "mean_Z_mass": ("mean_Z_mass",),
    "Mcor_tot": ("Mcor_tot",),
}
_COMPONENT_ALIASES = {
    "name": ("name",),
    "age_yr": ("age_yr", "age"),
    "Z": ("Z",),
    "x": ("x", "light_fraction_4020", "light_fraction"),
    "mass_fraction": ("mass_fraction",),
}


def _number(v):
    if isinstance(v, bool):
        return None
    if isinstance(v, (int, float)) and math.isfinite(v):
        return float(v)
    return None


def _lookup(obj, keys, convert=_number):
    for key in keys:
        node = obj
        for part in key.split("."):
            node = node.get(part) if isinstance(node, dict) else None
        if node is not None:
            v = convert(node)
            if v is not None:
                return v
    return None


def _weighted_mean(comps, weight, value):
    """sum w v / sum w over the components, when every one gives both."""
    pairs = [(c[weight], value(c)) for c in comps]
    if not pairs or any(w is None or v is None for w, v in pairs):
        return None
    s = sum(w for w, _ in pairs)
    return sum(w * v for w, v in pairs) / s if s > 0 else None


def _log_age(c):
    return math.log10(c["age_yr"]) if c["age_yr"] and c["age_yr"] > 0 else None


def read_truth(source):
    """The truth of a file name or of an already loaded dict (see the module).
    Raises ValueError for a file that is not a JSON object."""
    if isinstance(source, dict):
        raw, name = source, "truth"
    elif source is None:
        return None
    else:
        name = str(source)
        with open(source) as fh:
            try:
                raw = json.load(fh)
            except ValueError as e:
                raise ValueError("%s is not a JSON file: %s" % (name, e)) from None
        if not isinstance(raw, dict):
            raise ValueError("%s is not a truth file: it holds no JSON object" % name)
    t = {k: _lookup(raw, aliases) for k, aliases in _ALIASES.items()}
    comps = []
    for c in raw.get("components") or []:
        if not isinstance(c, dict):
            continue
        comp = {k: _lookup(c, a) for k, a in _COMPONENT_ALIASES.items() if k != "name"}
        comp["name"] = _lookup(c, ("name",), lambda v: v if isinstance(v, str) else None)
        comps.append(comp)
    t["components"] = comps
    if t["mean_log_age_light"] is None:
        t["mean_log_age_light"] = _weighted_mean(comps, "x", _log_age)
    if t["mean_log_age_mass"] is None:
        t["mean_log_age_mass"] = _weighted_mean(comps, "mass_fraction", _log_age)
    if t["mean_Z_light"] is None:
        t["mean_Z_light"] = _weighted_mean(comps, "x", lambda c: c["Z"])
    if t["mean_Z_mass"] is None:
        t["mean_Z_mass"] = _weighted_mean(comps, "mass_fraction", lambda c: c["Z"])
    return t
