"""The grid file: fifteen header records shared by all runs, then one run
record per run (the program reads it on standard input).

    g = Grid(run_mode="FIT", l_ini=3700.0, l_fin=5600.0)
    g.runs.append(RunRecord(arq_obs="galaxy.txt", arq_config="config.txt",
                            arq_base="base_list.txt", arq_masks="masks.txt",
                            arq_out="galaxy.out"))
    g.write("grid.in")

The defaults are those of the shipped example's grid_fit.in.
"""

import os

from ._fields import Field, TypedRecord, check_value
from .records import (WHOLE, RecordError, RecordReader, bare_or_quoted, dir_length, join_dir,
                      real_text)

__all__ = ["Grid", "RunRecord", "GridError"]


class GridError(ValueError):
    """A grid file that cannot be read or a grid that cannot be written."""


def _dir_field(name, default, label):
    return Field(name, WHOLE, default, label)


N_RUNS = Field("N_runs", "int", 0, "N_runs")  # written as len(runs)
HEADER = (
    _dir_field("base_dir", "base/", "base_dir: directory of the component spectra"),
    _dir_field("obs_dir", "spectra/", "obs_dir: directory of the observed spectra"),
    _dir_field("mask_dir", "masks/", "mask_dir: directory of the mask files"),
    _dir_field("out_dir", "out/", "out_dir: directory of the results files"),
    Field("idum_orig", "int", -20240612, "idum_orig: random seed"),
    Field("llow_SN", "real", 4730.0, "llow_SN (A): S/N window"),
    Field("lupp_SN", "real", 4780.0, "lupp_SN (A)"),
    Field("l_ini", "real", 3700.0, "l_ini (A): fitting range"),
    Field("l_fin", "real", 5600.0, "l_fin (A)"),
    Field("dl", "real", 1.0, "dl (A): step of the fitting grid"),
    Field("fscale_chi2", "real", 1.0, "fscale_chi2"),
    Field("run_mode", 3, "FIT", "run_mode: FIT, FXK (fixed kinematics) or PDF (sampling)",
          ("FIT", "FXK", "PDF")),
    Field("IsErrSpecAvailable", "int", 1, "IsErrSpecAvailable: spectra have an error column",
          (0, 1)),
    Field("IsFlagSpecAvailable", "int", 1, "IsFlagSpecAvailable: spectra have a flag column",
          (0, 1)),
)

RUN_FIELDS = (
    Field("arq_obs", WHOLE, "", "observed spectrum, in obs_dir"),
    Field("arq_config", WHOLE, "", "configuration file"),
    Field("arq_base", WHOLE, "", "base list file"),
    Field("arq_masks", WHOLE, "", "mask file, in mask_dir"),
    Field("red_law_option", 3, "CCM", "extinction law"),
    Field("v0_ini", "real", 0.0, "starting v0 (km/s)"),
    Field("vd_ini", "real", 150.0, "starting vd (km/s)"),
    Field("arq_out", WHOLE, "", "results file, in out_dir"),
)


class RunRecord(TypedRecord):
    """One run: arq_obs, arq_config, arq_base, arq_masks, red_law_option,
    v0_ini, vd_ini, arq_out. File names are written between apostrophes when
    they hold a blank, comma or slash (a bare name would end there)."""

    FIELDS = RUN_FIELDS
    KIND = "run record"

    def __init__(self, *args, **values):
        if len(args) > len(RUN_FIELDS):
            raise TypeError("a run record holds %d values, not %d" % (len(RUN_FIELDS), len(args)))
        for f, v in zip(RUN_FIELDS, args):
            if f.name in values:
                raise TypeError("run record value %s given twice" % f.name)
            values[f.name] = v
        super().__init__(**values)

    def line(self):
        """The record as one line of the grid file."""
        missing = [f.name for f in RUN_FIELDS
                   if isinstance(f.kind, int) and not self._values[f.name]]
        if missing:
            raise GridError("run record without %s" % ", ".join(missing))
        parts = []
        for f in RUN_FIELDS:
            v = self._values[f.name]
            parts.append(real_text(v) if f.kind == "real" else bare_or_quoted(v))
        return "  ".join(parts)


