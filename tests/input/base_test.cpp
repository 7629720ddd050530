/*
 * Runs input::read_base on base lists and component spectra written to a temporary directory, then
 * compares the run state and the message text. A BaseRun resets the test program's one state and
 * points it at base.txt; a test sets its config flags and writes its component files first, then
 * calls read(), which writes the list and captures the messages. Refusals show as core::Stop, with
 * their text left in out.
 */
#include "input/base.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/input_fixtures.hpp"

using namespace korvandel;
using korvandel::testing::Captured;
using korvandel::testing::component;
using korvandel::testing::fresh_state;
using korvandel::testing::TempDir;

namespace {

// Every BaseRun works on the same underlying state, so two must not be in use at once; the blocks
// inside the tests end one before the next resets the state.
struct BaseRun {
  TempDir dir;
  core::State& st = fresh_state();
  core::GridHeader h;
  std::string out;

  BaseRun() {
    h.base_dir = dir.dir_field();
    st.run.rec.arq_base = core::fixed(dir.file("base.txt"), core::kNameLen);
  }
  void read(const std::string& list) {
    dir.write("base.txt", list);
    // out is filled even when read_base throws, which the refusal tests rely on when they compare
    // it after EXPECT_THROW.
    korvandel::testing::capturing(out, [&](core::Writer& msg) { input::read_base(st, h, msg); });
  }
};

// Repeats one component line n times: list_of(2, "c.txt") is the count record followed by two
// lines "c.txt 1e9 0.02 c 1.0 0 0.0". The default Mstars of 1.0 is positive so that no Mstars
// warning gets into the output.
std::string list_of(int n, const std::string& file, const char* rest = " 1e9 0.02 c 1.0 0 0.0\n") {
  std::string s = std::to_string(n) + "  [N_base]\n";
  for (int j = 0; j < n; ++j) s += file + rest;
  return s;
}

}  // namespace

TEST(ReadBase, ListAndComponentSpectra) {
  BaseRun b;
  b.st.run.cfg.i_verbose = 1;
  b.dir.write("young.txt", component(4, 4000, 10));
  b.dir.write("old.txt", component(4, 4000, 20));
  // Values are taken item by item: the quotes keep the comma and the blank inside the first name,
  // the word after the seventh value is dropped, and the second component goes on over three
  // records.
  b.read("2   [N_base] two components\n"
         "young.txt 1.0E+07 0.004 'Young, poor' 0.9 1 0.3  comment\n"
         "old.txt\n 1.3E+10 0.05\n  old_solar 0.5 0 -0.1\n");
  ASSERT_EQ(b.st.base.N_base, 2);
  EXPECT_EQ(b.st.run.Nl_base, 4);
  EXPECT_EQ(b.st.work.ol_base(4), 4003.0f);
  // component(4, 4000, 10) has fluxes 10, 11, 12, 13, so point 2 is 11; with a start of 20, point
  // 4 of the second component is 23.
  EXPECT_EQ(b.st.obase.of_base(1, 2), 11.0f);
  EXPECT_EQ(b.st.obase.of_base(2, 4), 23.0f);
  EXPECT_EQ(b.st.age_and_met.age_j(1), 1.0e7f);
  EXPECT_EQ(b.st.age_and_met.Z_j(2), 0.05f);
  EXPECT_EQ(b.st.run.component_j[0], "Young, poor    ");
  EXPECT_EQ(b.st.run.component_j[1], "old_solar      ");
  EXPECT_EQ(b.st.run.Mstars(1), 0.9f);
  EXPECT_EQ(b.st.yav_stuff.iYAV_flag(1), 1);
  EXPECT_EQ(b.st.yav_stuff.iYAV_flag(2), 0);
  EXPECT_EQ(b.st.run.aFe_j(2), -0.1f);
  EXPECT_EQ(b.out, "**> Read base files: " + b.st.run.rec.arq_base.substr(0, 45) +
                       " N_base  =   2\n    from dir = " +
                       std::string(core::rtrim(b.dir.dir_field())) + "\n");
}

TEST(ReadBase, TheArraysHoldAtMost300ComponentsThePowerLawIncluded) {
  {
    BaseRun b;  // refused before any component file is opened (none exists)
    EXPECT_THROW(b.read(list_of(301, "absent.txt")), core::Stop);
    EXPECT_EQ(b.out, " [MAIN] OOPS! N_base > Nb_max:  301 300\n [MAIN] Run aborted!\n");
  }
  {
    BaseRun b;
    b.st.run.cfg.i_FitPowerLaw = 1;
    EXPECT_THROW(b.read(list_of(300, "absent.txt")), core::Stop);
    EXPECT_EQ(b.out, " [MAIN] OOPS! N_base + PowerLaw > Nb_max:  301 300\n [MAIN] Run aborted!\n");
  }
  {
    BaseRun b;
    b.dir.write("c.txt", component(3, 5000, 1));
    b.read(list_of(300, "c.txt"));
    EXPECT_EQ(b.st.base.N_base, 300);
    EXPECT_EQ(b.st.obase.of_base(300, 3), 3.0f);
    EXPECT_EQ(b.out, "");
  }
}

