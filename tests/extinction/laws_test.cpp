#include "extinction/laws.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "core/stop.hpp"

using namespace korvandel;
using extinction::calzetti_redlaw;
using extinction::cardelli_redlaw;
using extinction::gordontab4_redlaw;
using extinction::hyperz_red_spec;
using extinction::hyperz_redlaw;

namespace {

// A(l)/A(V) of the named law, as Calc_red_term would select it.
float law_value(const std::string& name, float l, core::Writer& msg) {
  if (name == "CCM") return cardelli_redlaw(l, 3.1f);
  if (name == "CAL") return calzetti_redlaw(l);
  if (name.rfind("HZ", 0) == 0) return hyperz_redlaw(l, name[2] - '0', msg);
  return gordontab4_redlaw(l, name, msg);
}

// The wavelength nearest to 10000/x for which 10000/l gives x exactly in
// single precision, so that a range boundary in x is hit on the dot.
float lambda_at_x(float x) {
  float l = 10000.0f / x;
  for (int n = 0; n < 64 && 10000.0f / l != x; ++n) l = std::nextafter(l, 10000.0f / l > x ? 1e9f : 0.0f);
  return l;
}

}  // namespace

// Reference values of A(l)/A(V), to 4 decimals (CCM with R_V = 3.1), worked
// out by hand from the published formulas and tables.
TEST(ExtinctionLaws, ReferenceTableToFourDecimals) {
  const char* names[10] = {"CCM", "CAL", "HZ1", "HZ2", "HZ3", "HZ4", "HZ5", "GD1", "GD2", "GD3"};
  struct Row {
    float l;
    double q[10];
  };
  const Row rows[] = {
      {1500.f, {2.6639, 2.5516, 2.9125, 2.5932, 2.8093, 4.5802, 2.5516, 4.8133, 3.3172, 2.8015}},
      {2175.f, {3.1851, 2.0935, 2.8795, 3.1314, 2.9296, 3.0352, 2.0935, 3.1376, 2.9062, 2.9456}},
      {5500.f, {0.9988, 0.9995, 1.0074, 1.0074, 1.0074, 0.9785, 0.9995, 1.0001, 1.0001, 1.0001}},
      {10000.f, {0.4040, 0.4636, 0.3800, 0.3800, 0.3800, 0.5149, 0.4636, 0.3315, 0.3916, 0.3552}},
  };
  std::ostringstream out;
  core::Writer msg(out);
  for (const Row& r : rows) {
    for (int k = 0; k < 10; ++k) {
      EXPECT_NEAR(law_value(names[k], r.l, msg), r.q[k], 5e-5) << names[k] << " at " << r.l;
    }
  }
  EXPECT_EQ(out.str(), "");
}

TEST(ExtinctionLaws, CardelliRangesAndBoundaries) {
  // y = 0 of the optical polynomial: a = 1, b = 0 for any R_V.
  const float l182 = lambda_at_x(1.82f);
  ASSERT_EQ(10000.0f / l182, 1.82f);
  for (float R_V : {2.1f, 3.1f, 5.0f}) EXPECT_EQ(cardelli_redlaw(l182, R_V), 1.0f) << R_V;

  // x = 8 belongs to the far-ultraviolet range, where y = 0 leaves only the
  // constant terms (the ultraviolet formula differs in the last bits).
  EXPECT_EQ(cardelli_redlaw(1250.f, 3.1f), -1.073f + 13.670f / 3.1f);

  // x = 10 and x = 0.3 are inside; beyond them the law is 0.
  const float l10 = 1000.f;
  const float l03 = lambda_at_x(0.3f);
  ASSERT_EQ(10000.0f / l03, 0.3f);
  EXPECT_GT(cardelli_redlaw(l10, 3.1f), 5.0f);
  EXPECT_GT(cardelli_redlaw(l03, 3.1f), 0.05f);
  EXPECT_EQ(cardelli_redlaw(std::nextafter(l10, 0.0f), 3.1f), 0.0f);
  EXPECT_EQ(cardelli_redlaw(std::nextafter(l03, 1e9f), 3.1f), 0.0f);

  // The published law is continuous across the 3.3 and 1.1 joins to 1e-3.
  for (float x : {3.3f, 1.1f}) {
    const float l = lambda_at_x(x);
    EXPECT_NEAR(cardelli_redlaw(std::nextafter(l, 0.0f), 3.1f),
                cardelli_redlaw(std::nextafter(l, 1e9f), 3.1f), 2e-3)
        << x;
  }
}

