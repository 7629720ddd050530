#include "run/progress.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/text_records.hpp"

namespace korvandel::run {
namespace {

TEST(Progress, DisabledWritesNothing) {
  std::ostringstream os;
  {
    Progress p(os, false);
    p.run(1, 2, "a.txt");
    p.stage("first fits");
    p.done();
  }
  EXPECT_EQ(os.str(), "");
}

TEST(Progress, RewritesOneLineAndClearsIt) {
  std::ostringstream os;
  Progress p(os, true);
  // A 100-character file-name field: its trailing blanks are not shown.
  p.run(2, 15, core::fixed("ngc0001.txt", core::kNameLen));
  EXPECT_EQ(os.str(), "\rkorvandel: run 2/15 ngc0001.txt");
  os.str("");
  p.stage("reduced base");
  EXPECT_EQ(os.str(), "\rkorvandel: run 2/15 ngc0001.txt - reduced base");
  os.str("");
  // A shorter line covers the rest of the longer one with blanks.
  p.stage("results");
  EXPECT_EQ(os.str(), "\rkorvandel: run 2/15 ngc0001.txt - results" + std::string(5, ' '));
  os.str("");
  // The next run starts without a stage.
  p.run(3, 15, "b.txt");
  EXPECT_EQ(os.str(), "\rkorvandel: run 3/15 b.txt" + std::string(21, ' '));
  os.str("");
  p.done();  // blanks over the longest line shown
  const std::size_t longest = std::string("korvandel: run 2/15 ngc0001.txt - reduced base").size();
  EXPECT_EQ(os.str(), "\r" + std::string(longest, ' ') + "\r");
  os.str("");
  p.done();  // nothing left to clear
  EXPECT_EQ(os.str(), "");
}

TEST(Progress, NameGivenOnceTheRunRecordIsRead) {
  std::ostringstream os;
  Progress p(os, true);
  p.run(4, 9, "");
  EXPECT_EQ(os.str(), "\rkorvandel: run 4/9");
  os.str("");
  p.file(core::fixed("galaxy.txt", core::kNameLen));
  EXPECT_EQ(os.str(), "\rkorvandel: run 4/9 galaxy.txt");
}

TEST(Progress, AssignedProgressClearsItsOwnLineFirst) {
  std::ostringstream a_out, b_out;
  Progress a(a_out, true);
  a.run(1, 2, "a.txt");
  a_out.str("");
  a = Progress(b_out, true);
  const std::string line = "korvandel: run 1/2 a.txt";
  EXPECT_EQ(a_out.str(), "\r" + std::string(line.size(), ' ') + "\r");
  a.stage("burn-in");
  EXPECT_EQ(b_out.str(), "\rkorvandel: run 0/0 - burn-in");
}

TEST(Progress, CopyIsOff) {
  std::ostringstream os;
  Progress a(os, true);
  a.run(1, 1, "a.txt");
  os.str("");
  {
    Progress b(a);
    b.stage("results");
    Progress c(os, true);
    c = a;
    c.stage("results");
  }
  EXPECT_EQ(os.str(), "");  // neither copy wrote nor cleared anything
  EXPECT_TRUE(a.enabled());
}

TEST(Progress, LongNameKeepsItsEndWithinTheWidth) {
  std::ostringstream os;
  Progress p(os, true);
  const std::string name = std::string(80, 'x') + "sdss-0266-51630-0001.txt";
  p.run(123, 4567, name);
  p.stage("burn-in");
  const std::string out = os.str();
  const std::string last = out.substr(out.rfind('\r') + 1);
  EXPECT_EQ(last.size(), Progress::kWidth);
  EXPECT_EQ(last.rfind("korvandel: run 123/4567 ...", 0), 0u);
  EXPECT_NE(last.find("sdss-0266-51630-0001.txt - burn-in"), std::string::npos);
}

TEST(Progress, MovedFromObjectStaysQuiet) {
  std::ostringstream os;
  {
    Progress a(os, true);
    a.run(1, 1, "a.txt");
    Progress b(std::move(a));
    os.str("");
    a.stage("sampling");  // NOLINT(bugprone-use-after-move): the moved-from object is off
    EXPECT_EQ(os.str(), "");
    b.stage("sampling");
  }
  // The destructor of the live object clears its line once.
  const std::string line = "korvandel: run 1/1 a.txt - sampling";
  EXPECT_EQ(os.str(), "\r" + line + "\r" + std::string(line.size(), ' ') + "\r");
}

}  // namespace
}  // namespace korvandel::run
