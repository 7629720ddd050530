#include "run/setup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "optimizer/parvec.hpp"

using namespace korvandel;

namespace {

// One State serves the whole suite, so SetUp() has to restore whatever an earlier test changed.
// SetUp() only prepares the inputs; the lowercase set_up() runs the code under test, and changes
// to the configuration belong between the two.
class Setup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { st_ = std::make_unique<core::State>(); }
  static void TearDownTestSuite() { st_.reset(); }

  // A typical configuration: 20 components with YAV in use, 10 chains.
  void SetUp() override {
    core::State& st = *st_;
    // Tests expect zeros in the columns after N_chains, and a 300-chain test shares this state, so
    // old chains must be wiped here.
    st.run.chains.chainpar.fill(0.0f);
    core::Config& c = st.run.cfg;
    c = core::Config{};
    c.AV_low = -1.0f, c.AV_upp = 4.0f, c.YAV_low = 0.0f, c.YAV_upp = 2.0f;
    c.fn_low = 0.5f, c.fn_upp = 2.0f;
    c.N_chains = 10, c.x_pop_max = 0.5f;
    c.i_HelpPopVectorMove2Average = 1, c.prob_HelpPopVectorMove2Average = 0.3f;
    c.i_HelpAVYAVMove2Average = 2, c.prob_HelpAVYAVMove2Average = 0.7f;
    c.prob_PickWorstR = 0.1f, c.eff_target = 0.25f, c.GR_method = 1;
    c.fN_sim = 3.5f, c.fNmax_steps = 10.2f;
    st.base.N_base = 20;
    st.yav_stuff.N_YAV_components = 4;
    st.run.idum = -11;
  }

  void set_up() {
    optimizer::Random rng;
    core::Writer msg(out_);
    run::setup_parameters(*st_, rng, N_sim_, Nmax_steps_, msg);
  }

  static std::unique_ptr<core::State> st_;
  std::ostringstream out_;
  int N_sim_ = 0, Nmax_steps_ = 0;
};
std::unique_ptr<core::State> Setup::st_;

}  // namespace

TEST_F(Setup, LayoutBoxAndEngineSettings) {
  set_up();
  const core::State& st = *st_;
  EXPECT_EQ(st.run.N_par, 23);
  for (int j = 1; j <= 20; ++j) {
    EXPECT_EQ(st.parlimits.parlimits_low(j), 0.0f);
    EXPECT_EQ(st.parlimits.parlimits_upp(j), 2.0f) << "a light fraction may reach fn_upp";
  }
  EXPECT_EQ(st.parlimits.parlimits_low(21), -1.0f);
  EXPECT_EQ(st.parlimits.parlimits_upp(21), 4.0f);
  EXPECT_EQ(st.parlimits.parlimits_low(22), 0.0f);
  EXPECT_EQ(st.parlimits.parlimits_upp(22), 2.0f);
  EXPECT_EQ(st.parlimits.parlimits_low(23), 0.5f);
  EXPECT_EQ(st.parlimits.parlimits_upp(23), 2.0f);

  for (int k = 1; k <= 23; ++k) {
    const bool ext = k == 21 || k == 22;
    EXPECT_EQ(st.scubi.i_HelpParMove2Average(k), ext ? 2 : 1) << k;
    EXPECT_EQ(st.scubi.prob_HelpParMove2Average(k), ext ? 0.7f : 0.3f) << k;
  }
  // One fewer than the 23 parameters; with YAV off it falls to 21.
  EXPECT_EQ(st.scubi.N_par_GR, 22);
  // The configured 0.1 lies below the floor of 5 / 22, about 0.227, so the floor replaces it.
  EXPECT_EQ(st.scubi.prob_PickWorstR, 5.0f / 22.0f);
  EXPECT_EQ(N_sim_, 80);         // 23 * 3.5 = 80.5
  EXPECT_EQ(Nmax_steps_, 234);   // 23 * 10.2 = 234.6
  EXPECT_EQ(out_.str(), "");
}

TEST_F(Setup, ConfiguredProbabilityAboveTheFloorStays) {
  st_->run.cfg.prob_PickWorstR = 0.5f;
  set_up();
  EXPECT_EQ(st_->scubi.prob_PickWorstR, 0.5f);
}

