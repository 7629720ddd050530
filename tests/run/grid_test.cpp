// The grid-file header, its four checks, the seed rule and the run loop.
#include "run/grid.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/grid_fixture.hpp"
#include "optimizer/random.hpp"
#include "core/state.hpp"
#include "core/state_fixture.hpp"
#include "core/stop.hpp"

using namespace korvandel::core;
using namespace korvandel::run;
using korvandel::optimizer::Random;
using korvandel::testing::grid_text;
using korvandel::testing::GridSpec;

namespace {

TEST(GridHeader, ReadsTheFifteenRecords) {
  GridSpec g;
  g.N_runs = "3";
  g.base_dir = "/data/bases/ with a blank";  // taken whole
  g.obs_dir = "  lead blanks";
  g.mask_dir = "";
  g.out_dir = "out/";
  g.idum_orig = "-42";
  g.llow_SN = "4730.5";
  g.lupp_SN = "4780";
  g.l_ini = "3.65e3";
  g.l_fin = "6800.0D0";
  g.dl = "0.5";
  g.fscale_chi2 = "1e-3";
  g.run_mode = "'FXK'";
  g.IsErrSpecAvailable = "1";
  g.IsFlagSpecAvailable = "0";
  std::istringstream in(grid_text(g) + "first run record\n");
  std::ostringstream out;
  Writer msg(out);
  Reader grid(in, "grid", msg);
  GridHeader h;
  read_grid_header(grid, h, msg);
  EXPECT_EQ(h.N_runs, 3);
  EXPECT_EQ(h.base_dir, fixed("/data/bases/ with a blank", 100));
  EXPECT_EQ(h.obs_dir, fixed("  lead blanks", 100));
  EXPECT_EQ(h.mask_dir, fixed("", 100));
  EXPECT_EQ(h.out_dir, fixed("out/", 100));
  EXPECT_EQ(h.idum_orig, -42);
  EXPECT_EQ(h.llow_SN, 4730.5f);
  EXPECT_EQ(h.lupp_SN, 4780.0f);
  EXPECT_EQ(h.l_ini, 3650.0f);
  EXPECT_EQ(h.l_fin, 6800.0f);
  EXPECT_EQ(h.dl, 0.5f);
  EXPECT_EQ(h.fscale_chi2, 1e-3f);
  EXPECT_EQ(h.run_mode, "FXK");
  EXPECT_EQ(h.IsErrSpecAvailable, 1);
  EXPECT_EQ(h.IsFlagSpecAvailable, 0);
  EXPECT_EQ(grid.record(), 15);  // the run records are left to the runs
  EXPECT_EQ(out.str(), "");
}

TEST(GridHeader, FourChecksWithTheirTwoLines) {
  const std::string first = " Problem with your grid file! \n";
  struct Case {
    const char *mode, *err, *flag;
    std::string second;  // empty: accepted
  };
  const Case cases[] = {
      {"FIT", "1", "1", ""},
      {"FXK", "1", "0", ""},
      {"PDF", "0", "0", ""},
      {"fit", "1", "1", " What are you doing? fit should be = FIT or FXK ...\n"},
      {"FITS", "1", "1", ""},  // cut to its three characters
      {"FI", "1", "1", " What are you doing? FI  should be = FIT or FXK ...\n"},
      {"XXX", "7", "7", " What are you doing? XXX should be = FIT or FXK ...\n"},
      {"FIT", "2", "1", " What are you doing?  IsErrSpecAvailable =   2\n"},
      {"FIT", "-1", "0", " What are you doing?  IsErrSpecAvailable =  -1\n"},
      {"FIT", "1000", "0", " What are you doing?  IsErrSpecAvailable = ***\n"},
      {"FIT", "1", "2", " What are you doing?  IsFlagSpecAvailable =   2\n"},
      {"FIT", "1", "-5", " What are you doing?  IsFlagSpecAvailable =  -5\n"},
      {"FIT", "0", "1",
       " What are you doing?  IsFlagSpecAvailable =   1 but IsErrSpecAvailable =   0\n"},
  };
  for (const Case& c : cases) {
    GridSpec g;
    g.run_mode = c.mode;
    g.IsErrSpecAvailable = c.err;
    g.IsFlagSpecAvailable = c.flag;
    std::istringstream in(grid_text(g));
    std::ostringstream out;
    Writer msg(out);
    Reader grid(in, "grid", msg);
    GridHeader h;
    if (c.second.empty()) {
      EXPECT_NO_THROW(read_grid_header(grid, h, msg)) << c.mode << c.err << c.flag;
      EXPECT_EQ(out.str(), "");
    } else {
      EXPECT_THROW(read_grid_header(grid, h, msg), Stop) << c.mode << c.err << c.flag;
      EXPECT_EQ(out.str(), first + c.second);
    }
  }
}

TEST(GridHeader, EarlyEndOrWrongTypeStops) {
  const std::string full = grid_text(GridSpec{});
  auto first_records = [&](int n) {
    std::size_t pos = 0;
    for (int k = 0; k < n; ++k) pos = full.find('\n', pos) + 1;
    return full.substr(0, pos);
  };
  struct Case {
    std::string text;
    const char* where;
  };
  const Case cases[] = {
      {"", "after record 0"},
      {first_records(3), "after record 3"},  // inside the directories
      {first_records(7), "after record 7"},
      {first_records(14), "after record 14"},
      {"x [N_runs]\n", "\"x\" as an integer in file grid, record 1"},
      {"1\na\nb\nc\nd\n7.5 [seed]\n", "\"7.5\" as an integer in file grid, record 6"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    std::ostringstream out;
    Writer msg(out);
    Reader grid(in, "grid", msg);
    GridHeader h;
    EXPECT_THROW(read_grid_header(grid, h, msg), Stop);
    EXPECT_NE(out.str().find(c.where), std::string::npos) << out.str();
  }
}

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
              Writer& /*msg*/) {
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
    run_grid(grid, *st_, rng, msg, note_run);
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
