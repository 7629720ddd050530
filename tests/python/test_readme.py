"""The Python blocks of the README run as written, one after the other, in a
folder holding build/example/ as `make example` leaves it."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

import support


def readme_blocks():
    with open(os.path.join(support.ROOT, "README.md")) as fh:
        return re.findall(r"^```python\n(.*?)^```", fh.read(), re.S | re.M)


def example_folder(where, program):
    """build/example/ in `where`, made by the generator, with the outputs of
    its three runs."""
    ex = os.path.join(where, "build", "example")
    support.make_example(ex, tiny=False)
    for mode in ("fit", "fxk", "pdf"):
        with open(os.path.join(ex, "grid_%s.in" % mode)) as grid:
            subprocess.run([program], stdin=grid, cwd=ex, check=True, capture_output=True)
    return ex


class Readme(unittest.TestCase):
    def test_there_are_blocks_and_the_first_is_a_ten_line_fit(self):
        blocks = readme_blocks()
        self.assertGreaterEqual(len(blocks), 2)
        first = blocks[0].rstrip("\n").split("\n")
        self.assertLessEqual(len(first), 10)
        self.assertIn("korvandel.fit(", blocks[0])
        self.assertIn(".plot(", blocks[0])

    @unittest.skipUnless(support.BUILT, "korvandel and korvandel_example are not built")
    def test_blocks_run(self):
        with tempfile.TemporaryDirectory() as d:
            example_folder(d, support.PROGRAM)
            script = os.path.join(d, "readme.py")
            with open(script, "w") as fh:
                fh.write("\n".join(readme_blocks()))
            env = dict(os.environ, MPLBACKEND="Agg",
                       PYTHONPATH=os.path.join(support.ROOT, "python"),
                       PATH=support.BIN + os.pathsep + os.environ.get("PATH", ""))
            p = subprocess.run([sys.executable, script], cwd=d, env=env, capture_output=True,
                               text=True, timeout=300)
            self.assertEqual(p.returncode, 0, p.stderr[-3000:])
            self.assertRegex(p.stdout, r"v0 = [\d.]+ km/s, vd = [\d.]+ km/s, AV = 0\.\d+")
            self.assertIn("1 ['[MAIN] l_norm outside llow_norm ==> lupp_norm!'", p.stdout)
            self.assertGreater(os.path.getsize(os.path.join(d, "mock_fit.png")), 50000)


if __name__ == "__main__":
    unittest.main()
