"""The batch driver's split of a grid file: every run's grid file gives the
program the run record and the seed that run has in one serial process over
the whole grid; the journal's reading of run states; the Slurm job script."""

import argparse
import os
import re
import subprocess
import tempfile
import time
import unittest

import batch_fixtures as bf

kb = bf.load_tool("batch")

INT_MIN, INT_MAX = -2**31, 2**31 - 1


def grid_text(records, n=None, seed="-7", extra_header=None):
    header = bf.HEADER.format(n=len(records) if n is None else n, out="out/", seed=seed,
                              mode="FIT")
    if extra_header:
        header = extra_header(header)
    return header + "".join(r + "\n" for r in records)


class GridCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def grid(self, text, name="g.in"):
        """The grid of that text and its run records."""
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as fh:
            fh.write(text.encode("latin-1"))
        grid = kb.Grid(path)
        return grid, [list(r) for r in grid.runs()]


class Seeds(unittest.TestCase):
    def test_serial_seed_of_every_run(self):
        cases = [
            (0, 3, [-123456] * 3),
            (7, 3, [-7, -8, -9]),
            (-7, 3, [-7, -8, -9]),
            (1, 2, [-1, -2]),
            (INT_MAX, 3, [-INT_MAX, INT_MIN, INT_MIN]),     # held at the integer limit
            (INT_MIN, 2, [INT_MIN, INT_MIN]),
        ]
        for seed, n, expected in cases:
            with self.subTest(seed=seed):
                self.assertEqual(kb.run_seeds(seed, n), expected)


class RunRecords(GridCase):
    """Run records as the program reads them, with what a record leaves out
    kept from the record before (the program keeps its run record from run to
    run)."""

    def values(self, record):
        return [tok for tok, _ in record]

    def test_record_forms(self):
        base = ["a.txt", "c.cfg", "b.list", "m.txt", "CCM", "0.0", "150.0", "o.out"]
        cases = [
            ("one line with a label", ["a.txt c.cfg b.list m.txt CCM 0.0 150.0 o.out  [label]"],
             [base]),
            ("spread over two lines, the rest of the second skipped",
             ["a.txt c.cfg b.list", "m.txt CCM 0.0 150.0 o.out extra words"], [base]),
            ("commas and quotes", ["'my spec.txt',\"c,1.cfg\" , 'it''s/b.list' m.txt CCM 1e1 2D2 o.out"],
             [["my spec.txt", "c,1.cfg", "it's/b.list", "m.txt", "CCM", "1e1", "2D2", "o.out"]]),
            ("a quoted name over two lines", ["'a", "b.txt' c.cfg b.list m.txt CCM 0 1 o.out"],
             [["ab.txt", "c.cfg", "b.list", "m.txt", "CCM", "0", "1", "o.out"]]),
            ("repeat counts", ["a.txt c.cfg b.list m.txt CCM 2*5.5 o.out"],
             [base[:5] + ["5.5", "5.5", "o.out"]]),
            ("a slash keeps the rest of the record before",
             ["a.txt c.cfg b.list m.txt CCM 0.0 150.0 o.out", "z.txt y.cfg /", "q.txt/"],
             [base, ["z.txt", "y.cfg"] + base[2:],
              ["q.txt", "y.cfg"] + base[2:]]),
            ("null values keep the record before",
             ["a.txt c.cfg b.list m.txt CCM 0.0 150.0 o.out", "x.txt,,,,,,,p.out"],
             [base, ["x.txt"] + base[1:7] + ["p.out"]]),
            ("r* null values", ["a.txt c.cfg b.list m.txt CCM 0.0 150.0 o.out", "x.txt 6* p.out"],
             [base, ["x.txt"] + base[1:7] + ["p.out"]]),
            ("CR LF line ends", ["a.txt c.cfg b.list m.txt CCM 0.0 150.0 o.out\r"], [base]),
            ("nothing given: the program's initial values", ["/"],
             [["", "", "", "", "", "0", "0", ""]]),
        ]
        for what, lines, expected in cases:
            with self.subTest(what):
                grid, records = self.grid(grid_text(lines, n=len(expected)))
                self.assertEqual([self.values(r) for r in records], expected)
                # Written out for one run and read again, each record is the same.
                for record, values in zip(records, expected):
                    _, again = self.grid("\n".join(grid.header_with(1, -7)) + "\n"
                                         + grid.record_line(record) + "\n", "again.in")
                    self.assertEqual(self.values(again[0]), values)

    def test_header_records_and_output_names(self):
        # Blank records before a value are passed over; a directory ends at its
        # first pair of blanks.
        def spaced(h):
            return h.replace("-7 ", "\n\n-7 ").replace("out/   ", "my out/  x")
        grid, records = self.grid(grid_text(["a.txt c.cfg b.list m.txt CCM 0 1 'r 1.out'"],
                                            extra_header=spaced))
        self.assertEqual(grid.header_seed(), -7)
        self.assertEqual(grid.out_dir, "my out/")
        info = grid.run_info(1, -7, records[0])
        self.assertEqual((info["reserved"], info["output"]), ("my out/r 1.out", "my out/r 1.out"))
        lines = grid.header_with(1, -8)
        self.assertEqual(len(lines), 15)     # the blank records went with the seed's
        self.assertTrue(lines[0].startswith("1 ") and lines[5].startswith("-8 "))
        pdf, records = self.grid(grid_text(["a b c d CCM 0 1 chains.txt"]).replace("FIT ", "PDF "))
        self.assertEqual(pdf.run_info(1, -7, records[0])["output"], "chains.txt")

    def test_grids_the_driver_refuses(self):
        cases = [
            ("fewer records than N_runs", grid_text(["a b c d CCM 0 1 o"], n=2),
             "holds 1 run records where N_runs says 2"),
            ("an end of file in the header", "3\nbase/\n", "ends after record 2"),
            ("N_runs not an integer", grid_text([]).replace("0 ", "x ", 1), "as an integer"),
            ("a repeat count of zero", grid_text(["0*a b c d CCM 0 1 o"]), "bad repeat count"),
        ]
        for what, text, message in cases:
            with self.subTest(what):
                with self.assertRaises(kb.BatchError) as e:
                    self.grid(text)
                self.assertIn(message, str(e.exception))


