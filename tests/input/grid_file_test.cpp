// The grid file: its header with the four checks, and the run records.
#include "input/grid_file.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/stop.hpp"
#include "e2e/grid_fixture.hpp"

using namespace korvandel::core;
using korvandel::input::read_grid_header;
using korvandel::input::read_run_record;
using korvandel::testing::grid_text;
using korvandel::testing::GridSpec;

namespace {

// These tests feed grid-file text held in memory to read_grid_header and read_run_record, then
// look at three things: the struct that was filled, the text that was written, and the reader's
// position in the file. The Reader and the routine under test share one Writer, so a conversion
// error and a failed check land in the same stream. A refused file shows as a Stop, and the text
// written before the throw is still there to compare. Header cases change single fields of a
// GridSpec and let grid_text lay out the records; run-record cases spell out their text.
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
  // The extra record after the header makes an overrun visible as a higher record count instead of
  // an end of file.
  std::istringstream in(grid_text(g) + "first run record\n");
  std::ostringstream out;
  Writer msg(out);
  Reader grid(in, "grid", msg);
  GridHeader h;
  read_grid_header(grid, h, msg);
  EXPECT_EQ(h.N_runs, 3);
  // The directory fields are padded to 100 characters, so the expected text is padded as well.
  // Unlike a bare name in a run record, a directory keeps its slashes and its leading blanks.
  EXPECT_EQ(h.base_dir, fixed("/data/bases/ with a blank", 100));
  EXPECT_EQ(h.obs_dir, fixed("  lead blanks", 100));
  EXPECT_EQ(h.mask_dir, fixed("", 100));
  EXPECT_EQ(h.out_dir, fixed("out/", 100));
  EXPECT_EQ(h.idum_orig, -42);
  EXPECT_EQ(h.llow_SN, 4730.5f);
  EXPECT_EQ(h.lupp_SN, 4780.0f);
  EXPECT_EQ(h.l_ini, 3650.0f);
  // A D exponent is read like an e exponent: 6800.0D0 gives 6800, as 3.65e3 gives 3650.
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
  // The mode is compared as exactly three characters, with case: FITS is cut to FIT and passes,
  // while FI is padded, hence the two blanks after it in its message. Integers are printed three
  // wide, so 2 appears as two blanks and the digit, and 1000 as three asterisks. A flag column is
  // accepted only together with an error column.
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
      // The whole output is compared, so a file failing several checks must report just one: XXX
      // with 7 and 7 gives the mode message alone.
      EXPECT_EQ(out.str(), first + c.second);
    }
  }
}

TEST(GridHeader, EarlyEndOrWrongTypeStops) {
  const std::string full = grid_text(GridSpec{});
  // Returns the first n records with their newlines, and an empty text for n = 0. The text must
  // hold at least n newlines: past the last one, find gives npos, and adding 1 wraps the position
  // to 0.
  auto first_records = [&](int n) {
    std::size_t pos = 0;
    for (int k = 0; k < n; ++k) pos = full.find('\n', pos) + 1;
    return full.substr(0, pos);
  };
  struct Case {
    std::string text;
    const char* where;
  };
  // The number in the message is that of the last record read at an early end, but of the
  // offending record for a wrong type. The seed is record 6 because N_runs and four directories
  // precede it, and those directories accept a, b, c and d as they stand.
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

// One run record and the values expected from it. The base and mask names have no field here
// because the rows compared in full all use Base.list and Masks.txt.
struct RecordCase {
  const char* name;
  const char* text;  // the grid file from the run record on; "NEXT" follows
  const char* arq_obs;
  const char* arq_config;
  const char* red_law;
  float v0, vd;
  const char* arq_out;
};

// The eight values form one request that goes on over as many lines as it needs, with blanks or
// commas between values. In TwoLinesRestSkipped, three values come from the first line and five
// from the second, and the comment after them is dropped.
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
    // The row is picked by its name, so renaming it would send it through the full comparisons
    // below.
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
    // Reading NEXT here shows that the request used up its last line completely and took nothing
    // from the line after it.
    EXPECT_EQ(rtrim(grid.field(10)), "NEXT") << c.name;
    EXPECT_EQ(out.str(), "");
  }
}

TEST(RunRecord, MissingOrUnreadableRecordStops) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // In the second row six of the eight values are found, so the request looks for another line and
  // meets the end after record 1. In the third, fast stands sixth, where v0_ini is expected.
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

}  // namespace