// Small bases: the chance never reaches 1 (fn, never the worst-converged
// parameter, would stop moving); from six tested parameters on the rule
// stands as it is.
TEST_F(Setup, ChanceOfTheWorstParameterStaysBelowOne) {
  struct Case {
    int N_base, N_YAV;
    float configured, chance;
  };
  const Case cases[] = {
      {1, 0, 0.1f, 5.0f / 6.0f},   // N_par_GR 2: the rule gives 2.5
      {3, 2, 0.1f, 5.0f / 6.0f},   // 5 with YAV: exactly 1
      {4, 0, 0.1f, 5.0f / 6.0f},   // 5
      {5, 0, 0.1f, 5.0f / 6.0f},   // 6: the rule's own value, the cap
      {6, 0, 0.1f, 5.0f / 7.0f},   // 7
      {1, 0, 1.0f, 5.0f / 6.0f},   // configured as certain
      {20, 4, 0.9f, 5.0f / 6.0f},  // configured above the cap
  };
  for (const Case& k : cases) {
    st_->base.N_base = k.N_base;
    st_->yav_stuff.N_YAV_components = k.N_YAV;
    st_->run.cfg.prob_PickWorstR = k.configured;
    set_up();
    EXPECT_EQ(st_->scubi.prob_PickWorstR, k.chance) << k.N_base << " components, " << k.N_YAV;
  }
}

TEST_F(Setup, StartingChainsFollowTheDrawOrder) {
  set_up();
  const core::State& st = *st_;
  // Chain 1: equal fractions, AV = YAV = 0, fn = 1.
  for (int j = 1; j <= 20; ++j) EXPECT_EQ(st.run.chains.chainpar(j, 1), 1.0f / 20.0f);
  EXPECT_EQ(st.run.chains.chainpar(21, 1), 0.0f);
  EXPECT_EQ(st.run.chains.chainpar(22, 1), 0.0f);
  EXPECT_EQ(st.run.chains.chainpar(23, 1), 1.0f);

  // Later chains, replayed from the seed: fn, the population vector, AV, YAV.
  optimizer::Random rng;
  // Must equal the seed set in SetUp(), since the replay below follows the same random sequence.
  int idum = -11;
  std::ostringstream out;
  core::Writer msg(out);
  float pop[20];
  for (int c = 2; c <= 10; ++c) {
    // The comparisons are exact, so the draws keep the form lo + u * (hi - lo) even where lo is 0;
    // a simplified expression could round differently. Here [0.9, 1.1] is the part of that
    // interval inside the box [0.5, 2.0].
    const float fn = 0.9f + rng.ran2(idum) * (1.1f - 0.9f);
    optimizer::Generate_PopVector(rng, idum, 20, 0.5f, pop, msg);
    const float AV = 0.0f + rng.ran2(idum) * (1.0f - 0.0f);
    const float YAV = 0.0f + rng.ran2(idum) * (1.0f - 0.0f);
    // pop counts from 0 and chainpar from 1. Scaling by fn makes the fractions of a chain sum to
    // fn instead of 1.
    for (int j = 1; j <= 20; ++j) EXPECT_EQ(st.run.chains.chainpar(j, c), pop[j - 1] * fn) << c;
    EXPECT_EQ(st.run.chains.chainpar(21, c), AV) << c;
    EXPECT_EQ(st.run.chains.chainpar(22, c), YAV) << c;
    EXPECT_EQ(st.run.chains.chainpar(23, c), fn) << c;
  }
  EXPECT_EQ(st.run.idum, idum) << "the random state carries on into the fits";
  EXPECT_EQ(st.run.chains.chainpar(23, 11), 0.0f) << "no chain beyond N_chains";
}

TEST_F(Setup, StartingIntervalsAreNarrowerThanTheBox) {
  struct Case {
    float fn_low, fn_upp, AV_low, AV_upp;
    float fn_lo, fn_hi, AV_lo, AV_hi;  // expected ranges of the starting values
  };
  // The first box is wider than the starting intervals, so fn stays in [0.9, 1.1] and AV in [0,
  // 1]; the second lies inside them, so the box itself sets the range.
  for (const Case c : {Case{0.5f, 2.0f, -1.0f, 3.0f, 0.9f, 1.1f, 0.0f, 1.0f},
                       Case{0.95f, 1.05f, 0.2f, 0.6f, 0.95f, 1.05f, 0.2f, 0.6f}}) {
    // Undoes the previous case, whose limits and 300 chains are still in the shared state.
    SetUp();
    core::Config& cfg = st_->run.cfg;
    cfg.fn_low = c.fn_low, cfg.fn_upp = c.fn_upp, cfg.AV_low = c.AV_low, cfg.AV_upp = c.AV_upp;
    cfg.N_chains = 300;
    set_up();
    const core::State& st = *st_;
    float fn_min = 9, fn_max = -9, av_min = 9, av_max = -9;
    // Chain 1 is left out because it starts at fixed values, not drawn ones.
    for (int ch = 2; ch <= 300; ++ch) {
      const float fn = st.run.chains.chainpar(23, ch), AV = st.run.chains.chainpar(21, ch);
      fn_min = std::min(fn_min, fn), fn_max = std::max(fn_max, fn);
      av_min = std::min(av_min, AV), av_max = std::max(av_max, AV);
      double sum = 0;
      for (int j = 1; j <= 20; ++j) sum += st.run.chains.chainpar(j, ch);
      EXPECT_NEAR(sum, fn, 1e-5) << "fractions sum to fn, chain " << ch;
    }
    EXPECT_GE(fn_min, c.fn_lo);
    EXPECT_LE(fn_max, c.fn_hi);
    EXPECT_GE(av_min, c.AV_lo);
    EXPECT_LE(av_max, c.AV_hi);
    // 299 uniform draws cover most of each interval.
    EXPECT_GT(fn_max - fn_min, 0.9f * (c.fn_hi - c.fn_lo));
    EXPECT_GT(av_max - av_min, 0.9f * (c.AV_hi - c.AV_lo));
    // Only the starting values are narrowed; the box keeps the full configured limit.
    EXPECT_EQ(st.parlimits.parlimits_upp(1), c.fn_upp);
  }
}