class Grid(TypedRecord):
    """The grid header by name and the list `runs` of RunRecord (see the module).

    Directories are joined to file names by plain concatenation, so a
    directory that does not end with a slash gets one; an empty directory
    leaves file names as they are (relative to the working directory). A
    directory may not hold two blanks in a row: the program's directory ends
    there.
    """

    FIELDS = HEADER
    KIND = "grid"
    PLAIN = ("runs",)

    def __init__(self, runs=(), **values):
        super().__init__(**values)
        self.runs = list(runs)

    def __setitem__(self, name, value):
        if name in ("base_dir", "obs_dir", "mask_dir", "out_dir"):
            value = _directory(name, value)
        super().__setitem__(name, value)

    def __setattr__(self, name, value):
        if name in ("base_dir", "obs_dir", "mask_dir", "out_dir"):
            self[name] = value
        else:
            super().__setattr__(name, value)

    @property
    def N_runs(self):
        return len(self.runs)

    def __eq__(self, other):
        return super().__eq__(other) and self.runs == other.runs

    def add_run(self, *args, **values):
        """Appends a RunRecord made of these values; returns it."""
        r = args[0] if len(args) == 1 and isinstance(args[0], RunRecord) else RunRecord(*args, **values)
        self.runs.append(r)
        return r

    def output_path(self, run):
        """Where a run's output goes, relative to the working directory: the
        results file in out_dir ("FIT", "FXK"), the chain-sample file under
        its own name ("PDF")."""
        if self.run_mode == "PDF":
            return run.arq_out
        return join_dir(self.out_dir, run.arq_out)

    def lines(self):
        if self.IsErrSpecAvailable == 0 and self.IsFlagSpecAvailable == 1:
            raise GridError("grid: a flag column needs an error column "
                            "(IsFlagSpecAvailable = 1 with IsErrSpecAvailable = 0)")
        out = [str(len(self.runs)).ljust(20) + "  [" + N_RUNS.label + "]"]
        for f in HEADER:
            v = self._values[f.name]
            if f.kind == WHOLE:  # a directory: the whole line, cut at two blanks
                text = v
            elif f.kind == "int":
                text = str(v)
            elif f.kind == "real":
                text = real_text(v)
            else:
                text = v
            out.append(text.ljust(20) + "  [" + f.label + "]")
        for r in self.runs:
            out.append(r.line())
        return out

    def text(self):
        """The grid file as one string (what the program reads on standard input)."""
        return "\n".join(self.lines()) + "\n"

    def write(self, path):
        with open(path, "w") as fh:
            fh.write(self.text())
        return path

    @classmethod
    def read(cls, path):
        """Reads a grid file as the program does: the header, then N_runs run
        records (nothing after them is read)."""
        rd = RecordReader.from_file(path)
        values = {}
        try:
            (n_runs,) = rd.read(["int"], what=["N_runs"])
            for f in HEADER:
                if f.kind == WHOLE:
                    values[f.name] = rd.field()
                else:
                    (values[f.name],) = rd.read([f.kind], what=[f.name])
            runs = []
            # The program reads every run record into the same variables: a
            # value that a record leaves out (an empty value, a slash) keeps
            # the one of the record before, and before the first record the
            # texts are blank and the reals 0.
            current = {f.name: ("" if isinstance(f.kind, int) else 0.0) for f in RUN_FIELDS}
            for _ in range(n_runs or 0):
                kinds = [f.kind for f in RUN_FIELDS]
                vals = rd.read(kinds, what=[f.name for f in RUN_FIELDS])
                current.update({f.name: v for f, v in zip(RUN_FIELDS, vals) if v is not None})
                runs.append(RunRecord(**current))
        except RecordError as e:
            raise GridError(str(e)) from None
        except (TypeError, ValueError) as e:
            raise GridError("%s: %s" % (path, e)) from None
        g = cls.__new__(cls)
        TypedRecord.__init__(g)
        g.runs = runs
        for name, v in values.items():
            if v is None:
                continue
            if name.endswith("_dir"):
                # As the program uses it: the part before two blanks.
                g._values[name] = v[:dir_length(v)]
                continue
            try:
                g[name] = v
            except (TypeError, ValueError) as e:
                raise GridError("%s: %s" % (path, e)) from None
        return g


def _directory(name, value):
    if isinstance(value, os.PathLike):
        value = os.fspath(value)
    value = check_value("grid", Field(name, WHOLE, ""), value)
    if "  " in value:
        raise ValueError("grid: %s %r holds two blanks in a row, where the program's "
                         "directory name ends" % (name, value))
    if value and not value.endswith("/"):
        value += "/"
    if value.startswith(" "):
        raise ValueError("grid: %s %r begins with a blank" % (name, value))
    return value
