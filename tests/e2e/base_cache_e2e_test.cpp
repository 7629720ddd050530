// The base kept between the runs of one process: a grid of three runs on one
// base (two of them on one fitting grid, the third with a wider cushion)
// writes the same whether its later runs take the base from the first or
// read it again, and `--check` reports the same either way. The inputs are dated an hour back, as a survey's are, so that the
// process keeps them (a file changed within the last second is read again).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/config_fixture.hpp"
#include "e2e/e2e_util.hpp"
#include "e2e/grid_fixture.hpp"
#include "e2e/mock_inputs.hpp"

using namespace korvandel::testing;
namespace fs = std::filesystem;

namespace {

constexpr int kTimeout = 120;

using Records = std::map<int, std::string>;

// Sets the modification time of every file under `dir` `seconds` from now.
void date_inputs(const fs::path& dir, int seconds) {
  const auto t = fs::file_time_type::clock::now() + std::chrono::seconds(seconds);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) fs::last_write_time(e.path(), t);
  }
}

class BaseKept : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [obs, v0] : {std::pair{"obs1.txt", 60.0}, std::pair{"obs2.txt", -40.0}}) {
      MockInputs m;
      m.obs_name = obs;
      m.v0 = v0;
      m.noise = true;
      for (const auto& [name, text] : mock_files(m)) dir_.write(name, text);
    }
    // Verbose, so that the read's report lines show; i_FastBC03_FLAG = 1 is
    // reverted by the read with a warning block, which a reuse writes again.
    const Records verbose{{37, "1 [i_verbose]"}, {40, "1 [i_FastBC03_FLAG]"}};
    Records wide = verbose;
    wide[34] = "40.0 [dl_cushion]";
    dir_.write("run.cfg", config_text(verbose));
    dir_.write("wide.cfg", config_text(wide));
    fs::create_directories(dir_.path() / "out");
  }
  // The three runs, each with the seed it has in the grid of all three.
  GridSpec grid(int first, int last) const {
    const std::vector<std::string> runs{run_line("obs1.txt", "run.cfg", "r1.out"),
                                        run_line("obs2.txt", "run.cfg", "r2.out"),
                                        run_line("obs1.txt", "wide.cfg", "r3.out")};
    GridSpec g;
    g.N_runs = std::to_string(last - first + 1);
    g.idum_orig = std::to_string(7 + first - 1);
    g.runs.assign(runs.begin() + (first - 1), runs.begin() + last);
    return g;
  }
  ProgramRun run(const GridSpec& g, const std::vector<std::string>& args = {}) {
    dir_.write("grid.in", grid_text(g));
    ProgramRun r = run_program(dir_.path(), "grid.in", kTimeout, args);
    EXPECT_TRUE(r.exited());
    return r;
  }
  std::string results(int k) const { return read_file(dir_ / ("out/r" + std::to_string(k) + ".out")); }
  TempDir dir_;
};

}  // namespace

// A run of a grid is compared with the same run in a process where every
// run reads the base, not with a process of its own: gasdev keeps its
// second deviate from one run for the next (optimizer/random.hpp), so run 2
// of a grid need not repeat run 2 alone.
TEST_F(BaseKept, AGridWritesWhatItWritesWhenEveryRunReadsTheBase) {
  // Dated ahead, no file is trusted: every run reads and resamples the base.
  date_inputs(dir_.path(), 3600);
  const ProgramRun read = run(grid(1, 3));
  ASSERT_EQ(read.exit_status, 0) << read.out;
  ASSERT_NE(read.out.find("Reverting to i_FastBC03_FLAG = 0"), std::string::npos);
  ASSERT_NE(read.out.find("**> Read base files: "), std::string::npos);
  std::vector<std::string> files;
  for (int k = 1; k <= 3; ++k) {
    files.push_back(mask_results_timing(results(k)));
    fs::remove(dir_ / ("out/r" + std::to_string(k) + ".out"));
  }

  // Dated back: runs 2 and 3 take the read of run 1, run 2 its resampling.
  date_inputs(dir_.path(), -3600);
  const ProgramRun kept = run(grid(1, 3));
  ASSERT_EQ(kept.exit_status, 0) << kept.out;
  EXPECT_TRUE(same_text("standard output", mask_stdout_timing(kept.out), mask_stdout_timing(read.out)));
  EXPECT_TRUE(same_text("standard error", kept.err, read.err));
  for (int k = 1; k <= 3; ++k) {
    EXPECT_TRUE(same_text("results file " + std::to_string(k), mask_results_timing(results(k)),
                          files[static_cast<std::size_t>(k - 1)]));
  }
}

TEST_F(BaseKept, CheckReportsTheSame) {
  // Dated ahead, no file is trusted and every run reads the base; dated back,
  // the runs after the first take it from the first.
  date_inputs(dir_.path(), 3600);
  const ProgramRun read = run(grid(1, 3), {"--check", "grid.in"});
  date_inputs(dir_.path(), -3600);
  const ProgramRun kept = run(grid(1, 3), {"--check", "grid.in"});
  EXPECT_EQ(read.exit_status, 0) << read.out;
  EXPECT_NE(read.out.find("i_FastBC03_FLAG"), std::string::npos) << read.out;
  EXPECT_TRUE(same_text("report", kept.out, read.out));
  EXPECT_TRUE(same_text("standard error", kept.err, read.err));
  EXPECT_EQ(kept.exit_status, read.exit_status);
}
