"""The version of Korvandel, from the one place that holds it: the file
VERSION at the project's root, which CMake reads as the project version. An
installed package carries a copy of that file beside this module (make
install) or has it in its metadata (pip install)."""

import os

_HERE = os.path.dirname(os.path.abspath(__file__))


def read_version():
    for path in (os.path.join(_HERE, "VERSION"),                     # installed
                 os.path.join(_HERE, os.pardir, os.pardir, "VERSION")):  # source tree
        try:
            with open(path) as fh:
                v = fh.readline().strip()
        except OSError:
            continue
        if v:
            return v
    try:   # installed by pip: the version its metadata records
        from importlib import metadata
        return metadata.version("korvandel")
    except Exception:
        return "unknown"


__version__ = read_version()

# The generation of the file formats that this version reads and writes: the
# tag of the results and chain-sample files ("KorvandelChains_v04").
FORMAT = "v04"
