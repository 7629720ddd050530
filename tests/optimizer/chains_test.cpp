#include "optimizer/chains.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/state_fixture.hpp"
#include "model/fast_chi2.hpp"
#include "optimizer/chains_fixture.hpp"
#include "optimizer/random.hpp"

namespace korvandel {
namespace {

using chains_fixture::MixProblem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream is(text);
  for (std::string l; std::getline(is, l);) out.push_back(l);
  return out;
}

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

float energy(core::State& st, const float* par) {
  std::ostringstream sink;
  core::Writer w(sink);
  return model::fpar_vfchi2(st, st.base.N_base + 3, par, 0, w) / 2.0f;
}

// A known mix of four components (x = 0.1, 0.2, 0.3, 0.4, AV = 0.3) on 300
// points, four chains seeded apart.
// The problems are built afresh in the test program's one State.
core::State* mix_state(int N_chains = 4, std::vector<int> yav_flags = {}, int NRC_AV = 10) {
  core::State* st = &testing::test_state();
  MixProblem mix;
  mix.x_true = {0.1f, 0.2f, 0.3f, 0.4f};
  mix.yav_flags = std::move(yav_flags);
  mix.NRC_AV = NRC_AV;
  chains_fixture::build_mix_problem(*st, mix);
  chains_fixture::default_engine_settings(*st);
  chains_fixture::seed_chains(*st, N_chains);
  return st;
}

// A flat chi2 (every component zero: chi2 = 100 for any vector), YAV off,
// light fractions in [-10, 10] so that no step of the size given is clipped.
// No worst-R picks, no adaptation: the only random draws are the proposals'.
core::State* flat_state(int N_chains, float step) {
  core::State* st = &testing::test_state();
  MixProblem mix;
  mix.flat = true;
  mix.Nl = 100;
  chains_fixture::build_mix_problem(*st, mix);
  chains_fixture::default_engine_settings(*st);
  st->scubi.i_PickWorstR = 0;
  st->scubi.i_UpdateAlpha = 0;
  st->scubi.i_UpdateAVYAVStep = 0;
  for (int j = 1; j <= 4; ++j) {
    st->parlimits.parlimits_low(j) = -10.0f;
    st->parlimits.parlimits_upp(j) = 10.0f;
  }
  chains_fixture::seed_chains(*st, N_chains);
  for (int j = 1; j <= 7; ++j) st->scratch.eps(j) = step;
  st->scratch.eps(6) = 0.0f;  // YAV off
  return st;
}

// ------------------------------------------------------------ determinism

// Everything an engine call returns, copied out of the State.
struct Outcome {
  std::vector<float> chainpar, cpar_min, CEne, CEne_min, Gpar_min;
  float GE_min = 0, eff = 0;
  int N_steps = 0, idum = 0;
  std::string text;
};

Outcome run_seeded(int seed) {
  core::State* st = mix_state();
  optimizer::EngineSettings call = chains_fixture::engine_settings(*st);
  call.i_verbose_fits = 2;
  std::ostringstream out;
  core::Writer w(out);
  optimizer::Random rng;
  Outcome o;
  o.idum = seed;
  const optimizer::EngineOutcome r =
      optimizer::scubiducadevoce(*st, rng, o.idum, call, st->run.chains, w);
  o.eff = r.eff;
  o.N_steps = r.N_steps;
  o.GE_min = st->run.chains.GE_min;
  for (int c = 1; c <= call.N_chains; ++c) {
    for (int j = 1; j <= 7; ++j) {
      o.chainpar.push_back(st->run.chains.chainpar(j, c));
      o.cpar_min.push_back(st->run.chains.cpar_min(j, c));
    }
    o.CEne.push_back(st->run.chains.CEne(c));
    o.CEne_min.push_back(st->run.chains.CEne_min(c));
  }
  for (int j = 1; j <= 7; ++j) o.Gpar_min.push_back(st->run.chains.Gpar_min(j));
  o.text = out.str();
  return o;
}

// Same seed, same bits: positions, minima, energies, figures and lines.
// (Vectors of floats compare element by element with ==, which is exact.)
TEST(Scubiducadevoce, SameSeedGivesBitIdenticalChainsAndLines) {
  const Outcome a = run_seeded(-7), b = run_seeded(-7);
  EXPECT_EQ(a.idum, b.idum);
  EXPECT_EQ(a.N_steps, b.N_steps);
  EXPECT_EQ(a.eff, b.eff);
  EXPECT_EQ(a.GE_min, b.GE_min);
  EXPECT_EQ(a.chainpar, b.chainpar);
  EXPECT_EQ(a.cpar_min, b.cpar_min);
  EXPECT_EQ(a.CEne, b.CEne);
  EXPECT_EQ(a.CEne_min, b.CEne_min);
  EXPECT_EQ(a.Gpar_min, b.Gpar_min);
  EXPECT_EQ(a.text, b.text);
  EXPECT_FALSE(a.text.empty());
  EXPECT_NE(a.chainpar, run_seeded(-8).chainpar);  // another seed, other chains
}

// ------------------------------------------------------------ bookkeeping

// What the engine reports about its chains holds for the vectors it returns.
TEST(Scubiducadevoce, EnergiesAndRangesDescribeTheReturnedChains) {
  auto st = mix_state();
  const float GE_start = st->run.chains.GE_min;
  optimizer::EngineSettings call = chains_fixture::engine_settings(*st);
  call.Nmax_steps = 200;
  std::ostringstream out;
  core::Writer w(out);
  optimizer::Random rng;
  int idum = -3;
  const optimizer::EngineOutcome r =
      optimizer::scubiducadevoce(*st, rng, idum, call, st->run.chains, w);
  ASSERT_EQ(st->rc_av_stuff.NRC_AV, 10);  // the series was not lengthened
  EXPECT_LT(st->run.chains.GE_min, GE_start);
  EXPECT_EQ(st->run.chains.GE_min, energy(*st, st->run.chains.Gpar_min.data()));
  EXPECT_GT(r.eff, 0.0f);
  EXPECT_LT(r.eff, 1.0f);
  EXPECT_EQ(r.N_steps % call.N_sim, 0);
  EXPECT_EQ(st->scubi.alpha, st->scratch.a_c(1));
  for (int c = 1; c <= call.N_chains; ++c) {
    EXPECT_EQ(st->run.chains.CEne(c), energy(*st, st->run.chains.chainpar.col(c))) << c;
    EXPECT_EQ(st->run.chains.CEne_min(c), energy(*st, st->run.chains.cpar_min.col(c))) << c;
    EXPECT_LE(st->run.chains.CEne_min(c), st->run.chains.CEne(c)) << c;
    EXPECT_LE(st->run.chains.GE_min, st->run.chains.CEne_min(c)) << c;
  }
  for (int j = 1; j <= 7; ++j) {
    float lo = st->run.chains.chainpar(j, 1), hi = lo;
    for (int c = 1; c <= call.N_chains; ++c) {
      const float v = st->run.chains.chainpar(j, c);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      EXPECT_GE(v, st->parlimits.parlimits_low(j));
      EXPECT_LE(v, st->parlimits.parlimits_upp(j));
    }
    EXPECT_EQ(st->scratch.par_lo(j), lo) << j;
    EXPECT_EQ(st->scratch.par_hi(j), hi) << j;
  }
}

// Two terms of the AV series are too few near AV = 0.3: the fast chi2 turns
// negative and lengthens the series during the call. The chain minima are
// then re-evaluated, so that they hold for the series the call ends with.
TEST(Scubiducadevoce, ChainMinimaFollowALengthenedSeries) {
  auto st = mix_state(4, {}, 2);
  // Chains 1 to 3 start far below AV = 0.3, chain 4 nearer to it. With this
  // seed the series is lengthened in the one cycle after earlier chains have
  // taken new minima under the old series.
  const float AV_start[4] = {-0.8f, -0.6f, -0.4f, 0.2f};
  for (int c = 1; c <= 4; ++c) st->run.chains.chainpar(5, c) = AV_start[c - 1];
  chains_fixture::init_minima(*st, 4);
  ASSERT_EQ(st->rc_av_stuff.NRC_AV, 2);
  optimizer::EngineSettings call = chains_fixture::engine_settings(*st);
  call.Nmax_steps = 5;  // one cycle
  call.R_Threshold = 0.0f;
  std::ostringstream out;
  core::Writer w(out);
  optimizer::Random rng;
  int idum = -1;
  optimizer::scubiducadevoce(*st, rng, idum, call, st->run.chains, w);
  ASSERT_GT(st->rc_av_stuff.NRC_AV, 2);
  EXPECT_TRUE(contains(out.str(), "[VeryFastF_chi2] ATT!! Resized NRC_AV to"));
  for (int c = 1; c <= call.N_chains; ++c) {
    EXPECT_EQ(st->run.chains.CEne_min(c), energy(*st, st->run.chains.cpar_min.col(c))) << c;
    EXPECT_EQ(st->run.chains.CEne(c), energy(*st, st->run.chains.chainpar.col(c))) << c;
  }
}

// At a huge temperature the chains wander and their means beat their last
// positions: such a chain ends at its mean with the mean's energy.
TEST(Scubiducadevoce, ChainWhoseMeanIsLowerEndsAtItsMean) {
  auto st = mix_state(6);
  optimizer::EngineSettings call = chains_fixture::engine_settings(*st);
  call.N_chains = 6;
  call.Temp = 1e8f;
  call.R_Threshold = 0.0f;
  call.Nmax_steps = 60;
  std::ostringstream out;
  core::Writer w(out);
  optimizer::Random rng;
  int idum = -11;
  optimizer::scubiducadevoce(*st, rng, idum, call, st->run.chains, w);
  int at_mean = 0;
  for (int c = 1; c <= call.N_chains; ++c) {
    const float* mean = st->scratch.cpar_ave.col(c);
    const float E_mean = energy(*st, mean);
    EXPECT_EQ(st->run.chains.CEne(c), energy(*st, st->run.chains.chainpar.col(c)));
    EXPECT_LE(st->run.chains.CEne(c), E_mean);
    if (std::memcmp(st->run.chains.chainpar.col(c), mean, 7 * sizeof(float)) == 0) {
      ++at_mean;
      EXPECT_EQ(st->run.chains.CEne(c), E_mean);
      EXPECT_LE(st->run.chains.CEne_min(c), E_mean);
    }
  }
  EXPECT_GT(at_mean, 0);
}

// ------------------------------------------------------------ budget and lines

TEST(Scubiducadevoce, BudgetBelowNsimRunsExactlyOneCycle) {
  auto st = mix_state();
  optimizer::EngineSettings call = chains_fixture::engine_settings(*st);
  call.N_sim = 20;
  call.Nmax_steps = 5;
  call.R_Threshold = 0.0f;
  std::ostringstream out;
  core::Writer w(out);
  optimizer::Random rng;
  int idum = -5;
  const optimizer::EngineOutcome r =
      optimizer::scubiducadevoce(*st, rng, idum, call, st->run.chains, w);
  EXPECT_EQ(r.N_steps, 20);
  EXPECT_EQ(r.IsBurnInOver, 0);
}

// Which of the burn-in and no-convergence lines each verbosity writes.
TEST(Scubiducadevoce, ConvergenceLinesFollowTheVerbosity) {
  const std::string burn_in = "[Scubidu] Burn In over after       20 steps :)    @ T = 1.000E+00";
  const std::string nc_head =
      "[Scubidu] ATT: NO CONVERGENCE after       20 steps:(    @ Temperature = 1.000E+00  <R> =";
  const std::string nc_tail = " :(   ...but will keep going...";
  struct Case {
    int verbose;
    bool converge;
    bool burn_in, no_convergence, summary;
  };
  const Case cases[] = {
      {0, true, false, false, false},  {1, true, true, false, false},
      {2, true, true, false, true},    {0, false, false, false, false},
      {1, false, false, true, false},  {2, false, false, false, true},
  };
  for (const Case& k : cases) {
    auto st = mix_state();
    optimizer::EngineSettings call = chains_fixture::engine_settings(*st);
    call.i_verbose_fits = k.verbose;
    call.R_Threshold = k.converge ? 1e30f : 0.0f;
    call.Nmax_steps = 5;
    std::ostringstream out;
    core::Writer w(out);
    optimizer::Random rng;
    int idum = -5;
    const optimizer::EngineOutcome r =
        optimizer::scubiducadevoce(*st, rng, idum, call, st->run.chains, w);
    SCOPED_TRACE("verbose " + std::to_string(k.verbose) + (k.converge ? " converging" : ""));
    EXPECT_EQ(r.IsBurnInOver, k.converge ? 1 : 0);
    const std::vector<std::string> lines = lines_of(out.str());
    bool seen_burn_in = false, seen_nc = false;
    for (const std::string& l : lines) {
      if (l == burn_in) seen_burn_in = true;
      if (l.rfind(nc_head, 0) == 0) {
        seen_nc = true;
        EXPECT_EQ(l.size(), nc_head.size() + 9 + nc_tail.size());
        EXPECT_EQ(l.substr(l.size() - nc_tail.size()), nc_tail);
      }
    }
    EXPECT_EQ(seen_burn_in, k.burn_in);
    EXPECT_EQ(seen_nc, k.no_convergence);
    EXPECT_EQ(contains(out.str(), "[Scubidu] Leaving routine with <chi2> = "), k.summary);
    if (k.verbose == 0) {
      EXPECT_EQ(out.str(), "");
    }
  }
}

// ------------------------------------------------------------ moves and draws

// A flat chi2: every trial has the energy of its chain, so every step is
// accepted and no acceptance draw is made. The draws are then exactly the
// proposals': one ran2 for the pick and one gasdev per move, the picks of YAV
// (off) redrawn.
TEST(Scubiducadevoce, EqualEnergyTrialsAreAcceptedWithoutADraw) {
  auto st = flat_state(3, 0.01f);
  optimizer::EngineSettings call = chains_fixture::engine_settings(*st);
  call.N_chains = 3;
  call.N_sim = 10;
  call.Nmax_steps = 25;  // three cycles
  call.R_Threshold = 0.0f;
  std::ostringstream out;
  core::Writer w(out);
  optimizer::Random rng;
  int idum = -21;
  const optimizer::EngineOutcome r =
      optimizer::scubiducadevoce(*st, rng, idum, call, st->run.chains, w);
  EXPECT_EQ(r.N_steps, 30);
  EXPECT_EQ(r.eff, 1.0f);
  for (int c = 1; c <= 3; ++c) EXPECT_EQ(st->scratch.eff_c(c), 1.0f);

  optimizer::Random replay;
  int jdum = -21;
  const int N_par = 7, j_YAV = 6;
  for (int step = 0; step < 3 * 30; ++step) {
    int jm;
    do {
      const float u = replay.ran2(jdum);
      jm = static_cast<int>(u * static_cast<float>(N_par) + 1.0f);
      replay.gasdev(jdum);
    } while (jm == j_YAV);
  }
  EXPECT_EQ(idum, jdum);
  for (int c = 1; c <= 3; ++c) EXPECT_EQ(st->run.chains.chainpar(j_YAV, c), 0.0f);
}

// Frozen chains (every step 0): every move is a null move. The first N_sim of
// a chain's cycle are redrawn; later ones go on as steps, except picks of YAV
// (off), which are redrawn still.
TEST(Scubiducadevoce, NullMovesAndYavPicksAreRedrawn) {
  auto st = flat_state(2, 0.0f);
  optimizer::EngineSettings call = chains_fixture::engine_settings(*st);
  call.N_chains = 2;
  call.N_sim = 6;
  call.Nmax_steps = 6;  // two cycles
  call.R_Threshold = 0.0f;
  std::ostringstream out;
  core::Writer w(out);
  optimizer::Random rng;
  int idum = -13;
  const optimizer::EngineOutcome r =
      optimizer::scubiducadevoce(*st, rng, idum, call, st->run.chains, w);
  ASSERT_EQ(r.N_steps, 12);
  EXPECT_EQ(r.eff, 1.0f);

  optimizer::Random replay;
  int jdum = -13;
  int yav_past_limit = 0;
  for (int chain_cycle = 0; chain_cycle < 2 * 2; ++chain_cycle) {
    int n_null = 0;
    for (int step = 0; step < call.N_sim; ++step) {
      for (;;) {
        const int jm = static_cast<int>(replay.ran2(jdum) * 7.0f + 1.0f);
        replay.gasdev(jdum);
        if (++n_null <= call.N_sim) continue;
        if (jm == 6) {
          ++yav_past_limit;
          continue;
        }
        break;
      }
    }
  }
  EXPECT_EQ(idum, jdum);
  EXPECT_GT(yav_past_limit, 0);  // the case of a YAV pick past the null limit was met
}

// The same flat problem with the mirrored move on at probability 1: no
// mirrored move (and no draw for it) in the first cycle; in the second cycle
// the mirrored move draws.
TEST(Scubiducadevoce, NoMirroredMoveInTheFirstCycle) {
  auto replay_draws = [](int idum, int steps) {
    optimizer::Random replay;
    for (int step = 0; step < steps; ++step) {
      int jm;
      do {
        jm = static_cast<int>(replay.ran2(idum) * 7.0f + 1.0f);
        replay.gasdev(idum);
      } while (jm == 6);
    }
    return idum;
  };
  for (int cycles : {1, 2}) {
    auto st = flat_state(2, 0.01f);
    for (int j = 1; j <= 7; ++j) {
      st->scubi.i_HelpParMove2Average(j) = 1;
      st->scubi.prob_HelpParMove2Average(j) = 1.0f;
      st->run.chains.Gpar_ave(j) = 5.0f;  // far away: about half of the moves lead away from it
    }
    optimizer::EngineSettings call = chains_fixture::engine_settings(*st);
    call.N_chains = 2;
    call.N_sim = 10;
    call.Nmax_steps = cycles == 1 ? 5 : 10;
    call.R_Threshold = 0.0f;
    std::ostringstream out;
    core::Writer w(out);
    optimizer::Random rng;
    int idum = -33;
    const optimizer::EngineOutcome r =
        optimizer::scubiducadevoce(*st, rng, idum, call, st->run.chains, w);
    ASSERT_EQ(r.N_steps, 10 * cycles);
    if (cycles == 1) {
      EXPECT_EQ(idum, replay_draws(-33, 2 * 10));
    } else {
      EXPECT_NE(idum, replay_draws(-33, 2 * 20));
    }
  }
}

TEST(Scubiducadevoce, ParametersTestedForConvergence) {
  {
    auto st = mix_state();  // no YAV component: fn and YAV untested
    std::ostringstream out;
    core::Writer w(out);
    optimizer::Random rng;
    int idum = -1;
    optimizer::EngineSettings call = chains_fixture::engine_settings(*st);
    call.Nmax_steps = 5;
    optimizer::scubiducadevoce(*st, rng, idum, call, st->run.chains, w);
    EXPECT_EQ(st->scubi.N_par_GR, 5);
    for (int c = 1; c <= call.N_chains; ++c) EXPECT_EQ(st->run.chains.chainpar(6, c), 0.0f);
  }
  {
    auto st = mix_state(4, {0, 1, 0, 1});  // YAV on: only fn untested
    std::ostringstream out;
    core::Writer w(out);
    optimizer::Random rng;
    int idum = -1;
    optimizer::EngineSettings call = chains_fixture::engine_settings(*st);
    call.Nmax_steps = 5;
    optimizer::scubiducadevoce(*st, rng, idum, call, st->run.chains, w);
    EXPECT_EQ(st->scubi.N_par_GR, 6);
    float moved = 0;
    for (int c = 1; c <= call.N_chains; ++c) moved += st->run.chains.chainpar(6, c);
    EXPECT_GT(moved, 0.0f);
  }
}

// ------------------------------------------------------------ step factors

// On the flat problem the acceptance is 1, so every update multiplies the step
// factor by alpha_rate = 2; an update that would take a step beyond a fifth of
// its parameter's range is refused (for all chains in mode 1, per chain in
// mode 2). Three cycles, three updates.
TEST(Scubiducadevoce, StepFactorUpdateAndItsRefusal) {
  struct Case {
    int mode;
    float divisor;  // eps(fn) = (range of fn / 5) / divisor
    float alpha;
  };
  const Case cases[] = {
      {1, 1.5f, 1.0f},   // 2 * eps already too large: every update refused
      {1, 3.0f, 2.0f},   // 2 accepted, 4 refused twice
      {1, 100.0f, 8.0f}, // 2, 4, 8
      {2, 3.0f, 2.0f},
      {0, 100.0f, 1.0f}, // fixed factor
  };
  for (const Case& k : cases) {
    auto st = flat_state(3, 0.01f);
    st->scubi.i_UpdateAlpha = k.mode;
    st->scratch.eps(7) = (2.0f - 0.5f) / 5.0f / k.divisor;
    optimizer::EngineSettings call = chains_fixture::engine_settings(*st);
    call.N_chains = 3;
    call.N_sim = 10;
    call.Nmax_steps = 25;
    call.R_Threshold = 0.0f;
    std::ostringstream out;
    core::Writer w(out);
    optimizer::Random rng;
    int idum = -9;
    optimizer::scubiducadevoce(*st, rng, idum, call, st->run.chains, w);
    EXPECT_EQ(st->scubi.alpha, k.alpha) << "mode " << k.mode << " divisor " << k.divisor;
    for (int c = 1; c <= 3; ++c) EXPECT_EQ(st->scratch.a_c(c), k.alpha);
  }
}

// A badly converging parameter gets its step re-scaled by f_RescaleEps (the
// configuration sets 2), while the step stays below a fifth of the range.
TEST(Scubiducadevoce, RescaledStepLineDoublesTheStep) {
  auto st = mix_state();
  st->scubi.i_RescaleEps = 1;
  st->scubi.f_RescaleEps = 2.0f;
  st->scubi.i_UpdateAVYAVStep = 0;
  st->scubi.i_PickWorstR = 0;
  st->scratch.eps(5) = 1e-4f;  // AV barely moves while the chains start at different AV
  optimizer::EngineSettings call = chains_fixture::engine_settings(*st);
  call.R_Threshold = 0.0f;
  call.Nmax_steps = 40;
  std::ostringstream out;
  core::Writer w(out);
  optimizer::Random rng;
  int idum = -2;
  optimizer::scubiducadevoce(*st, rng, idum, call, st->run.chains, w);
  // Each re-scaling of AV doubles its step, starting from 1e-4.
  const std::string head = " ????Re-scaled eps_j: ";
  int seen = 0;
  float expected_old = 1e-4f;
  for (const std::string& l : lines_of(out.str())) {
    if (l.rfind(head, 0) != 0) continue;
    std::istringstream is(l.substr(head.size()));
    int j = 0;
    float old_eps = -1, new_eps = -1, R_j = 0, R_ave = 0;
    is >> j >> old_eps >> new_eps >> R_j >> R_ave;
    ASSERT_FALSE(is.fail()) << l;
    if (j != 5) continue;
    EXPECT_EQ(old_eps, expected_old) << l;
    EXPECT_EQ(new_eps, 2.0f * expected_old) << l;
    EXPECT_GT(R_j / R_ave, 3.0f) << l;
    expected_old = new_eps;
    ++seen;
  }
  EXPECT_GT(seen, 0) << out.str();
  // The argument eps itself is never changed: the re-scaling is the call's own.
  EXPECT_EQ(st->scratch.eps(5), 1e-4f);
}

// ------------------------------------------------------------ chain samples

// A step sink that keeps what it is handed.
struct RecordedSteps : optimizer::StepSink {
  struct Step {
    int i_step, i_chain, N_par;
    std::vector<float> par;
    float E;
  };
  std::vector<Step> steps;
  void step(int i_step, int i_chain, int N_par, const float* par, float E) override {
    steps.push_back({i_step, i_chain, N_par, std::vector<float>(par, par + N_par), E});
  }
};

TEST(Scubiducadevoce, HandsEveryStepOfEveryChainToItsSink) {
  auto st = mix_state(3);
  RecordedSteps sink;
  optimizer::EngineSettings call = chains_fixture::engine_settings(*st);
  call.N_chains = 3;
  call.N_sim = 10;
  call.Nmax_steps = 10;  // two cycles
  call.R_Threshold = 0.0f;
  call.steps = &sink;
  std::ostringstream out;
  core::Writer w(out);
  optimizer::Random rng;
  int idum = -4;
  optimizer::scubiducadevoce(*st, rng, idum, call, st->run.chains, w);
  ASSERT_EQ(sink.steps.size(), 2u * 3u * 10u);
  for (std::size_t k = 0; k < sink.steps.size(); ++k) {
    // Blocks of N_sim steps per chain, chain 1 first, cycle after cycle.
    const RecordedSteps::Step& s = sink.steps[k];
    EXPECT_EQ(s.i_chain, static_cast<int>((k / 10) % 3) + 1) << k;
    EXPECT_EQ(s.i_step, static_cast<int>(k % 10) + 1) << k;
    EXPECT_EQ(s.N_par, 7);
    // The position after the step, with its energy.
    EXPECT_EQ(s.E, energy(*st, s.par.data())) << k;
  }
  // The last step of each chain is where the chain ends, unless it ends at
  // its mean.
  for (int c = 1; c <= 3; ++c) {
    const RecordedSteps::Step& last = sink.steps[static_cast<std::size_t>(30 + 10 * c - 1)];
    const std::vector<float> end(st->run.chains.chainpar.col(c),
                                 st->run.chains.chainpar.col(c) + 7);
    if (st->run.chains.CEne(c) == last.E) {
      EXPECT_EQ(last.par, end) << c;
    }
  }

  // Without a sink nothing is handed over, and the chains take the same path.
  auto again = mix_state(3);
  call.steps = nullptr;
  int idum2 = -4;
  optimizer::Random rng2;
  optimizer::scubiducadevoce(*again, rng2, idum2, call, again->run.chains, w);
  EXPECT_EQ(idum2, idum);
}

// ------------------------------------------------------------ reports

// Two frozen chains (all steps 0 but YAV's, which is off) on the flat
// problem: every figure of the progress line and the summary is known.
TEST(Scubiducadevoce, ProgressAndSummaryLines) {
  auto st = flat_state(2, 0.0f);
  const float x1[4] = {0.25f, 0.25f, 0.25f, 0.25f};
  const float x2[4] = {0.5f, 0.25f, 0.125f, 0.125f};  // sums to 1 exactly: rescaling is exact
  for (int j = 1; j <= 4; ++j) {
    st->run.chains.chainpar(j, 1) = x1[j - 1];
    st->run.chains.chainpar(j, 2) = x2[j - 1];
  }
  st->run.chains.chainpar(5, 1) = 0.5f;
  st->run.chains.chainpar(5, 2) = 1.5f;
  for (int c = 1; c <= 2; ++c) {
    for (int j = 1; j <= 7; ++j) st->run.chains.cpar_min(j, c) = st->run.chains.chainpar(j, c);
    st->run.chains.CEne_min(c) = 50.0f;
  }
  for (int j = 1; j <= 7; ++j) st->run.chains.Gpar_min(j) = st->run.chains.chainpar(j, 1);
  st->run.chains.GE_min = 50.0f;
  st->scratch.eps(6) = 0.7f;  // YAV is off: its moves are redrawn whatever its step
  optimizer::EngineSettings call = chains_fixture::engine_settings(*st);
  call.N_chains = 2;
  call.N_sim = 10;
  call.Nmax_steps = 10;  // two cycles, one progress line
  call.R_Threshold = 1.2f;
  call.i_verbose_fits = 2;
  std::ostringstream out;
  core::Writer w(out);
  optimizer::Random rng;
  int idum = -17;
  const optimizer::EngineOutcome r =
      optimizer::scubiducadevoce(*st, rng, idum, call, st->run.chains, w);
  ASSERT_EQ(r.N_steps, 20);
  EXPECT_EQ(r.eff, 1.0f);

  // R_j = N_par_GR * 10 * R_Threshold + 9999 = 10059 for the frozen chains.
  const std::string R = "*******";
  const std::vector<std::string> expected = {
      "[Scubidu] N_steps=       10 2Emin=1.0000E+02  T=1.00E+00  a=1.00E+00  a*eps_x=0.00E+00"
      "  a*eps_AV=0.00E+00  eff%=100.00  <R>=****** <******   1 d= 0.2500 sig= 0.1768",
      "[Scubidu] Leaving routine with <chi2> =  1.00000E+02 +/-  0.00000E+00"
      "   |  chi2(<p_last>) =  1.00000E+02",
      std::string(28, ' ') + "Gchi2_min =  1.00000E+02 (FAST) &   1.00000E+02 (SLOW)",
      std::string(30, ' ') + "<eff %> =    100.00000 +/-      0.00000",
      std::string(30, ' ') + "<alpha> =  1.00000E+00 +/-  0.00000E+00",
      std::string(30, ' ') + "<eps_j> =  1.00000E-01 +/-  2.64575E-01"
                             "   |  <a> * <eps_j>  =  1.00000E-01   |  <a> * eps_AV  =  0.00000E+00",
      std::string(34, ' ') + "<R> =  10059.00000  | R_Threshold =      1.20000  (0)",
      std::string(30, ' ') + "N_steps =       20   <= Nmax_steps =       10",
      std::string(28, ' ') + "eff_min % =  0.00000E+00",
      "",
      "[Scubidu] Gpar_ave & par_last(j) chain-stats after Scubi-run",
      "[Scubidu] j =  1  <Gp>=  37.50 +/-  17.68 | <p_last> =  37.50 +/-  17.68  |  Range= 25.00"
      " -->  50.00 |  Delta=  25.00  |  Gp_min=  25.000 ~  25 | R_j = " + R,
      "[Scubidu] j =  2  <Gp>=  25.00 +/-   0.00 | <p_last> =  25.00 +/-   0.00  |  Range= 25.00"
      " -->  25.00 |  Delta=   0.00  |  Gp_min=  25.000 ~  25 | R_j = " + R,
      "[Scubidu] j =  3  <Gp>=  18.75 +/-   8.84 | <p_last> =  18.75 +/-   8.84  |  Range= 12.50"
      " -->  25.00 |  Delta=  12.50  |  Gp_min=  25.000 ~  25 | R_j = " + R,
      "[Scubidu] j =  4  <Gp>=  18.75 +/-   8.84 | <p_last> =  18.75 +/-   8.84  |  Range= 12.50"
      " -->  25.00 |  Delta=  12.50  |  Gp_min=  25.000 ~  25 | R_j = " + R,
      "[Scubidu] j =  5  <Gp>=   1.00 +/-   0.71 | <p_last> =   1.00 +/-   0.71  |  Range=  0.50"
      " -->   1.50 |  Delta=   1.00  |  Gp_min=   0.500 ~   1 | R_j = " + R,
      "[Scubidu] j =  6  <Gp>=   0.00 +/-   0.00 | <p_last> =   0.00 +/-   0.00  |  Range=  0.00"
      " -->   0.00 |  Delta=   0.00  |  Gp_min=   0.000 ~   0 | R_j =   0.000",
      "[Scubidu] j =  7  <Gp>=   1.00 +/-   0.00 | <p_last> =   1.00 +/-   0.00  |  Range=  1.00"
      " -->   1.00 |  Delta=   0.00  |  Gp_min=   1.000 ~   1 | R_j =   0.000",
      "",
      "[Scubidu] Chains Minima after Scubi-run",
      "[Scubidu] Chain-chi2_min =    100.00   100.00",
      "[Scubidu] j =  1  |  p_j =    25.000   50.000",
      "[Scubidu] j =  2  |  p_j =    25.000   25.000",
      "[Scubidu] j =  3  |  p_j =    25.000   12.500",
      "[Scubidu] j =  4  |  p_j =    25.000   12.500",
      "[Scubidu] j =  5  |  p_j =     0.500    1.500",
      "[Scubidu] j =  6  |  p_j =     0.000    0.000",
      "[Scubidu] j =  7  |  p_j =     1.000    1.000",
      "[Scubidu] Best Chain =   1  2*CEne_min =   100.00 | 2*GE_min =   100.00  | Diff =     0.00",
      "",
  };
  const std::vector<std::string> got = lines_of(out.str());
  ASSERT_EQ(got.size(), expected.size()) << out.str();
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], expected[k]) << "line " << k + 1;
}

