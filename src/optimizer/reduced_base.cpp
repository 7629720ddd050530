#include "optimizer/reduced_base.hpp"

#include <algorithm>

#include "core/rounding.hpp"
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

// Scales the n light fractions of a reduced vector (x_1 .. x_n, AV, YAV, fn)
// so that they sum to its fn again: each is multiplied by fn / s.
void renormalise(float* par, int n) {
  float s = 0;
  for (int k = 0; k < n; ++k) s = s + par[k];  // single-precision sum, k ascending
  const float r = par[n + 2] / s;
  for (int k = 0; k < n; ++k) par[k] = par[k] * r;
}

// The full base and its per-parameter settings, lent to the reduced fit: the
// spectra, the extinction flags, the parameter box and the help-move settings
// are saved on construction and put back, with N_base and N_YAV_components,
// on destruction.
class BorrowedBase {
 public:
  BorrowedBase(core::State& st, int N_full)
      : st_(st), N_full_(N_full), N_YAV_(st.yav_stuff.N_YAV_components) {
    core::Scratch& sc = st_.scratch;
    const int Nl = st_.obs.Nl_obs;
    for (int j = 1; j <= N_full_; ++j) {
      std::copy(st_.obase.of_base.row(j), st_.obase.of_base.row(j) + Nl, sc.full_of_base.row(j));
      sc.saved_iYAV_flag(j) = st_.yav_stuff.iYAV_flag(j);
    }
    for (int j = 1; j <= N_full_ + 3; ++j) {
      sc.saved_low(j) = st_.parlimits.parlimits_low(j);
      sc.saved_upp(j) = st_.parlimits.parlimits_upp(j);
      sc.saved_i_help(j) = st_.scubi.i_HelpParMove2Average(j);
      sc.saved_prob_help(j) = st_.scubi.prob_HelpParMove2Average(j);
    }
  }
  ~BorrowedBase() {
    const core::Scratch& sc = st_.scratch;
    const int Nl = st_.obs.Nl_obs;
    for (int j = 1; j <= N_full_; ++j) {
      std::copy(sc.full_of_base.row(j), sc.full_of_base.row(j) + Nl, st_.base.f_base.row(j));
      std::copy(sc.full_of_base.row(j), sc.full_of_base.row(j) + Nl, st_.obase.of_base.row(j));
      st_.yav_stuff.iYAV_flag(j) = sc.saved_iYAV_flag(j);
    }
    for (int j = 1; j <= N_full_ + 3; ++j) {
      st_.parlimits.parlimits_low(j) = sc.saved_low(j);
      st_.parlimits.parlimits_upp(j) = sc.saved_upp(j);
      st_.scubi.i_HelpParMove2Average(j) = sc.saved_i_help(j);
      st_.scubi.prob_HelpParMove2Average(j) = sc.saved_prob_help(j);
    }
    st_.base.N_base = N_full_;
    st_.yav_stuff.N_YAV_components = N_YAV_;
  }
  BorrowedBase(const BorrowedBase&) = delete;
  BorrowedBase& operator=(const BorrowedBase&) = delete;

 private:
  core::State& st_;
  int N_full_;
  int N_YAV_;
};

// The ranking: the light fractions of x_prev normalised to 1 (sc.xn) and
// their order, ascending in light (sc.idx); the ranking lines when
// i_verbose_fits > 1.
void rank_components(core::State& st, const float* x_prev, int N_full, int i_verbose_fits,
                     core::Writer& msg) {
  core::Scratch& sc = st.scratch;
  float light_sum = 0;
  for (int j = 1; j <= N_full; ++j) light_sum = light_sum + x_prev[j - 1];  // single, j ascending
  for (int j = 1; j <= N_full; ++j) sc.xn(j) = x_prev[j - 1] / light_sum;
  indexx(N_full, sc.xn.data(), sc.idx.data(), msg);
  if (i_verbose_fits > 1) {
    float cumulative = 0;
    for (int k = 1; k <= N_full; ++k) {
      const int j = sc.idx(k);
      cumulative = cumulative + sc.xn(j);
      msg.write(ranking_line(), {k, j, 100.0f * sc.xn(j), 100.0f * cumulative});
    }
  }
}

