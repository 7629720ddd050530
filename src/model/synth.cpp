#include "model/synth.hpp"

#include <array>
#include <cmath>

#include "extinction/red_term.hpp"
#include "model/gauss_smooth.hpp"

namespace korvandel::model {

void calc_fsyn(const core::State& st, const float* x, const float* AV_j, float* f_syn) {
  const int N_base = st.base.N_base;
  const int Nl = st.obs.Nl_obs;

  // Components usually share one or two extinctions (AV, AV + YAV). The
  // power 10^(AV_j red_factor(i)) is the same function of the same two
  // numbers for all components of one extinction, so it is evaluated once
  // per distinct AV_j and point: slot(j) names the distinct value of AV_j.
  std::array<int, core::Nb_max> slot;
  std::array<float, core::Nb_max> av;   // the distinct AV_j
  std::array<float, core::Nb_max> ax;   // |x_j|: a negative trial counts as positive
  int n_av = 0;
  for (int j = 0; j < N_base; ++j) {
    ax[j] = std::fabs(x[j]);
    int s = 0;
    while (s < n_av && !(av[s] == AV_j[j])) ++s;
    if (s == n_av) av[n_av++] = AV_j[j];
    slot[j] = s;
  }

  std::array<float, core::Nb_max> pw;
  for (int i = 1; i <= Nl; ++i) {
    const float rf = st.red_factor(i);
    for (int s = 0; s < n_av; ++s) pw[s] = extinction::reddening_power(av[s], rf);
    float sum = 0.0f;  // single-precision running sum, j = 1 .. N_base
    for (int j = 0; j < N_base; ++j) {
      const float xf = ax[j] * st.base.f_base(j + 1, i);  // |x_j| f_base(j, i) rounded to single
      sum = sum + xf * pw[slot[j]];
    }
    f_syn[i - 1] = sum;
  }
}

void kcalc_fsyn(core::State& st, int N, const float* x, const float* AV_j, float v0, float vd,
                float* f_syn, core::Writer& msg) {
  if (st.fxk_fits == 1) {  // the base already carries the fixed kinematics
    calc_fsyn(st, x, AV_j, f_syn);
    return;
  }
  float* m = st.scratch.fsyn_m.data();
  calc_fsyn(st, x, AV_j, m);
  const float* l = st.obs.l_obs.data();
  GaussSmooth(N, l, m, v0, vd, st.n_gauss, N, l, f_syn, st.scratch.gauss, msg);
}

double weighted_chi2(const core::Obs& obs, const float* f_syn) {
  double chi2 = 0.0;
  for (int i = 1; i <= obs.Nl_obs; ++i) {
    const float w = obs.wei_obs(i);
    if (w == 0.0f) continue;
    const double r = static_cast<double>(w) *
                     (static_cast<double>(f_syn[i - 1]) - static_cast<double>(obs.f_obs(i)));
    chi2 += r * r;
  }
  return chi2;
}

double slowf_chi2(core::State& st, const float* x, const float* AV_j) {
  float* f = st.scratch.slow_fsyn.data();
  calc_fsyn(st, x, AV_j, f);
  return weighted_chi2(st.obs, f);
}

double fk_chi2(core::State& st, const float* x, const float* AV_j, float v0, float vd,
               core::Writer& msg) {
  float* f = st.scratch.fk_fsyn.data();
  kcalc_fsyn(st, st.obs.Nl_obs, x, AV_j, v0, vd, f, msg);
  return weighted_chi2(st.obs, f);
}

float fpar_slowchi2(core::State& st, int N_par, const float* par) {
  // par = (x_1 .. x_N, AV, YAV, fn); the x_j enter as they stand, fn unused.
  const int N_x = N_par - 3;
  const float AV = par[N_x];
  const float YAV = par[N_x + 1];
  float* AV_j = st.scratch.AV_j_slow.data();
  extinction::update_av_array(st.yav_stuff, N_x, AV, YAV, AV_j);
  return static_cast<float>(slowf_chi2(st, par, AV_j));  // rounded to single
}

}  // namespace korvandel::model
