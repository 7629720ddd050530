#include "optimizer/gelman_rubin.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

using korvandel::optimizer::Calc_GR_R;
using korvandel::core::Array2;
using korvandel::core::Writer;

namespace {

struct Chains {
  Array2<float> ave{303, 1000}, var{303, 1000};
};

struct Verdict {
  std::vector<float> R;
  float R_ave;
  int soft, hard;
  std::string messages;
};

Verdict run(int n, int m, int N_par_GR, const Chains& ch, float thr) {
  Verdict v{std::vector<float>(static_cast<std::size_t>(N_par_GR)), 0, -1, -1, ""};
  std::ostringstream out;
  Writer msg(out);
  Calc_GR_R(n, m, N_par_GR, ch.ave, ch.var, thr, v.R.data(), v.R_ave, v.soft, v.hard, msg);
  v.messages = out.str();
  return v;
}

}  // namespace

TEST(CalcGRR, AgreesWithTheGelmanRubinFormula) {
  // V/W with V = (n-1)/n W + B/n, B = n/(m-1) sum_c (mean_c - mean)^2 and W
  // the mean within-chain variance (Gelman & Rubin 1992), evaluated here in
  // double on arbitrary chain statistics.
  const int n = 250, m = 7, P = 4;
  Chains ch;
  for (int j = 1; j <= P; ++j)
    for (int c = 1; c <= m; ++c) {
      ch.ave(j, c) = 0.1f * j + 0.013f * static_cast<float>((c * 37 + j * 11) % 17);
      ch.var(j, c) = 0.002f * j * (1.0f + 0.1f * static_cast<float>(c % 5));
    }
  const Verdict v = run(n, m, P, ch, 1.2f);
  double sum = 0;
  for (int j = 1; j <= P; ++j) {
    double mean = 0, W = 0, Bp = 0;
    for (int c = 1; c <= m; ++c) mean += ch.ave(j, c) / double(m);
    for (int c = 1; c <= m; ++c) Bp += (ch.ave(j, c) - mean) * (ch.ave(j, c) - mean);
    for (int c = 1; c <= m; ++c) W += ch.var(j, c) / double(m);
    const double R = ((n - 1.0) / n * W + (n / (m - 1.0)) * Bp / n) / W;
    EXPECT_NEAR(v.R[j - 1], R, 1e-6 * R) << j;
    sum += v.R[j - 1];
  }
  EXPECT_NEAR(v.R_ave, sum / P, 1e-6 * sum);
  EXPECT_EQ(v.messages, "");
}

TEST(CalcGRR, Verdicts) {
  struct Case {
    const char* what;
    float ave1[3], ave2[3];  // two chains, three parameters, unit variances
    float thr;
    float R[3];
    int soft, hard;
  };
  // Two chains with means +-a and variance 1 over n = 2 steps:
  // R = 1/2 + 2 a^2.
  const Case cases[] = {
      {"identical means: R = (n-1)/n", {0, 0, 0}, {0, 0, 0}, 1.0f, {0.5f, 0.5f, 0.5f}, 1, 1},
      {"a ratio equal to the threshold passes", {0.5f, 0, 0}, {-0.5f, 0, 0}, 1.0f, {1.0f, 0.5f, 0.5f}, 1, 1},
      {"mean below, one ratio above", {1.0f, 0, 0}, {-1.0f, 0, 0}, 1.2f, {2.5f, 0.5f, 0.5f}, 1, 0},
      {"mean above", {1.0f, 1.0f, 0}, {-1.0f, -1.0f, 0}, 1.2f, {2.5f, 2.5f, 0.5f}, 0, 0},
  };
  for (const Case& c : cases) {
    Chains ch;
    for (int j = 1; j <= 3; ++j) {
      ch.ave(j, 1) = c.ave1[j - 1];
      ch.ave(j, 2) = c.ave2[j - 1];
      ch.var(j, 1) = ch.var(j, 2) = 1.0f;
    }
    const Verdict v = run(2, 2, 3, ch, c.thr);
    EXPECT_EQ(v.R, std::vector<float>(c.R, c.R + 3)) << c.what;
    EXPECT_EQ(v.soft, c.soft) << c.what;
    EXPECT_EQ(v.hard, c.hard) << c.what;
  }
}

TEST(CalcGRR, FrozenParameterGetsAHugeRatio) {
  Chains ch;
  for (int j = 1; j <= 5; ++j)
    for (int c = 1; c <= 3; ++c) {
      ch.ave(j, c) = 0.5f;
      ch.var(j, c) = j == 4 ? 0.0f : 0.01f;
    }
  const Verdict v = run(100, 3, 5, ch, 1.2f);
  EXPECT_EQ(v.R[3], 10059.0f);  // 5 * 10 * 1.2 + 9999
  EXPECT_EQ(v.R[0], 0.99f);
  EXPECT_EQ(v.hard, 0);
  EXPECT_EQ(v.soft, 0);  // the mean is pulled far above the threshold
}

TEST(CalcGRR, SingleChainHasNoBetweenChainTerm) {
  // With one chain the between-chain variance is undefined (m - 1 = 0); the
  // ratio is its within-chain part alone, (n-1)/n.
  Chains ch;
  ch.ave(1, 1) = 3.0f;
  ch.var(1, 1) = 0.25f;
  ch.ave(2, 1) = -1.0f;
  ch.var(2, 1) = 2.0f;
  const Verdict v = run(4, 1, 2, ch, 1.0f);
  EXPECT_EQ(v.R, (std::vector<float>{0.75f, 0.75f}));
  EXPECT_EQ(v.R_ave, 0.75f);
  EXPECT_EQ(v.soft, 1);
  EXPECT_EQ(v.hard, 1);
}

TEST(CalcGRR, NonPositiveRatioIsReportedAndUsed) {
  // One step per chain and equal means: (n-1)/n = 0 and no spread, so R = 0.
  Chains ch;
  for (int c = 1; c <= 2; ++c) {
    ch.ave(1, c) = 1.0f;
    ch.var(1, c) = 1.0f;
    ch.ave(2, c) = 1.0f;
    ch.var(2, c) = 1.0f;
  }
  ch.ave(2, 1) = 2.0f;  // parameter 2 has a spread: R = B' = 0.5
  const Verdict v = run(1, 2, 2, ch, 1.0f);
  EXPECT_EQ(v.R[0], 0.0f);
  EXPECT_EQ(v.R[1], 0.5f);
  EXPECT_EQ(v.messages, "[Calc_GR_R] R_j <= 0! This should NOT happen!  1    0.000E+00\n");
}
