// The built program on small grid files: bad inputs end with a message and a
// non-zero exit status, never a crash or a hang; the good paths of the grid
// file, the run loop and the output-file check. Runs that are about the run
// loop rather than the fit end early on purpose (early_end.hpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "e2e/config_fixture.hpp"
#include "e2e/e2e_util.hpp"
#include "e2e/early_end.hpp"
#include "e2e/grid_fixture.hpp"
#include "e2e/mock_inputs.hpp"

using namespace korvandel::testing;

namespace {

// Handed to run_program for every start of the program here. A run that goes past it comes back
// with timed_out set, so a hang ends as a failed assertion in BadInput and does not block the
// suite.
constexpr int kTimeout = 60;  // seconds; these runs take a fraction of one

// A grid of one run whose configuration is `cfg`.
GridSpec one_run(const std::string& cfg = "run.cfg") {
  // Only the run record is set; the header keeps the defaults of GridSpec, which the cases then
  // change one field at a time. The names obs1.txt and obs1.out are repeated in kRun1, so the two
  // must be changed together.
  GridSpec g;
  g.runs = {run_line("obs1.txt", cfg, "obs1.out")};
  return g;
}

// `text` with each line (without its newline) replaced by what `edit`
// makes of it and of its 1-based number.
template <class Edit>
std::string edit_lines(const std::string& text, Edit edit) {
  // An edit that returns an empty string leaves a blank line and does not remove the record, so
  // the number of lines stays the same. BaseComponentShorter blanks the lines after 703 this way,
  // and the program is expected to report the end at record 703.
  std::string out;
  int n = 0;
  for (const std::string& line : split_lines(text)) out += edit(line, ++n) + "\n";
  return out;
}

// The line without its last blank-separated value.
std::string without_last_value(const std::string& line) {
  // rfind finds the last blank, find_last_not_of steps back over the blanks before it, and + 1
  // turns that position into a length: "1 2  3" gives 4, then 2, then "1 2". A line without a
  // blank comes back whole, and one that ends in a blank loses only its trailing blanks, so the
  // lines given must end in a value.
  return line.substr(0, line.find_last_not_of(' ', line.rfind(' ')) + 1);
}

// One row of the table made by bad_cases and run by BadInput. Both output texts are compared in
// full, so an extra warning, a missing newline or another number width in a message fails the
// case.
struct BadCase {
  const char* name;
  std::string grid;
  // Maps a path inside the temporary folder to the text of that file. The test writes these after
  // its own run.cfg, so an entry of that name replaces the default configuration, as
  // FewerRunRecordsThanNRuns does.
  std::map<std::string, std::string> files;  // besides run.cfg
  std::string expected;                      // the whole standard output
  std::string err;                           // the whole standard error
  // The empty default lets the brace-initialised rows leave the member out. The first name of a
  // pair must be a file the case writes, since a hard link needs an existing target.
  std::vector<std::pair<std::string, std::string>> links = {};  // hard links: file, link
};

// The line of context on standard error after a stop: before any run, or in
// a run, with the names of the run once its record was read, and the file
// and record at fault.
std::string stopped_before(const std::string& at) {
  return "[MAIN] Stopped before the first run at file " + at + "\n";
}
std::string stopped_in(const std::string& run, const std::string& at) {
  return "[MAIN] Stopped in run " + run + " at file " + at + "\n";
}
// The names in brackets are those of the record in one_run. A case with other names, or one that
// stops before its record is read in full, spells out its own text for stopped_in.
const std::string kRun1 = "1 of 1 (arq_obs = obs1.txt, arq_out = obs1.out)";
// Test names in place of the bytes of the case.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Builds the table of cases. The lambdas each make one family and work out the line on standard
// error from the file at fault, so most rows give only the change to the input and the message on
// standard output.
std::vector<BadCase> bad_cases() {
  // The correct grid text, which the cases that cut it start from: the header takes records 1 to
  // 15 and the run record is 16. It also serves the cases whose fault lies in a spectrum or a
  // component file.
  const std::string full = grid_text(one_run());
  // The change is made on the GridSpec before it becomes text. Its fields are strings, so a case
  // can put a value of the wrong type in a record, such as "seven" or "1.0" for an integer.
  auto grid_with = [](auto change) {
    GridSpec g = one_run();
    change(g);
    return grid_text(g);
  };
  // `rec` maps a record number to the text that replaces that record. No spectrum or base file is
  // written here, so these checks must come before the program opens its inputs: a check moved
  // behind that point would give an [Open] message in place of the expected one.
  auto config_case = [&](const char* name, std::map<int, std::string> rec, std::string expected) {
    return BadCase{name, grid_text(one_run("bad.cfg")), {{"bad.cfg", config_text(rec)}},
                   std::move(expected), stopped_in(kRun1, "bad.cfg")};
  };
  // merge adds only the names that `files` does not hold yet, so a file edited by a case wins over
  // the mock file of the same name. Assigning the mock files over the others would undo the edits.
  auto with_inputs = [](std::map<std::string, std::string> files) {
    files.merge(mock_inputs({"obs1.txt"}));
    return files;
  };
  // The stop of a run whose output (out_dir + arq_out) is its input `input`.
  const auto refused = [](const std::string& out, const std::string& input) {
    return " [MAIN] ERROR! The output file " + out + " is the input file " + input +
           " of this run: it is not written over\n";
  };
  // The output path is out_dir and arq_out joined as they stand, so out_dir has to bring its own
  // slash: "obs/" and "obs1.txt" give obs/obs1.txt. The line on standard error names this output
  // path as the file at fault, not the input it collides with.
  auto over_input = [&](const char* name, const char* out_dir, const std::string& arq_out,
                        const std::string& input) {
    const std::string out = out_dir + arq_out;
    return BadCase{name,
                   grid_with([&](GridSpec& g) {
                     g.out_dir = out_dir;
                     g.runs = {run_line("obs1.txt", "run.cfg", arq_out)};
                   }),
                   with_inputs({}), refused(out, input),
                   stopped_in("1 of 1 (arq_obs = obs1.txt, arq_out = " + arq_out + ")", out)};
  };
  const std::string problem = " Problem with your grid file! \n";
  // The mock spectrum, and a mock component's file, edited line by line.
  const std::map<std::string, std::string> mock = mock_inputs({"obs1.txt"});
  // `record`: the record at fault, named on standard error after the stop.
  auto obs_case = [&](const char* name, int record, auto edit, std::string expected) {
    // `record` is not derived from the edit: the record that `edit` spoils, the one in `expected`
    // and this argument have to be kept in step by hand.
    return BadCase{name, full, with_inputs({{"obs/obs1.txt", edit_lines(mock.at("obs/obs1.txt"), edit)}}),
                   std::move(expected),
                   stopped_in(kRun1, "obs/obs1.txt, record " + std::to_string(record))};
  };
  // `j` counts the components from 1, as the messages of the program do. It picks the file through
  // component_info, so the file name here and the component name in the expected message come from
  // the same place.
  auto component_case = [&](const char* name, int j, int record, auto edit, std::string expected) {
    const std::string file = "base/" + component_info(j).name + ".txt";
    return BadCase{name, full, with_inputs({{file, edit_lines(mock.at(file), edit)}}),
                   std::move(expected),
                   stopped_in(kRun1, file + ", record " + std::to_string(record))};
  };
  // A configuration that reaches the fits: the mock inputs beside it. The
  // stop names the record its message names.
  auto fit_config_case = [&](const char* name, std::map<int, std::string> rec,
                             std::string expected) {
    // The message has to hold "(record " followed by the number and a blank. The 8 is the length
    // of that text, so "(record 75 of bad.cfg)" gives "75". The number must be copied out before
    // `expected` is moved into the case below.
    const std::size_t at = expected.find("(record ") + 8;
    const std::string record = expected.substr(at, expected.find(' ', at) - at);
    // Unlike config_case, this one supplies the inputs: the messages give N_par, which counts the
    // base components, so the base must be read before these checks can be made.
    return BadCase{name, grid_text(one_run("bad.cfg")), with_inputs({{"bad.cfg", config_text(rec)}}),
                   std::move(expected), stopped_in(kRun1, "bad.cfg, record " + record)};
  };
  // The rule of question marks that frames the column warning above and below.
  const std::string q67(67, '?');
  // Ends the message when the limit comes from the total steps of the run and not from the range
  // of an int. For 4 chains: 2147483647 / 4 is 536870911, less 7350 is 536863561, over 6 loops is
  // 89477260, less 350 is 89476910. For 2 chains and one loop: 1073741823 less N_sim = 7 x 146 =
  // 1022 is 1073740801. Single-precision reals near 153391552 lie 16 apart, and the one below it
  // gives 7 x 153391536 = 1073740752, which still fits.
  const std::string steps =
      ": the fits of a run count at most 2147483647 steps over all chains and loops";
  // Record 28 holds a word where a real is due. The text after it in square brackets is the label
  // of the record.
  const std::string bad_config = config_text({{28, "abc [sig_clip_threshold]"}});
  // The rows go roughly in the order in which the program meets the faults: header, run records,
  // configuration, output names, step counts, then the data files. A value that cannot be read is
  // reported at its own record, while an early end is reported at the last record read: a
  // configuration cut after 50 records stops at record 50, though the value it lacks belongs to
  // record 51.
  return {
      {"EmptyInput", "", {},
       " [Read] ERROR! Unexpected end of file standard input after record 0: a read request "
       "needed more values\n",
       stopped_before("standard input")},
      {"HeaderEndsEarly", first_records(full, 9), {},
       " [Read] ERROR! Unexpected end of file standard input after record 9: a read request "
       "needed more values\n",
       stopped_before("standard input, record 9")},
      {"WrongTypeInHeader", grid_with([](GridSpec& g) { g.idum_orig = "seven"; }), {},
       " [Read] ERROR! Cannot read \"seven\" as an integer in file standard input, record 6\n",
       stopped_before("standard input, record 6")},
      {"RealWhereIntegerInHeader", grid_with([](GridSpec& g) { g.N_runs = "1.0"; }), {},
       " [Read] ERROR! Cannot read \"1.0\" as an integer in file standard input, record 1\n",
       stopped_before("standard input, record 1")},
      {"WrongTypeInRunRecord",
       grid_with([](GridSpec& g) { g.runs = {run_line("obs1.txt", "run.cfg", "o.out", "fast")}; }),
       {}, " [Read] ERROR! Cannot read \"fast\" as a real in file standard input, record 16\n",
       stopped_in("1 of 1", "standard input, record 16")},
      {"FewerRunRecordsThanNRuns", grid_with([](GridSpec& g) { g.N_runs = "2"; }),
       with_inputs({{"run.cfg", early_end_config()}}),
       aborted_out("obs1.txt") +
           " [fitspectrum] ERROR! Unexpected end of file standard input after record 16: the "
           "grid file holds fewer run records than N_runs\n",
       stopped_in("2 of 2", "standard input, record 16")},
      {"RunRecordCutShort", first_records(full, 15) + "obs1.txt run.cfg Base.list\n", {},
       " [fitspectrum] ERROR! Unexpected end of file standard input after record 16: the grid "
       "file holds fewer run records than N_runs\n",
       stopped_in("1 of 1", "standard input, record 16")},
      {"MissingConfigFile", grid_text(one_run("missing.cfg")), {},
       " [Open] ERROR! File missing.cfg does not exist or cannot be read\n",
       stopped_in(kRun1, "missing.cfg")},
      {"ConfigEndsEarly", grid_text(one_run("short.cfg")),
       {{"short.cfg", first_records(config_text(), 50)}},
       " [Read] ERROR! Unexpected end of file short.cfg after record 50: a read request needed "
       "more values\n",
       // The note names what the layout puts at the place where reading stopped.
       "[read_config] In file short.cfg at record 50: expected i_UpdateAlpha (an integer), record "
       "51 of the 106 of a configuration file\n" +
           stopped_in(kRun1, "short.cfg, record 50")},
      {"ConfigNonNumeric", grid_text(one_run("bad.cfg")), {{"bad.cfg", bad_config}},
       " [Read] ERROR! Cannot read \"abc\" as a real in file bad.cfg, record 28\n",
       "[read_config] In file bad.cfg at record 28: expected sig_clip_threshold (a real), record "
       "28 of the 106 of a configuration file\n" +
           stopped_in(kRun1, "bad.cfg, record 28")},
      // The four header checks.
      {"LowerCaseRunMode", grid_with([](GridSpec& g) { g.run_mode = "fit"; }), {},
       problem + " What are you doing? fit should be = FIT or FXK ...\n",
       stopped_before("standard input, record 13")},
      {"ErrorColumnFlag2", grid_with([](GridSpec& g) { g.IsErrSpecAvailable = "2"; }), {},
       problem + " What are you doing?  IsErrSpecAvailable =   2\n",
       stopped_before("standard input, record 14")},
      {"FlagColumnFlag2", grid_with([](GridSpec& g) { g.IsFlagSpecAvailable = "2"; }), {},
       problem + " What are you doing?  IsFlagSpecAvailable =   2\n",
       stopped_before("standard input, record 15")},
      {"FlagsWithoutErrors", grid_with([](GridSpec& g) { g.IsErrSpecAvailable = "0"; }), {},
       problem + " What are you doing?  IsFlagSpecAvailable =   1 but IsErrSpecAvailable =   0\n",
       stopped_before("standard input, record 15")},
      // The configuration checks.
      config_case("NormalisationWindow", {{6, "4000.0"}},
                  "[MAIN] l_norm outside llow_norm ==> lupp_norm!\n 4010 4000 4060\n"),
      config_case("EXOsMethod", {{89, "cumul"}}, " [MAIN] OOPS! Bad EXOs_method_option cumul\n"),
      config_case("HelpPopVector", {{57, "2"}}, "[MAIN] Bad i_HelpPopVectorMove2Average!  2\n"),
      config_case("HelpAVYAV", {{59, "-1"}}, "[MAIN] Bad i_HelpAVYAVMove2Average!  -1\n"),
      config_case("EXOsPopVector", {{88, "MAX"}}, "[MAIN] Bad EXOs_PopVector_option! MAX\n"),
      config_case("MoveOneParOnly", {{53, "0"}}, "[MAIN] Bad i_MoveOneParOnly:  0\n"),
      config_case("ClipMethod", {{27, "nsigma"}}, "[MAIN] Bad clip_method_option nsigma\n"),
      config_case("NChains", {{48, "1001"}}, " [MAIN] OOPS! N_chains = 1001 outside 1 ... 1000\n"),
      config_case("XPopMax", {{49, "0"}},
                  " [MAIN] OOPS! x_pop_max = 0 must be positive: no population vector could be "
                  "drawn\n"),
      // An output that is an input of the run (the same file, whatever its
      // name) is not written over.
      over_input("OutputIsTheSpectrum", "obs/", "obs1.txt", "obs/obs1.txt"),
      over_input("OutputIsAComponentFile", "base/", "old_z020.txt", "base/old_z020.txt"),
      over_input("OutputIsTheMaskFile", "masks/", "Masks.txt", "masks/Masks.txt"),
      over_input("OutputIsTheBaseList", "", "Base.list", "Base.list"),
      over_input("OutputIsTheConfiguration", "", "run.cfg", "run.cfg"),
      [&] {
        // The two paths differ, so a comparison of names would let this output through. Only a
        // check that both names lead to the same file finds it.
        BadCase c = over_input("OutputIsALinkToTheSpectrum", "out/", "link.txt", "obs/obs1.txt");
        // The spectrum gets a second name in the output folder. Writing to out/link.txt would
        // change obs/obs1.txt, which the test compares with its earlier text at the end.
        c.links = {{"obs/obs1.txt", "out/link.txt"}};
        return c;
      }(),
      [&] {
        BadCase c = over_input("OutputIsTheLawFile", "", "ExtinctionLaw.XYZ", "ExtinctionLaw.XYZ");
        // The grid made by over_input is replaced because the record has to name the law XYZ,
        // which makes ExtinctionLaw.XYZ an input of the run. The expected texts of over_input
        // still hold, as the output name is the same.
        c.grid = grid_with([](GridSpec& g) {
          g.out_dir = "";
          g.runs = {"obs1.txt run.cfg Base.list Masks.txt XYZ 0.0 150.0 ExtinctionLaw.XYZ"};
        });
        // As an entry of `files` the law file is also among those the test compares before and
        // after the run.
        c.files.emplace("ExtinctionLaw.XYZ", "4000.0 1.2\n5000.0 1.0\n");
        return c;
      }(),
      {"ChainSampleFileIsTheConfiguration",
       grid_with([](GridSpec& g) {
         // In this mode the chain samples go to the bare arq_out, without out_dir, so run.cfg
         // itself is at stake and the message has no folder in it. The next case is the same for
         // the file of an aborted run; there the text of the early end comes first, since that
         // file is written only after the run has ended.
         g.run_mode = "PDF";
         g.runs = {run_line("obs1.txt", "run.cfg", "run.cfg")};
       }),
       with_inputs({}), refused("run.cfg", "run.cfg"),
       stopped_in("1 of 1 (arq_obs = obs1.txt, arq_out = run.cfg)", "run.cfg")},
      {"AbortedRunFileIsTheConfiguration",
       grid_with([](GridSpec& g) { g.runs = {run_line("obs1.txt", "early.cfg", "early.cfg")}; }),
       with_inputs({{"early.cfg", early_end_config()}}),
       aborted_out("obs1.txt") + refused("early.cfg", "early.cfg"),
       stopped_in("1 of 1 (arq_obs = obs1.txt, arq_out = early.cfg)", "early.cfg")},
      // A stop in a later run names that run.
      {"MissingSpectrumOfRun2",
       grid_with([](GridSpec& g) {
         // The first run ends early, which does not stop the loop, so its text must stand before
         // the error of the second. The line on standard error then has to carry the number and
         // names of run 2, not those of run 1.
         g.N_runs = "2";
         g.runs = {run_line("obs1.txt", "early.cfg", "r1.out"),
                   run_line("obs9.txt", "early.cfg", "r9.out")};
       }),
       with_inputs({{"early.cfg", early_end_config()}}),
       aborted_out("obs1.txt") + " [Open] ERROR! File obs/obs9.txt does not exist or cannot be read\n",
       stopped_in("2 of 2 (arq_obs = obs9.txt, arq_out = r9.out)", "obs/obs9.txt")},
      config_case("NGaussBeyondTheKernel", {{36, "2147483647"}},
                  " [MAIN] OOPS! n_gauss = 2147483647 outside 5 ... 14000 (record 36 of bad.cfg)\n"),
      // Step counts that would hang the chains or overflow their counting,
      // refused before the first fit (N_par = 4 components + 3).
      fit_config_case("NSimZero", {{75, "0.0"}},
                  " [MAIN] OOPS! N_sim = N_par x fN_sim = 7 x 0 = 0 outside 1 ... 2147483647 "
                  "(record 75 of bad.cfg)\n"),
      fit_config_case("NSimNegative", {{75, "-1"}},
                  " [MAIN] OOPS! N_sim = N_par x fN_sim = 7 x -1 = -7 outside 1 ... 2147483647 "
                  "(record 75 of bad.cfg)\n"),
      fit_config_case("NSimTiny", {{75, "1e-30"}},
                  " [MAIN] OOPS! N_sim = N_par x fN_sim = 7 x 1e-30 = 0 outside 1 ... 2147483647 "
                  "(record 75 of bad.cfg)\n"),
      fit_config_case("NSimHuge", {{75, "3e38"}},
                  " [MAIN] OOPS! N_sim = N_par x fN_sim = 7 x 3e+38 outside 1 ... 2147483647 "
                  "(record 75 of bad.cfg)\n"),
      fit_config_case("NmaxStepsBeyondInt", {{76, "1e9"}},
                  " [MAIN] OOPS! Nmax_steps = N_par x fNmax_steps = 7 x 1e+09 outside -2147483648 "
                  "... 2147483647 (record 76 of bad.cfg)\n"),
      fit_config_case("NmaxStepsHuge", {{76, "3e38"}},
                  " [MAIN] OOPS! Nmax_steps = N_par x fNmax_steps = 7 x 3e+38 outside -2147483648 "
                  "... 2147483647 (record 76 of bad.cfg)\n"),
      // 4 chains x (6 loops x (350 + Nmax_steps) + 7350 steps of the refit).
      fit_config_case("NmaxStepsBeyondTheRunsSteps", {{76, "1e8"}},
                  " [MAIN] OOPS! Nmax_steps = N_par x fNmax_steps = 7 x 1e+08 = 700000000 outside "
                  "-2147483648 ... 89476910 (record 76 of bad.cfg)" + steps + "\n"),
      // The value after the largest budget accepted with 2 chains, one loop,
      // no clipping, burn-in or refit and N_sim 1022 (E2eStepEdges runs it):
      // 2 x (1022 + Nmax_steps) at most 2147483647.
      fit_config_case("NmaxStepsAfterTheLargestAccepted",
                      {{27, "NOCLIP"}, {48, "2"}, {70, "1e30"}, {71, "1e30"}, {73, "1"},
                       {75, "146"}, {76, "153391552"}, {82, "1e30"}, {98, "0"}},
                      " [MAIN] OOPS! Nmax_steps = N_par x fNmax_steps = 7 x 153391552 = 1073740864 "
                      "outside -2147483648 ... 1073740801 (record 76 of bad.cfg)" + steps + "\n"),
      fit_config_case("NSimEX0sHuge", {{100, "3e38"}},
                  " [MAIN] OOPS! N_sim_EX0s = N_par x fN_sim_EX0s = 7 x 3e+38 outside -2147483648 "
                  "... 2147483647 (record 100 of bad.cfg)\n"),
      fit_config_case("NSimEX0sZeroNotRescaled", {{100, "0"}, {103, "0"}},
                  " [MAIN] OOPS! N_sim_EX0s = N_par x fN_sim_EX0s = 7 x 0 = 0 outside 1 ... "
                  "2147483647 (record 100 of bad.cfg)\n"),
      fit_config_case("NmaxStepsEX0sHuge", {{101, "3e38"}},
                  " [MAIN] OOPS! Nmax_steps_EX0s = N_par x fNmax_steps_EX0s = 7 x 3e+38 outside "
                  "-2147483648 ... 2147483647 (record 101 of bad.cfg)\n"),
      // A spectrum short of the columns the grid header declares (error and
      // flag): the column warning, then the first short record.
      obs_case("SpectrumOfThreeColumnsUnderFour", 1,
               [](const std::string& l, int) { return without_last_value(l); },
               q67 + "\nATT: You said there are error & flag columns in " + name100("obs1.txt") +
                   "\n     but I counted only   3 columns!!\n     Hope you know what you are "
                   "doing...\n" + q67 +
                   "\n [Read] ERROR! Too few values in file obs/obs1.txt, record 1: 3 of 4\n"),
      obs_case("SpectrumRecordLacksAValue", 10,
               [](const std::string& l, int n) { return n == 10 ? without_last_value(l) : l; },
               " [Read] ERROR! Too few values in file obs/obs1.txt, record 10: 3 of 4\n"),
      // Base components on another grid than the first one's (3800 .. 4600 A,
      // records 3 .. 803 after two comment records).
      component_case("BaseComponentShiftedByHalfAnAngstrom", 2, 3,
                     [](const std::string& l, int n) {
                       // stod reads the leading wavelength and to_string writes six decimals, so
                       // 3800 becomes "3800.500000" and its first six characters are "3800.5". The
                       // rest of the line is kept from its first blank on. This needs four-digit
                       // wavelengths at the very start of the line. Records 1 and 2 are comments
                       // and stay as they are.
                       return n < 3 ? l : std::to_string(std::stod(l) + 0.5).substr(0, 6) +
                                              l.substr(l.find(' '));
                     },
                     " [MAIN] PROBLEM w/base spectrum: component 2 " + component_info(2).name +
                         " is not on the grid of component 1: record 3 of base/" +
                         component_info(2).name +
                         ".txt holds lambda = 3800.5, component 1 has 3800\n"),
      component_case("BaseComponentShorter", 3, 703,
                     [](const std::string& l, int n) { return n > 703 ? std::string() : l; },
                     " [MAIN] PROBLEM w/base spectrum: component 3 " + component_info(3).name +
                         " is not on the grid of component 1: base/" + component_info(3).name +
                         ".txt ends at record 703 after 701 points, component 1 has 801\n"),
  };
}

// Holds no state: the temporary folder is a local of the test body, so no case sees the files of
// another.
class BadInput : public ::testing::TestWithParam<BadCase> {};

// Writes the files of the case, takes a copy of their text, runs the program once, then checks how
// it ended, what it printed and that the inputs are as they were.
TEST_P(BadInput, MessageAndNonZeroExit) {
  const BadCase& c = GetParam();
  TempDir dir;
  dir.write("grid.in", c.grid);
  dir.write("run.cfg", config_text());
  for (const auto& [name, text] : c.files) dir.write(name, text);
  // Read back from the folder after all the writes, so run.cfg is held with the text that the
  // program will see, even where the case replaced it.
  std::map<std::string, std::string> before;  // every input, to see that none changed
  before["run.cfg"] = read_file(dir / "run.cfg");
  for (const auto& [name, text] : c.files) before[name] = read_file(dir / name);
  // The links come last, since their targets must exist by now. The folder of a link may hold no
  // other file and is therefore made first.
  for (const auto& [file, link] : c.links) {
    std::filesystem::create_directories(std::filesystem::path(dir / link).parent_path());
    std::filesystem::create_hard_link(dir / file, dir / link);
  }
  const ProgramRun r = run_program(dir.path(), "grid.in", kTimeout);
  // The two assertions end the test at once, because an exit status says nothing about a program
  // that was killed or ran out of time. The checks after them do not stop, so one failing case
  // shows the differences of both streams.
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.signal, 0) << "killed by a signal";
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(same_text("standard output", r.out, c.expected));
  EXPECT_TRUE(same_text("standard error", r.err, c.err));
  // This matters most for the cases whose output is an input: the right message is not enough if
  // the file was emptied before the check.
  for (const auto& [name, text] : before) EXPECT_EQ(read_file(dir / name), text) << name;
}

