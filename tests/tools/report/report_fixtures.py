"""A batch of 30 small runs for the report's tests: korvandel_example's tiny
example run by korvandel-batch, with one run that fails (its spectrum is
missing), one that is aborted (a negative flux where the spectrum is
normalised), and two results files edited afterwards: one to Nl_eff 0 (a
degenerate fit) and one with the clipping's warning flag raised (flagged)."""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "batch"))

import batch_fixtures as bf  # noqa: E402

ROOT = bf.ROOT
REPORT = os.path.join(bf.TOOLS, "korvandel-report")
FAILED, ABORTED, DEGENERATE, FLAGGED = 7, 13, 19, 24
N_RUNS = 30
# The tiny example's light schedule ends nearly every burn-in before it
# converges: the reports of its batches leave that bit out of the flags.
SHORT = ["--ignore-bits", "burn_in"]


def edit_line(path, number, pattern, value):
    """Replaces the first field of line `number` (1-based) of a results
    file, keeping the field's width."""
    with open(path) as fh:
        lines = fh.read().split("\n")
    m = re.match(pattern, lines[number - 1])
    assert m, (path, number, lines[number - 1])
    field = m.group(1)
    lines[number - 1] = lines[number - 1].replace(field, value.rjust(len(field)), 1)
    with open(path, "w") as fh:
        fh.write("\n".join(lines))


def make_batch(folder, jobs=4):
    """The example in `folder` and the work folder of its 30-run batch
    (returned), the runs done and the two results files edited."""
    bf.make_example(folder)
    recs = []
    for k in range(1, N_RUNS + 1):
        obs = {FAILED: "missing.txt", ABORTED: "dark.txt"}.get(k, "mock_galaxy.txt")
        recs.append(bf.record(obs, "r%02d.out" % k))
    bf.write_grid(folder, "survey.in", recs, out="out30/")
    p = bf.driver(["run", "survey.in", "--jobs", str(jobs)], folder)
    if p.returncode != 1:
        raise RuntimeError("the batch ended with %d: %s%s" % (p.returncode, p.stdout, p.stderr))
    out = os.path.join(folder, "out30")
    edit_line(os.path.join(out, "r%02d.out" % DEGENERATE), 40, r"^\s*(\d+)\s+\[Nl_eff\]", "0")
    edit_line(os.path.join(out, "r%02d.out" % FLAGGED), 45, r"^\s*(\d)\s+\d", "1")
    return os.path.join(folder, "survey.in.batch")


def report(args, cwd):
    return bf.run_tool(REPORT, args, cwd)
