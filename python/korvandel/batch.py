"""korvandel-batch: runs a Korvandel grid file on every core of a machine or
on a Slurm cluster, past runs that fail, through kills, and resumes.

    korvandel-batch run GRID [--jobs N] [--work DIR] [--retry-failed]
                             [--realisations N [--realisation-seed S]]
    korvandel-batch status --work DIR
    korvandel-batch slurm GRID --tasks N [--partition P] [--time T] [--wait]
                                         [--cpus-per-task C] [--work DIR]

The grid is split into one grid file per run, whose header seed gives the run
the seed it has in one serial process over the whole grid, and every run is
one `korvandel --skip-existing` process. The program's own reservation of a
run's results file (created exclusively and locked while the run works)
decides who does a run, so any number of drivers, local or on a cluster, can
work on one grid and one work folder. Run from the folder the grid's relative
names are meant for, as for the program itself.

The work folder (default GRID.batch) holds
    batch.json     the grid, its checksum, the working folder, the run count
    runs.jsonl     one line per run: seed, spectrum, configuration, base, output
    grids/         the per-run grid files
    logs/          each run's standard output (.log) and standard error (.err)
    journal.jsonl  every change of a run's state, appended under a lock:
                   queued, running (host, pid), done, skipped (its results were
                   there already), aborted (non-positive normalisation flux),
                   failed (exit status, last message lines); yielded (another
                   live process holds the run) and interrupted close an attempt
                   without ending the run

With --realisations N, every run that ended with results is followed by N
runs on copies of its spectrum perturbed by its errors around its best model
(korvandel.realisations; their files in real/ and realisations.json), done,
journaled and resumed like the runs; korvandel-catalog gives their
percentiles.

Exit status: 0 when every run is done, skipped or aborted; 1 when a run failed
or is not finished; 2 for a bad command line, grid or work folder; 130/143
when interrupted.
"""

import argparse
import array
import collections
import errno
import fcntl
import glob
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time



from . import _launcher, _program, records  # noqa: E402  (the standard library only, as this module)

PLACEHOLDER = "This file will be overwritten in a few minutes..."
SKIP_LINE = " OOPS! arq_out already exists!! Skipping "
ABORT_LINE = "## Run aborted & silly file produced :("
INT_MIN, INT_MAX = -2**31, 2**31 - 1
HOST = socket.gethostname()
# Run states that end a run, and the closing states of an attempt that do not.
TERMINAL = ("done", "skipped", "aborted", "failed")
CLOSING = TERMINAL + ("yielded", "interrupted")
# Signals that stop a run from outside rather than end it on its input.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGKILL, signal.SIGINT, signal.SIGHUP)


class BatchError(Exception):
    """A problem with the command line, the grid or the work folder (exit 2)."""


# ---------------------------------------------------------------- grid file

def record_error(e):
    """The BatchError of a grid file that the record reader cannot read."""
    if isinstance(e, records.BadRepeat):
        return BatchError("%s, record %d: bad repeat count %r" % (e.name, e.record, e.token))
    if isinstance(e, records.RecordEnd):
        return BatchError("%s: the file ends after record %d while a value is still needed"
                          % (e.name, e.record))
    return BatchError(str(e))


def parse_int(value, what):
    """An integer value as the program reads it (sign and digits, 32 bits)."""
    if value is None:
        return 0                        # never given: the program's initial 0
    tok, quoted = value
    if quoted or not re.fullmatch(r"[+-]?[0-9]+", tok) or not INT_MIN <= int(tok) <= INT_MAX:
        raise BatchError("cannot read %r as an integer (%s)" % (tok, what))
    return int(tok)


def dir_part(line):
    """A directory record as the program joins it: up to its first pair of
    blanks; an all-blank record is no directory."""
    s = line + "  "
    return s[:s.find("  ")]


def run_seeds(header_seed, n):
    """The seed of runs 1..n in one serial process: -123456 for every run when
    the header seed is 0, else -|seed| - (k - 1), held at the integer limit."""
    if header_seed == 0:
        return [-123456] * n
    first = INT_MIN if header_seed == INT_MIN else -abs(header_seed)
    return [max(first - k, INT_MIN) for k in range(n)]


def quote(tok):
    return "'" + tok.replace("'", "''") + "'"


class Grid:
    """A grid file split into its header and its run records."""

    # Header requests in order: (name, kind); "dir" is a whole-record text.
    HEADER = [("N_runs", 1), ("base_dir", "dir"), ("obs_dir", "dir"), ("mask_dir", "dir"),
              ("out_dir", "dir"), ("idum_orig", 1), ("llow_SN", 1), ("lupp_SN", 1),
              ("l_ini", 1), ("l_fin", 1), ("dl", 1), ("fscale_chi2", 1), ("run_mode", 1),
              ("IsErrSpecAvailable", 1), ("IsFlagSpecAvailable", 1)]
    # A run record: four names, the law, v0_ini and vd_ini, the output name.
    FIELDS = ["arq_obs", "arq_config", "arq_base", "arq_masks", "red_law_option",
              "v0_ini", "vd_ini", "arq_out"]
    REALS = (5, 6)

    def __init__(self, path):
        self.path = path
        digest = hashlib.sha256()
        with open(path, "rb") as fh:
            for block in iter(lambda: fh.read(1 << 20), b""):
                digest.update(block)
        self.sha256 = digest.hexdigest()
        # latin-1 maps every byte to one character: names pass through unchanged.
        self.file = open(path, "rb")
        # The header records as in the file (a CR at the end kept), for the
        # per-run grids; the run records are read one by one, never held.
        self.header_lines = []
        keep = [True]

        def lines():
            # Records end at a newline only (the reader drops a CR before it).
            for line in self.file:
                line = line.decode("latin-1").rstrip("\n")
                if keep[0]:
                    self.header_lines.append(line)
                yield line

        recs = records.RecordReader(lines(), path)
        self.spans = {}
        values = {}
        try:
            for name, kind in self.HEADER:
                start = recs.record
                if kind == "dir":
                    values[name] = recs.field()
                else:
                    values[name] = recs.tokens(1)[0]
                self.spans[name] = (start, recs.record)
        except records.RecordError as e:
            raise record_error(e) from None
        keep[0] = False
        self.recs = recs
        # N_runs of 0 or less: no run, as for the program.
        self.n_runs = max(0, parse_int(values["N_runs"], "N_runs, the first record of " + path))
        self.values = values
        mode = values["run_mode"]
        self.run_mode = (mode[0] if mode else "")[:3].ljust(3)
        self.out_dir = dir_part(values["out_dir"])

    def runs(self):
        """The run records in order, read as the program reads them: what a
        record leaves out keeps the value of the record before. Each is a
        list of eight (text, quoted)."""
        current = [("", True)] * 5 + [("0", False)] * 2 + [("", True)]
        for k in range(1, self.n_runs + 1):
            try:
                got = self.recs.tokens(len(self.FIELDS), at_end_ok=True)
            except records.RecordError as e:
                raise record_error(e) from None
            if got is None:
                raise BatchError("%s holds %d run records where N_runs says %d"
                                 % (self.path, k - 1, self.n_runs))
            current = [old if new is None else new for old, new in zip(current, got)]
            yield current
        self.file.close()

    def header_seed(self):
        return parse_int(self.values["idum_orig"], "idum_orig, the seed of " + self.path)

    def header_with(self, n_runs, seed=None, label=""):
        """The header lines with N_runs (and the seed) replaced."""
        lines = []
        for name, _ in self.HEADER:
            a, b = self.spans[name]
            if name == "N_runs":
                lines.append("%-20s [N_runs%s]" % (n_runs, label))
            elif name == "idum_orig" and seed is not None:
                lines.append("%-20d [idum_orig: the seed of this run in the whole grid]" % seed)
            else:
                lines.extend(self.header_lines[a:b])
        return lines

    def record_line(self, record):
        """A run record with every value written out: texts quoted, reals as
        written in the grid."""
        toks = []
        for i, (tok, quoted) in enumerate(record):
            toks.append(tok if i in self.REALS and not quoted else quote(tok))
        return "  ".join(toks)

    def run_info(self, k, seed, record):
        rec = [tok for tok, _ in record]
        arq_out = rec[7].rstrip(" ")
        info = {"run": k, "seed": seed, "arq_obs": rec[0].rstrip(" "),
                "arq_config": rec[1].rstrip(" "), "arq_base": rec[2].rstrip(" "),
                "arq_masks": rec[3].rstrip(" "), "arq_out": arq_out,
                # The reservation (and the results file) in out_dir; a "PDF"
                # run writes its chain-sample file under the bare name.
                "reserved": self.out_dir + arq_out,
                "output": arq_out if self.run_mode == "PDF" else self.out_dir + arq_out}
        return info