// The table is built when the tests are registered, before any of them runs. Each case name
// becomes part of a test name, so it must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BadInput, ::testing::ValuesIn(bad_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Fixture for grids that the program works through, in whole or in part. GoogleTest makes a new
// object for each test, so dir_ is shared by the runs of one test but not between tests.
class GoodPath : public ::testing::Test {
 protected:
  // Replaces grid.in and leaves the rest of the folder as it is, so a second call in the same test
  // meets the output files of the first; the rerun test is built on that. The exit status is left
  // to the caller, as some of these grids are meant to stop.
  ProgramRun run(const std::string& grid) {
    dir_.write("grid.in", grid);
    ProgramRun r = run_program(dir_.path(), "grid.in", kTimeout);
    EXPECT_EQ(nonfinite_words(r.out), std::vector<std::string>{}) << "on standard output";
    return r;
  }
  // Writes the named spectra together with the other mock inputs, but no configuration: a test
  // writes that itself. A spectrum that is left out is missing on purpose in several tests.
  void write_inputs(std::initializer_list<const char*> obs) {
    for (const auto& [name, text] : mock_inputs(obs)) dir_.write(name, text);
  }
  // No file of a run holds a non-finite value written as text.
  void TearDown() override {
    // TearDown runs after the body, also when a fatal assertion ended it, and before dir_ is
    // destroyed, so the files of all runs of the test are still there to be searched.
    EXPECT_EQ(files_with_nonfinite_words(dir_.path()), std::vector<std::string>{});
  }
  TempDir dir_;
};

