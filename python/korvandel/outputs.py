"""Readers of the files that Korvandel writes.

    read_results(path) -> Results   the results file of a "FIT" or "FXK" run
    read_chains(path)  -> Chains    the chain-sample file of a "PDF" run
    output_kind(path)  -> str       which of the program's files it is: "results",
                                    "chains", "placeholder", "aborted" or None
    read_aborted(path) -> dict      the file of an aborted run: {"arq_obs": ...}
    unusable_reason(results) -> str or None
                                    why the fit of a results file is not usable
                                    (it fitted no point, or its figures are not
                                    finite), None for a usable fit

Both files are fixed-column text. A value too wide for its field is written as
asterisks; such a field reads as NaN (integers included, so integer columns
come back as floats where that can happen).

Results
    .values       every labelled value of the file, under a key named for its
                  label: "arq_obs", "N_base", "q_norm", "l_ini", "dl_cushion",
                  "fobs_norm", "SN_SNwindow", "idum_orig", "Nl_eff",
                  "Ntot_cliped", "clip_method", "i_CLIP_BUG_FLAG",
                  "i_RC_CRASH_FLAG", "IsBurnInOver", "n_censored_weights",
                  "wei_limit", "idt_all", "chi2/Nl_eff", "adev", "sum-of-x",
                  "Flux_tot", "Mcor_tot", "v0_min", "vd_min", "AV_min",
                  "YAV_min", "v0_before_EX0s", "vd_before_EX0s", "Nl_obs", ...
                  (results[key] is results.values[key]); the names of the
                  files and the text options ("arq_obs", "red_law_option",
                  "clip_method", ...) stay texts even when they read as numbers
    .value_lines  the line of the file (from 1) each key of .values was read from
    .components   the component table as columns (numpy arrays; names as a
                  list): "j", "x_j", "Mini_j", "Mcor_j" (percent), "age_j"
                  (yr), "Z_j", "(L/M)_j", "YAV?", "Mstars", "component_j",
                  "a/Fe", "SSP_chi2r", "SSP_adev", "SSP_AV", "SSP_x"
    .chains       the chain statistics: "x" and "m" (N_base x (N_chains + 2)
                  arrays of the light and mass fractions in percent), "AV",
                  "chi2", "Mass" (N_chains + 2 values); column 0 is the best
                  model, column 1 the mean of the chains, column 1 + c chain c
    .spectrum     the best model point by point: "l_obs", "f_obs", "f_syn",
                  "wei" (weight; 0 masked or outside the range, -1 clipped,
                  -2 flagged)

Chains
    .header       "arq_obs", "arq_base", "arq_config", "red_law", "N_base",
                  "N_chains", "N_sim", "N_FreezeIn", "Nmax_steps"
    .columns      "i_chain", "at_flux", "am_flux", "at_mass", "am_mass", "AV",
                  "log_Mass", "log_Chi2" (numpy arrays, one value per step)

`python3 -m korvandel FILE...` prints a short summary of each file named.

Without numpy, read_results still reads a results file, with lists of floats
in place of the arrays (the batch driver, which runs on the standard library
alone, reads its synthetic spectrum so); the rest of the module needs numpy.
"""

import math
import re

try:
    import numpy as np
except ImportError:     # the batch driver reads results files on nodes without numpy
    np = None

__all__ = ["Results", "Chains", "read_results", "read_chains", "number", "is_chain_file",
           "output_kind", "read_aborted", "unusable_reason", "PLACEHOLDER", "CHAIN_COLUMNS",
           "Z_SUN"]

# Solar metallicity of the base, for [M/H] = log10(Z / Z_sun): 0.019 for
# MILES-like bases (Girardi et al. 2000 isochrones); the program's
# chain-sample file itself writes log10(Z / 0.02).
Z_SUN = 0.019
Z_REF_CHAINS = 0.02

# The single line of a results file reserved by a run that has not ended.
PLACEHOLDER = "This file will be overwritten in a few minutes..."

_STARS = re.compile(r"\*+")
_INT = re.compile(r"[+-]?\d+$")

