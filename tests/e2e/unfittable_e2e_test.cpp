// The built program on runs that cannot give a fit: inputs that leave too
// few usable points, a chi2 beyond single precision, a base no population
// can be, law files without an extinction curve over the fitting range, and
// settings that let the fit end outside its box. Each either stops with a
// message that names the cause and a context line that names the run and
// the file (and writes no results file), or, where the run goes on by
// design, writes a results file whose burn-in flag is -1 and says why on
// standard error. Nearby settings whose fit is sound keep their results.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/config_fixture.hpp"
#include "e2e/e2e_util.hpp"
#include "e2e/grid_fixture.hpp"
#include "e2e/mock_inputs.hpp"

using namespace korvandel::testing;

namespace {

constexpr int kTimeout = 120;  // seconds; a run of these takes well under one

// What a case changes: the mock, the configuration records, the run record
// and the files as made.
struct Inputs {
  MockInputs mock;
  std::map<int, std::string> cfg;
  GridSpec grid;
  std::string law = "CCM", v0 = "0.0", vd = "150.0";
  std::map<std::string, std::string> files;  // every input file, by name
};

enum class Outcome { Stop, Flagged, Usable };

struct UnfitCase {
  std::string name;
  std::function<void(Inputs&)> change;
  Outcome outcome;
  // Stop: the start of a line of standard output. Flagged: the reason on
  // standard error. Usable: a line of standard output, or empty.
  std::string message;
  std::string at = "";  // Stop: the file the context line names
  // Usable: what every line of standard error says (none when empty).
  std::string warning = "";
};
void PrintTo(const UnfitCase& c, std::ostream* os) { *os << c.name; }

// Each line of file `name` replaced by what `edit` makes of it and of its
// 1-based number, once the file is made.
void edit_file(Inputs& in, const std::string& name,
               const std::function<std::string(const std::string&, int)>& edit) {
  const auto it = in.files.find(name);
  if (it == in.files.end()) return;
  std::string out;
  int n = 0;
  for (const std::string& line : split_lines(it->second)) out += edit(line, ++n) + "\n";
  it->second = out;
}

// Column `col` (0-based) of every data line of the observed spectrum, or of
// line `only`, replaced by `value`.
std::function<void(Inputs&)> obs_column(int col, const std::string& value, int only = 0) {
  return [=](Inputs& in) {
    edit_file(in, "obs/obs1.txt", [&](const std::string& l, int n) {
      if (only != 0 && n != only) return l;
      std::vector<std::string> v;
      for (std::size_t p = 0; p < l.size();) {
        const std::size_t s = l.find_first_not_of(' ', p);
        if (s == std::string::npos) break;
        const std::size_t e = l.find(' ', s);
        v.push_back(l.substr(s, e - s));
        p = e;
      }
      v.at(static_cast<std::size_t>(col)) = value;
      std::string r;
      for (const std::string& w : v) r += (r.empty() ? "" : "  ") + w;
      return r;
    });
  };
}

const std::string kComponent2 = "base/" + component_info(2).name + ".txt";

// The flux of component 2 on its data lines `from` .. `to` (after its two
// comment lines) replaced by what `f` makes of it.
std::function<void(Inputs&)> component2(int from, int to,
                                        std::function<std::string(const std::string&)> f) {
  return [=](Inputs& in) {
    edit_file(in, kComponent2, [&](const std::string& l, int n) {
      if (n < from + 2 || n > to + 2) return l;
      const std::size_t gap = l.find("  ");
      return l.substr(0, gap + 2) + f(l.substr(gap + 2));
    });
  };
}

std::function<void(Inputs&)> law_file(const std::string& text) {
  return [=](Inputs& in) {
    in.law = "XYZ";
    in.files["ExtinctionLaw.XYZ"] = text;
  };
}

std::function<void(Inputs&)> record(int n, const std::string& value) {
  return [=](Inputs& in) { in.cfg[n] = value + " [record " + std::to_string(n) + "]"; };
}

const std::string kOnlyNone = " [MAIN] OOPS! Only 0 usable points for 7 free parameters: of the 601 "
                              "points from l_ini to l_fin, ";
const std::string kBeyondFloat = " [MAIN] OOPS! The chi2 of the data is beyond single precision";
const std::string kLawOops = "[Calc_red_term] OOPS! File ExtinctionLaw.XYZ";

std::vector<UnfitCase> cases() {
  std::vector<UnfitCase> c = {
      // No usable point, or fewer than the 7 parameters (4 fractions, AV, v0, vd).
      {"ErrorsZero", obs_column(2, "0.0"), Outcome::Stop,
       kOnlyNone + "601 are flagged or have no positive error, 0 are masked", "obs/obs1.txt"},
      {"ErrorsNegative", obs_column(2, "-1.0"), Outcome::Stop,
       kOnlyNone + "601 are flagged or have no positive error", "obs/obs1.txt"},
      // 1e-45 is a subnormal float; in units of fobs_norm it vanishes.
      {"ErrorsSubnormal", obs_column(2, "1e-45"), Outcome::Stop,
       kOnlyNone + "0 are flagged or have no positive error, 0 are masked, 0 lie beyond the base "
                   "less dl_cushion, 0 are not above fobs_threshold = 0 and 601 have an error",
       "obs/obs1.txt"},
      {"ErrorsNaN", obs_column(2, "nan", 1), Outcome::Stop,
       " [Read] ERROR! Cannot read \"nan\" as a real in file obs/obs1.txt, record 1",
       "obs/obs1.txt, record 1"},
      {"EveryPointFlagged", obs_column(3, "2"), Outcome::Stop,
       kOnlyNone + "601 are flagged or have no positive error", "obs/obs1.txt"},
      {"MasksCoverTheRange", [](Inputs& in) { in.mock.masks = {{3000.0, 5000.0, 0.0}}; },
       Outcome::Stop, kOnlyNone + "0 are flagged or have no positive error, 601 are masked",
       "masks/Masks.txt"},
      {"FittingRangeOfOnePoint",
       [](Inputs& in) { in.grid.l_ini = in.grid.l_fin = "4030.0"; }, Outcome::Stop,
       " [MAIN] OOPS! Only 1 usable points for 7 free parameters: of the 1 points"},
      // Too large: a flux, an error too small, a mask weight, a component value.
      {"OneFluxOf3e38", obs_column(1, "3e38", 300), Outcome::Stop,
       kBeyondFloat + ": at lambda = 4149 the flux", "obs/obs1.txt"},
      {"ErrorsTooSmallForAWeight", obs_column(2, "1e-40"), Outcome::Stop, kBeyondFloat, "obs/obs1.txt"},
      {"MaskWeight1e30", [](Inputs& in) { in.mock.masks = {{4100.0, 4200.0, 1e30}}; },
       Outcome::Stop, kBeyondFloat + ": at lambda = 4", "masks/Masks.txt"},
      {"ComponentWithOneHugeValue", component2(300, 300, [](auto) { return "3e38"; }),
       Outcome::Stop,
       " [MAIN] OOPS! Base component 2 " + component_info(2).name +
           " has no finite flux on the fitting grid",
       kComponent2},
      {"ComponentWithNegativeFluxes", component2(1, 400, [](const std::string& f) { return "-" + f; }),
       Outcome::Stop,
       " [MAIN] OOPS! Base component 2 " + component_info(2).name +
           " has a negative flux on the fitting grid: at lambda = 3870",
       kComponent2},
      // Law files without an extinction curve over the fitting range.
      {"LawFileEmpty", law_file(""), Outcome::Stop,
       kLawOops + " holds 0 points: an extinction curve needs two at least", "ExtinctionLaw.XYZ"},
      {"LawFileOfOnePoint", law_file("4000.0 1.4\n"), Outcome::Stop,
       kLawOops + " holds 1 points", "ExtinctionLaw.XYZ"},
      {"LawFileNarrowerThanTheRange", law_file("4000.0 1.4\n4300.0 1.2\n"), Outcome::Stop,
       kLawOops + " gives no extinction at lambda = 3900: its points from 4000 to 4300 must cover "
                  "l_norm = 4020 and the fitting range 3900 to 4500",
       "ExtinctionLaw.XYZ"},
      {"LawFileNegativeLambda", law_file("-3000.0 1.6\n4000.0 1.4\n5000.0 1.1\n"), Outcome::Stop,
       kLawOops + ", point 1: lambda = -3000 is not a positive wavelength", "ExtinctionLaw.XYZ"},
      {"LawFileLambdaZero", law_file("3000.0 1.6\n0.0 1.4\n5000.0 1.1\n"), Outcome::Stop,
       kLawOops + ", point 2: lambda = 0 is not a positive wavelength", "ExtinctionLaw.XYZ"},
      {"LawFileHugeValue", law_file("3000.0 1.6\n4000.0 3e38\n5000.0 1.1\n"), Outcome::Stop,
       kLawOops + ", point 2: A(lambda)/A(V) = 3e+38 is not within +/- 47.5", "ExtinctionLaw.XYZ"},
      {"LawFileThatCovers", law_file("3000.0 1.6\n4000.0 1.4\n5000.0 1.1\n"), Outcome::Usable,
       "[Calc_red_term] --> Ok! Read Extinction Law file!"},
      // Start values: outside the box only warn; the fit may still find
      // values inside it.
      {"V0IniBeyondC", [](Inputs& in) { in.v0 = "300000.0"; }, Outcome::Flagged,
       "the start values (v0 = 300000, vd = 150 km/s) put the kernel v0 +/- 6 vd beyond the speed "
       "of light"},
      {"V0Ini1e6", [](Inputs& in) { in.v0 = "1e6"; }, Outcome::Flagged,
       "the start values (v0 = 1e+06, vd = 150 km/s)"},
      {"V0Ini3e38", [](Inputs& in) { in.v0 = "3e38"; }, Outcome::Flagged,
       "the start values (v0 = 3e+38, vd = 150 km/s)"},
      {"VdIni1e6", [](Inputs& in) { in.vd = "1e6"; }, Outcome::Flagged,
       "the start values (v0 = 0, vd = 1e+06 km/s)"},
      {"VdIni3e38", [](Inputs& in) { in.vd = "3e38"; }, Outcome::Flagged,
       "the start values (v0 = 0, vd = 3e+38 km/s)"},
      {"V0Ini600", [](Inputs& in) { in.v0 = "600.0"; }, Outcome::Usable,
       "        I hope you know what you are doing!"},
      {"AVBoxInverted", record(13, "5.0"), Outcome::Flagged, " outside 5 ... 4"},
      {"FXKBeyondC",
       [](Inputs& in) {
         in.grid.run_mode = "FXK";
         in.v0 = "-300000.0";
       },
       Outcome::Flagged, "the start values (v0 = -300000, vd = 150 km/s)"},
      // A "PDF" run writes no results file: standard error alone says so.
      {"PdfV0IniBeyondC",
       [](Inputs& in) {
         in.grid.run_mode = "PDF";
         in.v0 = "300000.0";
         in.cfg[75] = "1.0e1 [fN_sim]";
         in.cfg[82] = "1.0e2 [R_BurnIn]";
       },
       Outcome::Flagged, "the start values (v0 = 300000, vd = 150 km/s)"},
      // A component of 14001 points: the last one is not read (the message
      // says so, and standard error where the component ends), the fit on the
      // points read is sound.
      {"ComponentOf14001Points", [](Inputs& in) { in.mock.lb_fin = 3800.0 + 14000.0; },
       Outcome::Usable, " [ReadSpecWithHeader] BUG! N > Nl_max!!  14000", "",
       " holds more than 14000 points: the component ends at lambda = 17799, the points after "
       "it are not read"},
  };
  // Configuration records 18 (fn_upp), 19 (v0_low), 21 (vd_low), 22
  // (vd_upp), 34 (dl_cushion) and 35 (fobs_threshold) at 0, 600, 5000 and
  // 3e38. (A box of fn_upp 3e38 is wide but a box: the fit ends inside it.)
  const std::string beyond_base = kOnlyNone + "0 are flagged or have no positive error, 0 are "
                                              "masked, 601 lie beyond the base";
  const std::string faint = " are not above fobs_threshold = ";
  struct Rec {
    int n;
    const char* value;
    Outcome outcome;
    std::string message;
    std::string at;
  };
  const std::vector<Rec> recs = {
      {18, "0", Outcome::Flagged, "above fn_upp = 0", ""},
      {18, "600", Outcome::Usable, "", ""},
      {18, "5000", Outcome::Usable, "", ""},
      {18, "3e38", Outcome::Usable, "", ""},
      {19, "0", Outcome::Usable, "", ""},
      {19, "600", Outcome::Flagged, "v0 = 0 outside 600 ... 500", ""},
      {19, "5000", Outcome::Flagged, "v0 = 0 outside 5000 ... 500", ""},
      {19, "3e38", Outcome::Flagged, "v0 = 0 outside 3e+38 ... 500", ""},
      {21, "0", Outcome::Usable, "", ""},
      {21, "600", Outcome::Flagged, "vd = 150 outside 600 ... 500", ""},
      {21, "5000", Outcome::Flagged, "vd = 150 outside 5000 ... 500", ""},
      {21, "3e38", Outcome::Flagged, "vd = 150 outside 3e+38 ... 500", ""},
      {22, "0", Outcome::Flagged, "vd = 150 outside 0 ... 0", ""},
      {22, "600", Outcome::Usable, "", ""},
      {22, "5000", Outcome::Usable, "", ""},
      {22, "3e38", Outcome::Usable, "", ""},
      {34, "0", Outcome::Usable, "", ""},
      {34, "600", Outcome::Stop, beyond_base, "run.cfg"},
      {34, "5000", Outcome::Stop, beyond_base, "run.cfg"},
      {34, "3e38", Outcome::Stop, " [MAIN] OOPS! Nl_syn > Nl_max:  2147483647 14000", ""},
      {35, "0", Outcome::Usable, "", ""},
      {35, "600", Outcome::Stop, kOnlyNone, "run.cfg"},
      {35, "5000", Outcome::Stop, kOnlyNone, "run.cfg"},
      {35, "3e38", Outcome::Stop, kOnlyNone, "run.cfg"},
  };
  for (const Rec& r : recs) {
    const std::string name = "Record" + std::to_string(r.n) + "At" + r.value;
    std::string message = r.message;
    if (r.n == 35 && r.outcome == Outcome::Stop) {
      message += "0 are flagged or have no positive error, 0 are masked, 0 lie beyond the base "
                 "less dl_cushion, 601" + faint;
    }
    c.push_back({name, record(r.n, r.value), r.outcome, message, r.at});
  }
  return c;
}

// The lines of `text` that start with `start`.
int lines_starting(const std::string& text, const std::string& start) {
  int n = 0;
  for (const std::string& l : split_lines(text)) n += l.starts_with(start) ? 1 : 0;
  return n;
}

class Unfittable : public ::testing::TestWithParam<UnfitCase> {};

TEST_P(Unfittable, StopsOrSaysTheFitIsNotUsable) {
  const UnfitCase& c = GetParam();
  Inputs in;
  in.grid.runs.clear();
  c.change(in);  // the mock, records and run record; the files are made from them
  Inputs made = in;
  made.files = mock_files(in.mock);
  for (const auto& [name, text] : in.files) made.files[name] = text;
  c.change(made);  // now the edits of the files as made
  TempDir dir;
  for (const auto& [name, text] : made.files) dir.write(name, text);
  dir.write("run.cfg", config_text(made.cfg));
  made.grid.runs = {"obs1.txt run.cfg Base.list Masks.txt " + made.law + " " + made.v0 + " " +
                    made.vd + " obs1.out"};
  dir.write("grid.in", grid_text(made.grid));
  std::filesystem::create_directories(dir.path() / "out");

  const ProgramRun r = run_program(dir.path(), "grid.in", kTimeout);
  ASSERT_TRUE(r.exited()) << "timed out or killed";
  // No output holds a non-finite value as text (a stop may quote its input).
  if (c.message.find("\"nan\"") == std::string::npos) {
    EXPECT_EQ(nonfinite_words(r.out), std::vector<std::string>{}) << "on standard output";
  }
  EXPECT_EQ(files_with_nonfinite_words(dir.path() / "out"), std::vector<std::string>{});
  const std::string results = dir / "out/obs1.out";
  const std::string run = "run 1 of 1 (arq_obs = obs1.txt, arq_out = obs1.out)";
  switch (c.outcome) {
    case Outcome::Stop: {
      EXPECT_EQ(r.exit_status, 1) << r.out;
      EXPECT_EQ(lines_starting(r.out, c.message), 1) << r.out;
      EXPECT_EQ(r.err, "[MAIN] Stopped in " + run + (c.at.empty() ? "" : " at file " + c.at) + "\n");
      // Nothing claims a fit: no results file at all.
      EXPECT_EQ(names_in(dir.path() / "out"), std::vector<std::string>{});
      // The check of the grid finds the same, with the same message.
      const ProgramRun check = run_program(dir.path(), "grid.in", kTimeout, {"--check"});
      EXPECT_EQ(check.exit_status, 1) << check.out;
      const std::string m = c.message.substr(c.message.find_first_not_of(' '));
      EXPECT_NE(check.out.find(": " + m), std::string::npos) << check.out;
      break;
    }
    case Outcome::Flagged: {
      EXPECT_EQ(r.exit_status, 0) << r.out;
      const bool pdf = made.grid.run_mode == "PDF";
      const std::string head = "[MAIN] ATT: The fit of obs1.txt is not usable: ";
      const std::string tail = pdf ? "; its chain-sample file obs1.out has no flag to say so\n"
                                   : "; its results file out/obs1.out has the burn-in flag -1\n";
      EXPECT_TRUE(r.err.starts_with(head) && r.err.ends_with(tail)) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
      if (pdf) {
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "obs1.out"));
        break;
      }
      const std::vector<std::string> L = split_lines(read_file(results));
      ASSERT_GT(L.size(), 45u);
      // Clip-Bug, RC-Crash and Burn-In flags: I2, 2X, I2, 2X, I2.
      // (With the best model's chi2/Nl_eff, v0 and vd when it fails.)
      EXPECT_EQ(L[44].substr(8, 2), "-1") << L[44] << "\n" << L[49] << "\n" << L[57] << "\n"
                                          << L[58];
      break;
    }
    case Outcome::Usable: {
      EXPECT_EQ(r.exit_status, 0) << r.out;
      EXPECT_EQ(r.err.empty(), c.warning.empty()) << r.err;
      for (const std::string& l : split_lines(r.err)) {
        EXPECT_TRUE(l.starts_with("[ReadSpecWithHeader] ATT: base/")) << l;
        EXPECT_NE(l.find(c.warning), std::string::npos) << l;
      }
      if (!c.message.empty()) {
        EXPECT_GE(lines_starting(r.out, c.message), 1) << r.out;
      }
      const std::vector<std::string> L = split_lines(read_file(results));
      ASSERT_GT(L.size(), 50u);
      const std::string flag = L[44].substr(8, 2);
      EXPECT_TRUE(flag == " 0" || flag == " 1") << L[44];
      EXPECT_GT(std::stoi(L[39].substr(0, 6)), 100) << L[39];  // Nl_eff
      EXPECT_EQ(L[49].find('*'), std::string::npos) << L[49];  // chi2/Nl_eff
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Unfittable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