TEST_F(GoodPath, NoRunsReadsOnlyTheHeader) {
  GridSpec g;
  g.N_runs = "0";
  EXPECT_EQ(run(grid_text(g)).exit_status, 0);
  EXPECT_EQ(run(grid_text(g)).out, "");
  // Records after the header are never read, whatever they hold.
  g.runs = {"this is no run record 'unclosed"};
  // The unclosed quote and the missing values would make this record an error if it were read, so
  // a clean exit with no output shows that reading stopped at the header.
  const ProgramRun r = run(grid_text(g));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
  // The header is checked all the same.
  g.run_mode = "ABC";
  // The mode check belongs to the header, so it must fail the program even with no run to do.
  EXPECT_EQ(run(grid_text(g)).exit_status, 1);
}

// Three runs, of which the first and third name an output that already exists. They must be
// skipped, while the second goes on and reserves its own file.
TEST_F(GoodPath, OutputFileCheckSkipsAndReserves) {
  dir_.write("skip.cfg", early_end_config({{43, "1 [i_SkipExistingOutFiles]"}}));
  dir_.write("out/obs1.out", "results of an earlier run\n");
  // Only the spectrum of run 2 is written. Runs 1 and 3 must be skipped before their spectrum is
  // opened: otherwise the missing obs1.txt would stop the program with status 1.
  write_inputs({"obs2.txt"});
  GridSpec g;
  g.N_runs = "3";
  g.runs = {run_line("obs1.txt", "skip.cfg", "obs1.out"), run_line("obs2.txt", "skip.cfg", "obs2.out"),
            run_line("obs3.txt", "skip.cfg", "obs1.out")};
  const ProgramRun r = run(grid_text(g));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(matches_golden("output_file_check.out", r.out));
  const std::string skip = " OOPS! arq_out already exists!! Skipping " + name100("obs1.out") + "\n";
  // The same output as in the golden file, put together from its parts, so that a failure shows
  // which run printed something else.
  EXPECT_EQ(r.out, skip + aborted_out("obs2.txt") + skip);
  EXPECT_EQ(read_file(dir_ / "out/obs1.out"), "results of an earlier run\n");
  // The run that went on and died before its results keeps the reservation;
  // the file of its early end carries the bare arq_out.
  EXPECT_EQ(read_file(dir_ / "out/obs2.out"), kPlaceholder);
  EXPECT_EQ(read_file(dir_ / "obs2.out"), aborted_file("obs2.txt"));
}

