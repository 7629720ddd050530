// The first steps of a run: start stamps, reset, random state, run record,
// configuration and the output-file check.
#include "run/fitspectrum.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>

#include "e2e/config_fixture.hpp"
#include "e2e/temp_dir.hpp"
#include "optimizer/random.hpp"
#include "core/state_fixture.hpp"
#include "core/stop.hpp"

using namespace korvandel::core;
using namespace korvandel::run;
using korvandel::optimizer::Random;
using korvandel::testing::config_text;
using korvandel::testing::read_file;
using korvandel::testing::TempDir;

namespace {

const std::string kPlaceholder = "This file will be overwritten in a few minutes...\n";

struct RecordCase {
  const char* name;
  const char* text;  // the grid file from the run record on; "NEXT" follows
  const char* arq_obs;
  const char* arq_config;
  const char* red_law;
  float v0, vd;
  const char* arq_out;
};

TEST(RunRecord, EightValuesOnOneOrSeveralLines) {
  const RecordCase cases[] = {
      {"OneLine", "obs1.txt cfg.in Base.list Masks.txt CCM 10.5 150 obs1.out", "obs1.txt",
       "cfg.in", "CCM", 10.5f, 150.0f, "obs1.out"},
      {"TwoLinesRestSkipped", "obs1.txt cfg.in Base.list\nMasks.txt CAL -5 90. obs1.out  [comment]",
       "obs1.txt", "cfg.in", "CAL", -5.0f, 90.0f, "obs1.out"},
      {"OneValuePerLine", "a\nb\nBase.list\nMasks.txt\nCCM\n0\n100\ne", "a", "b", "CCM", 0.0f, 100.0f, "e"},
      {"QuotedNamesWithBlanks", "'my obs.txt',cfg.in,Base.list,Masks.txt,'CCM',1e1,2D2,'my out'",
       "my obs.txt", "cfg.in", "CCM", 10.0f, 200.0f, "my out"},
      {"BareNameEndsAtSlash", "dir/obs.txt cfg.in Base.list Masks.txt CCM 0 0 x", "dir", "cfg.in",
       "", 0.0f, 0.0f, ""},
  };
  for (const RecordCase& c : cases) {
    std::istringstream in(std::string(c.text) + "\nNEXT\n");
    std::ostringstream out;
    Writer msg(out);
    Reader grid(in, "grid", msg);
    RunRecord r;
    read_run_record(grid, r, msg);
    EXPECT_EQ(r.arq_obs, fixed(c.arq_obs, 100)) << c.name;
    if (std::string(c.name) == "BareNameEndsAtSlash") {
      // A slash ends the request: the other values keep what they held.
      EXPECT_EQ(r.arq_config, fixed("", 100));
      EXPECT_EQ(rtrim(grid.field(10)), "NEXT");
      continue;
    }
    EXPECT_EQ(r.arq_config, fixed(c.arq_config, 100)) << c.name;
    EXPECT_EQ(r.arq_base, fixed("Base.list", 100)) << c.name;
    EXPECT_EQ(r.arq_masks, fixed("Masks.txt", 100)) << c.name;
    EXPECT_EQ(r.red_law_option, fixed(c.red_law, 3)) << c.name;
    EXPECT_EQ(r.v0_ini, c.v0) << c.name;
    EXPECT_EQ(r.vd_ini, c.vd) << c.name;
    EXPECT_EQ(r.arq_out, fixed(c.arq_out, 100)) << c.name;
    EXPECT_EQ(rtrim(grid.field(10)), "NEXT") << c.name;
    EXPECT_EQ(out.str(), "");
  }
}

TEST(RunRecord, MissingOrUnreadableRecordStops) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"", " [fitspectrum] ERROR! Unexpected end of file grid after record 0: the grid file holds "
           "fewer run records than N_runs\n"},
      {"a b c d CCM 0\n",
       " [fitspectrum] ERROR! Unexpected end of file grid after record 1: the grid file holds "
       "fewer run records than N_runs\n"},
      {"a b c d CCM fast 0 e\n",
       " [Read] ERROR! Cannot read \"fast\" as a real in file grid, record 1\n"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    std::ostringstream out;
    Writer msg(out);
    Reader grid(in, "grid", msg);
    RunRecord r;
    EXPECT_THROW(read_run_record(grid, r, msg), Stop);
    EXPECT_EQ(out.str(), c.expected);
  }
}

class FitSpectrum : public ::testing::Test {
 protected:

  void SetUp() override {
    h_.out_dir = fixed(dir_ / "out/", 100);
    h_.fscale_chi2 = 2.5f;
    std::filesystem::create_directories(dir_ / "out");
  }

