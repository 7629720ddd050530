// The seed rule and the run loop.
#include "run/grid.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "core/state_fixture.hpp"
#include "core/stop.hpp"
#include "e2e/grid_fixture.hpp"
#include "optimizer/random.hpp"

using namespace korvandel::core;
using namespace korvandel::run;
using korvandel::optimizer::Random;
using korvandel::testing::grid_text;
using korvandel::testing::GridSpec;

namespace {

TEST(SeedRule, FirstRunSeed) {
  EXPECT_EQ(first_run_seed(0), -123456);
  EXPECT_EQ(first_run_seed(7), -7);
  EXPECT_EQ(first_run_seed(-7), -7);
  EXPECT_EQ(first_run_seed(INT_MAX), -INT_MAX);
  EXPECT_EQ(first_run_seed(INT_MIN), INT_MIN);  // has no positive counterpart
}

// The run loop with a stand-in for fitspectrum that notes what each run got
// and reads its one-line run record.
struct Seen {
  std::vector<int> seeds;
  std::vector<float> llow_SN;
};
Seen seen;

void note_run(State& /*st*/, Random& /*rng*/, GridHeader& h, int idum_orig, Reader& grid,
              Writer& /*msg*/, Progress& /*progress*/, const RunOptions& /*options*/) {
  seen.seeds.push_back(idum_orig);
  seen.llow_SN.push_back(h.llow_SN);
  h.llow_SN = 1000.0f + static_cast<float>(seen.seeds.size());  // a run widening the window
  grid.skip();
}

class RunLoop : public ::testing::Test {
 protected:
  void SetUp() override { seen = Seen{}; }

  // Runs the grid; returns the number of records it left unread.
  int run(const std::string& n_runs, const std::string& seed, int n_records) {
    GridSpec g;
    g.N_runs = n_runs;
    g.idum_orig = seed;
    g.llow_SN = "4730.0";
    for (int k = 1; k <= n_records; ++k) g.runs.push_back("run record " + std::to_string(k));
    std::istringstream in(grid_text(g));
    std::ostringstream out;
    Writer msg(out);
    Reader grid(in, "grid", msg);
    Random rng;
    Progress progress = Progress::off();
    run_grid(grid, *st_, rng, msg, progress, {}, note_run);
    EXPECT_EQ(out.str(), "");
    int left = 0;
    while (grid.skip(AtEnd::Expected)) ++left;
    return left;
  }

  State* st_ = &korvandel::testing::test_state();
};

TEST_F(RunLoop, SeedOfEachRun) {
  struct Case {
    const char* seed;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"7", {-7, -8, -9}},
      {"-7", {-7, -8, -9}},
      {"0", {-123456, -123456, -123456}},
      {"1", {-1, -2, -3}},
      {"-2147483647", {-2147483647, INT_MIN, INT_MIN}},  // no wrap to a positive seed
  };
  for (const Case& c : cases) {
    seen = Seen{};
    EXPECT_EQ(run("3", c.seed, 3), 0);
    EXPECT_EQ(seen.seeds, c.expected) << "header seed " << c.seed;
  }
}

TEST_F(RunLoop, RunsInOrderAndTheWindowChangeStays) {
  EXPECT_EQ(run("3", "7", 4), 1);  // the fourth record is never read
  EXPECT_EQ(seen.llow_SN, (std::vector<float>{4730.0f, 1001.0f, 1002.0f}));
}

TEST_F(RunLoop, NoRunForZeroOrNegativeNRuns) {
  EXPECT_EQ(run("0", "7", 2), 2);
  EXPECT_TRUE(seen.seeds.empty());
  EXPECT_EQ(run("-3", "7", 0), 0);
  EXPECT_TRUE(seen.seeds.empty());
}

}  // namespace
