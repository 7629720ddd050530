// Small synthetic fitting problems for the chains engine, built directly in a
// State: a few smooth component spectra on a grid, a reddening term of a
// power-law extinction curve, and an observed spectrum that is a known mix of
// the components, with the fast-chi2 terms precomputed. Shared by the engine
// tests and the engine benchmark.
#ifndef KORVANDEL_TESTS_OPTIMIZER_CHAINS_FIXTURE_HPP
#define KORVANDEL_TESTS_OPTIMIZER_CHAINS_FIXTURE_HPP

#include <cmath>
#include <memory>
#include <sstream>
#include <vector>

#include "core/state.hpp"
#include "core/text_records.hpp"
#include "model/fast_chi2.hpp"
#include "optimizer/chains.hpp"
#include "optimizer/random.hpp"

namespace korvandel::chains_fixture {

struct MixProblem {
  int N_base = 4;
  int Nl = 300;
  int NRC_AV = 10;
  std::vector<float> x_true;   // light fractions of the observed mix (default: equal)
  float AV_true = 0.3f;
  std::vector<int> yav_flags;  // iYAV_flag per component (default: all 0)
  bool flat = false;           // all components zero: chi2 = chi2_0 for every vector
};

// The observed spectrum, the base and the reddening term of a known mix; the
// parameter box x in [0, 2], AV in [-1, 3], YAV in [0, 2] (both 0 when no
// component carries YAV), fn in [0.5, 2]; calc_RC_terms done.
inline void build_mix_problem(core::State& st, const MixProblem& mix) {
  const int N = mix.N_base, Nl = mix.Nl;
  st.base.N_base = N;
  st.obs.Nl_obs = Nl;
  std::vector<float> x = mix.x_true;
  if (x.empty()) x.assign(static_cast<std::size_t>(N), 1.0f / static_cast<float>(N));
  st.yav_stuff.N_YAV_components = 0;
  for (int j = 1; j <= N; ++j) {
    const int flag = mix.yav_flags.empty() ? 0 : mix.yav_flags[static_cast<std::size_t>(j - 1)];
    st.yav_stuff.iYAV_flag(j) = flag;
    if (flag != 0) ++st.yav_stuff.N_YAV_components;
  }
  for (int i = 1; i <= Nl; ++i) {
    const float l = 3800.0f + 3400.0f * static_cast<float>(i - 1) / static_cast<float>(Nl - 1);
    st.obs.l_obs(i) = l;
    // A(l)/A(V) ~ (5500/l)^1.3, normalised at 5500 A.
    st.red_factor(i) = -0.4f * (std::pow(5500.0f / l, 1.3f) - 1.0f);
    float model = 0;
    for (int j = 1; j <= N; ++j) {
      // Component j: a power-law continuum of its own slope with one broad
      // absorption feature at its own wavelength, 1 at 5500 A.
      const float t = static_cast<float>(j - 1) / static_cast<float>(N > 1 ? N - 1 : 1);
      const float slope = -1.5f + 3.0f * t;
      const float centre = 4000.0f + 3000.0f * t;
      const float dl = (l - centre) / 150.0f;
      const float f = mix.flat ? 0.0f
                                : std::pow(l / 5500.0f, slope) * (1.0f - 0.3f * std::exp(-dl * dl));
      st.base.f_base(j, i) = f;
      const float AVj = mix.AV_true;
      model += x[static_cast<std::size_t>(j - 1)] * f * std::pow(10.0f, AVj * st.red_factor(i));
    }
    // Flat problem: chi2 = sum (8 * 0.125)^2 = Nl exactly.
    st.obs.f_obs(i) = mix.flat ? 0.125f : model;
    st.obs.wei_obs(i) = mix.flat ? 8.0f : 10.0f;  // error 0.125 or 0.1
  }
  for (int j = 1; j <= N; ++j) {
    st.parlimits.parlimits_low(j) = 0.0f;
    st.parlimits.parlimits_upp(j) = 2.0f;
  }
  const bool yav = st.yav_stuff.N_YAV_components > 0;
  st.parlimits.parlimits_low(N + 1) = -1.0f;
  st.parlimits.parlimits_upp(N + 1) = 3.0f;
  st.parlimits.parlimits_low(N + 2) = 0.0f;
  st.parlimits.parlimits_upp(N + 2) = yav ? 2.0f : 0.0f;
  st.parlimits.parlimits_low(N + 3) = 0.5f;
  st.parlimits.parlimits_upp(N + 3) = 2.0f;
  st.rc_av_stuff.NRC_AV = mix.NRC_AV;
  st.rc_av_stuff.i_RC_CRASH_FLAG = 0;
  std::ostringstream sink;
  core::Writer w(sink);
  model::calc_RC_terms(st, w);
}

// Engine settings close to a typical configuration: one step factor for all
// chains, worst-R picks, adaptive AV/YAV steps, no mirrored moves.
inline void default_engine_settings(core::State& st) {
  auto& tp = st.scubi;
  tp.alpha = 1.0f;
  tp.alpha_rate = 2.0f;
  tp.i_RescaleEps = 0;
  tp.f_RescaleEps = 0.0f;
  tp.i_UpdateAlpha = 1;
  tp.i_MoveOneParOnly = 1;
  tp.i_PickWorstR = 1;
  tp.prob_PickWorstR = 0.2f;
  tp.i_UpdateAVYAVStep = 1;
  tp.i_HelpParMove2Average.fill(0);
  tp.prob_HelpParMove2Average.fill(0.0f);
}

// The chain minima and the global minimum from the chains' current
// positions, as the fit loop sets them before an engine call.
inline void init_minima(core::State& st, int N_chains) {
  const int N_par = st.base.N_base + 3;
  std::ostringstream sink;
  core::Writer w(sink);
  st.run.chains.GE_min = 0;
  for (int c = 1; c <= N_chains; ++c) {
    for (int j = 1; j <= N_par; ++j) st.run.chains.cpar_min(j, c) = st.run.chains.chainpar(j, c);
    st.run.chains.CEne_min(c) =
        model::fpar_vfchi2(st, N_par, st.run.chains.chainpar.col(c), 0, w) / 2.0f;
    if (c == 1 || st.run.chains.CEne_min(c) < st.run.chains.GE_min) {
      st.run.chains.GE_min = st.run.chains.CEne_min(c);
      for (int j = 1; j <= N_par; ++j) st.run.chains.Gpar_min(j) = st.run.chains.chainpar(j, c);
    }
  }
  for (int j = 1; j <= N_par; ++j) st.run.chains.Gpar_ave(j) = st.run.chains.Gpar_min(j);
}

// Starting chains: chain c has light fractions proportional to 1 + (j + c)
// mod 3, summing to fn = 1, AV = 0.05 c, YAV = 0; step sizes a tenth of each
// range (YAV's 0 when it is off); then the minima (init_minima).
inline void seed_chains(core::State& st, int N_chains) {
  const int N = st.base.N_base, N_par = N + 3;
  for (int c = 1; c <= N_chains; ++c) {
    float S = 0;
    for (int j = 1; j <= N; ++j) S += 1.0f + static_cast<float>((j + c) % 3);
    for (int j = 1; j <= N; ++j) {
      st.run.chains.chainpar(j, c) = (1.0f + static_cast<float>((j + c) % 3)) / S;
    }
    st.run.chains.chainpar(N + 1, c) = 0.05f * static_cast<float>(c);
    st.run.chains.chainpar(N + 2, c) = 0.0f;
    st.run.chains.chainpar(N + 3, c) = 1.0f;
  }
  for (int j = 1; j <= N_par; ++j) {
    st.scratch.eps(j) = (st.parlimits.parlimits_upp(j) - st.parlimits.parlimits_low(j)) / 10.0f;
  }
  init_minima(st, N_chains);
}

// The settings of an engine call on the problem in `st`, as the tests start
// from: four chains of 20 steps a cycle and a budget of 100 steps, at T = 1
// with R_Threshold 1.2 and the soft test, a target acceptance of 0.25 and the
// step sizes of st.scratch.eps (those of seed_chains); silent, no step sink.
inline optimizer::EngineSettings engine_settings(core::State& st) {
  optimizer::EngineSettings s;
  s.N_par = st.base.N_base + 3;
  s.N_chains = 4;
  s.N_sim = 20;
  s.Nmax_steps = 100;
  s.Temp = 1.0f;
  s.R_Threshold = 1.2f;
  s.GR_method = 0;
  s.eff_target = 0.25f;
  s.eps = st.scratch.eps.data();
  return s;
}

}  // namespace korvandel::chains_fixture

#endif
