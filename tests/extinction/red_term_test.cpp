#include "extinction/red_term.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/stop.hpp"
#include "extinction/laws.hpp"

using namespace korvandel;
namespace fs = std::filesystem;
using extinction::Calc_red_term;

namespace {

// The law file is opened by its bare name in the working directory: each
// test runs in a fresh temporary directory and returns to where it was.
class InTempDir {
 public:
  InTempDir() : home_(fs::current_path()) {
    std::string tmpl = (fs::temp_directory_path() / "korvandel-redterm-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    fs::current_path(dir_);
  }
  ~InTempDir() {
    fs::current_path(home_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path home_, dir_;
};

class CalcRedTerm : public ::testing::Test {
 protected:
  // The law tables are big (Nlaw_max reals each): one pair for the suite.
  static core::Array1<float>& l_tab() {
    static core::Array1<float> a(core::Nlaw_max);
    return a;
  }
  static core::Array1<float>& q_tab() {
    static core::Array1<float> a(core::Nlaw_max);
    return a;
  }
  void run_law(const std::string& opt, float l_norm, const std::vector<float>& l) {
    rf.assign(l.size(), -99.f);
    Calc_red_term(opt, l_norm, 3.1f, static_cast<int>(l.size()), l.data(), rf.data(), q_norm,
                  l_tab(), q_tab(), msg);
  }
  static void write_file(const std::string& name, const std::string& text) {
    std::ofstream(name) << text;
  }
  static std::string opening(const std::string& opt) {
    return "[Calc_red_term] --> Will try reading extinction law from file ExtinctionLaw." + opt +
           " ... \n";
  }
  static constexpr const char* kReadOk = "[Calc_red_term] --> Ok! Read Extinction Law file!\n";

  InTempDir tmp;
  std::ostringstream out;
  core::Writer msg{out};
  std::vector<float> rf;
  float q_norm = -99.f;
};

}  // namespace

// Cardelli, Clayton & Mathis with R_V = 3.1 normalised at 4020 A (values
// from the law's optical polynomial by hand).
TEST_F(CalcRedTerm, CardelliExample) {
  run_law("CCM", 4020.f, {3500.f, 4020.f, 5500.f});
  EXPECT_NEAR(q_norm, 1.45824, 5e-6);
  EXPECT_NEAR(rf[0], -0.05336, 5e-6);  // blueward of l_norm: dimmed
  EXPECT_EQ(rf[1], 0.0f);
  EXPECT_NEAR(rf[2], 0.18376, 5e-6);   // redward: brightened
  EXPECT_EQ(out.str(), "");
}

// Each name selects its own law; red_factor = -0.4 (A - q_norm) with A a
// single-precision value, and exactly 0 at l_norm.
TEST_F(CalcRedTerm, BuiltInLawsBySelection) {
  const std::vector<float> l = {1500.f, 2175.f, 4020.f, 5500.f, 10000.f};
  const float l_norm = 4020.f;
  for (const char* name : {"CCM", "CAL", "HZ1", "HZ2", "HZ3", "HZ4", "HZ5", "GD1", "GD2", "GD3"}) {
    const std::string opt = name;
    const auto A = [&](float lam) -> float {
      if (opt == "CCM") return extinction::cardelli_redlaw(lam, 3.1f);
      if (opt == "CAL") return extinction::calzetti_redlaw(lam);
      if (opt[0] == 'H') return extinction::hyperz_redlaw(lam, opt[2] - '0', msg);
      return extinction::gordontab4_redlaw(lam, opt, msg);
    };
    run_law(opt, l_norm, l);
    EXPECT_EQ(q_norm, A(l_norm)) << opt;
    for (std::size_t i = 0; i < l.size(); ++i) {
      const float expect = l[i] == l_norm ? 0.0f : -0.4f * (A(l[i]) - A(l_norm));
      EXPECT_EQ(rf[i], expect) << opt << " at " << l[i];
    }
    EXPECT_EQ(rf[2], 0.0f) << opt;
  }
  EXPECT_EQ(out.str(), "");
}

TEST_F(CalcRedTerm, LawFileInterpolatesInInverseWavelength) {
  // Covers 3000..6000 A only; a comment after the values is ignored.
  write_file("ExtinctionLaw.ABC",
             "3000. 1.6  first point\n"
             "4000. 1.3\n"
             "\n"
             "6000. 0.9\n");
  run_law("ABC", 4000.f, {2000.f, 3500.f, 4000.f, 5000.f, 6000.f, 7000.f});
  EXPECT_EQ(out.str(), opening("ABC") + kReadOk);
  EXPECT_FLOAT_EQ(q_norm, 1.3f);
  // Linear in 1/l between 3000 and 4000, and between 4000 and 6000.
  const double q3500 = 1.6 + (1.3 - 1.6) * (1 / 3500. - 1 / 3000.) / (1 / 4000. - 1 / 3000.);
  const double q5000 = 1.3 + (0.9 - 1.3) * (1 / 5000. - 1 / 4000.) / (1 / 6000. - 1 / 4000.);
  EXPECT_NEAR(rf[1], -0.4 * (q3500 - 1.3), 1e-6);
  EXPECT_EQ(rf[2], 0.0f);
  EXPECT_NEAR(rf[3], -0.4 * (q5000 - 1.3), 1e-6);
  EXPECT_NEAR(rf[4], -0.4 * (0.9 - 1.3), 1e-6);
  // Outside the file's range q = 0: red_factor = 0.4 q_norm.
  EXPECT_EQ(rf[0], 0.4f * q_norm);
  EXPECT_EQ(rf[5], 0.4f * q_norm);
}

TEST_F(CalcRedTerm, LawFileLastBracketingPairWins) {
  // Not in increasing order: both (5000, 4000) -- which brackets nothing --
  // and the later pair (4000, 6000) are tested; (3000, 5000) and (4000, 6000)
  // both bracket 4500, the later one gives the value.
  write_file("ExtinctionLaw.UNS", "3000 2.0\n5000 1.0\n4000 1.5\n6000 0.5\n");
  run_law("UNS", 4500.f, {4500.f});
  const double q = 1.5 + (0.5 - 1.5) * (1 / 4500. - 1 / 4000.) / (1 / 6000. - 1 / 4000.);
  EXPECT_NEAR(q_norm, q, 1e-6);
}

TEST_F(CalcRedTerm, LawFilePairOfEqualWavelengthsIsPassedOver) {
  // The last pair (6000, 6000) brackets 6000 but spans nothing (0/0): the
  // value comes from the pair before it, not a NaN.
  write_file("ExtinctionLaw.DUP", "4000 1.5\n6000 0.5\n6000 0.7\n");
  run_law("DUP", 4000.f, {6000.f});
  EXPECT_FLOAT_EQ(q_norm, 1.5f);
  EXPECT_NEAR(rf[0], -0.4 * (0.5 - 1.5), 1e-6);
}

TEST_F(CalcRedTerm, LawFileWithoutPairsGivesZero) {
  for (const char* text : {"5000. 1.0\n", ""}) {
    out.str("");
    write_file("ExtinctionLaw.ONE", text);
    run_law("ONE", 5000.f, {4000.f, 5000.f, 6000.f});
    EXPECT_EQ(out.str(), opening("ONE") + kReadOk);
    EXPECT_EQ(q_norm, 0.0f);
    for (float r : rf) EXPECT_EQ(r, 0.0f);
  }
}

TEST_F(CalcRedTerm, LawFileOfMostPointsAcceptedOneMoreRefused) {
  // 99999 points are accepted, 100000 refused with the message.
  const auto write_points = [](const std::string& name, int n) {
    std::ofstream f(name);
    for (int k = 1; k <= n; ++k) f << 1000 + k << " 1.5\n";
  };
  write_points("ExtinctionLaw.BIG", core::Nlaw_max - 1);
  run_law("BIG", 5000.f, {100900.f, 100999.f, 101000.f});
  EXPECT_EQ(out.str(), opening("BIG") + kReadOk);
  EXPECT_EQ(l_tab()(core::Nlaw_max - 1), 100999.f);
  EXPECT_FLOAT_EQ(q_norm, 1.5f);
  EXPECT_EQ(rf[0], 0.0f);
  EXPECT_EQ(rf[1], 0.0f);            // the last point still brackets
  EXPECT_EQ(rf[2], 0.4f * q_norm);   // beyond it: q = 0

  out.str("");
  write_points("ExtinctionLaw.TOO", core::Nlaw_max);
  EXPECT_THROW(run_law("TOO", 5000.f, {5000.f}), core::Stop);
  EXPECT_EQ(out.str(), opening("TOO") +
                           "[Calc_red_term] OOOPS! Should not be here!\n"
                           "[Calc_red_term] Too many points in  your ExtinctionLaw file? Run "
                           "aborted!\n");
  // The file was closed: it can be removed and rewritten at once.
  EXPECT_TRUE(fs::remove("ExtinctionLaw.TOO"));
}

TEST_F(CalcRedTerm, UnknownNameLooksForItsFile) {
  // A name in the wrong case is not a built-in law.
  EXPECT_THROW(run_law("ccm", 5500.f, {5500.f}), core::Stop);
  EXPECT_EQ(out.str(), opening("ccm") +
                           "[Calc_red_term] OOPS! Bad red_law_option: ccm\n"
                           "[Calc_red_term] File ExtinctionLaw.ccm does not exist either!\n"
                           "[Calc_red_term] Run aborted!\n");

  // With the file there, its law is used.
  out.str("");
  write_file("ExtinctionLaw.ccm", "1000 2.0\n20000 2.0\n");
  run_law("ccm", 5500.f, {3000.f, 5500.f});
  EXPECT_EQ(out.str(), opening("ccm") + kReadOk);
  EXPECT_EQ(q_norm, 2.0f);
  EXPECT_EQ(rf[0], 0.0f);
}

TEST_F(CalcRedTerm, LawFileRecordThatIsNotTwoRealsIsAReadError) {
  write_file("ExtinctionLaw.BAD", "3000 1.6\n4000 abc\n");
  EXPECT_THROW(run_law("BAD", 4000.f, {4000.f}), core::Stop);
  EXPECT_EQ(out.str().rfind(opening("BAD"), 0), 0u);

  // One value on a record is not paired with the next record's first value.
  out.str("");
  write_file("ExtinctionLaw.ONE", "3000 1.6\n4000\n5000 1.0\n");
  EXPECT_THROW(run_law("ONE", 4000.f, {4000.f}), core::Stop);
  EXPECT_EQ(out.str(), opening("ONE") +
                           " [Read] ERROR! Too few values in file ExtinctionLaw.ONE, record 2: 1 of "
                           "2\n");
}

TEST(UpdateAvArray, OnlyFlagOneCarriesYav) {
  core::YavStuff yav;
  const int flags[5] = {1, 0, 2, -1, 1};
  for (int j = 1; j <= 5; ++j) yav.iYAV_flag(j) = flags[j - 1];
  float AV_j[6] = {-9, -9, -9, -9, -9, -9};
  extinction::update_av_array(yav, 5, 0.3f, 0.25f, AV_j);
  const float expect[6] = {0.3f + 0.25f, 0.3f, 0.3f, 0.3f, 0.3f + 0.25f, -9};
  for (int j = 0; j < 6; ++j) EXPECT_EQ(AV_j[j], expect[j]) << j;

  extinction::update_av_array(yav, 5, 0.3f, 0.0f, AV_j);
  for (int j = 0; j < 5; ++j) EXPECT_EQ(AV_j[j], 0.3f) << j;
}