TEST_F(GoodPath, PlaceholderOfAPdfRunIsInOutDir) {
  // A whole sampling run, kept short by a loose burn-in threshold.
  dir_.write("skip.cfg", config_text({{43, "1 [i_SkipExistingOutFiles]"},
                                      {75, "1.0e1 [fN_sim]"},
                                      {82, "3.0 [R_BurnIn]"}}));
  // None of the inputs lies in out/, so the test makes the folder in which the run places its
  // reservation.
  std::filesystem::create_directories(dir_.path() / "out");
  write_inputs({"obs1.txt"});
  GridSpec g;
  g.run_mode = "PDF";
  g.runs = {run_line("obs1.txt", "skip.cfg", "chains.out")};
  const ProgramRun r = run(grid_text(g));
  EXPECT_EQ(r.exit_status, 0);
  // Quiet: of the sampling run nothing reaches standard output (warnings may).
  EXPECT_EQ(r.out.find("* STARTING"), std::string::npos) << r.out;
  // The samples go to the bare arq_out in the working folder, so the reservation in out/ still
  // holds just its placeholder after a run that succeeded.
  EXPECT_EQ(read_file(dir_ / "out/chains.out"), kPlaceholder);
  EXPECT_TRUE(read_file(dir_ / "chains.out").starts_with(std::string(79, '#') + "\n"));
}