// The relevant components into sc.keep(1 .. n), n returned, and the light
// they hold. "CUMUL" drops the dimmest components that together hold at most
// the threshold; "SMALL" keeps those above threshold / N_base, in component
// order. Too few: the N_base_min brightest, brightest first, after four
// lines (a base smaller than the minimum gives all its components).
int choose_components(core::State& st, const ReducedBase& reduced, int N_full, float& kept_light,
                      core::Writer& msg) {
  core::Scratch& sc = st.scratch;
  sc.keep.fill(0);
  int n_kept = 0;
  kept_light = 0;
  const std::string_view method = reduced.EX0_method.substr(0, 5);
  if (method == "CUMUL") {
    float cumulative = 0;
    bool crossed = false;
    for (int k = 1; k <= N_full; ++k) {
      const int j = sc.idx(k);
      cumulative = cumulative + sc.xn(j);
      if (cumulative > reduced.EX0s_Threshold) crossed = true;
      if (crossed) {
        sc.keep(++n_kept) = j;
        kept_light = kept_light + sc.xn(j);
      }
    }
  } else if (method == "SMALL") {
    const float cut = reduced.EX0s_Threshold / static_cast<float>(N_full);
    for (int j = 1; j <= N_full; ++j) {
      if (sc.xn(j) > cut) {
        sc.keep(++n_kept) = j;
        kept_light = kept_light + sc.xn(j);
      }
    }
  }

  const int n_min = std::min(reduced.N_base_min, N_full);
  if (n_kept < n_min) {
    msg.write(too_few_line(), {n_kept, n_min});
    msg.write(too_few_light_line(), {100.0f * kept_light});
    msg.write(fix_line(), {n_min});
    msg.empty();
    kept_light = 0;
    n_kept = 0;
    for (int k = N_full; k > N_full - n_min; --k) {
      const int j = sc.idx(k);
      sc.keep(++n_kept) = j;
      kept_light = kept_light + sc.xn(j);
    }
  }
  return n_kept;
}

// The step budget in proportion to the number of parameters, with floors of
// 10 steps per parameter and 10 cycles.
void scale_steps(Schedule& s, int N_kept, int N_full, int i_verbose_fits, core::Writer& msg) {
  const float f = static_cast<float>(N_kept + 3) / static_cast<float>(N_full + 3);
  s.N_sim = core::nearest_int(f * static_cast<float>(s.N_sim));
  s.Nmax_steps = core::nearest_int(f * static_cast<float>(s.Nmax_steps));
  s.N_sim = std::max(s.N_sim, 10 * (N_kept + 3));
  s.Nmax_steps = std::max(s.Nmax_steps, 10 * s.N_sim);
  if (i_verbose_fits > 0) {
    msg.write(n_sim_line(), {s.N_sim});
    msg.write(nmax_line(), {s.Nmax_steps});
  }
}

// The reduced problem in the order of keep, with AV, YAV and fn after the
// N_kept components: the base, its extinction flags, the box, the help-move
// settings and the chains (each reduced vector's fractions summing to its fn
// again); then the full vectors cleared and the model's extinctions those of
// the reduced best vector.
void load_reduced_problem(core::State& st, int N_kept, int N_full, int N_chains,
                          core::ChainSet& chains, FitModel& model) {
  core::Scratch& sc = st.scratch;
  core::ChainSet& reduced = sc.short_chains;
  const int Nl = st.obs.Nl_obs;
  sc.keep(N_kept + 1) = N_full + 1;  // AV
  sc.keep(N_kept + 2) = N_full + 2;  // YAV
  sc.keep(N_kept + 3) = N_full + 3;  // fn
  st.base.N_base = N_kept;
  int N_YAV = 0;
  for (int k = 1; k <= N_kept; ++k) {
    const int j = sc.keep(k);
    std::copy(sc.full_of_base.row(j), sc.full_of_base.row(j) + Nl, st.base.f_base.row(k));
    std::copy(sc.full_of_base.row(j), sc.full_of_base.row(j) + Nl, st.obase.of_base.row(k));
    st.yav_stuff.iYAV_flag(k) = sc.saved_iYAV_flag(j);
    if (sc.saved_iYAV_flag(j) != 0) ++N_YAV;
  }
  st.yav_stuff.N_YAV_components = N_YAV;
  for (int k = 1; k <= N_kept + 3; ++k) {
    const int j = sc.keep(k);
    st.parlimits.parlimits_low(k) = sc.saved_low(j);
    st.parlimits.parlimits_upp(k) = sc.saved_upp(j);
    st.scubi.i_HelpParMove2Average(k) = sc.saved_i_help(j);
    st.scubi.prob_HelpParMove2Average(k) = sc.saved_prob_help(j);
    for (int c = 1; c <= N_chains; ++c) reduced.chainpar(k, c) = chains.chainpar(j, c);
    reduced.Gpar_min(k) = chains.Gpar_min(j);
    reduced.Gpar_ave(k) = chains.Gpar_ave(j);
  }
  for (int c = 1; c <= N_chains; ++c) renormalise(reduced.chainpar.col(c), N_kept);
  renormalise(reduced.Gpar_min.data(), N_kept);
  renormalise(reduced.Gpar_ave.data(), N_kept);

  chains.Gpar_min.fill(0.0f);
  chains.Gpar_ave.fill(0.0f);
  chains.chainpar.fill(0.0f);
  std::fill(model.x, model.x + N_full, 0.0f);
  model.AV = reduced.Gpar_min(N_kept + 1);
  model.YAV = reduced.Gpar_min(N_kept + 2);
}

