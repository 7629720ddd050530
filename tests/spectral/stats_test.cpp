#include "spectral/stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "input/input_fixtures.hpp"

using namespace korvandel;
using korvandel::testing::Captured;
using korvandel::testing::fresh_state;

namespace {

const float kL[] = {4000, 4500, 5000};
const float kF[] = {2, 3, 7};

}  // namespace

TEST(CalcFnorm, InterpolatesInTheFirstBracketingPair) {
  Captured c;
  float f = -1;
  // At a grid wavelength l(k), k > 1, the pair (k-1, k) gives f(k) exactly.
  spectral::calc_Fnorm(3, kL, kF, 4500.0f, f, c.msg);
  EXPECT_EQ(f, 3.0f);
  spectral::calc_Fnorm(3, kL, kF, 5000.0f, f, c.msg);
  EXPECT_EQ(f, 7.0f);
  spectral::calc_Fnorm(3, kL, kF, 4000.0f, f, c.msg);
  EXPECT_EQ(f, 2.0f);
  spectral::calc_Fnorm(3, kL, kF, 4750.0f, f, c.msg);
  EXPECT_EQ(f, 5.0f);  // halfway between 3 and 7
  EXPECT_EQ(c.text(), "");
}

TEST(CalcFnorm, StopsWhenLnormIsOutsideTheSpectrum) {
  for (float l_norm : {5000.01f, 3999.0f}) {
    Captured c;
    float f = -1;
    EXPECT_THROW(spectral::calc_Fnorm(3, kL, kF, l_norm, f, c.msg), core::Stop);
    const std::string shown = l_norm > 4500 ? " 5000.0" : " 3999.0";
    EXPECT_EQ(c.text(), "[calc_Fnorm] Spectrum does NOT contain l_norm = " + shown +
                            " l goes from  4000.0 ->  5000.0\n");
  }
  Captured c;
  float f = -1;
  EXPECT_THROW(spectral::calc_Fnorm(1, kL, kF, 4000.0f, f, c.msg), core::Stop);  // N < 2
}

TEST(StatsF, MeanDeviationAndMedianOverTheClosedWindow) {
  core::State& st = fresh_state();
  struct Case {
    std::vector<float> f;
    float ave, sig, med;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, 2.5f, static_cast<float>(std::sqrt(5.0 / 3.0)), 2.5f},
      {{1, 5, 3}, 3.0f, 2.0f, 3.0f},
      {{7}, 0, 0, 0},  // one point: all zero
  };
  for (const Case& k : cases) {
    // The window [11, 11 + n - 1] holds exactly the case's values; the points
    // outside it (at 10 and beyond) must not count.
    std::vector<float> l, f;
    l.push_back(10);
    f.push_back(100);
    for (std::size_t i = 0; i < k.f.size(); ++i) {
      l.push_back(11.0f + static_cast<float>(i));
      f.push_back(k.f[i]);
    }
    l.push_back(l.back() + 1);
    f.push_back(-100);
    const std::vector<float> f_before = f;
    float ave = -1, sig = -1, med = -1;
    spectral::stats_f(static_cast<int>(l.size()), l.data(), f.data(), 11.0f,
                      10.0f + static_cast<float>(k.f.size()), ave, sig, med, st.scratch.stats);
    EXPECT_FLOAT_EQ(ave, k.ave);
    EXPECT_FLOAT_EQ(sig, k.sig);
    EXPECT_EQ(med, k.med);
    EXPECT_EQ(f, f_before);  // the caller's array is not sorted
  }
}