TEST_F(GoodPath, RunRecordOverTwoLines) {
  dir_.write("skip.cfg", early_end_config({{43, "1 [i_SkipExistingOutFiles]"}}));
  std::filesystem::create_directories(dir_.path() / "out");
  write_inputs({"obs1.txt", "obs2.txt"});
  GridSpec g;
  g.N_runs = "2";
  // A run record has eight values: three on the first line and five on the second, up to a.out.
  // What follows the eighth value on its line is dropped, and the next record starts on a new
  // line, so these three lines make two runs.
  g.runs = {"obs1.txt skip.cfg Base.list", "Masks.txt CCM 0.0 150.0 a.out [the rest] b.out",
            run_line("obs2.txt", "skip.cfg", "b2.out")};
  const ProgramRun r = run(grid_text(g));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, aborted_out("obs1.txt") + aborted_out("obs2.txt"));
  EXPECT_EQ(read_file(dir_ / "out/a.out"), kPlaceholder);
  EXPECT_EQ(read_file(dir_ / "out/b2.out"), kPlaceholder);
  EXPECT_EQ(read_file(dir_ / "a.out"), aborted_file("obs1.txt"));
  // b.out stands behind the last value of the record. A file of that name in either folder would
  // mean that the rest of the line was taken for an output name.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out/b.out"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "b.out"));
}