# Labels whose name is not the label's first words.
_LABEL_KEYS = {
    "S/N in S/N window": ["SN_SNwindow"],
    "S/N in norm. window": ["SN_normwindow"],
    "S/N_err in S/N window": ["SNerr_SNwindow"],
    "S/N_err in norm. window": ["SNerr_normwindow"],
    "Clip-Bug, RC-Crash & Burn-In warning-flags, n_censored_weights, "
    "wei_nsig_threshold & wei_limit": [
        "i_CLIP_BUG_FLAG", "i_RC_CRASH_FLAG", "IsBurnInOver",
        "n_censored_weights", "wei_nsig_threshold", "wei_limit"],
    "v0_min (km/s) before EX0s...": ["v0_before_EX0s"],
    "vd_min (km/s) before EX0s...": ["vd_before_EX0s"],
}

# Labelled values that are texts: file names and text options, kept as
# written even when they read as a number (a spectrum named "2024").
_TEXT_KEYS = {"arq_obs", "arq_base", "arq_masks", "arq_config", "red_law_option",
              "clip_method"}

# The component table: (key, start column, width), from the line layout
# I3, 2X F10.4, 3X E12.4, 2X E12.4, 4X E12.6, 2X F7.5, 2X E9.3, 3X I2,
# 3X F6.4, 3X A15, 4X F9.4, 4X E11.4, 3X F8.4, 2X F7.4, 2X F9.4.
_COMPONENT_FIELDS = []
_col = 0
for _key, _skip, _width in [
        ("j", 0, 3), ("x_j", 2, 10), ("Mini_j", 3, 12), ("Mcor_j", 2, 12),
        ("age_j", 4, 12), ("Z_j", 2, 7), ("(L/M)_j", 2, 9), ("YAV?", 3, 2),
        ("Mstars", 3, 6), ("component_j", 3, 15), ("a/Fe", 4, 9),
        ("SSP_chi2r", 4, 11), ("SSP_adev", 3, 8), ("SSP_AV", 2, 7),
        ("SSP_x", 2, 9)]:
    _col += _skip
    _COMPONENT_FIELDS.append((_key, _col, _width))
    _col += _width
del _col, _key, _skip, _width

# The synthetic spectrum: F8.2, 1X F10.5, 1X F9.5, 1X F8.3.
_SPECTRUM_FIELDS = [("l_obs", 0, 8), ("f_obs", 9, 10), ("f_syn", 20, 9), ("wei", 30, 8)]

# A step line of the chain-sample file: I2, then 7 x (1X F8.4).
CHAIN_COLUMNS = ["i_chain", "at_flux", "am_flux", "at_mass", "am_mass", "AV",
                 "log_Mass", "log_Chi2"]


def _array(values):
    """A float array of the values (nested lists of floats without numpy)."""
    if np is not None:
        return np.array(values, dtype=float)
    return [[math.nan if v is None else float(v) for v in row] if isinstance(row, list)
            else (math.nan if row is None else float(row)) for row in values]


def number(text):
    """A field's value: int, float, NaN for asterisks; None for an empty field."""
    t = text.strip()
    if not t:
        return None
    if set(t) == {"*"}:
        return math.nan
    if _INT.match(t):
        return int(t)
    return float(t.replace("D", "E").replace("d", "e"))


def _value(text):
    """A labelled value: a number when it reads as one, else the text."""
    try:
        v = number(text)
    except ValueError:
        return text.strip()
    return "" if v is None else v


def _label_keys(label):
    """The keys that a label in square brackets names, in order."""
    if label in _LABEL_KEYS:
        return _LABEL_KEYS[label]
    keys = []
    for part in re.split(r",\s*|\s+&\s+", label):
        part = re.sub(r"\([^)]*\)", " ", part)     # units and remarks
        part = re.split(r"\s+[-=]\s+", part)[0]    # "l_norm - for base", "q_norm = ..."
        part = part.strip()
        if part:
            keys.append(part)
    return keys or [label.strip()]


def _numbers(text):
    """All the numbers of a run of fixed-column fields separated by blanks."""
    tokens = _STARS.sub(" nan ", text).split()
    return [float(t) for t in tokens]


