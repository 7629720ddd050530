/*
 * Runs Fit_Scubidu on small synthetic problems and checks the fitted values, the final chain
 * arrays and the report text. Each test builds a State, seeds its chains, adjusts a schedule and
 * settings, and hands them to the fit, mostly through a Captured that holds the text sink, the
 * generator and the start kinematics. For exact checks, place_chains puts the chains at chosen
 * vectors and frozen_schedule makes the steps vanish, so that later changes come from the series
 * test, the grid search or the restart rule. The order matters: place_chains and changes to limits
 * or term counts must follow the building and seeding and precede the fit.
 */
#include "optimizer/fit_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model/fast_chi2.hpp"
#include "optimizer/chains_fixture.hpp"
#include "optimizer/fit_fixture.hpp"
#include "optimizer/random.hpp"
#include "spectral/mass.hpp"
#include "spectral/stats.hpp"

namespace korvandel {
namespace {

using fit_fixture::lines_of;
using fit_fixture::starts_with;
using fit_fixture::bits;
using fit_fixture::contains;


// ------------------------------------------------------------ recovery

struct Recovered {
  optimizer::FitOutcome out;
  std::vector<float> x;
  // v0 and vd are inputs as well as results: the fit starts from 0 and 100 and overwrites them
  // through the references it is given.
  float AV = 0, YAV = 0, v0 = 0, vd = 100;
  // Has no initial value; fit_line_mock sets it from the chains before returning.
  float GE_min;
  std::string text;
};

// A short but full schedule on the noiseless line mock (x = 0.2, 0.5, 0.3,
// AV = 0.4, v0 = 50, vd = 150), starting from v0 = 0, vd = 100.
Recovered fit_line_mock(int idum_seed) {
  auto st = std::make_unique<core::State>();
  fit_fixture::LinesProblem mock;
  fit_fixture::build_lines_problem(*st, mock);
  const int N_chains = 6;
  chains_fixture::seed_chains(*st, N_chains);
  optimizer::Schedule schedule = fit_fixture::test_schedule();
  schedule.N_loops = 4;
  // Four loops in geometric steps from 1000 to 1 give T = 1000, 100, 10 and 1.
  schedule.Temp_ini = 1000.0f;
  schedule.Temp_fin = 1.0f;
  schedule.N_sim = 100;
  schedule.Nmax_steps = 3000;
  optimizer::FitSettings settings = fit_fixture::test_settings(*st);
  settings.N_chains = N_chains;
  // Verbosity 1 makes the fit write its loop lines, which gives the repeat test a text to compare.
  settings.i_verbose_fits = 1;
  // The generator and its seed are created anew in each call, so two calls with the same seed draw
  // the same numbers.
  optimizer::Random rng;
  int idum = idum_seed;
  std::ostringstream out;
  core::Writer msg(out);
  Recovered r;
  r.out = optimizer::Fit_Scubidu(*st, rng, idum, schedule, settings, st->run.chains,
                                 {st->run.x.data(), r.AV, r.YAV, r.v0, r.vd}, msg);
  // The three fractions are copied out because the State, and run.x with it, ends with this
  // function.
  r.x.assign(st->run.x.data(), st->run.x.data() + 3);
  r.GE_min = st->run.chains.GE_min;
  r.text = out.str();

  // On return the base holds the unsmoothed spectra again.
  for (int j = 1; j <= 3; ++j) {
    for (int i = 1; i <= mock.Nl; ++i) {
      EXPECT_EQ(bits(st->base.f_base(j, i)), bits(st->obase.of_base(j, i))) << j << " " << i;
    }
  }
  return r;
}

// Checks accuracy against the known mix first, then repeatability. The tolerances allow for a
// short stochastic fit; the second half allows no difference at all.
TEST(FitScubidu, RecoversANoiselessMockAndRepeatsBitForBit) {
  const Recovered a = fit_line_mock(-17);
  EXPECT_NEAR(a.AV, 0.4f, 0.02f);
  EXPECT_NEAR(a.v0, 50.0f, 2.0f);
  EXPECT_NEAR(a.vd, 150.0f, 2.0f);
  EXPECT_NEAR(a.x[0], 0.2f, 0.02f);
  EXPECT_NEAR(a.x[1], 0.5f, 0.02f);
  EXPECT_NEAR(a.x[2], 0.3f, 0.02f);
  // Steps are counted over all chains together, so the total is a multiple of the six chains.
  EXPECT_EQ(a.out.Nglobal_steps % 6, 0);
  EXPECT_GT(a.out.eff_ave, 0.0f);
  EXPECT_LE(a.out.eff_ave, 1.0f);

  // The second run builds its own State and generator. Anything that outlived the first call and
  // influenced the fit, such as a static variable, would show up as a difference in bits or text.
  const Recovered b = fit_line_mock(-17);
  for (int j = 0; j < 3; ++j) EXPECT_EQ(bits(a.x[j]), bits(b.x[j]));
  EXPECT_EQ(bits(a.AV), bits(b.AV));
  EXPECT_EQ(bits(a.v0), bits(b.v0));
  EXPECT_EQ(bits(a.vd), bits(b.vd));
  EXPECT_EQ(bits(a.GE_min), bits(b.GE_min));
  EXPECT_EQ(a.out.Nglobal_steps, b.out.Nglobal_steps);
  EXPECT_EQ(a.text, b.text);
}

// ------------------------------------------------------------ helpers

std::unique_ptr<core::State> mix_state(int N_base, int N_chains, float AV_true = 0.3f,
                                      std::vector<int> yav_flags = {}) {
  auto st = std::make_unique<core::State>();
  chains_fixture::MixProblem mock;
  mock.N_base = N_base;
  mock.AV_true = AV_true;
  mock.yav_flags = std::move(yav_flags);
  // Only the four-component case gets this mix, the one offset_mix is centred on; other sizes keep
  // the mix that MixProblem brings.
  if (N_base == 4) mock.x_true = {0.1f, 0.2f, 0.3f, 0.4f};
  fit_fixture::build_mix_problem(*st, mock);
  chains_fixture::seed_chains(*st, N_chains);
  return st;
}

// Steps of about 1e-30 of every range: each proposal is a null move, so the
// chains stay where they were put and every step is accepted. One loop at
// T = 1, two engine cycles of 10 steps, the kinematics held (from vd = 0).
optimizer::Schedule frozen_schedule() {
  optimizer::Schedule s = fit_fixture::test_schedule();
  s.N_loops = 1;
  // A range of 2 divided by 1e30 gives a step of 2e-30. Floats near 0.1 are about 7e-9 apart, so
  // adding such a step returns the same number.
  s.fini_eps = s.ffin_eps = 1.0e30f;
  s.Temp_ini = s.Temp_fin = 1.0f;
  s.N_sim = 10;
  s.Nmax_steps = 10;
  // No restart by default, since a restart would move a chain. The restart test sets its own rule
  // on top of this.
  s.i_Worst2Best = 0;
  return s;
}

optimizer::FitSettings frozen_settings(const core::State& st, int N_chains) {
  optimizer::FitSettings f = fit_fixture::test_settings(st);
  f.N_chains = N_chains;
  // Holding the kinematics does not stop the first smoothing of the base to the start values, so
  // the tests that use these settings also start from vd = 0, mostly by setting cap.vd.
  f.IsKinFixed = 1;
  return f;
}

// Chain c at light fractions x_c (fn their sum) and extinction AV; the given
// best vector is chain 1.
void place_chains(core::State& st, const std::vector<std::vector<float>>& x, float AV) {
  // Call this after mix_state, and with one vector of at least N values for each chain of the fit.
  // Only parameters are written; the energies stored with the chains are left as they were.
  // Nothing is checked against the limits, so a test can place a chain anywhere.
  const int N = st.base.N_base;
  for (std::size_t c = 1; c <= x.size(); ++c) {
    float fn = 0;
    for (int j = 1; j <= N; ++j) {
      // The chain arrays count from 1 and the vectors from 0, hence the shift in both indices.
      st.run.chains.chainpar(j, static_cast<int>(c)) = x[c - 1][static_cast<std::size_t>(j - 1)];
      fn += x[c - 1][static_cast<std::size_t>(j - 1)];
    }
    st.run.chains.chainpar(N + 1, static_cast<int>(c)) = AV;
    st.run.chains.chainpar(N + 2, static_cast<int>(c)) = 0.0f;
    // The last parameter is the sum of the fractions just stored, so that the column is consistent
    // in itself.
    st.run.chains.chainpar(N + 3, static_cast<int>(c)) = fn;
  }
  for (int j = 1; j <= N + 3; ++j) {
    // The best and the mean vector must start from one of the placed chains, or values left by the
    // seeding would compete with them.
    st.run.chains.Gpar_min(j) = st.run.chains.chainpar(j, 1);
    st.run.chains.Gpar_ave(j) = st.run.chains.chainpar(j, 1);
  }
}

// x_true = (0.1, 0.2, 0.3, 0.4) moved by k d along (1, -1, 1, -1): the sum stays 1.
std::vector<float> offset_mix(float k, float d = 0.02f) {
  // For k = 2 and d = 0.02 this gives (0.14, 0.16, 0.34, 0.36). Opposite values of k mirror each
  // other about the true mix, so their mean is the truth.
  return {0.1f + k * d, 0.2f - k * d, 0.3f + k * d, 0.4f - k * d};
}

// Compares column c of a 1-based array with a plain 0-based vector. The comparison is by bits, so
// 0 and -0 count as different, and a copied vector is told from one that is merely close.
bool column_equals(const core::Array2<float>& a, int c, const float* v, int n) {
  for (int j = 1; j <= n; ++j) {
    if (bits(a(j, c)) != bits(v[j - 1])) return false;
  }
  return true;
}

int count_starting(const std::vector<std::string>& lines, const std::string& p) {
  int n = 0;
  for (const auto& l : lines) n += starts_with(l, p) ? 1 : 0;
  return n;
}

// The sink, the generator and the model of a test fit; the kinematics start
// at v0, vd.
struct Captured {
  std::ostringstream out;
  // Initialised from `out`, so it must stay declared after it: members are constructed in the
  // order of declaration.
  core::Writer msg{out};
  optimizer::Random rng;
  int idum = -5;
  // AV and YAV start at -9, a value no test expects back, so a result the fit failed to write
  // stands out. v0 and vd are real start values.
  float AV = -9, YAV = -9, v0 = 0, vd = 100;
  optimizer::FitOutcome fit(core::State& st, const optimizer::Schedule& schedule,
                            const optimizer::FitSettings& settings) {
    return optimizer::Fit_Scubidu(st, rng, idum, schedule, settings, st.run.chains,
                                  {st.run.x.data(), AV, YAV, v0, vd}, msg);
  }
  std::vector<std::string> lines() const { return lines_of(out.str()); }
};

// ------------------------------------------------------------ schedules

TEST(FitScubidu, OneLoopRunsAtTheFirstTemperatureThresholdAndSteps) {
  auto st = mix_state(4, 4);
  optimizer::Schedule schedule = fit_fixture::test_schedule();
  optimizer::FitSettings settings = fit_fixture::test_settings(*st);
  // With a single loop there is nothing to interpolate: the final temperature and the final step
  // sizes must not affect what is used.
  schedule.N_loops = 1;
  schedule.fini_eps = 4.0f;
  schedule.ffin_eps = 100.0f;
  schedule.Temp_ini = 10.0f;
  schedule.R_ini = 1.3f;
  schedule.N_sim = 20;
  schedule.Nmax_steps = 100;
  settings.IsKinFixed = 1;
  settings.i_verbose_fits = 2;
  Captured cap;
  cap.vd = 0.0f;
  cap.vd = 0.0f;
  cap.fit(*st, schedule, settings);
  const core::Scratch& sc = st->scratch;
  // Ranges: x 2, AV 4 (capped at 1/fini_eps and 1/ffin_eps), YAV 0, fn 1.5.
  EXPECT_EQ(sc.eps_ini(1), 0.5f);
  // The steps are range over divisor. For a fraction, 2 / 4 = 0.5 and 2 / 100 = 0.02. For AV, 4 /
  // 4 = 1 is cut to 1 / 4 = 0.25, and 4 / 100 = 0.04 to 0.01. For the sum, 1.5 / 4 = 0.375.
  EXPECT_EQ(sc.eps_fin(1), 0.02f);
  EXPECT_EQ(sc.eps_ini(5), 0.25f);
  EXPECT_EQ(sc.eps_fin(5), 0.01f);
  EXPECT_EQ(sc.eps_ini(7), 0.375f);
  // Parameter 6 is left out of this list because it is YAV, whose step is checked for zero below.
  for (int j : {1, 2, 3, 4, 5, 7}) EXPECT_EQ(bits(sc.eps(j)), bits(sc.eps_ini(j))) << j;
  EXPECT_EQ(sc.eps(6), 0.0f) << "no YAV component";
  const std::string text = cap.out.str();
  // The loop line shows T = 10 and the step of the first component, both the initial values.
  EXPECT_TRUE(contains(text, "FitScub  1 1.0E+01  0.500 ")) << text;
  EXPECT_TRUE(contains(text, "R_Threshold = " + core::format_F(1.3f, 12, 5)));
}

TEST(FitScubidu, GeometricScheduleKeepsAZeroStepForEqualLimits) {
  auto st = mix_state(4, 4);
  // The limits are narrowed after the problem is built, because building it sets them. Equal
  // limits give a step of 0 at both ends of the schedule, and the ratio of the two has no value.
  st->parlimits.parlimits_low(7) = 1.0f;  // fn fixed at 1: its steps are 0 / 0
  st->parlimits.parlimits_upp(7) = 1.0f;
  optimizer::Schedule schedule = fit_fixture::test_schedule();
  optimizer::FitSettings settings = fit_fixture::test_settings(*st);
  schedule.N_loops = 3;
  schedule.fini_eps = 4.0f;
  schedule.ffin_eps = 100.0f;
  schedule.Temp_ini = 10.0f;
  schedule.N_sim = 20;
  schedule.Nmax_steps = 100;
  settings.IsKinFixed = 1;
  settings.i_verbose_fits = 1;
  Captured cap;
  cap.vd = 0.0f;
  cap.fit(*st, schedule, settings);
  const std::string text = cap.out.str();
  // The middle loop at the geometric means: sqrt(10) and sqrt(0.5 0.02).
  EXPECT_TRUE(contains(text, "FitScub  2 3.2E+00  0.100 ")) << text;
  EXPECT_TRUE(contains(text, "FitScub  3 1.0E+00  0.020 ")) << text;
  // Compared with a small tolerance, because the progression 0.5, 0.1, 0.02 need not end on the
  // exact bits of 0.02.
  EXPECT_FLOAT_EQ(st->scratch.eps(1), 0.02f);
  // A NaN step would fail here. It would also spread through the proposals into the energies and
  // the extinction, which the finite checks below look at.
  EXPECT_EQ(bits(st->scratch.eps(7)), bits(0.0f));
  EXPECT_TRUE(std::isfinite(st->run.chains.GE_min));
  EXPECT_TRUE(std::isfinite(cap.AV));
  EXPECT_EQ(st->run.chains.Gpar_min(7), 1.0f);
}

TEST(FitScubidu, NoLoopLeavesNoStepsAndTheBaseUnsmoothed) {
  auto st = std::make_unique<core::State>();
  fit_fixture::build_lines_problem(*st, fit_fixture::LinesProblem{});
  chains_fixture::seed_chains(*st, 4);
  optimizer::Schedule schedule = fit_fixture::test_schedule();
  optimizer::FitSettings settings = fit_fixture::test_settings(*st);
  schedule.N_loops = 0;
  Captured cap;
  const optimizer::FitOutcome o = cap.fit(*st, schedule, settings);
  EXPECT_EQ(o.Nglobal_steps, 0);
  // With no steps taken the mean efficiency must come out as 0 and not as 0 / 0.
  EXPECT_EQ(o.eff_ave, 0.0f);
  EXPECT_EQ(cap.v0, 0.0f);
  EXPECT_EQ(cap.vd, 100.0f);
  // The start value vd = 100 calls for a smoothed base, so the unsmoothed spectra must be back
  // even when no loop has run. ASSERT stops at the first differing point instead of listing
  // hundreds.
  for (int i = 1; i <= st->obs.Nl_obs; ++i) {
    ASSERT_EQ(bits(st->base.f_base(1, i)), bits(st->obase.of_base(1, i))) << i;
  }
}

// ------------------------------------------------------------ the series test

TEST(FitScubidu, SeriesWarningIsWrittenAtVerbosityZero) {
  auto st = mix_state(4, 4, 1.5f);
  place_chains(*st, {offset_mix(0), offset_mix(1), offset_mix(-1), offset_mix(0.5f)}, 1.5f);
  // Set after mix_state, which puts the number of terms at 10. One term is too few at AV = 1.5, so
  // the test has to lengthen the series.
  st->rc_av_stuff.NRC_AV = 1;
  optimizer::Schedule schedule = frozen_schedule();
  optimizer::FitSettings settings = frozen_settings(*st, 4);
  Captured cap;
  cap.vd = 0.0f;
  cap.fit(*st, schedule, settings);
  const auto lines = cap.lines();
  // At least one line must exist because lines[0] is read below.
  ASSERT_GE(lines.size(), 2u) << cap.out.str();
  // One term more per warning; the fast chi2 itself may add terms in between
  // (its own resize lines).
  int k = 0, last = 0;
  for (const std::string& l : lines) {
    if (!starts_with(l, "fitspec")) continue;
    ++k;
    EXPECT_TRUE(starts_with(l, "fitspec  1  ATT: Increasing # of terms in AV-series...  "));
    // The substrings below rely on this width. Columns 110 to 129 hold two AV values of nine
    // characters, each with a blank; 150 and 151 hold the old number of terms, and the last seven
    // the arrow and the new number.
    ASSERT_EQ(l.size(), 159u) << l;
    EXPECT_EQ(l.substr(96, 14), "   1.00000E-03");
    EXPECT_EQ(l.substr(110, 20), core::format_F(1.5f, 9, 3) + " " + core::format_F(1.5f, 9, 3) + " ")
        << "AV_test, AV";
    const int n = std::stoi(l.substr(150, 2));
    EXPECT_EQ(l.substr(152), " ==> " + core::format_I(n + 1, 2));
    EXPECT_GT(n, last);
    last = n;
  }
  EXPECT_GE(k, 2) << cap.out.str();
  EXPECT_EQ(lines[0].substr(150), " 1 ==>  2");
  EXPECT_FALSE(contains(cap.out.str(), "RC-test")) << "verbosity 0";
  // Only a lower bound, as the fast chi2 can add further terms after the last warning.
  EXPECT_GE(st->rc_av_stuff.NRC_AV, last + 1);
  EXPECT_EQ(st->rc_av_stuff.i_RC_CRASH_FLAG, 0);
}

TEST(FitScubidu, SeriesTestEndsWhenTheSeriesIsCapped) {
  // At AV = 80 twenty terms of the series cannot reach the slow chi2: terms
  // are added up to the cap, which sets the crash flag and ends the test.
  auto st = mix_state(4, 4, 0.3f);
  place_chains(*st, {offset_mix(0), offset_mix(1), offset_mix(-1), offset_mix(0.5f)}, 80.0f);
  st->rc_av_stuff.NRC_AV = 10;
  Captured cap;
  cap.vd = 0.0f;
  // The frozen steps keep the chains at AV = 80, so the disagreement cannot vanish by the chains
  // moving to a smaller extinction.
  EXPECT_FALSE(cap.fit(*st, frozen_schedule(), frozen_settings(*st, 4)).series_agreed)
      << "the fit says the series stopped at its cap";
  EXPECT_GE(count_starting(cap.lines(), "fitspec  1  ATT: Increasing"), 1) << cap.out.str();
  // The warning announces 21 terms before the cap is applied, while the stored number remains 20.
  EXPECT_TRUE(contains(cap.out.str(), "20 ==> 21")) << cap.out.str();
  EXPECT_EQ(st->rc_av_stuff.NRC_AV, 20);
  EXPECT_EQ(st->rc_av_stuff.i_RC_CRASH_FLAG, 1);
}

TEST(FitScubidu, SeriesTestTakesTwoZeroChi2AsAgreement) {
  // Nothing to fit: every component and every observed flux 0, so the fast
  // and the slow chi2 are both 0. They agree; the series is not lengthened.
  auto st = std::make_unique<core::State>();
  chains_fixture::MixProblem mock;
  mock.flat = true;
  mock.Nl = 100;
  fit_fixture::build_mix_problem(*st, mock);
  // Overwrites the observed fluxes after the build. With both chi2 at 0 a relative difference
  // would be 0 / 0, so this case needs an answer of its own.
  for (int i = 1; i <= mock.Nl; ++i) st->obs.f_obs(i) = 0.0f;
  chains_fixture::seed_chains(*st, 4);
  const int nrc = st->rc_av_stuff.NRC_AV;
  Captured cap;
  cap.vd = 0.0f;
  EXPECT_TRUE(cap.fit(*st, frozen_schedule(), frozen_settings(*st, 4)).series_agreed);
  EXPECT_EQ(count_starting(cap.lines(), "fitspec  1  ATT: Increasing"), 0) << cap.out.str();
  EXPECT_EQ(st->rc_av_stuff.NRC_AV, nrc);
  EXPECT_EQ(st->rc_av_stuff.i_RC_CRASH_FLAG, 0);
}

// ------------------------------------------------------------ brute force

TEST(FitScubidu, BruteForceGridHas100AVValuesOr25By25) {
  struct Case {
    std::vector<int> yav_flags;
    int n;  // AV values of the grid
  };
  // With no YAV component the grid runs over AV alone, with 100 values. A flag on the first
  // component adds the second dimension, and AV then gets 25 values.
  for (const Case& cs : {Case{{}, 100}, Case{{1, 0, 0, 0}, 25}}) {
    SCOPED_TRACE(cs.n);
    auto st = mix_state(4, 3, 0.3f, cs.yav_flags);
    const std::vector<float> x(offset_mix(0));
    // The fractions are already the true ones and only AV is off, 0.36 instead of 0.3, so any gain
    // must come from the extinction grid.
    place_chains(*st, {x, x, x}, 0.36f);
    optimizer::Schedule schedule = frozen_schedule();
    optimizer::FitSettings settings = frozen_settings(*st, 3);
    settings.i_verbose_fits = 1;
    Captured cap;
    cap.vd = 0.0f;
    cap.fit(*st, schedule, settings);
    // Around AV = 0.36 with half-width 0.1: the value of the grid nearest
    // to the true 0.3 wins; YAV stays at its lower limit 0.
    const float lo = 0.36f - 0.1f, hi = 0.36f + 0.1f;
    float best = lo;
    for (int k = 1; k <= cs.n; ++k) {
      // The two cases have different winners. With 100 values the spacing is 0.2 / 99, and the
      // 21st value, about 0.3004, is nearest to 0.3. With 25 it is 0.2 / 24, and the 6th, about
      // 0.3017, wins. The bit comparison below needs this order of operations to be kept.
      const float v = lo + (hi - lo) / static_cast<float>(cs.n - 1) * static_cast<float>(k - 1);
      if (std::fabs(v - 0.3f) < std::fabs(best - 0.3f)) best = v;
    }
    EXPECT_EQ(bits(cap.AV), bits(best)) << cap.AV << " " << best;
    EXPECT_EQ(cap.YAV, 0.0f);
    for (int c = 1; c <= 3; ++c) {
      // A successful grid point must reach both the chain's stored minimum and its current
      // position, or the next loop would start from the old AV.
      EXPECT_EQ(bits(st->run.chains.cpar_min(5, c)), bits(best));
      EXPECT_EQ(bits(st->run.chains.chainpar(5, c)), bits(best)) << "the chain takes the grid's AV";
      EXPECT_EQ(bits(st->run.chains.chainpar(1, c)), bits(x[0])) << "and keeps its fractions";
    }
    EXPECT_TRUE(contains(cap.out.str(),
                         std::string(102, ' ') +
                             "OBS: Brute-Force AV/YAV search helped in this loop!\n"));
  }
}

TEST(FitScubidu, GridPointOfEqualEnergyDoesNotHelp) {
  auto st = mix_state(4, 3);
  // With a range of zero the whole grid collapses onto 0.3, so each grid energy equals the chain's
  // own. Accepting ties would report help where nothing had changed.
  st->parlimits.parlimits_low(5) = 0.3f;  // AV fixed: every grid value is the chains' own
  st->parlimits.parlimits_upp(5) = 0.3f;
  place_chains(*st, {offset_mix(1), offset_mix(-1), offset_mix(2)}, 0.3f);
  optimizer::Schedule schedule = frozen_schedule();
  optimizer::FitSettings settings = frozen_settings(*st, 3);
  settings.i_verbose_fits = 2;
  Captured cap;
  cap.vd = 0.0f;
  cap.fit(*st, schedule, settings);
  EXPECT_TRUE(contains(cap.out.str(), "\n[Fit_Scubidu] ... done!  0\n"));
  EXPECT_FALSE(contains(cap.out.str(), "OBS: Brute-Force"));
}

TEST(FitScubidu, ChainMinimumEqualToTheBestReplacesIt) {
  // Every vector has the same energy: the strict scans keep the first
  // chain's, the final scan of the chain minima (<=) takes the last one's.
  auto st = std::make_unique<core::State>();
  chains_fixture::MixProblem mock;
  mock.flat = true;
  mock.Nl = 100;
  fit_fixture::build_mix_problem(*st, mock);
  chains_fixture::seed_chains(*st, 4);
  optimizer::Schedule schedule = fit_fixture::test_schedule();
  optimizer::FitSettings settings = fit_fixture::test_settings(*st);
  schedule.N_loops = 1;
  settings.N_chains = 4;
  schedule.N_sim = 20;
  schedule.Nmax_steps = 20;
  schedule.i_Worst2Best = 0;
  settings.IsKinFixed = 1;
  Captured cap;
  cap.vd = 0.0f;
  cap.fit(*st, schedule, settings);
  // A precondition of the next check: if the first and last minima were the same vector, it could
  // not tell which one was taken.
  ASSERT_FALSE(column_equals(st->run.chains.cpar_min, 1, st->run.chains.cpar_min.col(4), 7));
  EXPECT_TRUE(column_equals(st->run.chains.cpar_min, 4, st->run.chains.Gpar_min.data(), 7));
  // The energy is half the chi2, so 50 means a chi2 of 100 over the 100 points.
  EXPECT_EQ(st->run.chains.GE_min, 50.0f);
}

// ------------------------------------------------------------ restarts

TEST(FitScubidu, Worst2BestMovesTheWorstChainToTheBest) {
  // A: chains at +-2d, +-d, +-2d around the truth: their mean, far better
  // than any of them, becomes the best vector. B: chains at 1.5d, 2.5d,
  // 0.5d: the best is (within rounding) chain 3's minimum.
  const std::vector<std::vector<float>> A{offset_mix(2),  offset_mix(-2), offset_mix(1),
                                          offset_mix(-1), offset_mix(2),  offset_mix(-2)};
  // The mean of B lies at 1.5d, no better than its first chain, so here the best vector comes from
  // a chain and not from the mean.
  const std::vector<std::vector<float>> B{offset_mix(1.5f), offset_mix(2.5f), offset_mix(0.5f)};
  struct Case {
    int rule;
    const std::vector<std::vector<float>>* chains;
    // In A the chains at +2d and -2d are about equally bad, so either side may count as the worst.
    // Chains 5 and 6 are not accepted, which pins down that the first of equals is moved.
    std::vector<int> may_move;  // the chain moved is one of these; empty: none moves
    bool message;
    int N_loops;
  };
  const Case cases[] = {
      {1, &A, {1, 2}, true, 1},  // chains 1, 5 and 2, 6 tie: the first of a pair moves
      {2, &A, {1, 2}, false, 1},
      {0, &A, {}, false, 2},
      {1, &B, {}, false, 1},     // GE_min within 0.1 per cent of a chain minimum
      {2, &B, {2}, false, 1},    // rule 2 moves the worst chain anyway
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(testing::Message() << "rule " << cs.rule << ", " << cs.chains->size()
                                    << " chains");
    const int N_chains = static_cast<int>(cs.chains->size());
    auto st = mix_state(4, N_chains);
    place_chains(*st, *cs.chains, 0.3f);
    optimizer::Schedule schedule = frozen_schedule();
    optimizer::FitSettings settings = frozen_settings(*st, N_chains);
    schedule.N_loops = cs.N_loops;
    // Replaces the rule 0 that frozen_schedule sets; it must come after that call.
    schedule.i_Worst2Best = cs.rule;
    settings.i_verbose_fits = 2;
    Captured cap;
    cap.vd = 0.0f;
    const optimizer::FitOutcome o = cap.fit(*st, schedule, settings);
    const float* best = st->run.chains.Gpar_min.data();
    // In A no chain holds the best vector unless moved there; in B the best
    // chain (0.5d) restarts at it, so only the worst one (2.5d) tells.
    std::vector<int> moved;
    for (int c = 1; c <= N_chains; ++c) {
      // No step moves a chain by itself here, so a column equal to the best vector down to the
      // bits shows that it was copied there.
      if ((cs.chains == &A || c == 2) && column_equals(st->run.chains.chainpar, c, best, 7)) {
        moved.push_back(c);
      }
    }
    if (cs.may_move.empty()) {
      EXPECT_TRUE(moved.empty());
    } else {
      ASSERT_EQ(moved.size(), 1u);
      EXPECT_NE(std::find(cs.may_move.begin(), cs.may_move.end(), moved[0]), cs.may_move.end())
          << moved[0];
      EXPECT_TRUE(column_equals(st->run.chains.cpar_min, moved[0], best, 7));
      // The stored minimum energy must move along with the vector, or the chain would carry an
      // energy that does not belong to its parameters.
      EXPECT_EQ(st->run.chains.CEne_min(moved[0]), st->run.chains.GE_min);
    }
    EXPECT_EQ(contains(cap.out.str(),
                       "[Fit_Scubidu] GEmin NOT among the CEne_mins! Worst2Best trick applied.\n"),
              cs.message);
    // Two cycles of 10 steps per loop, every step accepted.
    EXPECT_EQ(o.Nglobal_steps, cs.N_loops * N_chains * 20);
    EXPECT_EQ(o.eff_ave, 1.0f);
  }
}

// ------------------------------------------------------------ kinematics

TEST(FitScubidu, SmoothingFollowsTheKinematicSwitches) {
  struct Case {
    int fxk_fits, IsKinFixed;
    int smoothing, resmoothing;  // lines written in three loops
  };
  // Three loops give two re-smoothings, one between each pair of loops, and only when the
  // kinematics are fitted. The first smoothing depends on fxk_fits alone. The last case is
  // contradictory: it must be reported, yet the fit still runs to its end.
  for (const Case& cs : {Case{0, 0, 1, 2}, Case{0, 1, 1, 0}, Case{1, 1, 0, 0}, Case{1, 0, 0, 2}}) {
    SCOPED_TRACE(testing::Message() << "fxk_fits " << cs.fxk_fits << ", IsKinFixed "
                                    << cs.IsKinFixed);
    auto st = std::make_unique<core::State>();
    fit_fixture::build_lines_problem(*st, fit_fixture::LinesProblem{});
    st->fxk_fits = cs.fxk_fits;
    chains_fixture::seed_chains(*st, 4);
    optimizer::Schedule schedule = fit_fixture::test_schedule();
    optimizer::FitSettings settings = fit_fixture::test_settings(*st);
    schedule.N_sim = 20;
    schedule.Nmax_steps = 100;
    settings.IsKinFixed = cs.IsKinFixed;
    settings.i_verbose_fits = 1;
    Captured cap;
    cap.fit(*st, schedule, settings);
    const auto lines = cap.lines();
    EXPECT_EQ(count_starting(lines, "[Fit_Scubidu] Smoothing base to v0 =     0.000  & vd =   "
                                    "100.000 km/s..."),
              cs.smoothing);
    EXPECT_EQ(count_starting(lines, "[Fit_Scubidu] REsmoothing base to "), cs.resmoothing);
    const bool bug = cs.fxk_fits == 1 && cs.IsKinFixed != 1;
    // Compares the whole line, including the missing blank before "but", so a change to the
    // message text shows here.
    EXPECT_EQ(lines.at(0) == "[Fit_Scubidu] BUG/PROBLEM! IsThisAnFXKFit =  1but IsKinFixed =  0",
              bug);
    if (cs.IsKinFixed == 1) {
      EXPECT_EQ(cap.v0, 0.0f);
      EXPECT_EQ(cap.vd, 100.0f);
    } else {
      EXPECT_NEAR(cap.v0, 50.0f, 10.0f);
    }
    for (int i = 1; i <= st->obs.Nl_obs; ++i) {
      ASSERT_EQ(bits(st->base.f_base(2, i)), bits(st->obase.of_base(2, i))) << i;
    }
  }
}

TEST(FitScubidu, RefittedKinematicsOutsideTheirRangeAreDiscarded) {
  struct Case {
    float v0_low, v0_upp, vd_low, vd_upp;
    bool v0_kept, vd_kept;  // the start values 0 and 100 stay
  };
  // The true values are 50 and 150. The first range shuts out v0 = 50 and the second vd = 150.
  // Each value is judged on its own: the one outside its range goes back to its start while the
  // other is still updated.
  for (const Case& cs : {Case{-10, 10, 0, 500, true, false}, Case{-500, 500, 0, 120, false, true}}) {
    SCOPED_TRACE(testing::Message() << cs.v0_upp << " " << cs.vd_upp);
    auto st = std::make_unique<core::State>();
    fit_fixture::build_lines_problem(*st, fit_fixture::LinesProblem{});
    chains_fixture::seed_chains(*st, 4);
    optimizer::Schedule schedule = fit_fixture::test_schedule();
    optimizer::FitSettings settings = fit_fixture::test_settings(*st);
    schedule.N_loops = 1;
    settings.v0_low = cs.v0_low;
    settings.v0_upp = cs.v0_upp;
    settings.vd_low = cs.vd_low;
    settings.vd_upp = cs.vd_upp;
    Captured cap;
    cap.fit(*st, schedule, settings);
    // An exact comparison with the start value separates discarding from clamping, which would
    // leave v0 at the limit 10 and vd at 120.
    EXPECT_EQ(cap.v0 == 0.0f, cs.v0_kept) << cap.v0;
    EXPECT_EQ(cap.vd == 100.0f, cs.vd_kept) << cap.vd;
    EXPECT_GE(cap.v0, cs.v0_low);
    EXPECT_LE(cap.v0, cs.v0_upp);
    EXPECT_LE(cap.vd, cs.vd_upp);
  }
}

// ------------------------------------------------------------ the loop report

TEST(FitScubidu, LoopReportLayout) {
  // Ten components fill the first line exactly and leave an empty continuation line; 25 need two
  // more lines, for 11 to 20 and 21 to 25.
  for (int N_base : {10, 25}) {
    SCOPED_TRACE(N_base);
    auto st = mix_state(N_base, 4);
    optimizer::Schedule schedule = fit_fixture::test_schedule();
    optimizer::FitSettings settings = fit_fixture::test_settings(*st);
    schedule.N_loops = 1;
    schedule.Temp_ini = 5.0f;
    schedule.N_sim = 20;
    schedule.Nmax_steps = 100;
    settings.IsKinFixed = 1;
    settings.i_verbose_fits = 1;
    settings.i_PrintAgeMass = 1;
    Captured cap;
    cap.vd = 0.0f;
    const optimizer::FitOutcome o = cap.fit(*st, schedule, settings);
    const auto lines = cap.lines();
    const std::string header =
        "#   i_loop    Temp  eps           N chi2         adev    eff  |   v0    vd   | sum      "
        "A_V   Y_AV |    x_j... [%]";
    const auto h = static_cast<std::size_t>(std::find(lines.begin(), lines.end(), header) -
                                            lines.begin());
    // If the header is not found, h equals the number of lines and this stops the test before any
    // line is indexed.
    ASSERT_LT(h + 5, lines.size()) << cap.out.str();
    const float* x = st->run.x.data();
    const int Nl = st->obs.Nl_obs;
    // With the kinematics held the chi2 is that of the best energy.
    const float chi2_l = 2.0f * st->run.chains.GE_min / static_cast<float>(Nl);

    const std::string& loop = lines[h + 1];
    EXPECT_EQ(loop.substr(0, 46), "FitScub  1 5.0E+00  0.200 " + core::format_I(o.Nglobal_steps, 9) +
                                      " " + core::format_E(chi2_l, 10, 4));
    // Only the separators around adev and eff are checked. Their values, columns 48 to 54 and 57
    // to 60, are not compared.
    EXPECT_EQ(loop.substr(46, 2), "  ");
    EXPECT_EQ(loop.substr(55, 2), "  ");
    std::string tail = " |    0.0   0.0 | " +
                       core::format_F(100.0f * spectral::sum_of_x(x, N_base), 7, 3) + " " +
                       core::format_F(cap.AV, 5, 2) + "  0.00 | ";
    for (int j = 1; j <= 10; ++j) tail += " " + core::format_F(100.0f * x[j - 1], 5, 2);
    EXPECT_EQ(loop.substr(61), tail);

    std::size_t k = h + 2;
    if (N_base == 10) {
      EXPECT_EQ(lines[k++], "") << "a continuation line without values";
    } else {
      for (int first : {11, 21}) {
        // The loop line has 61 characters up to the first bar and 40 more up to its fractions, so
        // 101 blanks line the continuation values up below them.
        std::string cont(101, ' ');
        for (int j = first; j <= std::min(first + 9, N_base); ++j) {
          cont += " " + core::format_F(100.0f * x[j - 1], 5, 2);
        }
        EXPECT_EQ(lines[k++], cont);
      }
    }
    const std::string pad(102, ' ');
    EXPECT_EQ(lines[k++], pad + "Total chi2 = " +
                              core::format_E(static_cast<float>(Nl) * chi2_l, 12, 4));
    float t = 0, st_ = 0, z = 0, sz = 0;
    // Uses the same routine as a reference, so this checks the printed layout and the arguments,
    // not the formula for the means.
    spectral::calc_mean_age_and_z(st->age_and_met, N_base, x, t, st_, z, sz);
    EXPECT_EQ(lines[k++], pad + "<log t> = " + core::format_F(t, 7, 4) + " +/- " +
                              core::format_F(st_, 7, 4) + "   <Z> = " + core::format_F(z, 7, 4) +
                              " +/- " + core::format_F(sz, 7, 4));
    // Mass in reference units, recomputed in double precision.
    double M = 0;
    for (int j = 1; j <= N_base; ++j) {
      // This problem is normalised at 5500 A, where q_norm is (5500/5500)^1.3 = 1, so the
      // extinction factor is 10^(0.4 AV), about 1.32 for AV = 0.3. The fractions count from 0 and
      // fbase_norm from 1.
      M += std::pow(10.0, 0.4 * cap.AV * st->calcmass.q_norm) * x[j - 1] /
           st->calcmass.fbase_norm(j);
    }
    M *= 383171.16;
    EXPECT_EQ(lines[k++], pad + "Mass = " + core::format_E(M, 12, 3) + "      log Mass = " +
                              core::format_F(std::log10(M), 8, 3) + "  [ref units]");
  }
}

}  // namespace
}  // namespace korvandel