TEST_F(GoodPath, AStopEndsTheLaterRunsToo) {
  dir_.write("skip.cfg", early_end_config({{43, "1 [i_SkipExistingOutFiles]"}}));
  // The value 0 is refused when the configuration is checked, which is the stop that this test
  // needs in the middle of the grid.
  dir_.write("bad.cfg", config_text({{53, "0 [i_MoveOneParOnly]"}}));
  std::filesystem::create_directories(dir_.path() / "out");
  // The spectrum of run 2 is left out, as its configuration must stop it before the spectrum is
  // opened. That of run 3 is there, so a missing out/r3.out can only come from the stop and not
  // from an absent input.
  write_inputs({"obs1.txt", "obs3.txt"});
  GridSpec g;
  g.N_runs = "3";
  g.runs = {run_line("obs1.txt", "skip.cfg", "r1.out"), run_line("obs2.txt", "bad.cfg", "r2.out"),
            run_line("obs3.txt", "skip.cfg", "r3.out")};
  const ProgramRun r = run(grid_text(g));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, aborted_out("obs1.txt") + "[MAIN] Bad i_MoveOneParOnly:  0\n");
  EXPECT_EQ(read_file(dir_ / "out/r1.out"), kPlaceholder);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out/r3.out"));
}

TEST_F(GoodPath, RerunSkipsAnAbortedRunAndRedoesAStoppedOne) {
  dir_.write("skip.cfg", early_end_config({{43, "1 [i_SkipExistingOutFiles]"}}));
  std::filesystem::create_directories(dir_.path() / "out");
  write_inputs({"obs1.txt"});
  GridSpec g;
  g.N_runs = "2";
  g.runs = {run_line("obs1.txt", "skip.cfg", "r1.out"), run_line("obs2.txt", "skip.cfg", "r2.out")};
  // Run 1 ends for its normalisation flux, run 2 stops: its spectrum is
  // missing. Both leave their placeholder.
  ProgramRun r = run(grid_text(g));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, aborted_out("obs1.txt") +
                       " [Open] ERROR! File obs/obs2.txt does not exist or cannot be read\n");
  EXPECT_EQ(read_file(dir_ / "out/r1.out"), kPlaceholder);
  EXPECT_EQ(read_file(dir_ / "out/r2.out"), kPlaceholder);
  // The rerun skips run 1, whose aborted-run file shows that it is done, and
  // does run 2 again: nobody holds its placeholder.
  write_inputs({"obs2.txt"});
  r = run(grid_text(g));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, " OOPS! arq_out already exists!! Skipping " + name100("r1.out") + "\n" +
                       aborted_out("obs2.txt"));
  // Both files in out/ hold the same placeholder line. What tells the runs apart is the
  // aborted-run file r1.out, which run 1 left and run 2 did not, so only r2.out is reported as
  // stale.
  EXPECT_EQ(r.err, " [MAIN] ATT: out/r2.out is a stale reservation (only the placeholder line, "
                   "and no process holds it): its run is done again\n");
  EXPECT_EQ(read_file(dir_ / "r1.out"), aborted_file("obs1.txt"));
  EXPECT_EQ(read_file(dir_ / "r2.out"), aborted_file("obs2.txt"));
}

