"""The package driving the built program on the small variant of the shipped
example: files it writes read the same in the program, fit() reproduces a run
of the program byte for byte, stops and runs without output are reported."""

import os
import shutil
import subprocess
import tempfile
import unittest

import numpy as np

import support
import korvandel
from korvandel import Config, Grid, KorvandelError

TIMING_LINE = 45  # 0-based line of idt_all and the CPU times in a results file
NAME_LINES = range(5, 9)  # arq_obs, arq_base, arq_masks, arq_config


def results_lines(path, skip=()):
    with open(path) as fh:
        lines = fh.read().split("\n")
    return [s for k, s in enumerate(lines) if k != TIMING_LINE and k not in skip]


@unittest.skipUnless(support.BUILT, "korvandel and korvandel_example are not built")
class ProgramRuns(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.ex = support.make_example(os.path.join(cls.tmp.name, "ex"))
        with open(cls.file("grid_fit.in")) as grid:
            subprocess.run([support.PROGRAM], stdin=grid, cwd=cls.ex, check=True,
                           capture_output=True)
        cls.reference = cls.file("out", "mock_fit.out")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def file(cls, *names):
        return os.path.join(cls.ex, *names)

    def fit_example(self, workdir, **change):
        """fit() with every input of the example's grid_fit.in."""
        grid = Grid.read(self.file("grid_fit.in"))
        run = grid.runs[0]
        wave, flux, err, flag = np.loadtxt(self.file("spectra", run.arq_obs), unpack=True)
        args = dict(base=self.file(run.arq_base), base_dir=self.file(grid.base_dir),
                    config=self.file(run.arq_config), law=run.red_law_option, v0=run.v0_ini,
                    vd=run.vd_ini, mask=self.file("masks", run.arq_masks),
                    l_range=(grid.l_ini, grid.l_fin), dl=grid.dl,
                    sn_window=(grid.llow_SN, grid.lupp_SN), seed=grid.idum_orig,
                    workdir=workdir, binary=support.PROGRAM)
        args.update(change)
        return korvandel.fit(wave, flux, err, flag, **args)

    def test_a_configuration_written_by_the_package_gives_the_same_run(self):
        copy = os.path.join(self.tmp.name, "copy")
        shutil.copytree(self.ex, copy)
        cfg = Config.read(self.file("config_example.txt"))
        cfg.write(os.path.join(copy, "config_example.txt"))
        out = korvandel.run(os.path.join(copy, "grid_fit.in"), workdir=copy, binary=support.PROGRAM)
        self.assertEqual(results_lines(out[0].path), results_lines(self.reference))

    def test_fit_reproduces_the_program_run_with_a_base_list_or_arrays(self):
        res = self.fit_example(os.path.join(self.tmp.name, "fit1"))
        fit_file = os.path.join(self.tmp.name, "fit1", "out", "fit.out")
        # Only the file names of the inputs differ.
        self.assertEqual(results_lines(fit_file, NAME_LINES),
                         results_lines(self.reference, NAME_LINES))
        r = korvandel.read_results(self.reference)
        self.assertEqual((res.v0, res.vd, res.AV, res.chi2), (r["v0_min"], r["vd_min"],
                                                               r["AV_min"], r["chi2/Nl_eff"]))
        self.assertEqual(res["mean_log_age_light"], r.mean_log_age("light"))
        self.assertEqual(res["q_norm"], r["q_norm"])
        self.assertEqual(len(res.wave), r["Nl_obs"])
        np.testing.assert_array_equal(res.model, r.spectrum["f_syn"])
        self.assertAlmostEqual(float(np.sum(res.x)), res["sum-of-x"], delta=0.01)
        self.assertIsNotNone(res.plot())

        # The same base given as arrays: the same run.
        c = res.components
        base = []
        for name in c["component_j"]:
            w, f = np.loadtxt(self.file("base", "ssp_%s.txt" % name), comments="#", unpack=True)
            k = list(c["component_j"]).index(name)
            base.append((w, f, c["age_j"][k], c["Z_j"][k], c["Mstars"][k], name))
        self.fit_example(os.path.join(self.tmp.name, "fit2"), base=base, base_dir=None)
        self.assertEqual(results_lines(os.path.join(self.tmp.name, "fit2", "out", "fit.out")),
                         results_lines(fit_file))

    def test_stops_and_runs_without_results_raise_with_the_messages(self):
        bad_grid = Grid.read(self.file("grid_fit.in"))
        bad_grid.runs[0].arq_config = "nosuch.txt"
        cases = [
            # (call, exit status, first message line)
            (lambda: self.fit_example(None, config={"l_norm": 3000.0}), 1,
             "[MAIN] l_norm outside llow_norm ==> lupp_norm!"),
            (lambda: korvandel.run(bad_grid, self.ex, binary=support.PROGRAM), 1,
             "[Open] ERROR! File nosuch.txt does not exist or cannot be read"),
            # A non-positive normalisation flux ends the run without results.
            (lambda: korvandel.fit([4000.0, 4020.0, 4040.0], [-1.0, -1.0, -1.0], [1.0] * 3,
                                   base=self.file("base_list.txt"), base_dir=self.file("base"),
                                   config={"i_verbose": 0}, binary=support.PROGRAM), 0,
             "## ATT: fobs_norm ="),
        ]
        for call, status, first in cases:
            with self.subTest(first=first):
                with self.assertRaises(KorvandelError) as cm:
                    call()
                e = cm.exception
                self.assertEqual(e.status, status)
                self.assertTrue(e.messages[0].strip().startswith(first), e.messages)
                self.assertIn(first, str(e))

    def test_the_program_found_on_a_relative_path_runs_in_the_working_folder(self):
        saved = os.environ["PATH"], os.getcwd()
        try:
            os.chdir(os.path.dirname(support.BIN))
            os.environ["PATH"] = os.path.basename(support.BIN) + os.pathsep + saved[0]
            found = korvandel.find_program()
            out = korvandel.run("grid_fit.in", self.ex)
        finally:
            os.environ["PATH"] = saved[0]
            os.chdir(saved[1])
        self.assertTrue(os.path.isabs(found))
        self.assertIsInstance(out[0], korvandel.Results)

    def test_inputs_the_program_would_misread_are_refused_before_it_runs(self):
        w = np.arange(4000.0, 4100.0)
        one = np.ones_like(w)
        base = self.file("base_list.txt")
        cases = [
            (dict(flag=one), ValueError, "a flag column needs an error column"),
            (dict(wave=w[::-1]), ValueError, "strictly increasing"),
            (dict(flux=np.where(w == 4050.0, np.nan, 1.0)), ValueError,
             "1 non-finite values: give err and flag"),
            (dict(err=one[:-1]), ValueError, "err must be a 1-D array of 100 values"),
            (dict(base_dir=self.file("spectra")), FileNotFoundError,
             "is not in %s (base_dir)" % self.file("spectra")),
            (dict(base=[(w, one, 1e9, 0.02), (w + 0.5, one, 1e10, 0.02)], base_dir=None),
             ValueError, "base component 2: every component needs the wavelengths"),
            (dict(config={"N_chain": 3}), KeyError, "did you mean 'N_chains'"),
            # Errors that leave no point to fit, or give one an infinite weight.
            (dict(err=np.full_like(w, np.nan)), ValueError, "err has no finite value"),
            (dict(err=np.where(w == 4050.0, np.inf, np.nan)), ValueError,
             "err has no finite value"),
            (dict(err=0 * one), ValueError, "err is zero at every point"),
            (dict(err=np.where(w < 4050.0, -one, 0.0)), ValueError,
             "err is negative or zero at every point"),
            (dict(err=np.where(w == 4050.0, 1e-45, one)), ValueError,
             "err has 1 positive values below the smallest normal single-precision number"),
            (dict(err=np.full_like(w, 1e-39)), ValueError, "err has 100 positive values below"),
            # Values the program's single precision cannot hold.
            (dict(flux=np.where(w == 4050.0, 1e39, 1.0), err=one), ValueError,
             "flux has 1 finite values beyond the single-precision range"),
            (dict(err=np.where(w == 4050.0, -1e39, 1.0)), ValueError,
             "err has 1 finite values beyond the single-precision range"),
            (dict(flux=np.where(w == 4050.0, 3e38, 1.0), err=one), ValueError,
             "flux 3e+38 at point 51 (4050 A) is 3e+38 times its error"),
            (dict(flux=np.where(w == 4050.0, 1e30, 1.0)), ValueError,
             "more than 1e+15 times the median absolute flux"),
            # Every point flagged, or non-finite: nothing to fit.
            (dict(err=one, flag=2 * one), ValueError, "no point from 4000 to 4099 A"),
            (dict(flux=np.full_like(w, np.nan), err=one), ValueError, "no point from"),
        ]
        for change, exc, text in cases:
            args = dict(wave=w, flux=one, base=base, base_dir=self.file("base"),
                        binary=support.PROGRAM)
            args.update(change)
            with self.subTest(text=text):
                with self.assertRaises(exc) as cm:
                    korvandel.fit(args.pop("wave"), args.pop("flux"), **args)
                self.assertIn(text, str(cm.exception))

    def test_non_finite_points_are_flagged_and_a_fit_of_nothing_raises(self):
        grid = Grid.read(self.file("grid_fit.in"))
        wave, flux, err, flag = np.loadtxt(self.file("spectra", grid.runs[0].arq_obs),
                                           unpack=True)
        i = int(np.searchsorted(wave, 4150.0))
        common = dict(base=self.file("base_list.txt"), base_dir=self.file("base"),
                      config=self.file("config_example.txt"), l_range=(3900.0, 4500.0),
                      binary=support.PROGRAM)
        for bad in (np.nan, np.inf):
            with self.subTest(bad=bad):
                f = flux.copy()
                f[i] = bad
                res = korvandel.fit(wave, f, err, **common)
                at = int(np.searchsorted(res.wave, wave[i]))
                self.assertEqual(res.weight[at], -2.0)          # flagged, not read as a value
                self.assertGreater(res["Nl_eff"], 580)
                self.assertTrue(np.isfinite(res.chi2))
        # A mask over the whole range: the program fits no point, and fit()
        # raises rather than return the starting kinematics as a result.
        with self.assertRaises(KorvandelError) as cm:
            korvandel.fit(wave, flux, err, flag, mask=[(3000.0, 6000.0)], **common)
        # (a program that stops on such a run raises it with its exit status)
        e = cm.exception
        self.assertTrue(e.status == 1 or any("no point fitted (Nl_eff 0)" in m
                                             for m in e.messages), e.messages)

    def test_a_grid_of_several_runs_and_a_sampling_run(self):
        cfg = Config.read(self.file("config_example.txt"))
        cfg.i_SkipExistingOutFiles = 1
        cfg.write(self.file("config_skip.txt"))
        g = Grid.read(self.file("grid_fit.in"))
        g.runs[0].arq_config = "config_skip.txt"
        g.runs[0].arq_out = "two_1.out"
        g.add_run(g.runs[0].copy())
        g.runs[1].arq_out = "two_2.out"
        out = korvandel.run(g, self.ex, binary=support.PROGRAM)
        self.assertEqual([r.path for r in out], [self.file("out", "two_1.out"),
                                                 self.file("out", "two_2.out")])
        # The seed rule: the second run gets the seed lower by one.
        self.assertEqual(out[1]["idum_orig"], out[0]["idum_orig"] - 1)
        # Run again: both results exist, both runs are skipped, nothing new.
        again = korvandel.run(g, self.ex, binary=support.PROGRAM)
        self.assertEqual(list(again), [None, None])
        self.assertIn("OOPS! arq_out already exists!! Skipping", again.stdout)

        pdf = korvandel.run("grid_pdf.in", self.ex, binary=support.PROGRAM)
        self.assertIsInstance(pdf[0], korvandel.Chains)
        self.assertEqual(pdf[0].header["N_chains"], cfg.N_chains)
        self.assertGreater(len(pdf[0]), 0)


if __name__ == "__main__":
    unittest.main()