# ---------------------------------------------------------------- files

def write_atomic(path, data):
    """Writes a file whole or not at all (a temporary name, then a rename)."""
    tmp = "%s.tmp.%s.%d" % (path, HOST, os.getpid())
    with open(tmp, "wb") as fh:
        fh.write(data)
    os.replace(tmp, path)


def output_state(path):
    """'missing', 'placeholder' (only the reservation line) or 'complete'."""
    try:
        with open(path, "rb") as fh:
            head = fh.read(len(PLACEHOLDER) + 3)
    except FileNotFoundError:
        return "missing"
    except OSError:
        return "complete"               # there, but not ours to judge
    if head.rstrip(b"\r\n") == PLACEHOLDER.encode():
        return "placeholder"
    return "complete"


def results_there(path):
    """Whether a results (or chain-sample) file is there with more than the
    placeholder line: a file larger than that line needs no reading."""
    try:
        if os.stat(path).st_size > len(PLACEHOLDER) + 2:
            return True
    except FileNotFoundError:
        return False
    except OSError:
        return True                     # there, but not ours to judge
    return output_state(path) == "complete"


def remove_program_temporaries(paths, pid):
    """Removes the hidden files that the program process `pid` (ended) left
    beside the files `paths`: it writes a file as .NAME.PID (or .NAME.PID-K)
    and renames it into place, so that a kill leaves only such a file."""
    for path in paths:
        folder, name = os.path.split(path)
        stem = ".%s.%d" % (name[:200], pid)
        try:
            names = os.listdir(folder or ".")
        except OSError:
            continue
        for n in names:
            if n == stem or (n.startswith(stem + "-") and n[len(stem) + 1:].isdigit()):
                try:
                    os.unlink(os.path.join(folder, n))
                except OSError:
                    pass


# Free space below which a file system counts as full after a failed run: a
# results file takes some 100 KB, a log a few KB.
FULL_BYTES = 1 << 20


