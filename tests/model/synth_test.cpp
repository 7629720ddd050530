#include "model/synth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include "core/stop.hpp"
#include "extinction/red_term.hpp"
#include "model/gauss_smooth.hpp"

using namespace korvandel;

namespace {

constexpr int kNl = 80;   // grid points
constexpr int kNb = 5;    // components
constexpr int kNorm = 31; // the grid point at l_norm (1-based)

// One state for the suite (the records are large): a grid of kNl points of
// 3 A from 4000 A, five components equal to 1 at l_norm, a CCM reddening
// term normalised there, and an observed spectrum with weights.
class Synth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    st_ = std::make_unique<core::State>();
    core::State& st = *st_;
    st.obs.Nl_obs = kNl;
    st.base.N_base = kNb;
    for (int i = 1; i <= kNl; ++i) {
      st.obs.l_obs(i) = 4000.f + 3.f * (i - 1);
      st.obs.f_obs(i) = 1.0f + 0.1f * std::cos(0.2f * i);
      st.obs.wei_obs(i) = 10.0f + 0.1f * i;
      for (int j = 1; j <= kNb; ++j) {
        st.base.f_base(j, i) =
            i == kNorm ? 1.0f : 1.0f + 0.05f * j * std::sin(0.13f * i + j) + 0.003f * (i - kNorm);
      }
    }
    std::ostringstream out;
    core::Writer msg(out);
    float q_norm;
    extinction::Calc_red_term("CCM", st.obs.l_obs(kNorm), 3.1f, kNl, st.obs.l_obs.data(),
                              st.red_factor.data(), q_norm, st.scratch.l_fromfile,
                              st.scratch.q_fromfile, msg);
    for (int j = 1; j <= kNb; ++j) st.yav_stuff.iYAV_flag(j) = j % 2;  // 1, 0, 1, 0, 1
  }
  static void TearDownTestSuite() { st_.reset(); }
  void SetUp() override {
    st().fxk_fits = 0;
    st().n_gauss = 21;
  }
  static core::State& st() { return *st_; }

  // The model written straight from its definition, one power per term.
  static std::vector<float> plain_model(const float* x, const float* AV_j) {
    std::vector<float> f(kNl);
    for (int i = 1; i <= kNl; ++i) {
      float sum = 0.0f;
      for (int j = 1; j <= kNb; ++j) {
        const float xf = std::fabs(x[j - 1]) * st().base.f_base(j, i);
        const float p = static_cast<float>(
            std::pow(10.0, double(AV_j[j - 1]) * double(st().red_factor(i))));
        sum = sum + xf * p;
      }
      f[i - 1] = sum;
    }
    return f;
  }
  static double plain_chi2(const std::vector<float>& f) {
    double c = 0;
    for (int i = 1; i <= kNl; ++i) {
      const double r = double(st().obs.wei_obs(i)) * (double(f[i - 1]) - st().obs.f_obs(i));
      c += r * r;
    }
    return c;
  }
  std::vector<float> fsyn(const float* x, const float* AV_j) {
    std::vector<float> f(kNl, -1.f);
    model::calc_fsyn(st(), x, AV_j, f.data());
    return f;
  }

  static std::unique_ptr<core::State> st_;
  std::ostringstream text;
  core::Writer msg{text};
  const float x[kNb] = {0.3f, 0.15f, 0.25f, 0.1f, 0.2f};
  const float AV_j[kNb] = {0.6f, 0.25f, 0.6f, 0.25f, 0.6f};  // AV = 0.25, YAV = 0.35 on 1, 3, 5
};
std::unique_ptr<core::State> Synth::st_;

}  // namespace

TEST_F(Synth, ModelIsTheSumOfReddenedComponents) {
  // Mixed extinctions: the same bits as one power per term.
  EXPECT_EQ(fsyn(x, AV_j), plain_model(x, AV_j));
  // AV_j = 0: the plain sum of |x_j| f_base(j, i).
  const float zero[kNb] = {0, 0, 0, 0, 0};
  const std::vector<float> f0 = fsyn(x, zero);
  for (int i = 1; i <= kNl; ++i) {
    float sum = 0.0f;
    for (int j = 1; j <= kNb; ++j) sum = sum + x[j - 1] * st().base.f_base(j, i);
    EXPECT_EQ(f0[i - 1], sum) << i;
  }
  // At l_norm the model does not depend on the extinctions: sum |x_j|.
  const std::vector<float> f = fsyn(x, AV_j);
  EXPECT_EQ(f[kNorm - 1], f0[kNorm - 1]);
  EXPECT_NEAR(f[kNorm - 1], 1.0, 1e-6);
  // Extinction dims the blue side of l_norm and brightens the red side.
  EXPECT_LT(f[0], f0[0]);
  EXPECT_GT(f[kNl - 1], f0[kNl - 1]);
}

