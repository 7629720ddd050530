"""Realisations in the batch driver, on the program's small example: the
perturbed spectra follow their rules and their seed, the realisations run
after their runs (not after a failed one), resume after a SIGKILL without
redoing what was done, and give the catalogue its percentiles; all of it
without numpy."""

import csv
import io
import os
import signal
import subprocess
import sys
import time
import unittest

import batch_fixtures as bf

sys.path.insert(0, os.path.join(bf.ROOT, "python"))
from korvandel._float32 import f32_text  # noqa: E402


def no_numpy_env(folder):
    """An environment in which `import numpy` fails, as on a node without it."""
    fake = os.path.join(folder, "no_numpy")
    os.makedirs(os.path.join(fake, "numpy"), exist_ok=True)
    with open(os.path.join(fake, "numpy", "__init__.py"), "w") as fh:
        fh.write("raise ImportError('no numpy here')\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = fake
    return env


def points(path):
    """[(wavelength, flux, error, flag)] of a four-column spectrum file."""
    with open(path) as fh:
        return [tuple(float(v) for v in line.split()) for line in fh if line.strip()]


def catalog_rows(work, cwd, status=0):
    """The catalogue's rows; status 1 when a row has no usable fit."""
    out = os.path.join(cwd, "cat_%s.csv" % os.path.basename(work))
    p = subprocess.run([sys.executable, bf.CATALOG, work, "-o", out], cwd=cwd,
                       capture_output=True, text=True, timeout=300)
    assert p.returncode == status, p.stderr
    with open(out) as fh:
        return list(csv.DictReader(io.StringIO("".join(s for s in fh if not s.startswith("#")))))


@unittest.skipUnless(bf.BUILT, "korvandel and korvandel_example are not built")
class Realisations(bf.ExampleCase):
    def real(self, work, k, r, ext):
        return os.path.join(self.dir, work, "real", "000", "run%06d" % k, "r%02d%s" % (r, ext))

    def test_end_to_end_without_numpy(self):
        recs = [bf.record("mock_galaxy.txt", "e1.out"), bf.record("missing.txt", "e2.out"),
                bf.record("mock_galaxy.txt", "e3.out")]
        bf.write_grid(self.dir, "real.in", recs, out="real/")
        env = no_numpy_env(self.dir)
        args = ["run", "real.in", "--jobs", "3", "--realisations", "3", "--realisation-seed", "7"]
        p = bf.driver(args, self.dir, env=env)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)     # run 2 failed
        self.assertIn("9 realisations (3 of each run, seed 7): 6 done, 0 aborted, 0 failed,"
                      " 3 not run (their run has no usable results), 0 not finished", p.stdout)
        work = "real.in.batch"
        for k in (1, 3):
            for r in (1, 2, 3):
                self.assertTrue(os.path.exists(self.real(work, k, r, ".out")), (k, r))
        self.assertFalse(os.path.exists(self.real(work, 2, 1, ".txt")))

        # The perturbed spectrum: inside the fitted window (3900-4500 A) the
        # unflagged points get a new flux, the rest is kept value for value;
        # every number is the shortest text of its single-precision value.
        orig = points(self.path("spectra", "mock_galaxy.txt"))
        pert = points(self.real(work, 1, 1, ".txt"))
        self.assertEqual(len(orig), len(pert))
        changed = 0
        for (l, f, e, g), (l2, f2, e2, g2) in zip(orig, pert):
            self.assertEqual((l, e, g), (l2, e2, g2))
            if 3900 <= l <= 4500 and g <= 1:
                changed += f != f2
                self.assertLess(abs(f2 - f), 10 * e + 5)     # near the model, not wild
            else:
                self.assertEqual(f, f2)
        self.assertGreater(changed, 590)
        with open(self.real(work, 1, 1, ".txt")) as fh:
            flux = [v[1] for v in (line.split() for line in fh) if float(v[3]) <= 1]
        self.assertTrue(all(t == f32_text(float(t)) for t in flux[200:260]))
        # The realisation's grid: its spectrum and results in its folder, its
        # own seed, the run's configuration, base and mask.
        with open(self.real(work, 1, 2, ".in")) as fh:
            grid = fh.read()
        self.assertIn("real.in.batch/real/000/run000001/  [obs_dir]", grid)
        self.assertIn("'r02.txt'  'config_example.txt'  'base_list.txt'  'mask_example.txt'", grid)

        # The same seed gives the same bytes in another folder; another seed not.
        q = bf.driver(args + ["--work", "again"], self.dir, env=env)
        self.assertEqual(q.returncode, 1)
        q = bf.driver(["run", "real.in", "--work", "other", "--realisations", "1"], self.dir,
                      env=env)
        for r in (1, 2, 3):
            with open(self.real(work, 3, r, ".txt"), "rb") as a, \
                    open(self.real("again", 3, r, ".txt"), "rb") as b:
                self.assertEqual(a.read(), b.read())
            self.assertEqual(bf.without_timing(self.real(work, 3, r, ".out")),
                             bf.without_timing(self.real("again", 3, r, ".out")))
        with open(self.real(work, 1, 1, ".txt"), "rb") as a, \
                open(self.real("other", 1, 1, ".txt"), "rb") as b:
            self.assertNotEqual(a.read(), b.read())
        # A second N or S for the same folder is refused.
        q = bf.driver(["run", "real.in", "--realisations", "4", "--realisation-seed", "7"],
                      self.dir, env=env)
        self.assertEqual(q.returncode, 2)
        self.assertIn("holds 3 realisations of seed 7", q.stderr)

        # The catalogue: percentiles over the three realisations.
        rows = catalog_rows(work, self.dir, status=1)          # run 2 failed
        self.assertEqual([r["N_real"] for r in rows], ["3", "", "3"])
        for row in (rows[0], rows[2]):
            for name in ("v0", "vd", "AV", "logt_L", "chi2_Nl_eff", "x_age_ge_3Gyr"):
                lo, mid, hi, err = (float(row[name + s]) for s in ("_p16", "_p50", "_p84", "_err"))
                self.assertTrue(lo <= mid <= hi, (name, lo, mid, hi))
                self.assertAlmostEqual(err, (hi - lo) / 2)
            self.assertGreater(float(row["v0_err"]), 0)
        self.assertEqual(rows[1]["v0_err"], "")

    def test_resumes_after_a_kill(self):
        recs = [bf.record("mock_galaxy.txt", "k%d.out" % k) for k in (1, 2)]
        bf.write_grid(self.dir, "kill.in", recs, out="kill/")
        args = ["run", "kill.in", "--jobs", "2", "--realisations", "6", "--program", bf.PROGRAM]
        p = subprocess.Popen([sys.executable, bf.DRIVER] + args, cwd=self.dir,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        journal = self.path("kill.in.batch", "real", "journal.jsonl")
        deadline = time.time() + 120
        done = []
        while time.time() < deadline and p.poll() is None:
            if os.path.exists(journal):
                done = [e for e in bf.journal(self.path("kill.in.batch", "real"))
                        if e.get("state") == "done"]
                if len(done) >= 3:
                    break
            time.sleep(0.05)
        p.send_signal(signal.SIGKILL)
        p.wait()
        if len(done) >= 12:
            self.skipTest("the batch ended before it could be killed")
        kept = {}
        for e in done:
            k, r = (e["run"] - 1) // 6 + 1, (e["run"] - 1) % 6 + 1
            st = os.stat(self.real("kill.in.batch", k, r, ".out"))
            kept[(k, r)] = (st.st_ino, st.st_mtime_ns)
        q = bf.driver(args[:-2], self.dir)
        self.assertEqual(q.returncode, 0, q.stdout + q.stderr)
        self.assertIn("12 realisations (6 of each run, seed 1): 12 done", q.stdout)
        for (k, r), ident in kept.items():
            st = os.stat(self.real("kill.in.batch", k, r, ".out"))
            self.assertEqual((st.st_ino, st.st_mtime_ns), ident, (k, r))
        for k in (1, 2):
            for r in range(1, 7):
                with open(self.real("kill.in.batch", k, r, ".out")) as fh:
                    self.assertIn("## Synthetic spectrum", fh.read())
        rows = catalog_rows("kill.in.batch", self.dir)
        self.assertEqual([r["N_real"] for r in rows], ["6", "6"])

    def test_refused_where_it_has_no_meaning(self):
        bf.write_grid(self.dir, "pdf.in", [bf.record("mock_galaxy.txt", "p.chains",
                                                     config="config_pdf.txt")],
                      out="pdf/", mode="PDF")
        p = bf.driver(["run", "pdf.in", "--realisations", "2"], self.dir)
        self.assertEqual(p.returncode, 2)
        self.assertIn("a PDF batch writes none", p.stderr)
        p = bf.driver(["run", "pdf.in", "--realisations", "-1"], self.dir)
        self.assertEqual(p.returncode, 2)


if __name__ == "__main__":
    unittest.main()