def full_file_systems(folders):
    """'the file system of FOLDER is full: reason (N KB free)' for each of
    `folders` (one per file system) with less than FULL_BYTES or no inode
    free: a run that failed there failed for want of space."""
    out, seen = [], set()
    for d in folders:
        try:
            st = os.statvfs(d or ".")
            dev = os.stat(d or ".").st_dev
        except OSError:
            continue
        if dev in seen:
            continue
        seen.add(dev)
        free = st.f_bavail * st.f_frsize
        if free < FULL_BYTES or (st.f_files and st.f_favail == 0):
            out.append("the file system of %s is full: %s (%d KB free)"
                       % (d or ".", os.strerror(errno.ENOSPC), free // 1024))
    return out


def remove_stale_placeholder(path):
    """Removes a file holding only the placeholder line when no process holds
    its lock (neither kind); a file someone holds, or with anything else in
    it, stays."""
    try:
        fd = os.open(path, os.O_RDWR)
    except OSError:
        return False
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return False
        if os.pread(fd, len(PLACEHOLDER) + 3, 0).rstrip(b"\r\n") != PLACEHOLDER.encode():
            return False
        try:
            same = os.path.samestat(os.fstat(fd), os.stat(path))
        except OSError:
            return False
        if same:
            os.unlink(path)
        return same
    finally:
        os.close(fd)


def tail_lines(path, limit=65536):
    """The lines of the end of a file (its last `limit` bytes)."""
    try:
        with open(path, "rb") as fh:
            fh.seek(0, os.SEEK_END)
            size = fh.tell()
            fh.seek(max(0, size - limit))
            data = fh.read()
    except OSError:
        return []
    return data.decode("latin-1").splitlines()


def proc_start(pid):
    """The start time of a process (clock ticks since boot), None if gone. A
    zombie is gone too: it has ended (and let go of its locks), only its
    parent has not collected it yet, which after a killed driver can take a
    while."""
    try:
        with open("/proc/%d/stat" % pid) as fh:
            fields = fh.read().rsplit(")", 1)[1].split()
        if fields[0] in ("Z", "X"):
            return None
        return int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def alive(entry):
    """Whether the process of a 'running' entry may still run: checked on this
    host; a process of another host counts as alive."""
    if entry.get("host") != HOST:
        return True
    start = proc_start(entry.get("pid", 0))
    return start is not None and start == entry.get("start", start)


# ---------------------------------------------------------------- journal

class RunState:
    """What the journal says of one run: how it ended (the state, its time
    and place in the journal, the entry of a failure) and its open attempts."""

    __slots__ = ("ended", "ended_t", "ended_at", "ended_by", "failure", "open")

    def __init__(self):
        self.ended = None
        self.ended_by = None            # the attempt that ended it
        self.ended_t = 0.0
        self.ended_at = -1
        self.failure = None
        self.open = None                # attempt -> (index, running entry), when any


class Journal:
    """The shared journal: JSON lines appended under a lock, read by every
    driver from where it last stopped."""

    def __init__(self, path, n_runs):
        self.path = path
        self.offset = 0
        self.rest = b""
        self.count = 0
        self.n_runs = n_runs
        self.runs = [RunState() for _ in range(n_runs + 1)]
        self.ended = dict.fromkeys(TERMINAL, 0)     # runs by their closing state
        self.open_runs = set()          # runs with an attempt not closed
        self.drivers = {}               # driver -> (start entry, end entry or None)
        self.ignored = 0                # lines for runs outside 1..n_runs
        self.damaged = 0                # lines that are not a journal entry
        self.fd = None

    def append(self, *entries):
        data = b"".join(json.dumps(e, separators=(",", ":")).encode() + b"\n" for e in entries)
        try:
            if self.fd is None:
                self.fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            fcntl.lockf(self.fd, fcntl.LOCK_EX)
            try:
                view = memoryview(data)
                while view:
                    view = view[os.write(self.fd, view):]
            finally:
                fcntl.lockf(self.fd, fcntl.LOCK_UN)
        except OSError as e:
            raise BatchError("cannot write the journal %s: %s (the runs in progress are stopped;"
                             " the same command again goes on)" % (self.path, e.strerror)) from None

    def seal(self):
        """Ends a last line that a writer cut (killed, or on a full disk, in
        the middle of it), so that the next entry is not glued to it: under
        the lock no writer is in the middle of an entry."""
        try:
            if self.fd is None:
                self.fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            fcntl.lockf(self.fd, fcntl.LOCK_EX)
            try:
                with open(self.path, "rb") as fh:
                    fh.seek(0, os.SEEK_END)
                    if fh.tell() > 0:
                        fh.seek(-1, os.SEEK_END)
                        if fh.read(1) != b"\n":
                            os.write(self.fd, b"\n")
            finally:
                fcntl.lockf(self.fd, fcntl.LOCK_UN)
        except OSError as e:
            raise BatchError("cannot write the journal %s: %s" % (self.path, e.strerror)) from None
        self.refresh()

    def entry(self, run, state, **fields):
        e = {"t": round(time.time(), 3), "run": run, "state": state}
        e.update(fields)
        return e

    def refresh(self):
        """Reads the entries appended since the last call."""
        try:
            fh = open(self.path, "rb")
        except FileNotFoundError:
            return
        with fh:
            fh.seek(self.offset)
            for data in iter(lambda: fh.read(1 << 22), b""):
                self.offset += len(data)
                lines = (self.rest + data).split(b"\n")
                self.rest = lines.pop()     # an unfinished last line waits for its end
                for line in lines:
                    if line.strip():
                        try:
                            self._apply(json.loads(line))
                        except (ValueError, KeyError, TypeError, IndexError, AttributeError):
                            self.damaged += 1   # a damaged line (a full disk) is passed over

    def _apply(self, e):
        self.count += 1
        state = e["state"]
        if state == "driver":
            self.drivers[e["driver"]] = [e, None]
            return
        if state == "driver-end":
            if e["driver"] in self.drivers:
                self.drivers[e["driver"]][1] = e
            return
        k = e["run"]
        if type(k) is not int or not 1 <= k <= self.n_runs:
            self.ignored += 1           # not a run of this grid
            return
        r = self.runs[k]
        if state == "lost":
            # The journal said the run ended, but its results are gone: it
            # is to be done again.
            if r.ended:
                self.ended[r.ended] -= 1
            r.ended, r.ended_by, r.failure = None, None, None
            return
        if state == "running":
            if r.open is None:
                r.open = {}
            r.open[e["attempt"]] = (self.count, e)
        elif state in CLOSING:
            if r.open:
                r.open.pop(e.get("attempt"), None)
            # A run found complete by a later attempt stays done.
            if state in TERMINAL and not (state == "skipped" and r.ended in ("done", "aborted")):
                if r.ended:
                    self.ended[r.ended] -= 1
                self.ended[state] += 1
                r.ended, r.ended_t, r.ended_at = state, e.get("t", 0.0), self.count
                r.ended_by = e.get("attempt")
                r.failure = e if state == "failed" else None
        if r.open:
            self.open_runs.add(k)
        else:
            r.open = None
            self.open_runs.discard(k)

    def state(self, k, stale_all=False):
        """('running', its entry) for a run in progress, (the state it ended
        in, the entry of a failure or None), ('queued', None) for a run not
        started or whose attempts died."""
        r = self.runs[k]
        live = [(i, e) for i, e in (r.open or {}).values() if not stale_all and alive(e)]
        if live:
            i, e = max(live, key=lambda p: p[0])
            if i > r.ended_at:
                return "running", e
        if r.ended is not None:
            return r.ended, r.failure
        return "queued", None

    def computed_by(self, drivers):
        """How many runs ended as done by an attempt of one of `drivers` (a
        set of driver ids "host:pid")."""
        return sum(1 for r in self.runs[1:] if r.ended == "done" and r.ended_by
                   and r.ended_by.rsplit(":", 1)[0] in drivers)

    def counts(self, stale_all=False):
        """Runs by state: done, skipped, aborted, failed, running, queued."""
        c = dict(self.ended)
        c["running"] = 0
        for k in self.open_runs:
            if self.state(k, stale_all)[0] == "running":
                c["running"] += 1
                if self.runs[k].ended:      # a failed run done again
                    c[self.runs[k].ended] -= 1
        c["queued"] = self.n_runs - sum(c.values())
        return c


# ---------------------------------------------------------------- work folder

class Batch:
    """A work folder: the per-run grids, logs and the journal of one grid."""

    def __init__(self, work):
        self.work = work
        self.meta_path = os.path.join(work, "batch.json")
        self.offsets = None

    def width(self):
        return max(6, len(str(self.meta["runs"])))

    def run_file(self, kind, k, ext):
        """grids/000/run000001.in, logs/000/run000001.log ...: a thousand a folder."""
        return os.path.join(self.work, kind, "%03d" % ((k - 1) // 1000),
                            "run%0*d%s" % (self.width(), k, ext))

    def load(self):
        try:
            with open(self.meta_path) as fh:
                self.meta = json.load(fh)
            if not isinstance(self.meta, dict):
                raise ValueError("not a JSON object")
            for key, kind in (("runs", int), ("sha256", str), ("cwd", str), ("grid", str),
                              ("run_mode", str)):
                if not isinstance(self.meta.get(key), kind):
                    raise ValueError("no %r" % key)
        except FileNotFoundError:
            raise BatchError("%s is not a work folder of korvandel-batch (no batch.json)"
                             % self.work) from None
        except (ValueError, UnicodeDecodeError) as e:
            raise BatchError("%s is damaged (%s): move the work folder away or give a new"
                             " --work (the runs whose results exist are then skipped)"
                             % (self.meta_path, e)) from None
        self.meta["runs"] = max(0, self.meta["runs"])
        self.journal = Journal(os.path.join(self.work, "journal.jsonl"), self.meta["runs"])
        self.journal.refresh()
        return self

    def table_fault(self):
        """What is wrong with runs.jsonl (None when it is sound): it must hold
        one whole line per run, in run order, as write_runs writes them (each
        line is checked by its ends: '{"run": K, ' ... '}')."""
        path = os.path.join(self.work, "runs.jsonl")
        n = self.meta["runs"]
        count = 0
        try:
            with open(path, "rb") as fh:
                for count, line in enumerate(fh, 1):
                    if not line.endswith(b"}\n"):
                        return "line %d is cut" % count
                    if not line.startswith(b'{"run": %d, ' % count):
                        return "line %d is not run %d" % (count, count)
        except OSError as e:
            return e.strerror or str(e)
        if count != n:
            return "%d lines for %d runs" % (count, n)
        return None

    def run(self, k):
        """Run k's line of runs.jsonl: seed, files, output and reservation."""
        if self.offsets is None:
            # Where each line starts: a run's line is read when it is needed.
            self.offsets = array.array("q", [0])
            with open(os.path.join(self.work, "runs.jsonl"), "rb") as fh:
                for line in fh:
                    self.offsets.append(self.offsets[-1] + len(line))
            self.table = open(os.path.join(self.work, "runs.jsonl"), "rb")
        self.table.seek(self.offsets[k - 1])
        try:
            r = json.loads(self.table.readline())
            if r["run"] != k:
                raise ValueError("it is the line of run %r" % r["run"])
        except (ValueError, KeyError, TypeError) as e:
            table = os.path.join(self.work, "runs.jsonl")
            raise BatchError("%s: the line of run %d is damaged (%s): run the same command with"
                             " the grid, which rebuilds it" % (table, k, e)) from None
        return r

    def prepare(self, grid, program):
        """Splits the grid into the work folder, or checks that the folder was
        made from this grid in this working folder."""
        digest = grid.sha256
        cwd = os.getcwd()
        if os.path.exists(self.meta_path):
            self.load()
            if self.meta["sha256"] != digest:
                raise BatchError("%s was made for another version of %s (its content changed):"
                                 " give a new --work folder" % (self.work, grid.path))
            if self.meta["runs"] != grid.n_runs:
                raise BatchError("%s is damaged (it counts %d runs, %s has %d): move the work"
                                 " folder away or give a new --work" % (self.meta_path,
                                                                        self.meta["runs"],
                                                                        grid.path, grid.n_runs))
            if not os.path.samefile(self.meta["cwd"], cwd):
                raise BatchError("%s works in %s, where the grid's relative names point:"
                                 " run it from there" % (self.work, self.meta["cwd"]))
            fault = self.table_fault()
            if fault is not None:
                # The table is made from the grid alone: made again, the same.
                sys.stderr.write("korvandel-batch: %s is damaged (%s): rebuilt from %s\n"
                                 % (os.path.join(self.work, "runs.jsonl"), fault, grid.path))
                self.write_runs(grid)
            return self
        os.makedirs(self.work, exist_ok=True)
        self.meta = {"format": 1, "grid": os.path.abspath(grid.path), "sha256": digest,
                     "cwd": cwd, "runs": grid.n_runs, "run_mode": grid.run_mode.strip(),
                     "program": program, "created": round(time.time(), 3)}
        self.write_runs(grid)
        journal = Journal(os.path.join(self.work, "journal.jsonl"), grid.n_runs)
        journal.append(*(journal.entry(k, "queued") for k in range(1, grid.n_runs + 1)))
        # batch.json last: its presence says the folder is complete.
        write_atomic(self.meta_path, json.dumps(self.meta, indent=1).encode() + b"\n")
        return self.load()

    def write_runs(self, grid):
        """The per-run grid files and runs.jsonl, from the grid."""
        seeds = run_seeds(grid.header_seed(), grid.n_runs)
        label = ": run %%d of %s" % os.path.basename(grid.path).replace("%", "%%")
        table_path = os.path.join(self.work, "runs.jsonl")
        tmp = "%s.tmp.%s.%d" % (table_path, HOST, os.getpid())
        with open(tmp, "w") as table:
            for k, record in enumerate(grid.runs(), start=1):
                path = self.run_file("grids", k, ".in")
                if k % 1000 == 1:
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                lines = grid.header_with(1, seeds[k - 1], label % k) + [grid.record_line(record)]
                write_atomic(path, "\n".join(lines).encode("latin-1") + b"\n")
                table.write(json.dumps(grid.run_info(k, seeds[k - 1], record)) + "\n")
        os.replace(tmp, table_path)
        self.offsets = None


def check_header(grid, program):
    """Lets the program check the grid's header (a copy that holds no run):
    its own messages for a bad run mode, column switches or seed."""
    text = "\n".join(grid.header_with(0)) + "\n"
    p = subprocess.run([program, "--skip-existing"], input=text.encode("latin-1"),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        msg = p.stdout.decode("latin-1").rstrip()
        raise BatchError("the program refuses the header of %s:\n%s" % (grid.path, msg))


def find_program(given):
    """The program: --program, else $KORVANDEL_BIN, korvandel beside the
    launcher (installed together), beside the installed package, on PATH, or
    in the source tree's build."""
    try:
        return _program.find(given)
    except FileNotFoundError as e:
        raise BatchError("%s%s" % (e, "" if given else ": give --program PATH"))


# ---------------------------------------------------------------- running

def fmt_time(seconds):
    seconds = int(round(seconds))
    h, rest = divmod(seconds, 3600)
    return "%d:%02d:%02d" % (h, rest // 60, rest % 60) if h else "%d:%02d" % divmod(rest, 60)


def progress_line(journal, n_runs, started, finished_before, stale_all=False):
    c = journal.counts(stale_all)
    elapsed = time.time() - started
    line = "%d/%d done, %s%d failed, %d running, %s elapsed" % (
        c["done"] + c["skipped"], n_runs, "%d aborted, " % c["aborted"] if c["aborted"] else "",
        c["failed"], c["running"], fmt_time(elapsed))
    now_done = c["done"] + c["skipped"] + c["aborted"] + c["failed"] - finished_before
    left = c["queued"] + c["running"]
    if now_done > 0 and left > 0:
        line += ", about %s left" % fmt_time(elapsed / now_done * left)
    return line


class Progress:
    """One line on a terminal (standard error), rewritten in place."""

    def __init__(self):
        self.on = sys.stderr.isatty()
        self.last = 0.0

    def show(self, text, force=False):
        if self.on and (force or time.time() - self.last >= 0.5):
            try:
                width = os.get_terminal_size(sys.stderr.fileno()).columns or 80
            except OSError:
                width = 80
            # A line longer than the terminal would wrap and not be rewritten.
            sys.stderr.write("\r\033[K" + text[:max(width - 1, 10)])
            sys.stderr.flush()
            self.last = time.time()

    def clear(self):
        if self.on:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def _die_with_parent(parent):
    """In the child: be killed when the driver dies, so that a killed driver
    leaves no run working unseen (its reservation becomes stale and is redone)."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        os._exit(1)


class Driver:
    """Works through runs of a batch with up to `jobs` program processes."""

    def __init__(self, batch, program, jobs, retry_failed):
        self.batch = batch
        self.journal = batch.journal
        self.n = batch.meta["runs"]
        self.program = program
        self.jobs = jobs
        self.retry_failed = retry_failed
        self.id = "%s:%d" % (HOST, os.getpid())
        self.seq = 0
        self.running = {}               # Popen -> attempt record
        self.stop_signal = None

    def launchable(self, k, force):
        """Whether run k is to be started now: 'yes', 'no' or 'wait'. A driver
        starts a run once at most: a run that another process holds, found by
        the program's check, is left to it."""
        state, e = self.journal.state(k)
        if state in ("done", "skipped", "aborted") or k in self.tried:
            return "no"
        if state == "failed":
            return "yes" if self.retry_failed else "no"
        if state == "running":
            # A process of this host is checked; one elsewhere may be dead (a
            # lost node): in the last pass the program's lock tells.
            if force and e.get("host") != HOST:
                return "yes"
            return "wait"
        return "yes"

    def launch(self, k):
        self.seq += 1
        attempt = "%s:%d" % (self.id, self.seq)
        log = self.batch.run_file("logs", k, ".log")
        os.makedirs(os.path.dirname(log), exist_ok=True)
        tag = ".%s-%d-%d" % (HOST, os.getpid(), self.seq)
        out, err = log + tag, log[:-4] + ".err" + tag
        with open(out, "wb") as fo, open(err, "wb") as fe:
            p = subprocess.Popen([self.program, "--skip-existing",
                                  self.batch.run_file("grids", k, ".in")],
                                 stdin=subprocess.DEVNULL, stdout=fo, stderr=fe,
                                 preexec_fn=lambda: _die_with_parent(self.pid))
        self.journal.append(self.journal.entry(k, "running", attempt=attempt, host=HOST,
                                               pid=p.pid, start=proc_start(p.pid),
                                               driver=self.id))
        self.running[p] = {"run": k, "attempt": attempt, "log": log, "out": out, "err": err,
                           "t0": time.time()}
        self.tried.add(k)

    def finish(self, p):
        a = self.running.pop(p)
        k = a["run"]
        info = self.batch.run(k)
        rc = p.returncode
        lines = tail_lines(a["out"])
        err_lines = tail_lines(a["err"], 8192)
        fields = {"attempt": a["attempt"], "exit": rc, "seconds": round(time.time() - a["t0"], 3)}
        out_state = output_state(info["output"])
        if rc < 0 and -rc in STOP_SIGNALS:
            # Stopped from outside (the driver, a cancelled or timed-out job):
            # the run is to be done again, it did not fail.
            state = "interrupted"
        elif rc != 0:
            state = "failed"
        elif any(line.startswith(SKIP_LINE) for line in lines):
            # Skipped: complete results already there, or a live process holds them.
            state = "skipped" if out_state == "complete" else "yielded"
        elif any(line.startswith(ABORT_LINE) for line in lines):
            state = "aborted"
        elif out_state == "complete":
            state = "done"
        else:
            state = "failed"
            err_lines.append("korvandel-batch: the program ended normally but %s is %s"
                             % (info["output"], out_state))
        # The program's hidden temporaries: its process is gone.
        remove_program_temporaries({info["reserved"], info["output"], info["arq_out"]}, p.pid)
        if state == "failed":
            if rc < 0:
                # The system's name of the signal: a file-size limit (SIGXFSZ)
                # or a memory limit says what ran out.
                name = signal.strsignal(-rc) if hasattr(signal, "strsignal") else None
                why = "killed by signal %d%s" % (-rc, " (%s)" % name if name else "")
            else:
                why = "exit status %d" % rc
            full = full_file_systems([os.path.dirname(a["log"]),
                                      os.path.dirname(info["output"]),
                                      os.path.dirname(info["reserved"]), "."])
            if full:
                why = "; ".join([why] + full)
            fields["message"] = [s.rstrip() for s in lines if s.strip()][-5:] + \
                [s.rstrip() for s in err_lines if s.strip()][-5:] + [why]
            fields["arq_obs"], fields["arq_out"] = info["arq_obs"], info["arq_out"]
        # The run's log under its own name; a skip does not replace the log of
        # the attempt that did the run, and a yield keeps nothing.
        keep = state not in ("yielded",) and not (state == "skipped" and os.path.exists(a["log"]))
        err_final = a["log"][:-4] + ".err"
        try:
            if keep:
                os.replace(a["out"], a["log"])
                if os.path.getsize(a["err"]) > 0:
                    os.replace(a["err"], err_final)
                else:
                    os.unlink(a["err"])
                    if os.path.exists(err_final):
                        os.unlink(err_final)
            else:
                os.unlink(a["out"])
                os.unlink(a["err"])
        except FileNotFoundError:
            pass                        # taken away from under us: the journal still says
        if state in ("failed", "aborted", "interrupted"):
            # The run ended without results: its reservation, now stale, goes.
            remove_stale_placeholder(info["reserved"])
        self.journal.append(self.journal.entry(k, state, **fields))

    def reap(self, block):
        """Finishes the processes that ended; with block, waits for one."""
        done = 0
        deadline = time.time() + (0.5 if block else 0)
        while True:
            for p in list(self.running):
                if p.poll() is not None:
                    self.finish(p)
                    done += 1
            if done or not block or time.time() >= deadline or self.stop_signal:
                return done
            time.sleep(0.01)

    def work(self, order, steal=(), progress=None):
        """Runs `order`, then `steal` (runs nobody has started), then a last
        pass over those that another process was running."""
        self.pid = os.getpid()
        self.tried = set()
        started = time.time()
        self.journal.refresh()
        before = self.journal.counts()
        finished_before = before["done"] + before["skipped"] + before["aborted"] + before["failed"]
        self.journal.append({"t": round(started, 3), "state": "driver", "driver": self.id,
                             "host": HOST, "pid": self.pid, "start": proc_start(self.pid),
                             "jobs": self.jobs})
        waiting = []
        queue = collections.deque(order)
        stealing = list(steal)
        force = False
        while not self.stop_signal:
            launched = 0
            while len(self.running) < self.jobs and not self.stop_signal:
                if queue:
                    k = queue.popleft()
                elif stealing:
                    k = stealing.pop()
                    self.journal.refresh()
                    # Only a run nobody has touched: the others are their owners'.
                    if self.journal.runs[k].ended or self.journal.runs[k].open:
                        continue
                else:
                    break
                self.journal.refresh()
                verdict = self.launchable(k, force)
                if verdict == "yes":
                    self.launch(k)
                    launched += 1
                elif verdict == "wait":
                    waiting.append(k)
            if progress:
                progress.show(progress_line(self.journal, self.n, started, finished_before))
            if not self.running and not queue and not stealing:
                # Runs that others were doing: once they end (or their process
                # is found gone) they are done, or they are started here.
                self.journal.refresh()
                waiting = [k for k in waiting if self.launchable(k, True) != "no"]
                if not waiting:
                    break
                if all(self.launchable(k, True) == "wait" for k in waiting):
                    time.sleep(0.5)
                    continue
                queue, waiting, force = collections.deque(waiting), [], True
                continue
            if not self.reap(block=launched == 0) and launched == 0 and not self.running:
                time.sleep(0.05)
        # Another driver of this host may still work on runs this one left to
        # it: the summary waits for them (a driver elsewhere is not waited for).
        while not self.stop_signal:
            self.journal.refresh()
            if not any(self.journal.state(k)[0] == "running"
                       and self.journal.state(k)[1].get("host") == HOST
                       for k in list(self.journal.open_runs)):
                break
            if progress:
                progress.show(progress_line(self.journal, self.n, started, finished_before))
            time.sleep(0.2)
        if self.stop_signal:
            # The runs in progress are stopped; each is journaled as it ended
            # (interrupted, unless it had just ended by itself).
            for p in self.running:
                if p.poll() is None:
                    p.send_signal(signal.SIGTERM)
            for p in list(self.running):
                p.wait()
                self.finish(p)
        self.journal.append({"t": round(time.time(), 3), "state": "driver-end",
                             "driver": self.id})
        if progress:
            progress.clear()


def recheck_done(batch):
    """The files are the truth: a run the journal calls done (or skipped)
    whose results file is missing or holds only the placeholder is journaled
    as lost, to be done again; one line names them."""
    j = batch.journal
    lost = []
    for k in range(1, batch.meta["runs"] + 1):
        if j.runs[k].ended in ("done", "skipped"):
            info = batch.run(k)
            if not results_there(info["output"]):
                lost.append((k, info["output"], j.runs[k].ended_at))
    if lost:
        # Another driver (a task of the same job) may have ended the run again
        # meanwhile: only the ends seen above are lost.
        j.refresh()
        lost = [(k, out) for k, out, at in lost if j.runs[k].ended_at == at and j.runs[k].ended]
    if lost:
        j.append(*(j.entry(k, "lost", output=out) for k, out in lost))
        j.refresh()
        names = ", ".join("%d (%s)" % kv for kv in lost[:10])
        more = " and %d more" % (len(lost) - 10) if len(lost) > 10 else ""
        print("korvandel-batch: %d run%s that the journal calls done ha%s no results file"
              " (missing, or only the placeholder line): run %s%s; done again"
              % (len(lost), "s" if len(lost) > 1 else "", "ve" if len(lost) > 1 else "s",
                 names, more))
    return len(lost)


def remove_dead_attempts(batch):
    """Removes what the attempts of processes of this host that are gone
    (killed with their driver) left: the attempt's log files, named for the
    attempt, and the program's hidden temporaries, named for its pid. An
    attempt whose driver still lives is left to that driver."""
    j = batch.journal
    for k in sorted(j.open_runs):
        for _, e in list((j.runs[k].open or {}).values()):
            if e.get("host") != HOST or alive(e):
                continue
            d = j.drivers.get(e.get("driver"))
            if d is not None:
                driver_alive = alive(d[0])
            else:
                tail = str(e.get("driver", "")).rsplit(":", 1)[-1]
                driver_alive = not tail.isdigit() or proc_start(int(tail)) is not None
            if driver_alive or not isinstance(e.get("pid"), int):
                continue
            info = batch.run(k)
            remove_program_temporaries({info["reserved"], info["output"], info["arq_out"]},
                                       e["pid"])
            parts = str(e.get("attempt", "")).rsplit(":", 2)
            if len(parts) == 3:
                tag = ".%s-%s-%s" % tuple(parts)
                log = batch.run_file("logs", k, ".log")
                for f in (log + tag, log[:-4] + ".err" + tag):
                    try:
                        os.unlink(f)
                    except OSError:
                        pass


def remove_dead_writes(batch):
    """Removes the temporaries (NAME.tmp.HOST.PID) that a driver of this host
    killed while it wrote the work folder's files left behind."""
    tail = re.compile(r"\.tmp\.%s\.(\d+)$" % re.escape(HOST))
    folders = [batch.work, os.path.join(batch.work, "slurm")] + \
        sorted(glob.glob(os.path.join(glob.escape(batch.work), "grids", "[0-9]*")))
    for folder in folders:
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            m = tail.search(name)
            if m is None or int(m.group(1)) == os.getpid() or proc_start(int(m.group(1))):
                continue
            path = os.path.join(folder, name)
            try:
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)     # a copy of the package for a Slurm job
                else:
                    os.unlink(path)
            except OSError:
                pass


def summary(batch, stale_all=False, out=sys.stdout, drivers=None):
    """The end of a batch: counts, then every failed run with its message;
    returns the exit status (1 when a run failed or is not finished).
    "computed" counts the runs done by the drivers named (every run done
    when None); the others done earlier are "done before"."""
    j = batch.journal
    j.refresh()
    n = batch.meta["runs"]
    c = j.counts(stale_all)
    computed = c["done"] if drivers is None else j.computed_by(drivers)
    before = c["done"] - computed
    out.write("korvandel-batch: %d runs: %d done (%d computed, %s%d skipped: their results"
              " were there), %d aborted, %d failed, %d not finished\n"
              % (n, c["done"] + c["skipped"], computed,
                 "%d done before, " % before if before > 0 else "", c["skipped"], c["aborted"],
                 c["failed"], c["running"] + c["queued"]))
    groups = {"failed": [], "aborted": [], "running": [], "queued": []}
    for k in range(1, n + 1):
        state, e = j.state(k, stale_all)
        if state in groups:
            groups[state].append((k, e))
    if groups["failed"]:
        out.write("Failed runs (their logs are in %s):\n" % os.path.join(batch.work, "logs"))
        for k, e in groups["failed"]:
            r = batch.run(k)
            out.write("  run %d: spectrum %s, output %s\n" % (k, r["arq_obs"], r["arq_out"]))
            for line in e.get("message", []):
                out.write("      %s\n" % line)
    for state, title in (("aborted", "Aborted for a non-positive normalisation flux"),
                         ("running", "Still running elsewhere"),
                         ("queued", "Not started or interrupted")):
        if groups[state]:
            runs = groups[state]
            names = ", ".join("%d (%s)" % (k, batch.run(k)["arq_obs"]) for k, _ in runs[:20])
            more = " and %d more" % (len(runs) - 20) if len(runs) > 20 else ""
            out.write("%s: run %s%s\n" % (title, names, more))
    if c["running"] + c["queued"]:
        out.write("Run the same command again to finish the batch.\n")
    return 1 if c["failed"] or c["running"] or c["queued"] else 0


def open_batch(args, program):
    grid = Grid(args.grid)
    check_header(grid, program)
    work = args.work or (args.grid + ".batch")
    return Batch(work).prepare(grid, program)


def share_of(n, spec):
    """--share I/N: run numbers i, i + n, i + 2n ... of the batch."""
    m = re.fullmatch(r"(\d+)/(\d+)", spec or "")
    if not m or not 1 <= int(m.group(1)) <= int(m.group(2)):
        raise BatchError("--share wants I/N with 1 <= I <= N, not %r" % spec)
    i, tasks = int(m.group(1)), int(m.group(2))
    mine = list(range(i, n + 1, tasks))
    others = [k for k in range(1, n + 1) if (k - i) % tasks]
    return mine, others


def warn_journal(j, n):
    """One line on standard error for the journal lines passed over."""
    if j.ignored or j.damaged:
        sys.stderr.write("korvandel-batch: %s: %s ignored\n" % (j.path, " and ".join(
            t for t in ("%d line%s for runs outside the grid's 1 to %d"
                        % (j.ignored, "s" if j.ignored != 1 else "", n) if j.ignored else "",
                        "%d damaged line%s" % (j.damaged, "s" if j.damaged != 1 else "")
                        if j.damaged else "") if t)))


def cmd_run(args):
    program = find_program(args.program)
    batch = open_batch(args, program)
    n = batch.meta["runs"]
    if args.share:
        order, steal = share_of(n, args.share)
    else:
        order, steal = list(range(1, n + 1)), []
    driver = Driver(batch, program, args.jobs, args.retry_failed)
    drivers = [driver]
    if getattr(args, "realisations", 0):
        from . import _batch_realisations as R
        rbatch = R.RealisationBatch(batch, R.open_settings(batch, args.realisations,
                                                           args.realisation_seed))
        drivers.append(R.RealisationDriver(rbatch, program, args.jobs, args.retry_failed))
    print("korvandel-batch: %d runs of %s, work folder %s, %d workers%s%s"
          % (n, args.grid, batch.work, args.jobs, ", share %s" % args.share if args.share else "",
             ", %d realisations of each run" % args.realisations if args.realisations else ""))
    batch.journal.seal()
    warn_journal(batch.journal, n)
    remove_dead_attempts(batch)
    remove_dead_writes(batch)
    recheck_done(batch)
    sys.stdout.flush()

    def on_signal(signum, frame):
        for d in drivers:
            d.stop_signal = signum
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    driver.work(order, steal, Progress())
    if len(drivers) > 1 and not driver.stop_signal:
        # The realisations of this driver's runs first, then those of others.
        drivers[1].work(rbatch.numbers(order), rbatch.numbers(steal), Progress())
    status = summary(batch, drivers={driver.id})
    if len(drivers) > 1:
        status = max(status, R.summary(rbatch, sys.stdout))
    if driver.stop_signal:
        return 128 + driver.stop_signal
    return status


def cmd_status(args):
    batch = Batch(args.work).load()
    j = batch.journal
    n = batch.meta["runs"]
    warn_journal(j, n)
    # A driver that was killed wrote no end: on this host its pid tells.
    active = [d for d, end in j.drivers.values() if end is None and alive(d)]
    print("%s: %d runs of %s (%s), %d driver(s) at work"
          % (batch.work, n, batch.meta["grid"], batch.meta["run_mode"], len(active)))
    if active:
        # Elapsed since the first driver now at work started; the time left
        # from the pace of the runs ended since then.
        started = min(d["t"] for d in active)
        before = sum(1 for r in j.runs[1:] if r.ended and r.ended_t < started)
        print(progress_line(j, n, started, before))
    else:
        print(progress_line(j, n, time.time(), n).rsplit(", ", 1)[0])
    c = j.counts()
    print("  %d done, %d skipped, %d aborted, %d failed, %d running, %d queued"
          % (c["done"], c["skipped"], c["aborted"], c["failed"], c["running"], c["queued"]))
    hosts = {}
    failed = []
    for k in range(1, n + 1):
        state, e = j.state(k)
        if state == "running":
            hosts[e["host"]] = hosts.get(e["host"], 0) + 1
        elif state == "failed":
            failed.append((k, e))
    if hosts:
        print("  running on " + ", ".join("%s (%d)" % kv for kv in sorted(hosts.items())))
    if failed:
        print("  failed:")
        for k, e in failed:
            r = batch.run(k)
            print("    run %d: spectrum %s, output %s: %s"
                  % (k, r["arq_obs"], r["arq_out"], e["message"][-1]))
    return 0


# ---------------------------------------------------------------- Slurm

def job_script(batch, args, program, tasks, driver_copy):
    w = batch.work_abs
    lines = ["#!/bin/bash",
             "#SBATCH --job-name=korvandel-batch",
             "#SBATCH --array=1-%d" % tasks,
             "#SBATCH --cpus-per-task=%d" % args.cpus_per_task,
             "#SBATCH --chdir=%s" % batch.meta["cwd"],
             "#SBATCH --output=%s" % os.path.join(w, "slurm", "task-%a.out")]
    if args.partition:
        lines.append("#SBATCH --partition=%s" % args.partition)
    if args.time:
        lines.append("#SBATCH --time=%s" % args.time)
    for extra in args.sbatch or []:
        lines.append("#SBATCH %s" % extra)
    cmd = ["python3", driver_copy, "run", batch.meta["grid"], "--work", w,
           "--program", program, "--share", '"$SLURM_ARRAY_TASK_ID/%d"' % tasks,
           "--jobs", '"${SLURM_CPUS_PER_TASK:-1}"']
    if getattr(args, "realisations", 0):
        cmd += ["--realisations", str(args.realisations),
                "--realisation-seed", str(args.realisation_seed)]
    if args.retry_failed:
        cmd.append("--retry-failed")
    lines += ["# Each task works through its share of the runs (every %d-th), then" % tasks,
              "# takes runs that no task has started; the journal and the program's",
              "# reservations keep any run from being done twice.",
              "exec " + " ".join(c if c.startswith('"') else shlex.quote(c) for c in cmd)]
    return "\n".join(lines) + "\n"


def cmd_slurm(args):
    program = find_program(args.program)
    batch = open_batch(args, program)
    batch.work_abs = os.path.abspath(batch.work)
    n = batch.meta["runs"]
    if n == 0:
        print("korvandel-batch: 0 runs in %s: no job submitted" % args.grid)
        return 0
    tasks = max(1, min(args.tasks, n))
    rbatch = None
    if getattr(args, "realisations", 0):
        # Checked (a work folder holds one N and seed) before the job is
        # submitted, and summed up after it with --wait.
        from . import _batch_realisations as R
        rbatch = R.RealisationBatch(batch, R.open_settings(batch, args.realisations,
                                                           args.realisation_seed))
    sdir = os.path.join(batch.work_abs, "slurm")
    os.makedirs(sdir, exist_ok=True)
    # The tasks run this very version of the driver, whatever is installed
    # later: a copy of this package, with a launcher beside it that finds it
    # first.
    package = os.path.join(sdir, "korvandel")
    tmp = "%s.tmp.%s.%d" % (package, HOST, os.getpid())
    shutil.copytree(os.path.dirname(os.path.realpath(__file__)), tmp,
                    ignore=shutil.ignore_patterns("__pycache__"))
    if os.path.isdir(package):
        shutil.rmtree(package)
    os.rename(tmp, package)
    driver_copy = os.path.join(sdir, "korvandel-batch")
    write_atomic(driver_copy, _launcher.text().encode())
    os.chmod(driver_copy, 0o755)
    script = os.path.join(sdir, "job.sh")
    write_atomic(script, job_script(batch, args, program, tasks, driver_copy).encode())
    submitted = time.time() - 1.0      # the journal's times are rounded
    p = subprocess.run(["sbatch", "--parsable", script], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, universal_newlines=True)
    if p.returncode != 0:
        raise BatchError("sbatch refused the job: %s" % p.stderr.strip())
    job = p.stdout.strip().split(";")[0]
    print("korvandel-batch: job %s, %d tasks for %d runs (script %s); follow it with:"
          " korvandel-batch status --work %s" % (job, tasks, n, script, batch.work))
    sys.stdout.flush()
    if not args.wait:
        return 0
    progress = Progress()
    started = time.time()
    while True:
        q = subprocess.run(["squeue", "-h", "-j", job, "-o", "%i"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True)
        if q.returncode != 0 or not q.stdout.strip():
            break
        batch.journal.refresh()
        progress.show(progress_line(batch.journal, n, started, 0))
        time.sleep(2)
    progress.clear()
    # The job has left the queue: whatever it left running was killed with it.
    batch.journal.refresh()
    status = summary(batch, stale_all=True,
                     drivers={d for d, (e, _) in batch.journal.drivers.items()
                              if e.get("t", 0) >= submitted})
    if rbatch is not None:
        status = max(status, R.summary(rbatch, sys.stdout))
    return status


# ---------------------------------------------------------------- main

def main(argv=None):
    ap = argparse.ArgumentParser(prog="korvandel-batch", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()

    def common(p):
        p.add_argument("grid", help="the grid file")
        p.add_argument("--work", help="work folder (default GRID.batch)")
        p.add_argument("--retry-failed", action="store_true", help="run failed runs again")
        p.add_argument("--program", help="the korvandel program (default: beside this script,"
                       " the source tree's build, or PATH)")
        p.add_argument("--realisations", type=int, default=0, metavar="N",
                       help="after each run, N runs on copies of its spectrum perturbed by its"
                       " errors around its best model (see korvandel.realisations)")
        p.add_argument("--realisation-seed", type=int, default=1, metavar="S",
                       help="seed of the realisations (default 1): the same S, the same bytes")

    p = sub.add_parser("run", help="run the grid on this machine")
    common(p)
    p.add_argument("--jobs", type=int, default=cores,
                   help="program processes at a time (default: every core, %d)" % cores)
    p.add_argument("--share", help=argparse.SUPPRESS)   # I/N: a Slurm task's part
    p = sub.add_parser("status", help="counts of a batch running here or elsewhere")
    p.add_argument("--work", required=True)
    p = sub.add_parser("slurm", help="run the grid as a Slurm job array")
    common(p)
    p.add_argument("--tasks", type=int, required=True, help="array tasks")
    p.add_argument("--cpus-per-task", type=int, default=1,
                   help="cores of each task, one program process each (default 1)")
    p.add_argument("--partition")
    p.add_argument("--time", help="time limit of each task (sbatch --time)")
    p.add_argument("--sbatch", action="append", metavar="OPTION",
                   help="one more sbatch option, e.g. --sbatch=--account=abc")
    p.add_argument("--wait", action="store_true", help="wait for the job and print the summary")
    args = ap.parse_args(argv)
    try:
        if getattr(args, "jobs", 1) < 1 or getattr(args, "tasks", 1) < 1 \
                or getattr(args, "cpus_per_task", 1) < 1:
            raise BatchError("--jobs, --tasks and --cpus-per-task want a positive count")
        if getattr(args, "realisations", 0) < 0:
            raise BatchError("--realisations wants a positive count")
        return {"run": cmd_run, "status": cmd_status, "slurm": cmd_slurm}[args.command](args)
    except BatchError as e:
        sys.stderr.write("korvandel-batch: %s\n" % e)
        return 2
    except OSError as e:
        sys.stderr.write("korvandel-batch: %s\n" % e)
        return 2


if __name__ == "__main__":
    sys.exit(main())
