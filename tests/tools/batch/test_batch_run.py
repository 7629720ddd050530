"""The batch driver on the program's small example: keeps going past a bad
run, logs and journals every run, resumes without redoing anything, gives
results that do not depend on the number of workers, shares a grid with a
second driver, and survives a SIGKILL."""

import os
import pty
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

import batch_fixtures as bf


def file_ids(folder):
    """name -> (inode, mtime) of the complete results files (*.out) of a
    folder; a killed run may leave a temporary file of its own."""
    ids = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if name.endswith(".out") and name not in bf.placeholder_only(folder):
            st = os.stat(path)
            ids[name] = (st.st_ino, st.st_mtime_ns)
    return ids


@unittest.skipUnless(bf.BUILT, "korvandel and korvandel_example are not built")
class Batch(bf.ExampleCase):
    def need_locks(self):
        if not self.locks:
            self.skipTest("the program has no --skip-existing reservation yet")

    def test_keeps_going_logs_journals_and_resumes(self):
        good = lambda k: bf.record("mock_galaxy.txt", "k%d.out" % k)  # noqa: E731
        recs = [good(1), good(2), bf.record("missing.txt", "k3.out"), good(4),
                bf.record("dark.txt", "k5.out"), good(6)]
        bf.write_grid(self.dir, "keep.in", recs, out="keep/")
        p = bf.driver(["run", "keep.in", "--jobs", "3"], self.dir)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        # The summary: counts, then the failed run with its spectrum and message.
        self.assertIn("6 runs: 4 done (4 computed, 0 skipped: their results were there),"
                      " 1 aborted, 1 failed, 0 not finished", p.stdout)
        self.assertIn("run 3: spectrum missing.txt, output k3.out", p.stdout)
        self.assertIn("[Open] ERROR! File spectra/missing.txt does not exist", p.stdout)
        self.assertIn("Aborted for a non-positive normalisation flux: run 5 (dark.txt)", p.stdout)
        self.assertEqual(p.stderr, "")     # not a terminal: no progress line
        work = self.path("keep.in.batch")
        # One log per run, with the program's standard output; the journal's
        # final states; the failed run's exit status and message.
        for k in range(1, 7):
            with open(os.path.join(work, "logs", "000", "run%06d.log" % k)) as fh:
                log = fh.read()
            self.assertIn("Welcome to KORVANDEL", log)
            if k == 1:
                self.assertIn("**> RESULTS for", log)
        last = {}
        for e in bf.journal(work):
            if "run" in e:
                last[e["run"]] = e
        self.assertEqual([last[k]["state"] for k in range(1, 7)],
                         ["done", "done", "failed", "done", "aborted", "done"])
        self.assertEqual(last[3]["exit"], 1)
        self.assertIn("exit status 1", last[3]["message"])
        running = [e for e in bf.journal(work) if e.get("state") == "running"]
        self.assertEqual(sorted(e["run"] for e in running), [1, 2, 3, 4, 5, 6])
        self.assertTrue(all(e["host"] == socket.gethostname() and e["pid"] > 0
                            for e in running))
        # Results for the good runs only, and no reservation left behind; the
        # aborted run's file is where the program puts it.
        self.assertEqual(sorted(os.listdir(self.path("keep"))),
                         ["k1.out", "k2.out", "k4.out", "k6.out"])
        with open(self.path("k5.out")) as fh:
            self.assertIn("## Run aborted:(", fh.read())
        ids = file_ids(self.path("keep"))

        # The catalogue of the work folder: one row per run.
        cat = bf.run_tool(bf.CATALOG, ["keep.in.batch", "-o", "keep.csv"], self.dir)
        # A failed and an aborted run: rows without a fit, exit status 1.
        self.assertEqual(cat.returncode, 1, cat.stderr)
        self.assertIn("2 of 6 rows without a usable fit", cat.stderr)
        with open(self.path("keep.csv")) as fh:
            rows = [line.split(",") for line in fh if not line.startswith("#")][1:]
        self.assertEqual([(r[0], r[1]) for r in rows],
                         [("1", "done"), ("2", "done"), ("3", "failed"), ("4", "done"),
                          ("5", "aborted"), ("6", "done")])

        # Again: nothing is redone; the failed run stays failed.
        p = bf.driver(["run", "keep.in", "--jobs", "3"], self.dir)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(file_ids(self.path("keep")), ids)
        self.assertEqual(bf.entries_of(work, "running"), dict.fromkeys(range(1, 7), 1))
        # With the spectrum in place, --retry-failed does run 3 and nothing else.
        shutil.copy(self.path("spectra", "mock_galaxy.txt"), self.path("spectra", "missing.txt"))
        self.addCleanup(os.unlink, self.path("spectra", "missing.txt"))
        p = bf.driver(["run", "keep.in", "--retry-failed"], self.dir)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertIn("6 runs: 5 done", p.stdout)
        self.assertEqual(bf.entries_of(work, "running"), {1: 1, 2: 1, 3: 2, 4: 1, 5: 1, 6: 1})
        self.assertEqual(file_ids(self.path("keep")).keys() - ids.keys(), {"k3.out"})
        st = bf.driver(["status", "--work", "keep.in.batch"], self.dir)
        self.assertIn("5/6 done, 1 aborted, 0 failed, 0 running", st.stdout)
        self.assertIn("5 done, 0 skipped, 1 aborted, 0 failed, 0 running, 0 queued", st.stdout)

    def test_results_do_not_depend_on_the_number_of_workers(self):
        recs = [bf.record("mock_galaxy.txt", "w%d.out" % k) for k in range(1, 9)]
        for jobs in (1, 4):
            bf.write_grid(self.dir, "w%d.in" % jobs, recs, out="w%d/" % jobs, seed=11)
            p = bf.driver(["run", "w%d.in" % jobs, "--jobs", str(jobs)], self.dir)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        for k in range(1, 9):
            name = "w%d.out" % k
            self.assertEqual(bf.without_timing(self.path("w1", name)),
                             bf.without_timing(self.path("w4", name)), name)
        # Run 1 starts the serial process too: nothing carries over into it.
        bf.write_grid(self.dir, "w0.in", recs[:1], out="w0/", seed=11)
        with open(self.path("w0.in")) as g:
            subprocess.run([bf.PROGRAM], stdin=g, cwd=self.dir, check=True, capture_output=True)
        self.assertEqual(bf.without_timing(self.path("w0", "w1.out")),
                         bf.without_timing(self.path("w4", "w1.out")))

    def test_work_folder_belongs_to_its_grid(self):
        bf.write_grid(self.dir, "own.in", [bf.record("mock_galaxy.txt", "o1.out")], out="own/")
        self.assertEqual(bf.driver(["run", "own.in"], self.dir).returncode, 0)
        p = bf.driver(["run", os.path.join(self.dir, "own.in"), "--work",
                       os.path.join(self.dir, "own.in.batch")], self.path("base"))
        self.assertEqual(p.returncode, 2)
        self.assertIn("run it from there", p.stderr)
        with open(self.path("own.in"), "a") as fh:
            fh.write("an edit\n")
        p = bf.driver(["run", "own.in"], self.dir)
        self.assertEqual(p.returncode, 2)
        self.assertIn("was made for another version of own.in", p.stderr)
        # The program checks the header itself, with its own messages.
        bf.write_grid(self.dir, "bad.in", [], mode="fit")
        p = bf.driver(["run", "bad.in"], self.dir)
        self.assertEqual(p.returncode, 2)
        self.assertIn(" What are you doing? fit should be = FIT or FXK ...", p.stderr)

    def test_progress_line_on_a_terminal(self):
        recs = [bf.record("mock_galaxy.txt", "p%d.out" % k) for k in range(1, 5)]
        bf.write_grid(self.dir, "prog.in", recs, out="prog/")
        master, slave = pty.openpty()
        p = subprocess.Popen([sys.executable, bf.DRIVER, "run", "prog.in", "--jobs", "2",
                              "--program", bf.PROGRAM], cwd=self.dir, stdout=subprocess.PIPE,
                             stderr=slave, text=True)
        out, _ = p.communicate(timeout=300)
        os.close(slave)
        seen = b""
        try:
            while True:
                chunk = os.read(master, 65536)
                if not chunk:
                    break
                seen += chunk
        except OSError:
            pass
        os.close(master)
        self.assertEqual(p.returncode, 0)
        text = seen.decode()
        self.assertRegex(text, r"\r\x1b\[K\d/4 done, 0 failed, \d running, 0:\d\d elapsed")
        self.assertTrue(text.endswith("\r\x1b[K"))       # cleared at the end
        self.assertNotIn("\x1b", out)                    # the summary is plain

    def test_sigterm_stops_the_runs_without_failing_them(self):
        # What a cancelled or timed-out Slurm job gets: the runs in progress
        # end interrupted, none failed, and the next start does the rest.
        recs = [bf.record("mock_galaxy.txt", "i%02d.out" % k) for k in range(1, 61)]
        bf.write_grid(self.dir, "term.in", recs, out="term/")
        work = self.path("term.in.batch")
        cmd = [sys.executable, bf.DRIVER, "run", "term.in", "--jobs", "4", "--program", bf.PROGRAM]
        p = subprocess.Popen(cmd, cwd=self.dir, stdout=subprocess.PIPE, text=True)
        while not os.path.exists(os.path.join(work, "journal.jsonl")) or \
                len(bf.entries_of(work, "done")) < 8:
            time.sleep(0.02)
        p.send_signal(signal.SIGTERM)
        out = p.communicate(timeout=300)[0]
        self.assertEqual(p.returncode, 128 + signal.SIGTERM, out)
        self.assertIn("0 failed", out)
        self.assertIn("Run the same command again to finish the batch.", out)
        self.assertEqual(bf.entries_of(work, "failed"), {})
        r = bf.driver(["run", "term.in"], self.dir)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("60 runs: 60 done", r.stdout)

    def test_two_drivers_never_run_a_run_twice(self):
        self.need_locks()
        recs = [bf.record("mock_galaxy.txt", "t%d.out" % k) for k in range(1, 41)]
        bf.write_grid(self.dir, "two.in", recs, out="two/")
        cmd = [sys.executable, bf.DRIVER, "run", "two.in", "--jobs", "3", "--program", bf.PROGRAM]
        procs = [subprocess.Popen(cmd, cwd=self.dir, stdout=subprocess.PIPE, text=True)
                 for _ in range(2)]
        outs = [p.communicate(timeout=600)[0] for p in procs]
        for p, out in zip(procs, outs):
            self.assertEqual(p.returncode, 0, out)
            self.assertIn("40 runs: 40 done", out)
        work = self.path("two.in.batch")
        self.assertEqual(bf.entries_of(work, "done"), dict.fromkeys(range(1, 41), 1))
        drivers = {e["driver"] for e in bf.journal(work) if e.get("state") == "running"}
        self.assertEqual(len(drivers), 2)
        self.assertEqual(len(os.listdir(self.path("two"))), 40)
        self.assertEqual(bf.placeholder_only(self.path("two")), [])

    def test_sigkill_half_way_then_resume(self):
        self.need_locks()
        n, bad = 300, 150
        recs = [bf.record("missing.txt" if k == bad else "mock_galaxy.txt", "s%03d.out" % k)
                for k in range(1, n + 1)]
        bf.write_grid(self.dir, "kill.in", recs, out="kill/")
        work = self.path("kill.in.batch")
        cmd = [sys.executable, bf.DRIVER, "run", "kill.in", "--jobs", "8", "--program", bf.PROGRAM]
        p = subprocess.Popen(cmd, cwd=self.dir, stdout=subprocess.DEVNULL)
        deadline = time.time() + 600
        while time.time() < deadline:
            time.sleep(0.05)
            if os.path.exists(os.path.join(work, "journal.jsonl")) and \
                    sum(bf.entries_of(work, "done").values()) >= n // 2:
                break
        p.send_signal(signal.SIGKILL)
        p.wait()
        # Its workers die with it: wait until the pids it journaled are gone.
        pids = [e["pid"] for e in bf.journal(work) if e.get("state") == "running"]
        while any(_is_korvandel(pid) for pid in pids):
            time.sleep(0.05)
        before = file_ids(self.path("kill"))
        self.assertLess(len(before), n - 1)
        r = bf.driver(["run", "kill.in", "--jobs", "8"], self.dir)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("300 runs: 299 done", r.stdout)
        self.assertIn("1 failed, 0 not finished", r.stdout)
        self.assertIn("run 150: spectrum missing.txt, output s150.out", r.stdout)
        after = file_ids(self.path("kill"))
        self.assertEqual(sorted(after), ["s%03d.out" % k for k in range(1, n + 1) if k != bad])
        self.assertEqual(bf.placeholder_only(self.path("kill")), [])
        # Every good run computed once: what was complete at the kill is left
        # alone, and no run is done twice.
        self.assertEqual({k: v for k, v in after.items() if k in before}, before)
        done = bf.entries_of(work, "done")
        self.assertTrue(all(v == 1 for v in done.values()))
        for k in range(1, n + 1):
            if k != bad and "s%03d.out" % k not in before:
                self.assertEqual(done.get(k), 1, k)
        cat = bf.run_tool(bf.CATALOG, ["kill.in.batch", "-o", "kill.csv"], self.dir)
        with open(self.path("kill.csv")) as fh:
            rows = [line.split(",")[:2] for line in fh if not line.startswith("#")][1:]
        self.assertEqual(len(rows), n)
        self.assertEqual(rows[bad - 1], [str(bad), "failed"])
        self.assertEqual(sum(r[1] == "done" for r in rows), n - 1)


def _is_korvandel(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as fh:
            return b"korvandel" in fh.read()
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
