#include "optimizer/reduced_base.hpp"

#include <algorithm>
#include <cmath>

#include "optimizer/fit_loop.hpp"
#include "optimizer/indexx.hpp"
#include "optimizer/parvec.hpp"

namespace korvandel::optimizer {

namespace {

using core::Layout;

const Layout& ranking_line() {
  using namespace core;
  static const Layout l{Lit("[EX0s_Fit_Scubi] "), I(3), Lit(" : x_Test("), I(3), Lit(" ) = "),
                        F(7, 3), Lit("%   ==>  Cumulative Sum = "), F(7, 3), Lit("%")};
  return l;
}

const Layout& too_few_line() {
  using namespace core;
  static const Layout l{Lit("[EX0s_Fit_Scubi] ATT: N_base_Relevant = "), I(3),
                        Lit(" < N_base_min = "), I(3),
                        Lit(" elements in the reduced base! ")};
  return l;
}

const Layout& too_few_light_line() {
  using namespace core;
  static const Layout l{Lit("[EX0s_Fit_Scubi] They they add up to "), F(7, 3),
                        Lit("% of the light.")};
  return l;
}

const Layout& fix_line() {
  using namespace core;
  static const Layout l{Lit("[EX0s_Fit_Scubi] Will fix this picking the "), I(3),
                        Lit(" strongest ones!!")};
  return l;
}

const Layout& there_are_line() {
  using namespace core;
  static const Layout l{Lit("[EX0s_Fit_Scubi] There are "), I(3),
                        Lit(" elements in the reduced base, and they add up to "), F(6, 3),
                        Lit("% of the light.")};
  return l;
}

const Layout& method_line() {
  using namespace core;
  static const Layout l{Lit("[EX0s_Fit_Scubi] EX0-method     = "), A(5)};
  return l;
}

const Layout& threshold_line() {
  using namespace core;
  static const Layout l{Lit("[EX0s_Fit_Scubi] EX0s_Threshold = "), F(7, 3)};
  return l;
}

const Layout& n_sim_line() {
  using namespace core;
  static const Layout l{Lit("[EX0s_Fit_Scubi] N_sim      scaled to "), I(8)};
  return l;
}

const Layout& nmax_line() {
  using namespace core;
  static const Layout l{Lit("[EX0s_Fit_Scubi] Nmax_steps scaled to "), I(8)};
  return l;
}

// Nearest integer, halves away from zero.
int nint(float v) { return static_cast<int>(std::lround(v)); }

// Scales the n light fractions of a reduced vector (x_1 .. x_n, AV, YAV, fn)
// so that they sum to its fn again: each is multiplied by fn / s.
void renormalise(float* par, int n) {
  float s = 0;
  for (int k = 0; k < n; ++k) s = s + par[k];  // single-precision sum, k ascending
  const float r = par[n + 2] / s;
  for (int k = 0; k < n; ++k) par[k] = par[k] * r;
}

}  // namespace

void EX0s_Fit_Scubi(core::State& st, Random& rng, int i_verbose_fits, int& idum, int N_loops,
                    float v0_low, float v0_upp, float vd_low, float vd_upp, float* x, float& AV,
                    float& YAV, float& v0, float& vd, int& Nglobal_steps, float& eff_ave,
                    int Nl_eff, int /*i_PrintAgeMass_ignored*/, int& N_par,
                    core::Array2<float>& chainpar, int N_chains, float Temp_ini, float Temp_fin,
                    float fini_eps, float ffin_eps, float R_ini, float R_fin, int& N_sim,
                    int& Nmax_steps, int i_Worst2Best, float* Gpar_min, float& GE_min,
                    float* Gpar_ave, core::Array2<float>& cpar_min, float* CEne_min,
                    const float* x_prev, std::string_view EX0_method, float EX0s_Threshold,
                    int N_base_min, int& IsKinFixed, int& IsBurnInOver, int& N_base_Relevant,
                    int i_ScaleNsteps, int i_FreezeKinLargeBase, float frac_FreezeKin,
                    core::Writer& msg) {
  core::Scratch& sc = st.scratch;
  core::ParLimits& pl = st.parlimits;
  core::ScubiTechnicalParameters& tp = st.scubi;
  const int Nl = st.obs.Nl_obs;

  // 1. The full base saved.
  const int NB = st.base.N_base;
  const int saved_N_YAV = st.yav_stuff.N_YAV_components;
  for (int j = 1; j <= NB; ++j) {
    std::copy(st.obase.of_base.row(j), st.obase.of_base.row(j) + Nl, sc.full_of_base.row(j));
    sc.saved_iYAV_flag(j) = st.yav_stuff.iYAV_flag(j);
  }
  for (int j = 1; j <= NB + 3; ++j) {
    sc.saved_low(j) = pl.parlimits_low(j);
    sc.saved_upp(j) = pl.parlimits_upp(j);
    sc.saved_i_help(j) = tp.i_HelpParMove2Average(j);
    sc.saved_prob_help(j) = tp.prob_HelpParMove2Average(j);
  }
  sc.keep.fill(0);
  int n = 0;  // entries of keep

  // 2. Light fractions normalised to 1, in ascending order of light.
  float S = 0;
  for (int j = 1; j <= NB; ++j) S = S + x_prev[j - 1];  // single-precision sum, j ascending
  for (int j = 1; j <= NB; ++j) sc.xn(j) = x_prev[j - 1] / S;
  indexx(NB, sc.xn.data(), sc.idx.data(), msg);

  // 3. The ranking.
  if (i_verbose_fits > 1) {
    float C = 0;
    for (int k = 1; k <= NB; ++k) {
      const int j = sc.idx(k);
      C = C + sc.xn(j);
      msg.write(ranking_line(), {k, j, 100.0f * sc.xn(j), 100.0f * C});
    }
  }

  // 4. The relevant components and the light L they hold.
  float L = 0;
  const std::string_view method = EX0_method.substr(0, 5);
  if (method == "CUMUL") {
    // Drop the dimmest components that together hold at most the threshold.
    float C = 0;
    bool crossed = false;
    for (int k = 1; k <= NB; ++k) {
      const int j = sc.idx(k);
      C = C + sc.xn(j);
      if (C > EX0s_Threshold) crossed = true;
      if (crossed) {
        sc.keep(++n) = j;
        L = L + sc.xn(j);
      }
    }
  } else if (method == "SMALL") {
    const float cut = EX0s_Threshold / static_cast<float>(NB);
    for (int j = 1; j <= NB; ++j) {
      if (sc.xn(j) > cut) {
        sc.keep(++n) = j;
        L = L + sc.xn(j);
      }
    }
  }
  N_base_Relevant = n;

  // 5. Too few: the brightest ones, brightest first. A base smaller than the
  // minimum can give no more than all its components.
  const int n_min = std::min(N_base_min, NB);
  if (N_base_Relevant < n_min) {
    msg.write(too_few_line(), {N_base_Relevant, n_min});
    msg.write(too_few_light_line(), {100.0f * L});
    msg.write(fix_line(), {n_min});
    msg.empty();
    L = 0;
    n = 0;
    for (int k = NB; k > NB - n_min; --k) {
      const int j = sc.idx(k);
      sc.keep(++n) = j;
      L = L + sc.xn(j);
    }
    N_base_Relevant = n_min;
  }

  // 6. What was chosen.
  if (i_verbose_fits > 0) {
    msg.write(there_are_line(), {N_base_Relevant, 100.0f * L});
    msg.write(method_line(), {EX0_method});
    msg.write(threshold_line(), {EX0s_Threshold});
  }

  // 7. A large reduced base fits with the kinematics held.
  if (IsKinFixed != 1 && i_FreezeKinLargeBase == 1 &&
      N_base_Relevant > nint(static_cast<float>(NB) * frac_FreezeKin)) {
    IsKinFixed = 1;
  }
  if (i_verbose_fits > 0) {
    msg.text(IsKinFixed == 1
                 ? "[EX0s_Fit_Scubi] ATT:  We will freeze in the kinematical parameters!"
                 : "[EX0s_Fit_Scubi] ATT:  We will NOT freeze in the kinematical parameters!");
  }

  // 8. The step budget in proportion to the number of parameters, with floors.
  if (i_ScaleNsteps == 1) {
    const float f =
        static_cast<float>(N_base_Relevant + 3) / static_cast<float>(NB + 3);
    N_sim = nint(f * static_cast<float>(N_sim));
    Nmax_steps = nint(f * static_cast<float>(Nmax_steps));
    N_sim = std::max(N_sim, 10 * (N_base_Relevant + 3));
    Nmax_steps = std::max(Nmax_steps, 10 * N_sim);
    if (i_verbose_fits > 0) {
      msg.write(n_sim_line(), {N_sim});
      msg.write(nmax_line(), {Nmax_steps});
    }
  }

  // 9. The reduced problem, in the order of keep.
  const int nr = N_base_Relevant;
  sc.keep(nr + 1) = NB + 1;  // AV
  sc.keep(nr + 2) = NB + 2;  // YAV
  sc.keep(nr + 3) = NB + 3;  // fn
  st.base.N_base = nr;
  N_par = nr + 3;
  int N_YAV = 0;
  for (int k = 1; k <= nr; ++k) {
    const int j = sc.keep(k);
    std::copy(sc.full_of_base.row(j), sc.full_of_base.row(j) + Nl, st.base.f_base.row(k));
    std::copy(sc.full_of_base.row(j), sc.full_of_base.row(j) + Nl, st.obase.of_base.row(k));
    st.yav_stuff.iYAV_flag(k) = sc.saved_iYAV_flag(j);
    if (sc.saved_iYAV_flag(j) != 0) ++N_YAV;
  }
  st.yav_stuff.N_YAV_components = N_YAV;
  for (int k = 1; k <= nr + 3; ++k) {
    const int j = sc.keep(k);
    pl.parlimits_low(k) = sc.saved_low(j);
    pl.parlimits_upp(k) = sc.saved_upp(j);
    tp.i_HelpParMove2Average(k) = sc.saved_i_help(j);
    tp.prob_HelpParMove2Average(k) = sc.saved_prob_help(j);
    for (int c = 1; c <= N_chains; ++c) sc.short_chains.chainpar(k, c) = chainpar(j, c);
    sc.short_chains.Gpar_min(k) = Gpar_min[j - 1];
    sc.short_chains.Gpar_ave(k) = Gpar_ave[j - 1];
  }

  // 10. The kept fractions of every reduced vector sum to its fn again.
  for (int c = 1; c <= N_chains; ++c) renormalise(sc.short_chains.chainpar.col(c), nr);
  renormalise(sc.short_chains.Gpar_min.data(), nr);
  renormalise(sc.short_chains.Gpar_ave.data(), nr);

  // 11. The full vectors cleared.
  std::fill(Gpar_min, Gpar_min + core::Np_max, 0.0f);
  std::fill(Gpar_ave, Gpar_ave + core::Np_max, 0.0f);
  chainpar.fill(0.0f);
  std::fill(x, x + NB, 0.0f);
  AV = sc.short_chains.Gpar_min(nr + 1);
  YAV = sc.short_chains.Gpar_min(nr + 2);

  // 12. The fit on the reduced base.
  Fit_Scubidu(st, rng, i_verbose_fits, idum, N_loops, v0_low, v0_upp, vd_low, vd_upp, x, AV, YAV,
              v0, vd, Nglobal_steps, eff_ave, Nl_eff, 0, N_par, sc.short_chains.chainpar, N_chains,
              Temp_ini, Temp_fin, fini_eps, ffin_eps, R_ini, R_fin, N_sim, Nmax_steps, i_Worst2Best,
              sc.short_chains.Gpar_min.data(), GE_min, sc.short_chains.Gpar_ave.data(),
              sc.short_chains.cpar_min, sc.short_chains.CEne_min.data(), IsKinFixed, IsBurnInOver,
              msg);

  // 13. The full base restored.
  for (int j = 1; j <= NB; ++j) {
    std::copy(sc.full_of_base.row(j), sc.full_of_base.row(j) + Nl, st.base.f_base.row(j));
    std::copy(sc.full_of_base.row(j), sc.full_of_base.row(j) + Nl, st.obase.of_base.row(j));
    st.yav_stuff.iYAV_flag(j) = sc.saved_iYAV_flag(j);
  }
  for (int j = 1; j <= NB + 3; ++j) {
    pl.parlimits_low(j) = sc.saved_low(j);
    pl.parlimits_upp(j) = sc.saved_upp(j);
    tp.i_HelpParMove2Average(j) = sc.saved_i_help(j);
    tp.prob_HelpParMove2Average(j) = sc.saved_prob_help(j);
  }

  // 14. The result mapped back; dropped components keep 0.
  for (int k = 1; k <= nr + 3; ++k) {
    const int j = sc.keep(k);
    for (int c = 1; c <= N_chains; ++c) {
      chainpar(j, c) = sc.short_chains.chainpar(k, c);
      cpar_min(j, c) = sc.short_chains.cpar_min(k, c);
    }
    Gpar_min[j - 1] = sc.short_chains.Gpar_min(k);
    Gpar_ave[j - 1] = sc.short_chains.Gpar_ave(k);
  }
  for (int c = 1; c <= N_chains; ++c) CEne_min[c - 1] = sc.short_chains.CEne_min(c);

  // 15. The full problem again.
  st.base.N_base = NB;
  st.yav_stuff.N_YAV_components = saved_N_YAV;
  N_par = NB + 3;
  float fn = 0;
  Unpack_par2xAVYAVfn(N_par, Gpar_min, x, AV, YAV, fn, msg);
}

}  // namespace korvandel::optimizer
