"""korvandel-prep never overwrites an input, never writes two results under
one name, refuses damaged FITS files one by one while converting the others,
and leaves no cut file under a final name when a write fails."""

import gzip
import os
import resource
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prep_fixtures as pf  # noqa: E402

import numpy as np  # noqa: E402
from astropy.io import fits  # noqa: E402

MODEL = "Mun1.30Zp0.00T%02d.0000.fits"


def tree(folder):
    """name -> bytes of every file under a folder (hidden ones included)."""
    out = {}
    for d, _, names in os.walk(folder):
        for n in names:
            p = os.path.join(d, n)
            if not os.path.islink(p):
                out[os.path.relpath(p, folder)] = get(p)
    return out


def get(path):
    with open(path, "rb") as fh:
        return fh.read()


def put(path, data):
    with open(path, "wb") as fh:
        fh.write(data.encode() if isinstance(data, str) else data)


class Tmp(pf.TmpCase):
    def model(self, name, n=400, **kw):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        return pf.write_model(self.path(name), 1.0 + 0.01 * np.arange(n), **kw)

    def prep(self, *args, **kw):
        p = pf.run_prep(*args, cwd=self.dir, **kw)
        self.assertNotIn("Traceback", p.stderr)
        return p


class Refused(Tmp):
    def test_an_output_that_is_an_input_or_another_output(self):
        """Each command is refused with exit status 2, names the files, and
        leaves every file as it was (nothing written, not even the folder's
        other outputs)."""
        m1, m2 = MODEL % 1, MODEL % 2

        def setup_link(kind, src, dst):
            def do():
                (os.link if kind == "hard" else os.symlink)(self.path(src), self.path(dst))
            return do

        def table():
            with open(self.path("t.txt"), "w") as fh:
                fh.write("%s 1e9 0.02\n%s 2e9 0.02\n" % (m1, m2))

        base = ["base", m1, m2, "--out", "o"]
        cases = [
            # (what, setup, arguments, words of the message)
            ("--list is a model", None, base + ["--list", m1, "--miles"],
             ["--list " + m1, "is the input " + m1]),
            ("--list is a hard link to the table", lambda: (table(), os.link(
                self.path("t.txt"), self.path("t2.txt"))),
             base + ["--list", "t2.txt", "--table", "t.txt"], ["is the input t.txt"]),
            ("--list is a symbolic link to a model", setup_link("sym", m2, "l.txt"),
             base + ["--list", "l.txt", "--miles"], ["is the input " + m2]),
            ("a component file is a hard link to a model",
             lambda: (os.makedirs(self.path("o")),
                      os.link(self.path(m1), self.path("o", m1[:-5] + ".txt"))),
             base + ["--list", "b.txt", "--miles"], ["the component file of " + m1,
                                                     "is the input " + m1]),
            ("--list is a component file", None,
             base + ["--list", os.path.join("o", m2[:-5] + ".txt"), "--miles"],
             ["the component file of " + m2 + " and --list both write"]),
            ("two models of one name in two folders",
             lambda: (self.model(os.path.join("young", m1)),
                      self.model(os.path.join("old", m1))),
             ["base", os.path.join("young", m1), os.path.join("old", m1), "--out", "o",
              "--list", "b.txt", "--miles"],
             ["young/" + m1 + " and the component file of old/" + m1 + " both write"]),
            ("a model and its gzip copy",
             lambda: put(self.path(m1 + ".gz"), gzip.compress(get(self.path(m1)))),
             ["base", m1, m1 + ".gz", "--out", "o", "--list", "b.txt", "--miles"],
             ["of " + m1 + " and the component file of " + m1 + ".gz both write"]),
            ("sdss --grid is the configuration",
             lambda: (pf.write_sdss(self.path("spec-1-2-3.fits")),
                      put(self.path("c.txt"), "x\n"), put(self.path("bl.txt"), "0\n"),
                      os.link(self.path("c.txt"), self.path("g.in"))),
             ["sdss", "spec-1-2-3.fits", "--out", "s", "--grid", "g.in", "--config", "c.txt",
              "--base", "bl.txt"], ["--grid g.in is the input c.txt"]),
        ]
        for what, setup, args, words in cases:
            with self.subTest(what):
                for f in os.listdir(self.dir):
                    p = self.path(f)
                    shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) \
                        else os.unlink(p)
                self.model(m1)
                self.model(m2)
                if setup:
                    setup()
                before = tree(self.dir)
                p = self.prep(*args)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                for w in words:
                    self.assertIn(w, p.stderr)
                self.assertEqual(tree(self.dir), before)