class Results:
    """A results file: .values, .components, .chains, .spectrum (see the module)."""

    def __init__(self, values, components, chains, spectrum, path=None, value_lines=None):
        self.values = values
        self.value_lines = value_lines if value_lines is not None else {}
        self.components = components
        self.chains = chains
        self.spectrum = spectrum
        self.path = path

    def __getitem__(self, key):
        return self.values[key]

    def __contains__(self, key):
        return key in self.values

    @property
    def N_base(self):
        return int(self.values["N_base"])

    @property
    def N_chains(self):
        return int(self.values["N_chains"])

    def light_fractions(self):
        """x_j / sum(x_j): the light fractions normalised to 1."""
        x = np.asarray(self.components["x_j"], dtype=float)
        s = np.nansum(x)
        return x / s if s > 0 else x

    def mass_fractions(self):
        """Mcor_j / 100: the fractions of the present stellar mass."""
        return np.asarray(self.components["Mcor_j"], dtype=float) / 100.0

    def _weights(self, weights):
        if weights not in ("light", "mass"):
            raise ValueError("weights must be 'light' or 'mass', not %r" % (weights,))
        w = self.light_fractions() if weights == "light" else self.mass_fractions()
        age = np.asarray(self.components["age_j"], dtype=float)
        # Components without an age (a built-in power law) take no part.
        ok = (age > 0) & np.isfinite(w)
        return w, ok

    def mean_log_age(self, weights="light"):
        """Light- (or mass-) weighted mean of log10(age_j / yr)."""
        w, ok = self._weights(weights)
        age = np.asarray(self.components["age_j"], dtype=float)
        s = np.sum(w[ok])
        return float(np.sum(w[ok] * np.log10(age[ok])) / s) if s > 0 else math.nan

    def mean_MH(self, weights="light", z_sun=Z_SUN):
        """[M/H] of the light- (or mass-) weighted mean metallicity:
        log10(sum_j w_j Z_j / sum_j w_j / z_sun), the convention of the
        chain-sample file's means (there with z_sun = 0.02)."""
        w, ok = self._weights(weights)
        Z = np.asarray(self.components["Z_j"], dtype=float)
        s = np.sum(w[ok])
        mean_z = np.sum(w[ok] * Z[ok]) / s if s > 0 else 0.0
        return float(np.log10(mean_z / z_sun)) if mean_z > 0 else math.nan


class Chains:
    """A chain-sample file: .header and .columns (see the module)."""

    def __init__(self, header, columns, path=None):
        self.header = header
        self.columns = columns
        self.path = path

    def __getitem__(self, key):
        return self.columns[key]

    def __len__(self):
        return len(self.columns["i_chain"])


def _not_a_results_file(path, lines):
    first = lines[0].strip() if lines else ""
    if first.startswith("This file will be overwritten"):
        why = "it holds only the placeholder line of a run that has not finished (or died)"
    elif first.startswith("## ATT: fobs_norm"):
        why = "the run was aborted: its normalisation flux is not positive"
    elif len(lines) > 1 and "SAMPLE-PDF" in lines[1]:
        why = "it is a chain-sample file: use read_chains"
    else:
        why = "it does not start like one"
    return ValueError("%s is not a results file: %s" % (path, why))


def _read(path, parse, kind):
    """parse(path, text) of a file; any fault of its layout is a ValueError
    that names the file."""
    with open(path, encoding="latin-1") as fh:
        text = fh.read()
    try:
        return parse(path, text)
    except (IndexError, KeyError, TypeError) as e:
        raise ValueError("%s is not a complete %s file (%s: %s)"
                         % (path, kind, type(e).__name__, e)) from None
    except ValueError as e:
        if str(e).startswith(str(path)):
            raise
        raise ValueError("%s: %s" % (path, e)) from None


def read_results(path):
    """Reads a results file into a Results object. A file that is not a
    complete results file raises ValueError saying why."""
    return _read(path, _parse_results, "results")