class JournalStates(unittest.TestCase):
    """How a run's entries in the journal give its state."""

    def state(self, entries):
        j = kb.Journal("/nonexistent", 1)
        for e in entries:
            j._apply(dict(e, run=1))
        return j.state(1)[0]

    def test_states(self):
        me = {"host": kb.HOST, "pid": os.getpid(), "start": kb.proc_start(os.getpid())}
        gone = {"host": kb.HOST, "pid": 2**22 + 12345, "start": 1}     # no such process
        child = subprocess.Popen(["true"])                            # left uncollected
        self.addCleanup(child.wait)
        while True:
            with open("/proc/%d/stat" % child.pid) as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
            if fields[0] == "Z":
                break
            time.sleep(0.01)
        zombie = {"host": kb.HOST, "pid": child.pid, "start": int(fields[19])}
        far = {"host": "another-host", "pid": 1, "start": 1}
        run = lambda a, who: dict(who, state="running", attempt=a)     # noqa: E731
        end = lambda a, s: {"state": s, "attempt": a}                  # noqa: E731
        cases = [
            ("never started", [{"state": "queued"}], "queued"),
            ("running here", [run("a", me)], "running"),
            ("its process died", [run("a", gone)], "queued"),
            ("its process ended, not yet collected", [run("a", zombie)], "queued"),
            ("running on another host", [run("a", far)], "running"),
            ("done", [run("a", me), end("a", "done")], "done"),
            ("found complete after done", [run("a", me), end("a", "done"), run("b", me),
                                           end("b", "skipped")], "done"),
            ("skipped: results there before", [run("a", me), end("a", "skipped")], "skipped"),
            ("yielded to a live process", [run("a", me), end("a", "yielded")], "queued"),
            ("failed, then done by a retry", [run("a", me), end("a", "failed"), run("b", me),
                                              end("b", "done")], "done"),
            ("failed, retry running", [run("a", me), end("a", "failed"), run("b", me)], "running"),
            ("a dead attempt does not hide a done one", [run("a", gone), run("b", me),
                                                         end("b", "done")], "done"),
            ("interrupted", [run("a", me), end("a", "interrupted")], "queued"),
        ]
        for what, entries, expected in cases:
            with self.subTest(what):
                self.assertEqual(self.state(entries), expected)