TEST(ExtinctionLaws, CalzettiAndItsExtendedTwin) {
  std::ostringstream out;
  core::Writer msg(out);
  // At 6300 A both take the cubic (HZ5 because 0.0001f is below 1e-4); the
  // straight line would give about 0.8646.
  EXPECT_NEAR(calzetti_redlaw(6300.f), 0.8584, 5e-5);
  EXPECT_NEAR(hyperz_redlaw(6300.f, 5, msg), calzetti_redlaw(6300.f), 1e-6);
  // CAL stops at its ends, HZ5 extrapolates along its lines.
  EXPECT_EQ(calzetti_redlaw(1199.9f), 0.0f);
  EXPECT_EQ(calzetti_redlaw(22000.1f), 0.0f);
  EXPECT_GT(calzetti_redlaw(22000.f), 0.0f);
  EXPECT_NEAR(hyperz_redlaw(1100.f, 5, msg), 13.258138f / 4.05f, 2e-6);
  EXPECT_NEAR(hyperz_redlaw(25000.f, 5, msg), (0.37495875 - 0.000057399273 * 3100.0) / 4.05, 2e-6);
}

TEST(ExtinctionLaws, HyperzTablesAndFloor) {
  std::ostringstream out;
  core::Writer msg(out);
  // Values read off the tables (up to the round trip through a reddened flux).
  struct Case {
    int law;
    float l;
    double q;
  };
  const Case cases[] = {
      {1, 5530.f, 1.0},    // a table row
      {1, 60000.f, 0.055}, // the tail from (20000, 0.11) to (100000, 0)
      {1, 800.f, 5.109091},// low extrapolation: 4.2 + 0.5 * 200/110
      {2, 4400.f, 1.32},   // a row of the table that HZ2 shares
      {3, 3500.f, 1.627813},  // HZ3 table row 10 is (3330, 1.682): 1.682 - 0.102 * 170/320
      {4, 5291.f, 1.0},    // E = 0
      {4, 22000.f, 1.0 - 2.47 / 2.72},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(hyperz_redlaw(c.l, c.law, msg), c.q, 2e-6)
        << "HZ" << c.law << " at " << c.l;
  }
  EXPECT_LT(hyperz_redlaw(6000.f, 4, msg), 1.0f);

  // Where the extrapolation goes below zero the law is 0, never negative
  // (and +0, not -0).
  for (int law = 1; law <= 5; ++law) {
    for (float l = 100.f; l < 400000.f; l *= 1.07f) {
      const float q = hyperz_redlaw(l, law, msg);
      ASSERT_TRUE(q >= 0.0f && !std::signbit(q)) << "HZ" << law << " at " << l << ": " << q;
    }
  }
  EXPECT_EQ(hyperz_redlaw(150000.f, 1, msg), 0.0f);
  EXPECT_EQ(out.str(), "");
}

TEST(ExtinctionLaws, HyperzRedSpecModes) {
  std::ostringstream out;
  core::Writer msg(out);
  const float l[3] = {1500.f, 5530.f, 150000.f};
  const float F[3] = {2.0f, 3.0f, 4.0f};
  float red[3], dered[3];
  hyperz_red_spec(l, F, 0.5f, red, 1, 3, 1, msg);
  hyperz_red_spec(l, F, 0.5f, dered, 2, 3, 1, msg);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(red[i] * dered[i], F[i] * F[i], 1e-5 * F[i] * F[i]) << i;
  }
  EXPECT_NEAR(red[1], 3.0 * std::pow(10.0, -0.2), 1e-6);  // AV = 0.5 at A/AV = 1
  EXPECT_EQ(red[2], 4.0f);                                 // A = 0 beyond 100000 A

  // Another mode writes nothing; another law says so and writes nothing.
  float keep[3] = {-1.f, -1.f, -1.f};
  hyperz_red_spec(l, F, 0.5f, keep, 3, 3, 1, msg);
  EXPECT_EQ(out.str(), "");
  hyperz_red_spec(l, F, 0.5f, keep, 1, 3, 6, msg);
  EXPECT_EQ(out.str(), " No reddening law is given.....\n");
  for (float k : keep) EXPECT_EQ(k, -1.f);
}

TEST(ExtinctionLaws, GordonTablesEndsAndBadName) {
  std::ostringstream out;
  core::Writer msg(out);
  const float l1818 = 10000.0f / 1.818f;  // 5500.55 A
  for (const char* name : {"GD1", "GD2", "GD3"}) {
    EXPECT_NEAR(gordontab4_redlaw(l1818, name, msg), 1.0, 1e-6) << name;
    EXPECT_EQ(gordontab4_redlaw(1190.f, name, msg), 0.0f) << name;
    EXPECT_EQ(gordontab4_redlaw(22000.f, name, msg), 0.0f) << name;
    EXPECT_GT(gordontab4_redlaw(1195.f, name, msg), 3.0f) << name;
    EXPECT_GT(gordontab4_redlaw(21970.f, name, msg), 0.0f) << name;
  }
  EXPECT_EQ(out.str(), "");
  EXPECT_THROW(gordontab4_redlaw(5000.f, "GD4", msg), core::Stop);
  EXPECT_EQ(out.str(), "OOPS! Bad red_law_option = GD4\n");
}