// The names to fall back on are tried in order: r1.out is taken, so run 1 writes r1.out.aborted;
// r2.out and r2.out.aborted are both taken, so run 2 writes r2.out.aborted.2; r3.out is free and
// is used as it stands.
TEST_F(GoodPath, AbortedRunFileKeepsOtherFilesOfItsName) {
  dir_.write("skip.cfg", early_end_config({{43, "1 [i_SkipExistingOutFiles]"}}));
  dir_.write("quiet.cfg", early_end_config());
  dir_.write("r1.out", "a file of the user\n");
  dir_.write("r2.out", "another file of the user\n");
  dir_.write("r2.out.aborted", "and one more\n");
  std::filesystem::create_directories(dir_.path() / "out");
  write_inputs({"obs1.txt", "obs2.txt", "obs3.txt"});
  GridSpec g;
  g.N_runs = "3";
  g.runs = {run_line("obs1.txt", "skip.cfg", "r1.out"), run_line("obs2.txt", "skip.cfg", "r2.out"),
            run_line("obs3.txt", "quiet.cfg", "r3.out")};
  const ProgramRun r = run(grid_text(g));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, aborted_out("obs1.txt") + aborted_out("obs2.txt") + aborted_out("obs3.txt"));
  const std::string elsewhere = " exists and is not the file of an aborted run: the file of this "
                                "aborted run is ";
  // The comparison is of the whole stream, so it also shows that run 3, whose name was free, gives
  // no notice.
  EXPECT_EQ(r.err, " [MAIN] ATT: r1.out" + elsewhere + "r1.out.aborted\n" +
                       " [MAIN] ATT: r2.out" + elsewhere + "r2.out.aborted.2\n");
  EXPECT_EQ(read_file(dir_ / "r1.out"), "a file of the user\n");
  EXPECT_EQ(read_file(dir_ / "r1.out.aborted"), aborted_file("obs1.txt"));
  EXPECT_EQ(read_file(dir_ / "r2.out.aborted"), "and one more\n");
  EXPECT_EQ(read_file(dir_ / "r2.out.aborted.2"), aborted_file("obs2.txt"));
  EXPECT_EQ(read_file(dir_ / "r3.out"), aborted_file("obs3.txt"));
}

