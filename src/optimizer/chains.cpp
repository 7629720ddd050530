#include "optimizer/chains.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

#include "model/fast_chi2.hpp"
#include "model/synth.hpp"
#include "optimizer/chain_lanes.hpp"
#include "optimizer/gelman_rubin.hpp"
#include "spectral/stats.hpp"

namespace korvandel::optimizer {

namespace {

using core::Layout;
using core::Value;
using core::Writer;

// ------------------------------------------------------------ line layouts

const Layout& burn_in_line() {
  static const Layout l{core::Lit("[Scubidu] Burn In over after "), core::I(8),
                        core::Lit(" steps :)    @ T = "), core::E(9, 3)};
  return l;
}

const Layout& no_convergence_line() {
  static const Layout l{core::Lit("[Scubidu] ATT: NO CONVERGENCE after "), core::I(8),
                        core::Lit(" steps:(    @ Temperature = "), core::E(9, 3),
                        core::Lit("  <R> ="), core::E(9, 3),
                        core::Lit(" :(   ...but will keep going...")};
  return l;
}

const Layout& progress_line() {
  using namespace core;
  static const Layout l{Lit("[Scubidu] N_steps="), I(9), Lit(" 2Emin="), E(10, 4),
                        Lit("  T="), E(8, 2), Lit("  a="), E(8, 2),
                        Lit("  a*eps_x="), E(8, 2), Lit("  a*eps_AV="), E(8, 2),
                        Lit("  eff%="), F(6, 2), Lit("  <R>="), F(6, 2),
                        Lit(" <"), F(6, 2), X(1), I(3),
                        Lit(" d="), F(7, 4), Lit(" sig="), F(7, 4)};
  return l;
}

// ------------------------------------------------------------ small helpers

// Multiplicative gain of a step factor towards the target acceptance T:
// B^((e - T)/T) below the target, B^((e - T)/(1 - T)) at or above it. The
// exponent is formed in single precision, the power in double and rounded.
float gain(float B, float T, float e) {
  const float expo = e < T ? (e - T) / T : (e - T) / (1.0f - T);
  return static_cast<float>(std::pow(static_cast<double>(B), static_cast<double>(expo)));
}

// Mean and standard deviation (avevar, divisor n - 1) of n values.
void mean_sd(const float* v, int n, float& ave, float& sd) {
  float var = 0;
  spectral::avevar(v, n, ave, var);
  sd = std::sqrt(var);
}

// The whole engine call: its arguments and its call-local state.
struct Call {
  core::State& st;
  Random& rng;
  int& idum;
  const EngineSettings& set;
  core::ChainSet& chains;
  Writer& msg;

  // The settings and the chains under their names in the formulas.
  const int N_par = set.N_par, N_chains = set.N_chains;
  const int N_sim = set.N_sim, Nmax_steps = set.Nmax_steps;
  const float Temp = set.Temp, R_Threshold = set.R_Threshold;
  const int i_verbose_fits = set.i_verbose_fits;
  const float* eps = set.eps;
  core::Array2<float>& chainpar = chains.chainpar;
  float* CEne = chains.CEne.data();
  float* Gpar_min = chains.Gpar_min.data();
  float& GE_min = chains.GE_min;
  core::Array2<float>& cpar_min = chains.cpar_min;
  float* CEne_min = chains.CEne_min.data();
  float* Gpar_ave = chains.Gpar_ave.data();

  // What the call reports.
  EngineOutcome out{};
  int& IsBurnInOver = out.IsBurnInOver;
  float& eff = out.eff;
  int& N_steps = out.N_steps;

