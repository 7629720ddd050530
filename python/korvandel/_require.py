"""Checks for the optional modules, with the two ways to get them: the
running interpreter's pip, or Debian's interpreter and its packages.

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
        raise MissingDependency(missing_message(missing))


def missing_message(missing, executable=None):
    """The message for modules the interpreter cannot import: the interpreter
    by its path, and the two ways out, that interpreter's pip or Debian's
    python3 with its packages."""
    exe = executable or sys.executable or "python3"
    pkgs = " ".join(DEBIAN_PACKAGES.get(m, "python3-" + m) for m in missing)
    them = "them" if len(missing) > 1 else "it"
    return ("%s cannot import %s: install %s for that interpreter (%s -m pip install %s), or run "
            "Debian's /usr/bin/python3 with the package%s %s (apt-get install %s)"
            % (exe, " and ".join(missing), them, exe, " ".join(missing),
               "s" if len(missing) > 1 else "", pkgs, pkgs))
