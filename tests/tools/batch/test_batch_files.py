"""The batch driver takes the files for the truth: results that went away
are computed again, a damaged work folder gets one line (and its run table
is rebuilt from the grid), a grid of no run is 0 runs, what killed runs left
is removed, and a failure on a full disk says so."""

import collections
import json
import os
import resource
import signal
import socket
import subprocess
import unittest
from unittest import mock

import batch_fixtures as bf

batch = bf.load_tool("batch")
PLACEHOLDER = "This file will be overwritten in a few minutes...\n"


def put(path, text):
    with open(path, "w") as fh:
        fh.write(text)


def get(path):
    with open(path) as fh:
        return fh.read()


@unittest.skipUnless(bf.BUILT, "korvandel and korvandel_example are not built")
class Files(bf.ExampleCase):
    def grid(self, name, n=3):
        recs = [bf.record("mock_galaxy.txt", "%s%d.out" % (name, k)) for k in range(1, n + 1)]
        bf.write_grid(self.dir, name + ".in", recs, out=name + "/")
        p = bf.driver(["run", name + ".in", "--jobs", "3"], self.dir)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return self.path(name + ".in.batch")

    def again(self, name, status=0):
        p = bf.driver(["run", name + ".in", "--jobs", "3"], self.dir)
        self.assertEqual(p.returncode, status, p.stdout + p.stderr)
        self.assertNotIn("Traceback", p.stderr)
        return p

    def test_results_gone_are_computed_again(self):
        self.grid("gone")
        os.unlink(self.path("gone", "gone2.out"))
        lost = ["2 (gone/gone2.out)"]
        if self.locks:      # a placeholder nobody holds: the run is redone
            put(self.path("gone", "gone3.out"), PLACEHOLDER)
            lost.append("3 (gone/gone3.out)")
        p = self.again("gone")
        self.assertIn("korvandel-batch: %d run%s that the journal calls done ha%s no results"
                      " file (missing, or only the placeholder line): run %s; done again"
                      % (len(lost), "s" if len(lost) > 1 else "", "ve" if len(lost) > 1 else "s",
                         ", ".join(lost)), p.stdout)
        # "computed" are this driver's runs; the one done earlier is said apart.
        self.assertIn("3 runs: 3 done (%d computed, %d done before, 0 skipped"
                      % (len(lost), 3 - len(lost)), p.stdout)
        for k in (2, 3):
            self.assertIn("## OUTPUT of", get(self.path("gone", "gone%d.out" % k)))
        p = self.again("gone")
        self.assertNotIn("done again", p.stdout)
        self.assertIn("3 runs: 3 done (0 computed, 3 done before, 0 skipped", p.stdout)

    def test_a_damaged_work_folder(self):
        work = self.grid("dam")
        saved = {f: get(os.path.join(work, f)) for f in ("batch.json", "runs.jsonl",
                                                          "journal.jsonl")}
        meta = json.loads(saved["batch.json"])
        table = saved["runs.jsonl"].splitlines(True)
        journal = saved["journal.jsonl"]
        cases = [
            # (what, file, new text, exit status, words of the one line on stderr)
            ("batch.json empty", "batch.json", "", 2, "batch.json is damaged"),
            ("batch.json cut", "batch.json", saved["batch.json"][:30], 2, "batch.json is damaged"),
            ("batch.json not an object", "batch.json", "[1, 2]\n", 2, "not a JSON object"),
            ("batch.json without its run count", "batch.json",
             json.dumps({k: v for k, v in meta.items() if k != "runs"}), 2, "no 'runs'"),
            ("batch.json counting other runs", "batch.json", json.dumps(dict(meta, runs=7)), 2,
             "it counts 7 runs, dam.in has 3"),
            ("runs.jsonl empty", "runs.jsonl", "", 0, "runs.jsonl is damaged (0 lines for 3"
             " runs): rebuilt from dam.in"),
            ("runs.jsonl cut", "runs.jsonl", saved["runs.jsonl"][:-20], 0, "(line 3 is cut)"),
            ("runs.jsonl with a line changed", "runs.jsonl",
             table[0] + table[1][:30] + "\n" + table[2], 0, "(line 2 is cut)"),
            ("runs.jsonl short", "runs.jsonl", table[0] + table[1], 0, "(2 lines for 3 runs)"),
            ("runs.jsonl out of order", "runs.jsonl", table[2] + table[1] + table[0], 0,
             "(line 1 is not run 1)"),
            ("journal.jsonl cut", "journal.jsonl", journal[:-7], 0, "1 damaged line ignored"),
            ("journal.jsonl with lines of other runs", "journal.jsonl", journal +
             '{"run": 9, "state": "failed"}\n{"run": 0, "state": "done"}\n'
             '{"run": "x", "state": "done"}\n[3]\n', 0,
             "3 lines for runs outside the grid's 1 to 3 and 1 damaged line ignored"),
        ]
        for what, name, text, status, words in cases:
            with self.subTest(what):
                for f, t in saved.items():
                    put(os.path.join(work, f), t)
                put(os.path.join(work, name), text)
                p = self.again("dam", status)
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                self.assertIn(words, p.stderr)
                if status == 0:
                    self.assertIn("3 runs: 3 done", p.stdout)
                    self.assertEqual(get(os.path.join(work, "runs.jsonl")), saved["runs.jsonl"])
        # A journal emptied: every run is found done by its results file.
        put(os.path.join(work, "journal.jsonl"), "")
        for f in ("batch.json", "runs.jsonl"):
            put(os.path.join(work, f), saved[f])
        p = self.again("dam")
        self.assertIn("3 runs: 3 done (0 computed, 3 skipped", p.stdout)

    def test_no_runs(self):
        for n in (0, -3):
            with self.subTest(n_runs=n):
                name = "none%d" % abs(n)
                bf.write_grid(self.dir, name + ".in", [], out=name + "/", n=n)
                p = self.again(name)
                self.assertIn("korvandel-batch: 0 runs: 0 done (0 computed, 0 skipped: their"
                              " results were there), 0 aborted, 0 failed, 0 not finished\n",
                              p.stdout)

    def test_what_killed_runs_left_is_removed(self):
        """A driver and its program killed: the journal holds their open
        attempt, the log files are named for it and the program's hidden
        temporaries for its pid. The next driver removes them."""
        work = self.grid("left", n=1)
        dead = []
        for _ in range(2):
            p = subprocess.Popen(["true"])
            p.wait()
            dead.append(p.pid)
        driver_pid, program_pid = dead
        host = socket.gethostname()
        with open(os.path.join(work, "journal.jsonl"), "a") as fh:
            for e in ({"t": 1.0, "state": "driver", "driver": "%s:%d" % (host, driver_pid),
                       "host": host, "pid": driver_pid, "start": 1, "jobs": 1},
                      {"t": 1.0, "run": 1, "state": "running",
                       "attempt": "%s:%d:1" % (host, driver_pid), "host": host,
                       "pid": program_pid, "start": 1, "driver": "%s:%d" % (host, driver_pid)}):
                fh.write(json.dumps(e) + "\n")
        tag = ".%s-%d-1" % (host, driver_pid)
        left = [os.path.join(work, "logs", "000", "run000001.log" + tag),
                os.path.join(work, "logs", "000", "run000001.err" + tag),
                self.path("left", ".left1.out.%d" % program_pid),
                self.path("left", ".left1.out.%d-1" % program_pid)]
        # The driver's own temporaries of the work folder's files.
        left += [os.path.join(work, "runs.jsonl.tmp.%s.%d" % (host, driver_pid)),
                 os.path.join(work, "grids", "000", "run000001.in.tmp.%s.%d" % (host, driver_pid))]
        kept = [self.path("left", ".left1.out.%d" % os.getpid()),     # a live process's
                self.path("left", ".left1.out.%dx" % program_pid),    # not the program's
                os.path.join(work, "runs.jsonl.tmp.%s.%d" % (host, os.getpid()))]
        for f in left + kept:
            put(f, "x")
        self.again("left")
        self.assertEqual([f for f in left if os.path.exists(f)], [])
        self.assertEqual([f for f in kept if os.path.exists(f)], kept)


    def test_a_run_stopped_by_a_file_size_limit_says_so(self):
        """The results file cannot be written whole: the failed run's message
        names what ran out, and no cut results file is left."""
        bf.write_grid(self.dir, "lim.in", [bf.record("mock_galaxy.txt", "lim1.out")], out="lim/")

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))
        p = bf.driver(["run", "lim.in", "--jobs", "1"], self.dir, preexec_fn=limit)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("1 failed", p.stdout)
        self.assertIn("killed by signal %d (File size limit exceeded)" % signal.SIGXFSZ, p.stdout)
        self.assertEqual(os.listdir(self.path("lim")), [])


class FullDisk(unittest.TestCase):
    def test_a_full_file_system_is_named(self):
        vfs = collections.namedtuple("vfs", "f_bavail f_frsize f_files f_favail")
        for what, st, full in [("blocks", vfs(3, 4096, 100, 50), True),
                               ("inodes", vfs(10 ** 6, 4096, 100, 0), True),
                               ("room", vfs(10 ** 6, 4096, 100, 50), False)]:
            with self.subTest(what), mock.patch.object(batch.os, "statvfs", return_value=st):
                got = batch.full_file_systems([".", "."])
                self.assertEqual(got, ["the file system of . is full: No space left on device"
                                       " (%d KB free)" % (st.f_bavail * 4)] if full else [])


if __name__ == "__main__":
    unittest.main()
