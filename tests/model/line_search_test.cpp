#include "model/line_search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <vector>

#include "model/gauss_smooth.hpp"

using namespace korvandel;
using model::golden;
using model::mnbrak;

namespace {

// Counts the evaluations of an objective and remembers their abscissae.
struct Counted {
  std::vector<float> at;
  float (*fn)(float);
  model::Objective objective() {
    return [this](float x) {
      at.push_back(x);
      return fn(x);
    };
  }
};

float parabola(float x) { return (x - 3.0f) * (x - 3.0f) + 1.0f; }

}  // namespace

TEST(Mnbrak, BracketsTheParabolaFromEitherOrderOfTheStartPoints) {
  // From (0, 1) the golden step gives cx = 2.618034 and the parabola through
  // the three points lands on the minimum x = 3 (Numerical Recipes sec. 10.1);
  // started as (1, 0) the points are swapped first and the same happens.
  for (const auto& [a, b] : {std::pair{0.0f, 1.0f}, std::pair{1.0f, 0.0f}}) {
    float ax = a, bx = b, cx, fa, fb, fc;
    EXPECT_TRUE(mnbrak(ax, bx, cx, fa, fb, fc, parabola));
    EXPECT_NEAR(ax, 2.618034f, 1e-6f);
    EXPECT_EQ(bx, 3.0f);
    EXPECT_NEAR(cx, 3.618034f, 1e-6f);
    EXPECT_EQ(fb, 1.0f);
    EXPECT_EQ(fa, parabola(ax));
    EXPECT_EQ(fc, parabola(cx));
  }
}

TEST(Mnbrak, SwapsSoThatTheFunctionDescendsFromAxToBx) {
  // Minimum at -3 to the left of both start points: the search must turn.
  float ax = 0.0f, bx = 1.0f, cx, fa, fb, fc;
  EXPECT_TRUE(mnbrak(ax, bx, cx, fa, fb, fc, [](float x) { return (x + 3.0f) * (x + 3.0f); }));
  EXPECT_LE(fb, fa);
  EXPECT_LT(fb, fc);
  EXPECT_LT(std::fmin(ax, cx), -3.0f);
  EXPECT_GT(std::fmax(ax, cx), -3.0f);
}

TEST(Mnbrak, GivesUpOnAFunctionThatNeverRisesAfter100Expansions) {
  // A flat function: every step is a plain golden expansion; the search
  // stops after 100 of them instead of expanding until overflow. The same
  // bound ends a slowly decreasing function.
  Counted flat{{}, [](float) { return 2.0f; }};
  float ax = 0.0f, bx = 1.0f, cx, fa, fb, fc;
  EXPECT_FALSE(mnbrak(ax, bx, cx, fa, fb, fc, flat.objective())) << "it says it gave up";
  EXPECT_EQ(flat.at.size(), 3u + 100u);
  EXPECT_TRUE(std::isfinite(ax) && std::isfinite(bx) && std::isfinite(cx));
  EXPECT_LT(ax, bx);
  EXPECT_LT(bx, cx);

  Counted falling{{}, [](float x) { return -std::atan(x); }};
  ax = 0.0f, bx = 1.0f;
  EXPECT_FALSE(mnbrak(ax, bx, cx, fa, fb, fc, falling.objective()));
  EXPECT_LE(falling.at.size(), 3u + 2u * 100u);
  EXPECT_GE(fb, fc) << "no minimum was bracketed";
}

TEST(Golden, ConvergesOnTheParabolaIn25Reductions) {
  float ax = 0.0f, bx = 1.0f, cx, fa, fb, fc;
  mnbrak(ax, bx, cx, fa, fb, fc, parabola);
  Counted f{{}, parabola};
  float xmin = 0, fmin = 0;
  EXPECT_TRUE(golden(ax, bx, cx, f.objective(), 1e-6f, xmin, fmin));
  EXPECT_EQ(f.at.size(), 2u + 25u);
  EXPECT_EQ(fmin, 1.0f);
  // Single precision cannot resolve the flat bottom more finely.
  EXPECT_NEAR(xmin, 3.0f, 1e-3f);
}

TEST(Golden, KeepsX2OnTies) {
  // On a flat objective f2 < f1 never holds: each step evaluates a new x1
  // and the old x1 becomes x2. The answer is x2, the next-to-last point.
  Counted flat{{}, [](float) { return 5.0f; }};
  float xmin = 0, fmin = 0;
  EXPECT_TRUE(golden(1.0f, 2.0f, 3.0f, flat.objective(), 1e-3f, xmin, fmin));
  EXPECT_EQ(fmin, 5.0f);
  ASSERT_GE(flat.at.size(), 3u);
  EXPECT_EQ(xmin, flat.at[flat.at.size() - 2]);
  EXPECT_NE(xmin, flat.at.back());
  EXPECT_LT(std::fabs(xmin - 1.0f), 2e-3f) << "the ties close in on x0";
}

