#include "optimizer/fit_loop.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <utility>

#include "extinction/red_term.hpp"
#include "model/fast_chi2.hpp"
#include "model/gauss_smooth.hpp"
#include "model/line_search.hpp"
#include "model/synth.hpp"
#include "optimizer/chains.hpp"
#include "optimizer/parvec.hpp"
#include "spectral/mass.hpp"
#include "spectral/stats.hpp"

namespace korvandel::optimizer {

namespace {

using core::Layout;
using core::Value;
using core::Writer;

// ------------------------------------------------------------ line layouts

const Layout& inconsistency_line() {
  using namespace core;
  static const Layout l{Lit("[Fit_Scubidu] BUG/PROBLEM! IsThisAnFXKFit = "), I(2),
                        Lit("but IsKinFixed = "), I(2)};
  return l;
}

const Layout& smoothing_line() {
  using namespace core;
  static const Layout l{Lit("[Fit_Scubidu] Smoothing base to"), Lit(" v0 = "), F(9, 3),
                        Lit("  & vd = "), F(9, 3), Lit(" km/s...")};
  return l;
}

const Layout& resmoothing_line() {
  using namespace core;
  static const Layout l{Lit("[Fit_Scubidu] REsmoothing base to "), F(9, 3), F(9, 3),
                        Lit(" km/s...")};
  return l;
}

const Layout& series_warning_line() {
  using namespace core;
  static const Layout l{Lit("fitspec"), I(3), Lit("  ATT: Increasing"),
                        Lit(" # of terms in AV-series..."),
                        X(2), E(12, 5), X(2), E(12, 5), X(2), E(12, 5), X(2), E(12, 5),
                        F(9, 3), X(1), F(9, 3), X(1), F(9, 3), X(1), F(9, 3), X(1),
                        I(2), Lit(" ==> "), I(2)};
  return l;
}

const Layout& rc_test_line() {
  using namespace core;
  static const Layout l{Lit("FitScub"), I(3), Lit("  RC-test: Fast chi2 = "), E(12, 4), X(3),
                        Lit("Slow chi2 = "), E(12, 4), X(3), Lit(" Dif = "), E(12, 4),
                        Lit("%    for AV_test = "), F(6, 3), Lit(" YAV_test = "), F(6, 3),
                        Lit(" & NRC_AV = "), I(3)};
  return l;
}

const Layout& helped_line() {
  using namespace core;
  static const Layout l{Lit("[Fit_Scubidu] ... done! "), I(2)};
  return l;
}

constexpr const char* kHeader =
    "#   i_loop    Temp  eps           N "
    "chi2         adev    eff  |   v0    vd   | "
    "sum      A_V   Y_AV |    x_j... [%]";

// The loop line; up to ten light fractions (in per cent) follow its last bar.
const Layout& loop_line() {
  using namespace core;
  static const Layout l{Lit("FitScub"), I(3), X(1), E(7, 1), X(2), F(5, 3), X(1), I(9), X(1),
                        E(10, 4), X(2), F(7, 4), X(2), F(4, 1), Lit(" | "), F(6, 1), X(1),
                        F(5, 1), Lit(" | "), F(7, 3), X(1), F(5, 2), X(1), F(5, 2), Lit(" | "),
                        Rep(10, {X(1), F(5, 2)})};
  return l;
}

// The next ten light fractions under those of the loop line; with none left
// the record holds only blanks and is written as an empty line.
const Layout& continuation_line() {
  using namespace core;
  static const Layout l{X(101), Rep(10, {X(1), F(5, 2)})};
  return l;
}

const Layout& total_line() {
  using namespace core;
  static const Layout l{X(102), Lit("Total chi2 = "), E(12, 4)};
  return l;
}

const Layout& age_line() {
  using namespace core;
  static const Layout l{X(102), Lit("<log t> = "), F(7, 4), Lit(" +/- "), F(7, 4),
                        Lit("   <Z> = "), F(7, 4), Lit(" +/- "), F(7, 4)};
  return l;
}

const Layout& brute_force_line() {
  using namespace core;
  static const Layout l{X(102), Lit("OBS: Brute-Force AV/YAV search helped in this loop!")};
  return l;
}

const Layout& mass_line() {
  using namespace core;
  static const Layout l{X(102), Lit("Mass = "), E(12, 3), X(6), Lit("log Mass = "), F(8, 3),
                        Lit("  [ref units]")};
  return l;
}

// The mass of the loop report is given in the report's reference units
// ("[ref units]"): this factor times the sum over components of the
// de-reddened light fraction over the component's flux at l_norm. It is a
// fixed scale of that report line (log Mass moves by its log, 5.583); it
// enters no fit, and the results file gives the masses in the units of the
// input spectrum instead.
constexpr float kReportMassScale = 383171.16f;

// ------------------------------------------------------------ helpers

// A fixed-size value list for the lines whose number of values varies, so
// that no list is allocated per line.
template <std::size_t... I>
std::array<Value, sizeof...(I)> value_slots(std::index_sequence<I...>) {
  return {{((void)I, Value(0))...}};
}

// The whole call: its arguments and its local state.
struct FitCall {
  core::State& st;
  Random& rng;
  int& idum;
  const Schedule& schedule;
  const FitSettings& settings;
  core::ChainSet& chains;
  FitModel model;
  Writer& msg;