TEST(ReadBase, NonPositiveMstars) {
  {
    BaseRun b;
    // With no component there is no positive Mstars either, so the warning about all of them comes
    // out for an empty list too.
    b.read("0\n");
    EXPECT_EQ(b.st.base.N_base, 0);
    EXPECT_EQ(b.out, " [MAIN] ATT: ALL Mstars <= 0!! WILL SET IT TO 1!\n");
  }
  {
    BaseRun b;
    b.dir.write("c.txt", component(3, 5000, 1));
    b.read(list_of(2, "c.txt", " 1e9 0.02 c 0.0 0 0.0\n"));
    EXPECT_EQ(b.out,
              " [MAIN] ATT: Mstars <= 0!! Fix it or disregard mass fractions on output... 1\n"
              " [MAIN] ATT: Mstars <= 0!! Fix it or disregard mass fractions on output... 2\n"
              " [MAIN] ATT: ALL Mstars <= 0!! WILL SET IT TO 1!\n");
    EXPECT_EQ(b.st.run.Mstars(1), 1.0f);
    EXPECT_EQ(b.st.run.Mstars(2), 1.0f);
  }
  {
    BaseRun b;
    b.dir.write("c.txt", component(3, 5000, 1));
    b.read("2\nc.txt 1e9 0.02 a -1.0 0 0\nc.txt 1e9 0.02 b 0.7 0 0\n");
    EXPECT_EQ(b.out,
              " [MAIN] ATT: Mstars <= 0!! Fix it or disregard mass fractions on output... 1\n");
    EXPECT_EQ(b.st.run.Mstars(1), -1.0f);  // kept among positive ones
  }
}

TEST(ReadBase, FastSchemeNeedsTheBc03StelibGrid) {
  // A 6900-point grid through the seven wavelengths that identify it.
  const int point[] = {1, 1000, 2000, 3000, 4738, 6361, 6900};
  const double lambda[] = {91.5, 3974.5, 4974.5, 5974.5, 7712.5, 9990.5, 1600000.5};
  std::string bc03 = "# BC03/STELIB-like\n";
  // Fills each stretch between two of the seven points linearly. Between points 1000 and 2000, i =
  // 1500 gives t = 0.5 and 3974.5 + 0.5 * 1000 = 4474.5. The upper end is left to the next
  // stretch, so the loops stop at point 6899.
  for (int k = 0; k < 6; ++k) {
    for (int i = point[k]; i < point[k + 1]; ++i) {
      const double t = static_cast<double>(i - point[k]) / (point[k + 1] - point[k]);
      bc03 += std::to_string(lambda[k] + t * (lambda[k + 1] - lambda[k])) + " 1\n";
    }
  }
  const std::string last = "1600000.5 1\n";
  const std::string marks(80, '?');
  {
    BaseRun b;
    b.st.run.cfg.i_FastBC03_FLAG = 1;
    b.dir.write("bc.txt", bc03 + last);
    b.read(list_of(2, "bc.txt"));
    EXPECT_EQ(b.st.run.Nl_base, 6900);
    EXPECT_EQ(b.st.run.cfg.i_FastBC03_FLAG, 1);
    EXPECT_EQ(b.out, "");
  }
  {
    BaseRun b;
    b.st.run.cfg.i_FastBC03_FLAG = 1;
    // Without the last point the grid no longer matches, but that is no reason to stop: the read
    // completes with the flag set to 0.
    b.dir.write("bc.txt", bc03);  // 6899 points
    b.read(list_of(2, "bc.txt"));
    EXPECT_EQ(b.st.run.cfg.i_FastBC03_FLAG, 0);
    // One warning: once switched off, later components are not checked.
    EXPECT_EQ(b.out, marks + "\nOOPS! You have specified i_FastBC03_FLAG = 1 (in arq_config) but "
                             "the file: \n" +
                         core::join_dir(b.h.base_dir, "bc.txt") +
                         "\ndoes NOT match the lambdas of BC03/STELIB!! Reverting to "
                         "i_FastBC03_FLAG = 0!\n" +
                         marks + "\n");
  }
}