TEST(Golden, EndsWhenTheBracketClosesInOnZero) {
  // Ties close in on x0 = 0, where the relative tolerance can never be met;
  // the search still ends, after at most 1000 steps, near 0.
  Counted flat{{}, [](float) { return 5.0f; }};
  float xmin = 1, fmin = 0;
  EXPECT_FALSE(golden(0.0f, 1.0f, 2.0f, flat.objective(), 1e-3f, xmin, fmin))
      << "it says the tolerance was not met";
  EXPECT_EQ(fmin, 5.0f);
  EXPECT_EQ(flat.at.size(), 2u + 1000u);
  EXPECT_LT(std::fabs(xmin), 1e-30f);
}

// ------------------------------------------------------------ objectives

namespace {

class SearchState : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { st_ = std::make_unique<core::State>(); }
  static void TearDownTestSuite() { st_.reset(); }
  static std::unique_ptr<core::State> st_;
  std::ostringstream out_;
  core::Writer msg_{out_};

  // A grid of n points with weights 1, a reddening term falling from 0.4 to
  // -0.4 across it, and f_ssp = 1 + 0.5 sin.
  core::State& small_grid(int n) {
    core::State& st = *st_;
    st.obs.Nl_obs = n;
    for (int i = 1; i <= n; ++i) {
      st.obs.l_obs(i) = 4000.0f + 10.0f * static_cast<float>(i - 1);
      st.obs.wei_obs(i) = 1.0f;
      st.red_factor(i) = 0.4f - 0.8f * static_cast<float>(i - 1) / static_cast<float>(n - 1);
      st.ssp_chi2_stuff.f_ssp(i) = 1.0f + 0.5f * std::sin(0.1f * static_cast<float>(i));
    }
    return st;
  }
};
std::unique_ptr<core::State> SearchState::st_;

}  // namespace

TEST_F(SearchState, SingleComponentChi2AtTheTrueScale) {
  core::State& st = small_grid(50);
  // f_obs equal to f_ssp on the weighted points; the others hold anything.
  for (int i = 1; i <= 50; ++i) st.obs.f_obs(i) = st.ssp_chi2_stuff.f_ssp(i);
  for (int i : {3, 17, 40}) {
    st.obs.wei_obs(i) = 0.0f;
    st.obs.f_obs(i) = 1e6f;
  }
  EXPECT_EQ(model::f_ssp_chi2_av(st, 0.0f), 0.0f);
  EXPECT_EQ(st.ssp_chi2_stuff.x_ssp, 1.0f);
}

TEST_F(SearchState, SingleComponentChi2WithNothingToScale) {
  core::State& st = small_grid(4);
  for (int i = 1; i <= 4; ++i) st.obs.f_obs(i) = static_cast<float>(i);
  // No weighted point: nothing to fit, chi2 0.
  for (int i = 1; i <= 4; ++i) st.obs.wei_obs(i) = 0.0f;
  st.ssp_chi2_stuff.x_ssp = 7.0f;
  EXPECT_EQ(model::f_ssp_chi2_av(st, 0.5f), 0.0f);
  EXPECT_EQ(st.ssp_chi2_stuff.x_ssp, 0.0f);
  // A component that vanishes on the weighted points: the model is zero and
  // chi2 the sum of (f_obs w)^2 = (1 * 1)^2 + (2 * 0.5)^2.
  st.obs.wei_obs(1) = 1.0f;
  st.obs.wei_obs(2) = 0.5f;
  st.ssp_chi2_stuff.f_ssp(1) = st.ssp_chi2_stuff.f_ssp(2) = 0.0f;
  EXPECT_EQ(model::f_ssp_chi2_av(st, 0.5f), 2.0f);
  EXPECT_EQ(st.ssp_chi2_stuff.x_ssp, 0.0f);
}

TEST_F(SearchState, SingleComponentSumsInSinglePrecisionTermByTerm) {
  // With red_factor 0 the power is exactly 1 and m = f_ssp. The terms are
  // (w^2 m) f_obs, w^2 m^2 and ((f_obs - x m) w)^2, each added in single
  // precision; these values make w^2 m^2 differ from (w^2 m) m in the last bit.
  core::State& st = small_grid(3);
  const float w[3] = {0.7f, 2.9f, 3.7f}, m[3] = {0.91f, 0.83f, 0.59f}, f[3] = {0.5f, 0.75f, 1.25f};
  float num = 0, den = 0;
  for (int i = 0; i < 3; ++i) {
    st.red_factor(i + 1) = 0.0f;
    st.obs.wei_obs(i + 1) = w[i];
    st.ssp_chi2_stuff.f_ssp(i + 1) = m[i];
    st.obs.f_obs(i + 1) = f[i];
    const float w2 = w[i] * w[i];
    num = num + w2 * m[i] * f[i];
    den = den + w2 * (m[i] * m[i]);
  }
  const float x = num / den;
  float chi2 = 0;
  for (int i = 0; i < 3; ++i) {
    const float r = (f[i] - x * m[i]) * w[i];
    chi2 = chi2 + r * r;
  }
  EXPECT_EQ(model::f_ssp_chi2_av(st, 0.3f), chi2);
  EXPECT_EQ(st.ssp_chi2_stuff.x_ssp, x);
}