  // The arguments under their names in the formulas.
  const int N_loops = schedule.N_loops;
  const float Temp_ini = schedule.Temp_ini, Temp_fin = schedule.Temp_fin;
  const float fini_eps = schedule.fini_eps, ffin_eps = schedule.ffin_eps;
  const float R_ini = schedule.R_ini, R_fin = schedule.R_fin;
  const int i_Worst2Best = schedule.i_Worst2Best;
  const int N_par = settings.N_par, N_chains = settings.N_chains;
  const int Nl_eff = settings.Nl_eff, IsKinFixed = settings.IsKinFixed;
  const float v0_low = settings.v0_low, v0_upp = settings.v0_upp;
  const float vd_low = settings.vd_low, vd_upp = settings.vd_upp;
  const int i_verbose_fits = settings.i_verbose_fits;
  const int i_PrintAgeMass = settings.i_PrintAgeMass;
  float* x = model.x;
  float& AV = model.AV;
  float& YAV = model.YAV;
  float& v0 = model.v0;
  float& vd = model.vd;
  core::Array2<float>& chainpar = chains.chainpar;
  core::Array2<float>& cpar_min = chains.cpar_min;
  float* CEne = chains.CEne.data();
  float* CEne_min = chains.CEne_min.data();
  float* Gpar_min = chains.Gpar_min.data();
  float& GE_min = chains.GE_min;
  float* Gpar_ave = chains.Gpar_ave.data();

  // What the call reports.
  FitOutcome out{};
  int& Nglobal_steps = out.Nglobal_steps;
  float& eff_ave = out.eff_ave;
  int& IsBurnInOver = out.IsBurnInOver;

  core::Scratch& sc = st.scratch;
  float* AV_j = st.scratch.AV_j.data();
  int N_base = N_par - 3;
  int j_AV = N_base + 1;
  int j_YAV = N_base + 2;

  float energy(const float* par) {
    return model::fpar_vfchi2(st, N_par, par, 0, msg) / 2.0f;  // E = chi2/2 in single
  }
  void unpack(const float* par) {
    float fn = 0;
    Unpack_par2xAVYAVfn(N_par, par, x, AV, YAV, fn, msg);
  }
  bool yav_on() const { return st.yav_stuff.N_YAV_components > 0; }
  float low(int j) const { return st.parlimits.parlimits_low(j); }
  float upp(int j) const { return st.parlimits.parlimits_upp(j); }

