#!/usr/bin/env python3
"""The launcher of Korvandel's tools. A command korvandel-NAME runs
korvandel.NAME.main (korvandel-batch: korvandel.batch) with the package found
beside the launcher (the copy in a Slurm work folder), in the source tree
(tools/ -> python/), in the prefix it was installed into
(bin/ -> lib/python3.X/*-packages), else on the interpreter's own path.

tools/korvandel-* are links to this file; make install writes copies with
the interpreter the package was installed for, and the batch driver writes
one into a Slurm work folder beside its copy of the package."""

import glob
import os
import sys


def _package_dir(here):
    places = [here, os.path.join(here, os.pardir, "python")]
    places += sorted(glob.glob(os.path.join(here, os.pardir, "lib", "python3*", "*-packages")))
    for place in places:
        if os.path.isfile(os.path.join(place, "korvandel", "__init__.py")):
            return os.path.normpath(place)
    return None


def launch(argv0):
    name = os.path.basename(argv0)
    tool = name[len("korvandel-"):] if name.startswith("korvandel-") else ""
    if not tool.isidentifier():
        sys.stderr.write("%s: run this launcher as korvandel-NAME (korvandel-batch, ...)\n" % name)
        return 2
    # The launcher's own folder (this package's, through the links) is not a
    # place to import from: its modules are the package's.
    own = os.path.dirname(os.path.realpath(__file__))
    sys.path[:] = [p for p in sys.path if os.path.realpath(p or ".") != own]
    found = _package_dir(os.path.dirname(os.path.abspath(argv0)))
    if found:
        sys.path.insert(0, found)
    try:
        import importlib
        module = importlib.import_module("korvandel." + tool)
    except ImportError as e:   # a missing dependency (the message says which), or no package
        sys.stderr.write("%s: %s\n" % (name, e))
        return 2
    return _run(module)


def _run(module):
    """module.main on the command line. Output into a pipe that its reader
    closed (korvandel-catalog --columns | head) ends the tool quietly, with
    the status of a process ended by SIGPIPE, as for other commands."""
    try:
        try:
            status = module.main(sys.argv[1:])
        except SystemExit as e:     # argparse's --help and usage errors
            status = e.code
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # The interpreter flushes stdout once more at exit: into /dev/null.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 128 + 13


def _console(tool):
    """A console script of an installed package (pip: korvandel-NAME ->
    korvandel._launcher:NAME): the tool's module imported here, so that a
    missing dependency gives one line, not a traceback."""
    import importlib
    try:
        module = importlib.import_module("korvandel." + tool)
    except ImportError as e:
        sys.stderr.write("korvandel-%s: %s\n" % (tool, e))
        return 2
    return _run(module)


def batch():
    return _console("batch")


def catalog():
    return _console("catalog")


def prep():
    return _console("prep")


def plot():
    return _console("plot")


def maps():
    return _console("maps")


def report():
    return _console("report")


def text():
    """This launcher's own text, for the copies that are written elsewhere."""
    with open(os.path.realpath(__file__)) as fh:
        return fh.read()


if __name__ == "__main__":
    sys.exit(launch(sys.argv[0]))
