"""Where the tests of the Python package find it and the built programs:
the package in python/ of the source tree; the programs in KORVANDEL_BIN_DIR
(set by ctest), else build/bin."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))

BIN = os.environ.get("KORVANDEL_BIN_DIR", os.path.join(ROOT, "build", "bin"))
PROGRAM = os.path.join(BIN, "korvandel")
GENERATOR = os.path.join(BIN, "korvandel_example")
BUILT = os.path.exists(PROGRAM) and os.path.exists(GENERATOR)


def make_example(directory, tiny=True):
    """Writes the shipped example (or its small variant) into `directory`."""
    args = [GENERATOR, directory] + (["--tiny"] if tiny else [])
    subprocess.run(args, check=True, capture_output=True)
    return directory
