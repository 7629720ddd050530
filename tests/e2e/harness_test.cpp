// The harness itself: the comparator must see a one-character change, and a
// run must report how the program ended.
#include <gtest/gtest.h>

#include "e2e/e2e_util.hpp"

using namespace korvandel::testing;

namespace {

TEST(Harness, ComparatorCatchesAOneCharacterChange) {
  EXPECT_TRUE(same_text("t", "abc\ndef\n", "abc\ndef\n"));
  const auto changed = same_text("t", "abc\ndxf\nghi\n", "abc\ndef\nghi\n");
  ASSERT_FALSE(changed);
  const std::string m = changed.message();
  EXPECT_NE(m.find("line 2, column 2"), std::string::npos) << m;
  EXPECT_NE(m.find("[dxf]"), std::string::npos) << m;
  EXPECT_NE(m.find("[def]"), std::string::npos) << m;

  // A trailing blank or a missing last newline is a difference too.
  const auto blank = same_text("t", "abc \n", "abc\n");
  ASSERT_FALSE(blank);
  EXPECT_NE(std::string(blank.message()).find("line 1, column 4"), std::string::npos);
  const auto shorter = same_text("t", "abc", "abc\n");
  ASSERT_FALSE(shorter);
  EXPECT_NE(std::string(shorter.message()).find("produced text ends"), std::string::npos);
}

TEST(Harness, MissingGoldenFails) {
  if (std::getenv("KORVANDEL_UPDATE_GOLDEN") != nullptr) GTEST_SKIP();
  EXPECT_FALSE(matches_golden("no_such_golden.out", "x"));
}

TEST(Harness, RunsTheProgramInItsDirectory) {
  TempDir dir;
  dir.write("grid.in", "0 [N_runs]\n");  // the header ends early
  const ProgramRun r = run_program(dir.path(), "grid.in", 30);
  EXPECT_TRUE(r.exited());
  EXPECT_NE(r.exit_status, 0);
  EXPECT_NE(r.out.find("standard input"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
