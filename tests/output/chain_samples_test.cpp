#include "output/chain_samples.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/state_fixture.hpp"

namespace korvandel {
namespace {

// Four components of ages 1e8, 1e9, 1e9, 1e10 yr and Z = 0.004; q_norm 1.25,
// fobs_norm 100, fbase_norm 0.5, Mstars 0.8; component 4 carries YAV.
// (In the test program's one State.)
struct Sampler {
  core::State* st = &testing::test_state();
  std::ostringstream file, msg_text;
  core::Writer file_w{file}, msg{msg_text};

  Sampler() {
    const float ages[4] = {1e8f, 1e9f, 1e9f, 1e10f};
    st->base.N_base = 4;
    for (int j = 1; j <= 4; ++j) {
      st->age_and_met.age_j(j) = ages[j - 1];
      st->age_and_met.Z_j(j) = 0.004f;
      st->calcmass.fbase_norm(j) = 0.5f;
      st->run.Mstars(j) = 0.8f;
      st->yav_stuff.iYAV_flag(j) = j == 4 ? 1 : 0;
    }
    st->yav_stuff.N_YAV_components = 1;
    st->calcmass.q_norm = 1.25f;
    st->calcmass.fobs_norm = 100.0f;
    st->calcmass.i_FitPowerLaw = 0;
  }
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;
  std::string line(int chain, std::vector<float> par, float E) {
    file.str("");
    output::savestep(*st, 7, chain, static_cast<int>(par.size()), par.data(), E, file_w, msg);
    return file.str();
  }
};

// Expected values from the formulas in double precision (Python):
//   M_j = 10^(0.4 AV_j 1.25) 100 x_j / 0.5 * 0.8 with AV_j = 0.2, 0.2, 0.2, 0.7;
//   log10(sum M_j) = 2.38133; the mass-weighted mean log age 9.16288;
//   log10(0.004 / 0.02) = -0.69897; log10(2 * 50) = 2.
TEST(Savestep, StepLineOfAKnownMix) {
  Sampler s;
  EXPECT_EQ(s.line(3, {0.25f, 0.25f, 0.25f, 0.25f, 0.2f, 0.5f, 1.0f}, 50.0f),
            " 3   9.0000  -0.6990   9.1629  -0.6990   0.2000   2.3813   2.0000\n");
  EXPECT_EQ(s.msg_text.str(), "");
}

// Equal fractions over components of one age and metallicity: both means are
// that age and metallicity. Without YAV, M = 4 * 10^0.1 * 100 * 0.25 / 0.5 * 0.8
// and log10(M) = 2.30412.
TEST(Savestep, EqualComponentsGiveTheirAgeAndMetallicity) {
  Sampler s;
  for (int j = 1; j <= 4; ++j) s.st->age_and_met.age_j(j) = 1e9f;
  EXPECT_EQ(s.line(1, {0.25f, 0.25f, 0.25f, 0.25f, 0.2f, 0.0f, 1.0f}, 50.0f),
            " 1   9.0000  -0.6990   9.0000  -0.6990   0.2000   2.3041   2.0000\n");
}

// The power law (last component, age 0, Z 0, no mass) takes no part in the
// means when i_FitPowerLaw = 1, and counts like any component with 2.
TEST(Savestep, PowerLawExcludedOnlyWithFitPowerLawOne) {
  struct Case {
    int i_FitPowerLaw;
    std::string expected;
  };
  // Three components of 1e9 yr and Z 0.02 at x = 0.2, the power law at 0.4.
  // With 2: at_flux = 0.6 * 9 / 1.0 = 5.4, am_flux = log10(0.6) = -0.22185;
  // the power law's mass is 0, so the mass-weighted means are the others'.
  // Mass = 3 * 100 * 0.2 / 0.5 * 0.8 = 96 (AV = 0): log10 = 1.98227.
  const Case cases[] = {
      {1, " 2   9.0000   0.0000   9.0000   0.0000   0.0000   1.9823   2.0000\n"},
      {2, " 2   5.4000  -0.2218   9.0000   0.0000   0.0000   1.9823   2.0000\n"},
  };
  for (const Case& k : cases) {
    Sampler s;
    for (int j = 1; j <= 3; ++j) {
      s.st->age_and_met.age_j(j) = 1e9f;
      s.st->age_and_met.Z_j(j) = 0.02f;
    }
    s.st->age_and_met.age_j(4) = 0.0f;
    s.st->age_and_met.Z_j(4) = 0.0f;
    s.st->run.Mstars(4) = 0.0f;
    s.st->calcmass.fbase_norm(4) = k.i_FitPowerLaw == 1 ? 0.0f : 1.0f;
    s.st->calcmass.i_FitPowerLaw = k.i_FitPowerLaw;
    EXPECT_EQ(s.line(2, {0.2f, 0.2f, 0.2f, 0.4f, 0.0f, 0.0f, 1.0f}, 50.0f), k.expected)
        << "i_FitPowerLaw " << k.i_FitPowerLaw;
  }
}

// A zero mix: the weighted means are 0/0, the mass is 0 and E = 0. These
// non-finite values are written as asterisks, like values too wide for the
// field; so is a chain number above 99.
TEST(Savestep, NonFiniteValuesAndWideChainNumbersAreAsterisks) {
  Sampler s;
  EXPECT_EQ(s.line(1, {0.0f, 0.0f, 0.0f, 0.0f, 0.2f, 0.0f, 1.0f}, 0.0f),
            " 1 ******** ******** ******** ********   0.2000 ******** ********\n");
  EXPECT_EQ(s.line(100, {0.25f, 0.25f, 0.25f, 0.25f, 0.2f, 0.5f, 1.0f}, 50.0f).substr(0, 11),
            "**   9.0000");
}

}  // namespace
}  // namespace korvandel
