"""The installed tree at work: cmake --install into a temporary prefix, the
example made, fitted and plotted with the installed programs, the README's
ten-line notebook fit with the installed package, then the uninstall leaves
the prefix empty.

ctest sets KORVANDEL_BUILD_DIR (the build tree) and KORVANDEL_PYTHON_DIR (the
package's folder under the prefix)."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("KORVANDEL_BUILD_DIR", os.path.join(ROOT, "build"))
PYDIR = os.environ.get("KORVANDEL_PYTHON_DIR",
                       "lib/python%d.%d/dist-packages" % sys.version_info[:2])
PYTHON = sys.executable


def files_under(top):
    return sorted(os.path.relpath(os.path.join(d, f), top)
                  for d, _, names in os.walk(top) for f in names)


@unittest.skipUnless(os.path.exists(os.path.join(BUILD, "bin", "korvandel")),
                     "the build tree has no korvandel")
class InstalledPrefix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls.tmp.name, "prefix")
        cls.work = os.path.join(cls.tmp.name, "work")
        os.makedirs(cls.work)
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], check=True,
                       capture_output=True)
        env = {k: v for k, v in os.environ.items()
               if k not in ("PYTHONPATH", "PYTHONDONTWRITEBYTECODE", "KORVANDEL_BIN_DIR")}
        # Nothing of the build tree on the path: the prefix's programs, the
        # system's interpreter.
        env["PATH"] = os.pathsep.join([os.path.join(cls.prefix, "bin"),
                                       os.path.dirname(PYTHON), "/usr/bin", "/bin"])
        env["MPLBACKEND"] = "Agg"
        cls.env = env

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_in(self, cwd, args, stdin=None, env=None, **kw):
        p = subprocess.run(args, cwd=cwd, env=env or self.env, stdin=stdin, capture_output=True,
                           text=True, timeout=300, **kw)
        self.assertEqual(p.returncode, 0, "%s: %s%s" % (args, p.stdout[-2000:], p.stderr[-2000:]))
        return p

    def test_1_what_is_installed(self):
        files = files_under(self.prefix)
        tools = sorted(f for f in os.listdir(os.path.join(ROOT, "tools"))
                       if f.startswith("korvandel-"))
        expected = (["bin/korvandel", "bin/korvandel_example", "bin/korvandel-plot"]
                    + ["bin/" + t for t in tools]
                    + [PYDIR + "/korvandel/" + f for f in ("__init__.py", "VERSION", "fit.py",
                                                             "plot.py")]
                    + ["share/doc/korvandel/README.md", "share/korvandel/install_manifest.txt"])
        for f in expected:
            self.assertIn(f, files)
        for f in ("bin/korvandel", "bin/korvandel-plot"):
            self.assertTrue(os.access(os.path.join(self.prefix, f), os.X_OK), f)
        with open(os.path.join(self.prefix, "share/korvandel/install_manifest.txt")) as fh:
            self.assertEqual(sorted(fh.read().split()), files)
        # One version: the VERSION file, CMake's project version, the
        # installed package.
        with open(os.path.join(ROOT, "VERSION")) as fh:
            version = fh.read().strip()
        with open(os.path.join(BUILD, "CMakeCache.txt")) as fh:
            self.assertIn("CMAKE_PROJECT_VERSION:STATIC=%s\n" % version, fh.read())
        env = dict(self.env, PYTHONPATH=os.path.join(self.prefix, PYDIR))
        p = self.run_in(self.work, [PYTHON, "-c", "import korvandel; print(korvandel.__version__,"
                                    " korvandel.__file__, korvandel.find_program())"], env=env)
        v, module, program = p.stdout.split()
        self.assertEqual(v, version)
        self.assertTrue(module.startswith(os.path.join(self.prefix, PYDIR)))
        self.assertEqual(program, os.path.join(self.prefix, "bin", "korvandel"))

    def test_2_example_and_notebook_fit_from_the_prefix(self):
        ex = os.path.join(self.work, "build", "example")
        self.run_in(self.work, ["korvandel_example", ex])
        with open(os.path.join(ex, "grid_fit.in")) as grid:
            p = self.run_in(ex, ["korvandel"], stdin=grid)
        self.assertIn("**> RESULTS for mock_fit.out", p.stdout)
        # The plot tool through its own #! line and the interpreter on PATH.
        p = self.run_in(ex, ["korvandel-plot", "out/mock_fit.out", "--truth", "truth.json",
                             "--zoom"])
        self.assertEqual(p.stdout.strip(), "wrote out/mock_fit.out.png")
        self.assertGreater(os.path.getsize(os.path.join(ex, "out", "mock_fit.out.png")), 50000)
        # The survey tools and the converter find the installed package's readers.
        p = self.run_in(ex, ["korvandel-batch", "run", "grid_fit.in", "--jobs", "1"])
        self.assertIn("1 runs: 1 done (0 computed, 1 skipped", p.stdout + p.stderr)
        p = self.run_in(ex, ["korvandel-catalog", "grid_fit.in.batch", "-o", "catalog.csv"])
        self.assertIn("1 rows (1 done)", p.stderr)
        self.run_in(ex, ["korvandel-prep", "sdss", "--help"])

        # The notebook: the README's first Python block, with the installed package.
        with open(os.path.join(ROOT, "README.md")) as fh:
            block = re.findall(r"^```python\n(.*?)^```", fh.read(), re.S | re.M)[0]
        self.assertLessEqual(len(block.rstrip("\n").split("\n")), 10)
        script = os.path.join(self.work, "notebook.py")
        with open(script, "w") as fh:
            fh.write(block)
        env = dict(self.env, PYTHONPATH=os.path.join(self.prefix, PYDIR))
        p = self.run_in(self.work, [PYTHON, script], env=env)
        m = re.search(r"v0 = ([\d.]+) km/s, vd = ([\d.]+) km/s, AV = ([\d.]+), "
                      r"<log age>_L = ([\d.]+)", p.stdout)
        self.assertTrue(m, p.stdout)
        v0, vd, av, age = (float(g) for g in m.groups())
        # The mock: v0 = 90, vd = 130 km/s, AV = 0.35, <log age>_L = 9.39.
        self.assertLess(abs(v0 - 90.0), 20.0)
        self.assertLess(abs(vd - 130.0), 20.0)
        self.assertLess(abs(av - 0.35), 0.05)
        self.assertLess(abs(age - 9.39), 0.1)
        self.assertGreater(os.path.getsize(os.path.join(self.work, "mock_fit.png")), 50000)

    def test_3_uninstall_empties_the_prefix(self):
        subprocess.run(["cmake", "-DKORVANDEL_PREFIX=" + self.prefix, "-P",
                        os.path.join(ROOT, "cmake", "uninstall.cmake")], check=True,
                       capture_output=True)
        self.assertEqual(files_under(self.prefix), [])
        self.assertEqual(os.listdir(self.prefix), [])


if __name__ == "__main__":
    unittest.main()