// The reduced fit's result on the full base; dropped components keep 0.
void map_back(core::State& st, int N_kept, int N_chains, core::ChainSet& chains) {
  const core::Scratch& sc = st.scratch;
  const core::ChainSet& reduced = sc.short_chains;
  for (int k = 1; k <= N_kept + 3; ++k) {
    const int j = sc.keep(k);
    for (int c = 1; c <= N_chains; ++c) {
      chains.chainpar(j, c) = reduced.chainpar(k, c);
      chains.cpar_min(j, c) = reduced.cpar_min(k, c);
    }
    chains.Gpar_min(j) = reduced.Gpar_min(k);
    chains.Gpar_ave(j) = reduced.Gpar_ave(k);
  }
  for (int c = 1; c <= N_chains; ++c) chains.CEne_min(c) = reduced.CEne_min(c);
}

}  // namespace

ReducedFitOutcome EX0s_Fit_Scubi(core::State& st, Random& rng, int& idum, const Schedule& schedule,
                                 const FitSettings& settings, const ReducedBase& reduced,
                                 core::ChainSet& chains, FitModel model, core::Writer& msg) {
  const int N_full = st.base.N_base;
  const int verbose = settings.i_verbose_fits;
  ReducedFitOutcome out;

  // The components that stay, and what was chosen.
  rank_components(st, reduced.x_prev, N_full, verbose, msg);
  float kept_light = 0;
  const int N_kept = choose_components(st, reduced, N_full, kept_light, msg);
  out.N_base_Relevant = N_kept;
  if (verbose > 0) {
    msg.write(there_are_line(), {N_kept, 100.0f * kept_light});
    msg.write(method_line(), {reduced.EX0_method});
    msg.write(threshold_line(), {reduced.EX0s_Threshold});
  }

  // A large reduced base fits with the kinematics held.
  FitSettings fit = settings;
  fit.N_par = N_kept + 3;
  fit.i_PrintAgeMass = 0;
  if (fit.IsKinFixed != 1 && reduced.i_FreezeKinLargeBase == 1 &&
      N_kept > core::nearest_int(static_cast<float>(N_full) * reduced.frac_FreezeKin)) {
    fit.IsKinFixed = 1;
  }
  if (verbose > 0) {
    msg.text(fit.IsKinFixed == 1
                 ? "[EX0s_Fit_Scubi] ATT:  We will freeze in the kinematical parameters!"
                 : "[EX0s_Fit_Scubi] ATT:  We will NOT freeze in the kinematical parameters!");
  }
  out.IsKinFixed = fit.IsKinFixed;

  Schedule steps = schedule;
  if (reduced.i_ScaleNsteps == 1) scale_steps(steps, N_kept, N_full, verbose, msg);
  out.N_sim = steps.N_sim;
  out.Nmax_steps = steps.Nmax_steps;

  // The fit on the reduced base, which borrows the base's records.
  {
    BorrowedBase borrowed(st, N_full);
    load_reduced_problem(st, N_kept, N_full, settings.N_chains, chains, model);
    out.fit = Fit_Scubidu(st, rng, idum, steps, fit, st.scratch.short_chains, model, msg);
  }

  // The result on the full problem again.
  map_back(st, N_kept, settings.N_chains, chains);
  float fn = 0;
  Unpack_par2xAVYAVfn(N_full + 3, chains.Gpar_min.data(), model.x, model.AV, model.YAV, fn, msg);
  return out;
}

}  // namespace korvandel::optimizer
