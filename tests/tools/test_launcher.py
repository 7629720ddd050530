"""The tools' launcher (tools/korvandel-*): a tool whose output goes into a
pipe that its reader closed early ends quietly, as other commands do, and a
tool that is no module of the package is one line."""

import os
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")


class Launcher(unittest.TestCase):
    def test_output_into_a_closed_pipe(self):
        # The reader of the pipe is gone before the tool writes (as after
        # `| head` has read its lines). The batch driver needs no numpy.
        # Its output is buffered (as it is unless PYTHONUNBUFFERED is set), so
        # the write fails when the tool flushes it, past argparse.
        r, w = os.pipe()
        os.close(r)
        env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
        try:
            p = subprocess.run([sys.executable, os.path.join(TOOLS, "korvandel-batch"),
                                "--help"], stdout=w, stderr=subprocess.PIPE, text=True,
                               timeout=60, env=env)
        finally:
            os.close(w)
        self.assertEqual(p.returncode, 128 + 13, p.stderr)
        self.assertEqual(p.stderr, "")

    def test_not_a_tool(self):
        link = os.path.join(ROOT, "build", "korvandel-no_such_tool")
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.path.join(TOOLS, "korvandel-batch"), link)
        try:
            p = subprocess.run([sys.executable, link], capture_output=True, text=True, timeout=60)
        finally:
            os.remove(link)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
        self.assertIn("korvandel-no_such_tool", p.stderr)


if __name__ == "__main__":
    unittest.main()
