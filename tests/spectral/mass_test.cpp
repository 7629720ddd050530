/*
 * Checks the conversion of light fractions into initial and remaining stellar masses, and the
 * light-weighted mean and scatter of age and Z. The expected masses follow from x_j times
 * fobs_norm over fbase_norm(j), raised by extinction, with Mstars(j) giving the share still in
 * stars. Ages are averaged as log10, Z linearly. Outputs start at -1, a value no check accepts, so
 * a result left unwritten is noticed.
 */
#include "spectral/mass.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace korvandel;
using spectral::calc_mean_age_and_z;
using spectral::convertlight2mass;

namespace {

struct Masses {
  // convert hands these arrays straight to convertlight2mass, so N must not exceed 4.
  float Flux_tot = -1, Mini_tot = -1, Mcor_tot = -1;
  float Mini_j[4] = {-1, -1, -1, -1}, Mcor_j[4] = {-1, -1, -1, -1};
};

Masses convert(int N, const float* x, const float* AV_j, float q_norm, float fobs_norm,
               const float* fbase_norm, int i_FitPowerLaw, const float* Mstars) {
  Masses m;
  convertlight2mass(N, x, AV_j, q_norm, fobs_norm, fbase_norm, i_FitPowerLaw, Mstars,
                    m.Flux_tot, m.Mini_tot, m.Mcor_tot, m.Mini_j, m.Mcor_j);
  return m;
}

}  // namespace

TEST(ConvertLight2Mass, SingleComponentAndItsExtinction) {
  const float x[1] = {1.0f}, fbase[1] = {4.0f}, Mstars[1] = {0.5f};
  const float AV0[1] = {0.0f}, AV1[1] = {1.0f};
  // Initial mass is 1 x 2 / 4 = 0.5, and Mstars = 0.5 leaves 0.25 of it. A lone component holds
  // all of both totals, hence fractions of exactly 1.
  const Masses a = convert(1, x, AV0, 1.0f, 2.0f, fbase, 0, Mstars);
  EXPECT_EQ(a.Flux_tot, 2.0f);
  EXPECT_EQ(a.Mini_tot, 0.5f);
  EXPECT_EQ(a.Mcor_tot, 0.25f);
  EXPECT_EQ(a.Mini_j[0], 1.0f);
  EXPECT_EQ(a.Mcor_j[0], 1.0f);

  // AV = 1 with q_norm = 1: everything grows by 10^0.4.
  const Masses b = convert(1, x, AV1, 1.0f, 2.0f, fbase, 0, Mstars);
  // The float 0.4f is widened before the power, which differs slightly from the double 0.4; the
  // exact flux comparison below depends on this rounding.
  const float g = static_cast<float>(std::pow(10.0, static_cast<double>(0.4f)));
  EXPECT_EQ(b.Flux_tot, g * 2.0f);
  EXPECT_NEAR(b.Flux_tot / a.Flux_tot, 2.5118864, 1e-6);
  EXPECT_NEAR(b.Mini_tot / a.Mini_tot, 2.5118864, 1e-6);
  EXPECT_NEAR(b.Mcor_tot / a.Mcor_tot, 2.5118864, 1e-6);
}

TEST(ConvertLight2Mass, PowerLawCarriesNoMassOnlyWhenFlagIsOne) {
  // Two stellar components and the power law last (Mstars = 0).
  const float x[3] = {0.5f, 0.25f, 0.25f}, AV_j[3] = {0, 0, 0};
  // Initial masses come to 0.5, 0.125 and 0.25, the remaining ones to 0.25, 0.125 and 0. Flag 1
  // drops the last initial mass from the total (0.625), flag 2 keeps it (0.875).
  const float fbase[3] = {1.0f, 2.0f, 1.0f}, Mstars[3] = {0.5f, 1.0f, 0.0f};

  const Masses p1 = convert(3, x, AV_j, 1.0f, 1.0f, fbase, 1, Mstars);
  EXPECT_EQ(p1.Flux_tot, 1.0f);           // the power law's flux counts
  EXPECT_EQ(p1.Mini_tot, 0.5f + 0.125f);  // its mass does not
  EXPECT_EQ(p1.Mini_j[2], 0.0f);
  EXPECT_EQ(p1.Mcor_j[2], 0.0f);
  EXPECT_EQ(p1.Mini_j[0], 0.5f / 0.625f);
  EXPECT_EQ(p1.Mcor_j[0], 0.25f / 0.375f);

  const Masses p2 = convert(3, x, AV_j, 1.0f, 1.0f, fbase, 2, Mstars);
  EXPECT_EQ(p2.Mini_tot, 0.5f + 0.125f + 0.25f);
  EXPECT_EQ(p2.Mini_j[2], 0.25f / 0.875f);  // keeps its initial mass
  EXPECT_EQ(p2.Mcor_j[2], 0.0f);             // but none in stars
}

