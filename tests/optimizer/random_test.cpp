#include "optimizer/random.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

using korvandel::optimizer::Random;
using korvandel::optimizer::polar_fac;

namespace {

constexpr float kRNMX = 0x1.fffffcp-1f;  // 1 - 2^-23, bit pattern 3F7F FFFE

std::vector<float> uniform_draws(int seed, int n) {
  Random rng;
  int idum = seed;
  std::vector<float> v;
  for (int i = 0; i < n; ++i) v.push_back(rng.ran2(idum));
  return v;
}

// a x mod m in 64-bit arithmetic: the plain form of the recurrence that
// ran2 evaluates in Schrage's form.
std::int64_t lcg(std::int64_t x, std::int64_t a, std::int64_t m) { return a * x % m; }

}  // namespace

TEST(Ran2, NonPositiveSeedsZeroMinusOneAndIntMinAreAlike) {
  const auto ref = uniform_draws(-1, 50);
  EXPECT_EQ(uniform_draws(0, 50), ref);
  // -INT_MIN does not exist in 32 bits; it wraps to INT_MIN, and max(., 1) is 1.
  EXPECT_EQ(uniform_draws(INT_MIN, 50), ref);
  EXPECT_NE(uniform_draws(-2, 50), ref);
}

TEST(Ran2, FirstDrawAfterSeedingMatchesPlainRecomputation) {
  // Seeding from idum = -1: the first generator starts at 1 and is stepped 40
  // times; steps 9 .. 40 fill iv(32) .. iv(1). The first call steps both
  // generators once and takes the table entry 1 + iv(1) / 67108862.
  const std::int64_t IM1 = 2147483563, IA1 = 40014, IM2 = 2147483399, IA2 = 40692;
  std::int64_t x = 1, iv[33] = {};
  for (int s = 1; s <= 40; ++s) {
    x = lcg(x, IA1, IM1);
    if (41 - s <= 32) iv[41 - s] = x;
  }
  const std::int64_t x41 = lcg(x, IA1, IM1);
  const std::int64_t y1 = lcg(1, IA2, IM2);
  std::int64_t iy = iv[1 + iv[1] / 67108862] - y1;
  if (iy < 1) iy += IM1 - 1;
  // AM = (2^23 + 1) 2^-54 exactly; the product is exact in a long double
  // (64-bit significand) and rounded once to single.
  const long double exact = std::ldexp(static_cast<long double>((1LL << 23) + 1), -54) *
                            static_cast<long double>(iy);
  const auto expected = static_cast<float>(exact);

  Random rng;
  int idum = -1;
  const float r = rng.ran2(idum);
  EXPECT_EQ(idum, x41);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r), std::bit_cast<std::uint32_t>(expected));
}

TEST(Ran2, StaysInsideTheOpenIntervalCappedAtRNMX) {
  Random rng;
  int idum = -7;
  float lo = 1.0f, hi = 0.0f;
  for (int i = 0; i < 2000000; ++i) {
    const float r = rng.ran2(idum);
    lo = std::fmin(lo, r);
    hi = std::fmax(hi, r);
  }
  EXPECT_GT(lo, 0.0f);
  EXPECT_LE(hi, kRNMX);
  EXPECT_GT(hi, 0.999f);  // the bound is meaningful: the draws do reach near 1
  EXPECT_EQ(std::bit_cast<std::uint32_t>(kRNMX), 0x3F7FFFFEu);
}

TEST(Ran2, PinnedFirstDrawsForTwoSeeds) {
  // If you change the seed, every value below must change. Reference values
  // from an independent implementation (Python: exact integer recurrences,
  // exact rational products rounded to single at the specified points).
  const std::vector<float> seed_minus_1 = {
      0x1.243ae6p-2f, 0x1.037056p-2f, 0x1.7ed8dep-4f,  // 0.28538093 0.25335822 0.093468539
      0x1.378ceap-1f, 0x1.ce8d1cp-1f, 0x1.9125fap-3f,  // 0.60849696 0.90342033 0.19587322
  };
  const std::vector<float> seed_minus_31415 = {
      0x1.3184a8p-3f, 0x1.743476p-3f, 0x1.e2d1cep-4f,  // 0.1491788  0.18174069 0.11787587
      0x1.1065b8p-6f, 0x1.1a8bcep-2f, 0x1.7c5ddap-4f,  // 0.016625814 0.27592394 0.092862941
  };
  EXPECT_EQ(uniform_draws(-1, 6), seed_minus_1);
  EXPECT_EQ(uniform_draws(-31415, 6), seed_minus_31415);
}