  void go();
  void set_up();
  void smooth_base();
  void unsmooth_base();
  bool series_test(int i_loop);
  void re_evaluate();
  void schedules(int i_loop, float& Temp, float& R_Threshold);
  int brute_force();
  void polish(float A, float Y, float& E_best, float& A_best, float& Y_best, int& improved);
  void restart();
  int worst_chain() const;
  float kinematic_refit();
  void report(int i_loop, float Temp, float eff, float chi2_ref, int helped);
};

void FitCall::go() {
  set_up();
  for (int i_loop = 1; i_loop <= N_loops; ++i_loop) {
    // The base at the kinematics of the previous loop.
    if (i_loop > 1 && IsKinFixed != 1) {
      if (i_verbose_fits > 0) msg.write(resmoothing_line(), {v0, vd});
      smooth_base();
      if (i_verbose_fits > 0) {
        msg.text("[Fit_Scubidu] ...done!");
        msg.text("[Fit_Scubidu] Computing RC-terms ...");
      }
      // Series long enough for the current extinctions (single precision).
      float t = 6.0f * std::fabs(AV) + 5.0f;
      if (yav_on()) t = std::max(t, 6.0f * std::fabs(YAV) + 5.0f);
      st.rc_av_stuff.NRC_AV =
          static_cast<int>(std::min(t, static_cast<float>(st.rc_av_stuff.NRC_AV_Default)));
      model::calc_RC_terms(st, msg);
      if (i_verbose_fits > 0) msg.text("[Fit_Scubidu] ... RC-terms re-computed!");
    }

    // The series checked against the slow chi2, the energies redone.
    if (!series_test(i_loop)) out.series_agreed = false;
    re_evaluate();

    // Temperature, threshold and steps of this loop.
    float Temp = 0, R_Threshold = 0;
    schedules(i_loop, Temp, R_Threshold);

    // The chains at this temperature.
    const EngineSettings engine{.N_par = N_par,
                                .N_chains = N_chains,
                                .N_sim = schedule.N_sim,
                                .Nmax_steps = schedule.Nmax_steps,
                                .Temp = Temp,
                                .R_Threshold = R_Threshold,
                                .GR_method = schedule.GR_method,
                                .eff_target = schedule.eff_target,
                                .eps = sc.eps.data(),
                                .i_verbose_fits = i_verbose_fits,
                                .steps = settings.steps};
    const EngineOutcome e = scubiducadevoce(st, rng, idum, engine, chains, msg);
    IsBurnInOver = e.IsBurnInOver;
    const float eff = e.eff;
    const int N_steps = e.N_steps;

    // Extinctions polished on a grid.
    const int helped = brute_force();

    // The global best from the chain minima; a tie moves it (<=).
    for (int c = 1; c <= N_chains; ++c) {
      if (CEne_min[c - 1] <= GE_min) {
        std::copy(cpar_min.col(c), cpar_min.col(c) + N_par, Gpar_min);
        GE_min = CEne_min[c - 1];
      }
    }
    unpack(Gpar_min);

    // Step count and acceptance, weighted by the steps of this loop.
    Nglobal_steps = Nglobal_steps + N_chains * N_steps;
    eff_ave = eff_ave + static_cast<float>(N_chains) * eff * static_cast<float>(N_steps);  // (N_chains eff) N_steps, single

    // The restart, then the kinematics re-fitted (unless they are held).
    restart();
    float chi2_ref = 0;
    if (IsKinFixed != 1) chi2_ref = kinematic_refit();
    v0 = st.goldensearch_aux.v0_gs;
    vd = st.goldensearch_aux.vd_gs;

    // The loop report.
    if (i_verbose_fits > 0) report(i_loop, Temp, eff, chi2_ref, helped);
  }

  // No step at all (no loop) leaves the mean acceptance at 0 rather than 0/0.
  if (Nglobal_steps > 0) eff_ave = eff_ave / static_cast<float>(Nglobal_steps);
  // The base goes back unsmoothed: the re-fit of the last loop did it unless
  // the kinematics were held, or no loop ran after the smoothing of the set-up.
  if (IsKinFixed == 1 || N_loops < 1) unsmooth_base();
}

void FitCall::set_up() {
  core::GoldenSearchAux& gs = st.goldensearch_aux;
  gs.v0_gs = v0;
  gs.vd_gs = vd;
  for (int j = 1; j <= N_par; ++j) {
    const float range = upp(j) - low(j);
    sc.eps_ini(j) = range / fini_eps;
    sc.eps_fin(j) = range / ffin_eps;
  }
  for (const int j : {j_AV, j_YAV}) {  // extinction steps of at most 1/fini_eps, 1/ffin_eps mag
    sc.eps_ini(j) = std::min(sc.eps_ini(j), 1.0f / fini_eps);
    sc.eps_fin(j) = std::min(sc.eps_fin(j), 1.0f / ffin_eps);
  }
  Nglobal_steps = 0;
  eff_ave = 0;

  if (st.fxk_fits == 1 && IsKinFixed != 1) {
    msg.write(inconsistency_line(), {st.fxk_fits, IsKinFixed});
  }
  // The grid of the kinematic searches. Copied also when the base already
  // carries fixed kinematics: only the re-fit reads it, and a fit told to
  // re-fit them anyway (the inconsistency above) then searches on this run's
  // grid instead of a stale one.
  gs.Nl_gs = st.obs.Nl_obs;
  std::copy(st.obs.l_obs.data(), st.obs.l_obs.data() + st.obs.Nl_obs, gs.l_gs.data());
  if (st.fxk_fits != 1) {
    if (i_verbose_fits > 0) msg.write(smoothing_line(), {v0, vd});
    smooth_base();
    if (i_verbose_fits > 1) msg.text("[Fit_Scubidu] ... done!");
  }

  if (i_verbose_fits > 0) msg.text("[Fit_Scubidu] Computing RC-terms ...");
  model::calc_RC_terms(st, msg);
  if (i_verbose_fits > 0) msg.text("[Fit_Scubidu] ... RC-terms computed!");

  for (int c = 1; c <= N_chains; ++c) {
    std::copy(chainpar.col(c), chainpar.col(c) + N_par, cpar_min.col(c));
    const float E = energy(chainpar.col(c));
    CEne[c - 1] = E;
    CEne_min[c - 1] = E;
  }
  // Start from twice chain 1's energy; only a strictly lower chain minimum
  // replaces the given best vector.
  GE_min = 2.0f * CEne_min[0];
  for (int c = 1; c <= N_chains; ++c) {
    if (CEne_min[c - 1] < GE_min) {
      std::copy(cpar_min.col(c), cpar_min.col(c) + N_par, Gpar_min);
      GE_min = CEne_min[c - 1];
    }
  }
  unpack(Gpar_min);
}

// Every component from of_base into f_base at (v0, vd), on the fitting grid.
void FitCall::smooth_base() {
  const int Nl = st.obs.Nl_obs;
  const float* l = st.obs.l_obs.data();
  model::GaussSmoothBase(Nl, l, st.obase.of_base, N_base, v0, vd, st.n_gauss, Nl, l,
                         st.base.f_base, sc.gauss, msg);
}

void FitCall::unsmooth_base() {
  const int Nl = st.obs.Nl_obs;
  for (int j = 1; j <= N_base; ++j) {
    std::copy(st.obase.of_base.row(j), st.obase.of_base.row(j) + Nl, st.base.f_base.row(j));
  }
}

// Adds terms to the AV series until the fast chi2 of the current best model,
// at extinctions of at least 0.3 mag, agrees with the slow one to 0.1 per
// cent (true), or the series is capped (false).
bool FitCall::series_test(int i_loop) {
  float AV_test = 0, YAV_test = 0, fast = 0, slow = 0, dif = 0;
  bool agreed = false;
  for (;;) {
    AV_test = std::fabs(AV) > 0.3f ? AV : 0.3f;
    YAV_test = std::fabs(YAV) > 0.3f ? YAV : 0.3f;
    if (!yav_on()) YAV_test = 0.0f;
    extinction::update_av_array(st.yav_stuff, N_base, AV_test, YAV_test, AV_j);
    fast = model::VeryFastF_chi2(st, x, AV_j, 0, msg);
    slow = static_cast<float>(model::slowf_chi2(st, x, AV_j));  // kept as a real
    // Two zero values agree (a run without any weighted point has chi2 0):
    // without this the 0/0 would lengthen the series to its cap.
    dif = slow == 0.0f && fast == 0.0f ? 0.0f : (fast - slow) / slow;
    agreed = std::fabs(dif) <= 0.001f;
    if (agreed) break;
    const int n = st.rc_av_stuff.NRC_AV;
    msg.write(series_warning_line(),
              {i_loop, fast, slow, dif, 0.001f, AV_test, AV, YAV_test, YAV, n, n + 1});
    st.rc_av_stuff.NRC_AV = n + 1;
    model::calc_RC_terms(st, msg);
    if (st.rc_av_stuff.i_RC_CRASH_FLAG == 1) break;
  }
  if (i_verbose_fits > 0) {
    msg.write(rc_test_line(), {i_loop, fast, slow, 100.0f * dif, AV_test, YAV_test,
                               st.rc_av_stuff.NRC_AV});
  }
  return agreed;
}

void FitCall::re_evaluate() {
  for (int c = 1; c <= N_chains; ++c) {
    CEne_min[c - 1] = energy(cpar_min.col(c));
    CEne[c - 1] = energy(chainpar.col(c));
  }
  GE_min = energy(Gpar_min);
}

// Geometric schedules from the first to the last loop: the ratio of the two
// limits in single precision, the power and the product in double, the
// result rounded once to single.
void FitCall::schedules(int i_loop, float& Temp, float& R_Threshold) {
  const float f =
      N_loops > 1 ? static_cast<float>(i_loop - 1) / static_cast<float>(N_loops - 1) : 0.0f;
  const auto geometric = [f](float a, float b) {
    const float ratio = b / a;  // single precision
    return static_cast<float>(static_cast<double>(a) *
                              std::pow(static_cast<double>(ratio), static_cast<double>(f)));
  };
  Temp = geometric(Temp_ini, Temp_fin);
  R_Threshold = geometric(R_ini, R_fin);
  for (int j = 1; j <= N_par; ++j) {
    // A parameter with equal limits has both steps 0: it keeps a step of 0
    // instead of 0 * (0/0)^f.
    sc.eps(j) = sc.eps_ini(j) == 0.0f && sc.eps_fin(j) == 0.0f
                    ? 0.0f
                    : geometric(sc.eps_ini(j), sc.eps_fin(j));
  }
  if (!yav_on()) sc.eps(j_YAV) = 0.0f;
}

// The brute-force AV (x YAV) grid around every chain's minimum, then around
// the global one; returns 1 when any grid point was strictly better.
int FitCall::brute_force() {
  if (i_verbose_fits > 1) msg.text("[Fit_Scubidu] Starting BruteForce AV/YAV ...");
  int helped = 0;
  for (int c = 1; c <= N_chains; ++c) {
    unpack(cpar_min.col(c));
    float A_best = 0, Y_best = 0;
    int improved = 0;
    polish(AV, YAV, CEne_min[c - 1], A_best, Y_best, improved);
    if (improved) {
      // The chain keeps its own light fractions and fn.
      cpar_min(j_AV, c) = A_best;
      cpar_min(j_YAV, c) = Y_best;
      chainpar(j_AV, c) = A_best;
      chainpar(j_YAV, c) = Y_best;
      helped = 1;
    }
  }
  unpack(Gpar_min);
  float A_best = 0, Y_best = 0;
  int improved = 0;
  polish(AV, YAV, GE_min, A_best, Y_best, improved);
  if (improved) {
    Gpar_min[j_AV - 1] = A_best;
    Gpar_min[j_YAV - 1] = Y_best;
    helped = 1;
  }
  if (i_verbose_fits > 1) msg.write(helped_line(), {helped});
  return helped;
}

// Scans the grid around (A, Y) with the light fractions x, AV outer and YAV
// inner: 25 x 25 points when components carry YAV, else 100 AV values with
// YAV = 0. Each strictly lower energy replaces E_best and the best point.
void FitCall::polish(float A, float Y, float& E_best, float& A_best, float& Y_best,
                     int& improved) {
  const float dAV = std::max(5.0f * sc.eps(j_AV), 0.1f);
  const float dYAV = std::max(5.0f * sc.eps(j_YAV), 0.1f);
  const float A_lo = std::max(A - dAV, low(j_AV));
  const float A_hi = std::min(A + dAV, upp(j_AV));
  const bool with_yav = yav_on();
  const int nA = with_yav ? 25 : 100;
  const int nY = with_yav ? 25 : 1;
  const float Y_lo = with_yav ? std::max(Y - dYAV, low(j_YAV)) : 0.0f;
  const float Y_hi = with_yav ? std::min(Y + dYAV, upp(j_YAV)) : 0.0f;
  const float A_step = (A_hi - A_lo) / static_cast<float>(nA - 1);
  const float Y_step = nY > 1 ? (Y_hi - Y_lo) / static_cast<float>(nY - 1) : 0.0f;
  for (int ka = 1; ka <= nA; ++ka) {
    const float a = A_lo + A_step * static_cast<float>(ka - 1);  // lo + (hi - lo)/(n - 1) (k - 1)
    for (int ky = 1; ky <= nY; ++ky) {
      const float y = with_yav ? Y_lo + Y_step * static_cast<float>(ky - 1) : 0.0f;
      extinction::update_av_array(st.yav_stuff, N_base, a, y, AV_j);
      const float E = model::VeryFastF_chi2(st, x, AV_j, 0, msg) / 2.0f;
      if (E < E_best) {
        E_best = E;
        A_best = a;
        Y_best = y;
        improved = 1;
      }
    }
  }
}

// The chain with the largest minimum energy, the first one on ties.
int FitCall::worst_chain() const {
  int worst = 1;
  for (int c = 2; c <= N_chains; ++c) {
    if (CEne_min[c - 1] > CEne_min[worst - 1]) worst = c;
  }
  return worst;
}

void FitCall::restart() {
  const auto move_worst_to_best = [this] {
    const int w = worst_chain();
    std::copy(Gpar_min, Gpar_min + N_par, chainpar.col(w));
    std::copy(Gpar_min, Gpar_min + N_par, cpar_min.col(w));
    CEne[w - 1] = GE_min;
    CEne_min[w - 1] = GE_min;
  };
  if (i_Worst2Best == 1) {
    for (int c = 1; c <= N_chains; ++c) {
      std::copy(cpar_min.col(c), cpar_min.col(c) + N_par, chainpar.col(c));
      CEne[c - 1] = CEne_min[c - 1];
    }
    bool among = false;  // some chain minimum within 0.1 per cent of GE_min
    for (int c = 1; c <= N_chains; ++c) {
      if (std::fabs(GE_min - CEne_min[c - 1]) <= 0.001f * GE_min) among = true;
    }
    if (!among) {
      move_worst_to_best();
      if (i_verbose_fits > 1) {
        msg.text("[Fit_Scubidu] GEmin NOT among the CEne_mins! Worst2Best trick applied.");
      }
    }
  } else if (i_Worst2Best == 2) {
    move_worst_to_best();
  }
}

// vd and then v0 by bracketing and golden-section search on the unsmoothed
// best model; returns the chi2 of the kinematics kept.
float FitCall::kinematic_refit() {
  if (i_verbose_fits > 1) msg.text("[Fit_Scubidu] Starting Re-fit of v0 & vd...");
  core::GoldenSearchAux& gs = st.goldensearch_aux;
  unsmooth_base();
  extinction::update_av_array(st.yav_stuff, N_base, AV, YAV, AV_j);
  model::calc_fsyn(st, x, AV_j, gs.f_gs.data());
  float chi2_ref = static_cast<float>(model::fun_v0_chi2(st, gs.v0_gs, msg));

  // The search routines hold every value in single precision.
  const model::Objective f_vd = [this](float v) {
    return static_cast<float>(model::fun_vd_chi2(st, v, msg));
  };
  const model::Objective f_v0 = [this](float v) {
    return static_cast<float>(model::fun_v0_chi2(st, v, msg));
  };
  {
    float ax = 0.0f, bx = 500.0f, cx = 0, fa = 0, fb = 0, fc = 0, vd_new = 0, chi2_vd = 0;
    model::mnbrak(ax, bx, cx, fa, fb, fc, f_vd);
    model::golden(ax, bx, cx, f_vd, 1.0e-6f, vd_new, chi2_vd);
    vd_new = std::fabs(vd_new);
    if (chi2_vd < chi2_ref && vd_low <= vd_new && vd_new <= vd_upp) {
      gs.vd_gs = vd_new;
      chi2_ref = chi2_vd;
    }
  }
  {
    float ax = -300.0f, bx = 300.0f, cx = 0, fa = 0, fb = 0, fc = 0, v0_new = 0, chi2_v0 = 0;
    model::mnbrak(ax, bx, cx, fa, fb, fc, f_v0);
    model::golden(ax, bx, cx, f_v0, 1.0e-6f, v0_new, chi2_v0);
    if (chi2_v0 < chi2_ref && v0_low <= v0_new && v0_new <= v0_upp) {
      gs.v0_gs = v0_new;
      chi2_ref = chi2_v0;
    }
  }
  if (i_verbose_fits > 1) msg.text("[Fit_Scubidu] ...done!");
  return chi2_ref;
}

void FitCall::report(int i_loop, float Temp, float eff, float chi2_ref, int helped) {
  extinction::update_av_array(st.yav_stuff, N_base, AV, YAV, AV_j);
  float* model_f = st.work.f_aux1.data();
  float chi2_l = 0;
  if (IsKinFixed == 1) {
    chi2_l = 2.0f * GE_min / static_cast<float>(Nl_eff);
    model::calc_fsyn(st, x, AV_j, model_f);
  } else {
    chi2_l = chi2_ref / static_cast<float>(Nl_eff);
    model::kcalc_fsyn(st, st.obs.Nl_obs, x, AV_j, v0, vd, model_f, msg);
  }
  const float adev = spectral::f_adev(st.obs, model_f);
  const float sum = 100.0f * spectral::sum_of_x(x, N_base);

  msg.text(kHeader);
  constexpr std::size_t kFixed = 12;  // values of the loop line before the fractions
  auto v = value_slots(std::make_index_sequence<kFixed + 10>{});
  const Value head[kFixed] = {i_loop, Temp,     sc.eps(1), Nglobal_steps, chi2_l, adev,
                              100.0f * eff, v0, vd,        sum,           AV,     YAV};
  std::copy(std::begin(head), std::end(head), v.begin());
  const int n_first = std::min(N_base, 10);
  for (int j = 1; j <= n_first; ++j) v[kFixed + static_cast<std::size_t>(j - 1)] = 100.0f * x[j - 1];
  msg.write(loop_line(), std::span<const Value>(v.data(), kFixed + static_cast<std::size_t>(n_first)));

  for (int k = 2; k <= N_base / 10 + 1; ++k) {
    std::size_t n = 0;
    for (int j = 10 * k - 9; j <= std::min(10 * k, N_base); ++j) v[n++] = 100.0f * x[j - 1];
    msg.write(continuation_line(), std::span<const Value>(v.data(), n));
  }
  msg.write(total_line(), {static_cast<float>(Nl_eff) * chi2_l});

  if (i_PrintAgeMass > 0) {
    float mean_logt = 0, sig_logt = 0, mean_Z = 0, sig_Z = 0;
    spectral::calc_mean_age_and_z(st.age_and_met, N_base, x, mean_logt, sig_logt, mean_Z, sig_Z);
    msg.write(age_line(), {mean_logt, sig_logt, mean_Z, sig_Z});
    // Mass in reference units; the power-law component carries none.
    const int N_mass = st.calcmass.i_FitPowerLaw == 1 ? N_base - 1 : N_base;
    float s = 0;
    for (int j = 1; j <= N_mass; ++j) {
      const float p = spectral::dereddening_at_l_norm(AV_j[j - 1], st.calcmass.q_norm);
      s = s + p * x[j - 1] / st.calcmass.fbase_norm(j);  // single-precision sum, j ascending
    }
    const float Mass = kReportMassScale * s;
    msg.write(mass_line(), {Mass, std::log10(Mass)});
  }
  if (helped == 1) {
    msg.write(brute_force_line());
  }
}

}  // namespace

FitOutcome Fit_Scubidu(core::State& st, Random& rng, int& idum, const Schedule& schedule,
                       const FitSettings& settings, core::ChainSet& chains, FitModel model,
                       core::Writer& msg) {
  FitCall call{st, rng, idum, schedule, settings, chains, model, msg};
  call.go();
  return call.out;
}

}  // namespace korvandel::optimizer