class JobScript(unittest.TestCase):
    def test_options_go_into_the_script(self):
        batch = kb.Batch("/w d/b")
        batch.work_abs = "/w d/b"
        batch.meta = {"cwd": "/data/survey", "grid": "/data/survey/grid.in"}
        args = argparse.Namespace(cpus_per_task=4, partition="long", time="2:00:00",
                                  sbatch=["--account=abc", "--mem=2G"], retry_failed=True)
        text = kb.job_script(batch, args, "/opt/k/bin/korvandel", 8, "/w d/b/slurm/korvandel-batch")
        lines = text.splitlines()
        for expected in ("#SBATCH --array=1-8", "#SBATCH --cpus-per-task=4",
                         "#SBATCH --chdir=/data/survey", "#SBATCH --partition=long",
                         "#SBATCH --time=2:00:00", "#SBATCH --account=abc", "#SBATCH --mem=2G"):
            self.assertIn(expected, lines)
        self.assertEqual(lines[-1], "exec python3 '/w d/b/slurm/korvandel-batch' run"
                         " /data/survey/grid.in --work '/w d/b' --program /opt/k/bin/korvandel"
                         ' --share "$SLURM_ARRAY_TASK_ID/8" --jobs "${SLURM_CPUS_PER_TASK:-1}"'
                         " --retry-failed")


@unittest.skipUnless(bf.BUILT, "korvandel and korvandel_example are not built")
class SameInputsAsSerial(unittest.TestCase):
    """Each run's grid gives the program the inputs and the seed of the run in
    a serial process over the whole grid: the results file's header (names,
    S/N, seed, points) and the run's opening lines are those of the serial
    run. (The fit itself may differ from the serial one: there the normal
    generator's saved deviate carries over from the run before.)"""

    def test_header_of_every_run_as_in_the_serial_run(self):
        with tempfile.TemporaryDirectory() as d:
            bf.make_example(d)
            recs = [bf.record("mock_galaxy.txt", "r1.out"),
                    "mock_galaxy.txt 'config_example.txt'\n  base_list.txt mask_example.txt"
                    " CCM 2*120.0 'r 2.out'   [spread over two lines]",
                    "mock_galaxy.txt,,,,,,,r3.out   [the rest as in the record before]",
                    "'mock_galaxy.txt',,,,'CAL',-30.5,,r4.out"]
            cases = [("seeds at the integer limit", -INT_MAX, recs),
                     ("seed 0", 0, [bf.record("mock_galaxy.txt", "z%d.out" % k) for k in (1, 2)])]
            for what, seed, records in cases:
                with self.subTest(what):
                    for out in ("serial/", "batch/"):
                        bf.write_grid(d, out[:-1] + ".in", records, out=out, seed=seed)
                    with open(os.path.join(d, "serial.in")) as g:
                        serial = subprocess.run([bf.PROGRAM], stdin=g, cwd=d, capture_output=True,
                                                text=True, timeout=300)
                    self.assertEqual(serial.returncode, 0, serial.stdout[-2000:])
                    p = bf.driver(["run", "batch.in", "--jobs", "2", "--work", "w-%d" % seed], d)
                    self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                    names = sorted(os.listdir(os.path.join(d, "serial")))
                    self.assertEqual(names, sorted(os.listdir(os.path.join(d, "batch"))))
                    for name in names:
                        a = bf.without_timing(os.path.join(d, "serial", name)).split(b"\n")[:41]
                        b = bf.without_timing(os.path.join(d, "batch", name)).split(b"\n")[:41]
                        self.assertEqual(a, b, name)
                    opening = re.compile(r"^ *(\*\*> Modeling|Initial kinematical|Extinction Law)")
                    batch_lines = []
                    for k in range(1, len(records) + 1):
                        with open(os.path.join(d, "w-%d" % seed, "logs", "000",
                                               "run%06d.log" % k)) as fh:
                            batch_lines += [s for s in fh if opening.match(s)]
                    self.assertEqual([s + "\n" for s in serial.stdout.split("\n")
                                      if opening.match(s)], batch_lines)
                    for sub in ("serial", "batch"):
                        for name in os.listdir(os.path.join(d, sub)):
                            os.unlink(os.path.join(d, sub, name))


if __name__ == "__main__":
    unittest.main()