TEST(Stats4sn, TakesOnlyPositiveWeightsInsideTheWindow) {
  core::State& st = fresh_state();
  const float l[] = {1, 2, 3, 4, 5, 6};
  const float f[] = {50, 1, 99, 3, -7, 50};
  const float w[] = {1, 1, 0, 2, -1, 1};
  float ave = -1, sig = -1;
  spectral::stats4sn(6, l, f, w, 2.0f, 5.0f, ave, sig, st.scratch.stats);
  EXPECT_FLOAT_EQ(ave, 2.0f);  // 1 and 3
  EXPECT_FLOAT_EQ(sig, std::sqrt(2.0f));
  // A window of one wavelength selects one point: too few, zeros.
  spectral::stats4sn(6, l, f, w, 4.0f, 4.0f, ave, sig, st.scratch.stats);
  EXPECT_EQ(ave, 0.0f);
  EXPECT_EQ(sig, 0.0f);
}

TEST(Avevar, TextbookSample) {
  const float d[] = {2, 4, 4, 4, 5, 5, 7, 9};
  float ave = 0, var = 0;
  spectral::avevar(d, 8, ave, var);
  EXPECT_EQ(ave, 5.0f);
  EXPECT_FLOAT_EQ(var, 32.0f / 7.0f);
  // A constant sample has no scatter, and no rounding makes it negative.
  const float c[] = {0.1f, 0.1f, 0.1f};
  spectral::avevar(c, 3, ave, var);
  EXPECT_EQ(var, 0.0f);
}

TEST(SortAndMedian, HeapsortAgreesWithTheLibrarySort) {
  std::mt19937 gen(12345);
  std::uniform_int_distribution<int> len(2, 40), small(-3, 3);
  for (int trial = 0; trial < 300; ++trial) {
    const int n = len(gen);
    std::vector<float> a(static_cast<std::size_t>(n));
    for (float& x : a) x = static_cast<float>(small(gen)) * 0.5f;  // many ties
    std::vector<float> expected = a;
    std::sort(expected.begin(), expected.end());
    std::vector<float> b = a;
    spectral::sort(n, b.data());
    ASSERT_EQ(b, expected) << "trial " << trial;
    float med = 0;
    spectral::mdian1(a.data(), n, med);
    const std::size_t m = static_cast<std::size_t>(n / 2);
    const float want = n % 2 ? expected[m] : 0.5f * (expected[m - 1] + expected[m]);
    ASSERT_EQ(med, want);
    ASSERT_EQ(a, expected);  // mdian1 leaves x sorted
  }
}

TEST(SumOfX, SumsAbsoluteValues) {
  const float x[] = {0.2f, -0.3f, 0.5f};
  EXPECT_EQ(spectral::sum_of_x(x, 3), 1.0f);
  EXPECT_EQ(spectral::sum_of_x(x, 0), 0.0f);
}

TEST(FAdev, MeanRelativeDeviationOfWeightedPointsInPercent) {
  core::State& st = fresh_state();
  core::Obs& obs = st.obs;
  obs.Nl_obs = 5;
  const float f_obs[] = {1, 2, 4, 0, 5};
  const float wei[] = {1, 1, 1, 1, 0};
  for (int i = 1; i <= 5; ++i) {
    obs.f_obs(i) = f_obs[i - 1];
    obs.wei_obs(i) = wei[i - 1];
  }
  // Deviations 10 %, 50 %, 25 %; the weighted point with f_obs = 0 has no
  // relative deviation and is left out; the unweighted one does not count.
  const float f_syn[] = {1.1f, 1.0f, 5.0f, 3.0f, 100.0f};
  const float adev = spectral::f_adev(obs, f_syn);
  EXPECT_NEAR(adev, (10.0 + 50.0 + 25.0) / 3.0, 1e-4);
  EXPECT_TRUE(std::isfinite(adev));

  // No weighted point with a flux: 0, not a division by zero.
  for (int i = 1; i <= 5; ++i) obs.wei_obs(i) = i == 4 ? 1.0f : 0.0f;
  EXPECT_EQ(spectral::f_adev(obs, f_syn), 0.0f);
  obs.Nl_obs = 0;
  EXPECT_EQ(spectral::f_adev(obs, f_syn), 0.0f);
}
