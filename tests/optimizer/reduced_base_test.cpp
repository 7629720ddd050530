/*
 * Checks the refit that drops faint components from a full base, fits the chains on what is left
 * and maps the result back to the full numbering. Each test builds a state with mix_state, adjusts
 * a Refit (schedule, settings and selection rule), and passes both with the previous fractions to
 * run_ex0s. The outcome comes back in three places: the returned struct, the captured message text
 * and the state itself, whose chains, x and scratch.keep the fit changes. A state is therefore
 * built anew for each fit. Component and parameter indices are 1-based, while the std::vector
 * inputs are 0-based.
 */
#include "optimizer/reduced_base.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "optimizer/chains_fixture.hpp"
#include "optimizer/fit_fixture.hpp"
#include "optimizer/random.hpp"

namespace korvandel {
namespace {

using fit_fixture::lines_of;
using fit_fixture::bits;
using fit_fixture::contains;


// The problem is built first and the chains are seeded on it afterwards. The parameter vector of a
// chain holds N_base fractions followed by AV, YAV and fn, so its length is N_base + 3.
std::unique_ptr<core::State> mix_state(int N_base, int N_chains, std::vector<int> yav_flags = {}) {
  auto st = std::make_unique<core::State>();
  chains_fixture::MixProblem mix;
  mix.N_base = N_base;
  mix.yav_flags = std::move(yav_flags);
  fit_fixture::build_mix_problem(*st, mix);
  chains_fixture::seed_chains(*st, N_chains);
  return st;
}

// The records of one refit: one short loop with the kinematics held, unless
// a test says otherwise, on the reduced base that "CUMUL" at 0.05 chooses
// (at least 2 components).
struct Refit {
  // Temperature and R start and end at the same value, so they stay constant, and 20 and 100 are
  // the unscaled step budget that the scaling test compares with.
  optimizer::Schedule schedule{.N_loops = 1,
                               .Temp_ini = 1.0f,
                               .Temp_fin = 1.0f,
                               .fini_eps = 10.0f,
                               .ffin_eps = 100.0f,
                               .R_ini = 1.2f,
                               .R_fin = 1.2f,
                               .GR_method = 0,
                               .N_sim = 20,
                               .Nmax_steps = 100,
                               .eff_target = 0.25f,
                               .i_Worst2Best = 1};
  optimizer::FitSettings settings;
  // Must stay declared before `reduced`: members are initialised in declaration order, and the
  // initialiser of EX0_method reads this string.
  std::string method = core::fixed("CUMUL", 5);
  optimizer::ReducedBase reduced{.x_prev = nullptr,
                                 .EX0_method = method,
                                 .EX0s_Threshold = 0.05f,
                                 .N_base_min = 2,
                                 .i_ScaleNsteps = 0,
                                 .i_FreezeKinLargeBase = 0,
                                 .frac_FreezeKin = 0.5f};

