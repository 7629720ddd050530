#include "spectral/clip.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/input_fixtures.hpp"

using namespace korvandel;
using korvandel::testing::Captured;
using korvandel::testing::fresh_state;

namespace {

// n points with f_obs = 1 and weight 1; the model is 1 + residual(i) / w(i).
struct Clip {
  core::State& st = fresh_state();
  std::vector<float> f_syn, f_mask;
  std::string method;
  int NOl_eff = 0, Nl_eff = 0, Ntot = 0, bug = 0;
  std::string out;

  explicit Clip(int n)
      : f_syn(static_cast<std::size_t>(n), 1.0f), f_mask(static_cast<std::size_t>(n), 1.0f) {
    st.obs.Nl_obs = n;
    for (int i = 1; i <= n; ++i) {
      st.obs.f_obs(i) = 1;
      st.obs.wei_obs(i) = 1;
    }
  }
  float& w(int i) { return st.obs.wei_obs(i); }
  float& model(int i) { return f_syn[static_cast<std::size_t>(i - 1)]; }
  int weighted() const {
    int n = 0;
    for (int i = 1; i <= st.obs.Nl_obs; ++i) n += st.obs.wei_obs(i) > 0;
    return n;
  }
  void run(const std::string& m, float threshold) {
    method = m;
    NOl_eff = Nl_eff = weighted();
    Ntot = bug = 0;
    Captured c;
    spectral::Clip_Spectrum(st, method, f_syn.data(), threshold, f_mask.data(), NOl_eff, Nl_eff,
                            Ntot, bug, c.msg);
    out = c.text();
  }
};

}  // namespace

TEST(ClipSpectrum, NsigmaClipsResidualsStrictlyAboveTheThreshold) {
  Clip c(100);
  c.model(1) = 4.0f;       // residual exactly 3: kept
  c.model(2) = 4.0001f;    // clipped
  c.model(3) = -2.5f;      // |-3.5|: clipped
  c.model(4) = 50.0f;      // no weight: never clipped nor counted
  c.w(4) = 0;
  c.model(5) = 1.0f + 3.5f / 2.0f;  // weight 2: weighted residual 3.5, clipped
  c.w(5) = 2;
  c.run("NSIGMA", 3.0f);
  EXPECT_EQ(c.Ntot, 3);
  EXPECT_EQ(c.Nl_eff, 99 - 3);
  EXPECT_EQ(c.bug, 0);
  EXPECT_EQ(c.w(1), 1.0f);
  EXPECT_EQ(c.w(2), 0.0f);
  EXPECT_EQ(c.w(3), 0.0f);
  EXPECT_EQ(c.w(5), 0.0f);
  EXPECT_EQ(c.f_mask[1], -1.0f);
  EXPECT_EQ(c.f_mask[3], 1.0f);  // the unweighted point keeps its mask value
  EXPECT_EQ(c.out, "");
}

TEST(ClipSpectrum, ClippingDownTo49PointsIsUndone) {
  Clip c(60);
  for (int i = 1; i <= 11; ++i) c.model(i) = 10.0f;
  c.w(60) = 0.5f;
  c.run("NSIGMA", 3.0f);
  EXPECT_EQ(c.out, "[Clip_Spectrum] Too few points to model! clipping aborted    49\n");
  EXPECT_EQ(c.Ntot, 0);
  EXPECT_EQ(c.Nl_eff, 60);
  EXPECT_EQ(c.bug, 1);
  for (int i = 1; i <= 60; ++i) EXPECT_EQ(c.w(i), i == 60 ? 0.5f : 1.0f) << i;
  for (int i = 1; i <= 11; ++i) EXPECT_EQ(c.f_mask[static_cast<std::size_t>(i - 1)], -1.0f);
}

TEST(ClipSpectrum, WarnsAboveTwentyPercentInSinglePrecision) {
  // 0.2f * 100 is slightly above 20: 20 clipped points are not "more".
  for (int n_clip : {20, 21}) {
    Clip c(100);
    for (int i = 1; i <= n_clip; ++i) c.model(i) = 10.0f;
    c.run("NSIGMA", 3.0f);
    EXPECT_EQ(c.Ntot, n_clip);
    EXPECT_EQ(c.out, n_clip == 20 ? ""
                                  : "[Clip_Spectrum] WARNING ! > 20% of original data are being "
                                    "clipped-out...    21     100\n");
  }
}

TEST(ClipSpectrum, RelresAndAbsresJudgeFromZeroInUnitsOfTheScatter) {
  // 100 weighted points: residuals +-1 alternating, so the scatter about the
  // mean is ~1; points 1 and 2 add residuals of 2.5 (kept at 3 sigma) and 4
  // (clipped). Point 3 has weight 4: its weighted residual 4 x 1 = 4 is
  // clipped by RELRES, its unweighted residual 1 is kept by ABSRES.
  for (const char* method : {"RELRES", "ABSRES"}) {
    Clip c(100);
    for (int i = 1; i <= 100; ++i) c.model(i) = i % 2 ? 2.0f : 0.0f;
    c.model(1) = 3.5f;
    c.model(2) = 5.0f;
    c.model(3) = 2.0f;
    c.w(3) = 4.0f;
    c.run(method, 3.0f);
    const bool rel = std::string(method) == "RELRES";
    EXPECT_GT(c.w(1), 0.0f) << method;
    EXPECT_EQ(c.w(2), 0.0f) << method;
    EXPECT_EQ(c.w(3) > 0.0f, !rel) << method;
    EXPECT_EQ(c.Ntot, rel ? 2 : 1) << method;
  }
}

TEST(ClipSpectrum, RelresWithoutScatterClipsEveryNonZeroResidual) {
  Clip d(100);
  for (int i = 1; i <= 100; ++i) d.model(i) = 1.5f;  // all weighted residuals 0.5: sigma 0
  d.run("RELRES", 3.0f);
  EXPECT_EQ(d.out, "[Clip_Spectrum] Too few points to model! clipping aborted     0\n");
  EXPECT_EQ(d.bug, 1);
  for (int i = 1; i <= 100; ++i) EXPECT_EQ(d.w(i), 1.0f);
}

TEST(ClipSpectrum, FewerThanTwoWeightedPointsHaveNoScatter) {
  for (const char* method : {"RELRES", "ABSRES"}) {
    Clip c(80);
    for (int i = 2; i <= 80; ++i) c.w(i) = 0;
    c.model(1) = 100.0f;
    c.run(method, 3.0f);
    EXPECT_EQ(c.w(1), 1.0f) << method;  // nothing clipped
    EXPECT_EQ(c.f_mask[0], 1.0f);
    EXPECT_EQ(c.Ntot, 0);
    EXPECT_EQ(c.bug, 1);  // one point is too few to model in any case
    EXPECT_EQ(c.Nl_eff, 1);
  }
}

TEST(ClipSpectrum, UnknownMethodBecomesNoclip) {
  Clip c(100);
  c.model(1) = 100.0f;
  c.run("nsigma", 3.0f);
  EXPECT_EQ(c.out,
            "[Clip_Spectrum] Bad clip_method_option: nsigma\n"
            "[Clip_Spectrum] Assuming method = NOCLIP\n");
  EXPECT_EQ(c.method, "NOCLIP");
  EXPECT_EQ(c.w(1), 1.0f);
  EXPECT_EQ(c.Ntot, 0);

  Clip d(100);
  d.model(1) = 100.0f;
  d.run("NOCLIP", 3.0f);
  EXPECT_EQ(d.out, "");
  EXPECT_EQ(d.w(1), 1.0f);
}
