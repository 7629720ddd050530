#!/usr/bin/env python3
"""The batch driver's Slurm path against a real Slurm: a job array on the
program's small example gives the local driver's results, keeps going past a
missing spectrum, and, killed with SIGKILL half way and submitted again,
ends with every good run done once and no reservation left (the kill only
with a program that holds locked reservations: without them nothing redoes
a killed run).

Needs a Slurm that answers (`scontrol ping`), as .ci/slurm-local starts one;
exits 77 (skipped) when there is none. The realisations of a run go through
the array too and give the local driver's bytes. Run by ctest as
tools_batch_slurm."""

import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import batch_fixtures as bf  # noqa: E402

SKIP = 77


def slurm_answers():
    if not shutil.which("sbatch") or not shutil.which("scontrol"):
        return "no Slurm commands (sbatch, scontrol) on PATH"
    try:
        p = subprocess.run(["scontrol", "ping"], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        return "scontrol ping: %s" % e
    if p.returncode != 0 or "UP" not in p.stdout:
        return "no Slurm controller answers (scontrol ping: %s)" % (
            (p.stdout + p.stderr).strip().splitlines() or ["nothing"])[-1]
    return None


def node_cpus():
    """The CPUs of the partition's (first) node, as the scheduler counts them."""
    p = subprocess.run(["sinfo", "-h", "-o", "%c"], capture_output=True, text=True, timeout=30)
    return int(p.stdout.split()[0].rstrip("+"))


def array_shape(cpus):
    """Array tasks and CPUs per task that all run at once on a node of
    `cpus` CPUs: three tasks of two CPUs where the node has room, fewer and
    narrower ones on a small node (two tasks of one CPU on two cores), so
    that the drivers the test kills are all running when it kills them."""
    per_task = 2 if cpus >= 4 else 1
    return max(1, min(3, cpus // per_task)), per_task


def queue_empty(job):
    p = subprocess.run(["squeue", "-h", "-j", job, "-o", "%i"], capture_output=True, text=True)
    return p.returncode != 0 or not p.stdout.strip()


class SlurmBatch(bf.ExampleCase):
    N, BAD = 200, 100

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        recs = [bf.record("missing.txt" if k == cls.BAD else "mock_galaxy.txt", "s%03d.out" % k)
                for k in range(1, cls.N + 1)]
        bf.write_grid(cls.dir, "slurm.in", recs, out="slurm/")
        bf.write_grid(cls.dir, "local.in", recs, out="local/")
        p = bf.driver(["run", "local.in", "--jobs", "6"], cls.dir)
        assert p.returncode == 1, p.stdout + p.stderr
        cls.tasks, cls.cpus_per_task = array_shape(node_cpus())

    def submit(self, *extra):
        return bf.driver(["slurm", "slurm.in", "--tasks", str(self.tasks),
                          "--cpus-per-task", str(self.cpus_per_task)] + list(extra), self.dir)

    def kill_half_way(self, work):
        """Submits the job and, once half the runs are done, sends SIGKILL to
        the tasks' drivers (a cancelled job gets SIGTERM first): their program
        processes die with them, and the tasks end. The complete results
        files at that moment."""
        p = self.submit()
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        job = p.stdout.split("job ")[1].split(",")[0]
        deadline = time.time() + 600
        while time.time() < deadline and not queue_empty(job):
            if os.path.exists(os.path.join(work, "journal.jsonl")) and \
                    sum(bf.entries_of(work, "done").values()) >= self.N // 2:
                break
            time.sleep(0.1)
        drivers = {e["driver"] for e in bf.journal(work) if e.get("state") == "driver"}
        self.assertEqual(len(drivers), self.tasks)     # one driver per array task
        for d in drivers:
            try:
                os.kill(int(d.rsplit(":", 1)[1]), signal.SIGKILL)
            except ProcessLookupError:
                pass
        while not queue_empty(job):
            time.sleep(0.2)
        return {n for n in os.listdir(self.path("slurm")) if n.endswith(".out")} - \
            set(bf.placeholder_only(self.path("slurm")))

    def test_job_array_killed_half_way_and_submitted_again(self):
        work = self.path("slurm.in.batch")
        # A killed run is redone only by a program that tells a stale
        # reservation from a live one; without it the job runs once, whole.
        complete = self.kill_half_way(work) if self.locks else set()
        # Submitted (again): the rest, once; the failed run listed.
        p = self.submit("--wait")
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("%d runs: %d done" % (self.N, self.N - 1), p.stdout)
        self.assertIn("1 failed, 0 not finished", p.stdout)
        self.assertIn("run %d: spectrum missing.txt" % self.BAD, p.stdout)
        names = ["s%03d.out" % k for k in range(1, self.N + 1) if k != self.BAD]
        # (A run killed while it wrote its results may leave a temporary file.)
        self.assertEqual(sorted(n for n in os.listdir(self.path("slurm")) if n.endswith(".out")),
                         names)
        self.assertEqual(bf.placeholder_only(self.path("slurm")), [])
        for name in names:
            self.assertEqual(bf.without_timing(self.path("slurm", name)),
                             bf.without_timing(self.path("local", name)), name)
        done = bf.entries_of(work, "done")
        # Without the program's reservation two tasks may both take a run that
        # neither had journaled yet; with it, one of them yields.
        if self.locks:
            self.assertTrue(all(v == 1 for v in done.values()), done)
            for k in range(1, self.N + 1):
                if k != self.BAD and "s%03d.out" % k not in complete:
                    self.assertEqual(done.get(k), 1, k)
        cat = bf.run_tool(bf.CATALOG, ["slurm.in.batch", "-o", "slurm.csv"], self.dir)
        self.assertEqual(cat.returncode, 1, cat.stderr)     # the failed run's row
        with open(self.path("slurm.csv")) as fh:
            rows = [line.split(",")[:2] for line in fh if not line.startswith("#")][1:]
        self.assertEqual(len(rows), self.N)
        self.assertEqual(sum(r[1] == "done" for r in rows), self.N - 1)
        self.assertEqual(rows[self.BAD - 1], [str(self.BAD), "failed"])


    def test_realisations_through_the_job_array(self):
        # The realisations of a run go through the array like the runs, and
        # the same seed gives the local driver's bytes.
        recs = [bf.record("mock_galaxy.txt", "r%d.out" % k) for k in (1, 2, 3)]
        bf.write_grid(self.dir, "real_slurm.in", recs, out="real_slurm/")
        bf.write_grid(self.dir, "real_local.in", recs, out="real_local/")
        opts = ["--realisations", "2", "--realisation-seed", "5"]
        p = bf.driver(["run", "real_local.in", "--jobs", "3"] + opts, self.dir)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        p = bf.driver(["slurm", "real_slurm.in", "--tasks", str(self.tasks), "--cpus-per-task",
                       str(self.cpus_per_task), "--wait"] + opts, self.dir)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("6 realisations (2 of each run, seed 5): 6 done", p.stdout)
        for k in (1, 2, 3):
            for r in (1, 2):
                rel = os.path.join("real", "000", "run%06d" % k, "r%02d.out" % r)
                self.assertEqual(bf.without_timing(self.path("real_slurm.in.batch", rel)),
                                 bf.without_timing(self.path("real_local.in.batch", rel)), rel)
        # Another N for the same work folder is refused before a job is submitted.
        p = bf.driver(["slurm", "real_slurm.in", "--tasks", "1", "--realisations", "3",
                       "--realisation-seed", "5"],
                      self.dir)
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertIn("holds 2 realisations of seed 5", p.stderr)
        self.assertNotIn("job ", p.stdout)

if __name__ == "__main__":
    why = slurm_answers()
    if why:
        print("skipped: %s" % why)
        sys.exit(SKIP)
    if not bf.BUILT:
        print("skipped: korvandel and korvandel_example are not built")
        sys.exit(SKIP)
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
