"""Running the program on a grid file.

    results = korvandel.run(grid, workdir="galaxies/")
    results[0]["v0_min"]          # one entry per run record
    results.stdout                # what the program wrote

The grid is fed on standard input, in `workdir`: the program opens the
configuration and base list files by their names and the directories of the
grid relative to it.
"""

import os
import subprocess

from . import _program
from .grid import Grid
from .outputs import is_chain_file, read_chains, read_results

__all__ = ["KorvandelError", "RunOutput", "find_program", "run"]

class KorvandelError(RuntimeError):
    """A run that the program stopped (or that ended without its output).

    .status    the exit status of the program
    .messages  the lines of standard output (and standard error) that say why
    .stdout, .stderr  everything the program wrote
    """

    def __init__(self, status, messages, stdout="", stderr="", what="korvandel stopped"):
        self.status = status
        self.messages = list(messages)
        self.stdout = stdout
        self.stderr = stderr
        text = "; ".join(m.strip() for m in self.messages) or "(no message)"
        super().__init__("%s (exit status %d): %s" % (what, status, text))


class RunOutput(list):
    """The outputs of the runs of a grid, in order: a Results for a "FIT" or
    "FXK" run, a Chains for a "PDF" run, None for a run that wrote no output
    (skipped because its results file existed, or ended for a non-positive
    normalisation flux: .stdout says which). Also holds .stdout, .stderr."""

    stdout = ""
    stderr = ""


def find_program(binary=None):
    """The path of the korvandel program: `binary` when given, else the first
    of: $KORVANDEL_BIN, beside the tool that runs, beside the installed
    package, on PATH, in the source tree's build/."""
    return _program.find(binary)


def stop_messages(stdout, stderr=""):
    """The lines that say why the program stopped: the last block of its
    standard output after the progress lines (which begin with "**>", with
    four blanks or with a rule), and standard error."""
    lines = stdout.rstrip("\n").split("\n")
    block = []
    for line in reversed(lines):
        if not line.strip() or line.startswith(("**>", "    ", "*", "@", "?")):
            break
        block.append(line.rstrip())
    block.reverse()
    if not block:
        block = [s.rstrip() for s in lines if s.strip()][-1:]
    return block + [s.rstrip() for s in stderr.split("\n") if s.strip()]


def execute(grid_text, workdir, binary=None, timeout=None):
    """Runs the program on a grid (its text) in `workdir`; returns the
    completed process, or raises KorvandelError when it stopped."""
    prog = find_program(binary)
    p = subprocess.run([prog], input=grid_text, cwd=workdir, capture_output=True, text=True,
                       timeout=timeout, errors="replace")
    if p.returncode != 0:
        raise KorvandelError(p.returncode, stop_messages(p.stdout, p.stderr), p.stdout, p.stderr)
    return p


def read_output(path):
    """The output file of one run: Results, Chains, or None when the run
    left no output (skipped, or ended for a non-positive normalisation flux)."""
    if not os.path.isfile(path):
        return None
    if is_chain_file(path):
        return read_chains(path)
    try:
        return read_results(path)
    except ValueError:
        with open(path, encoding="latin-1") as fh:
            first = fh.readline()
        if first.startswith(("## ATT", "This file will be overwritten")):
            return None
        raise


def _stamp(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_mtime_ns, st.st_size, st.st_ino)


def run(grid, workdir=".", binary=None, timeout=None):
    """Runs the program on `grid` (a Grid, or the name of a grid file) in
    `workdir` and returns a RunOutput: one Results (or Chains for "PDF") per
    run record. Raises KorvandelError, with the program's message lines and
    exit status, when the program stopped."""
    workdir = os.fspath(workdir)
    if isinstance(grid, Grid):
        g = grid
        text = grid.text()
    else:
        path = os.fspath(grid)
        if not os.path.isabs(path) and not os.path.exists(path):
            path = os.path.join(workdir, path)
        g = Grid.read(path)
        with open(path, encoding="latin-1") as fh:
            text = fh.read()
    paths = [os.path.join(workdir, g.output_path(r)) for r in g.runs]
    before = {q: _stamp(q) for q in paths}
    p = execute(text, workdir, binary, timeout)
    # A file that this process did not write is not its output (a run that
    # was skipped, or that ended early, leaves an older file as it was).
    out = RunOutput(read_output(q) if _stamp(q) not in (None, before[q]) else None
                    for q in paths)
    out.stdout, out.stderr = p.stdout, p.stderr
    return out