TEST_F(SearchState, SingleComponentFitRecoversExtinctionAndScale) {
  // f_obs = 2 10^(0.3 r) f_ssp: the per-component fit (bracket from AV_low,
  // AV_upp, golden to 0.001) finds AV = 0.3 and the scale 2.
  core::State& st = small_grid(200);
  for (int i = 1; i <= 200; ++i)
    st.obs.f_obs(i) = static_cast<float>(2.0 * std::pow(10.0, 0.3 * st.red_factor(i)) *
                                         st.ssp_chi2_stuff.f_ssp(i));
  const model::Objective f = [&](float av) { return model::f_ssp_chi2_av(st, av); };
  float ax = 0.0f, bx = 1.0f, cx, fa, fb, fc, AV;
  mnbrak(ax, bx, cx, fa, fb, fc, f);
  float chi2 = 0;
  golden(ax, bx, cx, f, 0.001f, AV, chi2);
  model::f_ssp_chi2_av(st, AV);
  EXPECT_NEAR(AV, 0.3f, 2e-3f);
  EXPECT_NEAR(st.ssp_chi2_stuff.x_ssp, 2.0f, 2e-3f);
}

TEST_F(SearchState, KinematicObjectivesAgreeAtTheHeldValuesAndFindTheKinematics) {
  // An unsmoothed model with absorption lines on an even 1 A grid; the
  // observed spectrum is that model smoothed at v0 = 40, vd = 120 km/s.
  core::State& st = *st_;
  const int n = 1201;
  st.n_gauss = 121;
  core::GoldenSearchAux& gs = st.goldensearch_aux;
  gs.Nl_gs = n;
  for (int i = 1; i <= n; ++i) {
    const float l = 4400.0f + static_cast<float>(i - 1);
    gs.l_gs(i) = l;
    float f = 1.0f;
    for (float lc : {4500.0f, 4700.0f, 4861.0f, 5100.0f, 5400.0f})
      f -= 0.5f * std::exp(-0.5f * (l - lc) * (l - lc) / 4.0f);
    gs.f_gs(i) = f;
    st.obs.l_obs(i) = l;
    st.obs.wei_obs(i) = 10.0f;
  }
  st.obs.Nl_obs = n;
  model::GaussSmooth(n, gs.l_gs.data(), gs.f_gs.data(), 40.0f, 120.0f, st.n_gauss, n,
                     st.obs.l_obs.data(), st.obs.f_obs.data(), st.scratch.gauss, msg_);

  gs.v0_gs = 10.0f;
  gs.vd_gs = 200.0f;
  const double ref = model::fun_vd_chi2(st, 200.0f, msg_);
  EXPECT_GT(ref, 0.0);
  EXPECT_EQ(model::fun_v0_chi2(st, 10.0f, msg_), ref);

  gs.v0_gs = 40.0f;
  gs.vd_gs = 120.0f;
  EXPECT_EQ(model::fun_vd_chi2(st, 120.0f, msg_), 0.0);

  // The fit loop's searches: vd from (0, 500), v0 from (-300, 300), golden
  // to 1e-6, each value stored as a single-precision real.
  const model::Objective fvd = [&](float vd) {
    return static_cast<float>(model::fun_vd_chi2(st, vd, msg_));
  };
  const model::Objective fv0 = [&](float v0) {
    return static_cast<float>(model::fun_v0_chi2(st, v0, msg_));
  };
  float ax = 0.0f, bx = 500.0f, cx, fa, fb, fc, vd, v0;
  mnbrak(ax, bx, cx, fa, fb, fc, fvd);
  float chi2 = 0;
  golden(ax, bx, cx, fvd, 1e-6f, vd, chi2);
  EXPECT_NEAR(std::fabs(vd), 120.0f, 0.5f);
  ax = -300.0f, bx = 300.0f;
  mnbrak(ax, bx, cx, fa, fb, fc, fv0);
  golden(ax, bx, cx, fv0, 1e-6f, v0, chi2);
  EXPECT_NEAR(v0, 40.0f, 0.5f);
  EXPECT_EQ(out_.str(), "");
}