TEST_F(Synth, NegativeFractionCountsAsPositive) {
  const float pos[kNb] = {0.5f, 0.5f, 0, 0, 0};
  const float neg[kNb] = {0.5f, -0.5f, 0, 0, 0};
  EXPECT_EQ(fsyn(pos, AV_j), fsyn(neg, AV_j));
  EXPECT_EQ(model::slowf_chi2(st(), pos, AV_j), model::slowf_chi2(st(), neg, AV_j));
}

TEST_F(Synth, Chi2IsThePlainWeightedSum) {
  const double c = model::slowf_chi2(st(), x, AV_j);
  EXPECT_NEAR(c, plain_chi2(plain_model(x, AV_j)), 1e-12 * c);
  EXPECT_GT(c, 1.0);

  // fpar_slowchi2 unpacks (x, AV, YAV, fn), ignores fn and rounds to single.
  float par[kNb + 3];
  for (int j = 0; j < kNb; ++j) par[j] = x[j];
  par[kNb] = 0.25f;
  par[kNb + 1] = 0.35f;
  for (float fn : {1.0f, 0.3f, -5.0f}) {
    par[kNb + 2] = fn;
    float expect_AV_j[kNb];
    extinction::update_av_array(st().yav_stuff, kNb, 0.25f, 0.35f, expect_AV_j);
    EXPECT_EQ(model::fpar_slowchi2(st(), kNb + 3, par),
              static_cast<float>(model::slowf_chi2(st(), x, expect_AV_j)))
        << fn;
  }
}

TEST_F(Synth, ZeroWeightsContributeNothing) {
  core::State& s = st();
  const std::vector<float> w(s.obs.wei_obs.data(), s.obs.wei_obs.data() + kNl);
  const float f7 = s.obs.f_obs(7);
  // A point of weight 0 with a non-finite flux leaves the chi2 alone.
  const double before = model::slowf_chi2(s, x, AV_j);
  const std::vector<float> f = fsyn(x, AV_j);
  const double r7 = double(w[6]) * (double(f[6]) - f7);
  s.obs.wei_obs(7) = 0.0f;
  s.obs.f_obs(7) = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NEAR(model::slowf_chi2(s, x, AV_j), before - r7 * r7, 1e-12 * before);
  // All weights 0: every chi2 is 0.
  for (int i = 1; i <= kNl; ++i) s.obs.wei_obs(i) = 0.0f;
  EXPECT_EQ(model::slowf_chi2(s, x, AV_j), 0.0);
  EXPECT_EQ(model::fk_chi2(s, x, AV_j, 100.f, 200.f, msg), 0.0);
  std::vector<float> par(x, x + kNb);
  par.insert(par.end(), {0.1f, 0.2f, 1.0f});
  EXPECT_EQ(model::fpar_slowchi2(s, kNb + 3, par.data()), 0.0f);
  for (int i = 1; i <= kNl; ++i) s.obs.wei_obs(i) = w[i - 1];
  s.obs.f_obs(7) = f7;
}

TEST_F(Synth, KinematicModelIsTheSmoothedSum) {
  std::vector<float> fk(kNl), fs(kNl), expect(kNl);
  model::calc_fsyn(st(), x, AV_j, fs.data());
  core::GaussKernel kernel;
  model::GaussSmooth(kNl, st().obs.l_obs.data(), fs.data(), 120.f, 180.f, 21, kNl,
                     st().obs.l_obs.data(), expect.data(), kernel, msg);
  model::kcalc_fsyn(st(), kNl, x, AV_j, 120.f, 180.f, fk.data(), msg);
  EXPECT_EQ(fk, expect);
  EXPECT_NE(fk, fs);
  EXPECT_NEAR(model::fk_chi2(st(), x, AV_j, 120.f, 180.f, msg), plain_chi2(expect),
              1e-12 * plain_chi2(expect));

  st().n_gauss = 4;  // the kernel control is checked on the way
  EXPECT_THROW(model::kcalc_fsyn(st(), kNl, x, AV_j, 120.f, 180.f, fk.data(), msg), core::Stop);
  EXPECT_EQ(text.str(), " [GaussSmooth] nu too small!  4\n");
}

// With fixed kinematics the base already carries them: no smoothing at all.
TEST_F(Synth, FixedKinematicsSkipTheSmoothing) {
  st().fxk_fits = 1;
  st().n_gauss = 0;  // never looked at
  std::vector<float> fk(kNl);
  model::kcalc_fsyn(st(), kNl, x, AV_j, 350.f, 90.f, fk.data(), msg);
  EXPECT_EQ(fk, fsyn(x, AV_j));
  EXPECT_EQ(model::fk_chi2(st(), x, AV_j, -200.f, 400.f, msg), model::slowf_chi2(st(), x, AV_j));
  EXPECT_EQ(text.str(), "");
}