def _parse_results(path, text):
    lines = text.split("\n")
    if len(lines) < 3 or not lines[1].startswith("## OUTPUT of"):
        raise _not_a_results_file(path, lines)
    values = {}
    value_lines = {}
    n = len(lines)
    i = 0

    def store(key, text):
        values[key] = text.strip() if key in _TEXT_KEYS else _value(text)
        value_lines[key] = i + 1

    def labelled(line):
        """Stores the values of a line 'value(s) [label] ...'; False if it has none.
        The label is the line's last bracket: a file name before it may hold one."""
        b = line.rfind("[")
        e = line.find("]", b + 1)
        if b < 0 or e < 0 or line.lstrip().startswith("#"):
            return False
        label = line[b + 1:e].strip()
        keys = _label_keys(label)
        head = line[:b]
        if len(keys) == 1:
            store(keys[0], head)
        else:
            tokens = _STARS.sub("*", head).split()
            for k, tok in zip(keys, tokens):
                store(k, tok)
        # "[dl    (A)]     (OBS: dl_cushion =    30.00 A)"
        m = re.search(r"(\w+)\s*=\s*(\S+)\s+A\)", line[e + 1:])
        if m:
            store(m.group(1), m.group(2))
        return True

    # Header and best model, up to the component table.
    while i < n and not lines[i].startswith("# j     x_j(%)"):
        labelled(lines[i])
        i += 1
    if i == n:
        raise ValueError("%s: no component table (is the file complete?)" % path)
    i += 1
    N_base = int(values["N_base"])
    N_chains = int(values["N_chains"])
    comp = {key: [] for key, _, _ in _COMPONENT_FIELDS}
    for _ in range(N_base):
        line = lines[i].ljust(_COMPONENT_FIELDS[-1][1] + _COMPONENT_FIELDS[-1][2])
        for key, start, width in _COMPONENT_FIELDS:
            field = line[start:start + width]
            comp[key].append(field.strip() if key == "component_j" else number(field))
        i += 1
    components = {k: (v if k == "component_j" else _array(v))
                  for k, v in comp.items()}

    # Chain statistics: rows of N_chains + 2 values, continued over lines.
    def find(prefix):
        nonlocal i
        while i < n and not lines[i].startswith(prefix):
            i += 1
        if i == n:
            raise ValueError("%s: no line starting %r" % (path, prefix))
        i += 1

    def rows(count, per_row, first_token):
        """count rows of per_row values; each row opens with first_token(line)."""
        nonlocal i
        out = []
        for _ in range(count):
            vals = []
            line = lines[i]
            rest = first_token(line)
            vals.extend(_numbers(rest))
            i += 1
            while len(vals) < per_row and i < n and lines[i].strip():
                vals.extend(_numbers(lines[i]))
                i += 1
            if len(vals) != per_row:
                raise ValueError("%s: line %d: %d values where %d were expected"
                                 % (path, i, len(vals), per_row))
            out.append(vals)
        return _array(out)

    per_row = N_chains + 2
    chains = {}
    find("# j      x_j:")
    chains["x"] = rows(N_base, per_row, lambda s: s[3:])
    find("# j      m_j:")
    chains["m"] = rows(N_base, per_row, lambda s: s[3:])
    find("# AV, chi2 & Mass")
    for key in ("AV", "chi2", "Mass"):
        chains[key] = rows(1, per_row, lambda s: s[5:])[0]
    # The kinematics before the reduced-base refit, then the spectrum.
    while i < n and not lines[i].startswith("## Synthetic spectrum"):
        labelled(lines[i])
        i += 1
    if i == n:
        raise ValueError("%s: no synthetic spectrum (is the file complete?)" % path)
    i += 1
    labelled(lines[i])
    i += 1
    count = values.get("Nl_obs")
    block = [s for s in lines[i:] if s.strip()]
    if isinstance(count, int) and len(block) != count:
        raise ValueError("%s: %d spectrum lines where %d were announced"
                         % (path, len(block), count))
    spectrum = {key: _array([math.nan] * len(block)) for key, _, _ in _SPECTRUM_FIELDS}
    for k, line in enumerate(block):
        for key, start, width in _SPECTRUM_FIELDS:
            v = number(line[start:start + width])
            spectrum[key][k] = math.nan if v is None else v
    return Results(values, components, chains, spectrum, path, value_lines)


def output_kind(path):
    """Which of the program's output files `path` is, by its first lines:
    "results" (a results file), "chains" (a chain-sample file),
    "placeholder" (only the line that reserves the results file of a run
    that has not ended, or died), "aborted" (the file of a run whose
    normalisation flux is not positive) or None (another file). Only the
    file's start is read: a chain-sample file can hold hundreds of MB."""
    with open(path, "rb") as fh:
        head = fh.read(1 << 16)
        longer = fh.read(1) != b""
    lines = head.decode("latin-1").splitlines()
    if len(lines) >= 2 and lines[1].startswith("## OUTPUT of") and "SAMPLE-PDF" not in lines[1]:
        return "results"
    if len(lines) >= 2 and "SAMPLE-PDF" in lines[1]:
        return "chains"
    if len(lines) == 1 and not longer and lines[0].rstrip() == PLACEHOLDER:
        return "placeholder"
    if lines and lines[0].startswith("## ATT: fobs_norm"):
        return "aborted"
    return None


