"""Where the korvandel program is, for the package and its tools (standard
library only: the batch driver imports it without numpy)."""

import os
import shutil
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))


def candidates():
    """The places looked at, in order: $KORVANDEL_BIN (the program, or the
    folder that holds it); beside the command that runs (a tool launcher
    installed in PREFIX/bin with the program); beside an installed package
    (PREFIX/lib/pythonX.Y/*-packages/korvandel -> PREFIX/bin); on PATH; in
    the build tree of a source checkout (python/korvandel -> build/bin)."""
    found = []
    env = os.environ.get("KORVANDEL_BIN")
    if env:
        found.append(os.path.join(env, "korvandel") if os.path.isdir(env) else env)
    if sys.argv and sys.argv[0]:
        launcher = os.path.realpath(sys.argv[0])
        if os.path.basename(launcher).startswith("korvandel-"):
            found.append(os.path.join(os.path.dirname(launcher), "korvandel"))
    if os.path.basename(os.path.dirname(_HERE)) in ("dist-packages", "site-packages"):
        prefix = os.path.normpath(os.path.join(_HERE, os.pardir, os.pardir, os.pardir, os.pardir))
        found.append(os.path.join(prefix, "bin", "korvandel"))
    on_path = shutil.which("korvandel")
    if on_path:
        found.append(on_path)
    found.append(os.path.normpath(os.path.join(_HERE, os.pardir, os.pardir, "build", "bin",
                                               "korvandel")))
    return found


def find(given=None):
    """The program's absolute path: `given` (a path, or a name on PATH) when
    given, else the first executable file of candidates(). Raises
    FileNotFoundError naming what was tried."""
    if given is not None:
        path = os.fspath(given)
        if os.sep not in path:
            path = shutil.which(path) or path
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            raise FileNotFoundError("korvandel program %s is not an executable file" % path)
        return os.path.abspath(path)
    tried = candidates()
    for path in tried:
        if os.path.isfile(path) and os.access(path, os.X_OK):
            # Absolute: the program runs in another working directory.
            return os.path.abspath(path)
    raise FileNotFoundError("cannot find the korvandel program (looked for %s); build it "
                            "(make), install it (make install), set KORVANDEL_BIN or give "
                            "its path" % ", ".join(tried))
