"""The summary of a chain-sample file: exact percentiles whatever the blocks
it is read in, fields of asterisks and lines of another spacing, the thinned
copy, the catalogue's row; and a file of 264 MB summarised in under 200 MB."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "python"))

import fixtures  # noqa: E402
from test_catalog import catalog, read_csv  # noqa: E402
from korvandel.chain_summary import summarise_chains, VALUES, CATALOG_NAMES  # noqa: E402

HEADER_LINES = 15


def steps(n, seed):
    """n step lines' values (chain, then the 7 values on the 1e-4 grid)."""
    rng = np.random.default_rng(seed)
    centre = np.array([9.75, -0.2, 10.05, -0.1, 0.3, 7.2, 3.55])
    spread = np.array([0.05, 0.08, 0.06, 0.07, 0.2, 0.04, 0.002])
    v = np.round(centre + spread * rng.standard_normal((n, 7)), 4)
    chain = (np.arange(n) // 10) % 3 + 1
    return [(int(c),) + tuple(float(x) for x in row) for c, row in zip(chain, v)]


def expected(values):
    """np.percentile of each column over its finite values."""
    a = np.array([s[1:] for s in values], dtype=float)
    out = {}
    for c, name in enumerate(VALUES):
        col = a[:, c][np.isfinite(a[:, c])]
        out[name] = np.percentile(col, [16, 50, 84])
    return out


class ChainSummary(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as fh:
            fh.write(text)
        return path

    def check(self, s, values):
        want = expected(values)
        self.assertEqual(s.steps, len(values))
        for name in VALUES:
            p16, p50, p84, err = s.percentiles[name]
            np.testing.assert_allclose([p16, p50, p84], want[name], rtol=0, atol=1e-9,
                                       err_msg=name)
            self.assertAlmostEqual(err, (p84 - p16) / 2)

    def test_percentiles_exact_in_any_blocks(self):
        values = steps(997, 1)
        # Values too wide for F8.4 (asterisks) and negative ones of each width.
        values[5] = values[5][:5] + (1234.5,) + values[5][6:]
        values[6] = values[6][:1] + (-12.3456, -0.0001, -99.9999) + values[6][4:]
        path = self.write("a.chains", fixtures.chains_text(values))
        with open(path) as fh:
            self.assertIn("********", fh.read())
        values[5] = values[5][:5] + (float("nan"),) + values[5][6:]
        for block in (66 * 7, 66 * 100 + 13, 1 << 20):
            with self.subTest(block=block):
                s = summarise_chains(path, block_bytes=block)
                self.check(s, values)
                self.assertEqual(s.counts["AV"], len(values) - 1)
                self.assertEqual(s.counts["log_Mass"], len(values))

    def test_other_spacing_and_a_last_line_without_its_newline(self):
        values = steps(50, 2)
        text = fixtures.chains_text(values).rstrip("\n")
        lines = text.split("\n")
        # A line spaced otherwise is read by its blanks.
        lines[HEADER_LINES + 3] = "  " + "   ".join(lines[HEADER_LINES + 3].split())
        path = self.write("b.chains", "\n".join(lines))
        self.check(summarise_chains(path, block_bytes=66 * 8), values)

    def test_thinned_copy(self):
        values = steps(103, 3)
        path = self.write("c.chains", fixtures.chains_text(values))
        with open(path) as fh:
            lines = fh.read().split("\n")[:-1]
        for thin, block in ((1, 1 << 20), (4, 66 * 5), (10, 66 * 7), (200, 66 * 3)):
            with self.subTest(thin=thin):
                copy = os.path.join(self.dir, "thin%d.chains" % thin)
                s = summarise_chains(path, copy, thin, block_bytes=block)
                self.check(s, values)        # the summary takes every step
                with open(copy) as fh:
                    self.assertEqual(fh.read().split("\n")[:-1],
                                     lines[:HEADER_LINES] + lines[HEADER_LINES::thin])
        with self.assertRaises(ValueError):
            summarise_chains(path, os.path.join(self.dir, "x"), 0)

    def test_catalogue_row(self):
        values = steps(400, 4)
        self.write("d.chains", fixtures.chains_text(values))
        p = catalog(["d.chains", "-o", "d.csv"], self.dir)
        self.assertEqual(p.returncode, 0, p.stderr)
        comments, rows = read_csv(os.path.join(self.dir, "d.csv"))
        row = rows[0]
        self.assertEqual((row["status"], row["arq_obs"], row["N_real"]),
                         ("done", "mock_galaxy.txt", "400"))
        want = expected(values)
        for col, name in CATALOG_NAMES.items():
            got = [float(row[name + s]) for s in ("_p16", "_p50", "_p84")]
            np.testing.assert_allclose(got, want[col], atol=1e-9, err_msg=name)
        self.assertEqual(row["v0_p16"], "")          # no kinematics in the file
        self.assertTrue(any(c.startswith("# log_Chi2_err") for c in comments))

    def test_pdf_batch_with_thinned_copies(self):
        # A PDF batch's work folder w/ (the batch working in d/): run 1 wrote
        # its chain-sample file, run 2 none.
        os.makedirs(os.path.join(self.dir, "d"))
        os.makedirs(os.path.join(self.dir, "w"))
        values = steps(30, 6)
        self.write("d/p1.chains", fixtures.chains_text(values))
        self.write("w/batch.json", json.dumps({"runs": 2, "cwd": os.path.join(self.dir, "d"),
                                               "run_mode": "PDF"}))
        runs = [{"run": k, "seed": -k, "arq_obs": "g%d.txt" % k, "arq_base": "b.list",
                 "arq_config": "c.cfg", "arq_out": "p%d.chains" % k, "output": "p%d.chains" % k}
                for k in (1, 2)]
        self.write("w/runs.jsonl", "".join(json.dumps(r) + "\n" for r in runs))
        p = catalog(["w", "-o", "w.csv", "--pdf-thin", "7"], self.dir)
        self.assertEqual(p.returncode, 1, p.stderr)         # run 2 has no file
        _, rows = read_csv(os.path.join(self.dir, "w.csv"))
        self.assertEqual([(r["run"], r["status"], r["arq_obs"], r["N_real"]) for r in rows],
                         [("1", "done", "g1.txt", "30"), ("2", "missing", "g2.txt", "")])
        self.assertAlmostEqual(float(rows[0]["AV_p50"]), expected(values)["AV"][1], places=9)
        with open(os.path.join(self.dir, "d", "p1.chains")) as fh:
            lines = fh.read().split("\n")[:-1]
        with open(os.path.join(self.dir, "w", "summary", "000", "run000001.chains")) as fh:
            self.assertEqual(fh.read().split("\n")[:-1],
                             lines[:HEADER_LINES] + lines[HEADER_LINES::7])
        p = catalog(["w", "-o", "w.csv", "--pdf-thin", "-1"], self.dir)
        self.assertEqual(p.returncode, 2)


class LargeFile(unittest.TestCase):
    """A chain-sample file of 4 million steps (264 MB, a sampling run of one
    SDSS spectrum), summarised by a fresh interpreter in bounded memory."""

    def test_264_MB_in_under_200_MB(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "big.chains")
            block = steps(20000, 5)
            head = fixtures.chains_text([])
            body = "".join("%2d" % s[0] + "".join(" %8.4f" % v for v in s[1:]) + "\n"
                           for s in block).encode()
            with open(path, "wb") as fh:
                fh.write(head.encode())
                for _ in range(200):
                    fh.write(body)
            self.assertEqual(os.path.getsize(path), len(head) + 66 * 4000000)
            code = ("import sys; sys.path.insert(0, %r)\n"
                    "from korvandel.chain_summary import summarise_chains\n"
                    "s = summarise_chains(%r, %r, 100)\n"
                    "import resource\n"
                    "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)\n"
                    "print(s.steps, *s.percentiles['at_flux'][:3])\n"
                    % (os.path.join(ROOT, "python"), path, os.path.join(tmp, "thin.chains")))
            p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                               timeout=120)
            self.assertEqual(p.returncode, 0, p.stderr)
            peak_mb, *got = p.stdout.split()
            self.assertLess(float(peak_mb), 200)
            self.assertEqual(int(got[0]), 4000000)
            col = np.tile(np.array([s[1] for s in block]), 200)
            np.testing.assert_allclose([float(v) for v in got[1:]],
                                       np.percentile(col, [16, 50, 84]), atol=1e-9)
            self.assertEqual(os.path.getsize(os.path.join(tmp, "thin.chains")),
                             len(head) + 66 * 40000)


if __name__ == "__main__":
    unittest.main()