  // Call-local state; the arrays live in st.scratch.
  core::ScubiTechnicalParameters& tp = st.scubi;
  core::Scratch& sc = st.scratch;
  float* par_lo = sc.par_lo.data();
  float* par_hi = sc.par_hi.data();
  const float* low = st.parlimits.parlimits_low.data();
  const float* upp = st.parlimits.parlimits_upp.data();
  int N_base = N_par - 3;
  int j_AV = N_base + 1;
  int j_YAV = N_base + 2;
  int N_par_GR = 0;
  int NRC_seen = 0;  // NRC_AV at entry or at the last re-evaluation
  int n_newmin = 0, n_rej_tot = 0;
  int n_AVYAV = 0, n_AVYAV_rej = 0;
  int j_worst = 0;
  float R_max = 0, R_ave = 0;

  float energy(const float* par, int mode) {
    return model::fpar_vfchi2(st, N_par, par, mode, msg) / 2.0f;  // E = chi2/2 in single
  }
  float range(int j) const { return upp[j - 1] - low[j - 1]; }
  // The step factor of the chains: chain 1's, or their mean when every chain
  // has its own (i_UpdateAlpha = 2).
  float mean_factor() const {
    if (tp.i_UpdateAlpha != 2) return sc.a_c(1);
    float ave = 0, var = 0;
    spectral::avevar(sc.a_c.data(), N_chains, ave, var);
    return ave;
  }
  // Whether a step factor a keeps every step a * eps_j within a fifth of its
  // parameter's range.
  bool factor_fits(float a) const {
    for (int j = 1; j <= N_par; ++j) {
      if (a * sc.eps_engine(j) > range(j) / 5.0f) return false;
    }
    return true;
  }
  // chain_vals(c) = a(j, c) for every chain.
  void gather(const core::Array2<float>& a, int j) {
    for (int c = 1; c <= N_chains; ++c) sc.chain_vals(c) = a(j, c);
  }
  static void copy(const float* from, int n, float* to) { std::copy(from, from + n, to); }

