"""The realisations of a korvandel-batch work folder (see korvandel.realisations).

After the runs of the grid, `run GRID --realisations N` works through N
realisations of every run that ended with results, with the batch's own
machinery: a journal of their own (real/journal.jsonl), the program's
reservation of each results file, resumption, Slurm shares. A realisation's
spectrum, seeds and one-run grid are made when it is first started (from its
run's results file, the same bytes whoever makes them), so that a driver
killed at any point leaves nothing half made. Standard library only.
"""

import json
import os

from . import batch as B
from . import records, realisations
from ._float32 import f32_text  # noqa: F401  (the writer of the fluxes)
from .config import Config, ConfigError


def open_settings(batch, n, seed):
    """Writes realisations.json on first use; a later run must ask for the
    same N and S."""
    if batch.meta["run_mode"] == "PDF":
        raise B.BatchError("realisations need results files; a PDF batch writes none")
    if n < 1:
        raise B.BatchError("--realisations wants a positive count")
    path = os.path.join(batch.work, "realisations.json")
    want = {"format": realisations.FORMAT, "N": n, "seed": seed, "runs": batch.meta["runs"]}
    have = realisations.read_settings(batch.work)
    if have is None:
        B.write_atomic(path, json.dumps(want, indent=1).encode() + b"\n")
        return want
    if (have.get("N"), have.get("seed")) != (n, seed):
        raise B.BatchError("%s holds %d realisations of seed %d per run: give the same"
                           " --realisations and --realisation-seed, or a new --work folder"
                           % (batch.work, have.get("N"), have.get("seed")))
    return have


class RealisationBatch:
    """The realisations of a batch as a batch of their own: run m is
    realisation r of run k, m = (k - 1) N + r."""

    def __init__(self, parent, settings):
        self.parent = parent
        self.work = parent.work
        self.n = settings["N"]
        self.seed = settings["seed"]
        self.meta = {"runs": parent.meta["runs"] * self.n}
        os.makedirs(os.path.join(self.work, "real"), exist_ok=True)
        self.journal = B.Journal(os.path.join(self.work, "real", "journal.jsonl"),
                                 self.meta["runs"])
        self.journal.refresh()
        self._usable = {}

    def usable(self, k):
        """Whether run k ended with a results file whose fit can be used (a
        degenerate fit's model is no model to perturb)."""
        if k not in self._usable:
            from . import outputs
            info = self.parent.run(k)
            if B.output_state(info["output"]) != "complete":
                return False            # not yet, perhaps: asked again later
            try:
                ok = outputs.unusable_reason(outputs.read_results(info["output"])) is None
            except (OSError, ValueError):
                ok = False
            self._usable[k] = ok
        return self._usable[k]

    def locate(self, m):
        return (m - 1) // self.n + 1, (m - 1) % self.n + 1

    def numbers(self, runs):
        return [(k - 1) * self.n + r for k in runs for r in range(1, self.n + 1)]

    def _base(self, m):
        k, r = self.locate(m)
        d = realisations.folder(self.work, self.parent.width(), k)
        return k, r, d, os.path.join(d, realisations.stem(self.n, r))

    def run_file(self, kind, m, ext):
        base = self._base(m)[3]
        return base + (".in" if kind == "grids" else ext)

    def run(self, m):
        k, r, d, base = self._base(m)
        name = os.path.basename(base)
        return {"run": m, "of_run": k, "realisation": r, "seed": realisations.run_seed(self.seed, k, r),
                "arq_obs": name + ".txt", "arq_out": name + ".out", "output": base + ".out",
                "reserved": base + ".out"}

    def make_inputs(self, m):
        """The spectrum, seeds and grid of realisation m (kept when there)."""
        k, r, d, base = self._base(m)
        grid_path = base + ".in"
        if os.path.exists(grid_path):
            return
        info = self.parent.run(k)
        grid = B.Grid(self.parent.run_file("grids", k, ".in"))
        record = list(grid.runs())[0]
        try:
            header_line = Config.read_values(info["arq_config"], ["IsObsHeaderLine"])
        except (ConfigError, OSError, records.RecordError) as e:
            raise ValueError("the configuration of run %d: %s" % (k, e)) from None
        err_col = B.parse_int(grid.values["IsErrSpecAvailable"], "IsErrSpecAvailable")
        flag_col = B.parse_int(grid.values["IsFlagSpecAvailable"], "IsFlagSpecAvailable")
        if err_col != 1:
            raise ValueError("run %d: realisations need the spectrum's errors"
                             " (IsErrSpecAvailable 1)" % k)
        results = realisations_results(info["output"])
        obs = records.join_dir(B.dir_part(grid.values["obs_dir"]), info["arq_obs"])
        noise = realisations.noise_seed(self.seed, k, r)
        text = realisations.perturbed_spectrum(obs, results, 4 if flag_col == 1 else 3,
                                               header_line["IsObsHeaderLine"] != 0,
                                               realisations.Normal(noise))
        os.makedirs(d, exist_ok=True)
        B.write_atomic(base + ".txt", text.encode("latin-1"))
        seeds = {"run": k, "realisation": r, "realisation_seed": self.seed,
                 "noise_seed": noise, "seed": realisations.run_seed(self.seed, k, r),
                 "spectrum": obs, "results": info["output"]}
        B.write_atomic(base + ".json", json.dumps(seeds, indent=1).encode() + b"\n")
        folder = d + "/"
        lines = []
        for name, _ in grid.HEADER:
            a, b = grid.spans[name]
            if name == "N_runs":
                lines.append("1                    [N_runs: realisation %d of run %d]" % (r, k))
            elif name in ("obs_dir", "out_dir"):
                lines.append("%s  [%s]" % (folder, name))
            elif name == "idum_orig":
                lines.append("%-20d [idum_orig]" % seeds["seed"])
            else:
                lines.extend(grid.header_lines[a:b])
        rec = list(record)
        rec[0] = (os.path.basename(base) + ".txt", True)
        rec[7] = (os.path.basename(base) + ".out", True)
        lines.append(grid.record_line(rec))
        B.write_atomic(grid_path, "\n".join(lines).encode("latin-1") + b"\n")


