// The harness itself: the comparator must see a one-character change, and a
// run must report how the program ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // Three characters agree, so the blank against the newline is reported at column 4.
  ASSERT_FALSE(blank);
  EXPECT_NE(std::string(blank.message()).find("line 1, column 4"), std::string::npos);
  // Here the produced text is a prefix of the expected one, so no character differs and the
  // message must say that it ends early.
  const auto shorter = same_text("t", "abc", "abc\n");
  ASSERT_FALSE(shorter);
  EXPECT_NE(std::string(shorter.message()).find("produced text ends"), std::string::npos);
}

TEST(Harness, TimingMasksTouchOnlyTheTimingLines) {
  std::string results;
  for (int k = 1; k <= 47; ++k) results += "line " + std::to_string(k) + "\n";
  const std::string timing =
      "     3      2.500  [idt_all, wdt_TotTime, wdt_UsrTime & wdt_SysTime (sec)]";
  std::string with_timing = results;
  with_timing.replace(with_timing.find("line 46\n"), 7, timing);
  const std::vector<std::string> masked = split_lines(mask_results_timing(with_timing));
  // Fatal on a mismatch, because the indexing below needs all 47 elements.
  ASSERT_EQ(masked.size(), 47u);
  EXPECT_EQ(masked[44], "line 45");
  EXPECT_EQ(masked[45], "<timing line masked>");
  EXPECT_EQ(masked[46], "line 47");
  // Line 46 of another text is not a timing line.
  EXPECT_EQ(mask_results_timing(results), results);

  // A tag counts only at the start of a line, so the indented UsrTIME line must come back
  // unchanged, while SysTIME is masked even with nothing after it.
  const std::string out = "*QivTIME>  FF=  1\n*TotTIME>  FF=  0.1\n x *UsrTIME>\n*SysTIME>\nlast";
  EXPECT_EQ(mask_stdout_timing(out),
            "*QivTIME> <timing line masked>\n*TotTIME> <timing line masked>\n x *UsrTIME>\n"
            "*SysTIME> <timing line masked>\nlast");
}

TEST(Harness, NonFiniteWordsStandAlone) {
  // Letters or an underscore joined to the word rule out a match.
  EXPECT_EQ(nonfinite_words("## Some input info; Infinite loop; nano; inf_x; NaNa"),
            std::vector<std::string>{});
  // Signs and the asterisk do separate words: "-nan" yields "nan" and "2*inf" yields "inf", each
  // in its original case.
  EXPECT_EQ(nonfinite_words(" 1.0 NaN -nan inf -Infinity 2*inf"),
            (std::vector<std::string>{"NaN", "nan", "inf", "Infinity", "inf"}));
}

TEST(Harness, MissingGoldenFails) {
  // Any value of the variable skips the test, even an empty one.
  if (std::getenv("KORVANDEL_UPDATE_GOLDEN") != nullptr) GTEST_SKIP();
  EXPECT_FALSE(matches_golden("no_such_golden.out", "x"));
}

TEST(Harness, RunsTheProgramInItsDirectory) {
  TempDir dir;
  // Only the first of the fifteen header records that grid_text writes is present.
  dir.write("grid.in", "0 [N_runs]\n");  // the header ends early
  const ProgramRun r = run_program(dir.path(), "grid.in", 30);
  EXPECT_TRUE(r.exited());
  EXPECT_NE(r.exit_status, 0);
  // The message is expected in both captured streams, so each is searched separately.
  EXPECT_NE(r.out.find("standard input"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("standard input"), std::string::npos) << r.err;
}

}  // namespace
