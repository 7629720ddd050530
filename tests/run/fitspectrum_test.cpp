// The first steps of a run: start stamps, reset, random state, configuration
// and the output-file check.
#include "run/fitspectrum.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>

#include "core/files.hpp"
#include "core/state_fixture.hpp"
#include "core/stop.hpp"
#include "e2e/config_fixture.hpp"
#include "e2e/temp_dir.hpp"
#include "optimizer/random.hpp"

using namespace korvandel::core;
using namespace korvandel::run;
using korvandel::optimizer::Random;
using korvandel::testing::config_text;
using korvandel::testing::read_file;
using korvandel::testing::TempDir;

namespace {

const std::string kPlaceholder = "This file will be overwritten in a few minutes...\n";

class FitSpectrum : public ::testing::Test {
 protected:

  void SetUp() override {
    h_.out_dir = fixed(dir_ / "out/", 100);
    h_.fscale_chi2 = 2.5f;
    std::filesystem::create_directories(dir_ / "out");
  }

  // One run with the configuration `skip` for i_SkipExistingOutFiles;
  // returns what it wrote on standard output (its diagnostics in err_).
  std::string run(const std::string& skip, int seed = -11, const std::string& arq_out = "r1.out",
                  const RunOptions& options = {}) {
    const std::string cfg = dir_.write("cfg.in", config_text({{43, skip + " [i_SkipExistingOutFiles]"}, {48, "7 [N_chains]"}}));
    // Names holding a slash are quoted: a bare name ends at the first slash.
    std::istringstream in("obs.txt '" + cfg + "' Base.list Masks.txt CCM 0 150 '" + arq_out + "'\n");
    std::ostringstream out;
    err_.str("");
    Writer diagnostics(err_);
    Writer msg(out, diagnostics);
    Reader grid(in, "grid", msg);
    Random rng;
    // No observed spectrum exists here: a run that goes on past the
    // output-file check stops when it opens it.
    try {
      fitspectrum(*st_, rng, h_, seed, grid, msg, progress_, options);
    } catch (const Stop&) {
    }
    return out.str();
  }

  std::ostringstream err_;
  const std::string kNoObs = " [Open] ERROR! File obs.txt does not exist or cannot be read\n";

  State* st_ = &korvandel::testing::test_state();
  Progress progress_ = Progress::off();
  TempDir dir_;
  GridHeader h_;
};

TEST_F(FitSpectrum, FirstStepsOfARun) {
  State& st = *st_;
  st.base.f_base(Nb_max, Nl_max) = 3;  // left by an earlier run
  st.scubi.alpha = 4;
  const auto before = static_cast<int>(std::time(nullptr));
  EXPECT_EQ(run("0", -11), kNoObs);
  EXPECT_GE(st.run.times.start.wall, before);
  EXPECT_GT(st.run.times.start.tot, 0.0f);  // the process has used CPU time by now
  EXPECT_EQ(st.base.f_base(Nb_max, Nl_max), 0.0f);
  EXPECT_EQ(st.run.idum_orig, -11);
  EXPECT_EQ(st.run.idum, -11);
  EXPECT_EQ(st.fscale_chi2, 2.5f);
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

TEST_F(FitSpectrum, OutputFileCheckRedoesAStaleReservation) {
  const std::string name = dir_.write("out/r1.out", kPlaceholder);  // of a run that was killed
  EXPECT_EQ(run("1"), kNoObs);
  EXPECT_EQ(err_.str(), " [MAIN] ATT: " + name +
                            " is a stale reservation (only the placeholder line, and no process "
                            "holds it): its run is done again\n");
  EXPECT_EQ(read_file(name), kPlaceholder);
  // A reservation that a live process holds is skipped.
  Writer quiet;
  const Reservation other = Reservation::claim(dir_ / "out/r2.out", quiet);
  EXPECT_EQ(run("1", -1, "r2.out"),
            " OOPS! arq_out already exists!! Skipping " + fixed("r2.out", 100) + "\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(FitSpectrum, OutputFileCheckByOptionAndForTheChainSampleFile) {
  const std::string skip = " OOPS! arq_out already exists!! Skipping " + fixed("r1.out", 100) + "\n";
  dir_.write("out/r1.out", "results of an earlier run\n");
  EXPECT_EQ(run("0", -1, "r1.out", RunOptions{.skip_existing = true}), skip);
  // A "PDF" run writes its samples under the bare arq_out: an existing file
  // of that name ends the run too, before anything is reserved.
  h_.run_mode = "PDF";
  const std::string chains = dir_.write("chains.out", "samples of an earlier run\n");
  EXPECT_EQ(run("1", -1, chains),
            " OOPS! arq_out already exists!! Skipping " + fixed(chains, 100) + "\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "out"),
                          std::filesystem::directory_iterator()),
            1);  // no placeholder beside r1.out
  EXPECT_EQ(read_file(chains), "samples of an earlier run\n");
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
  Progress progress = Progress::off();
  EXPECT_THROW(fitspectrum(*st_, rng, h_, -1, grid, msg, progress), Stop);
  EXPECT_EQ(out.str(), "[MAIN] Bad i_MoveOneParOnly:  0\n");
}

}  // namespace
