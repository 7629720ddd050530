"""The base list file: N_base on its first record, then one record per
component with seven values: its spectrum file (in base_dir), age (yr), Z,
name (15 characters), Mstars (present stellar mass per unit initial mass),
YAV flag (1: the component gets the extra extinction YAV) and a/Fe.

    for c in read_base_list("base_list.txt"):
        c.file, c.age, c.Z, c.name, c.Mstars, c.YAV, c.aFe
    component_range("base/" + c.file)   # its first and last wavelength
"""

import collections

from .records import WHOLE, RecordError, RecordReader

__all__ = ["BaseComponent", "BaseListError", "read_base_list", "component_range", "N_BASE_MAX"]

# The program's largest base (the built-in power law included).
N_BASE_MAX = 300

BaseComponent = collections.namedtuple("BaseComponent", "file age Z name Mstars YAV aFe")


class BaseListError(ValueError):
    """A base list file that the program cannot read; the message names it."""


def read_base_list(path):
    """The components of a base list file, as the program reads them: each
    record is one request for the seven values, so a value a record leaves
    out (an empty value, a slash) is 0, or blank for the file and "none" for
    the name. An unreadable value, an early end, or N_base below 0 or above
    300 raise BaseListError."""
    rd = RecordReader.from_file(path)
    try:
        (n,) = rd.read(["int"], what=["N_base"])
        n = n or 0
        if not 0 <= n <= N_BASE_MAX:
            raise BaseListError("base list %s: N_base = %d, where the program takes 0 to %d"
                                % (path, n, N_BASE_MAX))
        comps = []
        for _ in range(n):
            f, age, Z, name, Mstars, yav, aFe = rd.read(
                [WHOLE, "real", "real", 15, "real", "int", "real"],
                what=["file", "age", "Z", "name", "Mstars", "YAV flag", "a/Fe"])
            comps.append(BaseComponent(f or "", age or 0.0, Z or 0.0,
                                       "none" if name is None else name, Mstars or 0.0,
                                       yav or 0, aFe or 0.0))
    except RecordError as e:
        raise BaseListError("base list %s: %s" % (path, e)) from None
    return comps


def component_range(path):
    """The first and last wavelength of a component spectrum file: leading
    comment lines beginning with "#", then a wavelength and a flux per line
    (separated by blanks or a comma; an exponent may be written with D).
    Raises ValueError for a file without a point or with a line that is not
    one (OSError when it cannot be read)."""
    first = last = None
    with open(path, encoding="latin-1") as fh:
        for line in fh:
            if first is None and line.startswith("#"):
                continue
            v = line.replace(",", " ").split()
            if len(v) >= 2:
                last = float(v[0].replace("D", "E").replace("d", "e"))
                first = last if first is None else first
    if first is None:
        raise ValueError("component spectrum %s holds no point" % path)
    return first, last