// With no light, or no mass-bearing light, the fractions are 0 (not 0/0).
TEST(ConvertLight2Mass, ZeroTotalsGiveZeroFractions) {
  const float AV_j[2] = {0.2f, 0.2f}, fbase[2] = {1.0f, 1.0f}, Mstars[2] = {0.6f, 0.0f};
  struct Case {
    const char* what;
    float x[2];
    int i_FitPowerLaw;
  };
  const Case cases[] = {
      {"all x_j = 0", {0.0f, 0.0f}, 0},
      {"only the power law shines", {0.0f, 0.7f}, 1},
  };
  for (const Case& c : cases) {
    const Masses m = convert(2, c.x, AV_j, 1.2f, 3.0f, fbase, c.i_FitPowerLaw, Mstars);
    EXPECT_EQ(m.Mini_tot, 0.0f) << c.what;
    EXPECT_EQ(m.Mcor_tot, 0.0f) << c.what;
    for (int j = 0; j < 2; ++j) {
      EXPECT_EQ(m.Mini_j[j], 0.0f) << c.what;
      EXPECT_EQ(m.Mcor_j[j], 0.0f) << c.what;
    }
  }
  // Light with initial mass but none left in stars: Mcor fractions 0.
  const float x[2] = {0.0f, 1.0f};
  // Flag 0 treats the last component like the others, so it gets initial mass while Mstars = 0
  // leaves nothing. One total can be zero without the other, so each set of fractions needs its
  // own zero case.
  const Masses m = convert(2, x, AV_j, 1.2f, 3.0f, fbase, 0, Mstars);
  EXPECT_GT(m.Mini_tot, 0.0f);
  EXPECT_EQ(m.Mini_j[1], 1.0f);
  EXPECT_EQ(m.Mcor_tot, 0.0f);
  EXPECT_EQ(m.Mcor_j[1], 0.0f);
}

class MeanAgeAndZ : public ::testing::Test {
 protected:
  void SetUp() override { am = std::make_unique<core::AgeAndMet>(); }
  // Both arrays are filled from index 1, in the order of the light fractions x.
  void ages(std::initializer_list<float> t, std::initializer_list<float> Z) {
    int j = 1;
    for (float a : t) am->age_j(j++) = a;
    j = 1;
    for (float z : Z) am->Z_j(j++) = z;
  }
  std::unique_ptr<core::AgeAndMet> am;
  float mt = -1, st = -1, mz = -1, sz = -1;
};

TEST_F(MeanAgeAndZ, TwoAgesSpanFourDex) {
  // Log ages 6 and 10 with equal light give mean 8 and deviation 2; Z lies 0.008 either side of
  // 0.012.
  ages({1e6f, 1e10f}, {0.004f, 0.02f});
  const float x[2] = {0.5f, 0.5f};
  calc_mean_age_and_z(*am, 2, x, mt, st, mz, sz);
  EXPECT_NEAR(mt, 8.0, 1e-6);
  EXPECT_NEAR(st, 2.0, 1e-5);
  EXPECT_NEAR(mz, 0.012, 1e-8);
  EXPECT_NEAR(sz, 0.008, 1e-6);
}

TEST_F(MeanAgeAndZ, SingleComponentAndAgeZero) {
  ages({3.2e9f, 0.0f}, {0.019f, 0.0f});
  // The light need not sum to 1: 0.73 must be divided out again. The second component has no
  // light, and its zero age must not bring in log10(0), since 0 times minus infinity is NaN.
  const float one[2] = {0.73f, 0.0f};
  calc_mean_age_and_z(*am, 2, one, mt, st, mz, sz);
  EXPECT_NEAR(mt, std::log10(3.2e9), 1e-6);
  // A tolerance of 2e-3 on the deviation allows a variance residue of about 4e-6.
  EXPECT_NEAR(st, 0.0, 2e-3);  // sqrt of a rounding residue of t^2
  EXPECT_NEAR(mz, 0.019, 1e-8);
  EXPECT_NEAR(sz, 0.0, 1e-5);

  // A component of age 0 (the power law) has log age 0.
  const float pl[2] = {0.0f, 0.4f};
  calc_mean_age_and_z(*am, 2, pl, mt, st, mz, sz);
  EXPECT_EQ(mt, 0.0f);
  EXPECT_EQ(st, 0.0f);
}

TEST_F(MeanAgeAndZ, NoLightGivesZeros) {
  ages({1e8f, 1e9f}, {0.02f, 0.008f});
  // The weights sum to 0, so a plain weighted mean would be 0/0.
  const float x[2] = {0.0f, 0.0f};
  calc_mean_age_and_z(*am, 2, x, mt, st, mz, sz);
  EXPECT_EQ(mt, 0.0f);
  EXPECT_EQ(st, 0.0f);
  EXPECT_EQ(mz, 0.0f);
  EXPECT_EQ(sz, 0.0f);
}