TEST(ReadBase, EveryComponentOnTheFirstOnesGrid) {
  // Component 2 against component 1's grid of points 4000 .. 4004, records
  // 3 .. 7 of its file (after two comment records).
  struct Case {
    const char* what;
    std::string second;  // the second component's file
    std::string problem;  // what the line says after the file's record, or "" when read
  };
  // Record 1 is a comment, 2 holds 4000, 3 is blank, 4 holds 4001 and 5 holds 4002.5: the message
  // counts every record, while the comparison with component 1 goes by point.
  const std::string shifted = "# c\n4000 1\n\n4001 1\n4002.5 1\n4003 1\n4004 1\n";
  // Files made by component() start with two comment records, so point n stands on record n + 2:
  // the sixth point of the longer file is on record 8, and the third and last point of the shorter
  // one on record 5.
  const Case cases[] = {
      {"the same grid, another header and blank records",
       "# one comment only\n4000 1\n4001 1\n\n4002 1\n4003 1\n4004 1\n\n", ""},
      {"shifted by half an Angstrom", component(5, 4000.5f, 1),
       "record 3 of FILE holds lambda = 4000.5, component 1 has 4000"},
      {"differs at its third point, after a blank record", shifted,
       "record 5 of FILE holds lambda = 4002.5, component 1 has 4002"},
      {"longer", component(6, 4000, 1), "record 8 of FILE holds point 6, component 1 has 5 points"},
      {"shorter", component(3, 4000, 1), "FILE ends at record 5 after 3 points, component 1 has 5"},
      {"no point", "# only comments\n\n", "FILE holds no point, component 1 has 5"},
  };
  for (const Case& k : cases) {
    BaseRun b;
    b.dir.write("first.txt", component(5, 4000, 1));
    b.dir.write("second.txt", k.second);
    b.dir.write("third.txt", component(5, 4000, 7));
    const std::string list = "3\nfirst.txt 1 1 a 1 0 0\nsecond.txt 1 1 'b two' 1 0 0\n"
                             "third.txt 1 1 c 1 0 0\n";
    if (k.problem.empty()) {
      b.read(list);
      EXPECT_EQ(b.st.run.Nl_base, 5) << k.what;
      EXPECT_EQ(b.st.work.ol_base(5), 4004.0f) << k.what;
      EXPECT_EQ(b.st.obase.of_base(3, 5), 11.0f) << k.what;
      continue;
    }
    EXPECT_THROW(b.read(list), core::Stop) << k.what;
    std::string problem = k.problem;
    problem.replace(problem.find("FILE"), 4, b.dir.file("second.txt"));
    EXPECT_EQ(b.out, " [MAIN] PROBLEM w/base spectrum: component 2 b two is not on the grid of "
                     "component 1: " + problem + "\n")
        << k.what;
  }
}

TEST(ReadBase, ComponentWavelengthsMustIncrease) {
  BaseRun b;
  b.dir.write("bad.txt", "4000 1\n4001 1\n4000.5 1\n");
  EXPECT_THROW(b.read(list_of(1, "bad.txt")), core::Stop);
  // The line gives the last good point, number 2 at 4001, and then the value that fell below it,
  // 4000.5. A single component is enough, as its points are checked against each other.
  EXPECT_EQ(b.out,
            " [MAIN] PROBLEM w/base spectrum: lambda should be given in increasing order! :  2 "
            "4001 4000.5\n [MAIN] base-file = " +
                core::join_dir(b.h.base_dir, "bad.txt") + "\n");
}

TEST(ReadBase, FilesItCannotRead) {
  struct Case {
    const char* what;
    std::string list;
    std::string named;  // the file the diagnostic must name
  };
  const Case cases[] = {
      {"missing component", "1\nabsent.txt 1 1 a 1 0 0\n", "absent.txt"},
      {"short list", "2\nc.txt 1 1 a 1 0 0\n", "base.txt"},
      {"bad value", "1\nc.txt 1 one a 1 0 0\n", "base.txt"},
      {"bad count", "two\n", "base.txt"},
  };
  for (const Case& k : cases) {
    BaseRun b;
    b.dir.write("c.txt", component(3, 5000, 1));
    EXPECT_THROW(b.read(k.list), core::Stop) << k.what;
    EXPECT_NE(b.out.find(k.named), std::string::npos) << k.what << ": " << b.out;
  }
  BaseRun b;
  b.st.run.rec.arq_base = core::fixed(b.dir.file("no_list.txt"), core::kNameLen);
  Captured c;
  EXPECT_THROW(input::read_base(b.st, b.h, c.msg), core::Stop);
  EXPECT_NE(c.text().find("no_list.txt"), std::string::npos);
}

TEST(ReadBase, EmptyValuesKeepWhatTheRunReset) {
  // A name left empty between commas, or cut off by a slash, stays "none" as
  // the run reset it; the numbers stay 0.
  BaseRun b;
  b.dir.write("c.txt", component(3, 5000, 1));
  // The empty place between the two commas still counts as the name, so 0.5 goes to Mstars and not
  // to the name; the slash ends the second component's values after 0.03.
  b.read("2\nc.txt,1e9,0.02,,0.5,0,0.1\nc.txt 2e9 0.03 /\n");
  EXPECT_EQ(b.st.run.component_j[0], "none           ");
  EXPECT_EQ(b.st.run.component_j[1], "none           ");
  EXPECT_EQ(b.st.run.Mstars(1), 0.5f);
  EXPECT_EQ(b.st.run.aFe_j(1), 0.1f);
  EXPECT_EQ(b.st.age_and_met.age_j(2), 2e9f);
  // This 0 is not raised to 1, because the 0.5 of component 1 is positive and the reset needs all
  // values to be <= 0.
  EXPECT_EQ(b.st.run.Mstars(2), 0.0f);
  EXPECT_EQ(b.st.run.aFe_j(2), 0.0f);
}

TEST(ReadBase, ANegativeCountIsRefused) {
  BaseRun b;
  EXPECT_THROW(b.read("-1\n"), core::Stop);
  EXPECT_EQ(b.out, " [MAIN] OOPS! N_base < 0:  -1\n [MAIN] Run aborted!\n");
}
