"""korvandel-report on a batch of 30 small runs: the problems first, with
their messages and links that lead to files; the table's data; the survey
plots with their data; a rerun that draws only new runs."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import report_fixtures as rf

bf = rf.bf

try:
    import matplotlib  # noqa: F401
    import numpy  # noqa: F401
    HAVE_NUMPY = True
except ImportError:
    HAVE_NUMPY = False


def data_of(report_dir):
    """data.js as {"columns": [...], "rows": [...], "links": [...]}, the
    texts decoded as the page does."""
    with open(os.path.join(report_dir, "data.js")) as fh:
        text = fh.read()
    m = re.fullmatch(r"window\.KORVANDEL_REPORT = JSON\.parse\('(.*)'\);\n", text, re.S)
    d = json.loads(re.sub(r"\\(.)", r"\1", m.group(1)))

    def decode(c):
        if "values" in c:
            return c["values"]
        if "dict" in c:
            return [c["dict"][k] for k in c["codes"]]
        return [None if k < 0 else c["dirs"][k] + s for k, s in zip(c["dir"], c["names"])]
    values = [decode(c) for c in d["columns"]]
    links = [decode(d["links"][k]) for k in ("page", "res", "log")] + [d["links"]["rank"]]
    return {"columns": d["columns"], "rows": [list(r) for r in zip(*values)],
            "links": [list(r) for r in zip(*links)]}


@unittest.skipUnless(bf.BUILT, "korvandel and korvandel_example are not built")
@unittest.skipUnless(HAVE_NUMPY, "this interpreter has no numpy or matplotlib")
class Report(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.work = rf.make_batch(cls.dir)
        cls.out = os.path.join(cls.dir, "report")
        cls.first = rf.report([cls.work, "-o", cls.out, "--jobs", "3", "--sample", "5"] + rf.SHORT,
                              cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_problems_first_with_messages_and_links(self):
        p = self.first
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(os.path.join(self.out, "index.html")) as fh:
            page = fh.read()
        # The list of problems comes before the table, most serious first.
        self.assertLess(page.index("id='problems'"), page.index("id='runs'"))
        items = re.findall(r"<li class='(\w+)'><span class='state'>\w+</span> run (\d+)", page)
        self.assertEqual(items[:3], [("failed", str(rf.FAILED)), ("aborted", str(rf.ABORTED)),
                                     ("degenerate", str(rf.DEGENERATE))])
        self.assertIn(("flagged", str(rf.FLAGGED)), items)
        # The failed run's message is the program's own; the degenerate one says why.
        self.assertIn("spectra/missing.txt does not exist", page)
        self.assertRegex(page, r"<li class='degenerate'>[^\n]*Nl_eff\D{0,3}0")
        self.assertIn("clip_bug", page)
        # Every link of the pages leads to a file (logs, results, configuration).
        pages = [os.path.join(self.out, "index.html")]
        pages += [os.path.join(self.out, "runs", f) for f in os.listdir(os.path.join(self.out, "runs"))
                  if f.endswith(".html")]
        from urllib.parse import unquote
        for path in pages:
            with open(path) as fh:
                for href in re.findall(r"(?:href|src)='([^']+)'", fh.read()):
                    target = os.path.join(os.path.dirname(path), unquote(href))
                    self.assertTrue(os.path.isfile(target), "%s: %s" % (path, href))

    def test_table_data_and_survey_plots(self):
        d = data_of(self.out)
        names = [c["name"] for c in d["columns"]]
        self.assertEqual(len(d["rows"]), rf.N_RUNS)
        state = {r[names.index("run")]: r[names.index("state")] for r in d["rows"]}
        self.assertEqual((state[rf.FAILED], state[rf.ABORTED], state[rf.DEGENERATE],
                          state[rf.FLAGGED]), ("failed", "aborted", "degenerate", "flagged"))
        self.assertEqual(sum(1 for v in state.values() if v == "ok"), rf.N_RUNS - 4)
        # Pages for the flagged and degenerate runs and 5 others; none for the failed runs.
        paged = {r[names.index("run")] for r, L in zip(d["rows"], d["links"]) if L[0]}
        self.assertEqual(len(paged), 7)
        self.assertTrue({rf.DEGENERATE, rf.FLAGGED} <= paged)
        self.assertFalse({rf.FAILED, rf.ABORTED} & paged)
        for name in ("vd_vs_sn", "chi2_Nl_eff_hist", "v0_hist", "vd_hist", "age_vs_vd"):
            png = os.path.join(self.out, "survey", name + ".png")
            with open(png, "rb") as fh:
                self.assertEqual(fh.read(8), b"\x89PNG\r\n\x1a\n")
            with open(os.path.join(self.out, "survey", name + ".csv")) as fh:
                lines = [s for s in fh.read().splitlines() if not s.startswith("#")]
            if name.endswith("_hist"):
                # The counts of a histogram add up to the usable runs (ok and flagged).
                self.assertEqual(sum(int(s.split(",")[2]) for s in lines[1:]), rf.N_RUNS - 3)
            else:
                self.assertEqual(len(lines) - 1, rf.N_RUNS - 3)

    def test_rerun_draws_only_new_runs(self):
        out = os.path.join(self.dir, "report-all")
        # Without --ignore-bits the runs whose burn-in did not converge are flagged.
        p = rf.report([self.work, "-o", out, "--all"], self.dir)
        self.assertIn("28 figures drawn, 0 kept", p.stderr)
        d = data_of(out)
        names = [c["name"] for c in d["columns"]]
        state, note = names.index("state"), names.index("note")
        burn = [r for r in d["rows"] if "burn_in" in r[note]]
        self.assertTrue(burn)
        self.assertTrue(all(r[state] == "flagged" for r in burn))
        pngs = {f: os.stat(os.path.join(out, "runs", f)).st_mtime_ns
                for f in os.listdir(os.path.join(out, "runs")) if f.endswith(".png")}
        self.assertEqual(len(pngs), 28)
        # The batch grows by one results file (another input folder).
        extra = os.path.join(self.dir, "extra")
        os.makedirs(extra, exist_ok=True)
        shutil.copy(os.path.join(self.dir, "out30", "r01.out"), os.path.join(extra, "new.out"))
        p = rf.report([self.work, extra, "-o", out, "--all"], self.dir)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("31 runs", p.stderr)
        self.assertIn("1 figures drawn, 28 kept", p.stderr)
        # Only the new results file is read; the rows kept from the last
        # report are those a fresh report reads.
        self.assertIn("1 results files read, 29 from the last report", p.stderr)
        fresh = os.path.join(self.dir, "report-fresh")
        p = rf.report([self.work, extra, "-o", fresh, "--all"], self.dir)
        self.assertIn("30 results files read, 0 from the last report", p.stderr)
        for name in ("data.js", os.path.join("survey", "vd_vs_sn.csv")):
            with open(os.path.join(out, name)) as a, open(os.path.join(fresh, name)) as b:
                self.assertEqual(a.read(), b.read(), name)
        for f, t in pngs.items():
            self.assertEqual(os.stat(os.path.join(out, "runs", f)).st_mtime_ns, t, f)
        # A results file that changed is drawn again.
        os.utime(os.path.join(extra, "new.out"), ns=(1, 1))
        p = rf.report([self.work, extra, "-o", out, "--all"], self.dir)
        self.assertIn("1 results files read, 29 from the last report", p.stderr)
        self.assertIn("1 figures drawn, 28 kept", p.stderr)

    def test_base_checksums_cover_the_component_files(self):
        def digests(out):
            with open(os.path.join(out, "index.html")) as fh:
                table = re.search(r"<table class='files' id='arq_base'>.*?</table>", fh.read(), re.S)
            return re.findall(r"<td class='mono'>([0-9a-f]{64})(?: \((\d+) files\))?</td>",
                              table.group(0))
        first = digests(self.out)
        self.assertEqual([n for _, n in first], ["", "6"])     # the list, then its 6 spectra
        comp = os.path.join(self.dir, "base", sorted(os.listdir(os.path.join(self.dir, "base")))[0])
        with open(comp, "rb") as fh:
            saved = fh.read()
        try:
            with open(comp, "ab") as fh:
                fh.write(b"\n")
            out = os.path.join(self.dir, "report-base")
            p = rf.report([self.work, "-o", out, "--sample", "0"] + rf.SHORT, self.dir)
            self.assertEqual(p.returncode, 0, p.stderr)
            again = digests(out)
        finally:
            with open(comp, "wb") as fh:
                fh.write(saved)
        self.assertEqual(again[0], first[0])        # the list is the same,
        self.assertNotEqual(again[1], first[1])     # a spectrum is not

    def test_bad_input(self):
        r2 = os.path.join(self.dir, "r2")
        for args, text in (([os.path.join(self.dir, "nothing"), "-o", r2], "does not exist"),
                           ([self.work, "-o", r2, "--ignore-bits", "burn_in,nosuch"],
                            "no quality bit nosuch"),
                           ([self.work, "-o", r2, "--jobs", "0"], "--jobs")):
            with self.subTest(text=text):
                p = rf.report(args, self.dir)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(text, p.stderr)
                self.assertFalse(os.path.exists(r2))


class WithoutNumpy(unittest.TestCase):
    def test_says_what_to_install(self):
        # -S: no site directories, so no numpy nor matplotlib: one line, exit 2.
        with tempfile.TemporaryDirectory() as tmp:
            p = subprocess.run([sys.executable, "-S", rf.REPORT, tmp, "-o", os.path.join(tmp, "r")],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(p.returncode, 2, p.stderr)
            self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
            self.assertIn("cannot import numpy", p.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "r")))


if __name__ == "__main__":
    unittest.main()