TEST_F(GoodPath, LongNamesAreUsedWhole) {
  // An output folder of 130 characters and two output names that differ
  // only after their 100th character.
  const std::string out_dir = std::string(129, 'd') + "/";
  // With "1.out" or "2.out" added the names are 110 characters long and share their first 105. Cut
  // at 100 characters they would be one file, and run 2 would find the reservation of run 1 and be
  // skipped.
  const std::string stem(105, 'n');
  dir_.write("skip.cfg", early_end_config({{43, "1 [i_SkipExistingOutFiles]"}}));
  std::filesystem::create_directories(dir_.path() / out_dir);
  write_inputs({"obs1.txt", "obs2.txt"});
  GridSpec g;
  g.N_runs = "2";
  g.out_dir = out_dir;
  g.runs = {run_line("obs1.txt", "skip.cfg", stem + "1.out"),
            run_line("obs2.txt", "skip.cfg", stem + "2.out")};
  const ProgramRun r = run(grid_text(g));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, aborted_out("obs1.txt") + aborted_out("obs2.txt"));
  // `k` is both the digit that ends the output name and the number of the spectrum, so the loop
  // also shows that each file belongs to its own run.
  for (const char* k : {"1", "2"}) {
    EXPECT_EQ(read_file(dir_ / (out_dir + stem + k + ".out")), kPlaceholder) << k;
    EXPECT_EQ(read_file(dir_ / (stem + k + ".out")), aborted_file(std::string("obs") + k + ".txt"));
  }
}

TEST_F(GoodPath, OpeningLinesOfVerboseRuns) {
  // Record 37 turns the verbose output on for run 1 only. Record 41 differs as well, 1 here and 2
  // in quiet.cfg, so the two runs take different values of i_FitPowerLaw.
  dir_.write("verbose.cfg",
             early_end_config({{37, "1 [i_verbose]"}, {41, "1 [i_FitPowerLaw]"}}));
  dir_.write("quiet.cfg", early_end_config({{41, "2 [i_FitPowerLaw]"}}));
  write_inputs({"obs1.txt", "obs2.txt"});
  GridSpec g;
  g.N_runs = "2";
  g.runs = {run_line("obs1.txt", "verbose.cfg", "r1.out"), run_line("obs2.txt", "quiet.cfg", "r2.out")};
  const ProgramRun r = run(grid_text(g));
  EXPECT_EQ(r.exit_status, 0);
  // The golden file covers the output of both runs in one text, so what the quiet run prints, and
  // where it follows the verbose one, is fixed too.
  EXPECT_TRUE(matches_golden("opening_lines.out", r.out));
}

}  // namespace