def read_aborted(path):
    """The file of an aborted run (output_kind "aborted"): {"arq_obs": the
    spectrum named on its second line ("" when it has none)}."""
    with open(path, "rb") as fh:
        lines = fh.read().decode("latin-1").splitlines()
    if not (lines and lines[0].startswith("## ATT: fobs_norm")):
        raise ValueError("%s is not the file of an aborted run" % path)
    return {"arq_obs": lines[1][len("## arq_obs = "):].strip() if len(lines) > 1 else ""}


# Warning flags of a results file with the value that says the fit is not
# usable: the program writes the burn-in flag -1 (not 0 or 1) when the fit
# ended outside its parameter box or started from kinematics beyond the
# speed of light. The clip-bug and fast-chi2 flags, and the burn-in flag 0,
# do not: a fit with them set still fitted its points.
UNUSABLE_FLAGS = (("IsBurnInOver", -1),)


def unusable_reason(results):
    """A short reason when the fit of a results file (a Results) is not
    usable, else None: no point fitted (Nl_eff <= 0), chi2/Nl_eff, the
    chi2 of the best model or adev not finite (a field of asterisks reads
    as NaN), or a warning flag of the file saying so. Such a file is a
    complete results file whose numbers (v0, vd, AV: the starting values)
    mean nothing."""
    v = results.values
    n = v.get("Nl_eff")
    if not isinstance(n, (int, float)) or not n > 0:
        return "no point fitted (Nl_eff %s)" % (n if n != "" else "empty")
    for key, bad in UNUSABLE_FLAGS:
        flag = v.get(key)
        if isinstance(flag, (int, float)) and flag == bad:
            return "the results file's %s is %s" % (key, flag)
    checks = [("chi2/Nl_eff", v.get("chi2/Nl_eff")), ("adev", v.get("adev"))]
    chi2 = (results.chains or {}).get("chi2")
    if chi2 is not None and len(chi2):
        checks.append(("the best model's chi2", float(chi2[0])))
    for what, x in checks:
        if not isinstance(x, (int, float)) or not math.isfinite(x):
            return "%s is not finite (%s)" % (what, x)
    return None


def is_chain_file(path):
    """Whether `path` is a chain-sample file (by its second line)."""
    with open(path, encoding="latin-1") as fh:
        fh.readline()
        return "SAMPLE-PDF" in fh.readline()


def read_chains(path):
    """Reads a chain-sample file into a Chains object (ValueError for a file
    that is not one)."""
    return _read(path, _parse_chains, "chain-sample")


def _parse_chains(path, text):
    lines = text.split("\n")
    if len(lines) < 15 or "SAMPLE-PDF" not in lines[1]:
        raise ValueError("%s is not a chain-sample file" % path)
    header = {}
    for line in lines[4:13]:
        m = re.match(r"# (\w+)\s(.*)$", line)
        if m:
            key, rest = m.group(1), m.group(2)
            header[key] = _value(rest) if key.startswith("N") else rest.strip()
    body = "\n".join(lines[15:])
    # Every field is preceded by a blank (or starts the line), so the values
    # split on blanks; asterisks (a value too wide for its field) become NaN.
    tokens = _STARS.sub(" nan ", body).split()
    ncol = len(CHAIN_COLUMNS)
    if len(tokens) % ncol == 0:
        data = np.array(tokens, dtype=float).reshape(-1, ncol)
    else:  # a damaged line: read every line by its columns
        rows = []
        for line in lines[15:]:
            if not line.strip():
                continue
            fields = [line[0:2]] + [line[3 + 9 * k:11 + 9 * k] for k in range(ncol - 1)]
            rows.append([math.nan if (v := number(f)) is None else v for f in fields])
        data = np.array(rows, dtype=float).reshape(-1, ncol)
    columns = {key: data[:, k] for k, key in enumerate(CHAIN_COLUMNS)}
    return Chains(header, columns, path)

