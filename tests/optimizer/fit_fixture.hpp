// Small fitting problems for the fit loop and the reduced-base refit, built
// directly in a State, and a compact way to call Fit_Scubidu on the run's
// chain arrays.
//
// The line problem: a few components with narrow absorption lines on an
// evenly spaced 1 A grid, and an observed spectrum that is the known mix of
// them, reddened and then convolved with known kinematics exactly as the
// model routines do it (calc_fsyn on the unsmoothed base, then GaussSmooth).
#ifndef KORVANDEL_TESTS_OPTIMIZER_FIT_FIXTURE_HPP
#define KORVANDEL_TESTS_OPTIMIZER_FIT_FIXTURE_HPP

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "core/text_records.hpp"
#include "extinction/red_term.hpp"
#include "model/gauss_smooth.hpp"
#include "model/synth.hpp"
#include "optimizer/chains_fixture.hpp"
#include "optimizer/fit_loop.hpp"
#include "optimizer/random.hpp"

namespace korvandel::fit_fixture {

struct LinesProblem {
  int Nl = 500;                  // points, 1 A apart from 4000 A
  std::vector<float> x_true{0.2f, 0.5f, 0.3f};
  float AV_true = 0.4f;
  float v0_true = 50.0f, vd_true = 150.0f;
  int n_gauss = 21;
};

// A(l)/A(V) of a power-law curve, (5500/l)^1.3.
inline float q_of(float l) { return std::pow(5500.0f / l, 1.3f); }

// Settings that every fit problem shares: the model and series controls, the
// engine settings, the properties of the components read by the report.
inline void common_settings(core::State& st, int n_gauss, float l_norm) {
  const int N = st.base.N_base;
  st.n_gauss = n_gauss;
  st.fxk_fits = 0;
  st.rc_av_stuff.NRC_AV_Default = 10;
  st.rc_av_stuff.NRC_AV = 10;
  st.rc_av_stuff.i_RC_CRASH_FLAG = 0;
  chains_fixture::default_engine_settings(st);
  st.calcmass.q_norm = q_of(l_norm);
  st.calcmass.i_FitPowerLaw = 0;
  for (int j = 1; j <= N; ++j) {
    st.age_and_met.age_j(j) = 1.0e8f * static_cast<float>(j);
    st.age_and_met.Z_j(j) = 0.004f * static_cast<float>(j);
    st.calcmass.fbase_norm(j) = 1.0e-5f * static_cast<float>(j);
  }
}

inline void build_lines_problem(core::State& st, const LinesProblem& mock) {
  const int N = static_cast<int>(mock.x_true.size()), Nl = mock.Nl;
  const float l_norm = 4250.0f;
  st.base.N_base = N;
  st.obs.Nl_obs = Nl;
  st.yav_stuff.N_YAV_components = 0;
  for (int j = 1; j <= N; ++j) st.yav_stuff.iYAV_flag(j) = 0;
  for (int i = 1; i <= Nl; ++i) {
    const float l = 4000.0f + static_cast<float>(i - 1);
    st.obs.l_obs(i) = l;
    st.red_factor(i) = -0.4f * (q_of(l) - q_of(l_norm));
  }
  // Component j: a sloped continuum with six absorption lines of its own,
  // 1 at l_norm.
  for (int j = 1; j <= N; ++j) {
    const float slope = -0.3f + 0.35f * static_cast<float>(j - 1);
    auto shape = [&](float l) {
      float f = 1.0f + slope * (l - l_norm) / 250.0f;
      for (int k = 0; k < 6; ++k) {
        const float centre = 4030.0f + 70.0f * static_cast<float>(k) + 20.0f * static_cast<float>(j);
        const float d = (l - centre) / 2.5f;
        f *= 1.0f - 0.4f * std::exp(-0.5f * d * d);
      }
      return f;
    };
    const float norm = shape(l_norm);
    for (int i = 1; i <= Nl; ++i) {
      const float f = shape(st.obs.l_obs(i)) / norm;
      st.obase.of_base(j, i) = f;
      st.base.f_base(j, i) = f;
    }
  }
  // The observed spectrum: the reddened mix, then the kinematics.
  std::vector<float> AV_j(static_cast<std::size_t>(N), mock.AV_true);
  std::vector<float> m(static_cast<std::size_t>(Nl));
  model::calc_fsyn(st, mock.x_true.data(), AV_j.data(), m.data());
  std::ostringstream sink;
  core::Writer w(sink);
  model::GaussSmooth(Nl, st.obs.l_obs.data(), m.data(), mock.v0_true, mock.vd_true, mock.n_gauss,
                     Nl, st.obs.l_obs.data(), st.obs.f_obs.data(), st.scratch.gauss, w);
  for (int i = 1; i <= Nl; ++i) st.obs.wei_obs(i) = 100.0f;  // errors of 1 per cent
  for (int j = 1; j <= N; ++j) {
    st.parlimits.parlimits_low(j) = 0.0f;
    st.parlimits.parlimits_upp(j) = 2.0f;
  }
  st.parlimits.parlimits_low(N + 1) = -0.5f;
  st.parlimits.parlimits_upp(N + 1) = 2.0f;
  st.parlimits.parlimits_low(N + 2) = 0.0f;
  st.parlimits.parlimits_upp(N + 2) = 0.0f;
  st.parlimits.parlimits_low(N + 3) = 0.5f;
  st.parlimits.parlimits_upp(N + 3) = 2.0f;
  common_settings(st, mock.n_gauss, l_norm);
}

// The engine's mix problem (chains_fixture) with its base also as the
// unsmoothed base, ready for the fit loop.
inline void build_mix_problem(core::State& st, const chains_fixture::MixProblem& mix) {
  chains_fixture::build_mix_problem(st, mix);
  for (int j = 1; j <= mix.N_base; ++j) {
    for (int i = 1; i <= mix.Nl; ++i) st.obase.of_base(j, i) = st.base.f_base(j, i);
  }
  common_settings(st, 13, 5500.0f);
}

// The schedule of a test fit: three loops from T = 100 to 1, step divisors
// 10 to 1000, thresholds 1.3 to 1.1 with the soft test, 50 steps a cycle, a
// budget of 1000 steps, a target acceptance of 0.25, restart rule 1.
inline optimizer::Schedule test_schedule() {
  return {.N_loops = 3,
          .Temp_ini = 100.0f,
          .Temp_fin = 1.0f,
          .fini_eps = 10.0f,
          .ffin_eps = 1000.0f,
          .R_ini = 1.3f,
          .R_fin = 1.1f,
          .GR_method = 0,
          .N_sim = 50,
          .Nmax_steps = 1000,
          .eff_target = 0.25f,
          .i_Worst2Best = 1};
}

// The settings of a test fit of the problem in `st`: four chains, every
// point effective, the kinematics fitted within -500 .. 500 (v0) and
// 0 .. 500 km/s (vd), silent.
inline optimizer::FitSettings test_settings(const core::State& st) {
  optimizer::FitSettings s;
  s.N_par = st.base.N_base + 3;
  s.N_chains = 4;
  s.Nl_eff = st.obs.Nl_obs;
  s.v0_low = -500.0f;
  s.v0_upp = 500.0f;
  s.vd_low = 0.0f;
  s.vd_upp = 500.0f;
  return s;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream is(text);
  for (std::string l; std::getline(is, l);) out.push_back(l);
  return out;
}

inline bool starts_with(const std::string& s, const std::string& p) {
  return s.compare(0, p.size(), p) == 0;
}

inline bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// The bit pattern of a real, for comparisons that must be exact.
inline std::uint32_t bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

}  // namespace korvandel::fit_fixture

#endif
