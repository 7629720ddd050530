"""The package's side of the input files: the free-format record reader, the
configuration file by name, the grid file by name, the base list."""

import os
import tempfile
import unittest

import support
from korvandel import (BaseListError, Config, ConfigError, Grid, GridError, RunRecord,
                       read_base_list)
from korvandel.base import component_range
from korvandel.config import RECORDS
from korvandel import records
from korvandel.records import RecordError, RecordReader, bare_or_quoted, join_dir


class TempDir(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def write(self, name, lines):
        with open(self.path(name), "w") as fh:
            fh.write("\n".join(lines) + "\n")
        return self.path(name)


class FreeFormatRecords(unittest.TestCase):
    def test_values_as_the_program_reads_them(self):
        cases = [
            # (records, kinds, values, records consumed)
            (["4020.0   [l_norm (A)]"], ["real"], [4020.0], 1),
            (["1.0D2, 5 label"], ["real", "int"], [100.0, 5], 1),
            (["'a b, c/d'  2"], [20, "int"], ["a b, c/d", 2], 1),
            (["'it''s' x"], [10], ["it's"], 1),
            (["base/x.txt"], [100], ["base"], 1),               # a bare text ends at a slash
            (["NSIGMA_LONG"], [6], ["NSIGMA"], 1),              # cut to the field
            (["3*1.5"], ["real"] * 3, [1.5] * 3, 1),
            (["1 / 2"], ["int", "int"], [1, None], 1),          # slash: the rest unchanged
            ([",5"], ["int", "int"], [None, 5], 1),             # empty value between commas
            (["", "   ", "7"], ["int"], [7], 3),                # blank records are passed over
            (["1", "2 rest"], ["int", "int"], [1, 2], 2),       # a request spans records
        ]
        for lines, kinds, values, used in cases:
            with self.subTest(lines=lines):
                rd = RecordReader(lines, "f")
                self.assertEqual(rd.read(kinds), values)
                self.assertEqual(rd.record, used)

    def test_unreadable_values_and_early_end(self):
        cases = [(["##"], ["real"], 'cannot read "##" as a real for v in file f, record 1'),
                 (["2.5"], ["int"], 'cannot read "2.5" as an integer for v'),
                 (["1e39"], ["real"], "1e39"),                  # overflows single precision
                 (["'5'"], ["int"], 'cannot read "5"'),         # a quoted number is a text
                 ([], ["int"], "unexpected end of file f after record 0")]
        for lines, kinds, text in cases:
            with self.subTest(lines=lines):
                with self.assertRaises(RecordError) as cm:
                    RecordReader(lines, "f").read(kinds, what=["v"])
                self.assertIn(text, str(cm.exception))

    def test_a_bad_value_is_named_before_an_early_end(self):
        with self.assertRaisesRegex(RecordError, 'cannot read "x" as a real .* record 1'):
            RecordReader(["1 x"], "f").read(["int", "real", "int"])

    def test_tokens_as_written_from_a_stream(self):
        taken = []

        def stream():
            for line in ["'a b' 1.50 ,, 2*", "3*x / label", "'q", "r' 7\r", "never read"]:
                taken.append(line)
                yield line

        rd = RecordReader(stream(), "f")
        self.assertEqual(rd.tokens(5), [("a b", True), ("1.50", False), None, None, None])
        self.assertEqual(rd.tokens(5), [("x", False)] * 3 + [None] * 2)
        self.assertEqual(rd.tokens(2), [("qr", True), ("7", False)])  # over two records
        self.assertEqual((rd.record, len(taken)), (4, 4))    # nothing read ahead
        self.assertIsNone(RecordReader(["1 2"], "f").tokens(3, at_end_ok=True))
        with self.assertRaises(RecordError):                 # a quoted text cut by the end
            RecordReader(["'open"], "f").tokens(1, at_end_ok=True)
        for lines, error, attrs in (([], "RecordEnd", {"record": 0, "name": "f"}),
                                    (["a", "0*b"], "BadRepeat", {"record": 2, "token": "0*"}),
                                    (["2147483648*1"], "BadRepeat", {"record": 1})):
            with self.subTest(lines=lines):
                with self.assertRaises(getattr(records, error)) as cm:
                    rd = RecordReader(lines, "f")
                    rd.tokens(1)
                    rd.tokens(1)
                self.assertEqual({k: getattr(cm.exception, k) for k in attrs}, attrs)

    def test_written_texts_read_back_whole(self):
        for s in ["plain.txt", "sub/dir/file.txt", "two words", "a,b", "it's", "'q", "3*x", ""]:
            with self.subTest(s=s):
                self.assertEqual(RecordReader([bare_or_quoted(s) + "  label"], "f").read([100]), [s])


class Configuration(TempDir):
    def test_layout_and_round_trip(self):
        self.assertEqual(len(RECORDS), 106)
        cfg = Config(N_chains=12, clip_method_option="ABSRES", EX0s_Threshold=1e-30,
                     v0_low=-1234.5, i_verbose=-3, R_BurnIn=1.1)
        lines = cfg.lines()
        self.assertEqual(len(lines), 106)
        self.assertTrue(lines[47].startswith("12 "))           # record 48: N_chains
        self.assertIn("[N_chains]", lines[47])
        back = Config.read(cfg.write(self.path("c.txt")))
        self.assertEqual(back, cfg)
        self.assertEqual(back.EX0s_Threshold, 1e-30)
        self.assertNotEqual(back, Config())

    @unittest.skipUnless(support.BUILT, "korvandel_example is not built")
    def test_defaults_are_the_example_configuration(self):
        d = support.make_example(self.path("ex"), tiny=False)
        self.assertEqual(Config.read(os.path.join(d, "config_example.txt")), Config())
        pdf = Config.read(os.path.join(d, "config_pdf.txt"))
        self.assertEqual(pdf, Config(R_BurnIn=3.0))

    def test_unknown_names_and_wrong_values_are_refused_by_name(self):
        cfg = Config()
        cases = [
            (lambda: Config(N_chain=7), TypeError, "unknown configuration parameter 'N_chain' "
             "(did you mean 'N_chains'?)"),
            (lambda: setattr(cfg, "Nchains", 7), AttributeError, "'Nchains'"),
            (lambda: cfg["nchains"], KeyError, "'nchains'"),
            (lambda: cfg.update(N_chains=7.5), TypeError, "N_chains must be an integer"),
            (lambda: cfg.update(N_chains=True), TypeError, "N_chains must be an integer"),
            (lambda: cfg.update(l_norm="4020"), TypeError, "l_norm must be a number"),
            (lambda: cfg.update(l_norm=float("nan")), ValueError, "l_norm"),
            (lambda: cfg.update(l_norm=1e39), ValueError, "single-precision"),
            (lambda: cfg.update(N_chains=2**31), ValueError, "32-bit"),
            (lambda: cfg.update(clip_method_option="nsigma"), ValueError,
             "clip_method_option must be one of NOCLIP, NSIGMA, RELRES, ABSRES"),
            (lambda: cfg.update(EXOs_method_option="CUMULATIVE"), ValueError, "at most 5"),
            (lambda: cfg.update(i_MoveOneParOnly=0), ValueError, "i_MoveOneParOnly must be one of 1"),
            (lambda: cfg.update(i_HelpAVYAVMove2Average=2), ValueError, "i_HelpAVYAVMove2Average"),
        ]
        for k, (call, exc, text) in enumerate(cases):
            with self.subTest(k=k, text=text):
                with self.assertRaises(exc) as cm:
                    call()
                self.assertIn(text, str(cm.exception))
        self.assertEqual(cfg, Config())   # nothing was changed by a refused value

    def test_a_shifted_file_names_the_parameter_expected(self):
        lines = Config().lines()
        # One line too many above record 6: a section header lands where
        # l_norm is expected.
        path = self.write("shifted.txt", lines[:3] + ["# an extra note"] + lines[3:])
        with self.assertRaises(ConfigError) as cm:
            Config.read(path)
        msg = str(cm.exception)
        self.assertIn('cannot read "##" as a real for l_norm', msg)
        self.assertIn("record 6", msg)
        # A blank line just before a value record is passed over by that
        # value's request: the file reads the same.
        k = [i for i, r in enumerate(RECORDS) if getattr(r, "name", "") == "N_chains"][0]
        path = self.write("blank.txt", lines[:k] + [""] + lines[k:])
        self.assertEqual(Config.read(path), Config())
        # A short file ends early.
        with self.assertRaisesRegex(ConfigError, "unexpected end of file.*frac_N_base_min"):
            Config.read(self.write("short.txt", lines[:105]))


    def test_some_values_from_the_head_of_a_file(self):
        lines = Config(l_norm=5000.0, dl_cushion=25.0, N_chains=9).lines()
        k = [i for i, r in enumerate(RECORDS) if getattr(r, "name", "") == "dl_cushion"][0]
        head = self.write("head.txt", lines[:k + 1])        # the file ends at dl_cushion
        self.assertEqual(Config.read_values(head, ["dl_cushion", "l_norm"]),
                         {"dl_cushion": 25.0, "l_norm": 5000.0})
        self.assertEqual(Config.read_values(self.write("all.txt", lines), ["N_chains"]),
                         {"N_chains": 9})
        with self.assertRaisesRegex(ConfigError, "end of file .* after record 34 .*fobs_threshold"):
            Config.read_values(head, ["N_chains"])
        with self.assertRaisesRegex(KeyError, "did you mean 'dl_cushion'"):
            Config.read_values(head, ["dl_cushon"])
        bad_lines = list(lines)
        bad_lines[5] = "NSIGMA  [l_norm]"
        with self.assertRaisesRegex(ConfigError, 'cannot read "NSIGMA" as a real for l_norm'):
            Config.read_values(self.write("bad.txt", bad_lines), ["l_norm"])


class GridFiles(TempDir):
    def test_round_trip_with_names_that_need_quotes(self):
        g = Grid(base_dir="my base", obs_dir="", run_mode="PDF", idum_orig=7,
                 IsFlagSpecAvailable=0)
        g.add_run("gal 1.txt", "cfg.txt", "bases/list.txt", "m.txt", "CAL", -50.0, 200.0,
                  "out/gal 1.chains")
        g.add_run(arq_obs="g2.txt", arq_config="cfg.txt", arq_base="b.txt", arq_masks="m.txt",
                  arq_out="g2.chains")
        self.assertEqual(g.base_dir, "my base/")       # a directory gets its slash
        back = Grid.read(g.write(self.path("grid.in")))
        self.assertEqual(back, g)
        self.assertEqual(back.N_runs, 2)
        self.assertEqual(back.runs[0].arq_out, "out/gal 1.chains")
        # Where the outputs go: the chain-sample file under its own name,
        # a results file in out_dir.
        self.assertEqual(g.output_path(g.runs[0]), "out/gal 1.chains")
        g.run_mode = "FIT"
        self.assertEqual(g.output_path(g.runs[1]), "out/g2.chains")

    def test_a_run_record_keeps_what_it_leaves_out_from_the_record_before(self):
        # As the program reads them: every run record goes into the same
        # variables, so an empty value or a slash keeps the previous value;
        # before the first record the texts are blank and the reals 0.
        header = Grid().lines()[1:]
        path = self.write("grid.in", ["3"] + header + [
            "a.txt c.cfg b.list m.txt CAL -10 180 a.out",
            "b.txt,,,,,,,b.out",
            "c.txt d.cfg / trailing label",
        ])
        runs = Grid.read(path).runs
        self.assertEqual([(r.arq_config, r.red_law_option, r.v0_ini, r.vd_ini, r.arq_out)
                          for r in runs],
                         [("c.cfg", "CAL", -10.0, 180.0, "a.out"),
                          ("c.cfg", "CAL", -10.0, 180.0, "b.out"),
                          ("d.cfg", "CAL", -10.0, 180.0, "b.out")])
        first = Grid.read(self.write("first.in", ["1"] + header + ["a.txt c.cfg b.list m.txt /"]))
        self.assertEqual((first.runs[0].red_law_option, first.runs[0].vd_ini), ("", 0.0))

    def test_records_end_at_a_newline_only(self):
        # A CR before the newline is dropped; a lone CR, a form feed or the
        # latin-1 byte 0x85 stays inside its record, as for the program.
        with open(self.path("names.in"), "wb") as fh:
            fh.write(b"a\x85b\x0cc x\r\n'q\rr' 7\r\n")
        rd = RecordReader.from_file(self.path("names.in"))
        self.assertEqual(rd.read([20]), ["a\x85b\x0cc"])
        self.assertEqual(rd.read([20, "int"]), ["q\rr", 7])
        self.assertTrue(rd.at_end())

    def test_refusals(self):
        g = Grid()
        cases = [
            (lambda: setattr(g, "base_dir", "a  b"), ValueError, "two blanks in a row"),
            (lambda: setattr(g, "run_mode", "fit"), ValueError, "run_mode must be one of FIT"),
            (lambda: setattr(g, "IsErrSpecAvailable", 2), ValueError, "IsErrSpecAvailable"),
            (lambda: Grid(N_run=1), TypeError, "unknown grid parameter 'N_run'"),
            (lambda: RunRecord(arq_ob="x"), TypeError, "did you mean 'arq_obs'"),
            (lambda: RunRecord(red_law_option="CCMX"), ValueError, "at most 3"),
            (lambda: RunRecord(v0_ini="0"), TypeError, "v0_ini must be a number"),
            (lambda: Grid(IsErrSpecAvailable=0, IsFlagSpecAvailable=1).lines(), GridError,
             "a flag column needs an error column"),
            (lambda: Grid(runs=[RunRecord(arq_obs="g.txt")]).lines(), GridError,
             "run record without arq_config, arq_base, arq_masks, arq_out"),
        ]
        for k, (call, exc, text) in enumerate(cases):
            with self.subTest(k=k, text=text):
                with self.assertRaises(exc) as cm:
                    call()
                self.assertIn(text, str(cm.exception))

    def test_directory_join(self):
        # The directory ends before its first pair of blanks; an empty or
        # all-blank directory leaves the name alone.
        self.assertEqual(join_dir("out/", "a.out"), "out/a.out")
        self.assertEqual(join_dir("my dir/  rest".ljust(100), "a.out"), "my dir/a.out")
        self.assertEqual(join_dir(" " * 100, "a.out"), "a.out")
        # Directories and names of any length are used whole: the end of the
        # record (padded to 100 columns) counts as blanks.
        d = "d" * 130 + "/"
        for directory, joined in (("x" * 100, "x" * 100 + "a.out"),
                                  ("x" * 99 + " ", "x" * 99 + "a.out"),
                                  (d + "  a comment", d + "a.out"),
                                  (d, d + "a.out")):
            with self.subTest(directory=directory):
                self.assertEqual(join_dir(directory, "a.out"), joined)
        self.assertEqual(join_dir("d/", "n" * 120), "d/" + "n" * 120)

    def test_long_names_and_directories_read_whole(self):
        g = Grid(obs_dir="o" * 130, out_dir="r" * 110 + "/")
        g.add_run("s" * 120 + ".txt", "c.cfg", "b.list", "m.txt", "CCM", 0.0, 150.0,
                  "a" * 105 + ".out")
        back = Grid.read(g.write(self.path("long.in")))
        self.assertEqual(back, g)
        self.assertEqual(back.obs_dir, "o" * 130 + "/")
        self.assertEqual(back.runs[0].arq_obs, "s" * 120 + ".txt")
        self.assertEqual(g.output_path(g.runs[0]), "r" * 110 + "/" + "a" * 105 + ".out")



class BaseLists(TempDir):
    def test_components_as_the_program_reads_them(self):
        long_name = "models/" + "x" * 120 + ".txt"
        path = self.write("base.list", [
            "3   [N_base]",
            "t1.txt 1e8 0.02 young 0.9 0 0.0   a label",
            "'" + long_name + "' 1.0D10, 0.05 'old, metal' 0.7 1 0.4",
            "t3.txt 5e9 ,, / the rest keeps the program's initial values",
        ])
        self.assertEqual(read_base_list(path), [
            ("t1.txt", 1e8, 0.02, "young", 0.9, 0, 0.0),
            (long_name, 1e10, 0.05, "old, metal", 0.7, 1, 0.4),     # a file name held whole
            ("t3.txt", 5e9, 0.0, "none", 0.0, 0, 0.0),
        ])
        self.assertEqual(read_base_list(path)[1].YAV, 1)
        self.assertEqual(read_base_list(self.write("empty.list", ["0"])), [])

    def test_wavelength_range_of_a_component(self):
        cases = [
            (["# model", "# age 1 Gyr", "3700.5 1.0", "", "3750,2.0", "3.8005D3 1.0"],
             (3700.5, 3800.5)),
            (["# only comments"], ValueError),
            (["# head", "3700 1", "# a comment after the points", "3800 1"], ValueError),
        ]
        for lines, expected in cases:
            with self.subTest(lines=lines):
                path = self.write("comp.txt", lines)
                if expected is ValueError:
                    self.assertRaises(ValueError, component_range, path)
                else:
                    self.assertEqual(component_range(path), expected)

    def test_refusals_name_the_file(self):
        cases = [
            (["301"], "N_base = 301, where the program takes 0 to 300"),
            (["-1"], "N_base = -1"),
            (["2", "t1.txt 1e8 0.02 young 0.9 0 0.0"], "unexpected end of file"),
            (["1", "t1.txt old 0.02 young 0.9 0 0.0"], 'cannot read "old" as a real for age'),
        ]
        for lines, message in cases:
            with self.subTest(message=message):
                path = self.write("bad.list", lines)
                with self.assertRaises(BaseListError) as cm:
                    read_base_list(path)
                self.assertIn(message, str(cm.exception))
                self.assertIn("base list " + path, str(cm.exception))


if __name__ == "__main__":
    unittest.main()