TEST_F(Setup, YavOffIsBoxedToZeroUntestedAndDrawsAllTheSame) {
  set_up();
  // Copies the ten chains, stored as consecutive columns of 303 values, because the second setup
  // overwrites them.
  std::vector<float> with_yav(st_->run.chains.chainpar.col(1),
                              st_->run.chains.chainpar.col(1) + 303 * 10);
  const int idum_with = st_->run.idum;

  SetUp();
  st_->yav_stuff.N_YAV_components = 0;
  set_up();
  const core::State& st = *st_;
  EXPECT_EQ(st.parlimits.parlimits_low(22), 0.0f);
  EXPECT_EQ(st.parlimits.parlimits_upp(22), 0.0f);
  EXPECT_EQ(st.scubi.N_par_GR, 21);
  EXPECT_EQ(st.scubi.prob_PickWorstR, 5.0f / 21.0f);
  EXPECT_EQ(st.scubi.i_HelpParMove2Average(22), 0);
  EXPECT_EQ(st.scubi.prob_HelpParMove2Average(22), 0.0f);
  EXPECT_EQ(st.scubi.i_HelpParMove2Average(21), 2);
  EXPECT_EQ(st.run.idum, idum_with) << "the YAV draw is made all the same";
  for (int c = 1; c <= 10; ++c)
    for (int k = 1; k <= 23; ++k) {
      const float v = st.run.chains.chainpar(k, c);
      // Parameter k of chain c sits at (c - 1) * 303 + k - 1 in the copy, so AV of chain 2 is
      // element 323. Apart from YAV every value must match exactly, which fails if the YAV draw is
      // skipped.
      EXPECT_EQ(v, k == 22 ? 0.0f : with_yav[static_cast<std::size_t>((c - 1) * 303 + k - 1)])
          << "k " << k << " chain " << c;
    }
}

TEST_F(Setup, SingleChainDrawsNothing) {
  st_->run.cfg.N_chains = 1;
  set_up();
  EXPECT_EQ(st_->run.idum, -11) << "the first random number is left to the fits";
  EXPECT_EQ(st_->run.chains.chainpar(1, 1), 0.05f);
  EXPECT_EQ(st_->run.chains.chainpar(23, 1), 1.0f);
  EXPECT_EQ(st_->run.chains.chainpar(1, 2), 0.0f);
}

TEST_F(Setup, FirstChainStartsAtItsFixedPointEvenOutsideTheBox) {
  st_->run.cfg.AV_low = 0.5f;
  st_->run.cfg.fn_low = 1.2f;
  set_up();
  const core::State& st = *st_;
  EXPECT_EQ(st.run.chains.chainpar(21, 1), 0.0f);
  EXPECT_EQ(st.run.chains.chainpar(23, 1), 1.0f);
  EXPECT_EQ(st.parlimits.parlimits_low(21), 0.5f);
  EXPECT_EQ(st.parlimits.parlimits_low(23), 1.2f);
  // The drawn fn come from lo + u (hi - lo) with lo = max(fn_low, 0.9) = 1.2
  // and hi = min(fn_upp, 1.1) = 1.1: every draw lies in [1.1, 1.2].
  for (int c = 2; c <= 10; ++c) {
    // The AV interval becomes [max(0.5, 0), min(4, 1)] = [0.5, 1], so drawn chains respect the
    // raised limit that chain 1 ignores.
    EXPECT_GE(st.run.chains.chainpar(21, c), 0.5f);
    EXPECT_LE(st.run.chains.chainpar(23, c), 1.2f);
    EXPECT_GE(st.run.chains.chainpar(23, c), 1.1f);
  }
}