  // The three chains match the N_chains = 3 that the tests pass to mix_state; change both
  // together.
  explicit Refit(const core::State& st) {
    settings = fit_fixture::test_settings(st);
    settings.N_chains = 3;
    settings.IsKinFixed = 1;
    settings.i_verbose_fits = 1;
    settings.i_PrintAgeMass = 1;
  }
  Refit(const Refit&) = delete;
  // Updates the string and the field made from it together, so that the two cannot name different
  // methods.
  void set_method(const std::string& m) {
    method = core::fixed(m, 5);
    reduced.EX0_method = method;
  }
};

// What one refit gives back besides the changes it makes in the state: the returned outcome and
// all the text written to the message stream.
struct Ex0Out {
  optimizer::ReducedFitOutcome o;
  std::string text;
};

// The refit of the full-base chains of `st` chosen by x_prev; what it wrote.
Ex0Out run_ex0s(core::State& st, const std::vector<float>& x_prev, Refit& r) {
  // A new generator and the same negative seed are used on each call, so a run does not depend on
  // the tests before it. The fitted fractions are read from st.run.x afterwards; AV, YAV, v0 and
  // vd are locals and end with the call.
  Ex0Out out;
  std::ostringstream text;
  core::Writer msg(text);
  optimizer::Random rng;
  int idum = -11;
  float AV = 0, YAV = 0, v0 = 0, vd = 0;
  // Stores a bare pointer into the caller's vector. Several tests pass a temporary, so the pointer
  // holds only during this call and is set again by the next one.
  r.reduced.x_prev = x_prev.data();
  out.o = optimizer::EX0s_Fit_Scubi(st, rng, idum, r.schedule, r.settings, r.reduced, st.run.chains,
                                    {st.run.x.data(), AV, YAV, v0, vd}, msg);
  out.text = text.str();
  return out;
}

// Reads the first n entries of the index map that the refit leaves in scratch: entry i is the
// full-base number of reduced component i.
std::vector<int> kept(const core::State& st, int n) {
  std::vector<int> k;
  for (int i = 1; i <= n; ++i) k.push_back(st.scratch.keep(i));
  return k;
}

const std::string kPrefix = "[EX0s_Fit_Scubi] ";

// ------------------------------------------------------------ choosing

TEST(EX0sFitScubi, ChoosesTheReducedBase) {
  struct Case {
    const char* what;
    std::vector<float> x_prev;
    std::string method;
    float threshold;
    int N_base_min;
    int verbose;
    std::vector<int> keep;            // in the order of the reduced base
    std::vector<std::string> lines;   // written, each a whole line
  };
  // The order of `keep` depends on the path taken: CUMUL gives ascending brightness, SMALL the
  // component order, the fallback descending brightness. In the first case the sums run 1, 3, 6
  // and 100 per cent; component 3 is the first to pass 5, so 3 and 4 stay with 97 per cent. For
  // SMALL the limit is 0.5 / 4 = 0.125, which drops only the 0.1. With eight equal fractions the
  // sums 0.125 and 0.25 stay below 0.3, so two components go and six remain.
  const std::vector<Case> cases = {
      {"CUMUL drops the dimmest 5 per cent; fractions normalised first",
       {1, 2, 3, 94}, "CUMUL", 0.05f, 2, 2, {3, 4},
       {kPrefix + "  1 : x_Test(  1 ) =   1.000%   ==>  Cumulative Sum =   1.000%",
        kPrefix + "  3 : x_Test(  3 ) =   3.000%   ==>  Cumulative Sum =   6.000%",
        kPrefix + "  4 : x_Test(  4 ) =  94.000%   ==>  Cumulative Sum = 100.000%",
        kPrefix + "There are   2 elements in the reduced base, and they add up to 97.000% of the light.",
        kPrefix + "EX0-method     = CUMUL", kPrefix + "EX0s_Threshold =   0.050"}},
      {"SMALL keeps more than an eighth of the light, in component order",
       {0.4f, 0.1f, 0.3f, 0.2f}, "SMALL", 0.5f, 2, 1, {1, 3, 4},
       {kPrefix + "There are   3 elements in the reduced base, and they add up to 90.000% of the light.",
        kPrefix + "EX0-method     = SMALL"}},
      {"too few: the brightest first, whatever the verbosity",
       {0.01f, 0.02f, 0.03f, 0.94f}, "CUMUL", 0.05f, 3, 0, {4, 3, 2},
       {kPrefix + "ATT: N_base_Relevant =   2 < N_base_min =   3 elements in the reduced base! ",
        kPrefix + "They they add up to  97.000% of the light.",
        kPrefix + "Will fix this picking the   3 strongest ones!!", ""}},
      {"all but a millionth of the light: 100.000 does not fit F6.3",
       {0.000001f, 0.000002f, 0.3f, 0.699997f}, "CUMUL", 0.000002f, 2, 1, {2, 3, 4},
       {kPrefix + "There are   3 elements in the reduced base, and they add up to ******% of the light."}},
      {"equal fractions in the order of the index sort",
       std::vector<float>(8, 1.0f), "CUMUL", 0.3f, 2, 0, {7, 1, 5, 2, 3, 8}, {}},
      {"two components, both kept: a minimum of 3 cannot be met and is not asked",
       {0.4f, 0.6f}, "CUMUL", 0.05f, 3, 0, {1, 2}, {}},
      {"two components, one kept: the fallback takes both",
       {0.01f, 0.99f}, "CUMUL", 0.05f, 3, 0, {2, 1},
       {kPrefix + "ATT: N_base_Relevant =   1 < N_base_min =   2 elements in the reduced base! ",
        kPrefix + "Will fix this picking the   2 strongest ones!!"}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    const int NB = static_cast<int>(cs.x_prev.size());
    auto st = mix_state(NB, 3, std::vector<int>(static_cast<std::size_t>(NB), 0));
    Refit a(*st);
    a.set_method(cs.method);
    a.reduced.EX0s_Threshold = cs.threshold;
    a.reduced.N_base_min = cs.N_base_min;
    a.settings.i_verbose_fits = cs.verbose;
    const Ex0Out o = run_ex0s(*st, cs.x_prev, a);
    const int n = static_cast<int>(cs.keep.size());
    EXPECT_EQ(o.o.N_base_Relevant, n);
    EXPECT_EQ(kept(*st, n), cs.keep);
    // Behind the kept components the map goes on with AV, YAV and fn. With NB = 4 and n = 2, entry
    // 3 is 5 (AV) and entry 5 is 7 (fn).
    EXPECT_EQ(st->scratch.keep(n + 1), NB + 1);
    EXPECT_EQ(st->scratch.keep(n + 3), NB + 3);
    const auto lines = lines_of(o.text);
    for (const std::string& l : cs.lines) {
      // Lines are looked up one by one, so their order and additional lines do not matter, but a
      // partial match is not enough.
      EXPECT_NE(std::find(lines.begin(), lines.end(), l), lines.end()) << l << "\n" << o.text;
    }
    // At verbosity 0 only the fallback may speak; a normal choice must leave no line with this
    // prefix.
    if (cs.verbose == 0 && cs.lines.empty()) {
      EXPECT_FALSE(contains(o.text, "[EX0s_Fit_Scubi]")) << o.text;
    }
    // The result on the full base: light only where components were kept.
    EXPECT_EQ(st->base.N_base, NB);
    for (int j = 1; j <= NB; ++j) {
      const bool k = std::find(cs.keep.begin(), cs.keep.end(), j) != cs.keep.end();
      if (!k) {
        EXPECT_EQ(st->run.x(j), 0.0f) << j;
        EXPECT_EQ(st->run.chains.Gpar_min(j), 0.0f) << j;
      }
      EXPECT_EQ(st->run.x(j), st->run.chains.Gpar_min(j)) << j;
    }
  }
}

// ------------------------------------------------------------ kinematics and budget

TEST(EX0sFitScubi, FreezesTheKinematicsOfALargeReducedBase) {
  struct Case {
    std::vector<float> x_prev;  // SMALL at 0.5: more than a tenth of the light is kept
    int i_Freeze, IsKinFixed_in, IsKinFixed_out;
  };
  // 5 components and frac_FreezeKin 0.5: large means more than nint(2.5) = 3.
  const std::vector<float> four{0.05f, 0.15f, 0.2f, 0.25f, 0.35f};
  // Only 0.2, 0.3 and 0.4 exceed the limit of 0.5 / 5 = 0.1. Three is not more than three, so the
  // kinematics stay free; if 2.5 were rounded to 2, this base would already count as large.
  const std::vector<float> three{0.05f, 0.05f, 0.2f, 0.3f, 0.4f};
  // The last two cases separate the switch from the input: without the switch a large base is not
  // frozen, and kinematics already fixed stay fixed on a small base.
  for (const Case& cs : {Case{four, 1, 0, 1}, Case{three, 1, 0, 0}, Case{four, 0, 0, 0},
                         Case{three, 1, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << cs.x_prev[1] << " " << cs.i_Freeze << " "
                                    << cs.IsKinFixed_in);
    auto st = mix_state(5, 3);
    Refit a(*st);
    a.set_method("SMALL");
    a.reduced.EX0s_Threshold = 0.5f;
    a.reduced.i_FreezeKinLargeBase = cs.i_Freeze;
    a.reduced.frac_FreezeKin = 0.5f;
    a.settings.IsKinFixed = cs.IsKinFixed_in;
    const Ex0Out o = run_ex0s(*st, cs.x_prev, a);
    EXPECT_EQ(o.o.IsKinFixed, cs.IsKinFixed_out);
    EXPECT_TRUE(contains(o.text, cs.IsKinFixed_out == 1
                                     ? kPrefix + "ATT:  We will freeze in the kinematical parameters!\n"
                                     : kPrefix + "ATT:  We will NOT freeze in the kinematical parameters!\n"))
        << o.text;
  }
}

TEST(EX0sFitScubi, ScalesTheStepBudgetToTheReducedBase) {
  struct Case {
    int NB, N_sim, Nmax_steps;
    int N_sim_out, Nmax_out;
  };
  // Two components kept: f = 5 / (NB + 3).
  const Case cases[] = {
      {97, 500, 2000, 50, 500},   // 25, raised to 10 x 5; 100, raised to 10 x 50
      {7, 101, 1001, 51, 510},    // f = 0.5: 50.5 rounds away from zero; 501 raised to 510
      {4, 500, 10000, 357, 7143}, // f = 5/7, no floor
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.NB);
    auto st = mix_state(cs.NB, 3);
    std::vector<float> x_prev(static_cast<std::size_t>(cs.NB), 0.0f);
    // Light sits only in the first and last components. The zeros add nothing to the cumulative
    // sum, and 0.4 passes the 0.05 threshold at once, so exactly two components are kept for any
    // NB used here.
    x_prev[0] = 0.4f;
    x_prev[static_cast<std::size_t>(cs.NB - 1)] = 0.6f;
    Refit a(*st);
    a.reduced.i_ScaleNsteps = 1;
    a.schedule.N_sim = cs.N_sim;
    a.schedule.Nmax_steps = cs.Nmax_steps;
    const Ex0Out o = run_ex0s(*st, x_prev, a);
    ASSERT_EQ(o.o.N_base_Relevant, 2);
    EXPECT_EQ(o.o.N_sim, cs.N_sim_out);
    EXPECT_EQ(o.o.Nmax_steps, cs.Nmax_out);
    EXPECT_TRUE(contains(o.text, kPrefix + "N_sim      scaled to " + core::format_I(cs.N_sim_out, 8) + "\n"));
    EXPECT_TRUE(contains(o.text, kPrefix + "Nmax_steps scaled to " + core::format_I(cs.Nmax_out, 8) + "\n"));
  }
  // Here too 2 of 4 components are kept, so scaling would show: 20 x 5/7 gives 14, raised to 50,
  // instead of 20.
  auto st = mix_state(4, 3);
  Refit a(*st);  // no scaling
  const Ex0Out o = run_ex0s(*st, {0.01f, 0.02f, 0.03f, 0.94f}, a);
  EXPECT_EQ(o.o.N_sim, a.schedule.N_sim);
  EXPECT_EQ(o.o.Nmax_steps, a.schedule.Nmax_steps);
  EXPECT_FALSE(contains(o.text, "scaled to"));
}

// ------------------------------------------------------------ reduced problem and mapping back

TEST(EX0sFitScubi, BuildsTheReducedProblemAndMapsTheResultBack) {
  // Component 1 carries YAV and is dropped; the chains cannot move (steps of
  // 1e-30), so the reduced chains come back as they were built.
  auto st = mix_state(4, 3, {1, 0, 0, 0});
  core::State& s = *st;
  for (int c = 1; c <= 3; ++c) {
    // Component 3 differs from chain to chain (0.31, 0.32, 0.33), so a result mapped back to the
    // wrong chain would be noticed.
    const float xs[4] = {0.1f, 0.2f, 0.3f + 0.01f * static_cast<float>(c), 0.4f};
    for (int j = 1; j <= 4; ++j) s.run.chains.chainpar(j, c) = xs[j - 1];
    s.run.chains.chainpar(7, c) = 1.0f;  // fn
    // A marker outside the range of a light fraction: where it is still present after the fit, the
    // chain minimum was not written.
    for (int j = 1; j <= 7; ++j) s.run.chains.cpar_min(j, c) = -7.0f;
  }
  // Component 3 becomes number 1 in the reduced base. The flag must therefore be back at 3
  // afterwards, and none may be left at 1.
  s.scubi.i_HelpParMove2Average(3) = 1;
  s.scubi.prob_HelpParMove2Average(3) = 0.25f;
  const core::ParLimits limits = s.parlimits;
  const std::vector<float> of1(s.obase.of_base.row(1), s.obase.of_base.row(1) + s.obs.Nl_obs);
  const std::vector<float> of3(s.obase.of_base.row(3), s.obase.of_base.row(3) + s.obs.Nl_obs);
  // A copy taken before the refit, which overwrites the chains. Its inner index is 0-based, so [2]
  // and [3] are components 3 and 4.
  const std::vector<std::vector<float>> start = [&] {
    std::vector<std::vector<float>> v;
    for (int c = 1; c <= 3; ++c)
      v.emplace_back(s.run.chains.chainpar.col(c), s.run.chains.chainpar.col(c) + 7);
    return v;
  }();

  Refit a(s);
  // Equal first and last values keep the steps this small throughout; adding 1e-30 to a
  // single-precision number near 1 leaves it unchanged.
  a.schedule.fini_eps = a.schedule.ffin_eps = 1.0e30f;
  a.settings.i_verbose_fits = 0;
  const Ex0Out o = run_ex0s(s, {0.01f, 0.02f, 0.03f, 0.94f}, a);
  // The checks below are written for exactly this choice, so the test stops here if another one
  // was made.
  ASSERT_EQ(kept(s, 2), (std::vector<int>{3, 4}));

  for (int c = 1; c <= 3; ++c) {
    SCOPED_TRACE(c);
    // Dropped: 0 in the chains, untouched in the chain minima.
    for (int j : {1, 2}) {
      EXPECT_EQ(s.run.chains.chainpar(j, c), 0.0f);
      EXPECT_EQ(s.run.chains.cpar_min(j, c), -7.0f);
    }
    for (int j = 8; j <= core::Np_max; j += 50) EXPECT_EQ(s.run.chains.chainpar(j, c), 0.0f);
    // Kept: scaled by fn / s to sum to fn again, in their old proportion.
    const float x3 = start[static_cast<std::size_t>(c - 1)][2], x4 = start[static_cast<std::size_t>(c - 1)][3];
    // For chain 1 the kept fractions are 0.31 and 0.4 with sum 0.71; scaled by 1 / 0.71 they
    // become about 0.437 and 0.563.
    EXPECT_FLOAT_EQ(s.run.chains.chainpar(3, c) + s.run.chains.chainpar(4, c), 1.0f);
    EXPECT_FLOAT_EQ(s.run.chains.chainpar(3, c) / s.run.chains.chainpar(4, c), x3 / x4);
    EXPECT_EQ(s.run.chains.chainpar(7, c), 1.0f);
    for (int j : {3, 4, 5, 6, 7}) EXPECT_NE(s.run.chains.cpar_min(j, c), -7.0f) << j;
    EXPECT_TRUE(std::isfinite(s.run.chains.CEne_min(c)));
  }
  for (int j : {1, 2}) {
    EXPECT_EQ(s.run.x(j), 0.0f);
    EXPECT_EQ(s.run.chains.Gpar_min(j), 0.0f);
    EXPECT_EQ(s.run.chains.Gpar_ave(j), 0.0f);
  }
  EXPECT_FLOAT_EQ(s.run.chains.Gpar_min(3) + s.run.chains.Gpar_min(4), 1.0f);

  // The full problem is back.
  EXPECT_EQ(s.base.N_base, 4);
  // The only YAV component was dropped for the refit, so both the count and the flag have to be
  // restored.
  EXPECT_EQ(s.yav_stuff.N_YAV_components, 1);
  EXPECT_EQ(s.yav_stuff.iYAV_flag(1), 1);
  EXPECT_EQ(s.yav_stuff.iYAV_flag(3), 0);
  EXPECT_EQ(s.scubi.i_HelpParMove2Average(3), 1);
  EXPECT_EQ(s.scubi.i_HelpParMove2Average(1), 0);
  EXPECT_EQ(s.scubi.prob_HelpParMove2Average(3), 0.25f);
  for (int j = 1; j <= 7; ++j) {
    EXPECT_EQ(s.parlimits.parlimits_low(j), limits.parlimits_low(j)) << j;
    EXPECT_EQ(s.parlimits.parlimits_upp(j), limits.parlimits_upp(j)) << j;
  }
  // Compares bit patterns, since the restored spectra must be exact copies and not merely close.
  // Rows 1 and 3 are chosen because component 3 was number 1 during the refit.
  for (int i = 1; i <= s.obs.Nl_obs; ++i) {
    ASSERT_EQ(bits(s.obase.of_base(1, i)), bits(of1[static_cast<std::size_t>(i - 1)])) << i;
    ASSERT_EQ(bits(s.base.f_base(1, i)), bits(of1[static_cast<std::size_t>(i - 1)])) << i;
    ASSERT_EQ(bits(s.obase.of_base(3, i)), bits(of3[static_cast<std::size_t>(i - 1)])) << i;
  }
}

}  // namespace
}  // namespace korvandel
