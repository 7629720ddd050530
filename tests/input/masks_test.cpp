/*
 * Small mask files are written to a temporary directory and read by read_masks into the State,
 * where masks count from 1. A file gives the number of masks, then a lower limit, an upper limit
 * and a weight for each. The State is shared by the whole program and reset whenever a MaskRun is
 * built.
 */
#include "input/masks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "input/input_fixtures.hpp"

using namespace korvandel;
using korvandel::testing::Captured;
using korvandel::testing::fresh_state;
using korvandel::testing::TempDir;

namespace {

struct MaskRun {
  TempDir dir;
  core::State& st = fresh_state();
  core::GridHeader h;
  std::string out;

  MaskRun() {
    h.mask_dir = dir.dir_field();
    st.run.rec.arq_masks = core::fixed("masks.txt", core::kNameLen);
  }
  void read(const std::string& text) {
    dir.write("masks.txt", text);
    korvandel::testing::capturing(out, [&](core::Writer& msg) { input::read_masks(st, h, msg); });
  }
};

}  // namespace

TEST(ReadMasks, MasksInFileOrder) {
  MaskRun m;
  m.read("3  [N_masks]\n"
         "4850 4870 0.0  [H beta]\n"
         "5000\n 5010\n 2.5\n"
         "6540 6590 -1 Halpha\n"
         "9000 9100 0  not read\n");
  ASSERT_EQ(m.st.run.N_masks, 3);
  EXPECT_EQ(m.st.work.llow_mask(1), 4850.0f);
  EXPECT_EQ(m.st.work.lupp_mask(2), 5010.0f);
  EXPECT_EQ(m.st.work.mask_weight(2), 2.5f);
  EXPECT_EQ(m.st.work.mask_weight(3), -1.0f);
  EXPECT_EQ(m.st.work.llow_mask(4), 0.0f);
  EXPECT_EQ(m.out, "");

  // Building this one resets the State that m refers to as well, so the checks on m must come
  // first.
  MaskRun none;
  none.read("0\n");
  EXPECT_EQ(none.st.run.N_masks, 0);
}

TEST(ReadMasks, MoreMasksThanTheArraysHoldAreRefused) {
  MaskRun m;
  // The file holds a single mask, yet the message is about the count: it is checked before the
  // masks are read.
  EXPECT_THROW(m.read("14001\n1 2 0\n"), core::Stop);
  EXPECT_EQ(m.out, " [MAIN] OOPS! N_masks > Nl_max:  14001 14000\n [MAIN] Run aborted!\n");
}

TEST(ReadMasks, FilesItCannotRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"short", "2\n4000 4010 0\n"},
      {"cut mask", "1\n4000 4010\n"},
      {"bad value", "1\n4000 upper 0\n"},
      {"empty", ""},
  };
  for (const auto& [what, text] : cases) {
    MaskRun m;
    EXPECT_THROW(m.read(text), core::Stop) << what;
    EXPECT_NE(m.out.find(m.dir.file("masks.txt")), std::string::npos) << what << ": " << m.out;
  }
  MaskRun m;
  m.st.run.rec.arq_masks = core::fixed("absent.txt", core::kNameLen);
  Captured c;
  // Called directly, because read() would only write masks.txt.
  EXPECT_THROW(input::read_masks(m.st, m.h, c.msg), core::Stop);
  EXPECT_NE(c.text().find(m.dir.file("absent.txt")), std::string::npos);
}
