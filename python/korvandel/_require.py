"""Checks for the optional modules, with the Debian packages that hold them.

Imports nothing that may be missing, so that a tool can give a one-line
message instead of a traceback.
"""

import importlib
import sys

# Module -> Debian package of the system interpreter.
DEBIAN_PACKAGES = {"numpy": "python3-numpy", "matplotlib": "python3-matplotlib",
                   "astropy": "python3-astropy"}


class MissingDependency(ImportError):
    """A module that the interpreter cannot import; the message says how to get it."""


def require(*modules):
    """Imports the modules named, or raises MissingDependency naming the
    Debian packages to install (for the interpreter that runs now)."""
    missing = []
    for name in modules:
        try:
            importlib.import_module(name)
        except ImportError:
            missing.append(name)
    if missing:
        pkgs = " ".join(DEBIAN_PACKAGES.get(m, "python3-" + m) for m in missing)
        raise MissingDependency(
            "%s cannot import %s: install the Debian package%s %s (apt-get install %s) and run "
            "the system interpreter /usr/bin/python3, or an interpreter that has %s"
            % (sys.executable or "python3", " and ".join(missing), "s" if len(missing) > 1 else "",
               pkgs, pkgs, "them" if len(missing) > 1 else "it"))