  void go();
  void entry();
  void run_chain(int c);
  int propose(int c, const float* p, float* q, int& n_null, int& reuse);
  bool cycle_end();
  void continue_cycle();
  void finish();
  void write_progress(float abar);
  void write_summary(float abar);
};

void Call::go() {
  entry();
  for (;;) {
    N_steps += N_sim;
    n_AVYAV = n_AVYAV_rej = 0;
    for (int c = 1; c <= N_chains; ++c) run_chain(c);  // chain 1 first: the random sequence depends on it
    if (cycle_end()) break;
    continue_cycle();
  }
  finish();
}

void Call::entry() {
  N_steps = 0;
  IsBurnInOver = 0;
  eff = 0;
  for (int j = 1; j <= N_par; ++j) sc.R_j(j) = 0;
  for (int c = 1; c <= N_chains; ++c) {
    std::fill(sc.s_par.col(c), sc.s_par.col(c) + N_par, 0.0);
    std::fill(sc.s_par2.col(c), sc.s_par2.col(c) + N_par, 0.0);
    sc.a_c(c) = tp.alpha;
  }
  for (int j = 1; j <= N_par; ++j) sc.eps_engine(j) = eps[j - 1];  // private copy: eps itself is never changed
  N_par_GR = st.yav_stuff.N_YAV_components == 0 ? N_par - 2 : N_par - 1;
  tp.N_par_GR = N_par_GR;
  NRC_seen = st.rc_av_stuff.NRC_AV;
}

// N_sim Metropolis steps of chain c from its current position.
void Call::run_chain(int c) {
  float* p = chainpar.col(c);  // the chain's position, updated in place
  float* q = sc.trial.data();
  double* sp = sc.s_par.col(c);
  double* sp2 = sc.s_par2.col(c);
  float E = energy(p, 0);
  int n_rej = 0, n_null = 0;
  for (int i_step = 1; i_step <= N_sim; ++i_step) {
    if (st.rc_av_stuff.NRC_AV != NRC_seen) {
      // The series was lengthened: re-evaluate the chain minimum, then p, so
      // that the extinction terms held by the fast chi2 are p's.
      CEne_min[c - 1] = energy(cpar_min.col(c), 0);
      E = energy(p, 0);
    }
    int reuse = 0;
    const int jm = propose(c, p, q, n_null, reuse);
    const float E_try = energy(q, reuse);

    // Metropolis test: downhill or equal is accepted without a draw; uphill
    // with probability exp(-(E_try - E)/Temp). A NaN trial fails both tests.
    bool accept = E_try <= E;
    if (!accept) {
      const double arg =
          -(static_cast<double>(E_try) - static_cast<double>(E)) / static_cast<double>(Temp);
      const float P = static_cast<float>(1.0 - std::exp(arg));  // P rounded to single
      const float r = rng.ran2(idum);
      accept = r > P;
    }
    if (accept) {
      copy(q, N_par, p);
      E = E_try;
      if (E < CEne_min[c - 1]) {
        copy(p, N_par, cpar_min.col(c));
        CEne_min[c - 1] = E;
        ++n_newmin;
      }
    } else {
      ++n_rej;
      ++n_rej_tot;
      if (jm == j_AV || jm == j_YAV) {
        energy(p, 0);  // puts the held extinction terms back to p's; value unused
        ++n_AVYAV_rej;
      }
    }
    add_position(st.scratch.simd, p, N_par, sp, sp2);  // sums of every step, accepted or not, in double
    if (set.steps != nullptr) set.steps->step(i_step, c, N_par, p, E);
  }

  sc.eff_c(c) = 1.0f - static_cast<float>(n_rej) / static_cast<float>(N_sim);
  const double n = N_steps;
  for (int j = 1; j <= N_par; ++j) {
    const float ave = static_cast<float>(sp[j - 1] / n);  // stored mean, single
    sc.cpar_ave(j, c) = ave;
    const double a = ave;
    sc.cpar_var(j, c) =
        static_cast<float>(std::fabs(sp2[j - 1] - n * (a * a)) / static_cast<double>(N_steps - 1));
  }
}

// One-parameter move: the trial q from p, moving parameter jm (returned).
// reuse is the fast-chi2 mode of the trial: 1 when the extinctions are p's.
int Call::propose(int c, const float* p, float* q, int& n_null, int& reuse) {
  copy(p, N_par, q);
  for (;;) {
    int jm = 0;
    if (tp.i_PickWorstR == 1 && j_worst > 0) {
      const float r = rng.ran2(idum);
      if (r <= tp.prob_PickWorstR) jm = j_worst;
    }
    if (jm == 0) {
      const float r = rng.ran2(idum);
      // Product and sum in single precision, then truncation: jm in 1 .. N_par.
      jm = static_cast<int>(r * static_cast<float>(N_par) + 1.0f);
    }
    const float pj = p[jm - 1];
    const float g = rng.gasdev(idum);
    float qj = pj + g * (sc.a_c(c) * sc.eps_engine(jm));

    // Mirrored move towards the chains' mean position, never in a call's
    // first cycle.
    if (tp.i_HelpParMove2Average(jm) == 1 && N_steps > N_sim) {
      const float m = pj - (qj - pj);
      const float ga = Gpar_ave[jm - 1];
      if (std::fabs(m - ga) < std::fabs(qj - ga)) {
        const float r = rng.ran2(idum);
        if (r <= tp.prob_HelpParMove2Average(jm)) qj = m;
      }
    }
    qj = std::min(std::max(qj, low[jm - 1]), upp[jm - 1]);
    q[jm - 1] = qj;

    // A null move is redrawn (q(jm) still equals p(jm)) until n_null exceeds
    // N_sim; then it goes on like any other move.
    if (qj == pj) {
      ++n_null;
      if (n_null <= N_sim) continue;
    }
    if (jm <= N_base || jm == N_par) {
      // Light fractions rescaled to sum to fn: x_j / S * fn, S summed in
      // single precision in component order.
      const float S = fraction_sum(st.scratch.simd, q, N_base);
      rescale_fractions(st.scratch.simd, q, N_base, S, q[N_par - 1]);
      reuse = 1;
      return jm;
    }
    if (jm == j_YAV && st.yav_stuff.N_YAV_components == 0) {
      q[jm - 1] = pj;  // YAV is off: draw again from q = p, not counted
      continue;
    }
    ++n_AVYAV;
    reuse = 0;
    return jm;
  }
}

// End of a cycle; true when the call is over (converged or out of budget).
bool Call::cycle_end() {
  // Chain minima under a lengthened series.
  if (st.rc_av_stuff.NRC_AV != NRC_seen) {
    for (int c = 1; c <= N_chains; ++c) CEne_min[c - 1] = energy(cpar_min.col(c), 0);
    NRC_seen = st.rc_av_stuff.NRC_AV;
  }

  // Global minimum: chain minima, chain means, then the mean of the means.
  for (int c = 1; c <= N_chains; ++c) {
    if (CEne_min[c - 1] < GE_min) {
      copy(cpar_min.col(c), N_par, Gpar_min);
      GE_min = CEne_min[c - 1];
    }
  }
  for (int c = 1; c <= N_chains; ++c) {
    const float E_ave = energy(sc.cpar_ave.col(c), 0);
    if (E_ave < GE_min) {
      copy(sc.cpar_ave.col(c), N_par, Gpar_min);
      GE_min = E_ave;
    }
  }
  std::fill(Gpar_ave, Gpar_ave + N_par, 0.0f);
  for (int c = 1; c <= N_chains; ++c) {  // single-precision sums in chain order
    const float* a = sc.cpar_ave.col(c);
    for (int j = 0; j < N_par; ++j) Gpar_ave[j] += a[j];
  }
  const float m = static_cast<float>(N_chains);
  for (int j = 0; j < N_par; ++j) Gpar_ave[j] /= m;
  const float E_Gave = energy(Gpar_ave, 0);
  if (E_Gave < GE_min) {
    copy(Gpar_ave, N_par, Gpar_min);
    GE_min = E_Gave;
  }

  // Step factors towards the target acceptance; refused when a step would
  // exceed a fifth of its parameter's range.
  const float B = tp.alpha_rate, T = set.eff_target;
  if (tp.i_UpdateAlpha == 1) {
    float e = 0, var = 0;
    spectral::avevar(sc.eff_c.data(), N_chains, e, var);
    const float a_new = gain(B, T, e) * sc.a_c(1);
    if (factor_fits(a_new)) {
      for (int c = 1; c <= N_chains; ++c) sc.a_c(c) = a_new;
    }
  } else if (tp.i_UpdateAlpha == 2) {
    for (int c = 1; c <= N_chains; ++c) {
      const float a_new = gain(B, T, sc.eff_c(c)) * sc.a_c(c);
      if (factor_fits(a_new)) sc.a_c(c) = a_new;
    }
  }

  // AV and YAV steps from the acceptance of their moves in this cycle.
  if (tp.i_UpdateAVYAVStep == 1 && n_AVYAV > 0) {
    const float e = 1.0f - static_cast<float>(n_AVYAV_rej) / static_cast<float>(n_AVYAV);
    const float f = gain(B, T, e);
    const float abar = mean_factor();
    if (f * abar * sc.eps_engine(j_AV) < range(j_AV) / 5.0f) {
      sc.eps_engine(j_AV) = f * sc.eps_engine(j_AV);
    }
    if (st.yav_stuff.N_YAV_components > 0 && f * abar * sc.eps_engine(j_YAV) < range(j_YAV) / 5.0f) {
      sc.eps_engine(j_YAV) = f * sc.eps_engine(j_YAV);
    }
  }

  // Convergence over all cycles of the call.
  int soft = 0, hard = 0;
  Calc_GR_R(N_steps, N_chains, N_par_GR, sc.cpar_ave, sc.cpar_var, R_Threshold, sc.R_j.data(),
            R_ave, soft, hard, msg);
  const int verdict = set.GR_method == 1 ? hard : soft;
  if (verdict == 1) {
    IsBurnInOver = 1;
    if (i_verbose_fits > 0) msg.write(burn_in_line(), {N_steps, Temp});
    return true;
  }
  if (N_steps > Nmax_steps) {
    if (i_verbose_fits == 1) msg.write(no_convergence_line(), {N_steps, Temp, R_ave});
    return true;
  }
  return false;
}

// Between two cycles: the worst-converging parameter, the optional step
// re-scaling, the progress line.
void Call::continue_cycle() {
  const float abar = mean_factor();
  j_worst = 1;
  R_max = sc.R_j(1);
  for (int j = 2; j <= N_par_GR; ++j) {
    if (sc.R_j(j) > R_max) {
      j_worst = j;
      R_max = sc.R_j(j);
    }
  }
  if (tp.i_RescaleEps == 1) {
    for (int j = 1; j <= N_par_GR; ++j) {
      const float eps_j = sc.eps_engine(j);
      if (sc.R_j(j) / R_ave > 3.0f && eps_j * tp.f_RescaleEps * abar < range(j) / 5.0f) {
        const float eps_new = eps_j * tp.f_RescaleEps;
        msg.free(" ????Re-scaled eps_j: ", j, eps_j, eps_new, sc.R_j(j), R_ave);
        sc.eps_engine(j) = eps_new;
      }
    }
  }
  if (i_verbose_fits > 1) write_progress(abar);
}

void Call::finish() {
  for (int c = 1; c <= N_chains; ++c) {
    const float E_last = energy(chainpar.col(c), 0);
    const float E_mean = energy(sc.cpar_ave.col(c), 0);
    CEne[c - 1] = E_last;
    if (E_mean < E_last) {  // the chain ends at its mean
      copy(sc.cpar_ave.col(c), N_par, chainpar.col(c));
      CEne[c - 1] = E_mean;
      if (E_mean < CEne_min[c - 1]) {
        copy(sc.cpar_ave.col(c), N_par, cpar_min.col(c));
        CEne_min[c - 1] = E_mean;
      }
      if (E_mean < GE_min) {
        copy(sc.cpar_ave.col(c), N_par, Gpar_min);
        GE_min = E_mean;
      }
    }
  }
  for (int j = 1; j <= N_par; ++j) {
    float lo = chainpar(j, 1), hi = lo;
    for (int c = 2; c <= N_chains; ++c) {
      lo = std::min(lo, chainpar(j, c));
      hi = std::max(hi, chainpar(j, c));
    }
    par_lo[j - 1] = lo;
    par_hi[j - 1] = hi;
  }
  const float abar = mean_factor();
  tp.alpha = abar;  // the next call starts from the chains' factor
  eff = 1.0f - static_cast<float>(n_rej_tot) / static_cast<float>(N_steps * N_chains);
  if (i_verbose_fits > 1) write_summary(abar);
}

void Call::write_progress(float abar) {
  float eff_ave = 0, eff_sd = 0;
  mean_sd(sc.eff_c.data(), N_chains, eff_ave, eff_sd);
  gather(chainpar, j_worst);
  float lo = sc.chain_vals(1), hi = lo;
  for (int c = 2; c <= N_chains; ++c) {
    lo = std::min(lo, sc.chain_vals(c));
    hi = std::max(hi, sc.chain_vals(c));
  }
  float ave = 0, sd = 0;
  mean_sd(sc.chain_vals.data(), N_chains, ave, sd);
  msg.write(progress_line(),
            {N_steps, 2.0f * GE_min, Temp, abar, sc.eps_engine(1) * abar,
             sc.eps_engine(j_AV) * abar, 100.0f * eff_ave, R_ave, R_max, j_worst, hi - lo, sd});
}

// Writes values(first..n) laid out as `head` for the first record and `rest`
// (the repeated group alone) for the following ones, twelve values a record:
// the records a repeated group of twelve continues into.
void write_twelves(Writer& out, const Layout& head, const Layout& rest, const Value* prefix,
                   int n_prefix, const float* values, int n) {
  Value buf[13] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  int k = 0;
  bool first = true;
  do {
    int m = 0;
    if (first) {
      for (int i = 0; i < n_prefix; ++i) buf[m++] = prefix[i];
    }
    for (int i = 0; i < 12 && k < n; ++i) buf[m++] = Value(values[k++]);
    out.write(first ? head : rest, std::span<const Value>(buf, static_cast<std::size_t>(m)));
    first = false;
  } while (k < n);
}

void Call::write_summary(float abar) {
  using namespace core;
  static const Layout l1{Lit("[Scubidu] Leaving routine with <chi2> = "), E(12, 5), Lit(" +/- "),
                         E(12, 5), Lit("   |  chi2(<p_last>) = "), E(12, 5)};
  static const Layout l2{X(28), Lit("Gchi2_min = "), E(12, 5), Lit(" (FAST) &  "), E(12, 5),
                         Lit(" (SLOW)")};
  static const Layout l3{X(30), Lit("<eff %> = "), F(12, 5), Lit(" +/- "), F(12, 5)};
  static const Layout l4{X(30), Lit("<alpha> = "), E(12, 5), Lit(" +/- "), E(12, 5)};
  static const Layout l5{X(30), Lit("<eps_j> = "), E(12, 5), Lit(" +/- "), E(12, 5),
                         Lit("   |  <a> * <eps_j>  = "), E(12, 5),
                         Lit("   |  <a> * eps_AV  = "), E(12, 5)};
  static const Layout l6{X(34), Lit("<R> = "), F(12, 5), Lit("  | R_Threshold = "), F(12, 5),
                         Lit("  ("), I(1), Lit(")")};
  static const Layout l7{X(30), Lit("N_steps = "), I(8), Lit("   <= Nmax_steps = "), I(8)};
  static const Layout l8{X(28), Lit("eff_min % = "), E(12, 5)};
  static const Layout l11{Lit("[Scubidu] j ="), I(3), Lit("  <Gp>= "), F(6, 2), Lit(" +/- "),
                          F(6, 2), Lit(" | <p_last> = "), F(6, 2), Lit(" +/- "), F(6, 2),
                          Lit("  |  Range="), F(6, 2), Lit(" --> "), F(6, 2),
                          Lit(" |  Delta= "), F(6, 2), Lit("  |  Gp_min= "), F(7, 3),
                          Lit(" ~ "), I(3), Lit(" | R_j = "), F(7, 3)};
  static const Layout l14_rest{Rep(12, {X(1), F(8, 2)})};
  static const Layout l14{Lit("[Scubidu] Chain-chi2_min = "), Rep(12, {X(1), F(8, 2)})};
  static const Layout l15_rest{Rep(12, {X(2), F(7, 3)})};
  static const Layout l15{Lit("[Scubidu] j ="), I(3), Lit("  |  p_j = "), Rep(12, {X(2), F(7, 3)})};
  static const Layout l16{Lit("[Scubidu] Best Chain = "), I(3), Lit("  2*CEne_min = "), F(8, 2),
                          Lit(" | 2*GE_min = "), F(8, 2), Lit("  | Diff = "), F(8, 2)};

  // Mean and sd over chains of the final positions, per parameter.
  float* p_last_ave = sc.work_par.data();
  float* p_last_sd = sc.trial.data();
  for (int j = 1; j <= N_par; ++j) {
    gather(chainpar, j);
    mean_sd(sc.chain_vals.data(), N_chains, p_last_ave[j - 1], p_last_sd[j - 1]);
  }

  float E_ave = 0, E_sd = 0;
  mean_sd(CEne, N_chains, E_ave, E_sd);
  const float chi2_plast = model::fpar_vfchi2(st, N_par, p_last_ave, 0, msg);
  msg.write(l1, {2.0f * E_ave, 2.0f * E_sd, chi2_plast});
  const float chi2_slow = model::fpar_slowchi2(st, N_par, Gpar_min);
  msg.write(l2, {2.0f * GE_min, chi2_slow});
  float eff_ave = 0, eff_sd = 0;
  mean_sd(sc.eff_c.data(), N_chains, eff_ave, eff_sd);
  msg.write(l3, {100.0f * eff_ave, 100.0f * eff_sd});
  float a_sd = 0;
  if (tp.i_UpdateAlpha == 2) {
    float a_ave = 0;
    mean_sd(sc.a_c.data(), N_chains, a_ave, a_sd);
  }
  msg.write(l4, {abar, a_sd});
  float eps_ave = 0, eps_sd = 0;
  mean_sd(sc.eps_engine.data(), N_par, eps_ave, eps_sd);
  msg.write(l5, {eps_ave, eps_sd, abar * eps_ave, sc.eps_engine(j_AV) * abar});
  msg.write(l6, {R_ave, R_Threshold, set.GR_method});
  msg.write(l7, {N_steps, Nmax_steps});
  msg.write(l8, {100.0f * static_cast<float>(n_newmin) / static_cast<float>(N_steps * N_chains)});
  msg.empty();

  msg.text("[Scubidu] Gpar_ave & par_last(j) chain-stats after Scubi-run");
  for (int j = 1; j <= N_par; ++j) {
    const float f = j <= N_base ? 100.0f : 1.0f;  // light fractions in percent
    // Spread of the chain means about their mean: sqrt(|var|) with var's sign.
    for (int c = 1; c <= N_chains; ++c) sc.chain_vals(c) = sc.cpar_ave(j, c) - Gpar_ave[j - 1];
    float d_ave = 0, d_var = 0;
    spectral::avevar(sc.chain_vals.data(), N_chains, d_ave, d_var);
    const float s = d_var < 0 ? -std::sqrt(-d_var) : std::sqrt(d_var);
    const float gmin = f * Gpar_min[j - 1];
    const float lo = f * par_lo[j - 1], hi = f * par_hi[j - 1];
    msg.write(l11, {j, f * Gpar_ave[j - 1], f * s, f * p_last_ave[j - 1], f * p_last_sd[j - 1],
                    lo, hi, hi - lo, gmin, std::lround(gmin), sc.R_j(j)});
  }
  msg.empty();

  msg.text("[Scubidu] Chains Minima after Scubi-run");
  for (int c = 1; c <= N_chains; ++c) sc.chain_vals(c) = 2.0f * CEne_min[c - 1];
  write_twelves(msg, l14, l14_rest, nullptr, 0, sc.chain_vals.data(), N_chains);
  for (int j = 1; j <= N_par; ++j) {
    const float f = j <= N_base ? 100.0f : 1.0f;
    for (int c = 1; c <= N_chains; ++c) sc.chain_vals(c) = f * cpar_min(j, c);
    const Value head[1] = {j};
    write_twelves(msg, l15, l15_rest, head, 1, sc.chain_vals.data(), N_chains);
  }
  int best = 1;
  for (int c = 2; c <= N_chains; ++c) {
    if (CEne_min[c - 1] < CEne_min[best - 1]) best = c;
  }
  msg.write(l16, {best, 2.0f * CEne_min[best - 1], 2.0f * GE_min,
                  2.0f * (CEne_min[best - 1] - GE_min)});
  msg.empty();
}

}  // namespace

EngineOutcome scubiducadevoce(core::State& st, Random& rng, int& idum,
                              const EngineSettings& settings, core::ChainSet& chains,
                              core::Writer& msg) {
  Call call{st, rng, idum, settings, chains, msg};
  call.go();
  return call.out;
}

}  // namespace korvandel::optimizer
