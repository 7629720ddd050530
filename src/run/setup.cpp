#include "run/setup.hpp"

#include <algorithm>

#include "optimizer/parvec.hpp"
#include "run/step_counts.hpp"

namespace korvandel::run {

using core::Array2;
using core::ParLimits;
using core::ScubiTechnicalParameters;
using core::State;
using core::Writer;

void setup_parameters(State& st, optimizer::Random& rng, int& N_sim, int& Nmax_steps,
                      Writer& msg) {
  const core::Config& cfg = st.run.cfg;
  const int N_base = st.base.N_base;
  const bool yav_on = st.yav_stuff.N_YAV_components != 0;

  // Layout.
  const int N_par = N_base + 3;
  const int iAV = N_base + 1, iYAV = N_base + 2, ifn = N_base + 3;
  st.run.N_par = N_par;

  // The box: the fits keep every move inside it.
  ParLimits& box = st.parlimits;
  for (int j = 1; j <= N_base; ++j) {
    box.parlimits_low(j) = 0.0f;
    box.parlimits_upp(j) = cfg.fn_upp;
  }
  box.parlimits_low(iAV) = cfg.AV_low;
  box.parlimits_upp(iAV) = cfg.AV_upp;
  box.parlimits_low(iYAV) = yav_on ? cfg.YAV_low : 0.0f;
  box.parlimits_upp(iYAV) = yav_on ? cfg.YAV_upp : 0.0f;
  box.parlimits_low(ifn) = cfg.fn_low;
  box.parlimits_upp(ifn) = cfg.fn_upp;

  // Narrower intervals for the random starting values.
  const float lo_fn = std::max(cfg.fn_low, 0.9f), hi_fn = std::min(cfg.fn_upp, 1.1f);
  const float lo_AV = std::max(cfg.AV_low, 0.0f), hi_AV = std::min(cfg.AV_upp, 1.0f);
  const float lo_YAV = yav_on ? std::max(cfg.YAV_low, 0.0f) : 0.0f;
  const float hi_YAV = yav_on ? std::min(cfg.YAV_upp, 1.0f) : 0.0f;

  // Chain 1: a fixed point.
  Array2<float>& chainpar = st.run.chains.chainpar;
  const float x_equal = 1.0f / static_cast<float>(N_base);
  for (int j = 1; j <= N_base; ++j) chainpar(j, 1) = x_equal;
  chainpar(iAV, 1) = 0.0f;
  chainpar(iYAV, 1) = 0.0f;
  chainpar(ifn, 1) = 1.0f;

  // Chains 2 .. N_chains, each in turn: fn, the population vector, AV, YAV.
  int& idum = st.run.idum;
  for (int c = 2; c <= cfg.N_chains; ++c) {
    float* p = chainpar.col(c);
    float u = rng.ran2(idum);
    const float fn = lo_fn + u * (hi_fn - lo_fn);
    optimizer::Generate_PopVector(rng, idum, N_base, cfg.x_pop_max, p, msg);
    for (int j = 1; j <= N_base; ++j) p[j - 1] = p[j - 1] * fn;
    u = rng.ran2(idum);
    p[iAV - 1] = lo_AV + u * (hi_AV - lo_AV);
    u = rng.ran2(idum);  // drawn also when YAV is off (both ends 0)
    p[iYAV - 1] = lo_YAV + u * (hi_YAV - lo_YAV);
    p[ifn - 1] = fn;
  }

  // Mirrored moves towards the chains' mean: fn takes the light fractions'
  // settings, AV and YAV their own; YAV none when it is off.
  ScubiTechnicalParameters& sc = st.scubi;
  for (int k = 1; k <= N_par; ++k) {
    const bool ext = k == iAV || k == iYAV;
    sc.i_HelpParMove2Average(k) = ext ? cfg.i_HelpAVYAVMove2Average : cfg.i_HelpPopVectorMove2Average;
    sc.prob_HelpParMove2Average(k) =
        ext ? cfg.prob_HelpAVYAVMove2Average : cfg.prob_HelpPopVectorMove2Average;
  }
  if (!yav_on) {
    sc.i_HelpParMove2Average(iYAV) = 0;
    sc.prob_HelpParMove2Average(iYAV) = 0.0f;
  }

  // Engine settings of the first fits. fn is never tested for convergence,
  // nor YAV when it is off.
  sc.N_par_GR = yav_on ? N_par - 1 : N_par - 2;
  // The worst-converged parameter is moved with at least the chance
  // 5 / N_par_GR, but never with more than 5/6, the chance the rule gives
  // six tested parameters. It is picked among the tested ones, which never
  // include fn, the only parameter that moves the total flux: at a chance of
  // 1 (five tested parameters or fewer: four components or fewer, three
  // with YAV) every step after a call's first cycle would move that one
  // parameter, fn would stay where the first cycle left it, and the chains
  // would freeze.
  // Below the cap the rule is unchanged, bit for bit.
  const float pick_cap = 5.0f / 6.0f;
  sc.prob_PickWorstR =
      std::min(std::max(cfg.prob_PickWorstR, 5.0f / static_cast<float>(sc.N_par_GR)), pick_cap);
  // Single-precision products, fraction dropped.
  N_sim = step_count(N_par, cfg.fN_sim);
  Nmax_steps = step_count(N_par, cfg.fNmax_steps);
}

optimizer::FitSettings fit_settings(const core::Run& r) {
  const core::Config& c = r.cfg;
  optimizer::FitSettings s;
  s.N_par = r.N_par;
  s.N_chains = c.N_chains;
  s.Nl_eff = r.Nl_eff;
  s.IsKinFixed = r.IsKinFixed;
  s.v0_low = c.v0_low;
  s.v0_upp = c.v0_upp;
  s.vd_low = c.vd_low;
  s.vd_upp = c.vd_upp;
  s.i_verbose_fits = c.i_verbose_fits;
  s.i_PrintAgeMass = c.i_verbose_fits;
  return s;
}

}  // namespace korvandel::run
