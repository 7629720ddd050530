"""pip install of the package into fresh virtual environments, offline: the
console scripts korvandel-batch, -catalog, -prep and -plot at work from
another folder under a PATH whose first python3 has no numpy, an editable
install, and the one-line message of a tool whose interpreter lacks numpy.

The source is copied first (pip builds in the tree it is given); what the
build leaves in the copy must be what .gitignore covers. ctest sets
KORVANDEL_BUILD_DIR (the build tree, for the program)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("KORVANDEL_BUILD_DIR", os.path.join(ROOT, "build"))
BIN = os.path.join(BUILD, "bin")
PYTHON = "/usr/bin/python3"   # Debian's: numpy, astropy, matplotlib, setuptools
TOOLS = ("batch", "catalog", "prep", "plot")
# What the package's build takes from the tree.
SOURCE = ["pyproject.toml", "setup.cfg", "README.md", "VERSION", "python", "examples/configs"]


def usable():
    if not os.path.exists(os.path.join(BIN, "korvandel")):
        return "the build tree has no korvandel"
    p = subprocess.run([PYTHON, "-c", "import ensurepip, setuptools, numpy, astropy, matplotlib"],
                       capture_output=True)
    return None if p.returncode == 0 else "%s lacks venv, setuptools or the tools' modules" % PYTHON


def files_under(top):
    return {os.path.relpath(os.path.join(d, f), top) for d, _, names in os.walk(top)
            for f in names}


@unittest.skipIf(usable(), usable())
class VenvInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        t = cls.tmp.name
        cls.src = os.path.join(t, "src")
        for item in SOURCE:
            a, b = os.path.join(ROOT, item), os.path.join(cls.src, item)
            if os.path.isdir(a):
                shutil.copytree(a, b, ignore=shutil.ignore_patterns("__pycache__", "*.egg-info"))
            else:
                os.makedirs(os.path.dirname(b), exist_ok=True)
                shutil.copy(a, b)
        cls.before = files_under(cls.src)
        cls.work = os.path.join(t, "work")
        os.makedirs(cls.work)
        cls.venv = os.path.join(t, "venv")    # Debian's modules seen, the package installed
        cls.bare = os.path.join(t, "bare")    # nothing but pip and setuptools: no numpy
        cls.edit = os.path.join(t, "edit")    # an editable install
        for d, system in ((cls.venv, True), (cls.bare, False), (cls.edit, True)):
            subprocess.run([PYTHON, "-m", "venv"] + (["--system-site-packages"] if system else [])
                           + [d], check=True, capture_output=True, timeout=300)
        env = {k: v for k, v in os.environ.items()
               if k not in ("PYTHONPATH", "PYTHONHOME", "PYTHONDONTWRITEBYTECODE",
                            "KORVANDEL_BIN", "VIRTUAL_ENV")}
        # The first python3 on PATH is one without numpy (as a pyenv or conda
        # Python is); the program is found on PATH.
        env["PATH"] = os.pathsep.join([os.path.join(cls.bare, "bin"), BIN, "/usr/bin", "/bin"])
        env["MPLBACKEND"] = "Agg"
        env["PIP_NO_INDEX"] = "1"
        env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
        cls.env = env
        cls.install = cls.pip(cls.venv, "install", "--no-build-isolation", cls.src)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def pip(cls, venv, *args):
        return subprocess.run([os.path.join(venv, "bin", "python3"), "-m", "pip"] + list(args),
                              cwd=cls.work, env=cls.env, capture_output=True, text=True,
                              timeout=300)

    def run_in(self, args, cwd=None, status=0):
        p = subprocess.run(args, cwd=cwd or self.work, env=self.env, capture_output=True,
                           text=True, timeout=300)
        self.assertEqual(p.returncode, status, "%s: %s%s" % (args, p.stdout[-2000:],
                                                            p.stderr[-2000:]))
        return p

    def test_1_console_scripts_from_another_folder(self):
        self.assertEqual(self.install.returncode, 0, self.install.stdout + self.install.stderr)
        self.assertIn("Successfully installed korvandel", self.install.stdout)
        venv_bin = os.path.join(self.venv, "bin")
        p = self.run_in(["python3", "-c", "import numpy"], status=1)
        self.assertIn("No module named 'numpy'", p.stderr)
        # The package, its version and the careful configuration come from the venv.
        with open(os.path.join(ROOT, "VERSION")) as fh:
            version = fh.read().strip()
        p = self.run_in([os.path.join(venv_bin, "python3"), "-c",
                         "import korvandel, korvandel.fit as f; print(korvandel.__version__, "
                         "korvandel.__file__, f.careful_config().N_chains, korvandel.find_program())"])
        v, module, chains, program = p.stdout.split()
        self.assertEqual(v, version)
        self.assertTrue(module.startswith(self.venv), module)
        self.assertGreater(int(chains), 0)
        self.assertEqual(program, os.path.join(BIN, "korvandel"))

        ex = os.path.join(self.work, "ex")
        subprocess.run([os.path.join(BIN, "korvandel_example"), ex, "--tiny"], check=True,
                       capture_output=True)
        tool = {t: os.path.join(venv_bin, "korvandel-" + t) for t in TOOLS}
        p = self.run_in([tool["batch"], "run", "grid_fit.in", "--jobs", "1"], cwd=ex)
        self.assertIn("1 runs: 1 done (1 computed", p.stdout + p.stderr)
        p = self.run_in([tool["catalog"], "grid_fit.in.batch", "-o", "catalog.csv"], cwd=ex)
        self.assertIn("1 rows (1 done)", p.stderr)
        p = self.run_in([tool["plot"], "out/mock_fit.out", "-o", "fit.png"], cwd=ex)
        self.assertGreater(os.path.getsize(os.path.join(ex, "fit.png")), 20000)
        # prep on an SDSS file written here, from the work folder.
        fits = os.path.join(self.work, "spec-0266-51602-0004.fits")
        self.run_in([PYTHON, "-c", "import sys; sys.path.insert(0, %r); import prep_fixtures as pf; "
                     "pf.write_sdss(%r, n=400)" % (os.path.join(ROOT, "tests", "tools"), fits)])
        p = self.run_in([tool["prep"], "sdss", fits, "--out", "spectra", "--mask-lines", "800"])
        self.assertIn("1 spectra written in spectra", p.stdout)
        self.assertTrue(os.path.isfile(os.path.join(self.work, "spectra", "mask_emission_lines.txt")))
        # python3 -m korvandel.batch with the venv's interpreter.
        p = self.run_in([os.path.join(venv_bin, "python3"), "-m", "korvandel.batch", "--help"])
        self.assertIn("usage: korvandel-batch", p.stdout)

        # The build left in the copy only what .gitignore covers: setuptools'
        # folders under build/python, the egg-info.
        new = files_under(self.src) - self.before
        self.assertTrue(new)
        for f in new:
            self.assertTrue(f.startswith("build/python/") or ".egg-info/" in f, f)

    def test_2_editable_install(self):
        p = self.pip(self.edit, "install", "--no-build-isolation", "-e", self.src)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        py = os.path.join(self.edit, "bin", "python3")
        p = self.run_in([py, "-c", "import korvandel, korvandel.fit as f; print(korvandel.__file__, "
                         "f.careful_config().N_chains)"])
        self.assertEqual(p.stdout.split()[0], os.path.join(self.src, "python", "korvandel",
                                                          "__init__.py"))
        p = self.run_in([os.path.join(self.edit, "bin", "korvandel-prep"), "sdss", "--help"])
        self.assertIn("--extra-lines", p.stdout)

    def test_3_a_missing_dependency_is_one_line_naming_both_ways_out(self):
        wheels = os.path.join(self.tmp.name, "wheels")
        p = self.pip(self.venv, "wheel", "--no-build-isolation", "--no-deps", "-w", wheels, self.src)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        wheel = [os.path.join(wheels, f) for f in os.listdir(wheels) if f.endswith(".whl")]
        p = self.pip(self.bare, "install", "--no-deps", wheel[0])
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        bare_py = os.path.join(self.bare, "bin", "python3")
        cases = [
            # (command, the modules missing)
            ([os.path.join(self.bare, "bin", "korvandel-catalog"), "x.out"], "numpy"),
            ([os.path.join(self.bare, "bin", "korvandel-prep"), "sdss", "--help"],
             "numpy and astropy"),
            ([os.path.join(self.bare, "bin", "korvandel-plot"), "x.out"], "numpy and matplotlib"),
            # The source tree's launcher under the first python3 of PATH.
            ([os.path.join(ROOT, "tools", "korvandel-catalog"), "x.out"], "numpy"),
        ]
        for args, missing in cases:
            with self.subTest(args=args[0]):
                p = self.run_in(args, status=2)
                self.assertNotIn("Traceback", p.stderr)
                lines = p.stderr.splitlines()
                self.assertEqual(len(lines), 1, p.stderr)
                name = os.path.basename(args[0])
                pkgs = " ".join("python3-" + m for m in missing.split(" and "))
                self.assertEqual(lines[0], "%s: %s cannot import %s: install %s for that "
                                 "interpreter (%s -m pip install %s), or run Debian's "
                                 "/usr/bin/python3 with the package%s %s (apt-get install %s)"
                                 % (name, bare_py, missing, "them" if " and " in missing else "it",
                                    bare_py, missing.replace(" and ", " "),
                                    "s" if " and " in missing else "", pkgs, pkgs))
        # The batch driver needs nothing but the standard library.
        p = self.run_in([os.path.join(self.bare, "bin", "korvandel-batch"), "--help"])
        self.assertIn("usage: korvandel-batch", p.stdout)


if __name__ == "__main__":
    unittest.main()