def realisations_results(path):
    from . import outputs
    return outputs.read_results(path)


class RealisationDriver(B.Driver):
    """A Driver over the realisations: a realisation starts once its run has
    ended with results; its inputs are made just before."""

    def __init__(self, rbatch, program, jobs, retry_failed):
        super().__init__(rbatch, program, jobs, retry_failed)
        self.parent_journal = rbatch.parent.journal

    def parent_done(self, m):
        k = self.batch.locate(m)[0]
        state = self.parent_journal.state(k)[0]
        return state in ("done", "skipped") and self.batch.usable(k)

    def launchable(self, m, force):
        if not self.parent_done(m):
            return "no"
        return super().launchable(m, force)

    def launch(self, m):
        try:
            self.batch.make_inputs(m)
        except (OSError, ValueError) as e:
            self.tried.add(m)
            self.journal.append(self.journal.entry(m, "failed", attempt="%s:inputs" % self.id,
                                                   exit=None, message=[str(e)],
                                                   arq_obs=self.batch.run(m)["arq_obs"],
                                                   arq_out=self.batch.run(m)["arq_out"]))
            return
        super().launch(m)


def summary(rbatch, out):
    """The realisations' counts; returns 1 when one failed or is not finished
    (those of runs without results apart)."""
    j = rbatch.journal
    j.refresh()
    pj = rbatch.parent.journal
    pj.refresh()
    total = rbatch.meta["runs"]
    c = {"done": 0, "skipped": 0, "failed": 0, "aborted": 0, "open": 0, "no_run": 0}
    failed = []
    for k in range(1, rbatch.parent.meta["runs"] + 1):
        has = pj.state(k)[0] in ("done", "skipped") and rbatch.usable(k)
        for m in range((k - 1) * rbatch.n + 1, k * rbatch.n + 1):
            state, e = j.state(m)
            if state in ("done", "skipped", "aborted"):
                c[state] += 1
            elif state == "failed":
                c["failed"] += 1
                failed.append((m, e))
            elif has:
                c["open"] += 1
            else:
                c["no_run"] += 1
    out.write("korvandel-batch: %d realisations (%d of each run, seed %d): %d done, %d aborted,"
              " %d failed, %d not run (their run has no usable results), %d not finished\n"
              % (total, rbatch.n, rbatch.seed, c["done"] + c["skipped"], c["aborted"],
                 c["failed"], c["no_run"], c["open"]))
    for m, e in failed[:20]:
        k, r = rbatch.locate(m)
        out.write("  run %d, realisation %d: %s\n" % (k, r, (e or {}).get("message", [""])[-1]))
    if len(failed) > 20:
        out.write("  and %d more failed realisations\n" % (len(failed) - 20))
    return 1 if c["failed"] or c["open"] else 0