  // One run with the configuration `skip` for i_SkipExistingOutFiles;
  // returns what it wrote on standard output.
  std::string run(const std::string& skip, int seed = -11, const std::string& arq_out = "r1.out") {
    const std::string cfg = dir_.write("cfg.in", config_text({{43, skip + " [i_SkipExistingOutFiles]"}, {48, "7 [N_chains]"}}));
    // Names holding a slash are quoted: a bare name ends at the first slash.
    std::istringstream in("obs.txt '" + cfg + "' Base.list Masks.txt CCM 0 150 '" + arq_out + "'\n");
    std::ostringstream out;
    Writer msg(out);
    Reader grid(in, "grid", msg);
    Random rng;
    // No observed spectrum exists here: a run that goes on past the
    // output-file check stops when it opens it.
    try {
      fitspectrum(*st_, rng, h_, seed, grid, msg);
    } catch (const Stop&) {
    }
    return out.str();
  }

  const std::string kNoObs = " [Open] ERROR! File obs.txt does not exist or cannot be read\n";

  State* st_ = &korvandel::testing::test_state();
  TempDir dir_;
  GridHeader h_;
};

TEST_F(FitSpectrum, FirstStepsOfARun) {
  State& st = *st_;
  st.base.f_base(Nb_max, Nl_max) = 3;  // left by an earlier run
  st.i_unit_steps = 9;
  st.scubi.alpha = 4;
  const auto before = static_cast<int>(std::time(nullptr));
  EXPECT_EQ(run("0", -11), kNoObs);
  EXPECT_GE(st.run.times.start.wall, before);
  EXPECT_GT(st.run.times.start.tot, 0.0f);  // the process has used CPU time by now
  EXPECT_EQ(st.base.f_base(Nb_max, Nl_max), 0.0f);
  EXPECT_EQ(st.run.idum_orig, -11);
  EXPECT_EQ(st.run.idum, -11);
  EXPECT_EQ(st.fscale_chi2, 2.5f);
  EXPECT_EQ(st.i_unit_steps, 0);
  EXPECT_EQ(st.run.rec.arq_out, fixed("r1.out", 100));
  EXPECT_EQ(st.run.cfg.N_chains, 7);
  EXPECT_EQ(st.scubi.alpha, 1.0f);
  // Without the output-file check nothing is created.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out/r1.out"));
}

TEST_F(FitSpectrum, OutputFileCheckReservesAMissingFile) {
  EXPECT_EQ(run("1"), kNoObs);
  EXPECT_EQ(read_file(dir_ / "out/r1.out"), kPlaceholder);
}

TEST_F(FitSpectrum, OutputFileCheckSkipsAnExistingFile) {
  const std::string results = dir_.write("out/r1.out", "results of an earlier run\n");
  EXPECT_EQ(run("1"), " OOPS! arq_out already exists!! Skipping " + fixed("r1.out", 100) + "\n");
  EXPECT_EQ(read_file(results), "results of an earlier run\n");
  // Only the value 1 switches the check on.
  EXPECT_EQ(run("2"), kNoObs);
  EXPECT_EQ(read_file(results), "results of an earlier run\n");
}

TEST_F(FitSpectrum, OutputFileCheckJoinsOutDirAndArqOut) {
  h_.out_dir = fixed(dir_ / "out/  comment after two blanks", 100);
  EXPECT_EQ(run("1", -1, "sub.out"), kNoObs);
  EXPECT_EQ(read_file(dir_ / "out/sub.out"), kPlaceholder);
  // An all-blank directory: the bare arq_out, here an absolute name.
  h_.out_dir = fixed("", 100);
  EXPECT_EQ(run("1", -1, dir_ / "bare.out"), kNoObs);
  EXPECT_EQ(read_file(dir_ / "bare.out"), kPlaceholder);
}

TEST_F(FitSpectrum, PlaceholderThatCannotBeCreatedStops) {
  h_.out_dir = fixed(dir_ / "no_such_dir/", 100);
  EXPECT_EQ(run("1").rfind(" [Write] ERROR! Cannot create file ", 0), 0u);
  h_.out_dir = fixed(dir_ / "out/", 100);
  std::filesystem::create_directories(dir_ / "out/a_directory");
  // A directory is no results file.
  EXPECT_EQ(run("1", -1, "a_directory").rfind(" [Write] ERROR! Cannot create file ", 0), 0u);
}

TEST_F(FitSpectrum, ConfigurationErrorsStopTheRun) {
  const std::string cfg = dir_.write("bad.cfg", config_text({{53, "0 [i_MoveOneParOnly]"}}));
  std::istringstream in("obs.txt '" + cfg + "' Base.list Masks.txt CCM 0 150 r.out\n");
  std::ostringstream out;
  Writer msg(out);
  Reader grid(in, "grid", msg);
  Random rng;
  EXPECT_THROW(fitspectrum(*st_, rng, h_, -1, grid, msg), Stop);
  EXPECT_EQ(out.str(), "[MAIN] Bad i_MoveOneParOnly:  0\n");
}

}  // namespace