TEST(Gasdev, PinnedFirstDeviatesForTwoSeeds) {
  // If you change the seed, every value below must change. Reference values
  // from an independent implementation (Python: exact integer recurrences,
  // exact rational products rounded to single at the specified points).
  // The first deviate of seed -1 also pins how rsq is rounded: v2*v2 added
  // unrounded to the rounded v1*v1; rounding both squares first would give
  // -0x1.f77d48p-1.
  const std::vector<float> seed_minus_1 = {-0x1.f77d46p-1f, -0x1.b61e6cp-1f, 0x1.b6b9b6p-3f, -0x1.9af824p-1f};
  const std::vector<float> seed_minus_31415 = {-0x1.400b6cp-2f, -0x1.60ca08p-2f, -0x1.e54c08p-2f, -0x1.0b17ccp-2f};
  for (const auto& [seed, ref] : {std::pair{-1, seed_minus_1}, std::pair{-31415, seed_minus_31415}}) {
    Random rng;
    int idum = seed;
    std::vector<float> v;
    for (int i = 0; i < 4; ++i) v.push_back(rng.gasdev(idum));
    EXPECT_EQ(v, ref) << "seed " << seed;
  }
}

TEST(Gasdev, PolarFactorRoundsOnlyTheLogarithmAndTheResult) {
  // fac = sqrt(-2 L / rsq) with L = ln(rsq) rounded to single: the quotient
  // and the root in double, one rounding to fac. Reference values: the exact
  // root of -2 L / rsq (60-digit decimal arithmetic from the single-precision
  // L and rsq) rounded to the nearest single. Each case is one where rounding
  // the quotient to single as well gives a different last bit (in brackets).
  const std::pair<float, float> cases[] = {
      {0x1.66ea02p-1f, 0x1.01b99ap+0f},  // 0.70100409: 1.0067383 (1.0067384)
      {0x1.14acf6p-3f, 0x1.5c672cp+2f},  // 0.135095522: 5.44379711 (5.44379759)
      {0x1.b187c2p-1f, 0x1.40f368p-1f},  // 0.846738875: 0.626857042 (0.626857102)
      {0x1.dfe672p-6f, 0x1.f0d706p+3f},  // 0.0292907823: 15.526248 (15.5262489)
      {0x1.cd1eaap-1f, 0x1.edaea6p-2f},  // 0.900624573: 0.482111543 (0.482111573)
      {0x1.152928p-1f, 0x1.817d1cp+0f},  // 0.541329622: 1.50581527 (1.50581515)
      {0x1.6be9f8p-1f, 0x1.f5d492p-1f},  // 0.710769415: 0.980137408 (0.980137467)
  };
  for (const auto& [rsq, fac] : cases) EXPECT_EQ(polar_fac(rsq), fac) << rsq;
}

TEST(Gasdev, PairOfDeviatesFromOneAcceptedPairOfUniforms) {
  // Replay the uniform stream: pairs (v1, v2) = (2 r1 - 1, 2 r2 - 1) are
  // drawn until 0 < v1^2 + v2^2 < 1; the two deviates are v2 f and v1 f with
  // f = sqrt(-2 ln rsq / rsq) (Box-Muller, polar form), computed here in
  // double. The second gasdev call draws no uniform.
  for (int seed : {-1, -2, -3, -99, -31415}) {
    Random replay;
    int idr = seed;
    double v1, v2, rsq;
    do {
      v1 = 2.0 * replay.ran2(idr) - 1.0;
      v2 = 2.0 * replay.ran2(idr) - 1.0;
      rsq = v1 * v1 + v2 * v2;
    } while (rsq >= 1.0 || rsq == 0.0);
    const double fac = std::sqrt(-2.0 * std::log(rsq) / rsq);

    Random rng;
    int idum = seed;
    const float g1 = rng.gasdev(idum);
    const float g2 = rng.gasdev(idum);
    // Single-precision arithmetic against the double formula: a few units
    // in the last place of a single.
    EXPECT_NEAR(g1, v2 * fac, 1e-6 * (1 + std::fabs(v2 * fac))) << seed;
    EXPECT_NEAR(g2, v1 * fac, 1e-6 * (1 + std::fabs(v1 * fac))) << seed;
    EXPECT_EQ(rng.ran2(idum), replay.ran2(idr)) << "uniforms consumed, seed " << seed;
  }
}

TEST(Gasdev, SavedDeviateSurvivesReseeding) {
  Random a;
  int ida = -1;
  a.gasdev(ida);  // draws a pair, keeps its second deviate

  Random b;
  int idb = -1;
  b.gasdev(idb);
  const float saved = b.gasdev(idb);

  ida = -5;  // request a re-seed: the pending deviate is still returned first
  EXPECT_EQ(a.gasdev(ida), saved);
  EXPECT_EQ(ida, -5) << "returning the saved deviate draws no uniform";

  Random c;
  int idc = -5;
  EXPECT_EQ(a.gasdev(ida), c.gasdev(idc)) << "then the re-seeded stream starts";
}