class Damaged(Tmp):
    def test_each_damaged_file_is_named_and_the_others_converted(self):
        good = [self.model(MODEL % 1), self.model(MODEL % 2)]
        raw = get(good[0])
        packed = gzip.compress(raw)

        def write(name, data):
            put(self.path(name), data)
            return self.path(name)

        def flip(data, at):
            b = bytearray(data)
            b[at] ^= 0xFF
            return bytes(b)

        wrong_hdu = self.path(MODEL % 9)
        fits.HDUList([fits.PrimaryHDU(), fits.BinTableHDU.from_columns(
            [fits.Column(name="flux", format="E", array=np.ones(5, np.float32))])]
        ).writeto(wrong_hdu)
        bad = {
            # file -> words of its message
            write(MODEL % 3 + ".gz", flip(packed, len(packed) - 8)): "damaged gzip file",  # CRC
            write(MODEL % 4 + ".gz", flip(packed, len(packed) - 2)): "damaged gzip file",  # size
            write(MODEL % 5 + ".gz", packed[:len(packed) // 2]): "damaged gzip file",
            # A flux byte changed in a stored (uncompressed) member: only the
            # CRC tells.
            write(MODEL % 11 + ".gz", flip(gzip.compress(raw, compresslevel=0), 40 + 2880 + 1000)):
                "damaged gzip file: CRC check failed",
            write(MODEL % 6, raw[:2880 + 800]):
                "truncated: the data of HDU 1 take 1600 bytes, the file holds 800 of them",
            write(MODEL % 7, raw[:1000]): "truncated: the header of HDU 1 is cut",
            write(MODEL % 8, b""): "not a FITS file",
            wrong_hdu: "no 1-D image in the primary or an image HDU",
        }
        p = self.prep("base", *(good[:1] + sorted(bad) + good[1:]), "--out", "o",
                      "--list", "b.txt", "--miles")
        self.assertEqual(p.returncode, 1, p.stderr)
        lines = p.stderr.splitlines()
        self.assertEqual(len(lines), len(bad), p.stderr)
        for f, words in bad.items():
            self.assertEqual(sum(f + ": " in line and words in line for line in lines), 1,
                             (f, words, p.stderr))
        self.assertIn("2 components in o", p.stdout)
        self.assertIn("8 failed", p.stdout)
        with open(self.path("b.txt")) as fh:
            self.assertTrue(fh.readline().startswith("2 "))
        self.assertEqual(sorted(os.listdir(self.path("o"))),
                         [MODEL[:-5] % 1 + ".txt", MODEL[:-5] % 2 + ".txt"])

    def test_a_cut_sdss_file_among_good_ones(self):
        good = pf.write_sdss(self.path("spec-0266-51602-0004.fits"))
        raw = get(good)
        cut = self.path("spec-0266-51602-0005.fits")
        put(cut, raw[:2880 * 3 + 100])
        no_ivar = self.path("spec-0266-51602-0006.fits")
        hdus = pf.sdss_hdus()
        cols = [c for c in hdus[1].columns if c.name != "ivar"]
        hdus[1] = fits.BinTableHDU.from_columns(cols, name="COADD")
        fits.HDUList(hdus).writeto(no_ivar)
        p = self.prep("sdss", good, cut, no_ivar, "--out", "s")
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(len(p.stderr.splitlines()), 2, p.stderr)
        self.assertIn(cut + ": truncated", p.stderr)
        self.assertIn(no_ivar + ": COADD table has no column 'ivar'", p.stderr)
        self.assertEqual(sorted(os.listdir(self.path("s"))),
                         ["spec-0266-51602-0004.json", "spec-0266-51602-0004.txt"])


class FailedWrites(Tmp):
    def test_no_cut_file_under_a_final_name(self):
        """Writes that fail half way (a file-size limit stands for a full
        disk): each file is named as not written, none is left cut or
        empty, and no temporary stays."""
        models = [self.model(MODEL % k, n=2000) for k in (1, 2)]

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))

        p = subprocess.run([sys.executable, pf.PREP, "base"] + models +
                           ["--out", "o", "--list", "b.txt", "--miles"], cwd=self.dir,
                           capture_output=True, text=True, timeout=300, preexec_fn=limit)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertNotIn("Traceback", p.stderr)
        self.assertEqual(p.stderr.count("cannot write"), 2, p.stderr)
        self.assertEqual(os.listdir(self.path("o")), [])
        self.assertFalse(os.path.exists(self.path("b.txt")))
        # The temporaries a killed call left are removed by the next one;
        # those of a live process, and other hidden files, stay.
        gone = subprocess.Popen(["true"])
        gone.wait()
        left = [self.path("o", "." + MODEL[:-5] % 1 + ".txt.%d" % gone.pid),
                self.path(".b.txt.%d" % gone.pid)]
        kept = [self.path("o", "." + MODEL[:-5] % 1 + ".txt.%d" % os.getpid()),
                self.path("o", ".other.txt.%d" % gone.pid)]
        for f in left + kept:
            put(f, "cut")
        p = self.prep("base", *models, "--out", "o", "--list", "b.txt", "--miles")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual([f for f in left + kept if os.path.exists(f)], kept)
        self.assertEqual(len(pf.read_columns(self.path("o", MODEL[:-5] % 1 + ".txt"))[0]), 2000)


if __name__ == "__main__":
    unittest.main()
