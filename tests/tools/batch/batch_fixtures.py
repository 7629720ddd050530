"""Shared pieces of the batch-driver tests: the tools, the built program, the
small example the program's own generator makes, and grid files over it.

The binaries come from KORVANDEL_BIN_DIR (set by ctest), else build/bin."""

import importlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
TOOLS = os.path.join(ROOT, "tools")
DRIVER = os.path.join(TOOLS, "korvandel-batch")
CATALOG = os.path.join(TOOLS, "korvandel-catalog")
BIN = os.environ.get("KORVANDEL_BIN_DIR", os.path.join(ROOT, "build", "bin"))
PROGRAM = os.path.join(BIN, "korvandel")
GENERATOR = os.path.join(BIN, "korvandel_example")
BUILT = os.path.exists(PROGRAM) and os.path.exists(GENERATOR)


def load_tool(name):
    """A tool's module of the source tree's package (korvandel.batch, ...)."""
    sys.path.insert(0, os.path.join(ROOT, "python"))
    return importlib.import_module("korvandel." + name)


def make_example(folder):
    """The small example (6 components, a short range, a light schedule: a
    fit takes about 0.1 s): base/, spectra/, masks/, out/, configurations."""
    subprocess.run([GENERATOR, folder, "--tiny"], check=True, capture_output=True)
    # A spectrum whose flux is negative in the normalisation window (4010-4060
    # A): its run ends early with the aborted-run file.
    src = os.path.join(folder, "spectra", "mock_galaxy.txt")
    with open(src) as fh, open(os.path.join(folder, "spectra", "dark.txt"), "w") as out:
        for line in fh:
            v = line.split()
            if len(v) >= 4 and 4000 <= float(v[0]) <= 4070:
                v[1] = "-1.0"
                line = "  ".join(v) + "\n"
            out.write(line)


HEADER = """\
{n}                    [N_runs]
base/                [base_dir]
spectra/             [obs_dir]
masks/               [mask_dir]
{out}                [out_dir]
{seed}               [idum_orig]
 4440.0              [llow_SN (A)]
 4480.0              [lupp_SN (A)]
 3900.0              [l_ini (A)]
 4500.0              [l_fin (A)]
    1.0              [dl (A)]
1.0                  [fscale_chi2]
{mode}               [run_mode]
1                    [IsErrSpecAvailable]
1                    [IsFlagSpecAvailable]
"""


def record(obs, out, config="config_example.txt"):
    return "%s  %s  base_list.txt  mask_example.txt  CCM  0.0  150.0  %s" % (obs, config, out)


def write_grid(folder, name, records, out="out/", seed=-20240612, mode="FIT", n=None):
    """A grid file over the example; `records` are run-record texts."""
    text = HEADER.format(n=len(records) if n is None else n, out=out, seed=seed, mode=mode)
    text += "".join(r + "\n" for r in records)
    with open(os.path.join(folder, name), "w") as fh:
        fh.write(text)
    os.makedirs(os.path.join(folder, out.strip()), exist_ok=True)
    return name


def without_timing(path):
    """A results file without its timing line (line 46), the one line that
    changes from one run to the next."""
    with open(path, "rb") as fh:
        lines = fh.read().split(b"\n")
    return b"\n".join(lines[:45] + lines[46:])


def run_tool(tool, args, cwd, timeout=600, **kw):
    return subprocess.run([sys.executable, tool] + list(args), cwd=cwd, capture_output=True,
                          text=True, timeout=timeout, **kw)


def driver(args, cwd, **kw):
    return run_tool(DRIVER, list(args) + ["--program", PROGRAM] if args[0] != "status" else args,
                    cwd, **kw)


def placeholder_only(folder):
    """Names of the files in `folder` that hold only the reservation line
    (the program's own temporary files, hidden, aside)."""
    found = []
    for name in sorted(os.listdir(folder)):
        if name.startswith(".") or not os.path.isfile(os.path.join(folder, name)):
            continue
        with open(os.path.join(folder, name), "rb") as fh:
            if fh.read(80).rstrip(b"\r\n") == b"This file will be overwritten in a few minutes...":
                found.append(name)
    return found


_probe = {}


def reservation_supported(folder):
    """Whether the program holds a locked reservation under --skip-existing:
    a results file that holds only the placeholder line and that no live
    process holds is stale, and its run is done again (a program without the
    lock skips it)."""
    if "answer" not in _probe:
        write_grid(folder, "probe.in", [record("mock_galaxy.txt", "probe.out")], out="probe/")
        out = os.path.join(folder, "probe", "probe.out")
        with open(out, "w") as fh:
            fh.write("This file will be overwritten in a few minutes...\n")
        p = subprocess.run([PROGRAM, "--skip-existing", "probe.in"], cwd=folder,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        with open(out) as fh:
            redone = "## OUTPUT of" in fh.read()
        _probe["answer"] = p.returncode == 0 and redone
    return _probe["answer"]


def journal(work):
    with open(os.path.join(work, "journal.jsonl")) as fh:
        return [json.loads(line) for line in fh]


def entries_of(work, state):
    """run -> number of journal entries of that state."""
    count = {}
    for e in journal(work):
        if e.get("state") == state:
            count[e["run"]] = count.get(e["run"], 0) + 1
    return count


class ExampleCase(unittest.TestCase):
    """Tests in a temporary folder holding the small example; `locks` says
    whether the program has its reservation (reservation_supported)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        make_example(cls.dir)
        cls.locks = reservation_supported(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, *names):
        return os.path.join(self.dir, *names)