// Thirteen chains: the chain minima lines hold twelve values, then continue.
TEST(Scubiducadevoce, ChainMinimaLinesWrapAfterTwelveValues) {
  auto st = flat_state(13, 0.0f);
  for (int c = 1; c <= 13; ++c) {
    for (int j = 1; j <= 4; ++j) st->run.chains.chainpar(j, c) = 0.25f;
    for (int j = 1; j <= 7; ++j) st->run.chains.cpar_min(j, c) = st->run.chains.chainpar(j, c);
  }
  optimizer::EngineSettings call = chains_fixture::engine_settings(*st);
  call.N_chains = 13;
  call.N_sim = 4;
  call.Nmax_steps = 1;
  call.i_verbose_fits = 2;
  std::ostringstream out;
  core::Writer w(out);
  optimizer::Random rng;
  int idum = -1;
  optimizer::scubiducadevoce(*st, rng, idum, call, st->run.chains, w);
  std::string twelve_E, twelve_p;
  for (int k = 0; k < 12; ++k) twelve_E += "   100.00", twelve_p += "   25.000";
  const std::string text = out.str();
  EXPECT_TRUE(contains(text, "[Scubidu] Chain-chi2_min = " + twelve_E + "\n   100.00\n")) << text;
  EXPECT_TRUE(contains(text, "[Scubidu] j =  1  |  p_j = " + twelve_p + "\n   25.000\n")) << text;
}

}  // namespace
}  // namespace korvandel
